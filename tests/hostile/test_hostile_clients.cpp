// Hostile clients against the running server (a child process on loopback):
// random bytes, truncated and oversized requests, zero bytes, resets in the
// middle of a download, half-closed sockets, an idle and a stalled client,
// and thousands of rapid connections. Every phase is bounded in count, and
// every client socket has a receive timeout. Afterwards the server must answer
// a normal request byte for byte as before, hold exactly the descriptors it
// held before, and not have grown in resident memory beyond noise.
#include "parvel.h"
#include "parvel_internal.h"
#include "answers.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using parvel_test::close_with_reset;
using parvel_test::connect_loopback;
using parvel_test::http_exchange;
using parvel_test::read_until_close;
using parvel_test::send_all;

constexpr int kRandomClients = 400;
constexpr size_t kMaxRandomBytes = 6000;
constexpr int kRepeatsPerShape = 20;
constexpr int kOversizedClients = 50;
constexpr int kResetDownloads = 20;
constexpr int kResetBeforeSending = 200;
constexpr int kHalfClosedClients = 50;
constexpr int kRapidRequests = 3000;
constexpr int kRapidConnectCloses = 1000;
// Bigger than the loopback socket buffers of both ends together, so a reader
// that stops reading stalls the server's sends.
constexpr size_t kBigFileBytes = size_t{32} << 20;
// The server's client time-out, lowered from its 10 s (the storm's idle and
// stalled clients would each wait it out): an idle client is given 2 s, and
// a stalled one 2 s per send call: a call that moves any bytes in that time
// returns short and the rest waits again, so a stall costs a round or two
// before a send fails (never more than the 30 s deadline of a connection).
// Clients queued behind one allow themselves well over that.
constexpr int kClientTimeoutMs = 2000;
constexpr auto kPatientClient = std::chrono::seconds(120);
// Resident memory may move by a few pages (stdio, the allocator's trim);
// growth proportional to the thousands of requests would be far larger.
constexpr long kRssNoiseKiB = 1024;

using parvel_test::kBadRequestAnswer;
using parvel_test::kNotFoundAnswer;

bool under_memory_tool() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    // valgrind runs of the suite set this; its allocator changes resident memory.
    return std::getenv("PARVEL_UNDER_VALGRIND") != nullptr;
#endif
}

// The length of the request text the handler saw, as decimal text.
void echo_length_handler(UrlParams *) {
    send_response(std::to_string(std::strlen(current_request_buffer)).c_str());
}

void hello_handler(UrlParams *params) {
    set_cookie("visit", "1", nullptr, "/", true, false);
    std::string page = "<p>hello";
    for (int i = 0; i < params->count; ++i) page += std::string(" ") + params->params[i].key + "=" + params->params[i].value;
    page += "</p>";
    send_response(page.c_str());
}

void register_handlers() {
    set_handler("/echo", echo_length_handler);
    set_handler("/hello", hello_handler);
}

int count_descriptors(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

long resident_kib(pid_t pid) {
    const std::string status = parvel_test::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

class HostileClients : public ::testing::Test {
protected:
    void SetUp() override {
        site_.write("static/big.bin", std::string(kBigFileBytes, 'B'));
        site_.write("static/small.txt", "small\n");
        server_ = std::make_unique<parvel_test::ServerProcess>(site_.path(), [] {
            server_tuning.client_timeout_ms = kClientTimeoutMs;
            register_handlers();
        });
        ASSERT_TRUE(server_->started());
    }

    int port() const { return server_->port(); }
    // The client shuts its sending side down after the request, so a head
    // that never ends is served as it stands at once, not at its time-out.
    std::string exchange(std::string_view request) {
        ++requests_;
        const int fd = connect_loopback(port());
        if (fd < 0) return "<connect failed>";
        send_all(fd, request);
        shutdown(fd, SHUT_WR);
        std::string reply = read_until_close(fd);
        close(fd);
        return reply;
    }

    // One request of every kind, so the code and data those paths touch are
    // resident before the measurements.
    void warm_up() {
        normal_reply_ = exchange("GET /hello?a=1 HTTP/1.1\r\n\r\n");
        EXPECT_EQ(exchange("GET /nowhere HTTP/1.1\r\n\r\n"), kNotFoundAnswer);
        EXPECT_EQ(exchange("GET /index"), kBadRequestAnswer);
        EXPECT_EQ(exchange("GET /static/small.txt HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_EQ(exchange("GET /static/../x HTTP/1.1\r\n\r\n"), parvel_test::kForbiddenAnswer);
        reset_during_download();
        // The download drains beside the other connections: its end (a failed
        // send) is what says its socket and its file are closed.
        EXPECT_TRUE(server_->wait_for_err("[ERROR] serve_static_file: Failed to send", kPatientClient));
    }

    void random_bytes() {
        std::mt19937 rng(20261220);
        // At least one byte: a client that sends nothing is the idle case below.
        std::uniform_int_distribution<size_t> length(1, kMaxRandomBytes);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < kRandomClients; ++i) {
            std::string junk(length(rng), '\0');
            for (char &c : junk) c = static_cast<char>(byte(rng));
            const std::string reply = exchange(junk);
            // Whatever the bytes, the answer is one of the server's own or none.
            if (!reply.empty()) {
                EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply.substr(0, 80);
            }
        }
    }

    void truncated_and_malformed_lines() {
        const struct {
            std::string request, reply;
        } shapes[] = {
            {"G", kBadRequestAnswer},
            {"GET", kBadRequestAnswer},
            {"GET /hello", kBadRequestAnswer},
            {"GET /hello HTTP/1.1", kBadRequestAnswer},
            {"GET /hello HTTP/1.1\n\n", kBadRequestAnswer},
            {"GET /hello HTTP/1.1\r", kBadRequestAnswer},
            {"\r\n", kBadRequestAnswer},
            {"GET /hello\r\n\r\n", kBadRequestAnswer},
            {"GET /" + std::string(400, 'x') + " HTTP/1.1\r\n\r\n", kBadRequestAnswer},
            {"GET /hello\0 HTTP/1.1\r\n\r\n"s, kBadRequestAnswer},
        };
        for (const auto &shape : shapes) {
            for (int i = 0; i < kRepeatsPerShape; ++i) EXPECT_EQ(exchange(shape.request), shape.reply);
        }
        // A zero byte in a field is refused; one after the head cuts the
        // stored request there.
        const std::string in_field = "GET /echo HTTP/1.1\r\nX: a\0bbbbbbbb\r\n\r\n"s;
        const std::string cut = "GET /echo HTTP/1.1\r\nX: a\r\n\r\n\0bbbbbbbb"s;
        for (int i = 0; i < kRepeatsPerShape; ++i) {
            EXPECT_EQ(exchange(in_field), kBadRequestAnswer);
            EXPECT_NE(exchange(cut).find("\r\n\r\n28"), std::string::npos);
        }
    }

    void oversized_requests() {
        std::string request = "GET /echo HTTP/1.1\r\nX-Pad: ";
        request += std::string(2 * REQUEST_BUFFER_SIZE - request.size(), 'p');
        for (int i = 0; i < kOversizedClients; ++i) {
            // Only the first 4095 bytes are read; the reply may be cut short by
            // the reset that closing on unread bytes sends, never be different.
            const std::string reply = exchange(request);
            if (!reply.empty()) {
                EXPECT_NE(reply.find("\r\n\r\n4095"), std::string::npos) << reply.substr(0, 120);
            }
        }
    }

    // Reads the start of a big download, then resets the connection.
    void reset_during_download() {
        ++requests_;
        int fd = connect_loopback(port(), kPatientClient);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET /static/big.bin HTTP/1.1\r\n\r\n"));
        char start[4096];
        EXPECT_GT(recv(fd, start, sizeof start, MSG_WAITALL), 0);
        close_with_reset(fd);
    }

    void resets() {
        for (int i = 0; i < kResetDownloads; ++i) reset_during_download();
        for (int i = 0; i < kResetBeforeSending; ++i) {
            ++requests_;
            int fd = connect_loopback(port());
            ASSERT_GE(fd, 0);
            close_with_reset(fd);
        }
    }

    void half_closed() {
        for (int i = 0; i < kHalfClosedClients; ++i) {
            ++requests_;
            int fd = connect_loopback(port());
            ASSERT_GE(fd, 0);
            send_all(fd, "GET /hello?a=1 HTTP/1.1\r\n\r\n");
            shutdown(fd, SHUT_WR);
            EXPECT_EQ(read_until_close(fd), normal_reply_);
            close(fd);

            ++requests_;
            fd = connect_loopback(port());
            ASSERT_GE(fd, 0);
            shutdown(fd, SHUT_WR);  // nothing sent: the read sees end of stream
            EXPECT_EQ(read_until_close(fd), kBadRequestAnswer);
            close(fd);
        }
    }

    // An idle client waits beside the others until its receive timeout; a
    // client that stops reading a download waits beside them until its send
    // timeout, while the others are served.
    void idle_and_stalled() {
        ++requests_;
        int idle = connect_loopback(port(), kPatientClient);
        ASSERT_GE(idle, 0);
        EXPECT_EQ(http_exchange(port(), "GET /nowhere HTTP/1.1\r\n\r\n", kPatientClient), kNotFoundAnswer);
        ++requests_;
        EXPECT_EQ(read_until_close(idle), "");
        close(idle);
        EXPECT_TRUE(server_->wait_for_err("read failed: Resource temporarily unavailable\n"
                                          "[ERROR] handle_client_connection: Failed to read from client socket.\n"));

        ++requests_;
        // The smallest receive buffer stalls the server's sends at once,
        // whatever the kernel's buffer tuning.
        int stalled = connect_loopback(port(), std::chrono::seconds(10), 1);
        ASSERT_GE(stalled, 0);
        ASSERT_TRUE(send_all(stalled, "GET /static/big.bin HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(http_exchange(port(), "GET /nowhere HTTP/1.1\r\n\r\n", kPatientClient), kNotFoundAnswer);
        ++requests_;
        EXPECT_TRUE(server_->wait_for_err("Error sending static file content: Resource temporarily unavailable\n"
                                          "[ERROR] serve_static_file: Failed to send content for 'static/big.bin'.\n",
                                          kPatientClient));
        close(stalled);
    }

    void rapid_connections() {
        for (int i = 0; i < kRapidRequests; ++i) {
            const std::string reply = exchange("GET /hello?a=1 HTTP/1.1\r\n\r\n");
            if (reply != normal_reply_) {
                ADD_FAILURE() << "request " << i << ": " << reply.substr(0, 120);
                return;
            }
        }
        for (int i = 0; i < kRapidConnectCloses; ++i) {
            ++requests_;
            int fd = connect_loopback(port());
            ASSERT_GE(fd, 0);
            close(fd);
        }
    }

    parvel_test::TempDir site_;
    std::unique_ptr<parvel_test::ServerProcess> server_;
    std::string normal_reply_;
    long requests_ = 0;
};

TEST_F(HostileClients, ServerKeepsServingWithItsDescriptorsAndMemory) {
    warm_up();
    ASSERT_EQ(normal_reply_.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << normal_reply_;
    ASSERT_NE(normal_reply_.find("Set-Cookie: visit=1; Path=/; HttpOnly\r\n"), std::string::npos);
    ASSERT_TRUE(normal_reply_.ends_with("\r\n\r\n<p>hello a=1</p>")) << normal_reply_;
    // Let the warm-up's last connection finish before measuring.
    EXPECT_EQ(exchange("GET /nowhere HTTP/1.1\r\n\r\n"), kNotFoundAnswer);
    const pid_t pid = server_->pid();
    const int fds_before = count_descriptors(pid);
    const long rss_before = resident_kib(pid);
    ASSERT_GT(fds_before, 0);
    ASSERT_GT(rss_before, 0);

    {
        SCOPED_TRACE("random bytes");
        random_bytes();
    }
    {
        SCOPED_TRACE("truncated and malformed request lines, zero bytes");
        truncated_and_malformed_lines();
    }
    {
        SCOPED_TRACE("requests of more than 4095 bytes");
        oversized_requests();
    }
    {
        SCOPED_TRACE("resets");
        resets();
    }
    {
        SCOPED_TRACE("half-closed sockets");
        half_closed();
    }
    {
        SCOPED_TRACE("idle and stalled clients");
        idle_and_stalled();
    }
    {
        SCOPED_TRACE("rapid connections");
        rapid_connections();
    }

    // The storm is over: the answer to a normal request is exactly what it was.
    EXPECT_EQ(exchange("GET /hello?a=1 HTTP/1.1\r\n\r\n"), normal_reply_);
    EXPECT_EQ(exchange("GET /nowhere HTTP/1.1\r\n\r\n"), kNotFoundAnswer);
    ASSERT_TRUE(server_->alive());
    const int fds_after = count_descriptors(pid);
    const long rss_after = resident_kib(pid);
    std::printf("storm: %ld connections; server descriptors %d before, %d after; resident %ld KiB before, %ld KiB after\n",
                requests_, fds_before, fds_after, rss_before, rss_after);
    RecordProperty("connections", static_cast<int>(requests_));
    EXPECT_EQ(fds_after, fds_before);
    if (!under_memory_tool()) {
        EXPECT_LE(rss_after - rss_before, kRssNoiseKiB);
    }
}

}  // namespace
