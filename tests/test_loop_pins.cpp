// The serving loop's behaviour held exactly, with the server in a child
// process on loopback: the blocking way past the budget and its deadline,
// bodiless answers that leave at once on a kept connection, what a kept
// connection carries into its next request and what it does not, heads cut
// by the client or refused at once, chunk sizes, a body waiting for room,
// the access line of a cut answer and the close after a failed send; and the
// workers' restart back-off, step by step. Where a test bounds a time, the
// bound is loose: it tells the behaviour from its breakage (waits of several
// seconds), it is no claim of speed.
#include "http_body_reader.h"
#include "parvel_internal.h"
#include "server_workers.h"
#include "answers.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using parvel_test::connect_loopback;
using parvel_test::kBadRequestAnswer;
using parvel_test::patterned;
using parvel_test::read_until_close;
using parvel_test::seconds_since;
using parvel_test::send_all;
using parvel_test::ServerProcess;
using parvel_test::TempDir;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kTwentyThousand = 20000;
constexpr size_t kLargeBody = size_t{1} << 20;
constexpr size_t kFileBytes = size_t{4} << 20;
// The smallest receive buffer the kernel grants: the client's side fills at once.
constexpr int kTinyReceiveBuffer = 1;
// Long enough that no kept connection of a test expires unless the test waits for it.
constexpr int kLongIdleMs = 20000;

// ---- the handlers, run in the server child ---------------------------------------

const std::string &twenty_thousand() {
    static const std::string body = patterned(kTwentyThousand);
    return body;
}
const std::string &large_body() {
    static const std::string body = patterned(kLargeBody);
    return body;
}

// The kernel grows a loopback socket's send buffer to megabytes; fixed at its
// least, it takes a few KiB, so what a client does not read stays with the
// server.
void shrink_send_buffer() {
    const int least = 1;
    setsockopt(current_client_socket, SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
}

void page(UrlParams *) { send_response("<p>page</p>"); }
void see_other(UrlParams *) { send_redirect_status(303, "/page"); }
void empty_ok(UrlParams *) { send_status_response(200, "text/plain", "", 0); }
void form(UrlParams *) { send_response("<p>form</p>"); }
void silent(UrlParams *) {}
void twenty(UrlParams *) {
    shrink_send_buffer();
    send_status_response(200, "application/octet-stream", twenty_thousand().data(), twenty_thousand().size());
}
// 8,000 bytes, of which the socket takes a few KiB and the rest is kept,
// then 20,000 that cannot be kept: the kept bytes go first, the blocking way.
void kept_then_twenty(UrlParams *) {
    shrink_send_buffer();
    const std::string first = patterned(8000);
    send_status_response(200, "application/octet-stream", first.data(), first.size());
    send_status_response(200, "application/octet-stream", twenty_thousand().data(), twenty_thousand().size());
}
void large(UrlParams *) {
    shrink_send_buffer();
    send_status_response(200, "application/octet-stream", large_body().data(), large_body().size());
}
// A static file, then a page after it: the page cannot be kept behind the
// file, so the file's rest goes out the blocking way first.
void file_then_page(UrlParams *) {
    shrink_send_buffer();
    serve_static_file("big.bin");
    send_response("<p>after</p>");
}

// The send time-out of its socket as the handler finds it, in milliseconds.
void send_timeout(UrlParams *) {
    timeval timeout{};
    socklen_t size = sizeof timeout;
    getsockopt(current_client_socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size);
    const std::string text = std::to_string(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
    send_status_response(200, "text/plain", text.data(), text.size());
}

void field(UrlParams *) {
    char *value = get_header("X-Field");
    const std::string text = value != nullptr ? value : "(none)";
    std::free(value);
    send_status_response(200, "text/plain", text.data(), text.size());
}

// The body back, or "refused".
void echo(UrlParams *) {
    size_t length = 0;
    char *body = get_body(&length);
    const std::string text = body != nullptr ? std::string(body, length) : "refused";
    std::free(body);
    send_status_response(200, "application/octet-stream", text.data(), text.size());
}

void register_handlers() {
    (void)twenty_thousand();
    (void)large_body();
    set_handler("/page", page);
    set_handler("/see-other", see_other);
    set_handler("/empty-ok", empty_ok);
    set_handler("/silent", silent);
    set_handler("/twenty", twenty);
    set_handler("/large", large);
    set_handler("/kept-then-twenty", kept_then_twenty);
    set_handler("/file-then-page", file_then_page);
    set_handler("/send-timeout", send_timeout);
    set_handler("/field", field);
    set_handler("/echo", echo);
    set_route("POST", "/form", form);
}

// ---- requests and answers ----------------------------------------------------------

std::string get(const std::string &target, const std::string &method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

std::string answer(const std::string &status, const std::string &type, const std::string &body,
                   const std::string &connection = "close") {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: " + connection + "\r\n\r\n" + body;
}
std::string html(const std::string &body, const std::string &connection = "close") {
    return answer("200 OK", "text/html; charset=UTF-8", body, connection);
}
std::string binary(const std::string &body, const std::string &connection = "close") {
    return answer("200 OK", "application/octet-stream", body, connection);
}
std::string plain(const std::string &body, const std::string &connection = "close") {
    return answer("200 OK", "text/plain", body, connection);
}
std::string header_of(const std::string &reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }

const std::string kPage = html("<p>page</p>");
const std::string kKeptPage = html("<p>page</p>", "keep-alive");

// Whether bytes arrive on fd within the time.
bool readable_within(int fd, std::chrono::milliseconds wait) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, static_cast<int>(wait.count())) > 0;
}

// Reads exactly count bytes (fewer when the server closes or goes quiet first).
std::string read_bytes(int fd, size_t count) {
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < count) {
        const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

// A connection that closes itself.
class Connection {
public:
    explicit Connection(int port, std::chrono::milliseconds timeout = 10s, int receive_buffer = 0)
        : fd_(connect_loopback(port, timeout, receive_buffer)) {}
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    int fd() const { return fd_; }
    bool send(const std::string &bytes) const { return fd_ >= 0 && send_all(fd_, bytes); }
    std::string ask(const std::string &request, const std::string &expected) const {
        return send(request) ? read_bytes(fd_, expected.size()) : "<send failed>";
    }

private:
    int fd_;
};

class LoopPins : public ::testing::Test {
protected:
    void SetUp() override { root_.write("static/big.bin", file_); }

    std::unique_ptr<ServerProcess> start(std::function<void()> tuning = {}) {
        auto server = std::make_unique<ServerProcess>(root_.path(), [tuning] {
            if (tuning) tuning();
            register_handlers();
        });
        EXPECT_TRUE(server->started());
        return server;
    }

    TempDir root_;
    const std::string file_ = patterned(kFileBytes);
};

// ---- past the budget: the blocking way ------------------------------------------------

// With room for 10,000 held bytes, a 20,000-byte answer to a client whose
// receive buffer is full cannot be kept: the server sends it the blocking
// way (after what it kept of an answer before it, if any), so it answers
// nobody else until that client reads. Then both answers
// arrive whole.
TEST_F(LoopPins, PastABudgetOfTenThousandBytesTheServerWaitsForTheReaderAndTheAnswerArrivesWhole) {
    auto server = start([] { server_tuning.held_bytes_budget = 10000; });
    const struct {
        std::string target, reply;
    } cases[] = {
        {"/twenty", binary(twenty_thousand())},
        {"/kept-then-twenty", binary(patterned(8000)) + binary(twenty_thousand())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        Connection stalled(server->port(), 20s, kTinyReceiveBuffer);
        ASSERT_TRUE(stalled.send(get(c.target)));
        std::this_thread::sleep_for(300ms);

        Connection other(server->port());
        ASSERT_TRUE(other.send(get("/page")));
        EXPECT_FALSE(readable_within(other.fd(), 700ms)) << "the server answered while it should wait for the reader";

        bool orderly = false;
        EXPECT_TRUE(read_until_close(stalled.fd(), &orderly) == c.reply);
        EXPECT_TRUE(orderly);
        EXPECT_EQ(read_until_close(other.fd()), kPage);
    }
    EXPECT_EQ(server->err(), "");
}

// With no budget at all, a deadline of 1 s and a send time-out of 4 s: every
// blocking send is given what is left of the deadline, so a client that
// never reads is cut by 2 s, a page as well as a file sent before a page (the
// lines of the file, then of the page, come first).
TEST_F(LoopPins, WithNoBudgetTheDeadlineCutsAClientThatNeverReadsBeforeTheSendTimeout) {
    auto server = start([] {
        server_tuning.held_bytes_budget = 0;
        server_tuning.client_timeout_ms = 4000;
        server_tuning.connection_deadline_ms = 1000;
    });
    const struct {
        std::string target, cut;
    } cases[] = {
        {"/large", "Error sending response body: Resource temporarily unavailable\n"
                   "[ERROR] send_status_response: Failed to send response body.\n"},
        {"/file-then-page", "Error sending static file content: Resource temporarily unavailable\n"
                            "[ERROR] serve_static_file: Failed to send content for 'static/big.bin'.\n"
                            "Error sending HTTP header: Resource temporarily unavailable\n"
                            "[ERROR] send_response: Failed to send HTTP header.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        const size_t err_before = server->err().size();
        const auto connected = Clock::now();
        Connection never_reads(server->port(), 20s, kTinyReceiveBuffer);
        ASSERT_TRUE(never_reads.send(get(c.target)));
        ASSERT_TRUE(server->wait_for_err(c.cut, 10s)) << server->err();
        const double cut_at = seconds_since(connected);
        EXPECT_GE(cut_at, 0.9);
        EXPECT_LT(cut_at, 2.0);
        EXPECT_EQ(server->err().substr(err_before, c.cut.size()), c.cut);
    }
    EXPECT_EQ(server->exchange(get("/page")).reply, kPage);
}

// ---- keep-alive ------------------------------------------------------------------------

std::function<void()> keep_alive(int max_requests, int idle_ms, std::function<void()> more = {}) {
    return [=] {
        parvel_set_keep_alive(max_requests, idle_ms);
        if (more) more();
    };
}

// An answer without a body leaves the socket at once: twenty of each on one
// kept connection take a fraction of a second, where an answer held back for
// more bytes would wait some 200 ms each (4 s).
TEST_F(LoopPins, BodilessAnswersOnAKeptConnectionLeaveAtOnce) {
    auto server = start(keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, kLongIdleMs));
    constexpr int kEach = 20;
    const struct {
        std::string request, reply;
    } kinds[] = {
        {get("/see-other"),
         "HTTP/1.1 303 See Other\r\nLocation: /page\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
        {get("/empty-ok"), plain("", "keep-alive")},
        {get("/form", "HEAD"), parvel_test::method_not_allowed_header("POST", "keep-alive")},
        {get("/page", "HEAD"), header_of(kKeptPage)},
    };
    for (const auto &kind : kinds) {
        SCOPED_TRACE(kind.request);
        Connection client(server->port());
        const auto started = Clock::now();
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(client.ask(kind.request, kind.reply), kind.reply) << "request " << i;
        EXPECT_LT(seconds_since(started), 2.0);
    }
}

// A handler that sends nothing gets the 0-byte close at once, even on a
// connection whose previous answer kept it.
TEST_F(LoopPins, AHandlerThatSendsNothingClosesAKeptConnectionAtOnce) {
    auto server = start(keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, kLongIdleMs));
    Connection client(server->port());
    ASSERT_EQ(client.ask(get("/page"), kKeptPage), kKeptPage);
    const auto asked = Clock::now();
    ASSERT_TRUE(client.send(get("/silent")));
    bool orderly = false;
    EXPECT_EQ(read_until_close(client.fd(), &orderly), "");
    EXPECT_TRUE(orderly);
    EXPECT_LT(seconds_since(asked), 1.0);
}

TEST_F(LoopPins, AnIdleKeptConnectionClosesAfterItsIdleTime) {
    auto server = start(keep_alive(10, 300));
    Connection client(server->port());
    ASSERT_EQ(client.ask(get("/page"), kKeptPage), kKeptPage);
    const auto answered = Clock::now();
    bool orderly = false;
    EXPECT_EQ(read_until_close(client.fd(), &orderly), "");
    EXPECT_TRUE(orderly);
    EXPECT_GE(seconds_since(answered), 0.2);
    EXPECT_LT(seconds_since(answered), 1.5);
}

// The deadline (3 s) shortens the send time-out (4 s) of the first request's
// blocking sends; the next request on the connection has the whole of it.
TEST_F(LoopPins, AShortenedSendTimeoutDoesNotCarryIntoTheNextRequest) {
    auto server = start(keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, kLongIdleMs, [] {
        server_tuning.held_bytes_budget = 0;
        server_tuning.client_timeout_ms = 4000;
        server_tuning.connection_deadline_ms = 3000;
    }));
    Connection client(server->port());
    const std::string first = binary(large_body(), "keep-alive");
    ASSERT_TRUE(client.ask(get("/large"), first) == first);
    const std::string second = plain("4000", "keep-alive");
    EXPECT_EQ(client.ask(get("/send-timeout"), second), second);
}

// The head's time (1.5 s) counts from its first byte, not from the start of
// the idle wait before it: a head sent 1 s into the wait, in two pieces
// 0.8 s apart, is served whole.
TEST_F(LoopPins, TheIdleTimeDoesNotCountAgainstTheNextRequest) {
    auto server = start(keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, 3000, [] { server_tuning.client_timeout_ms = 1500; }));
    Connection client(server->port());
    ASSERT_EQ(client.ask(get("/page"), kKeptPage), kKeptPage);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(client.send("GET /field HTTP/1.1\r\n"));
    std::this_thread::sleep_for(800ms);
    const std::string reply = plain("late", "keep-alive");
    EXPECT_EQ(client.ask("Host: t\r\nX-Field: late\r\n\r\n", reply), reply);
    EXPECT_EQ(server->err(), "");
}

// A request line pipelined behind a request, its fields sent later: the
// handler sees the head whole.
TEST_F(LoopPins, APipelinedHeadWhoseFieldsComeLaterReachesTheHandlerWhole) {
    auto server = start(keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, kLongIdleMs));
    Connection client(server->port());
    ASSERT_EQ(client.ask(get("/page") + "GET /field HTTP/1.1\r\n", kKeptPage), kKeptPage);
    std::this_thread::sleep_for(200ms);
    const std::string reply = plain("second piece", "keep-alive");
    EXPECT_EQ(client.ask("Host: t\r\nX-Field: second piece\r\n\r\n", reply), reply);
    EXPECT_EQ(server->err(), "");
}

// ---- heads answered at once (the head's own time is 10 s) ---------------------------------

TEST_F(LoopPins, AHeadCutByTheClientsShutdownIsAnsweredAtOnce) {
    auto server = start();
    Connection client(server->port());
    const auto sent = Clock::now();
    ASSERT_TRUE(client.send("GET /page HTTP/1.1\r\nHost: t\r\n"));
    std::this_thread::sleep_for(100ms);
    shutdown(client.fd(), SHUT_WR);
    bool orderly = false;
    EXPECT_EQ(read_until_close(client.fd(), &orderly), kPage);
    EXPECT_TRUE(orderly);
    EXPECT_LT(seconds_since(sent), 2.0);
}

TEST_F(LoopPins, AnUnparseableRequestLineGetsItsBadRequestAtOnce) {
    auto server = start();
    Connection client(server->port());
    const auto sent = Clock::now();
    ASSERT_TRUE(client.send("NONSENSE\r\n"));
    EXPECT_EQ(read_bytes(client.fd(), kBadRequestAnswer.size()), kBadRequestAnswer);
    EXPECT_LT(seconds_since(sent), 2.0);
    EXPECT_EQ(server->err(),
              "[ERROR] parse_request_url: Malformed request line: 'NONSENSE'\n"
              "[ERROR] handle_client_connection: Could not parse request path. Sending 400 Bad Request.\n");
}

// ---- bodies ----------------------------------------------------------------------------

TEST_F(LoopPins, ChunkSizesWithTheHexDigitFAreDecoded) {
    auto server = start();
    const struct {
        std::string size;
        size_t bytes;
    } sizes[] = {{"f", 15}, {"1f", 31}, {"fF", 255}, {"F", 15}};
    for (const auto &s : sizes) {
        SCOPED_TRACE(s.size);
        const std::string data = patterned(s.bytes);
        const std::string request = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + s.size +
                                    "\r\n" + data + "\r\n0\r\n\r\n";
        EXPECT_TRUE(server->exchange(request).reply == binary(data));
    }
    EXPECT_EQ(server->err(), "");
}

// With room for 64 KiB, one body of 40,000 bytes holds most of it while it
// trickles in for 2.5 s, each byte within the body wait (lowered to 1 s); a
// chunked body behind it waits for room all that time, which is no stall of
// its client: both are read whole.
TEST_F(LoopPins, ABodyWaitingForRoomIsNotCutByTheBodyWait) {
    auto server = start([] {
        server_tuning.held_bytes_budget = 64 * 1024;
        parvel::body_tuning.wait_seconds = 1;
    });
    constexpr size_t kHolder = 40000;
    constexpr size_t kWaiter = 40000;
    const std::string holder_body = patterned(kHolder);
    const std::string waiter_body = patterned(kWaiter + 7).substr(7);

    Connection holder(server->port(), 20s);
    ASSERT_TRUE(holder.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kHolder) +
                            "\r\n\r\n" + holder_body.substr(0, kHolder - 10)));
    std::this_thread::sleep_for(100ms);

    Connection waiter(server->port(), 20s);
    std::string chunked = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < kWaiter; at += 4000) chunked += "fa0\r\n" + waiter_body.substr(at, 4000) + "\r\n";
    chunked += "0\r\n\r\n";
    std::thread waiter_sends([&] { waiter.send(chunked); });

    for (size_t at = kHolder - 10; at < kHolder; ++at) {
        std::this_thread::sleep_for(250ms);
        ASSERT_TRUE(holder.send(holder_body.substr(at, 1)));
    }
    waiter_sends.join();
    EXPECT_TRUE(read_until_close(holder.fd()) == binary(holder_body));
    EXPECT_TRUE(read_until_close(waiter.fd()) == binary(waiter_body));
    EXPECT_EQ(server->err(), "");
}

// ---- cut answers -------------------------------------------------------------------------

// The access line of an answer cut by the send time-out counts the body
// bytes that went, which are what the client receives after the header.
TEST_F(LoopPins, TheAccessLineOfACutAnswerGivesTheBytesThatWent) {
    auto server = start([] {
        parvel_set_access_log(PARVEL_ACCESS_LOG_COMBINED);
        server_tuning.client_timeout_ms = 1000;
    });
    Connection never_reads(server->port(), 20s, kTinyReceiveBuffer);
    ASSERT_TRUE(never_reads.send(get("/large")));
    ASSERT_TRUE(server->wait_for_err("[ERROR] send_status_response: Failed to send response body.\n", 10s));
    const std::string received = read_until_close(never_reads.fd());
    const size_t header = header_of(binary(large_body())).size();
    ASSERT_GT(received.size(), header);
    ASSERT_TRUE(server->wait_for_out("\" 200 "));
    const std::string out = server->out();
    std::smatch match;
    const std::string line = out.substr(out.find('\n') + 1);
    ASSERT_TRUE(std::regex_match(line, match, std::regex(".*\"GET /large HTTP/1\\.1\" 200 ([0-9]+) \"-\" \"-\"\n")))
        << line;
    EXPECT_EQ(std::stoull(match[1].str()), received.size() - header);
    EXPECT_LT(received.size() - header, kLargeBody);
}

// A kept connection whose answer failed ends: one whose rest stalled on the
// loop (the drain), and one sent the blocking way past a budget of none (the
// send). Either closes within a second of the failure, not after the idle
// time of 20 s.
TEST_F(LoopPins, AFailedDrainOrSendClosesAKeptConnection) {
    const struct {
        const char *label;
        long long budget;
    } cases[] = {{"drain", 64LL << 20}, {"send", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const long long budget = c.budget;
        auto server = start(keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, kLongIdleMs, [budget] {
            server_tuning.held_bytes_budget = budget;
            server_tuning.client_timeout_ms = 1000;
        }));
        Connection never_reads(server->port(), 8s, kTinyReceiveBuffer);
        ASSERT_TRUE(never_reads.send(get("/large")));
        ASSERT_TRUE(server->wait_for_err("[ERROR] send_status_response: Failed to send response body.\n", 10s));
        const auto failed = Clock::now();
        const std::string received = read_until_close(never_reads.fd());
        EXPECT_LT(seconds_since(failed), 3.0) << "the connection stayed open after the failed answer";
        EXPECT_LT(received.size(), binary(large_body(), "keep-alive").size());
    }
}

// ---- the workers' restart back-off ---------------------------------------------------------

TEST(WorkerBackoff, DoublesFromTheFirstDelayUpToItsCeilingAndStartsOverAfterASteadyRun) {
    constexpr long long kSecond = 1000000000LL;
    int next = 100;  // a slot's first delay
    const int expected[] = {100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000};
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE("restart " + std::to_string(i + 1));
        EXPECT_EQ(parvel::take_restart_delay(next, kSecond), expected[i]);
    }
    // A worker that served 10 s: its slot starts over.
    EXPECT_EQ(parvel::take_restart_delay(next, 10 * kSecond), 100);
    EXPECT_EQ(parvel::take_restart_delay(next, 0), 200);
    EXPECT_EQ(parvel::take_restart_delay(next, 10 * kSecond - 1), 400);
    EXPECT_EQ(parvel::take_restart_delay(next, 60 * kSecond), 100);
}

// The values that tests lower through the tuning structs, as the library
// starts with them.
TEST(LoopDefaults, TheTimeOutsBoundAndBudgetAreTheLibrarysOwn) {
    EXPECT_EQ(server_tuning.client_timeout_ms, 10000);
    EXPECT_EQ(server_tuning.connection_deadline_ms, 30000);
    EXPECT_EQ(server_tuning.max_waiting_connections, 4096);
    EXPECT_EQ(server_tuning.held_bytes_budget, 64LL << 20);
    EXPECT_EQ(parvel::body_tuning.wait_seconds, 10);
}

}  // namespace
