// How the server reads a head that arrives in pieces, with the server in a
// child process on loopback: a request line cut at every offset is waited
// for and answered, a cut line whose client closes gets the 400; with
// keep-alive on, pipelined requests cut by the read or split across writes
// are answered whole. Also the 405 page's bytes and the one line a second
// that tells how many connections a full table displaced.
#include "parvel_internal.h"
#include "answers.h"
#include "loopback_names.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using parvel_test::kBadRequestAnswer;

namespace {

constexpr int kKeptRequests = 1000;
constexpr int kKeptIdleMs = 20000;
constexpr int kPipelined = 100;

void answer_page(UrlParams *) { send_response("ok"); }
void answer_form(UrlParams *) { send_response("form"); }

const std::string kPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
const std::string kKeptPage = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 2\r\n"
                              "Connection: keep-alive\r\n\r\nok";

std::unique_ptr<ServerProcess> start(const TempDir &root, bool keep_alive) {
    auto server = std::make_unique<ServerProcess>(root.path(), [keep_alive] {
        set_handler("/pa", answer_page);
        set_route("POST", "/form", answer_form);
        if (keep_alive) parvel_set_keep_alive(kKeptRequests, kKeptIdleMs);
    });
    EXPECT_TRUE(server->started());
    return server;
}

size_t count_of(const std::string &text, const std::string &piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// Reads until want bytes came or the time is up.
std::string read_bytes(int fd, size_t want, std::chrono::seconds limit = 10s) {
    std::string got;
    char chunk[65536];
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

TEST(Framing, ARequestLineSplitAtEveryOffsetIsAnswered) {
    TempDir root;
    auto server = start(root, false);
    const std::string line = "GET /pa HTTP/1.1\r\nX: y";  // the 22 bytes cut, then the rest of the head
    ASSERT_EQ(line.size(), 22u);
    for (size_t cut = 1; cut < line.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const int fd = connect_loopback(server->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, line.substr(0, cut)));
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(send_all(fd, line.substr(cut) + "\r\n\r\n"));
        EXPECT_EQ(read_until_close(fd), kPage);
        close(fd);
    }
    EXPECT_EQ(server->err(), "");
    EXPECT_EQ(count_of(server->out(), "Accessing: /pa\n"), line.size() - 1);

    // A cut line whose client then closes gets the 400 as always.
    const int fd = connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /pa HTTP/1.1\r"));
    std::this_thread::sleep_for(20ms);
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_until_close(fd), kBadRequestAnswer);
    close(fd);
    EXPECT_TRUE(server->wait_for_err("No CRLF found.\n"));
    EXPECT_EQ(server->err(), "[ERROR] handle_client_connection: Invalid HTTP request: No CRLF found.\n");
}

// A line that can already be seen to be refused is not waited for.
TEST(Framing, ALineAlreadyRefusedIsAnsweredWithoutWaiting) {
    TempDir root;
    auto server = start(root, false);
    const std::string no_crlf = "[ERROR] handle_client_connection: Invalid HTTP request: No CRLF found.\n";
    const std::string pieces[] = {"GET /" + std::string(320, 'x'), "GET /pa HTTP/1.1\n", std::string("GET /\0", 6)};
    std::string expected;
    for (const std::string &piece : pieces) {
        SCOPED_TRACE(piece.substr(0, 12));
        const int fd = connect_loopback(server->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, piece));
        EXPECT_EQ(read_until_close(fd), kBadRequestAnswer);
        close(fd);
        expected += no_crlf;
        EXPECT_TRUE(server->wait_for_err(expected, 2s));
    }
    EXPECT_EQ(server->err(), expected);
}

TEST(Framing, PipelinedRequestsCutByTheReadOrSplitAcrossWritesAreAnsweredWhole) {
    TempDir root;
    auto server = start(root, true);
    const std::string get = "GET /pa HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: 1234567\r\n\r\n";
    ASSERT_EQ(get.size(), 53u);
    std::string all;
    for (int i = 0; i < kPipelined; ++i) all += get;
    const int fd = connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, all));
    std::string expected;
    for (int i = 0; i < kPipelined; ++i) expected += kKeptPage;
    EXPECT_EQ(read_bytes(fd, expected.size()), expected);

    // One request split across two writes, 300 ms apart, behind a whole one.
    ASSERT_TRUE(send_all(fd, get + get.substr(0, 30)));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(send_all(fd, get.substr(30)));
    EXPECT_EQ(read_bytes(fd, 2 * kKeptPage.size()), kKeptPage + kKeptPage);
    close(fd);
    EXPECT_EQ(server->err(), "");
    EXPECT_EQ(count_of(server->out(), "Accessing: /pa\n"), static_cast<size_t>(kPipelined + 2));
}

TEST(Framing, TheLibrarys405CarriesAPage) {
    TempDir root;
    auto server = start(root, false);
    const std::string header = "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Type: text/html; "
                               "charset=UTF-8\r\nContent-Length: 87\r\nConnection: close\r\n\r\n";
    const std::string body = "<h1>405 Method Not Allowed</h1><p>The requested method is not allowed for this URL.</p>";
    const auto got = server->exchange("GET /form HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(got.reply, header + body);
    EXPECT_EQ(got.err, "[WARNING] handle_client_connection: Method 'GET' not allowed for path '/form'. Sending 405 "
                       "Method Not Allowed.\n");
    EXPECT_EQ(server->exchange("HEAD /form HTTP/1.1\r\nHost: x\r\n\r\n").reply, header);
}

// Connections displaced by a full table are counted, not each told: far
// fewer lines than connections, their counts adding up.
TEST(Framing, DisplacedConnectionsAreToldInOneLineASecond) {
    constexpr int kBound = 8;
    constexpr int kFlood = 400;
    TempDir root;
    auto server = std::make_unique<ServerProcess>(root.path(), [] { server_tuning.max_waiting_connections = kBound; });
    ASSERT_TRUE(server->started());
    const auto started = std::chrono::steady_clock::now();
    std::vector<int> open;
    for (int i = 0; i < kFlood; ++i) {
        const int fd = connect_loopback(server->port());
        ASSERT_GE(fd, 0);
        open.push_back(fd);
        if (i % 100 == 99) std::this_thread::sleep_for(500ms);
    }
    // The probe is answered as ever.
    EXPECT_EQ(server->exchange("GET /nowhere HTTP/1.1\r\n\r\n").reply, parvel_test::kNotFoundAnswer);
    for (const int fd : open) close(fd);
    const double seconds = parvel_test::seconds_since(started);
    std::this_thread::sleep_for(1500ms);  // the last count is told
    const std::string err = server->err();
    const std::regex line_pattern(
        "\\[WARNING\\] parvel_run: Connection table full: ([0-9]+) waiting connections? closed to make room "
        "for new ones\\.\n");
    int lines = 0;
    int displaced = 0;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line_pattern); it != std::sregex_iterator(); ++it) {
        ++lines;
        displaced += std::stoi((*it)[1]);
    }
    // Beside them only the probe's line and those of the connections still
    // in the table when their clients closed without a word.
    std::string others = "[WARNING] handle_client_connection: No handler or static file found for path "
                         "'/nowhere'. Sending 404 Not Found.\n";
    for (int i = 0; i < kBound - 1; ++i) {
        others += "[ERROR] handle_client_connection: Invalid HTTP request: No CRLF found.\n";
    }
    EXPECT_EQ(std::regex_replace(err, line_pattern, ""), others);
    EXPECT_EQ(displaced, kFlood + 1 - kBound);
    EXPECT_LE(lines, static_cast<int>(seconds) + 2);
    EXPECT_GE(lines, 1);
}

}  // namespace
