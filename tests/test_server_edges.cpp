// Edges of the serving loop, with the server in a child process on loopback:
// a client that resets in the middle of a static file, or is gone before a
// handler sends one, never leaves the broken-pipe signal to end the server;
// the connection deadline shortens the send time-out; the lingering close
// spares a client that goes on sending for its time and stops at its byte
// cap; a file shorter than the size it reports; the streaming fallback when
// sendfile refuses a file (this binary wraps sendfile at link time, see
// tests/CMakeLists.txt); the listen backlog; and bytes pipelined behind a
// whole head, which end in an orderly close.
#include "parvel_internal.h"
#include "answers.h"
#include "loopback_names.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

// ---- sendfile, wrapped at link time ---------------------------------------------
// A pass-through until a test arms it; armed, it refuses the next call that
// starts a file (offset 0) with EINVAL, as sendfile does for a file it
// cannot splice. The counts live in memory shared with the server child.
struct SendfileRefusal {
    std::atomic<int> armed{0};
    std::atomic<int> refused{0};
    std::atomic<int> calls{0};
};

namespace {
// Mapped before any test forks, so parent and child see the same counts.
SendfileRefusal *map_shared_refusal() {
    void *page = mmap(nullptr, sizeof(SendfileRefusal), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) std::abort();
    return new (page) SendfileRefusal;
}
SendfileRefusal *const sendfile_refusal = map_shared_refusal();
}  // namespace

extern "C" ssize_t __real_sendfile(int out_fd, int in_fd, off_t *offset, size_t count);

extern "C" ssize_t __wrap_sendfile(int out_fd, int in_fd, off_t *offset, size_t count) {
    ++sendfile_refusal->calls;
    if (offset != nullptr && *offset == 0 && sendfile_refusal->armed.exchange(0) == 1) {
        ++sendfile_refusal->refused;
        errno = EINVAL;
        return -1;
    }
    return __real_sendfile(out_fd, in_fd, offset, count);
}

using parvel_test::patterned;
using parvel_test::ok_header;

namespace {

// The lingering close of the server: its time and its byte cap.
constexpr double kLingerSeconds = 2.0;
constexpr size_t kLingerMaxBytes = size_t{1} << 20;

const std::string kPage = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 11\r\n"
                          "Connection: close\r\n\r\n<p>page</p>";

std::string get(const std::string &target) { return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

std::string content_failure(const std::string &error, const std::string &file) {
    return "Error sending static file content: " + error + "\n[ERROR] serve_static_file: Failed to send content for '" +
           file + "'.\n";
}

// Far more than the socket buffers of both ends hold.
const std::string &big_file() {
    static const std::string big = patterned(size_t{16} << 20);
    return big;
}

int socket_error(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

void answer_page(UrlParams *) { send_response("<p>page</p>"); }

void answer_big_page(UrlParams *) {
    static const std::string big(size_t{16} << 20, 'p');
    send_response(big.c_str());
}

// Sends a static file only once the client has gone (closed or reset).
void static_file_after_the_client_left(UrlParams *) {
    pollfd gone{current_client_socket, POLLRDHUP, 0};
    if (poll(&gone, 1, 5000) != 1) std::fputs("the client did not leave\n", stderr);
    serve_static_file("big.bin");
}

// Holds the serving thread, so that connections queue behind it.
void hold_handler(UrlParams *) {
    std::fputs("holding\n", stderr);
    std::this_thread::sleep_for(1s);
    send_response("held");
}

class ServerEdges : public ::testing::Test {
protected:
    void SetUp() override {
        root_.mkdir("templates");
        root_.write("static/big.bin", big_file());
    }
    std::unique_ptr<ServerProcess> start(std::function<void()> setup = {}) {
        auto server = std::make_unique<ServerProcess>(root_.path(), std::move(setup));
        EXPECT_TRUE(server->started());
        return server;
    }

    TempDir root_;
};

// sendfile raises the broken-pipe signal; on the loop's thread it is blocked,
// and the sender takes it. One left pending would end the process as soon as
// a handler runs with the application's mask. The client has shut its side
// before it resets, so the server meets the reset as a broken pipe (the
// failure that raises the signal) rather than as a reset.
TEST_F(ServerEdges, AResetInTheMiddleOfAStaticFileLeavesNoSignalForTheNextHandler) {
    auto server = start([] { set_handler("/page", answer_page); });
    const int fd = connect_loopback(server->port(), 20s, 1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get("/static/big.bin")));
    shutdown(fd, SHUT_WR);
    char start_of_answer[4096];
    ASSERT_GT(recv(fd, start_of_answer, sizeof start_of_answer, MSG_WAITALL), 0);
    close_with_reset(fd);
    const std::string failed = content_failure("Broken pipe", "static/big.bin");
    ASSERT_TRUE(server->wait_for_err(failed, 10s)) << server->err();
    EXPECT_EQ(server->err(), failed);

    EXPECT_EQ(server->exchange(get("/page")).reply, kPage);
    EXPECT_TRUE(server->alive());
}

// In a handler the signal is open as the application left it; the file's
// sender blocks it for its sendfile calls alone and takes a pending one. A
// client that closed has its connection reset by the first bytes that reach
// it (the header has gone out by then), one that reset fails the header.
TEST_F(ServerEdges, AHandlerSendingAStaticFileToAClientAlreadyGoneLeavesTheServerServing) {
    auto server = start([] {
        set_handler("/late", static_file_after_the_client_left);
        set_handler("/page", answer_page);
    });
    struct Case {
        const char *name;
        void (*leave)(int fd);
        std::string err;
    };
    const std::vector<Case> cases = {
        {"closed", [](int fd) { close(fd); }, content_failure("Broken pipe", "static/big.bin")},
        {"reset", close_with_reset,
         "Error sending static file header: Connection reset by peer\n"
         "[ERROR] serve_static_file: Failed to send header for 'static/big.bin'.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t err_before = server->err().size();
        const int fd = connect_loopback(server->port(), 20s);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, get("/late")));
        c.leave(fd);
        ASSERT_TRUE(server->wait_for_err(c.err, 10s)) << server->err();
        EXPECT_EQ(server->err().substr(err_before), c.err);
        EXPECT_EQ(server->exchange(get("/page")).reply, kPage);
        EXPECT_TRUE(server->alive());
    }
}

// With a deadline shorter than the send time-out, a client that never reads
// is cut at the deadline, not at the end of the send time-out (4 s): the
// bound tells the two apart, it is no claim of speed.
TEST_F(ServerEdges, TheDeadlineShortensTheSendTimeoutOfAClientThatNeverReads) {
    constexpr double kDeadlineSeconds = 1.0;
    auto server = start([] {
        server_tuning.client_timeout_ms = 4000;
        server_tuning.connection_deadline_ms = 1000;
        set_handler("/big", answer_big_page);
    });
    struct Case {
        std::string target, cut;
    };
    const std::vector<Case> cases = {
        {"/static/big.bin", content_failure("Resource temporarily unavailable", "static/big.bin")},
        {"/big", "Error sending HTML body: Resource temporarily unavailable\n"
                 "[ERROR] send_response: Failed to send HTML body.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        const size_t err_before = server->err().size();
        const auto connected = Clock::now();
        const int fd = connect_loopback(server->port(), 20s, 1);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, get(c.target)));
        ASSERT_TRUE(server->wait_for_err(c.cut, 10s));
        const double cut_at = seconds_since(connected);
        EXPECT_GE(cut_at, kDeadlineSeconds - 0.1);
        EXPECT_LT(cut_at, kDeadlineSeconds + 1.0);
        EXPECT_EQ(server->err().substr(err_before), c.cut);
        close(fd);
        EXPECT_EQ(server->exchange(get("/static/nothing")).reply, parvel_test::kNotFoundAnswer);
    }
}

// A request whose announced body nobody read: the answer, then the close
// lingers, so what the client still sends meets no reset for the linger's time.
TEST_F(ServerEdges, AClientStillSendingAfterItsAnswerIsNotResetWithinTheLinger) {
    auto server = start([] { set_handler("/page", answer_page); });
    const int fd = connect_loopback(server->port(), 20s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /page HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\nxxxx"));
    bool orderly = false;
    EXPECT_EQ(read_until_close(fd, &orderly), kPage);
    EXPECT_TRUE(orderly);
    const auto answered = Clock::now();

    const std::string piece(1024, 'm');
    while (seconds_since(answered) < 0.75 * kLingerSeconds) {
        ASSERT_EQ(send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()))
            << "reset " << seconds_since(answered) << " s after the answer";
        std::this_thread::sleep_for(25ms);
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(socket_error(fd), 0) << "reset at the end of the sending";
    close(fd);
}

// What a client sends after its answer is dropped up to a byte cap, then the
// connection ends; a client flooding it sees that after about the cap. Its
// own send buffer is kept small, so what else it got rid of is mostly what
// the server's receive queue held when it closed.
TEST_F(ServerEdges, AClientFloodingAfterItsAnswerIsCutAfterTheLingersByteCap) {
    constexpr size_t kFloodLimit = size_t{64} << 20;
    constexpr size_t kBytesOnTheWay = size_t{1} << 20;
    auto server = start([] { set_handler("/page", answer_page); });
    const int fd = connect_loopback(server->port(), 20s);
    ASSERT_GE(fd, 0);
    const timeval send_timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    const int send_buffer = 65536;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    ASSERT_TRUE(send_all(fd, "POST /page HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n"));
    bool orderly = false;
    EXPECT_EQ(read_until_close(fd, &orderly), kPage);
    EXPECT_TRUE(orderly);

    const std::string flood(65536, 'f');
    const auto started = Clock::now();
    size_t sent = 0;
    int error = 0;
    while (error == 0 && sent < kFloodLimit && seconds_since(started) < 10) {
        const ssize_t n = send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        if (n < 0 && errno != EINTR) error = errno;
    }
    close(fd);
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << "the flood ended with: " << std::strerror(error);
    EXPECT_GE(sent, kLingerMaxBytes);
    EXPECT_LT(sent, kLingerMaxBytes + kBytesOnTheWay) << "the flood was taken for " << sent << " bytes";
}

// A sysfs attribute reports 4096 bytes and has fewer: the header tells the
// reported size, the body is what the file gives, and the close follows at
// once instead of a wait for bytes that never come.
TEST_F(ServerEdges, AFileShorterThanItsReportedSizeIsAnsweredWithTheBytesItHasThenClosed) {
    constexpr off_t kReportedSize = 4096;
    const char *const candidates[] = {
        "/sys/kernel/mm/transparent_hugepage/enabled",
        "/sys/devices/system/cpu/online",
        "/sys/kernel/mm/transparent_hugepage/defrag",
        "/sys/devices/system/cpu/possible",
    };
    std::string source, content;
    for (const char *candidate : candidates) {
        struct stat info {};
        if (stat(candidate, &info) != 0 || info.st_size != kReportedSize) continue;
        content = parvel_test::read_file(candidate);
        if (!content.empty() && content.size() < static_cast<size_t>(kReportedSize)) {
            source = candidate;
            break;
        }
    }
    if (source.empty()) GTEST_SKIP() << "no readable sysfs file that reports more than it has";
    ASSERT_EQ(symlink(source.c_str(), (root_.path() + "/static/short.txt").c_str()), 0);

    auto server = start();
    const int fd = connect_loopback(server->port(), 5s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get("/static/short.txt")));
    bool orderly = false;
    const std::string reply = read_until_close(fd, &orderly);
    close(fd);
    EXPECT_TRUE(orderly) << "the answer did not end at once";
    EXPECT_EQ(reply, ok_header("text/plain", kReportedSize) + content);
    EXPECT_EQ(server->err(), "");
}

// sendfile refuses a file it cannot splice before it sends anything: the
// file is streamed through a buffer instead, whole. The next answer of the
// same file goes by sendfile again.
TEST_F(ServerEdges, AFileThatSendfileRefusesIsStreamedWhole) {
    const std::string file = patterned(200 * 1024);
    root_.write("static/patterned.bin", file);
    sendfile_refusal->refused = 0;
    sendfile_refusal->calls = 0;
    auto server = start([] { sendfile_refusal->armed = 1; });
    const std::string whole = ok_header("application/octet-stream", file.size()) + file;

    EXPECT_TRUE(server->exchange(get("/static/patterned.bin")).reply == whole) << "the streamed file differs";
    EXPECT_EQ(sendfile_refusal->refused.load(), 1);
    EXPECT_EQ(sendfile_refusal->calls.load(), 1);
    EXPECT_TRUE(server->exchange(get("/static/patterned.bin")).reply == whole) << "the sent file differs";
    EXPECT_GT(sendfile_refusal->calls.load(), 1);
    EXPECT_EQ(server->err(), "");
}

// Connections that arrive while a handler holds the thread wait in the
// listen backlog, all of them: each handshake completes at once, though
// nothing accepts, and each is answered once the thread is free. A connect
// the backlog could not hold would lose its SYN and wait for it to be sent
// again, a second later.
TEST_F(ServerEdges, ConnectionsArrivingWhileTheThreadIsHeldWaitInTheBacklog) {
    constexpr int kClients = 200;
    constexpr double kHandshakeWithin = 0.5;
    auto server = start([] {
        set_handler("/hold", hold_handler);
        set_handler("/page", answer_page);
    });
    const int holder = connect_loopback(server->port(), 20s);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(send_all(holder, get("/hold")));
    ASSERT_TRUE(server->wait_for_err("holding\n"));

    struct Client {
        int fd = -1;
        double connected_at = -1;
        bool done = false;
        std::string reply;
    };
    std::vector<Client> clients(kClients);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(server->port()));
    const auto started = Clock::now();
    for (Client &client : clients) {
        client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(client.fd, 0);
        const int result = connect(client.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }

    // Each sends its request once connected and reads until the server closes.
    const std::string request = get("/page");
    int open = kClients;
    while (open > 0 && seconds_since(started) < 10) {
        std::vector<pollfd> waits;
        std::vector<Client *> waiting;
        for (Client &client : clients) {
            if (client.done) continue;
            waits.push_back({client.fd, static_cast<short>(client.connected_at < 0 ? POLLOUT : POLLIN), 0});
            waiting.push_back(&client);
        }
        if (poll(waits.data(), waits.size(), 50) <= 0) continue;
        for (size_t i = 0; i < waits.size(); ++i) {
            Client &client = *waiting[i];
            if (waits[i].revents == 0) continue;
            if (client.connected_at < 0) {
                client.connected_at = seconds_since(started);
                client.done = socket_error(client.fd) != 0 || !send_all(client.fd, request);
            } else {
                char buffer[4096];
                const ssize_t n = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) client.reply.append(buffer, static_cast<size_t>(n));
                client.done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            }
            if (client.done) --open;
        }
    }
    int held = 0;
    int answered = 0;
    for (Client &client : clients) {
        held += client.connected_at >= 0 && client.connected_at < kHandshakeWithin ? 1 : 0;
        answered += client.done && client.reply == kPage ? 1 : 0;
        close(client.fd);
    }
    EXPECT_EQ(held, kClients) << "handshakes complete while the thread is held";
    EXPECT_EQ(answered, kClients) << "exact answers";
    EXPECT_NE(read_until_close(holder).find("held"), std::string::npos);
    close(holder);
    EXPECT_TRUE(server->alive());
}

// Bytes behind a whole head that the server never reads (a pipelined
// request): closing with them unread would reset the connection, so the
// close lingers and the client sees its answer end in an orderly close.
TEST_F(ServerEdges, PipelinedBytesBehindAWholeHeadEndInAnOrderlyClose) {
    auto server = start([] { set_handler("/page", answer_page); });
    std::string request = get("/page");
    while (request.size() < get("/page").size() + 8192) request += get("/page");
    const int fd = connect_loopback(server->port(), 20s);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    bool orderly = false;
    EXPECT_EQ(read_until_close(fd, &orderly), kPage);
    EXPECT_TRUE(orderly) << "the connection was reset";
    close(fd);
}

}  // namespace
