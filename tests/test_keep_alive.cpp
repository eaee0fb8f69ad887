// Keep-alive, opted into with parvel_set_keep_alive, with the server in a
// child process on loopback: several requests on one connection, one at a
// time and pipelined in one write, each answered whole with "Connection:
// keep-alive" until the request limit, the idle time-out or the client's own
// tokens end it; bodies that were not read whole, redirects and the answers
// that carry no Content-Length close as before; nothing of one request
// reaches the next; a table under pressure sheds its idle connections; and
// with keep-alive off every byte is what it always was.
#include "parvel_internal.h"
#include "answers.h"
#include "loopback_names.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using parvel_test::patterned;
using parvel_test::capture_stderr;
using parvel_test::kBadRequestAnswer;
using parvel_test::kForbiddenAnswer;
using parvel_test::kNotFoundAnswer;
using parvel_test::kRefusalAnswer;

namespace {

// Long enough that no connection of a test expires unless the test waits for it.
constexpr int kLongIdleMs = 20000;
constexpr size_t kBigFileBytes = size_t{4} << 20;

// ---- the handlers, run in the server child ------------------------------------

void page(UrlParams *) { send_response("<p>page</p>"); }
void json(UrlParams *) { send_status_response(200, "application/json", "{}", 2); }
void see_other(UrlParams *) { send_redirect_status(303, "/page"); }
void found(UrlParams *) { send_redirect("/elsewhere"); }
void no_content(UrlParams *) { send_status_response(204, nullptr, nullptr, 0); }
void form(UrlParams *) { send_response("<p>form</p>"); }
void ignore_body(UrlParams *) { send_response("<p>ignored</p>"); }

void themed(UrlParams *) {
    set_cookie("theme", "dark", nullptr, "/", true, false);
    send_response("<p>themed</p>");
}

// The body in brackets, or the refusal's status: 413 for a body too large,
// 400 for any other.
void echo(UrlParams *) {
    size_t length = 0;
    char *body = get_body(&length);
    if (body == nullptr) {
        send_status_response(get_body_status() == BODY_STATUS_TOO_LARGE ? 413 : 400, "text/plain", "refused", 7);
        return;
    }
    const std::string text = "[" + std::string(body, length) + "]";
    std::free(body);
    send_status_response(200, "text/plain", text.data(), text.size());
}

// Its answer is refused, so the cookie and the field it queued never go out.
void refused(UrlParams *) {
    set_cookie("left", "1", nullptr, nullptr, false, false);
    add_response_header("X-Left", "1");
    send_status_response(299, "text/plain", "no", 2);
}

// Queues a cookie and gives up: the fixed page goes out without it.
void queue_a_cookie_and_give_up(UrlParams *) { set_cookie("dropped", "1", nullptr, nullptr, false, false); }

void register_handlers() {
    set_handler("/page", page);
    set_handler("/json", json);
    set_handler("/see-other", see_other);
    set_handler("/go", found);
    set_handler("/empty", no_content);
    set_handler("/ignore", ignore_body);
    set_handler("/themed", themed);
    set_handler("/echo", echo);
    set_handler("/refused", refused);
    set_route("POST", "/form", form);
    set_not_found_handler(queue_a_cookie_and_give_up);
}

std::function<void()> keep_alive(int max_requests, int idle_timeout_ms) {
    return [=] {
        parvel_set_keep_alive(max_requests, idle_timeout_ms);
        register_handlers();
    };
}

// ---- requests and the answers to them -----------------------------------------

std::string request(const std::string &method, const std::string &target, const std::string &fields = "",
                    const std::string &version = "HTTP/1.1") {
    return method + " " + target + " " + version + "\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

std::string get(const std::string &target, const std::string &fields = "") { return request("GET", target, fields); }

std::string post(const std::string &target, const std::string &body, const std::string &fields = "") {
    return request("POST", target, fields + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

const std::string kClose = "Connection: close\r\n";

// The same answer as it goes out on a connection that is kept.
std::string kept(std::string answer) {
    const size_t at = answer.find("\r\n" + kClose);
    if (at != std::string::npos) answer.replace(at + 2, kClose.size(), "Connection: keep-alive\r\n");
    return answer;
}

std::string answer(const std::string &status, const std::string &type, const std::string &body,
                   const std::string &fields = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + fields + kClose + "\r\n" + body;
}

std::string html(const std::string &body, const std::string &fields = "") {
    return answer("200 OK", "text/html; charset=UTF-8", body, fields);
}

std::string text(const std::string &body) { return answer("200 OK", "text/plain", body); }

std::string header_of(const std::string &reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }

const std::string kPage = html("<p>page</p>");
const std::string kNote = text("hello");
const std::string kJson = answer("200 OK", "application/json", "{}");
const std::string kSeeOther = "HTTP/1.1 303 See Other\r\nLocation: /page\r\nContent-Length: 0\r\n" + kClose + "\r\n";
const std::string kFound = "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n" + kClose + "\r\n";
const std::string kNoContent = "HTTP/1.1 204 No Content\r\n" + kClose + "\r\n";
const std::string kNotAllowed = parvel_test::method_not_allowed_header("POST") + parvel_test::kMethodNotAllowedBody;
const std::string kThemed = html("<p>themed</p>", "Set-Cookie: theme=dark; Path=/; HttpOnly\r\n");
const std::string kIgnored = html("<p>ignored</p>");

std::string not_found_warning(const std::string &path) {
    return "[WARNING] handle_client_connection: No handler or static file found for path '" + path +
           "'. Sending 404 Not Found.\n";
}

const std::string kNotAllowedWarning =
    "[WARNING] handle_client_connection: Method 'GET' not allowed for path '/form'. Sending 405 Method Not "
    "Allowed.\n";
const std::string kRefusedLine =
    "[ERROR] send_status_response: Refused status code 299: not a registered status code from 200 to 599. "
    "Sending 500 Internal Server Error.\n";

std::string accessing(const std::vector<std::string> &paths) {
    std::string lines;
    for (const std::string &path : paths) lines += "Accessing: " + path + "\n";
    return lines;
}

// One client connection; its reads end at the receive time-out at the latest.
class Client {
public:
    explicit Client(int port, std::chrono::milliseconds timeout = 10s) : fd_(connect_loopback(port, timeout)) {}
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string &bytes) const { return send_all(fd_, bytes); }
    void end_sending() const { shutdown(fd_, SHUT_WR); }

    // Sends the request and reads as many bytes as the expected answer has
    // (fewer when the server closes or goes quiet first).
    std::string ask(const std::string &request, const std::string &expected) const {
        if (!send(request)) return "<send failed>";
        return read_bytes(expected.size());
    }

    std::string read_bytes(size_t count) const {
        std::string bytes;
        char buffer[65536];
        while (bytes.size() < count) {
            const ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        return bytes;
    }

    // Everything up to the server's close; orderly tells a close from a
    // reset or a time-out.
    std::string rest(bool *orderly) const { return read_until_close(fd_, orderly); }

private:
    int fd_;
};

class KeepAlive : public ::testing::Test {
protected:
    void SetUp() override {
        root_.write("static/note.txt", "hello");
        root_.write("static/big.bin", big_);
    }

    std::unique_ptr<ServerProcess> start(std::function<void()> setup) {
        auto server = std::make_unique<ServerProcess>(root_.path(), std::move(setup));
        EXPECT_TRUE(server->started());
        return server;
    }

    // Sends bytes in one write and reads until the server closes, which must
    // be an orderly close.
    static std::string until_close(const ServerProcess &server, const std::string &bytes) {
        Client client(server.port());
        if (!client.connected() || !client.send(bytes)) return "<no connection>";
        bool orderly = false;
        std::string reply = client.rest(&orderly);
        EXPECT_TRUE(orderly) << "the connection was reset or did not end";
        return reply;
    }

    // What the server wrote on standard output after its banner.
    static std::string logged(const ServerProcess &server) {
        const std::string out = server.out();
        return out.starts_with("Parvel server listening") ? out.substr(out.find('\n') + 1) : out;
    }

    TempDir root_;
    const std::string big_ = patterned(kBigFileBytes);
};

// ---- several requests on one connection -----------------------------------------

TEST_F(KeepAlive, TwoAndTenRequestsOnOneConnectionAreEachAnsweredWhole) {
    auto server = start(keep_alive(10, kLongIdleMs));
    // Every kind of answer that carries Content-Length keeps the connection;
    // the tenth, the last of the limit, says close.
    const struct {
        std::string request, reply;
    } ten[] = {
        {get("/page"), kept(kPage)},
        {request("HEAD", "/page"), kept(header_of(kPage))},
        {get("/static/note.txt"), kept(kNote)},
        {request("HEAD", "/static/note.txt"), kept(header_of(kNote))},
        {get("/json"), kept(kJson)},
        {get("/see-other"), kept(kSeeOther)},
        {get("/form"), kept(kNotAllowed)},
        {get("/nowhere"), kept(kNotFoundAnswer)},
        {post("/echo", "abc"), kept(text("[abc]"))},
        {get("/themed"), kThemed},
    };
    Client client(server->port());
    ASSERT_TRUE(client.connected());
    for (const auto &step : ten) {
        SCOPED_TRACE(step.request);
        EXPECT_EQ(client.ask(step.request, step.reply), step.reply);
    }
    bool orderly = false;
    EXPECT_EQ(client.rest(&orderly), "");
    EXPECT_TRUE(orderly);

    // Two requests, and the connection is still there for more.
    Client two(server->port());
    ASSERT_TRUE(two.connected());
    EXPECT_EQ(two.ask(get("/page"), kept(kPage)), kept(kPage));
    EXPECT_EQ(two.ask(get("/static/note.txt"), kept(kNote)), kept(kNote));
    // The access lines are flushed before a connection ends, not with each
    // answer: the client ends it and waits for the close before they are read.
    two.end_sending();
    EXPECT_EQ(two.rest(&orderly), "");
    EXPECT_TRUE(orderly);
    EXPECT_EQ(logged(*server), accessing({"/page", "/page", "/static/note.txt", "/static/note.txt", "/json",
                                        "/see-other", "/form", "/nowhere", "/echo", "/themed", "/page",
                                        "/static/note.txt"}));
    EXPECT_EQ(server->err(), kNotAllowedWarning + not_found_warning("/nowhere"));
}

TEST_F(KeepAlive, PipelinedRequestsInOneWriteAreAnsweredInOrder) {
    auto server = start(keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, kLongIdleMs));
    const std::string requests = get("/page") + request("HEAD", "/static/note.txt") + post("/echo", "hello") +
                                 get("/echo") +
                                 request("POST", "/ignore", "Transfer-Encoding: chunked\r\n") +
                                 "5\r\nhello\r\n0\r\n\r\n" + get("/nowhere") + get("/json", kClose);
    EXPECT_EQ(until_close(*server, requests), kept(kPage) + kept(header_of(kNote)) + kept(text("[hello]")) +
                                                  kept(text("[]")) + kept(kIgnored) + kept(kNotFoundAnswer) +
                                                  kJson);
    EXPECT_EQ(logged(*server),
              accessing({"/page", "/static/note.txt", "/echo", "/echo", "/ignore", "/nowhere", "/json"}));
    EXPECT_EQ(server->err(), not_found_warning("/nowhere"));
}

// Each request has its own record: the combined line of each shows its own
// request line, status, bytes and fields.
TEST_F(KeepAlive, EachRequestOfAConnectionHasItsOwnCombinedLine) {
    auto server = start([] {
        parvel_set_access_log(PARVEL_ACCESS_LOG_COMBINED);
        keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, kLongIdleMs)();
    });
    const std::string requests = get("/page", "Referer: /from\r\nUser-Agent: ua\r\n") + request("HEAD", "/page") +
                                 get("/nowhere", kClose);
    EXPECT_EQ(until_close(*server, requests), kept(kPage) + kept(header_of(kPage)) + kNotFoundAnswer);
    std::vector<std::string> after_the_time;
    const std::string out = logged(*server);
    for (size_t start = 0; start < out.size();) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start + 1);
        after_the_time.push_back(line.substr(line.find("] ") + 2));
        start = end == std::string::npos ? out.size() : end + 1;
    }
    EXPECT_EQ(after_the_time, (std::vector<std::string>{
                                  "\"GET /page HTTP/1.1\" 200 11 \"/from\" \"ua\"\n",
                                  "\"HEAD /page HTTP/1.1\" 200 - \"-\" \"-\"\n",
                                  "\"GET /nowhere HTTP/1.1\" 404 78 \"-\" \"-\"\n",
                              }));
}

// A body read on the loop, with the next request in the same write as its
// last bytes: that request's head, longer than the first one's, takes the
// first one's buffer only after the first request is done with it, so the
// first is answered and logged as it came and the next one whole.
TEST_F(KeepAlive, ANextRequestBehindALoopReadBodyTakesTheBufferOnlyAfterTheFirstIsDone) {
    auto server = start([] {
        parvel_set_access_log(PARVEL_ACCESS_LOG_COMBINED);
        keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, kLongIdleMs)();
    });
    const std::string first = post("/echo", "hello");
    const std::string head = first.substr(0, first.size() - 5);
    const std::string next = get("/page?q=" + std::string(200, 'x'), "User-Agent: next\r\n" + kClose);
    Client client(server->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(head));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.send("hello" + next));
    bool orderly = false;
    EXPECT_EQ(client.rest(&orderly), kept(text("[hello]")) + kPage);
    EXPECT_TRUE(orderly);
    const std::string out = logged(*server);
    std::vector<std::string> after_the_time;
    for (size_t start = 0; start < out.size();) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start + 1);
        after_the_time.push_back(line.substr(line.find("] ") + 2));
        start = end == std::string::npos ? out.size() : end + 1;
    }
    EXPECT_EQ(after_the_time, (std::vector<std::string>{
                                  "\"POST /echo HTTP/1.1\" 200 7 \"-\" \"-\"\n",
                                  "\"GET /page?q=" + std::string(200, 'x') + " HTTP/1.1\" 200 11 \"-\" \"next\"\n",
                              }));
}

// ---- what ends a kept connection --------------------------------------------------

// The limit counts the requests of one connection: the third answer says
// close, and a fourth request already sent is never served.
TEST_F(KeepAlive, TheLastRequestOfTheLimitSaysCloseAndTheConnectionEndsInAnOrderlyClose) {
    auto server = start(keep_alive(3, kLongIdleMs));
    const std::string three = kept(kPage) + kept(kNote) + kPage;

    EXPECT_EQ(until_close(*server, get("/page") + get("/static/note.txt") + get("/page") + get("/json")), three);

    Client client(server->port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.ask(get("/page"), kept(kPage)), kept(kPage));
    EXPECT_EQ(client.ask(get("/static/note.txt"), kept(kNote)), kept(kNote));
    EXPECT_EQ(client.ask(get("/page"), kPage), kPage);
    bool orderly = false;
    EXPECT_EQ(client.rest(&orderly), "");
    EXPECT_TRUE(orderly);

    EXPECT_EQ(logged(*server), accessing({"/page", "/static/note.txt", "/page", "/page", "/static/note.txt", "/page"}));
    EXPECT_EQ(server->err(), "");
}

// The idle time counts from the end of an answer: a reader that takes longer
// than it to start reading still gets the whole answer, then the close.
TEST_F(KeepAlive, AnIdleConnectionEndsByItselfSilentlyAfterItsAnswerWentOutWhole) {
    constexpr int kIdleMs = 300;
    auto server = start(keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, kIdleMs));
    {
        Client client(server->port());
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.ask(get("/page"), kept(kPage)), kept(kPage));
        const auto answered = Clock::now();
        bool orderly = false;
        EXPECT_EQ(client.rest(&orderly), "");
        EXPECT_TRUE(orderly);
        EXPECT_GE(seconds_since(answered), kIdleMs / 1000.0 - 0.1);
    }
    {
        Client slow(server->port());
        ASSERT_TRUE(slow.connected());
        ASSERT_TRUE(slow.send(get("/static/big.bin")));
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * kIdleMs));
        bool orderly = false;
        EXPECT_TRUE(slow.rest(&orderly) == kept(answer("200 OK", "application/octet-stream", big_)))
            << "the answer did not arrive whole";
        EXPECT_TRUE(orderly);
    }
    EXPECT_EQ(logged(*server), accessing({"/page", "/static/big.bin"}));
    EXPECT_EQ(server->err(), "");
}

// Ending a kept connection between requests is the client's right: no
// answer and no line for it.
TEST_F(KeepAlive, AClientThatEndsAKeptConnectionBetweenRequestsGetsNothingMoreAndNoLine) {
    auto server = start(keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, kLongIdleMs));
    Client client(server->port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.ask(get("/page"), kept(kPage)), kept(kPage));
    client.end_sending();
    bool orderly = false;
    EXPECT_EQ(client.rest(&orderly), "");
    EXPECT_TRUE(orderly);
    EXPECT_EQ(logged(*server), accessing({"/page"}));
    EXPECT_EQ(server->err(), "");
}

// The client's Connection tokens, in any case and in a list: HTTP/1.1 keeps
// unless it says close, HTTP/1.0 closes unless it says keep-alive.
TEST_F(KeepAlive, TheClientsConnectionTokensDecide) {
    auto server = start(keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, kLongIdleMs));
    const struct {
        std::string request;
        bool kept;
    } cases[] = {
        {request("GET", "/page"), true},
        {request("GET", "/page", "Connection: keep-alive\r\n"), true},
        {request("GET", "/page", "Connection: closed\r\n"), true},
        {request("GET", "/page", "Connection: close\r\n"), false},
        {request("GET", "/page", "Connection: CLOSE\r\n"), false},
        {request("GET", "/page", "connection: TE, Close\r\nTE: trailers\r\n"), false},
        {request("GET", "/page", "", "HTTP/1.0"), false},
        {request("GET", "/page", "Connection: x-other\r\n", "HTTP/1.0"), false},
        {request("GET", "/page", "Connection: keep-alive\r\n", "HTTP/1.0"), true},
        {request("GET", "/page", "Connection: Keep-Alive\r\n", "HTTP/1.0"), true},
        {request("GET", "/page", "Connection: x-other,keep-alive\r\n", "HTTP/1.0"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        Client client(server->port());
        ASSERT_TRUE(client.connected());
        bool orderly = false;
        if (c.kept) {
            EXPECT_EQ(client.ask(c.request, kept(kPage)), kept(kPage));
            EXPECT_EQ(client.ask(get("/json", kClose), kJson), kJson);
        } else {
            ASSERT_TRUE(client.send(c.request));
        }
        EXPECT_EQ(client.rest(&orderly), c.kept ? "" : kPage);
        EXPECT_TRUE(orderly);
    }
    EXPECT_EQ(server->err(), "");
}

// A body that was refused, or that the server cannot have read whole, leaves
// the connection's bytes unknown: the handler's answer goes out, saying
// close, and the connection ends without a reset.
TEST_F(KeepAlive, ABodyRefusedOrNotReadClosesAfterTheHandlersAnswer) {
    auto server = start(keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, kLongIdleMs));
    const std::string announced_too_large = "Content-Length: 2000000\r\n";
    const std::string some_of_it(1000, 'b');
    const std::string refused_answer = "HTTP/1.1 413 Content Too Large\r\nContent-Type: text/plain\r\n"
                                       "Content-Length: 7\r\n" + kClose + "\r\nrefused";
    const std::string malformed_answer = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                                         "Content-Length: 7\r\n" + kClose + "\r\nrefused";
    const struct {
        const char *label;
        std::string request, reply, err;
    } cases[] = {
        {"too large, refused", request("POST", "/echo", announced_too_large) + some_of_it, refused_answer,
         "[ERROR] get_body: Body of 2000000 bytes exceeds the limit of 1048576 bytes.\n"},
        {"too large, never asked for", request("POST", "/ignore", announced_too_large) + some_of_it, kIgnored, ""},
        {"a length that is no number, refused", request("POST", "/echo", "Content-Length: 5x\r\n") + "abcde",
         malformed_answer, "[ERROR] get_body: Content-Length is not a decimal number.\n"},
        {"a length that is no number, never asked for", request("POST", "/ignore", "Content-Length: 5x\r\n") + "abcde",
         kIgnored, ""},
        {"an unsupported coding, refused", request("POST", "/echo", "Transfer-Encoding: gzip\r\n") + "x",
         malformed_answer,
         "[ERROR] get_body: Transfer-Encoding is not supported (only chunked bodies are read).\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const size_t err_before = server->err().size();
        EXPECT_EQ(until_close(*server, c.request + get("/page")), c.reply);
        EXPECT_EQ(server->err().substr(err_before), c.err);
    }
}

// A cookie queued and not sent, a field added and not sent and the body of
// the request before: none of them reaches the next request on the connection.
TEST_F(KeepAlive, NothingOfOneRequestReachesTheNextOnTheSameConnection) {
    auto server = start(keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, kLongIdleMs));
    const struct {
        std::string request, reply;
    } steps[] = {
        {get("/nowhere"), kept(kNotFoundAnswer)},
        {get("/page"), kept(kPage)},
        {get("/refused"), kept(kRefusalAnswer)},
        {get("/page"), kept(kPage)},
        {post("/echo", "abc"), kept(text("[abc]"))},
        {get("/echo"), kept(text("[]"))},
        {get("/themed"), kept(kThemed)},
        {get("/page", kClose), kPage},
    };
    Client client(server->port());
    ASSERT_TRUE(client.connected());
    for (const auto &step : steps) {
        SCOPED_TRACE(step.request);
        EXPECT_EQ(client.ask(step.request, step.reply), step.reply);
    }
    bool orderly = false;
    EXPECT_EQ(client.rest(&orderly), "");
    EXPECT_TRUE(orderly);
    EXPECT_EQ(server->err(), not_found_warning("/nowhere") + kRefusedLine);
}

// send_redirect's 302 and the fixed 400 and 403 carry no Content-Length or
// no Connection field; a 204 has no Content-Length either. Each answers as
// it always did and ends the connection after a kept first answer, and the
// request sent behind it is never served.
TEST_F(KeepAlive, AnswersWithoutContentLengthOrConnectionFieldEndTheConnectionAsToday) {
    auto server = start(keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, kLongIdleMs));
    const struct {
        std::string request, reply, out, err;
    } cases[] = {
        {get("/go"), kFound, "/go", ""},
        {get("/empty"), kNoContent, "/empty", ""},
        {"GET /two-fields\r\nHost: 127.0.0.1\r\n\r\n", kBadRequestAnswer, "",
         "[ERROR] parse_request_url: Malformed request line: 'GET /two-fields'\n"
         "[ERROR] handle_client_connection: Could not parse request path. Sending 400 Bad Request.\n"},
        {get("/static/../x"), kForbiddenAnswer, "/static/../x", "[SECURITY] Attempted directory traversal: ../x\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        const size_t out_before = logged(*server).size();
        const size_t err_before = server->err().size();
        EXPECT_EQ(until_close(*server, get("/page") + c.request + get("/json")), kept(kPage) + c.reply);
        EXPECT_EQ(logged(*server).substr(out_before), accessing({"/page"}) + (c.out.empty() ? "" : accessing({c.out})));
        EXPECT_EQ(server->err().substr(err_before), c.err);
    }
}

// ---- the table under pressure ------------------------------------------------------

// With room for 8 connections, 6 open ones are the pressure mark. Two kept
// connections wait and five clients connect without a word: by the fifth the
// mark is passed, so the oldest kept connection is closed. The silent ones
// and a new client hold the mark without any kept one: the new client's
// answer says close, and the other kept connection is closed too. Each close
// is silent (no line, no reset), and the silent clients keep their places.
TEST_F(KeepAlive, UnderPressureNewAnswersSayCloseAndIdleConnectionsAreClosedOldestFirst) {
    constexpr int kBound = 8;
    constexpr int kSilent = 5;
    auto server = start([] {
        server_tuning.max_waiting_connections = kBound;
        keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, kLongIdleMs)();
    });
    Client oldest(server->port(), 5s);
    Client newer(server->port(), 5s);
    ASSERT_TRUE(oldest.connected() && newer.connected());
    EXPECT_EQ(oldest.ask(get("/page"), kept(kPage)), kept(kPage));
    EXPECT_EQ(newer.ask(get("/page"), kept(kPage)), kept(kPage));

    std::vector<std::unique_ptr<Client>> silent;
    const auto connect_silently = [&] {
        silent.push_back(std::make_unique<Client>(server->port()));
        // In order: each is accepted before the next connects.
        std::this_thread::sleep_for(20ms);
        return silent.back()->connected();
    };
    const auto closed_silently = [](const Client &idle) {
        bool orderly = false;
        return idle.rest(&orderly).empty() && orderly;
    };
    for (int i = 0; i < kSilent; ++i) ASSERT_TRUE(connect_silently());
    EXPECT_TRUE(closed_silently(oldest)) << "the oldest kept connection was not closed, or was reset";

    EXPECT_EQ(until_close(*server, get("/json")), kJson);
    EXPECT_TRUE(closed_silently(newer)) << "the newer kept connection was not closed, or was reset";
    EXPECT_EQ(logged(*server), accessing({"/page", "/page", "/json"}));
    EXPECT_EQ(server->err(), "");
}

// ---- keep-alive off, and the setting's refusal ----------------------------------

// Off, or turned off by a zero, every answer says close and a connection
// carries one request, whatever follows it.
TEST_F(KeepAlive, OffEveryConnectionCarriesOneRequestAsBefore) {
    const std::function<void()> setups[] = {
        register_handlers,
        keep_alive(0, 0),
        keep_alive(0, PARVEL_KEEP_ALIVE_IDLE_MS),
        keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, 0),
    };
    for (const auto &setup : setups) {
        auto server = start(setup);
        EXPECT_EQ(until_close(*server, get("/page") + get("/page")), kPage);
        EXPECT_EQ(until_close(*server, get("/page", "Connection: keep-alive\r\n") + get("/page")), kPage);
        EXPECT_EQ(until_close(*server, request("GET", "/page", "Connection: keep-alive\r\n", "HTTP/1.0")), kPage);
        EXPECT_EQ(logged(*server), accessing({"/page", "/page", "/page"}));
        EXPECT_EQ(server->err(), "");
    }
}

std::string refusal_line(int max_requests, int idle_timeout_ms) {
    return "[ERROR] parvel_set_keep_alive: Refused max_requests " + std::to_string(max_requests) +
           " and idle_timeout_ms " + std::to_string(idle_timeout_ms) + ": neither may be negative.\n";
}

TEST_F(KeepAlive, ANegativeSettingIsRefusedWithItsLineAndTheSettingKept) {
    const std::pair<int, int> negative[] = {{-1, 0}, {0, -1}, {-1, PARVEL_KEEP_ALIVE_IDLE_MS},
                                            {PARVEL_KEEP_ALIVE_REQUESTS, -300}, {INT_MIN, INT_MIN}};
    for (const auto &setting : negative) {
        EXPECT_EQ(capture_stderr([&] { parvel_set_keep_alive(setting.first, setting.second); }),
                  refusal_line(setting.first, setting.second));
    }

    // Refused after a setting of 3 requests: the 3 stay.
    auto server = start([] {
        keep_alive(3, kLongIdleMs)();
        parvel_set_keep_alive(-1, 5);
    });
    // The refusal comes before parvel_run, and so before its warning to root.
    const std::string root_warning = geteuid() == 0 ? std::string(parvel_test::kRootWarning) : "";
    EXPECT_EQ(server->raw_err(), refusal_line(-1, 5) + root_warning);
    EXPECT_EQ(until_close(*server, get("/page") + get("/page") + get("/page") + get("/page")),
              kept(kPage) + kept(kPage) + kPage);
}

}  // namespace
