// Answers drained on the serving loop, with the server in a child process on
// loopback: a client that stops reading a large answer (a static file, or a
// handler's page or status answer) holds no other client; one that stalls
// past the send time-out gets a failed send with its lines and an exact
// prefix of the answer, never a hole; one that reads slowly to the end gets
// all of it, an orderly close and its access line; the bytes kept for a
// client that goes away are given back; and once the bytes held for all
// connections reach their budget, answers are sent the blocking way and still
// arrive whole. Where a test waits for something that a held thread would
// never do, the wait is bounded, so a held thread shows as a failed check
// rather than a hung test.
#include "parvel_internal.h"
#include "answers.h"
#include "loopback_names.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The sanitizer's runtime has it; g++ ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using parvel_test::ok_header;

namespace {

// Far more than the socket buffers of both ends hold.
constexpr size_t kLargeAnswer = size_t{24} << 20;
constexpr size_t kLargeFile = size_t{16} << 20;
// Above a budget of 1 MiB, below the default one.
constexpr size_t kBudgetAnswer = size_t{4} << 20;
// A receive buffer of fixed size: the kernel does not grow it for a client
// that does not read, so the server's side fills within a few hundred KiB.
constexpr int kClientReceiveBuffer = 64 * 1024;

// Bytes 1 to 255 in an order that differs from place to place: no zero byte
// (so a page can carry them), and a lost, doubled or moved stretch shows.
std::string patterned(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(1 + (i * 31 + i / 4093) % 255);
    return data;
}

// Built once in the child before it serves, so an answer costs no
// allocation of the handler's own and the child's memory shows the server's.
const std::string &large_body() {
    static const std::string body = patterned(kLargeAnswer);
    return body;
}
const std::string &budget_body() {
    static const std::string body = patterned(kBudgetAnswer);
    return body;
}

void large_page(UrlParams *) { send_response(large_body().c_str()); }
void large_status(UrlParams *) {
    send_status_response(200, "application/octet-stream", large_body().data(), large_body().size());
}
void budget_status(UrlParams *) {
    send_status_response(200, "application/octet-stream", budget_body().data(), budget_body().size());
}
void small_page(UrlParams *) { send_response("small"); }

// The bytes the child's allocator has handed out and not had back: the
// sanitizer's count under the sanitizer (its quarantine keeps freed memory
// resident), else the C library's.
void allocated_bytes(UrlParams *) {
#if defined(__SANITIZE_ADDRESS__)
    const size_t in_use = __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 heap = mallinfo2();
    const size_t in_use = heap.uordblks + heap.hblkhd;
#endif
    send_response(std::to_string(in_use).c_str());
}

// Runs the leak checker in the serving child and answers what it found; the
// child never exits on its own, so this is where its leaks are seen.
void leak_check(UrlParams *) {
#if defined(__SANITIZE_ADDRESS__)
    send_response(__lsan_do_recoverable_leak_check() == 0 ? "no leaks" : "leaks");
#else
    send_response("no leak checker");
#endif
}

// What the leak check answers when it finds nothing.
std::string leak_check_expected() {
#if defined(__SANITIZE_ADDRESS__)
    return "no leaks";
#else
    return "no leak checker";
#endif
}

void register_handlers() {
    (void)large_body();
    (void)budget_body();
    set_handler("/large-page", large_page);
    set_handler("/large-status", large_status);
    set_handler("/budget-status", budget_status);
    set_handler("/small", small_page);
    set_handler("/allocated", allocated_bytes);
    set_handler("/leaks", leak_check);
}

std::string get(const std::string &target) { return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

const std::string kPageType = "text/html; charset=UTF-8";
const std::string kBinaryType = "application/octet-stream";
const std::string kSmallAnswer = ok_header(kPageType, 5) + "small";

// What the client got is the answer's start, nothing missing from it and
// nothing after its end ("" when it is).
std::string prefix_fault(const std::string &received, const std::string &header, const std::string &body) {
    if (received.size() < header.size()) return "only " + std::to_string(received.size()) + " bytes";
    if (received.compare(0, header.size(), header) != 0) return "another header: " + received.substr(0, header.size());
    const size_t body_bytes = received.size() - header.size();
    if (body_bytes > body.size()) return "bytes after the answer";
    for (size_t i = 0; i < body_bytes; ++i) {
        if (received[header.size() + i] != body[i]) return "the body differs at byte " + std::to_string(i);
    }
    return "";
}

size_t count_of(const std::string &text, const std::string &piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// Whether text shows up in what the child writes to stderr after its first
// `from` bytes, within the timeout.
bool wait_for_err_after(const ServerProcess &server, size_t from, const std::string &text,
                        std::chrono::milliseconds timeout = 10s) {
    const auto until = Clock::now() + timeout;
    do {
        const std::string err = server.err();
        if (err.size() > from && err.find(text, from) != std::string::npos) return true;
        std::this_thread::sleep_for(5ms);
    } while (Clock::now() < until);
    return false;
}

// VmRSS of a process in KiB, or -1.
long resident_kib(pid_t pid) {
    const std::string status = parvel_test::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// The body of an answer, after its empty line.
std::string body_of(const std::string &reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

// The three answers a client can stop reading.
struct LargeAnswer {
    const char *label;
    std::string target, header;
    const std::string *body;
};

class LoopAnswers : public ::testing::Test {
protected:
    void SetUp() override { root_.write("static/large.bin", file_); }

    std::unique_ptr<ServerProcess> start(std::function<void()> tuning = {}) {
        auto server = std::make_unique<ServerProcess>(root_.path(), [tuning] {
            if (tuning) tuning();
            register_handlers();
        });
        EXPECT_TRUE(server->started());
        return server;
    }

    std::vector<LargeAnswer> large_answers() const {
        return {
            {"a 16 MiB static file", "/static/large.bin", ok_header(kBinaryType, kLargeFile), &file_},
            {"a 24 MiB send_response", "/large-page", ok_header(kPageType, kLargeAnswer), &body_},
            {"a 24 MiB send_status_response", "/large-status", ok_header(kBinaryType, kLargeAnswer), &body_},
        };
    }

    TempDir root_;
    const std::string file_ = patterned(kLargeFile);
    const std::string body_ = patterned(kLargeAnswer);
};

// A client asks for a large answer and reads none of it; another client is
// answered meanwhile (given 5 s, half the default send time-out, within which
// a held thread never comes back), and no send has failed. Then the first
// client reads, and gets all of its answer.
TEST_F(LoopAnswers, ARequestIsAnsweredWhileAnotherClientStallsOnALargeAnswer) {
    auto server = start();
    for (const LargeAnswer &large : large_answers()) {
        SCOPED_TRACE(large.label);
        const int stalled = connect_loopback(server->port(), 20s, kClientReceiveBuffer);
        ASSERT_GE(stalled, 0);
        ASSERT_TRUE(send_all(stalled, get(large.target)));
        // The server has filled the socket and left what is left for later.
        std::this_thread::sleep_for(200ms);

        const std::string reply = parvel_test::http_exchange(server->port(), get("/small"), 5s);
        EXPECT_EQ(reply, kSmallAnswer) << "the other client was not answered while one stalled";
        EXPECT_EQ(server->err(), "");

        bool orderly = false;
        const std::string received = read_until_close(stalled, &orderly);
        close(stalled);
        EXPECT_EQ(received.size(), large.header.size() + large.body->size());
        EXPECT_EQ(prefix_fault(received, large.header, *large.body), "");
        EXPECT_TRUE(orderly);
    }
}

// A reader that stops, or reads too slowly to finish by the deadline: the
// send fails with its sender's lines, and what did arrive is an exact prefix.
TEST_F(LoopAnswers, AReaderStalledPastTheSendTimeoutGetsAFailedSendAndAPrefixNeverAHole) {
    auto server = start([] {
        server_tuning.client_timeout_ms = 1000;
        server_tuning.connection_deadline_ms = 3000;
    });
    const std::string page_failure =
        "Error sending HTML body: Resource temporarily unavailable\n"
        "[ERROR] send_response: Failed to send HTML body.\n";
    const std::string status_failure =
        "Error sending response body: Resource temporarily unavailable\n"
        "[ERROR] send_status_response: Failed to send response body.\n";
    const struct {
        const char *label;
        std::string target, header, failure;
        bool reads_slowly;  // else it stops after its first 64 KiB
    } rows[] = {
        {"send_response, the client stops", "/large-page", ok_header(kPageType, kLargeAnswer), page_failure, false},
        {"send_response, the client trickles", "/large-page", ok_header(kPageType, kLargeAnswer), page_failure, true},
        {"send_status_response, the client stops", "/large-status", ok_header(kBinaryType, kLargeAnswer),
         status_failure, false},
        {"send_status_response, the client trickles", "/large-status", ok_header(kBinaryType, kLargeAnswer),
         status_failure, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        const size_t err_before = server->err().size();
        const int fd = connect_loopback(server->port(), 20s, kClientReceiveBuffer);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, get(row.target)));
        std::string received(64 * 1024, '\0');
        const ssize_t first = recv(fd, received.data(), received.size(), MSG_WAITALL);
        received.resize(first > 0 ? static_cast<size_t>(first) : 0);
        // 64 KiB every 50 ms: some 4 MiB by the 3 s deadline, far from 24.
        const auto until = Clock::now() + 10s;
        char chunk[64 * 1024];
        while (server->err().find(row.failure, err_before) == std::string::npos && Clock::now() < until) {
            if (row.reads_slowly) {
                const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n > 0) received.append(chunk, static_cast<size_t>(n));
            }
            std::this_thread::sleep_for(50ms);
        }
        received += read_until_close(fd);
        close(fd);
        EXPECT_EQ(server->err().substr(err_before), row.failure);
        EXPECT_LT(received.size(), row.header.size() + body_.size());
        EXPECT_EQ(prefix_fault(received, row.header, body_), "");
    }
    EXPECT_EQ(server->exchange(get("/small")).reply, kSmallAnswer);
}

// 256 KiB every 50 ms: the 24 MiB take some five seconds, within the
// default deadline, and the access line is written once all of it went out.
TEST_F(LoopAnswers, ASlowReaderThatReadsToTheEndGetsTheWholeAnswerAndItsAccessLine) {
    auto server = start([] { parvel_set_access_log(PARVEL_ACCESS_LOG_COMBINED); });
    const int fd = connect_loopback(server->port(), 20s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get("/large-status")));
    const std::string header = ok_header(kBinaryType, kLargeAnswer);
    std::string received;
    std::vector<char> chunk(256 * 1024);
    bool ended = false;
    bool orderly = false;
    const auto until = Clock::now() + 25s;
    while (!ended && Clock::now() < until) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 1000) > 0) {
            const ssize_t n = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n > 0) {
                received.append(chunk.data(), static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ended = true;
                orderly = n == 0;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    close(fd);
    EXPECT_TRUE(ended) << received.size() << " bytes by the end of the wait";
    EXPECT_TRUE(orderly);
    EXPECT_EQ(received.size(), header.size() + body_.size());
    EXPECT_EQ(prefix_fault(received, header, body_), "");
    EXPECT_EQ(server->err(), "");
    EXPECT_TRUE(server->wait_for_out("\" 200 "));
    const std::string out = server->out();
    const std::string access = out.substr(out.find('\n') + 1);  // after the banner
    EXPECT_TRUE(std::regex_match(access,
                                 std::regex("127\\.0\\.0\\.1 - - \\[[^\\]]+\\] \"GET /large-status HTTP/1\\.1\" "
                                            "200 25165824 \"-\" \"-\"\n")))
        << access;
}

// Clients that ask for a 24 MiB answer, read 64 KiB of it and reset, one
// after another: each send fails with its lines, the server serves on, and
// what was kept for them is given back. After twenty of them the child's
// allocator holds about what it held after the first two, and so does its
// resident size (the first two leave the C library's heap at the size it
// keeps for answers this large; the sanitizer's quarantine keeps freed memory
// resident, so under it the allocator's count alone is compared); the leak
// checker, where there is one, finds nothing.
TEST_F(LoopAnswers, TheAnswerKeptForAClientThatGoesIsGivenBack) {
    auto server = start();
    constexpr int kWarmUp = 2;
    constexpr int kClients = 20;
    constexpr long kMarginKib = 16 * 1024;
    const std::string tagged = "[ERROR] send_status_response: Failed to send response body.\n";
    const auto go_away_after_a_little = [&] {
        const size_t err_before = server->err().size();
        const int fd = connect_loopback(server->port(), 20s, kClientReceiveBuffer);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, get("/large-status")));
        char start_of_answer[64 * 1024];
        ASSERT_GT(recv(fd, start_of_answer, sizeof start_of_answer, MSG_WAITALL), 0);
        close_with_reset(fd);
        ASSERT_TRUE(wait_for_err_after(*server, err_before, tagged));
        EXPECT_EQ(server->exchange(get("/small")).reply, kSmallAnswer);
    };
    struct Memory {
        long allocated_kib, resident_kib;
    };
    const auto memory = [&] {
        const std::string allocated = body_of(server->exchange(get("/allocated")).reply);
        return Memory{std::strtol(allocated.c_str(), nullptr, 10) / 1024, resident_kib(server->pid())};
    };

    for (int i = 0; i < kWarmUp; ++i) go_away_after_a_little();
    const Memory before = memory();
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        go_away_after_a_little();
    }
    const Memory after = memory();

    const std::string err = server->err();
    constexpr size_t kFailedSends = kWarmUp + kClients;
    EXPECT_EQ(count_of(err, tagged), kFailedSends);
    EXPECT_EQ(count_of(err, "Error sending response body: Broken pipe\n" + tagged) +
                  count_of(err, "Error sending response body: Connection reset by peer\n" + tagged),
              kFailedSends)
        << err;
    // valgrind's own heap stands in for the child's.
    if (std::getenv("PARVEL_UNDER_VALGRIND") == nullptr) {
        EXPECT_GT(before.allocated_kib, 0);
        EXPECT_LT(after.allocated_kib, before.allocated_kib + kMarginKib)
            << "KiB allocated after the first clients " << before.allocated_kib << ", after " << kClients
            << " more " << after.allocated_kib;
#if !defined(__SANITIZE_ADDRESS__)
        EXPECT_GT(before.resident_kib, 0);
        EXPECT_LT(after.resident_kib, before.resident_kib + kMarginKib)
            << "KiB resident after the first clients " << before.resident_kib << ", after " << kClients
            << " more " << after.resident_kib;
#endif
    }
    EXPECT_EQ(body_of(server->exchange(get("/leaks")).reply), leak_check_expected());
    ASSERT_TRUE(server->alive());
    const int status = server->stop();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
}

// With a budget of 1 MiB, two clients stall on 4 MiB answers for a second:
// the answers go out the blocking way, each within its send time-out, and
// arrive whole once the clients read.
TEST_F(LoopAnswers, PastTheBudgetAnswersAreSentTheBlockingWayAndArriveWhole) {
    auto server = start([] {
        server_tuning.client_timeout_ms = 5000;
        server_tuning.connection_deadline_ms = 15000;
        server_tuning.held_bytes_budget = 1 << 20;
    });
    const std::string body = patterned(kBudgetAnswer);
    const std::string whole = ok_header(kBinaryType, body.size()) + body;
    constexpr int kClients = 2;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        fds.push_back(connect_loopback(server->port(), 20s, kClientReceiveBuffer));
        ASSERT_GE(fds.back(), 0);
        ASSERT_TRUE(send_all(fds.back(), get("/budget-status")));
    }
    std::this_thread::sleep_for(1s);
    std::vector<std::string> received(kClients);
    std::vector<char> orderly(kClients, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < kClients; ++i) {
        readers.emplace_back([&, i] {
            bool clean = false;
            received[i] = read_until_close(fds[i], &clean);
            orderly[i] = clean;
        });
    }
    for (std::thread &t : readers) t.join();
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        close(fds[i]);
        EXPECT_EQ(received[i].size(), whole.size());
        EXPECT_TRUE(received[i] == whole);
        EXPECT_TRUE(orderly[i]);
    }
    EXPECT_EQ(server->err(), "");
    EXPECT_EQ(server->exchange(get("/small")).reply, kSmallAnswer);
}

}  // namespace
