// The HTML page and redirect senders and the outgoing cookie queue, checked
// byte for byte on the far end of a socket pair.
#include "parvel.h"
#include "parvel_internal.h"
#include "published_request.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

using parvel_test::capture_stderr;
using parvel_test::SocketPair;

namespace {

// Queues cookies, sends pages and redirects into one end of a socket pair, and compares everything
// that arrives at the other end with a whole expected string. The global cookies_to_set_count ties
// the tests together: set_cookie raises it, a page or redirect that goes out sets it back to 0,
// and a refused or failed send leaves it as it was. The cases of a table share one process, so
// loops that queue cookies reset the count themselves. Expected answers come from page() and
// redirect(), which build the text without calling the senders.
struct CookieArgs {
    std::string name;
    std::string value;
    const char *expires;  // null and "" both mean no attribute
    const char *path;
    bool http_only;
    bool secure;
};

// Passes expires and path on as they are, so null and "" reach set_cookie as two different inputs.
void queue(const CookieArgs &c) {
    set_cookie(c.name.c_str(), c.value.c_str(), c.expires, c.path, c.http_only, c.secure);
}

// The 200 answer as it goes out: header (with its cookie block) then body.
std::string page(const std::string &cookie_block, const std::string &body) {
    // The length counts bytes, not characters: the body "\xc3\xa9" is one letter but gives
    // Content-Length: 2. The cookie block must bring its own line ends, as Connection follows it
    // directly.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + cookie_block + "Connection: close\r\n\r\n" + body;
}

// There is no place for a cookie block here, so a match with this text also shows that no cookie
// went out with the redirect.
std::string redirect(const std::string &url) {
    return "HTTP/1.1 302 Found\r\nLocation: " + url + "\r\nConnection: close\r\n\r\n";
}

// These four are the longest texts a cookie keeps whole; a longer name, value, expiry or path is
// cut to 63, 255, 255 or 63 characters. They stand before kLongestLine because globals in one
// source file are initialized in order of definition, and that line is joined from them.
const std::string kName63(63, 'n');
const std::string kValue255(255, 'v');
const std::string kExpires255(255, 'e');
const std::string kPath63(63, 'p');
// The widest line the field widths allow: 686 characters.
const std::string kLongestLine = "Set-Cookie: " + kName63 + "=" + kValue255 + "; Expires=" + kExpires255 +
                                 "; Path=" + kPath63 + "; HttpOnly; Secure\r\n";
const std::string kRefusedRedirect = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Gives each test a fresh socket pair, published as the current connection, and an empty cookie
// queue.
class Senders : public ::testing::Test {
protected:
    void SetUp() override {
        // The count is global and outlives a test, so a cookie left by an earlier one would turn
        // up in the first answer here.
        cookies_to_set_count = 0;
        served.publish(pair.ours());
    }
    void TearDown() override {
        // This runs before the members are destroyed, so the connection is withdrawn while the
        // pair still exists.
        served.forget();
        cookies_to_set_count = 0;
    }

    SocketPair pair;
    // The socket pair's connection, served with no request text.
    parvel_test::PublishedRequest served;
};

// The cookies hold bare pointers for expires and path, so the strings behind them must live as
// long as the table; e300 and p100 are therefore locals of the test.
struct ResponseCase {
    const char *label;
    std::vector<CookieArgs> cookies;
    std::string body;
    std::string expected;
};

// The first three cases spell out every byte, which also guards the page() helper that the later
// ones rely on. The last case cuts all four texts at once: 100 to 63, 300 to 255, 300 to 255 and
// 100 to 63.
TEST_F(Senders, ResponseBytesCarryTheQueuedCookies) {
    const std::string s100(100, 's');
    const std::string x300(300, 'x');
    const std::string e300(300, 'e');
    const std::string p100(100, 'p');
    const std::vector<ResponseCase> cases = {
        {"no cookies", {}, "<p>Hello</p>",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 12\r\n"
         "Connection: close\r\n\r\n<p>Hello</p>"},
        {"empty body", {}, "",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"},
        {"path and HttpOnly", {{"theme", "dark", nullptr, "/", true, false}}, "123456789",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 9\r\n"
         "Set-Cookie: theme=dark; Path=/; HttpOnly\r\nConnection: close\r\n\r\n123456789"},
        {"every attribute in order",
         {{"sid", "abc", "Wed, 21 Oct 2026 07:28:00 GMT", "/app", true, true}}, "x",
         page("Set-Cookie: sid=abc; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Path=/app; HttpOnly; Secure\r\n",
              "x")},
        {"empty and null texts add nothing",
         {{"a", "1", "", "", false, true}, {"b", "2", nullptr, nullptr, false, false}}, "",
         page("Set-Cookie: a=1; Secure\r\nSet-Cookie: b=2\r\n", "")},
        {"empty value", {{"gone", "", "Thu, 01 Jan 1970 00:00:00 GMT", nullptr, false, false}}, "",
         page("Set-Cookie: gone=; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n", "")},
        {"same name twice", {{"lang", "en", nullptr, nullptr, false, false}, {"lang", "de", nullptr, "/", false, false}},
         "ok", page("Set-Cookie: lang=en\r\nSet-Cookie: lang=de; Path=/\r\n", "ok")},
        {"texts pass byte for byte", {{"u", "a=b \"q\" \xc3\xbc,%20", nullptr, nullptr, false, false}}, "\xc3\xa9",
         page("Set-Cookie: u=a=b \"q\" \xc3\xbc,%20\r\n", "\xc3\xa9")},
        {"100-char name and 300-char value are cut", {{s100, x300, nullptr, nullptr, false, false}}, "",
         page("Set-Cookie: " + s100.substr(0, 63) + "=" + x300.substr(0, 255) + "\r\n", "")},
        {"the longest line is sent whole",
         {{std::string(100, 'n'), std::string(300, 'v'), e300.c_str(), p100.c_str(), true, true}},
         "", page(kLongestLine, "")},
    };
    for (const ResponseCase &c : cases) {
        SCOPED_TRACE(c.label);
        // A case that failed to send would leave its cookies queued and spoil the next one as
        // well.
        cookies_to_set_count = 0;
        std::string err = capture_stderr([&] {
            // Queuing happens inside the capture too, so a warning from set_cookie fails the case
            // just as one from send_response does.
            for (const CookieArgs &cookie : c.cookies) queue(cookie);
            send_response(c.body.c_str());
        });
        EXPECT_EQ(pair.drain(), c.expected);
        EXPECT_EQ(err, "");
        EXPECT_EQ(cookies_to_set_count, 0);
    }
}

// A HEAD request gets the header of the GET answer alone, its Content-Length
// the body's; the queue is emptied as by a full answer.
TEST_F(Senders, HeadGetsThePageHeaderAlone) {
    const std::string head = "HEAD /page HTTP/1.1\r\nHost: t\r\n\r\n";
    // Replaces the connection published by SetUp with the same socket plus a request text, which
    // is what makes this a HEAD request.
    served.publish(pair.ours(), head);
    const std::string cookie_line = "Set-Cookie: theme=dark; Path=/; HttpOnly\r\n";
    for (const std::string &body : {std::string(), std::string("x"), std::string(70000, 'b')}) {
        SCOPED_TRACE(body.size());
        set_cookie("theme", "dark", nullptr, "/", true, false);
        EXPECT_EQ(capture_stderr([&] { send_response(body.c_str()); }), "");
        const std::string get_answer = page(cookie_line, body);
        // Only the body is cut from the GET answer. With the 70000-byte body the header still says
        // Content-Length: 70000, although nothing follows it.
        EXPECT_EQ(pair.drain(), get_answer.substr(0, get_answer.size() - body.size()));
        EXPECT_EQ(cookies_to_set_count, 0);
    }
    // A redirect has no body to leave out: HEAD gets the bytes a GET gets.
    send_redirect("/next");
    EXPECT_EQ(pair.drain(), redirect("/next"));
}

TEST_F(Senders, EleventhCookieIsDroppedWithAWarning) {
    std::string expected_block;
    std::string err = capture_stderr([&] {
        // The bound is inclusive on purpose: the loop makes one cookie more than the queue holds.
        // With the ten slots that the warning for 'c10' implies, c0 to c9 are kept.
        for (int i = 0; i <= MAX_COOKIES; ++i) {
            std::string name = "c" + std::to_string(i);
            set_cookie(name.c_str(), std::to_string(i * 7).c_str(), nullptr, nullptr, false, false);
            // The values are multiples of 7, as in c3=21, so a value stored with the wrong name
            // would show. The cookie past the limit is left out of the expected block.
            if (i < MAX_COOKIES) expected_block += "Set-Cookie: " + name + "=" + std::to_string(i * 7) + "\r\n";
        }
    });
    EXPECT_EQ(err, "[WARNING] set_cookie: Maximum number of cookies to set reached. Cannot set cookie 'c10'.\n");
    EXPECT_EQ(cookies_to_set_count, MAX_COOKIES);
    send_response("p");
    EXPECT_EQ(pair.drain(), page(expected_block, "p"));
}

TEST_F(Senders, FullCookieBlockStopsAt4095Characters) {
    std::string all_lines;
    for (int i = 0; i < MAX_COOKIES; ++i) {
        // The digit replaces the first 'n', so each name is distinct and still 63 characters long.
        std::string name = std::to_string(i) + kName63.substr(1);
        set_cookie(name.c_str(), kValue255.c_str(), kExpires255.c_str(), kPath63.c_str(), true, true);
        // Skips the 12 characters of "Set-Cookie: " and the 63 of the name in kLongestLine, and
        // keeps the rest of the line from its '=' on.
        all_lines += "Set-Cookie: " + name + kLongestLine.substr(12 + 63);
    }
    // Ten lines of 686 characters make 6860, well over the block's limit, so the cut is sure to
    // happen.
    ASSERT_EQ(all_lines.size(), 6860u);

    char block[4096];
    build_cookie_headers(block, sizeof block);
    // The 4096-byte buffer holds 4095 characters and the terminator: five whole lines (3430) and
    // the first 665 characters of the sixth.
    EXPECT_EQ(std::string(block), all_lines.substr(0, 4095));

    send_response("");
    EXPECT_EQ(pair.drain(), page(all_lines.substr(0, 4095), ""));
}

TEST_F(Senders, CookieBlockRespectsTheBufferItIsGiven) {
    set_cookie("theme", "dark", nullptr, "/", true, false);
    set_cookie("lang", "en", nullptr, nullptr, false, false);
    const std::string both = "Set-Cookie: theme=dark; Path=/; HttpOnly\r\nSet-Cookie: lang=en\r\n";
    // The sizes sit on the edges of the text, whose lines are 42 and 21 characters long. Size 1
    // leaves room for the terminator alone, 43 for the first line exactly, 44 for one character
    // more; 63 loses the last character, and 64 is the first size that holds everything.
    for (size_t size : {size_t{1}, size_t{20}, size_t{43}, size_t{44}, both.size(), both.size() + 1, size_t{512}}) {
        SCOPED_TRACE(size);
        // The buffer is one byte longer than the size passed on, and that last '#' must survive,
        // which shows that nothing is written past the end.
        std::vector<char> buffer(size + 1, '#');
        build_cookie_headers(buffer.data(), size);
        // Reading up to the null checks the terminator too: size 20 must give 19 characters with
        // the null at index 19.
        EXPECT_EQ(std::string(buffer.data()), both.substr(0, size - 1));
        EXPECT_EQ(buffer[size], '#');
    }

    cookies_to_set_count = 0;
    char block[64];
    // Filled with 'x' so that the empty string must come from a terminator written by the call,
    // not from bytes that happened to be zero.
    std::memset(block, 'x', sizeof block);
    build_cookie_headers(block, sizeof block);
    EXPECT_EQ(std::string(block), "");
}

TEST_F(Senders, SecondResponseInOneHandlerCarriesNoCookies) {
    set_cookie("theme", "dark", nullptr, nullptr, false, false);
    send_response("one");
    send_response("two");
    // The sender does not close the socket, so both answers arrive one after the other; the first
    // has emptied the queue.
    EXPECT_EQ(pair.drain(), page("Set-Cookie: theme=dark\r\n", "one") + page("", "two"));
}

TEST_F(Senders, RedirectBytes) {
    // The fixed parts of a redirect take 53 bytes: 30 up to the URL and 23 after it. A URL of 4042
    // characters thus fills the limit of 4095 exactly, and one more character makes the first text
    // that is cut.
    const std::string fits(4095 - 53, 'u');
    const std::string long_url(5000, 'w');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/login?next=%2Fhome", "HTTP/1.1 302 Found\r\nLocation: /login?next=%2Fhome\r\nConnection: close\r\n\r\n"},
        {"", redirect("")},
        {"https://example.test/\xc3\xa4?a=b c", redirect("https://example.test/\xc3\xa4?a=b c")},
        {fits, redirect(fits)},
        {fits + "u", redirect(fits + "u").substr(0, 4095)},
        {long_url, redirect(long_url).substr(0, 4095)},
    };
    // Named members, not a structured binding: clang 14 refuses to capture a binding in a lambda.
    for (const auto &c : cases) {
        const std::string &url = c.first;
        const std::string &expected = c.second;
        SCOPED_TRACE(url.substr(0, 40));
        std::string err = capture_stderr([&] { send_redirect(url.c_str()); });
        EXPECT_EQ(pair.drain(), expected);
        EXPECT_EQ(err, "");
    }
}

TEST_F(Senders, RedirectDiscardsQueuedCookies) {
    set_cookie("theme", "dark", nullptr, "/", true, false);
    set_cookie("lang", "en", nullptr, nullptr, false, false);
    send_redirect("/next");
    // The queue is emptied although the redirect sent no cookie, so the next page has none to
    // carry either.
    EXPECT_EQ(cookies_to_set_count, 0);
    send_response("after");
    EXPECT_EQ(pair.drain(), redirect("/next") + page("", "after"));
}

TEST_F(Senders, RefusedWithoutAClientSocket) {
    served.forget();
    set_cookie("theme", "dark", nullptr, nullptr, false, false);
    EXPECT_EQ(capture_stderr([] { send_response("<p>x</p>"); }),
              "[ERROR] send_response: No client socket set. Cannot send response.\n");
    EXPECT_EQ(capture_stderr([] { send_redirect("/elsewhere"); }),
              "[ERROR] send_redirect: No client socket set. Cannot send redirect.\n");
    // A target with a line break gets the same line as a good one, because the missing connection
    // is noticed before the target is checked.
    EXPECT_EQ(capture_stderr([] { send_redirect("/bad\r\nX: y"); }),
              "[ERROR] send_redirect: No client socket set. Cannot send redirect.\n");
    EXPECT_EQ(cookies_to_set_count, 1);

    // The queue survives the refusals and goes out with the next page.
    served.publish(pair.ours());
    send_response("late");
    EXPECT_EQ(pair.drain(), page("Set-Cookie: theme=dark\r\n", "late"));
}

struct FailedSendCase {
    const char *label;
    int client_socket;  // kOurSocket: the pair's end, its peer closed
    std::function<void()> sender;
    std::string expected_stderr;
};

// Stands in the table for the pair's own descriptor. It must differ from each descriptor a case
// passes literally, such as -2, and being negative it can never be an open one.
constexpr int kOurSocket = -100;

// A failed send must leave the cookie queued. The case with -2 shows that only an unset connection
// gets the "No client socket" line; another bad descriptor gets as far as the send and fails
// there.
TEST_F(Senders, FailedSendsAreReportedAndKeepTheQueue) {
    const std::vector<FailedSendCase> cases = {
        {"page to a closed peer", kOurSocket, [] { send_response("<p>x</p>"); },
         "Error sending HTTP header: Broken pipe\n[ERROR] send_response: Failed to send HTTP header.\n"},
        {"redirect to a closed peer", kOurSocket, [] { send_redirect("/x"); },
         "Error sending redirect header: Broken pipe\n[ERROR] send_redirect: Failed to send redirect header.\n"},
        {"page on a descriptor that is not -1 but not open either", -2, [] { send_response("x"); },
         "Error sending HTTP header: Bad file descriptor\n[ERROR] send_response: Failed to send HTTP header.\n"},
    };
    // Closed once for all cases. A write then fails with "Broken pipe", which the test can observe
    // only as long as SIGPIPE does not end the process.
    pair.close_peer();
    for (const FailedSendCase &c : cases) {
        SCOPED_TRACE(c.label);
        served.publish(c.client_socket == kOurSocket ? pair.ours() : c.client_socket);
        // The previous case keeps its cookie by design, so without this the second case would
        // count 2.
        cookies_to_set_count = 0;
        set_cookie("keep", "me", nullptr, nullptr, false, false);
        EXPECT_EQ(capture_stderr(c.sender), c.expected_stderr);
        EXPECT_EQ(cookies_to_set_count, 1);
    }
}

// A datagram pair takes the small header but refuses a body larger than its
// send buffer, so the second send fails on its own.
class DatagramPair {
public:
    DatagramPair() {
        if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds_) != 0) throw std::runtime_error("socketpair failed");
        int size = 8192;
        // Linux doubles the requested size for its own bookkeeping, but even 16384 bytes are far
        // below the 1 MiB body used with this pair.
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    ~DatagramPair() {
        close(fds_[0]);
        close(fds_[1]);
    }
    // The destructor closes both descriptors, so a copy would close them a second time.
    DatagramPair(const DatagramPair &) = delete;
    DatagramPair &operator=(const DatagramPair &) = delete;
    int ours() const { return fds_[0]; }
    std::string next_message() const {
        std::string buffer(1 << 16, '\0');
        ssize_t n = recv(fds_[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
        return n < 0 ? "<none>" : buffer.substr(0, static_cast<size_t>(n));
    }

private:
    int fds_[2] = {-1, -1};
};

// Header and body go out in separate sends, which a datagram socket keeps as separate messages; a
// stream would not show where one ends.
TEST_F(Senders, FailedBodySendLeavesOnlyTheHeader) {
    DatagramPair dgram;
    served.publish(dgram.ours());
    set_cookie("keep", "me", nullptr, nullptr, false, false);
    const std::string body(1 << 20, 'b');
    EXPECT_EQ(capture_stderr([&] { send_response(body.c_str()); }),
              "Error sending HTML body: Message too long\n[ERROR] send_response: Failed to send HTML body.\n");
    std::string header = page("Set-Cookie: keep=me\r\n", body);
    // Drops the body but keeps the header built for it, so the expected Content-Length is still
    // 1048576.
    header.resize(header.size() - body.size());
    EXPECT_EQ(dgram.next_message(), header);
    EXPECT_EQ(dgram.next_message(), "<none>");
    // The cookie stays queued even though the header that carried it has already gone out, since
    // the answer as a whole failed.
    EXPECT_EQ(cookies_to_set_count, 1);
}

TEST_F(Senders, RedirectWithALineBreakSendsThe500Answer) {
    const char *const urls[] = {"/a\rb", "/a\nb", "\r\n", "/next\r\nSet-Cookie: admin=1", "/ok\n"};
    // Queued once for the whole loop: no refusal may send or drop it, so the count must still be 1
    // after the fifth target.
    set_cookie("keep", "me", nullptr, nullptr, false, false);
    for (const char *url : urls) {
        SCOPED_TRACE(url);
        EXPECT_EQ(capture_stderr([&] { send_redirect(url); }),
                  "[SECURITY] send_redirect: Refused a redirect target that holds a CR or LF character. "
                  "Sending 500 Internal Server Error.\n");
        EXPECT_EQ(pair.drain(), kRefusedRedirect);
        EXPECT_EQ(cookies_to_set_count, 1);
    }
}

TEST_F(Senders, CookieWithALineBreakOrSemicolonIsRefused) {
    // Cutting the name to 63 characters would remove the semicolon, so a refusal shows that the
    // check covers the whole text and not just the kept part.
    const std::string far_semicolon = std::string(80, 'a') + ";";  // beyond the 63 kept characters
    const struct {
        std::string name, value;
        const char *expires, *path;
        const char *field;
    } cases[] = {
        {"a\r", "1", nullptr, nullptr, "name"},
        {far_semicolon, "1", nullptr, nullptr, "name"},
        {"a", "1\n", nullptr, nullptr, "value"},
        {"a", "1; Domain=evil.test", nullptr, nullptr, "value"},
        {"a", "1", "Wed\r\nX-Injected: 1", nullptr, "expires"},
        {"a", "1", "now", "/;", "path"},
        {"a\n", "1;", "x\r", "\n", "name"},
    };
    // The field in the message is the first bad one. In the last case all four texts are bad and
    // the name is reported, so the name is checked first.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        cookies_to_set_count = 0;
        EXPECT_EQ(capture_stderr([&] { set_cookie(c.name.c_str(), c.value.c_str(), c.expires, c.path, true, true); }),
                  std::string("[SECURITY] set_cookie: Refused cookie: its ") + c.field +
                      " holds a CR, LF or ';' character.\n");
        EXPECT_EQ(cookies_to_set_count, 0);
    }
    // Refused before the full-queue warning, which would echo the name.
    cookies_to_set_count = MAX_COOKIES;
    // Only the count was raised and no cookie was stored, so nothing may be sent from here on;
    // TearDown sets it back to 0.
    EXPECT_EQ(capture_stderr([] { set_cookie("a\r\n", "1", nullptr, nullptr, false, false); }),
              "[SECURITY] set_cookie: Refused cookie: its name holds a CR, LF or ';' character.\n");
}

}  // namespace
