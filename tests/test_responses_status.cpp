// The status and redirect senders, checked byte for byte on the far end of a
// socket pair: every status family, HEAD, 204 and 304, bodies of any bytes,
// the refusals and their 500 answer, the queued cookies they carry.
#include "parvel.h"
#include "parvel_internal.h"
#include "answers.h"
#include "published_request.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using parvel_test::capture_stderr;
using parvel_test::SocketPair;

namespace {

// The refusal answer of the 1.1 calls; send_redirect keeps the one without
// a Connection line.
const std::string &kRefused = parvel_test::kRefusalAnswer;
// Both names are references, so they bind to the shared answers without copying them. The two
// refusals must stay apart: a test that compares send_redirect with kRefused would fail on the
// Connection line.
const std::string &kRefusedRedirect = parvel_test::kServerErrorAnswer;

// The senders take no connection argument. They answer whatever request is currently published, so
// the fixture publishes one on its own end of a socket pair, and a test reads the other end with
// pair.drain(). Everything runs inside the test process, which is why standard error and the
// cookie queue can be checked directly.
class StatusSenders : public ::testing::Test {
protected:
    // The cookie count is a global of the library and survives from test to test in one process.
    // Starting at 0 keeps a leftover cookie from adding a Set-Cookie line to an exact comparison.
    void SetUp() override {
        cookies_to_set_count = 0;
        set_request("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    // The published request is dropped here, before the fixture's members are destroyed, so that
    // it does not go on naming a descriptor of a pair that is about to go away.
    void TearDown() override {
        served_.forget();
        cookies_to_set_count = 0;
    }
    // Serves text as the request of the socket pair's connection.
    void set_request(const std::string &text) {
        // Publishing again replaces the request on the same connection. A test can therefore
        // switch from GET to HEAD halfway through and go on reading replies from the same pair.
        served_.publish(pair.ours(), text);
    }

    // Declared before served_, so it is destroyed after it: members are destroyed in reverse
    // order, and the published request refers to this pair's descriptor.
    SocketPair pair;
    parvel_test::PublishedRequest served_;
};

// One accepted call and the whole reply it must give. A null content_type asks for the default,
// text/html; charset=UTF-8, while an empty one leaves the Content-Type line out. The body is a
// std::string so that it can hold NUL bytes.
struct StatusCase {
    int status;
    const char *content_type;
    std::string body;
    // Header and body together, compared as one string, so a change in the order of the header
    // lines fails the test too.
    std::string expected;
};

void send_case(const StatusCase &c) {
    // Pointer and size are passed separately because a body may hold NUL bytes. An empty body
    // arrives here as a non-null pointer with length 0; the null pointer has cases of its own
    // further down.
    send_status_response(c.status, c.content_type, c.body.data(), c.body.size());
}

TEST_F(StatusSenders, EachFamilyWithItsReasonPhrase) {
    // The length must be given: built from the literal alone, the string would end at its first
    // byte, which is NUL. The seven bytes are 00, 01, FF, CR, LF, 00 and z, and the CR LF among
    // them must not disturb the framing.
    const std::string binary("\x00\x01\xff\r\n\x00z", 7);
    // Besides the phrases, the rows fix what happens to the type and length. 204 and 304 drop both
    // lines along with the body, even when the caller passed "ignored". 205 drops the type but
    // keeps Content-Length: 0. A type with bytes above 0x7F, as in name="\xc3\xa4", goes out
    // unchanged.
    const std::vector<StatusCase> cases = {
        {200, nullptr, "<p>ok</p>",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 9\r\n"
         "Connection: close\r\n\r\n<p>ok</p>"},
        {201, "application/json", "{\"id\":7}",
         "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 8\r\n"
         "Connection: close\r\n\r\n{\"id\":7}"},
        {226, "text/plain", "", "HTTP/1.1 226 IM Used\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {300, nullptr, "pick", "HTTP/1.1 300 Multiple Choices\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 4\r\nConnection: close\r\n\r\npick"},
        {303, "text/plain", "see", "HTTP/1.1 303 See Other\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nsee"},
        {308, "text/plain", "", "HTTP/1.1 308 Permanent Redirect\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {400, "text/plain; charset=UTF-8", "bad",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 3\r\n"
         "Connection: close\r\n\r\nbad"},
        {404, nullptr, "<h1>No such book</h1>",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 21\r\n"
         "Connection: close\r\n\r\n<h1>No such book</h1>"},
        {413, "text/plain", "big", "HTTP/1.1 413 Content Too Large\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbig"},
        {422, "text/plain", "", "HTTP/1.1 422 Unprocessable Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {431, "text/plain", "", "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {451, "text/plain", "", "HTTP/1.1 451 Unavailable For Legal Reasons\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {500, nullptr, "oops",
         "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 4\r\n"
         "Connection: close\r\n\r\noops"},
        {503, "text/plain", "later", "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nlater"},
        {511, "text/plain", "", "HTTP/1.1 511 Network Authentication Required\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {200, "application/octet-stream", binary,
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 7\r\n"
         "Connection: close\r\n\r\n" + binary},
        {200, "", "raw", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nraw"},
        {200, "text/plain; name=\"\xc3\xa4\"", "",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; name=\"\xc3\xa4\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {204, "application/json", "ignored", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
        {304, nullptr, "ignored", "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n"},
        // 205 carries no content, whatever the caller passed, and says so.
        {205, "text/plain", "ignored", "HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {205, nullptr, "", "HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {205, "", binary, "HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    // An accepted answer must write nothing on standard error. Draining after the call also
    // empties the pair, so a reply never runs into the comparison of the next row.
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(capture_stderr([&] { send_case(c); }), "");
        EXPECT_EQ(pair.drain(), c.expected);
    }
}

// The two senders are compared with each other and not with a fixed text, so they may change
// together but not drift apart.
TEST_F(StatusSenders, A200WithTheDefaultTypeIsTheBytesOfSendResponse) {
    set_cookie("theme", "dark", nullptr, "/", true, false);
    send_response("<p>Hello</p>");
    const std::string page = pair.drain();
    // The cookie has to be queued a second time because the first answer took it off the queue.
    // Without this call the second reply would lack the Set-Cookie line.
    set_cookie("theme", "dark", nullptr, "/", true, false);
    // 12 is the length of "<p>Hello</p>": 3 for the opening tag, 5 for the word and 4 for the
    // closing tag.
    send_status_response(200, nullptr, "<p>Hello</p>", 12);
    EXPECT_EQ(pair.drain(), page);
}

TEST_F(StatusSenders, EveryRegisteredCodeIsAcceptedAndNoOtherIs) {
    // The list must stay in ascending order without duplicates, since the loop walks it with one
    // index beside the running code. 306 and 418 are left out on purpose of the comparison: they
    // must be refused like any other gap.
    const std::vector<int> registered = {
        200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301, 302, 303, 304, 305, 307, 308,
        400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417,
        421, 422, 423, 424, 425, 426, 428, 429, 431, 451, 500, 501, 502, 503, 504, 505, 506, 507,
        508, 510, 511};
    size_t next = 0;
    // The range starts below 200 and ends above 599, so codes outside the accepted span are tried
    // as well as the gaps within it.
    for (int code = 150; code <= 650; ++code) {
        // next points at the smallest registered code not yet reached. At 209 it points at 226, so
        // 209 to 225 count as unregistered; at 226 it matches and moves on to 300. The size check
        // comes first because after 511 there is no entry left to read.
        const bool expected = next < registered.size() && registered[next] == code;
        if (expected) ++next;
        const std::string err = capture_stderr([&] { send_status_response(code, "text/plain", "", 0); });
        const std::string reply = pair.drain();
        SCOPED_TRACE(code);
        if (expected) {
            EXPECT_EQ(err, "");
            // 13 characters cover "HTTP/1.1 " (9), the three digits and the space after them. The
            // phrase itself is not compared here, as the rest of the reply differs between codes
            // such as 200 and 204.
            EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 " + std::to_string(code) + " ");
        } else {
            // For a refused code the whole reply is compared, but of the line on standard error it
            // is enough that there is one; its exact text is checked in the refusal test.
            EXPECT_EQ(reply, kRefused);
            EXPECT_NE(err, "");
        }
    }
    // Proves that the loop met the whole list. An entry out of order or outside 150 to 650 would
    // stop next early, and the codes behind it would then have been tested as refused.
    EXPECT_EQ(next, registered.size());
}

// A HEAD reply must promise the length the body would have had, while the body stays unsent. The
// call is the same as for GET: the sender finds out the method from the published request.
TEST_F(StatusSenders, HeadGetsTheHeaderWithTheBodysLength) {
    set_request("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n");
    set_cookie("seen", "1", nullptr, nullptr, false, false);
    // "<h1>gone</h1>" is 4 + 4 + 5 = 13 bytes, and the reply below announces 13 although it ends
    // at the blank line.
    send_status_response(404, nullptr, "<h1>gone</h1>", 13);
    EXPECT_EQ(pair.drain(),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 13\r\n"
              "Set-Cookie: seen=1\r\nConnection: close\r\n\r\n");
    // Leaving out the body still counts as a complete answer, so the queue is emptied as it is
    // after a GET.
    EXPECT_EQ(cookies_to_set_count, 0);

    // A null body is accepted together with length 0. The header is the one a GET would get, since
    // 204 has neither type nor length.
    send_status_response(204, nullptr, nullptr, 0);
    EXPECT_EQ(pair.drain(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");

    set_cookie("reset", "1", nullptr, nullptr, false, false);
    // The rule for 205 wins over the rule for HEAD: the reply says Content-Length: 0 and not 4,
    // because a GET would not have received the form either.
    send_status_response(205, "text/plain", "form", 4);
    EXPECT_EQ(pair.drain(), "HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\nSet-Cookie: reset=1\r\n"
                            "Connection: close\r\n\r\n");
    EXPECT_EQ(cookies_to_set_count, 0);

    // Only the method HEAD, written as the protocol writes it.
    for (const char *line : {"HEADER /x HTTP/1.1\r\n\r\n", "head /x HTTP/1.1\r\n\r\n", "GET /HEAD HTTP/1.1\r\n\r\n",
                             "HEA /x HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nX: HEAD /\r\n\r\n", ""}) {
        // These are near misses: a longer or shorter word, lower case, HEAD in the path or in a
        // later header line, and a request with no bytes at all. In all of them the body must be
        // sent.
        SCOPED_TRACE(line);
        set_request(line);
        send_status_response(200, "text/plain", "body", 4);
        EXPECT_EQ(pair.drain(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
                                "Connection: close\r\n\r\nbody");
    }
    // The method is the request line's first field, whatever blanks end it.
    for (const char *line : {"HEAD\t/x HTTP/1.1\r\n\r\n", " HEAD /x HTTP/1.1\r\n\r\n", "HEAD /x HTTP/1.0\r\n"}) {
        // A tab after the method, a blank before it and a request whose header block is not
        // finished must still be recognised as HEAD, so the replies below end without the body.
        SCOPED_TRACE(line);
        set_request(line);
        send_status_response(200, "text/plain", "body", 4);
        EXPECT_EQ(pair.drain(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
                                "Connection: close\r\n\r\n");
    }
}

TEST_F(StatusSenders, QueuedCookiesStandBeforeConnectionAndAreSentOnce) {
    set_cookie("a", "1", nullptr, "/", true, false);
    // The braces set every field to zero, so the call asks for nothing but the fields assigned
    // below. No path is set, for instance, and the second Set-Cookie line accordingly has no Path.
    CookieOptions options{};
    options.max_age = 60;
    // max_age alone would be ambiguous, as 0 is a possible age; the flag says that the value is
    // meant.
    options.has_max_age = true;
    options.same_site = COOKIE_SAME_SITE_LAX;
    set_cookie_with_options("b", "2", &options);
    // A 304 has no body, but it carries the cookies and uses them up. Both answers are sent before
    // the pair is drained once, so the comparison shows the cookies in the first and their absence
    // from the second.
    send_status_response(304, nullptr, nullptr, 0);
    send_status_response(200, "text/plain", "x", 1);
    EXPECT_EQ(pair.drain(),
              "HTTP/1.1 304 Not Modified\r\nSet-Cookie: a=1; Path=/; HttpOnly\r\n"
              "Set-Cookie: b=2; Max-Age=60; SameSite=Lax\r\nConnection: close\r\n\r\n"
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
}

// One call that must be refused or must fail, with the complete text it writes on standard error.
// The label serves the failure message.
struct RefusalCase {
    const char *label;
    // Some of these lambdas capture strings of the test by reference, so a case must not outlive
    // the test function that built it.
    std::function<void()> call;
    std::string line;
};

// Each refused call writes its line and sends the 500 answer; a queued
// cookie outlives every refusal.
void expect_refused_with_500(const std::vector<RefusalCase> &cases, SocketPair &pair) {
    // The cookie is queued once, before the loop. The count must then still be 1 after each
    // refusal, which shows that the 500 answer neither sends nor drops it: kRefused has no
    // Set-Cookie line.
    set_cookie("keep", "me", nullptr, nullptr, false, false);
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The call is run inside the capture and its reply is read afterwards, so one run of the
        // call yields both results.
        EXPECT_EQ(capture_stderr(c.call), c.line);
        EXPECT_EQ(pair.drain(), kRefused);
        EXPECT_EQ(cookies_to_set_count, 1);
    }
}

// The rows pair a refused value with its exact line. 299 and 306 lie between 200 and 599 but are
// not accepted, and -404 shows that the sign is kept in the message. The null body is refused
// because of its length 3; null with 0 is fine elsewhere.
TEST_F(StatusSenders, RefusalsWriteTheirLineAndSendThe500Answer) {
    // 256 is one character past the limit of 255, and the string after it sits exactly on the
    // limit, so the pair fixes the boundary from both sides.
    const std::string long_type(256, 't');
    const std::string longest_type(255, 't');
    // Shared by all rows with a control character in the type. The tab is among them, although it
    // is a blank, and so is the row with 204: the type is checked even for a status that would not
    // send it.
    const std::string control =
        "[SECURITY] send_status_response: Refused a content type that holds a CR, LF or other control "
        "character. Sending 500 Internal Server Error.\n";
    const std::vector<RefusalCase> cases = {
        {"299", [] { send_status_response(299, nullptr, "x", 1); },
         "[ERROR] send_status_response: Refused status code 299: not a registered status code from 200 to "
         "599. Sending 500 Internal Server Error.\n"},
        {"199", [] { send_status_response(199, nullptr, "x", 1); },
         "[ERROR] send_status_response: Refused status code 199: not a registered status code from 200 to "
         "599. Sending 500 Internal Server Error.\n"},
        {"600", [] { send_status_response(600, nullptr, "x", 1); },
         "[ERROR] send_status_response: Refused status code 600: not a registered status code from 200 to "
         "599. Sending 500 Internal Server Error.\n"},
        {"306, registered as unused", [] { send_status_response(306, nullptr, "", 0); },
         "[ERROR] send_status_response: Refused status code 306: not a registered status code from 200 to "
         "599. Sending 500 Internal Server Error.\n"},
        {"-404", [] { send_status_response(-404, nullptr, "", 0); },
         "[ERROR] send_status_response: Refused status code -404: not a registered status code from 200 to "
         "599. Sending 500 Internal Server Error.\n"},
        {"CR LF in the type", [] { send_status_response(200, "text/plain\r\nSet-Cookie: admin=1", "x", 1); }, control},
        {"LF in the type", [] { send_status_response(200, "text/plain\n", "x", 1); }, control},
        {"CR in the type", [] { send_status_response(200, "text/\rplain", "x", 1); }, control},
        {"tab in the type", [] { send_status_response(200, "text/plain;\tcharset=UTF-8", "x", 1); }, control},
        {"DEL in the type", [] { send_status_response(200, "text/plain\x7f", "x", 1); }, control},
        {"0x01 in the type of a 204", [] { send_status_response(204, "\x01", nullptr, 0); }, control},
        {"a type of 256 characters", [&] { send_status_response(200, long_type.c_str(), "x", 1); },
         "[ERROR] send_status_response: Refused a content type longer than 255 characters. Sending 500 "
         "Internal Server Error.\n"},
        {"a null body with a length", [] { send_status_response(200, nullptr, nullptr, 3); },
         "[ERROR] send_status_response: Refused a null body with a length other than 0. Sending 500 Internal "
         "Server Error.\n"},
    };
    // The helper leaves its cookie in the queue. The successful call after it relies on that, and
    // shows the cookie going out with the first answer that is not a refusal.
    expect_refused_with_500(cases, pair);
    // A type at the limit is sent whole; the queue survived the refusals.
    send_status_response(200, longest_type.c_str(), "", 0);
    EXPECT_EQ(pair.drain(), "HTTP/1.1 200 OK\r\nContent-Type: " + longest_type +
                                "\r\nContent-Length: 0\r\nSet-Cookie: keep=me\r\nConnection: close\r\n\r\n");
}

// Builds the expected redirect. cookies must be complete header lines with their own CR LF,
// because the text is put in as it is between Location and Content-Length. In the status answers
// the cookies stand after Content-Length instead.
std::string redirect(const std::string &status_line, const std::string &url, const std::string &cookies = "") {
    return "HTTP/1.1 " + status_line + "\r\nLocation: " + url + "\r\n" + cookies +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST_F(StatusSenders, EachRedirectCodeCarriesTheQueuedCookies) {
    const std::vector<std::pair<int, std::string>> codes = {{301, "301 Moved Permanently"},
                                                            {302, "302 Found"},
                                                            {303, "303 See Other"},
                                                            {307, "307 Temporary Redirect"},
                                                            {308, "308 Permanent Redirect"}};
    // Named members, not a structured binding: clang 14 refuses to capture a binding in a lambda.
    for (const auto &c : codes) {
        const int code = c.first;
        const std::string &status_line = c.second;
        SCOPED_TRACE(code);
        // Queued anew in each round, as the redirect before it emptied the queue; the count of 0
        // at the end of the round confirms that.
        set_cookie("session", "s3cr3t", nullptr, "/", true, true);
        EXPECT_EQ(capture_stderr([&] { send_redirect_status(code, "/shelf?added=1"); }), "");
        EXPECT_EQ(pair.drain(), redirect(status_line, "/shelf?added=1",
                                         "Set-Cookie: session=s3cr3t; Path=/; HttpOnly; Secure\r\n"));
        EXPECT_EQ(cookies_to_set_count, 0);
    }
    // Without cookies, and with a target at its limit.
    const std::string longest(4000, 'u');
    // The last round of the loop left the queue empty, so neither of these two replies has a
    // Set-Cookie line. They are sent back to back and compared as one text. 4000 characters is the
    // longest target accepted; 4001 is refused in the next test.
    send_redirect_status(303, "/");
    send_redirect_status(307, longest.c_str());
    EXPECT_EQ(pair.drain(), redirect("303 See Other", "/") + redirect("307 Temporary Redirect", longest));
}

// 300 and 304 are codes that send_status_response accepts, yet this call refuses them: it takes
// the five codes named in its message and no other 3xx code. A null target and one of 4001
// characters have lines of their own.
TEST_F(StatusSenders, RedirectRefusals) {
    const std::string too_long(4001, 'u');
    const std::string line_break =
        "[SECURITY] send_redirect_status: Refused a redirect target that holds a CR or LF character. "
        "Sending 500 Internal Server Error.\n";
    const std::vector<RefusalCase> cases = {
        {"200", [] { send_redirect_status(200, "/"); },
         "[ERROR] send_redirect_status: Refused status code 200: not a redirect status code (301, 302, 303, "
         "307 or 308). Sending 500 Internal Server Error.\n"},
        {"304", [] { send_redirect_status(304, "/"); },
         "[ERROR] send_redirect_status: Refused status code 304: not a redirect status code (301, 302, 303, "
         "307 or 308). Sending 500 Internal Server Error.\n"},
        {"300", [] { send_redirect_status(300, "/"); },
         "[ERROR] send_redirect_status: Refused status code 300: not a redirect status code (301, 302, 303, "
         "307 or 308). Sending 500 Internal Server Error.\n"},
        {"CR LF", [] { send_redirect_status(303, "/next\r\nSet-Cookie: admin=1"); }, line_break},
        {"LF", [] { send_redirect_status(302, "/a\nb"); }, line_break},
        {"CR", [] { send_redirect_status(301, "/a\rb"); }, line_break},
        {"null target", [] { send_redirect_status(303, nullptr); },
         "[ERROR] send_redirect_status: Refused a null redirect target. Sending 500 Internal Server Error.\n"},
        {"4001 characters", [&] { send_redirect_status(303, too_long.c_str()); },
         "[ERROR] send_redirect_status: Refused a redirect target longer than 4000 characters. Sending 500 "
         "Internal Server Error.\n"},
    };
    expect_refused_with_500(cases, pair);
}

// The bytes below 0x20 and 0x7F.
std::vector<char> control_bytes() {
    std::vector<char> bytes;
    // The loop starts at 1 because the targets are passed as C strings, which a NUL byte would
    // end. It gives 31 bytes, 0x01 to 0x1F, and 0x7F makes 32, the number the test asserts before
    // it uses them.
    for (int byte = 0x01; byte < 0x20; ++byte) bytes.push_back(static_cast<char>(byte));
    bytes.push_back('\x7f');
    return bytes;
}

// Every control byte in a redirect target is refused: CR and LF with the
// line they always had, every other one with a line that names a control
// character. send_redirect keeps its refusal answer, the 1.1 call sends its own.
TEST_F(StatusSenders, EveryControlByteInARedirectTargetIsRefused) {
    // Puts both redirect calls behind one signature so that a single loop can test them. The
    // lambdas capture nothing, which is what allows them to convert to plain function pointers.
    // The name is also part of the expected line.
    const struct {
        const char *function;
        void (*send)(const char *url);
        const std::string &answer;
    } senders[] = {
        {"send_redirect", [](const char *url) { send_redirect(url); }, kRefusedRedirect},
        {"send_redirect_status", [](const char *url) { send_redirect_status(303, url); }, kRefused},
    };
    set_cookie("keep", "me", nullptr, nullptr, false, false);
    const std::vector<char> bytes = control_bytes();
    ASSERT_EQ(bytes.size(), 32u);
    for (const char byte : bytes) {
        const bool line_break = byte == '\r' || byte == '\n';
        const std::string held = line_break ? "a CR or LF character" : "a control character";
        // Each byte is tried as the whole target and in the middle of one, so a check that looked
        // just at the start, or one that spared a target of a single character, would be caught.
        for (const std::string &url : {std::string(1, byte), "/next" + std::string(1, byte) + "?a=1"}) {
            for (const auto &sender : senders) {
                // std::to_string takes the char as a number, so the trace reads "byte 10" for LF
                // and does not put the control character itself into the test output.
                SCOPED_TRACE(std::string(sender.function) + " with byte " + std::to_string(byte));
                EXPECT_EQ(capture_stderr([&] { sender.send(url.c_str()); }),
                          std::string("[SECURITY] ") + sender.function + ": Refused a redirect target that holds " +
                              held + ". Sending 500 Internal Server Error.\n");
                EXPECT_EQ(pair.drain(), sender.answer);
                EXPECT_EQ(cookies_to_set_count, 1);
            }
        }
    }
    // Bytes from 0x80 up are no control characters: they pass byte for byte.
    send_redirect_status(303, "/\x80\xc3\xa4\xff");
    EXPECT_EQ(pair.drain(), redirect("303 See Other", "/\x80\xc3\xa4\xff", "Set-Cookie: keep=me\r\n"));
}

// With the request forgotten there is nowhere to send even a 500 answer, so the calls write their
// line and return.
TEST_F(StatusSenders, RefusedWithoutAClientSocket) {
    served_.forget();
    set_cookie("keep", "me", nullptr, nullptr, false, false);
    EXPECT_EQ(capture_stderr([] { send_status_response(200, nullptr, "x", 1); }),
              "[ERROR] send_status_response: No client socket set. Cannot send response.\n");
    // The code, the type and the null body are all wrong here, yet the line names the missing
    // socket. That check comes before those of the arguments.
    EXPECT_EQ(capture_stderr([] { send_status_response(299, "\r\n", nullptr, 1); }),
              "[ERROR] send_status_response: No client socket set. Cannot send response.\n");
    EXPECT_EQ(capture_stderr([] { send_redirect_status(303, "/"); }),
              "[ERROR] send_redirect_status: No client socket set. Cannot send redirect.\n");
    EXPECT_EQ(capture_stderr([] { send_redirect_status(200, "/\r\n"); }),
              "[ERROR] send_redirect_status: No client socket set. Cannot send redirect.\n");
    // Nothing was sent, so the cookie stays queued, and the old pair must not have received a byte
    // either.
    EXPECT_EQ(cookies_to_set_count, 1);
    EXPECT_EQ(pair.drain(), "");
}

TEST_F(StatusSenders, FailedSendsToAClosedPeerKeepTheQueue) {
    const std::vector<RefusalCase> cases = {
        {"status answer", [] { send_status_response(404, nullptr, "gone", 4); },
         "Error sending HTTP header: Broken pipe\n[ERROR] send_status_response: Failed to send HTTP header.\n"},
        {"status answer without a body", [] { send_status_response(204, nullptr, nullptr, 0); },
         "Error sending HTTP header: Broken pipe\n[ERROR] send_status_response: Failed to send HTTP header.\n"},
        {"redirect", [] { send_redirect_status(303, "/"); },
         "Error sending redirect header: Broken pipe\n[ERROR] send_redirect_status: Failed to send redirect "
         "header.\n"},
    };
    // Closing the far end first makes the send fail with EPIPE, the "Broken pipe" of the lines
    // above. The test process survives this only while the send does not raise SIGPIPE with its
    // default action.
    pair.close_peer();
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The failed call keeps its cookie, so the queue is cleared by hand before the next one is
        // queued. Otherwise the count would be 2 in the second round.
        cookies_to_set_count = 0;
        set_cookie("keep", "me", nullptr, nullptr, false, false);
        EXPECT_EQ(capture_stderr(c.call), c.line);
        EXPECT_EQ(cookies_to_set_count, 1);
    }
}

// A datagram pair takes the small header but refuses a body larger than its
// send buffer, so the body's send fails on its own.
TEST_F(StatusSenders, FailedBodySendLeavesOnlyTheHeader) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    int size = 8192;
    // The buffer is made small so that the body, 1 << 20 = 1048576 bytes, is far too large for it
    // while the header still fits. A datagram cannot be sent in part, so the body fails as a whole
    // with "Message too long".
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // The request's bytes stay those of the fixture's GET; what changes is the socket the answer
    // goes to.
    served_.publish(fds[0], served_.bytes());
    set_cookie("keep", "me", nullptr, nullptr, false, false);
    const std::string body(1 << 20, '\0');
    EXPECT_EQ(capture_stderr([&] { send_status_response(200, "application/octet-stream", body.data(), body.size()); }),
              "Error sending response body: Message too long\n"
              "[ERROR] send_status_response: Failed to send response body.\n");
    std::string message(1 << 16, '\0');
    // MSG_DONTWAIT turns a missing header into a failed comparison instead of a test that hangs.
    // On failure got is -1, and the line below then compares an empty string.
    const ssize_t got = recv(fds[1], message.data(), message.size(), MSG_DONTWAIT);
    EXPECT_EQ(message.substr(0, got > 0 ? static_cast<size_t>(got) : 0),
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1048576\r\n"
              "Set-Cookie: keep=me\r\nConnection: close\r\n\r\n");
    // A second receive must fail: the header was one datagram, and no part of the body followed
    // it.
    EXPECT_LT(recv(fds[1], message.data(), message.size(), MSG_DONTWAIT), 0);
    // The cookie has already gone out in the header, but it leaves the queue only once the whole
    // answer is sent, so here it is still counted.
    EXPECT_EQ(cookies_to_set_count, 1);
    close(fds[0]);
    close(fds[1]);
}

// Accepted and refused calls are mixed on purpose: a 500 sent for a refusal is an answer too and
// must set the flag.
TEST_F(StatusSenders, EveryAnswerMarksTheConnectionAnswered) {
    const std::vector<std::function<void()>> calls = {
        [] { send_status_response(404, nullptr, "x", 1); },
        [] { send_status_response(299, nullptr, "x", 1); },
        [] { send_redirect_status(303, "/"); },
        [] { send_redirect_status(303, "/\n"); },
    };
    for (const auto &call : calls) {
        // Cleared before each call, so that a flag left by the call before cannot make this one
        // pass.
        parvel::served_request().answer_started = false;
        capture_stderr(call);
        EXPECT_TRUE(parvel::served_request().answer_started);
        pair.drain();
    }
    // The flag lives in the library's state and not in the fixture, so it is put back by hand.
    parvel::served_request().answer_started = false;
}

}  // namespace
