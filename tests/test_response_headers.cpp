// Header fields added with add_response_header: the exact bytes of every
// answer that carries them (GET and HEAD, one field and several), the
// answers that do not, a queued Location, the refusals with their lines, and
// a queue that never reaches another request.
#include "parvel.h"
#include "http_request_record.h"
#include "http_response_headers.h"
#include "parvel_internal.h"
#include "answers.h"
#include "published_request.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using parvel_test::capture_stderr;
using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

// ---- over the wire -----------------------------------------------------------

const std::string kOneField = "Cache-Control: no-store\r\n";
// Quotes, an empty value, bytes from 128 up and a repeated name pass as given.
const std::string kSeveralFields =
    "Cache-Control: no-store\r\n"
    "WWW-Authenticate: Basic realm=\"shelf\", charset=\"UTF-8\"\r\n"
    "X-Empty: \r\n"
    "Vary: Cookie\r\n"
    "Vary: Accept-Language\r\n"
    "X-Note: caf\xc3\xa9\r\n";

// The fields the query asks for: ?fields=one or ?fields=several.
void add_requested_fields() {
    // Without a fields parameter which is null, and the test for null must come before std::string
    // reads it. Whatever is not "several", a missing parameter included, means one field.
    char *which = get_query_value("fields");
    const bool several = which != nullptr && std::string(which) == "several";
    std::free(which);
    // The calls must stay in the order of kSeveralFields, because the expected replies are
    // compared byte for byte and the queue keeps the order of the calls. The two Vary calls make
    // two lines; a repeated name is not merged.
    add_response_header("Cache-Control", "no-store");
    if (!several) return;
    add_response_header("WWW-Authenticate", "Basic realm=\"shelf\", charset=\"UTF-8\"");
    add_response_header("X-Empty", "");
    add_response_header("Vary", "Cookie");
    add_response_header("Vary", "Accept-Language");
    add_response_header("X-Note", "caf\xc3\xa9");
}

// The cookie is set after the fields, yet the expected reply has Set-Cookie first: the sender
// decides that order, not the calls.
void page(UrlParams *) {
    add_requested_fields();
    set_cookie("theme", "dark", nullptr, "/", true, false);
    send_response("<p>Shelf</p>");
}

void status(UrlParams *) {
    add_requested_fields();
    set_cookie("seen", "1", nullptr, nullptr, false, false);
    send_status_response(401, "text/plain", "log in", 6);
}

void no_content(UrlParams *) {
    add_requested_fields();
    send_status_response(204, nullptr, nullptr, 0);
}

void redirect(UrlParams *) {
    add_requested_fields();
    // This cookie appears nowhere in the expected 302, while see_other's cookie goes out with its
    // 303: of the two redirect senders, send_redirect leaves cookies out and still carries the
    // added fields.
    set_cookie("dropped", "1", nullptr, nullptr, false, false);
    send_redirect("/elsewhere");
}

void see_other(UrlParams *) {
    add_requested_fields();
    set_cookie("seen", "1", nullptr, nullptr, false, false);
    send_redirect_status(303, "/shelf");
}

void file(UrlParams *) {
    add_requested_fields();
    serve_static_file("note.txt");
}

// ?answer=1: its own 404; otherwise it adds its fields and gives up, and the
// fixed page goes out with them.
void not_found(UrlParams *params) {
    add_requested_fields();
    // The key alone decides; the value after "answer=" is not looked at. If the loop finishes, the
    // handler returns with its fields still queued and no answer sent, which is what brings on the
    // fixed page.
    for (int i = 0; i < params->count; ++i) {
        if (std::string(params->params[i].key) == "answer") {
            send_status_response(404, "text/plain", "none", 4);
            return;
        }
    }
}

// Queues a field and answers without the library: nothing carries it.
void queue_only(UrlParams *) {
    add_response_header("X-Leak", "1");
    static const char raw[] = "raw";
    send(current_client_socket, raw, sizeof raw - 1, MSG_NOSIGNAL);
}

// The refusals send their own fixed answers without the queued fields, which
// wait for the answer that follows.
void refused_then_page(UrlParams *) {
    add_response_header("X-Kept", "1");
    // Three refusals in a row, each for its own reason: an unregistered status code, a path that
    // climbs out of the static directory, and a target with a control character. X-Kept must
    // survive each of them to reach the last answer.
    send_status_response(299, "text/plain", "no", 2);
    serve_static_file("../secret");
    send_redirect("/\x01");
    send_response("ok");
}

// The first answer takes the fields; the second has none.
void two_answers(UrlParams *) {
    add_response_header("X-Once", "1");
    // Both answers go down the same connection and are read back as one reply. X-Once can be
    // missing from the second only because the first send emptied the queue.
    send_response("a");
    send_response("b");
}

// A queued Location: the field of a 201, left out by both redirect senders.
void created_at(UrlParams *) {
    add_response_header("location", "/books/7");
    send_status_response(201, "text/plain", "made", 4);
}

void redirect_with_location(UrlParams *) {
    add_response_header("Location", "/queued");
    // X-After is queued behind the Location field, so it shows that leaving one field out does not
    // drop what follows it.
    add_response_header("X-After", "1");
    send_redirect("/elsewhere");
}

void see_other_with_location(UrlParams *) {
    add_response_header("Location", "/queued");
    // Two Location fields in different letter case: both must be left out, and the expected output
    // is a single warning for the pair.
    add_response_header("LOCATION", "/queued-too");
    add_response_header("X-After", "1");
    send_redirect_status(303, "/shelf");
}

void register_handlers() {
    set_handler("/created", created_at);
    set_handler("/redirect-location", redirect_with_location);
    set_handler("/see-other-location", see_other_with_location);
    set_handler("/page", page);
    set_handler("/status", status);
    set_handler("/empty", no_content);
    set_handler("/redirect", redirect);
    set_handler("/see-other", see_other);
    set_handler("/file", file);
    set_handler("/queue-only", queue_only);
    set_handler("/refused", refused_then_page);
    set_handler("/twice", two_answers);
    set_not_found_handler(not_found);
}

std::string request(const std::string &method, const std::string &target) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// An answer with "{F}" where the added fields go.
struct Sender {
    const char *path;
    std::string reply;  // the GET reply
    std::string body;   // what a HEAD leaves out
};

std::string with_fields(std::string reply, const std::string &fields) {
    // The marker must be in reply: without it find gives npos, and replace throws
    // std::out_of_range. reply is a copy, so one row's template can be filled in once for each set
    // of fields.
    reply.replace(reply.find("{F}"), 3, fields);
    return reply;
}

class ResponseHeadersOverTheWire : public ::testing::Test {
protected:
    // SetUp runs after the members are built but before the test's first request, so the file is
    // in place when a handler asks for it.
    void SetUp() override { root.write("static/note.txt", "hello"); }
    TempDir root;
    ServerProcess server{root.path(), register_handlers};
};

TEST_F(ResponseHeadersOverTheWire, EverySenderCarriesTheFieldsAfterItsCookieLines) {
    ASSERT_TRUE(server.started());
    // The Content-Length values count the body alone, 12 for "<p>Shelf</p>" and 78 for the fixed
    // page, so they stay the same however many fields are added.
    const std::vector<Sender> senders = {
        {"/page",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 12\r\n"
         "Set-Cookie: theme=dark; Path=/; HttpOnly\r\n{F}Connection: close\r\n\r\n<p>Shelf</p>",
         "<p>Shelf</p>"},
        {"/status",
         "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
         "Set-Cookie: seen=1\r\n{F}Connection: close\r\n\r\nlog in",
         "log in"},
        {"/empty", "HTTP/1.1 204 No Content\r\n{F}Connection: close\r\n\r\n", ""},
        {"/redirect", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n{F}Connection: close\r\n\r\n", ""},
        {"/see-other",
         "HTTP/1.1 303 See Other\r\nLocation: /shelf\r\nSet-Cookie: seen=1\r\n{F}Content-Length: 0\r\n"
         "Connection: close\r\n\r\n",
         ""},
        {"/file",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n{F}Connection: close\r\n\r\nhello",
         "hello"},
        {"/nowhere?answer=1",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n{F}Connection: close\r\n\r\nnone",
         "none"},
        {"/nowhere",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 78\r\n"
         "{F}Connection: close\r\n\r\n<h1>404 Not Found</h1><p>The requested URL was not located on this server.</p>",
         "<h1>404 Not Found</h1><p>The requested URL was not located on this server.</p>"},
    };
    for (const Sender &sender : senders) {
        for (const std::string fields : {"one", "several"}) {
            const std::string block = fields == "one" ? kOneField : kSeveralFields;
            // A path that already has a query takes the extra parameter with '&':
            // "/nowhere?answer=1" becomes "/nowhere?answer=1&fields=one", while "/page" becomes
            // "/page?fields=one".
            const std::string target =
                std::string(sender.path) + (std::string(sender.path).find('?') == std::string::npos ? "?" : "&") +
                "fields=" + fields;
            const std::string get_reply = with_fields(sender.reply, block);
            // A HEAD reply is the GET reply with the body's bytes cut from its end. For "/status"
            // the last 6 bytes, "log in", go and "Content-Length: 6" stays, so HEAD must report
            // the length GET would send. With an empty body the two replies are the same.
            const std::string head_reply = get_reply.substr(0, get_reply.size() - sender.body.size());
            SCOPED_TRACE(target);
            EXPECT_EQ(server.exchange(request("GET", target)).reply, get_reply);
            EXPECT_EQ(server.exchange(request("HEAD", target)).reply, head_reply);
        }
    }
}

TEST_F(ResponseHeadersOverTheWire, TheFixedRefusalsCarryNoneAndLeaveThemQueued) {
    ASSERT_TRUE(server.started());
    const ServerProcess::Exchange exchange = server.exchange(request("GET", "/refused"));
    // One handler sends four answers in a row, so the reply is their bytes joined in call order.
    // X-Kept shows up in the last one alone.
    EXPECT_EQ(exchange.reply, parvel_test::kRefusalAnswer + parvel_test::kForbiddenAnswer +
                                  parvel_test::kServerErrorAnswer +
                                  "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 2\r\n"
                                  "X-Kept: 1\r\nConnection: close\r\n\r\nok");
    EXPECT_EQ(exchange.err,
              "[ERROR] send_status_response: Refused status code 299: not a registered status code from 200 to 599. "
              "Sending 500 Internal Server Error.\n"
              "[SECURITY] Attempted directory traversal: ../secret\n"
              "[SECURITY] send_redirect: Refused a redirect target that holds a control character. Sending 500 "
              "Internal Server Error.\n");
}

TEST_F(ResponseHeadersOverTheWire, FieldsNeverReachAnotherRequestOrAnotherAnswer) {
    ASSERT_TRUE(server.started());
    // Queued, then not sent through the library: gone with the request.
    EXPECT_EQ(server.exchange(request("GET", "/queue-only")).reply, "raw");
    EXPECT_EQ(server.exchange(request("GET", "/twice")).reply,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 1\r\n"
              "X-Once: 1\r\nConnection: close\r\n\r\na"
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 1\r\n"
              "Connection: close\r\n\r\nb");
    // A static file served by the dispatch, and the server's own 400.
    EXPECT_EQ(server.exchange(request("GET", "/queue-only")).reply, "raw");
    // The request before this one left X-Leak queued, so a queue that outlived its request would
    // show up in this file's header.
    EXPECT_EQ(server.exchange(request("GET", "/static/note.txt")).reply,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    EXPECT_EQ(server.exchange("GET\r\n\r\n").reply, parvel_test::kBadRequestAnswer);
}

TEST_F(ResponseHeadersOverTheWire, LocationGoesOnA201AndRedirectsWriteOnlyTheirOwn) {
    ASSERT_TRUE(server.started());
    const struct {
        const char *path;
        std::string reply, err;
    } rows[] = {
        {"/created",
         "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: 4\r\nlocation: /books/7\r\n"
         "Connection: close\r\n\r\nmade",
         ""},
        {"/redirect-location", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nX-After: 1\r\nConnection: close\r\n\r\n",
         "[WARNING] send_redirect: Left out the queued Location field: a redirect sends its own target.\n"},
        {"/see-other-location",
         "HTTP/1.1 303 See Other\r\nLocation: /shelf\r\nX-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         "[WARNING] send_redirect_status: Left out the queued Location field: a redirect sends its own target.\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        const ServerProcess::Exchange exchange = server.exchange(request("GET", row.path));
        EXPECT_EQ(exchange.reply, row.reply);
        EXPECT_EQ(exchange.err, row.err);
    }
}

// ---- in the library's process ------------------------------------------------

// The queued lines as an answer would carry them.
std::string queued_lines() {
    // The extra byte is room for a terminating zero after the longest block. The function returns
    // a copy, because buffer ends with the call. Reading the lines does not empty the queue, so a
    // test can call this and still send the fields afterwards.
    char buffer[parvel::MAX_RESPONSE_HEADER_BLOCK_LENGTH + 1];
    parvel::BoundedText text(buffer, sizeof buffer);
    parvel::append_response_header_lines(text);
    return std::string(text.text());
}

class ResponseHeaderQueue : public ::testing::Test {
protected:
    // The queue belongs to the process, not to the fixture, so it outlasts a test. Emptying it
    // before and after keeps fields from leaking in from an earlier test or out to a later one.
    void SetUp() override { empty_response_header_queue(); }
    void TearDown() override { empty_response_header_queue(); }
};

TEST_F(ResponseHeaderQueue, EveryTokenCharacterAndTheLongestNameAndValueAreAccepted) {
    const std::string name63(63, 'n');
    const std::string value1023(1023, 'v');
    const std::string err = capture_stderr([&] {
        add_response_header("!#$%&'*+-.^_`|~09azAZ", "x");
        add_response_header(name63.c_str(), value1023.c_str());
        add_response_header("Content-Security-Policy", "default-src 'self'; img-src *");
        add_response_header("Allow", "GET, HEAD");
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(queued_lines(), "!#$%&'*+-.^_`|~09azAZ: x\r\n" + name63 + ": " + value1023 +
                                  "\r\nContent-Security-Policy: default-src 'self'; img-src *\r\nAllow: GET, HEAD\r\n");
    // The length is worked out by one function and the text written by another, and the two must
    // agree. A field adds its name, a colon and a space, its value and CR LF, so "Allow: GET,
    // HEAD" counts 5 + 2 + 9 + 2 = 18.
    EXPECT_EQ(parvel::response_header_lines_length(), queued_lines().size());
}

struct Refusal {
    std::string label;
    std::optional<std::string> name, value;  // nullopt: a null argument
    std::string line;
};

// shown is the name as the log prints it, with control characters and the backslash already turned
// into \x escapes. Escaping CR LF keeps a refused name on one line, and escaping the backslash
// means that a printed \x0D cannot be a name that held those four characters. UTF-8 bytes are
// printed as they are.
std::string not_a_token(const std::string &shown) {
    return "[ERROR] add_response_header: Refused header name '" + shown + "': not a token.\n";
}

std::string owned(const std::string &name) {
    return "[ERROR] add_response_header: Refused header '" + name + "': the library writes it.\n";
}

std::string control_character(const std::string &name) {
    return "[SECURITY] add_response_header: Refused a value for '" + name + "' that holds a control character.\n";
}

TEST_F(ResponseHeaderQueue, RefusalsWriteOneLineAndQueueNothing) {
    // One row settles which check comes first: the value of 2000 characters ending in a newline is
    // too long and also holds a control character, and the expected line is the one about the
    // control character. The names the library writes itself come in mixed case, so an exact
    // comparison would let some of them through.
    std::vector<Refusal> refusals = {
        {"null name", std::nullopt, "1", "[ERROR] add_response_header: Refused a header without a name.\n"},
        {"null value", "X-A", std::nullopt, "[ERROR] add_response_header: Refused header 'X-A' without a value.\n"},
        {"empty name", "", "1", not_a_token("")},
        {"a blank", "X Y", "1", not_a_token("X Y")},
        {"a colon", "X:Y", "1", not_a_token("X:Y")},
        {"CR LF, escaped in the line", "X\r\nSet-Cookie", "1", not_a_token("X\\x0D\\x0ASet-Cookie")},
        {"a tab", "X\tY", "1", not_a_token("X\\x09Y")},
        {"a double quote", "X\"Y", "1", not_a_token("X\"Y")},
        {"a backslash, escaped", "X\\Y", "1", not_a_token("X\\x5CY")},
        {"separators", "(a)/<b>@[c]{d}=,;?", "1", not_a_token("(a)/<b>@[c]{d}=,;?")},
        {"DEL", "X\x7f", "1", not_a_token("X\\x7F")},
        {"UTF-8", "X-Caf\xc3\xa9", "1", not_a_token("X-Caf\xc3\xa9")},
        {"a name of 64", std::string(64, 'n'), "1",
         "[ERROR] add_response_header: Refused a header name longer than 63 characters.\n"},
        {"a value of 1024", "X-A", std::string(1024, 'v'),
         "[ERROR] add_response_header: Refused a value for 'X-A' longer than 1023 characters.\n"},
        {"a long value with a control character", "X-A", std::string(2000, 'v') + "\n",
         control_character("X-A")},
        {"Content-Length", "Content-Length", "5", owned("Content-Length")},
        {"content-type", "content-type", "text/plain", owned("content-type")},
        {"CONNECTION", "CONNECTION", "keep-alive", owned("CONNECTION")},
        {"Set-cookie", "Set-cookie", "a=1", owned("Set-cookie")},
        {"transfer-Encoding", "transfer-Encoding", "chunked", owned("transfer-Encoding")},
    };
    // Runs from 0x01 to 0x1F, the tab included. Zero is left out because it would end the C
    // string, and 0x20 is the space, which a value may hold. 127 lies outside this range and gets
    // its own row after the loop.
    for (int byte = 0x01; byte < 0x20; ++byte) {
        refusals.push_back({"control byte " + std::to_string(byte), "X-A",
                            "a" + std::string(1, static_cast<char>(byte)) + "b", control_character("X-A")});
    }
    refusals.push_back({"control byte 127", "X-A", "a\x7f", control_character("X-A")});
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.label);
        const std::string err = capture_stderr([&] {
            // nullopt becomes a real null pointer here. An empty string would not do in its place:
            // an empty name has a different refusal line, and an empty value is accepted.
            add_response_header(refusal.name ? refusal.name->c_str() : nullptr,
                                refusal.value ? refusal.value->c_str() : nullptr);
        });
        EXPECT_EQ(err, refusal.line);
        EXPECT_EQ(parvel::queued_response_header_count(), 0);
    }
}

TEST_F(ResponseHeaderQueue, AFullQueueWarnsAndKeepsItsFields) {
    std::string expected;
    // Each field that fits must be accepted in silence; the one after the last gets the warning.
    // The final comparison shows that the late field was not queued and did not replace an older
    // one.
    for (int i = 0; i < MAX_RESPONSE_HEADERS; ++i) {
        const std::string name = "X-" + std::to_string(i);
        EXPECT_EQ(capture_stderr([&] { add_response_header(name.c_str(), "v"); }), "");
        expected += name + ": v\r\n";
    }
    EXPECT_EQ(capture_stderr([] { add_response_header("X-Late", "v"); }),
              "[WARNING] add_response_header: Maximum number of response headers reached. Cannot add header "
              "'X-Late'.\n");
    // A refused field is refused for what it is, before the queue is looked at.
    EXPECT_EQ(capture_stderr([] { add_response_header("Set-Cookie", "a=1"); }), owned("Set-Cookie"));
    EXPECT_EQ(parvel::queued_response_header_count(), MAX_RESPONSE_HEADERS);
    EXPECT_EQ(queued_lines(), expected);
}

// The widest queue with the widest answer of each sender: every byte of it
// goes out, and the answer still ends with its Connection line.
TEST_F(ResponseHeaderQueue, TheWidestQueueFitsEveryHeader) {
    parvel_test::SocketPair pair;
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    const std::string value(parvel::MAX_RESPONSE_HEADER_VALUE_LENGTH, 'v');
    const std::string long_target(4000, 't');
    const std::string long_type(255, 't');
    const auto fill = [&] {
        for (int i = 0; i < MAX_RESPONSE_HEADERS; ++i) {
            // Sixty letters and a three-digit number make 63 characters, the longest name
            // accepted: i = 0 gives the suffix 100. Starting at 100 keeps the number at three
            // digits for up to 900 fields, and each name is different.
            const std::string name = std::string(60, 'n') + std::to_string(100 + i);
            add_response_header(name.c_str(), value.c_str());
        }
        // Cookie lines share the header with the added fields, so the widest answer needs them
        // too; send_redirect is the exception that does not write them.
        for (int i = 0; i < MAX_COOKIES; ++i) {
            set_cookie(std::string(63, 'c').c_str(), std::string(255, 'v').c_str(), std::string(255, 'e').c_str(),
                       std::string(63, 'p').c_str(), true, true);
        }
    };
    const std::vector<std::pair<const char *, std::function<void()>>> senders = {
        {"send_response", [] { send_response("x"); }},
        {"send_status_response", [&] { send_status_response(431, long_type.c_str(), "x", 1); }},
        {"send_redirect_status", [&] { send_redirect_status(308, long_target.c_str()); }},
        {"send_redirect", [&] { send_redirect(std::string(4000, 't').c_str()); }},
    };
    for (const auto &[label, send_it] : senders) {
        SCOPED_TRACE(label);
        const parvel_test::PublishedRequest scope(pair.ours(), request);
        fill();
        // The lines are copied before the send, because a successful answer empties the queue.
        const std::string lines = queued_lines();
        // Without this check the test could pass on a queue that is not the widest: the filled
        // block must be exactly the maximum length.
        ASSERT_EQ(lines.size(), parvel::MAX_RESPONSE_HEADER_BLOCK_LENGTH);
        EXPECT_EQ(capture_stderr(send_it), "");
        const std::string reply = pair.drain();
        EXPECT_NE(reply.find(lines), std::string::npos);
        // npos is the largest size_t, so a missing Connection line would satisfy the greater-than
        // comparison below; the ASSERT rules that out first.
        const size_t end = reply.find("Connection: close\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_GT(end, reply.find(lines));
        EXPECT_EQ(parvel::queued_response_header_count(), 0);
    }
}

TEST_F(ResponseHeaderQueue, AFailedSendKeepsTheQueueAndTheEndOfTheRequestEmptiesIt) {
    parvel_test::SocketPair pair;
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    {
        const parvel_test::PublishedRequest scope(pair.ours(), request);
        add_response_header("X-A", "1");
        // Closing the other end before the answer makes the send fail. What send_response then
        // writes to standard error is captured and dropped, because the point here is the queue:
        // the field must still be there after the failure.
        pair.close_peer();
        capture_stderr([] { send_response("x"); });
        EXPECT_EQ(queued_lines(), "X-A: 1\r\n");
    }
    // The end of the inner block destroys scope, and that end of the request is what clears the
    // queue, since the failed send did not.
    EXPECT_EQ(parvel::queued_response_header_count(), 0);
    // Outside a request nothing is sent, and the queue stays for the caller.
    add_response_header("X-B", "2");
    EXPECT_EQ(capture_stderr([] { send_response("x"); }),
              "[ERROR] send_response: No client socket set. Cannot send response.\n");
    EXPECT_EQ(queued_lines(), "X-B: 2\r\n");
}

}  // namespace
