// The serving loop with the server in a child process on loopback: idle and
// slow clients never hold it, waiting connections expire with the lines of a
// timed-out read, the bound on open connections, the whole-connection
// deadline, sends that stall, the close that lingers, answers to clients that
// are already gone, and accepting without descriptors. Time-outs are lowered
// in the child, before parvel_run, where a test would otherwise wait for long.
#include "parvel_internal.h"
#include "answers.h"
#include "loopback_names.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using parvel_test::patterned;
using parvel_test::kBadRequestAnswer;
using parvel_test::kNotFoundAnswer;
using parvel_test::ok_header;

namespace {

const std::string kReadFailure =
    "read failed: Resource temporarily unavailable\n"
    "[ERROR] handle_client_connection: Failed to read from client socket.\n";

std::string not_found_warning(const std::string &path) {
    return "[WARNING] handle_client_connection: No handler or static file found for path '" + path +
           "'. Sending 404 Not Found.\n";
}

std::string displaced_line(int count) {
    return "[WARNING] parvel_run: Connection table full: " + std::to_string(count) + " waiting connection" +
           (count == 1 ? "" : "s") + " closed to make room for new ones.\n";
}

std::string get(const std::string &target) { return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

size_t count_of(const std::string &text, const std::string &piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}


void answer_page(UrlParams *) { send_response("<p>page</p>"); }
void answer_redirect(UrlParams *) { send_redirect("/elsewhere"); }

// Holds the serving thread, so that clients queue behind it.
void hold_handler(UrlParams *) {
    std::fputs("holding\n", stderr);
    std::this_thread::sleep_for(600ms);
    send_response("held");
}

class ServerLoop : public ::testing::Test {
protected:
    void SetUp() override {
        root_.mkdir("templates");
        root_.write("static/empty.txt", "");
        root_.write("static/big.bin", big_);
    }
    std::unique_ptr<ServerProcess> start(std::function<void()> setup = {}) {
        auto server = std::make_unique<ServerProcess>(root_.path(), std::move(setup));
        EXPECT_TRUE(server->started());
        return server;
    }

    TempDir root_;
    // Far more than the socket buffers of both ends hold.
    const std::string big_ = patterned(size_t{24} << 20);
};

TEST_F(ServerLoop, IdleConnectionsNeverHoldTheServerAndExpireWithTheLinesOfATimedOutRead) {
    constexpr int kIdle = 100;
    constexpr int kTimeoutMs = 1500;
    auto server = start([] { server_tuning.client_timeout_ms = kTimeoutMs; });
    const auto opened = Clock::now();
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(connect_loopback(server->port(), 20s));
        ASSERT_GE(idle.back(), 0);
    }

    const auto asked = Clock::now();
    const auto result = server->exchange(get("/now"));
    EXPECT_LT(seconds_since(asked), 0.5 * kTimeoutMs / 1000);
    EXPECT_EQ(result.reply, kNotFoundAnswer);
    EXPECT_EQ(result.out, "Accessing: /now\n");
    EXPECT_EQ(result.err, not_found_warning("/now"));

    for (const int fd : idle) {
        EXPECT_EQ(read_until_close(fd), "");
        close(fd);
    }
    EXPECT_GE(seconds_since(opened), kTimeoutMs / 1000.0 - 0.1);
    std::string expired;
    for (int i = 0; i < kIdle; ++i) expired += kReadFailure;
    EXPECT_EQ(server->err(), not_found_warning("/now") + expired);
    EXPECT_EQ(server->exchange(get("/later")).reply, kNotFoundAnswer);
}

// A full table never keeps a new client out: the connection that has waited
// longest gives up its place, with no line of its own: one line a second at
// most tells how many went.
TEST_F(ServerLoop, AtTheBoundANewConnectionTakesThePlaceOfTheOneThatWaitedLongest) {
    constexpr int kBound = 8;
    auto server = start([] { server_tuning.max_waiting_connections = kBound; });
    std::vector<int> idle;
    for (int i = 0; i < kBound; ++i) {
        idle.push_back(connect_loopback(server->port(), 20s));
        ASSERT_GE(idle.back(), 0);
        // In order: each is accepted before the next connects.
        std::this_thread::sleep_for(20ms);
    }
    // Half of a head keeps its place too, until it is the oldest.
    ASSERT_TRUE(send_all(idle[1], "GET /half HTTP/1.1\r\n"));
    std::this_thread::sleep_for(50ms);

    const auto asked = Clock::now();
    const auto first = server->exchange(get("/first"));
    EXPECT_LT(seconds_since(asked), 1.0);
    EXPECT_EQ(first.reply, kNotFoundAnswer);
    EXPECT_EQ(first.err, displaced_line(1) + not_found_warning("/first"));
    EXPECT_EQ(read_until_close(idle[0]), "") << "the oldest was not given up";

    // The table full again: now the half head is the oldest.
    idle.push_back(connect_loopback(server->port(), 20s));
    ASSERT_GE(idle.back(), 0);
    std::this_thread::sleep_for(50ms);
    const auto second = server->exchange(get("/second"));
    EXPECT_EQ(second.reply, kNotFoundAnswer);
    EXPECT_EQ(second.err, not_found_warning("/second"));
    EXPECT_EQ(read_until_close(idle[1]), "");
    // Told once its second is over.
    EXPECT_TRUE(server->wait_for_err(not_found_warning("/second") + displaced_line(1), 3s));

    // The others kept their places and are still served.
    ASSERT_TRUE(send_all(idle[2], get("/kept")));
    EXPECT_EQ(read_until_close(idle[2]), kNotFoundAnswer);
    for (int fd : idle) close(fd);
}

// A reader that keeps the download moving, too slowly to ever finish it: cut
// at the connection's deadline, while the others are served meanwhile.
TEST_F(ServerLoop, TrickleReaderIsCutAtTheConnectionDeadlineWhileTheOthersAreServed) {
    constexpr int kDeadlineMs = 3000;
    auto server = start([] {
        server_tuning.client_timeout_ms = 1000;
        server_tuning.connection_deadline_ms = kDeadlineMs;
    });
    const int trickle = connect_loopback(server->port(), 20s);
    ASSERT_GE(trickle, 0);
    const auto started = Clock::now();
    ASSERT_TRUE(send_all(trickle, get("/static/big.bin")));

    std::string received;
    char chunk[32768];
    std::thread other;
    std::string other_reply;
    double other_answered_at = 0;
    const std::string cut = "Error sending static file content: Resource temporarily unavailable\n"
                            "[ERROR] serve_static_file: Failed to send content for 'static/big.bin'.\n";
    while (server->err().find(cut) == std::string::npos && seconds_since(started) < 20) {
        const ssize_t n = recv(trickle, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) received.append(chunk, static_cast<size_t>(n));
        if (!other.joinable() && seconds_since(started) > 0.5) {
            other = std::thread([&] {
                other_reply = parvel_test::http_exchange(server->port(), get("/other"), 20s);
                other_answered_at = seconds_since(started);
            });
        }
        std::this_thread::sleep_for(50ms);
    }
    const double cut_at = seconds_since(started);
    EXPECT_GE(cut_at, kDeadlineMs / 1000.0 - 0.2);
    EXPECT_LT(cut_at, kDeadlineMs / 1000.0 + 3);
    bool orderly = false;
    received += read_until_close(trickle, &orderly);
    close(trickle);
    other.join();
    EXPECT_EQ(other_reply, kNotFoundAnswer);
    EXPECT_LT(other_answered_at, 1.5);

    // What did arrive is the start of the answer, nothing missing from it.
    const std::string header = ok_header("application/octet-stream", big_.size());
    ASSERT_GT(received.size(), header.size());
    EXPECT_LT(received.size(), header.size() + big_.size());
    EXPECT_EQ(received.compare(0, header.size(), header), 0);
    EXPECT_TRUE(received.compare(header.size(), std::string::npos, big_, 0, received.size() - header.size()) == 0)
        << "the body is not an exact prefix of the file";
    EXPECT_EQ(server->err(), not_found_warning("/other") + cut);
}

// A reader that stops for longer than the send time-out: the send fails with
// its lines, and the bytes the client gets are an exact prefix of the answer.
TEST_F(ServerLoop, ReaderStalledPastTheSendTimeoutGetsAFailedSendNeverAHole) {
    auto server = start([] { server_tuning.client_timeout_ms = 1000; });
    const int stalled = connect_loopback(server->port(), 20s, 1);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(send_all(stalled, get("/static/big.bin")));
    char start_of_answer[65536];
    ASSERT_GT(recv(stalled, start_of_answer, sizeof start_of_answer, MSG_WAITALL), 0);
    const std::string cut = "Error sending static file content: Resource temporarily unavailable\n"
                            "[ERROR] serve_static_file: Failed to send content for 'static/big.bin'.\n";
    EXPECT_TRUE(server->wait_for_err(cut, 10s));
    bool orderly = false;
    const std::string received = std::string(start_of_answer, sizeof start_of_answer) + read_until_close(stalled, &orderly);
    close(stalled);

    const std::string header = ok_header("application/octet-stream", big_.size());
    ASSERT_GT(received.size(), header.size());
    EXPECT_LT(received.size(), header.size() + big_.size());
    EXPECT_EQ(received.compare(0, header.size(), header), 0);
    EXPECT_TRUE(received.compare(header.size(), std::string::npos, big_, 0, received.size() - header.size()) == 0)
        << "the body is not an exact prefix of the file";
    EXPECT_EQ(server->err(), cut);
    EXPECT_EQ(server->exchange(get("/after")).reply, kNotFoundAnswer);
}

// Request bytes left unread at the close would reset the connection; the
// server shuts its side, drops what still comes, and closes after.
TEST_F(ServerLoop, AnswersToRequestsNotReadWholeEndInAnOrderlyClose) {
    auto server = start([] { set_handler("/page", answer_page); });
    const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 11\r\n"
                             "Connection: close\r\n\r\n<p>page</p>";
    const std::vector<std::string> requests = {
        "GET /page HTTP/1.1\r\nCookie: big=" + std::string(8000, 'c') + "\r\n\r\n",
        "POST /page HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'f'),
        "POST /page HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    };
    for (const std::string &request : requests) {
        SCOPED_TRACE(request.substr(0, 40));
        const int fd = connect_loopback(server->port(), 20s);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, request));
        // The server answers before all of it has arrived.
        std::this_thread::sleep_for(100ms);
        bool orderly = false;
        EXPECT_EQ(read_until_close(fd, &orderly), page);
        EXPECT_TRUE(orderly) << "the connection was reset";
        close(fd);
    }
}

TEST_F(ServerLoop, AClientThatGoesOnSendingIsClosedAfterTheLingerWhileOthersAreServed) {
    auto server = start([] { set_handler("/page", answer_page); });
    const int talker = connect_loopback(server->port(), 20s);
    ASSERT_GE(talker, 0);
    const auto started = Clock::now();
    ASSERT_TRUE(send_all(talker, "POST /page HTTP/1.1\r\nContent-Length: 100000000\r\n\r\nxxxx"));
    // The answer and the end of the server's side come at once.
    bool orderly = false;
    EXPECT_NE(read_until_close(talker, &orderly).find("<p>page</p>"), std::string::npos);
    EXPECT_TRUE(orderly);
    EXPECT_LT(seconds_since(started), 1.0);
    EXPECT_EQ(server->exchange(get("/meanwhile")).reply, kNotFoundAnswer);

    // It goes on sending until the server closes for good.
    const std::string more(1024, 'm');
    bool refused = false;
    while (!refused && seconds_since(started) < 15) {
        refused = send(talker, more.data(), more.size(), MSG_NOSIGNAL) < 0;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(refused);
    EXPECT_LT(seconds_since(started), 6.0);
    close(talker);
}

// Clients that send their request, then reset the connection while the
// server is still busy with another one: whatever the answer, its send fails
// without ending the process, with the lines of its kind.
TEST_F(ServerLoop, AnswersToClientsAlreadyGoneAreFailedSendsThatNeverEndTheProcess) {
    auto server = start([] {
        set_handler("/hold", hold_handler);
        set_handler("/page", answer_page);
        set_handler("/go", answer_redirect);
    });
    struct Case {
        std::string request, err;
    };
    const std::vector<Case> cases = {
        // A bare line feed is refused without waiting for more.
        {"no line end\n", "[ERROR] handle_client_connection: Invalid HTTP request: No CRLF found.\n"},
        {get("/static/../x"), "[SECURITY] Attempted directory traversal: ../x\n"},
        {get("/static/empty.txt"),
         "Error sending static file header: Broken pipe\n"
         "[ERROR] serve_static_file: Failed to send header for 'static/empty.txt'.\n"},
        {get("/nowhere"), not_found_warning("/nowhere")},
        {get("/page"), "Error sending HTTP header: Broken pipe\n[ERROR] send_response: Failed to send HTTP header.\n"},
        {get("/go"),
         "Error sending redirect header: Broken pipe\n[ERROR] send_redirect: Failed to send redirect header.\n"},
    };
    const int holder = connect_loopback(server->port(), 20s);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(send_all(holder, get("/hold")));
    ASSERT_TRUE(server->wait_for_err("holding\n"));
    std::string expected = "holding\n";
    for (const Case &c : cases) {
        const int fd = connect_loopback(server->port(), 20s);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.request));
        shutdown(fd, SHUT_WR);
        close_with_reset(fd);
        expected += c.err;
    }
    EXPECT_NE(read_until_close(holder).find("held"), std::string::npos);
    close(holder);
    EXPECT_TRUE(server->wait_for_err(expected));
    EXPECT_EQ(server->err(), expected);
    EXPECT_TRUE(server->alive());
    EXPECT_EQ(server->exchange(get("/nowhere")).reply, kNotFoundAnswer);
}

// The body's send of a static file failing the same way: the client has
// shut its side and resets the connection in the middle of the download.
TEST_F(ServerLoop, ClientGoneInTheMiddleOfAStaticFileIsAFailedSendThatNeverEndsTheProcess) {
    auto server = start();
    const int fd = connect_loopback(server->port(), 20s, 1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get("/static/big.bin")));
    shutdown(fd, SHUT_WR);
    char start_of_answer[4096];
    ASSERT_GT(recv(fd, start_of_answer, sizeof start_of_answer, MSG_WAITALL), 0);
    close_with_reset(fd);
    const std::string tagged = "[ERROR] serve_static_file: Failed to send content for 'static/big.bin'.\n";
    ASSERT_TRUE(server->wait_for_err(tagged, 10s));
    const std::string err = server->err();
    EXPECT_TRUE(err == "Error sending static file content: Broken pipe\n" + tagged ||
                err == "Error sending static file content: Connection reset by peer\n" + tagged)
        << err;
    EXPECT_TRUE(server->alive());
    EXPECT_EQ(server->exchange(get("/static/empty.txt")).reply, ok_header("text/plain", 0));
}

int lowest_free_descriptor() {
    const int fd = dup(0);
    close(fd);
    return fd;
}

// With room for two connections only, further accepts fail for want of
// descriptors: the server rests between attempts and serves on.
TEST_F(ServerLoop, AcceptFailingForWantOfDescriptorsPausesAndServingGoesOn) {
    // valgrind keeps descriptors of its own below the limit a process sets.
    if (std::getenv("PARVEL_UNDER_VALGRIND") != nullptr) GTEST_SKIP() << "the descriptor limit is valgrind's";
    auto server = start([] {
        // The readiness set and the listening socket come next, then two connections.
        const rlim_t room = static_cast<rlim_t>(lowest_free_descriptor()) + 2 + 2;
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = room;
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(connect_loopback(server->port(), 20s));
        ASSERT_GE(clients.back(), 0);
    }
    const std::string failure =
        "accept failed: Too many open files\n[ERROR] parvel_run: Failed to accept connection.\n";
    ASSERT_TRUE(server->wait_for_err(failure));
    std::this_thread::sleep_for(1s);
    // A pause of a tenth of a second between attempts, not a tight loop.
    const size_t failures = count_of(server->err(), failure);
    EXPECT_GE(failures, 2U);
    EXPECT_LE(failures, 20U);

    // The clients end; the server answers each, the queued ones included.
    for (const int fd : clients) {
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(read_until_close(fd), kBadRequestAnswer);
        close(fd);
    }
    EXPECT_EQ(server->exchange(get("/nowhere")).reply, kNotFoundAnswer);
    EXPECT_TRUE(server->alive());
}

// Answers whether the broken-pipe signal is blocked while the handler runs.
void signal_mask_handler(UrlParams *) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    send_response(sigismember(&mask, SIGPIPE) == 1 ? "blocked" : "open");
}

// The loop blocks the broken-pipe signal for its own sends; application code
// runs with the mask the application had, whatever it was.
TEST_F(ServerLoop, HandlersRunWithTheApplicationsSignalMask) {
    auto plain = start([] { set_handler("/mask", signal_mask_handler); });
    EXPECT_NE(plain->exchange(get("/mask")).reply.find("\r\n\r\nopen"), std::string::npos);
    auto blocking = start([] {
        set_handler("/mask", signal_mask_handler);
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    });
    EXPECT_NE(blocking->exchange(get("/mask")).reply.find("\r\n\r\nblocked"), std::string::npos);
}

}  // namespace
