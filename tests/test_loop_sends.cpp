// How the serving loop sends, with the server in a child process on
// loopback: large files go out a piece per round, so a small answer on
// another connection is not held up behind them; handlers and error handlers
// find the socket blocking and the signal mask of the application after the
// loop sent static files; a client that asked to close and sent bytes after
// its request still gets its whole answer and an orderly close.
#include "parvel_internal.h"
#include "answers.h"
#include "loopback_names.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using parvel_test::ok_header;
using parvel_test::patterned;

namespace {

const std::string kSmallFile = patterned(1024);
const std::string kMiddleFile = patterned(size_t{64} << 10);
const std::string kLargeFile = patterned(size_t{4} << 20);

const std::string kPage = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 11\r\n"
                          "Connection: close\r\n\r\n<p>page</p>";

std::string get(const std::string &target, const std::string &fields = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n";
}

const std::string kClose = "Connection: close\r\n";

std::string static_answer(const std::string &content) {
    return ok_header("application/octet-stream", content.size()) + content;
}

// The answer as it goes out on a kept connection.
std::string kept(std::string answer) {
    const size_t at = answer.find("\r\n" + kClose);
    if (at != std::string::npos) answer.replace(at + 2, kClose.size(), "Connection: keep-alive\r\n");
    return answer;
}

// Whether the thread has the broken-pipe signal blocked, and whether the
// client's socket is non-blocking, as application code finds them.
int pipe_blocked() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1 ? 1 : 0;
}

std::string state_text() {
    const int flags = fcntl(current_client_socket, F_GETFL);
    return "nonblocking=" + std::to_string(flags >= 0 && (flags & O_NONBLOCK) != 0 ? 1 : 0) +
           " pipe_blocked=" + std::to_string(pipe_blocked());
}

void report_state(UrlParams *) {
    const std::string text = state_text();
    send_status_response(200, "text/plain", text.data(), text.size());
}

// A handler's own sendfile blocks the signal for its calls alone.
void file_then_mask(UrlParams *) {
    serve_static_file("middle.bin");
    std::fprintf(stderr, "after the file: pipe_blocked=%d\n", pipe_blocked());
}

void answer_page(UrlParams *) { send_response("<p>page</p>"); }

void block_pipe_signal() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
}

// One answer of a kept connection: its header and Content-Length bytes.
std::string read_one_answer(int fd) {
    std::string got;
    char buffer[65536];
    size_t wanted = std::string::npos;
    while (wanted == std::string::npos || got.size() < wanted) {
        const ssize_t n = recv(fd, buffer, wanted == std::string::npos ? 1 : std::min(sizeof buffer, wanted - got.size()), 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
        const size_t end = got.find("\r\n\r\n");
        if (wanted == std::string::npos && end != std::string::npos) {
            const size_t field = got.find("Content-Length: ");
            if (field == std::string::npos || field > end) break;
            wanted = end + 4 + std::stoull(got.substr(field + 16));
        }
    }
    return got;
}

// Large answers compared without printing them whole.
::testing::AssertionResult same_bytes(const std::string &got, const std::string &expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes for " << expected.size()
                                         << ", the first difference at " << at;
}

// The 1 KiB file asked on a connection of its own comes whole within a
// second, whatever the loop's other connections are doing.
void expect_small_answer_within_a_second(int port) {
    const auto asked = Clock::now();
    const int small = connect_loopback(port, 20s);
    ASSERT_GE(small, 0);
    ASSERT_TRUE(send_all(small, get("/static/small.bin")));
    EXPECT_EQ(read_until_close(small), static_answer(kSmallFile));
    EXPECT_LT(seconds_since(asked), 1.0);
    close(small);
}

class LoopSends : public ::testing::Test {
protected:
    void SetUp() override {
        root_.mkdir("templates");
        root_.write("static/small.bin", kSmallFile);
        root_.write("static/middle.bin", kMiddleFile);
        root_.write("static/large.bin", kLargeFile);
    }
    std::unique_ptr<ServerProcess> start(std::function<void()> setup) {
        auto server = std::make_unique<ServerProcess>(root_.path(), std::move(setup));
        EXPECT_TRUE(server->started());
        return server;
    }

    TempDir root_;
};

// Readers that take none of their 4 MiB files hold none of the loop's
// time: the small answer comes well within the bound (it is no claim of
// speed), and the large ones then arrive whole.
TEST_F(LoopSends, ASmallAnswerIsNotHeldUpByLargeFilesToReadersThatDoNotRead) {
    constexpr int kLargeReaders = 3;
    auto server = start([] {});
    std::vector<int> large;
    for (int i = 0; i < kLargeReaders; ++i) {
        const int fd = connect_loopback(server->port(), 20s);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, get("/static/large.bin")));
        large.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);  // the large files under way first

    expect_small_answer_within_a_second(server->port());

    for (const int fd : large) {
        EXPECT_TRUE(same_bytes(read_until_close(fd), static_answer(kLargeFile)));
        close(fd);
    }
    EXPECT_TRUE(server->alive());
}

// A reader that takes its large file as fast as it can shares the loop with
// the others, a piece per round.
TEST_F(LoopSends, ASmallAnswerComesWhileAFastReaderTakesALargeFile) {
    auto server = start([] {});
    const int fast = connect_loopback(server->port(), 20s);
    ASSERT_GE(fast, 0);
    ASSERT_TRUE(send_all(fast, get("/static/large.bin")));
    std::string large;
    std::thread reader([fast, &large] { large = read_until_close(fast); });

    expect_small_answer_within_a_second(server->port());
    reader.join();
    EXPECT_TRUE(same_bytes(large, static_answer(kLargeFile)));
    close(fast);
    EXPECT_TRUE(server->alive());
}

// On one kept connection, after static files (the middle one sent with
// sendfile, which blocks the broken-pipe signal), a handler and an error
// handler find the socket blocking and the mask the application set up:
// with the signal open, and with the signal blocked by the application.
TEST_F(LoopSends, HandlersFindABlockingSocketAndTheApplicationsMaskAfterStaticFiles) {
    struct Case {
        const char *name;
        bool application_blocks_pipe;
    };
    for (const Case &c : {Case{"signal open", false}, Case{"signal blocked by the application", true}}) {
        SCOPED_TRACE(c.name);
        const bool blocks = c.application_blocks_pipe;
        auto server = start([blocks] {
            if (blocks) block_pipe_signal();
            parvel_set_keep_alive(100, 5000);
            set_handler("/state", report_state);
            set_handler("/file-then-mask", file_then_mask);
            set_not_found_handler(report_state);
        });
        const std::string state = "nonblocking=0 pipe_blocked=" + std::to_string(blocks ? 1 : 0);
        const std::string state_answer = kept(ok_header("text/plain", state.size()) + state);
        const int fd = connect_loopback(server->port(), 20s);
        ASSERT_GE(fd, 0);
        for (const char *target : {"/static/middle.bin", "/static/large.bin"}) {
            SCOPED_TRACE(target);
            ASSERT_TRUE(send_all(fd, get(target)));
            const std::string &content = std::string(target) == "/static/middle.bin" ? kMiddleFile : kLargeFile;
            EXPECT_TRUE(same_bytes(read_one_answer(fd), kept(static_answer(content))));
            ASSERT_TRUE(send_all(fd, get("/state")));
            EXPECT_EQ(read_one_answer(fd), state_answer);
        }
        ASSERT_TRUE(send_all(fd, get("/static/middle.bin")));
        EXPECT_EQ(read_one_answer(fd), kept(static_answer(kMiddleFile)));
        ASSERT_TRUE(send_all(fd, get("/missing")));
        EXPECT_EQ(read_one_answer(fd), state_answer) << "the error handler's";
        ASSERT_TRUE(send_all(fd, get("/file-then-mask")));
        EXPECT_EQ(read_one_answer(fd), kept(static_answer(kMiddleFile)));
        const std::string line = "after the file: pipe_blocked=" + std::to_string(blocks ? 1 : 0) + "\n";
        EXPECT_TRUE(server->wait_for_err(line)) << server->err();
        ASSERT_TRUE(send_all(fd, get("/state")));
        EXPECT_EQ(read_one_answer(fd), state_answer);
        close(fd);

        // A new connection after a file sent on another one.
        EXPECT_EQ(server->exchange(get("/state", kClose)).reply, ok_header("text/plain", state.size()) + state);
        EXPECT_TRUE(server->alive());
    }
}

// A client that asked to close and still sent bytes after its request: in
// the same write (the loop sees them behind the request), or, for a file
// that drains, once the answer has begun to arrive. Closing with them unread
// would reset the connection and could cut the answer: each answer comes
// whole and ends in an orderly close.
TEST_F(LoopSends, BytesAfterARequestThatAskedToCloseStillLetTheWholeAnswerArrive) {
    auto server = start([] { set_handler("/page", answer_page); });
    const std::string extra = get("/page") + std::string(100, 'x');
    struct Case {
        std::string target;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"/static/small.bin", static_answer(kSmallFile)},
        {"/static/middle.bin", static_answer(kMiddleFile)},
        {"/static/large.bin", static_answer(kLargeFile)},
        {"/page", kPage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        const int fd = connect_loopback(server->port(), 20s);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, get(c.target, kClose) + extra));
        bool orderly = false;
        EXPECT_TRUE(same_bytes(read_until_close(fd, &orderly), c.answer));
        EXPECT_TRUE(orderly) << "the connection was reset";
        close(fd);
    }

    // A small receive buffer keeps most of the file on the server's side
    // while the late bytes arrive.
    const int fd = connect_loopback(server->port(), 20s, 16384);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get("/static/large.bin", kClose)));
    std::string got(65536, '\0');
    ASSERT_EQ(recv(fd, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
    ASSERT_TRUE(send_all(fd, extra));
    bool orderly = false;
    got += read_until_close(fd, &orderly);
    EXPECT_TRUE(same_bytes(got, static_answer(kLargeFile)));
    EXPECT_TRUE(orderly) << "the connection was reset";
    close(fd);
    EXPECT_TRUE(server->alive());
}

}  // namespace
