// Request bodies on the serving loop, with the server in a child process on
// loopback: a body that trickles in holds no other client, bodies from empty
// to one byte past the 1 MiB limit, bodies that arrive a byte at a time,
// clients that close or reset in the middle of their body, the interim
// 100 Continue before the body is sent, and bodies that wait their turn once
// the bytes held for all connections reach their budget. Where a test waits
// for something that a held thread would never do, the wait is bounded and
// the client goes on afterwards, so a held thread shows as a failed check
// rather than a hung test.
#include "parvel_internal.h"
#include "loopback_names.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBodyLimit = 1048576;

// The status a refused body is answered with, as an application would pick it.
int status_for_refusal(BodyStatus status) {
    switch (status) {
    case BODY_STATUS_TOO_LARGE:
        return 413;
    case BODY_STATUS_MALFORMED:
        return 400;
    case BODY_STATUS_TIMED_OUT:
        return 408;
    default:
        return 500;
    }
}

std::string refusal_text(BodyStatus status) { return "no body (status " + std::to_string(status) + ")"; }

// Echoes the body byte for byte. A refusal is written to stderr (so a test
// sees that the handler ran even for a client that is gone) and answered,
// unless the client is gone.
void echo_handler(UrlParams *) {
    size_t length = 0;
    char *body = get_body(&length);
    if (body != nullptr) {
        send_status_response(200, "application/octet-stream", body, length);
        std::free(body);
        return;
    }
    const BodyStatus status = get_body_status();
    std::fprintf(stderr, "echo: %s\n", refusal_text(status).c_str());
    if (status == BODY_STATUS_CLIENT_GONE) return;
    const std::string text = refusal_text(status);
    send_status_response(status_for_refusal(status), "text/plain", text.data(), text.size());
}

void small_handler(UrlParams *) { send_response("small"); }

void register_handlers() {
    set_handler("/echo", echo_handler);
    set_handler("/small", small_handler);
}

std::string post(const std::string &fields, const std::string &body = "") {
    return "POST /echo HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n" + body;
}

std::string content_length(size_t length) { return "Content-Length: " + std::to_string(length) + "\r\n"; }

const std::string kChunked = "Transfer-Encoding: chunked\r\n";

std::string get(const std::string &target) { return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

std::string answer(const std::string &status_line, const std::string &type, const std::string &body) {
    return "HTTP/1.1 " + status_line + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string echo_answer(const std::string &body) { return answer("200 OK", "application/octet-stream", body); }

// Bytes 0 to 250 over and over from a start of choice: every byte value but
// the last few, zero included, so a lost, doubled or moved stretch shows.
std::string patterned(size_t length, size_t start = 0) {
    std::string body(length, '\0');
    for (size_t i = 0; i < length; ++i) body[i] = static_cast<char>((start + i) % 251);
    return body;
}

const std::string kKibFile = patterned(1024, 7);
const std::string kKibAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1024\r\n"
                               "Connection: close\r\n\r\n" +
                               kKibFile;
const std::string kSmallAnswer = answer("200 OK", "text/html; charset=UTF-8", "small");

// Each write of the client leaves as a segment of its own.
void send_segments_at_once(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Whether text shows up in what the child writes to stderr after its first
// `from` bytes, within 10 s.
bool wait_for_err_after(const ServerProcess &server, size_t from, const std::string &text) {
    const auto until = Clock::now() + 10s;
    do {
        const std::string err = server.err();
        if (err.size() > from && err.find(text, from) != std::string::npos) return true;
        std::this_thread::sleep_for(5ms);
    } while (Clock::now() < until);
    return false;
}

class LoopBodies : public ::testing::Test {
protected:
    void SetUp() override { root_.write("static/kib.bin", kKibFile); }

    std::unique_ptr<ServerProcess> start(std::function<void()> tuning = {}) {
        auto server = std::make_unique<ServerProcess>(root_.path(), [tuning] {
            if (tuning) tuning();
            register_handlers();
        });
        EXPECT_TRUE(server->started());
        return server;
    }

    TempDir root_;
};

// While one client trickles its body, others are answered: the trickle goes
// on until the other answer is in (at most 50 bytes, 5 s), and only then does
// the rest of the body follow. A thread held by the body answers the other
// client only after the whole body, and the check of "answered mid-body" fails.
TEST_F(LoopBodies, ARequestIsAnsweredWhileAnotherConnectionTricklesItsBody) {
    // A stalled body is given long, so the bound of the test comes first.
    auto server = start([] { server_tuning.client_timeout_ms = 5000; });
    constexpr size_t kTrickleBound = 50;
    const std::string body = patterned(1000, 3);
    const struct {
        const char *label;
        std::string request, reply;
    } others[] = {
        {"a 1 KiB static file", get("/static/kib.bin"), kKibAnswer},
        {"a small handler", get("/small"), kSmallAnswer},
    };
    for (const auto &other : others) {
        SCOPED_TRACE(other.label);
        const int trickler = connect_loopback(server->port(), 30s);
        ASSERT_GE(trickler, 0);
        send_segments_at_once(trickler);
        ASSERT_TRUE(send_all(trickler, post(content_length(body.size())) + body.substr(0, 1)));
        size_t sent = 1;

        std::atomic<bool> answered{false};
        std::string reply;
        std::thread asker([&] {
            reply = parvel_test::http_exchange(server->port(), other.request, 20s);
            answered = true;
        });
        bool sent_all = true;
        while (!answered && sent < kTrickleBound && sent_all) {
            std::this_thread::sleep_for(100ms);
            sent_all = send_all(trickler, body.substr(sent, 1));
            ++sent;
        }
        const bool answered_mid_body = answered;
        sent_all = sent_all && send_all(trickler, body.substr(sent));
        bool orderly = false;
        const std::string echo = read_until_close(trickler, &orderly);
        close(trickler);
        asker.join();

        EXPECT_TRUE(sent_all);
        EXPECT_TRUE(answered_mid_body) << "the other client was answered only after " << sent
                                       << " body bytes had trickled in";
        EXPECT_EQ(reply, other.reply);
        EXPECT_EQ(echo, echo_answer(body));
        EXPECT_TRUE(orderly);
    }
    EXPECT_EQ(server->err(), "");
}

TEST_F(LoopBodies, BodiesUpToTheLimitAreEchoedAndOneByteOverIsRefused) {
    auto server = start();
    const std::string limit = patterned(kBodyLimit);
    const std::string too_large = refusal_text(BODY_STATUS_TOO_LARGE);
    const struct {
        const char *label;
        std::string request, reply, err;
    } rows[] = {
        {"empty", post(content_length(0)), echo_answer(""), ""},
        {"one byte", post(content_length(1), std::string(1, '\0')), echo_answer(std::string(1, '\0')), ""},
        {"exactly the limit", post(content_length(kBodyLimit), limit), echo_answer(limit), ""},
        // Refused from the head alone: the client's first kilobyte is never read as a body.
        {"one byte over", post(content_length(kBodyLimit + 1), limit.substr(0, 1024)),
         answer("413 Content Too Large", "text/plain", too_large),
         "[ERROR] get_body: Body of 1048577 bytes exceeds the limit of 1048576 bytes.\necho: " + too_large + "\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        const ServerProcess::Exchange exchange = server->exchange(row.request);
        EXPECT_TRUE(exchange.reply == row.reply) << "a reply of " << exchange.reply.size() << " bytes, "
                                                 << row.reply.size() << " expected";
        EXPECT_EQ(exchange.err, row.err);
    }
}

// Every byte of the request after the given point in a write of its own,
// a couple of milliseconds apart (a hundred bytes at most).
TEST_F(LoopBodies, BodiesArrivingAByteAtATimeAreReadWhole) {
    auto server = start();
    const struct {
        const char *label;
        std::string request;
        size_t whole_first;  // bytes sent in one write before the trickle
        std::string body;
    } rows[] = {
        {"Content-Length", post(content_length(12), "hello, world"), post(content_length(12)).size(),
         "hello, world"},
        {"chunked", post(kChunked, "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n"), post(kChunked).size(),
         "hello, world"},
        {"chunked with an extension and a trailer",
         post(kChunked, "5;name=value\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n"), post(kChunked).size(), "hello"},
        // A request line must come whole in the first read; the fields may trickle.
        {"fields and body", post(content_length(6), std::string("a\0b\r\nc", 6)),
         std::string("POST /echo HTTP/1.1\r\n").size(), std::string("a\0b\r\nc", 6)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        const int fd = connect_loopback(server->port(), 20s);
        ASSERT_GE(fd, 0);
        send_segments_at_once(fd);
        ASSERT_TRUE(send_all(fd, row.request.substr(0, row.whole_first)));
        for (size_t i = row.whole_first; i < row.request.size(); ++i) {
            std::this_thread::sleep_for(2ms);
            ASSERT_TRUE(send_all(fd, row.request.substr(i, 1)));
        }
        EXPECT_EQ(read_until_close(fd), echo_answer(row.body));
        close(fd);
    }
    EXPECT_EQ(server->err(), "");
}

// Three of ten body bytes, then the client goes: the handler runs and its
// get_body reports the client gone, with its one line and no line of a failed
// read; the next client is served.
TEST_F(LoopBodies, AClientThatClosesOrResetsMidBodyStillHasItsHandlerRun) {
    auto server = start();
    const std::string gone = "[ERROR] get_body: Client closed the connection after 3 of 10 body bytes.\n"
                             "echo: " +
                             refusal_text(BODY_STATUS_CLIENT_GONE) + "\n";
    const struct {
        const char *label;
        bool reset;
    } rows[] = {{"closes", false}, {"resets", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        const size_t err_before = server->err().size();
        const int fd = connect_loopback(server->port(), 20s);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, post(content_length(10), "abc")));
        // The server reads what came before the reset discards the connection.
        std::this_thread::sleep_for(100ms);
        if (row.reset) {
            close_with_reset(fd);
        } else {
            close(fd);
        }
        EXPECT_TRUE(wait_for_err_after(*server, err_before, gone));
        EXPECT_EQ(server->err().substr(err_before), gone);
        EXPECT_EQ(server->exchange(post(content_length(2), "ok")).reply, echo_answer("ok"));
    }
    EXPECT_EQ(server->err().find("recv failed"), std::string::npos);
}

// The client sends its body only once it has the interim answer, as a
// client that asked for it may.
TEST_F(LoopBodies, AClientThatExpects100ContinueSendsItsBodyAfterTheInterimAnswer) {
    auto server = start();
    const std::string expect = "Expect: 100-continue\r\n";
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const struct {
        const char *label;
        std::string head, body_on_the_wire, body;
    } rows[] = {
        {"Content-Length", post(expect + content_length(11)), "hello world", "hello world"},
        {"chunked", post(expect + kChunked), "b\r\nhello world\r\n0\r\n\r\n", "hello world"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        const int fd = connect_loopback(server->port(), 10s);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, row.head));
        std::string first(interim.size(), '\0');
        const ssize_t got = recv(fd, first.data(), first.size(), MSG_WAITALL);
        first.resize(got > 0 ? static_cast<size_t>(got) : 0);
        EXPECT_EQ(first, interim);
        ASSERT_TRUE(send_all(fd, row.body_on_the_wire));
        EXPECT_EQ(read_until_close(fd), echo_answer(row.body));
        close(fd);
    }
    EXPECT_EQ(server->err(), "");
}

// With room for one 50 KiB body at a time, four clients send theirs slowly;
// each holds back its last byte until a small static request has been
// answered (at most 5 s). Every body is then read and echoed exactly.
TEST_F(LoopBodies, PastTheBudgetBodiesWaitTheirTurnAndOthersAreStillAnswered) {
    auto server = start([] {
        server_tuning.client_timeout_ms = 5000;
        server_tuning.held_bytes_budget = 64 * 1024;
    });
    constexpr int kSenders = 4;
    constexpr size_t kBodySize = 50 * 1024;
    constexpr size_t kPiece = 5 * 1024;
    constexpr auto kHoldBound = 5s;
    std::atomic<bool> static_answered{false};
    std::atomic<int> started{0};
    struct Sender {
        std::string body, echo;
        bool saw_the_answer = false;
        bool orderly = false;
    };
    std::vector<Sender> senders(kSenders);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSenders; ++i) {
        senders[i].body = patterned(kBodySize, static_cast<size_t>(i) * 61);
        threads.emplace_back([&, i] {
            Sender &s = senders[i];
            const int fd = connect_loopback(server->port(), 30s);
            ++started;
            if (fd < 0) return;
            send_all(fd, post(content_length(kBodySize)));
            for (size_t at = 0; at + 1 < kBodySize; at += kPiece) {
                send_all(fd, s.body.substr(at, std::min(kPiece, kBodySize - 1 - at)));
                std::this_thread::sleep_for(50ms);
            }
            const auto hold_until = Clock::now() + kHoldBound;
            while (!static_answered && Clock::now() < hold_until) std::this_thread::sleep_for(10ms);
            s.saw_the_answer = static_answered;
            send_all(fd, s.body.substr(kBodySize - 1));
            s.echo = read_until_close(fd, &s.orderly);
            close(fd);
        });
    }
    while (started < kSenders) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    const std::string reply = parvel_test::http_exchange(server->port(), get("/static/kib.bin"), 20s);
    static_answered = true;
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(reply, kKibAnswer);
    for (int i = 0; i < kSenders; ++i) {
        SCOPED_TRACE("sender " + std::to_string(i));
        EXPECT_TRUE(senders[i].saw_the_answer) << "the static request was not answered while the bodies came";
        EXPECT_TRUE(senders[i].echo == echo_answer(senders[i].body))
            << "an echo of " << senders[i].echo.size() << " bytes";
        EXPECT_TRUE(senders[i].orderly);
    }
    EXPECT_EQ(server->err(), "");
}

}  // namespace
