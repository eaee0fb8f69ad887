// The graceful stop on SIGTERM (parvel_set_graceful_stop), with the server in
// a child process on loopback: a request in each stage when the signal comes
// (a handler running, an answer draining to a slow reader, a body being read,
// an idle kept connection, a head not yet whole), a connect after it, a
// second SIGTERM and the grace time's end; off by default for a plain
// parvel_run; and the workers of parvel_run_workers, which stop gracefully by
// default.
#include "test_support.h"

#include <parvel.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using parvel_test::ServerProcess;
using parvel_test::TempDir;
using parvel_test::connect_loopback;
using parvel_test::read_until_close;
using parvel_test::send_all;

namespace {

using namespace std::chrono_literals;

constexpr int kGraceMs = 1500;
constexpr auto kHandlerTime = 1s;
constexpr size_t kBigBytes = size_t{4} << 20;
constexpr auto kExitLimit = 10s;  // sanitizer builds on a loaded machine are slow

const std::string kSlowBody = "<p>slow</p>";
const std::string kBegunMark = "slow: begun\n";

std::string begins_line(int open, int grace_ms = kGraceMs) {
    return "[WARNING] parvel_run: SIGTERM: no longer accepting; finishing " + std::to_string(open) +
           " open connection" + (open == 1 ? "" : "s") + " within " + std::to_string(grace_ms) + " ms.\n";
}
const std::string kFinishedLine = "[WARNING] parvel_run: SIGTERM: stopped; every connection finished.\n";

// ---- the handlers, run in the server child ------------------------------------

void slow(UrlParams *) {
    std::fputs(kBegunMark.c_str(), stderr);
    std::this_thread::sleep_for(kHandlerTime);
    send_response(kSlowBody.c_str());
}

void page(UrlParams *) { send_response("<p>page</p>"); }

const std::string &big_body() {
    static const std::string body = parvel_test::patterned(kBigBytes);
    return body;
}

void big(UrlParams *) { send_status_response(200, "application/octet-stream", big_body().data(), big_body().size()); }

void echo(UrlParams *) {
    size_t length = 0;
    char *body = get_body(&length);
    const std::string text = body != nullptr ? "[" + std::string(body, length) + "]" : "refused";
    std::free(body);
    send_status_response(200, "text/plain", text.data(), text.size());
}

void register_all() {
    set_handler("/slow", slow);
    set_handler("/page", page);
    set_handler("/big", big);
    set_handler("/echo", echo);
}

void graceful_site() {
    parvel_set_graceful_stop(kGraceMs);
    parvel_set_keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, 20000);
    register_all();
}

// ---- the client side ----------------------------------------------------------

std::string receive_until(int fd, std::string_view end) {
    std::string got;
    char piece[4096];
    while (got.find(end) == std::string::npos) {
        const ssize_t n = recv(fd, piece, sizeof piece, 0);
        if (n <= 0) break;
        got.append(piece, static_cast<size_t>(n));
    }
    return got;
}

// Whether a connect to the port is refused outright.
bool connect_refused(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool refused = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
                         errno == ECONNREFUSED;
    close(fd);
    return refused;
}

bool exited_with(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::string answer_of(const std::string &content_type, const std::string &body, const char *connection) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: " + connection + "\r\n\r\n" + body;
}

class GracefulStop : public ::testing::Test {
protected:
    TempDir root_;
};

// The handler runs on when the signal comes; its answer, which would have
// kept the connection, says close; then parvel_run returns 0.
TEST_F(GracefulStop, RunningHandlerIsAnsweredWholeThenRunReturnsZero) {
    ServerProcess server(root_.path(), graceful_site);
    ASSERT_TRUE(server.started());
    const int fd = connect_loopback(server.port());
    ASSERT_TRUE(send_all(fd, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(server.wait_for_err(kBegunMark));
    kill(server.pid(), SIGTERM);
    bool orderly = false;
    EXPECT_EQ(read_until_close(fd, &orderly), answer_of("text/html; charset=UTF-8", kSlowBody, "close"));
    EXPECT_TRUE(orderly);
    close(fd);
    EXPECT_TRUE(exited_with(server.wait_for_exit(kExitLimit), 0));
    // The loop takes the signal once the handler has returned and its answer is out.
    EXPECT_EQ(server.err(), kBegunMark + begins_line(0) + kFinishedLine);
    EXPECT_TRUE(server.out().ends_with("\nAccessing: /slow\n")) << server.out();
}

// Nothing has been processed for either: both are closed at once, orderly.
TEST_F(GracefulStop, IdleKeptConnectionAndUnfinishedHeadAreClosedAtOnce) {
    ServerProcess server(root_.path(), graceful_site);
    ASSERT_TRUE(server.started());
    const int kept = connect_loopback(server.port());
    ASSERT_TRUE(send_all(kept, "GET /page HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(receive_until(kept, "<p>page</p>"), answer_of("text/html; charset=UTF-8", "<p>page</p>", "keep-alive"));
    const int partial = connect_loopback(server.port());
    ASSERT_TRUE(send_all(partial, "GET /page HTTP/1.1\r\nHo"));
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    kill(server.pid(), SIGTERM);
    for (const int fd : {kept, partial}) {
        bool orderly = false;
        EXPECT_EQ(read_until_close(fd, &orderly), "");
        EXPECT_TRUE(orderly);
        close(fd);
    }
    EXPECT_TRUE(exited_with(server.wait_for_exit(kExitLimit), 0));
    EXPECT_LT(parvel_test::seconds_since(start), 1.0);
    EXPECT_EQ(server.err(), begins_line(0) + kFinishedLine);
}

// The listener is closed once the stop begins; the answer that drains to a
// slow reader goes out whole meanwhile.
TEST_F(GracefulStop, DrainingAnswerCompletesAndANewConnectIsRefused) {
    ServerProcess server(root_.path(), graceful_site);
    ASSERT_TRUE(server.started());
    const int fd = connect_loopback(server.port(), 10s, 4096);
    ASSERT_TRUE(send_all(fd, "GET /big HTTP/1.0\r\n\r\n"));
    std::this_thread::sleep_for(200ms);  // the answer fills the socket and waits
    kill(server.pid(), SIGTERM);
    ASSERT_TRUE(server.wait_for_err(begins_line(1)));
    EXPECT_TRUE(connect_refused(server.port()));
    EXPECT_EQ(read_until_close(fd), answer_of("application/octet-stream", big_body(), "close"));
    close(fd);
    EXPECT_TRUE(exited_with(server.wait_for_exit(kExitLimit), 0));
    EXPECT_EQ(server.err(), begins_line(1) + kFinishedLine);
}

// A body whose head came before the signal is read to its end and answered.
TEST_F(GracefulStop, BodyBeingReadIsReadAndAnswered) {
    ServerProcess server(root_.path(), graceful_site);
    ASSERT_TRUE(server.started());
    const int fd = connect_loopback(server.port());
    ASSERT_TRUE(send_all(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhello"));
    std::this_thread::sleep_for(200ms);
    kill(server.pid(), SIGTERM);
    ASSERT_TRUE(server.wait_for_err(begins_line(1)));
    ASSERT_TRUE(send_all(fd, "world"));
    EXPECT_EQ(read_until_close(fd), answer_of("text/plain", "[helloworld]", "close"));
    close(fd);
    EXPECT_TRUE(exited_with(server.wait_for_exit(kExitLimit), 0));
    EXPECT_EQ(server.err(), begins_line(1) + kFinishedLine);
}

// A reader that takes nothing holds the stop until a second SIGTERM or the
// grace time's end; then the server stops at once.
TEST_F(GracefulStop, SecondSignalOrGraceEndStopsAtOnce) {
    const struct {
        bool second_signal;
        const char *reason;
        double least_seconds, most_seconds;
    } cases[] = {
        {true, "a second SIGTERM", 0.0, 1.0},
        {false, "the grace time is over", kGraceMs / 1000.0 - 0.05, kGraceMs / 1000.0 + 1.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        ServerProcess server(root_.path(), graceful_site);
        ASSERT_TRUE(server.started());
        const int fd = connect_loopback(server.port(), 10s, 4096);
        ASSERT_TRUE(send_all(fd, "GET /big HTTP/1.0\r\n\r\n"));
        std::this_thread::sleep_for(200ms);
        const auto start = std::chrono::steady_clock::now();
        kill(server.pid(), SIGTERM);
        ASSERT_TRUE(server.wait_for_err(begins_line(1)));
        if (c.second_signal) kill(server.pid(), SIGTERM);
        EXPECT_TRUE(exited_with(server.wait_for_exit(kExitLimit), 0));
        const double took = parvel_test::seconds_since(start);
        EXPECT_GE(took, c.least_seconds);
        EXPECT_LT(took, c.most_seconds);
        EXPECT_EQ(server.err(), begins_line(1) + "[WARNING] parvel_run: SIGTERM: stopped; 1 connection closed "
                                                 "unfinished (" + c.reason + ").\n");
        close(fd);
    }
}

TEST_F(GracefulStop, OffByDefaultForAPlainRunAndNegativeRefused) {
    ServerProcess server(root_.path(), register_all);
    ASSERT_TRUE(server.started());
    kill(server.pid(), SIGTERM);
    const int status = server.wait_for_exit(kExitLimit);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(parvel_test::capture_stderr([] { parvel_set_graceful_stop(-5); }),
              "[ERROR] parvel_set_graceful_stop: Refused grace_ms -5: it may not be negative.\n");
    EXPECT_EQ(PARVEL_GRACEFUL_STOP_MS, 10000);
}

// parvel_run_workers in a child, its output in files.
class Workers {
public:
    explicit Workers(int workers) : port_(parvel_test::free_loopback_port()) {
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = fork();
        if (pid_ != 0) return;
        redirect(1, dir_.path() + "/out");
        redirect(2, dir_.path() + "/err");
        register_all();
        _exit(parvel_run_workers("127.0.0.1", port_, workers) == 0 ? 0 : 1);
    }
    ~Workers() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string out() const { return parvel_test::read_file(dir_.path() + "/out"); }
    std::string err() const { return parvel_test::without_root_warning(parvel_test::read_file(dir_.path() + "/err")); }

    bool wait_for_banners(size_t count) const {
        const std::string banner = "Parvel server listening on 127.0.0.1:" + std::to_string(port_) + "\n";
        const auto deadline = std::chrono::steady_clock::now() + kExitLimit;
        for (;;) {
            const std::string text = out();
            size_t seen = 0;
            for (size_t at = text.find(banner); at != std::string::npos; at = text.find(banner, at + 1)) ++seen;
            if (seen >= count) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    int wait_for_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(5ms);
        }
        pid_ = -1;
        return status;
    }

private:
    static void redirect(int fd, const std::string &path) {
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(file, fd);
        close(file);
    }

    TempDir dir_;
    int port_;
    pid_t pid_ = -1;
};

// The workers stop gracefully by default: every request that reached them,
// in a handler or still in a listener's queue, is answered.
TEST(GracefulStopWorkers, EveryRequestInFlightIsAnsweredAndTheParentExitsZero) {
    constexpr int kWorkers = 4;
    constexpr int kRequests = 8;
    Workers workers(kWorkers);
    ASSERT_TRUE(workers.wait_for_banners(kWorkers));
    std::vector<int> clients;
    for (int i = 0; i < kRequests; ++i) {
        const int fd = connect_loopback(workers.port(), 20s);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET /slow HTTP/1.0\r\n\r\n"));
        clients.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    kill(workers.pid(), SIGTERM);
    for (const int fd : clients) {
        EXPECT_EQ(read_until_close(fd), answer_of("text/html; charset=UTF-8", kSlowBody, "close"));
        close(fd);
    }
    EXPECT_TRUE(exited_with(workers.wait_for_exit(20s), 0));
    const std::string err = workers.err();
    size_t finished = 0;
    for (size_t at = err.find(kFinishedLine); at != std::string::npos; at = err.find(kFinishedLine, at + 1)) {
        ++finished;
    }
    EXPECT_EQ(finished, static_cast<size_t>(kWorkers)) << err;
}

}  // namespace
