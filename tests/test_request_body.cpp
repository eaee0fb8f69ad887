// The body reader: bodies in the first read and over several reads, the
// 1 MiB limit, the refused framings, clients that stall, trickle or close,
// and what is kept for the connection. Over loopback with the server in a
// child process, and on a socket pair where the test plays the client.
#include "http_request_record.h"
#include "parvel_internal.h"
#include "published_request.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

using parvel_test::ServerProcess;
using parvel_test::TempDir;
using namespace std::chrono_literals;

namespace {

// Exercises get_body, and get_form_value where it shares the same body, from three sides. Small
// handlers turn the result of get_body into a short text reply, which the wire tests compare
// together with the server's error output. The socket pair tests call the readers directly inside
// a request scope, which has to be replaced for each new connection. The last test needs no
// traffic: it publishes request texts and asks whether bytes may still be on their way.
constexpr size_t kBodyLimit = 1048576;

void reply(const std::string &text) { send(current_client_socket, text.data(), text.size(), MSG_NOSIGNAL); }

// "LENGTH:BODY" with the body's bytes as read, or "NULL".
void body_handler(UrlParams *) {
    // Neither 0 nor a length used by the tests, so a refusal that leaves the length untouched
    // shows up as "NULL with a length".
    size_t length = 99;
    char *body = get_body(&length);
    if (body == nullptr) {
        reply(length == 0 ? "NULL" : "NULL with a length");
        return;
    }
    // Built from pointer and length, because a body may contain zero bytes that would end a C
    // string early.
    reply(std::to_string(length) + ":" + std::string(body, length));
    std::free(body);
}

uint64_t fnv1a(const char *bytes, size_t length) {
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < length; ++i) {
        // The cast keeps bytes of 128 and above from being sign-extended where char is signed,
        // which would flip the upper bits of the hash as well.
        hash ^= static_cast<unsigned char>(bytes[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string length_and_hash(const char *bytes, size_t length) {
    // Sixteen hex digits for 64 bits, plus the terminator.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(bytes, length)));
    return std::to_string(length) + ":" + hex;
}

// For the large bodies: "LENGTH:HASH" instead of the bytes.
void body_hash_handler(UrlParams *) {
    size_t length = 0;
    char *body = get_body(&length);
    reply(body != nullptr ? length_and_hash(body, length) : "NULL");
    std::free(body);
}

// Two calls: the same bytes in two separate copies, or the same refusal.
void body_twice_handler(UrlParams *) {
    size_t first_length = 0;
    size_t second_length = 0;
    char *first = get_body(&first_length);
    char *second = get_body(&second_length);
    // Both calls must agree: a refusal followed by a body, or the reverse, is answered with "one
    // NULL" and fails the comparison in the test.
    if (first == nullptr || second == nullptr) {
        reply(first == nullptr && second == nullptr ? "NULL NULL" : "one NULL");
    } else {
        const bool same = first_length == second_length && std::memcmp(first, second, first_length) == 0;
        // Different pointers prove that each call returns a block of its own, which is why both
        // are freed below.
        reply(std::string(same ? "same" : "different") + (first != second ? " copies" : " pointer") + ":" +
              std::string(second, second_length));
    }
    std::free(first);
    std::free(second);
}

// Answers without asking for the body.
void quiet_handler(UrlParams *) { reply("quiet"); }

void register_handlers() {
    set_handler("/body", body_handler);
    set_handler("/hash", body_hash_handler);
    set_handler("/twice", body_twice_handler);
    set_handler("/quiet", quiet_handler);
}

// The blank line after the fields is added here, so each field passed in must bring its own line
// end, as content_length does.
std::string post(const std::string &path, const std::string &fields, const std::string &body = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n" + body;
}

std::string content_length(size_t length) { return "Content-Length: " + std::to_string(length) + "\r\n"; }

// Bytes 0 to 250 over and over: every byte value but the last few, zero included.
std::string patterned_body(size_t length) {
    std::string body(length, '\0');
    // The period of 251 does not divide the read size, so a misplaced block is noticed: offset
    // 4095 holds 4095 % 251 = 79, while a first block repeated there would put 0.
    for (size_t i = 0; i < length; ++i) body[i] = static_cast<char>(i % 251);
    return body;
}

class BodyOverTheWire : public ::testing::Test {
protected:
    // Declared before the server, so the directory exists when the server is given its path and is
    // removed only after the server is gone.
    TempDir root;
    ServerProcess server{root.path(), register_handlers};

    // A client that sends the pieces with the given pause between them, keeps
    // its side open, and reads the answer until the server closes.
    struct Timed {
        std::string reply, err;
        std::chrono::steady_clock::duration took;
    };
    Timed send_in_pieces(const std::vector<std::string> &pieces, std::chrono::milliseconds pause) const {
        // The server's error text accumulates over its lifetime; remembering its length here lets
        // the result hold just what this client caused.
        const size_t err_before = server.err().size();
        const auto start = std::chrono::steady_clock::now();
        Timed result;
        const int fd = parvel_test::connect_loopback(server.port(), 60s);
        if (fd < 0) return {"<connect failed>", "", {}};
        for (size_t i = 0; i < pieces.size(); ++i) {
            // The pause comes between pieces only, so a single piece is sent at once and the time
            // taken is the server's own.
            if (i > 0) std::this_thread::sleep_for(pause);
            parvel_test::send_all(fd, pieces[i]);
        }
        // The sending side is still open here, so the server cannot take an end of input as the
        // end of the body; it has to go by the length or give up.
        result.reply = parvel_test::read_until_close(fd);
        close(fd);
        result.took = std::chrono::steady_clock::now() - start;
        result.err = server.err().substr(err_before);
        return result;
    }
};

TEST_F(BodyOverTheWire, BodiesThatArriveWhole) {
    ASSERT_TRUE(server.started());
    // More than the 4095 bytes the first read can hold, so the rest has to come from further
    // reads.
    const std::string beyond_first_read = patterned_body(10000);
    struct Row {
        std::string request, reply;
    };
    // A request without a length has an empty body, not a null one. Bytes past the announced
    // length are cut off, so "abcdef" with length 3 gives "abc". Repeated lengths are compared by
    // value, so 3 and 003 agree. The row with zero bytes gives its string sizes explicitly, since
    // a plain literal would stop at the first zero.
    const Row rows[] = {
        {post("/body", content_length(5), "hello"), "5:hello"},
        {post("/body", content_length(0)), "0:"},
        {post("/body", ""), "0:"},
        {"GET /body HTTP/1.1\r\nHost: t\r\n\r\n", "0:"},
        {post("/body", "content-length: 3\r\n", "a=1"), "3:a=1"},
        {post("/body", "Content-Length:\t 4 \t\r\n", "four"), "4:four"},
        {post("/body", content_length(3), "abcdef"), "3:abc"},
        {post("/body", content_length(3) + "Content-Length: 003\r\n", "xyz"), "3:xyz"},
        {post("/body", content_length(4), std::string("a\0b\0", 4)), std::string("4:a\0b\0", 6)},
        {post("/body", content_length(beyond_first_read.size()), beyond_first_read),
         "10000:" + beyond_first_read},
        {post("/twice", content_length(3), "abc"), "same copies:abc"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.request.substr(0, 80));
        const ServerProcess::Exchange exchange = server.exchange(row.request);
        EXPECT_EQ(exchange.reply, row.reply);
        EXPECT_EQ(exchange.err, "");
    }
}

TEST_F(BodyOverTheWire, RefusedFramingsGetNullAndOneLine) {
    ASSERT_TRUE(server.started());
    struct Row {
        std::string fields, line;
    };
    const std::string tagged = "[ERROR] get_body: ";
    // The order of the checks shows in the rows. Transfer-Encoding is refused even beside a valid
    // length, and a malformed second length is reported as such, not as a difference. The sign
    // decides before the value, so -0 counts as negative. 18446744073709551616 is 2^64 and
    // overflows 64 bits, while one less still parses and is then stopped by the limit.
    const Row rows[] = {
        {"transfer-encoding: gzip, chunked\r\n" + content_length(5),
         "Transfer-Encoding is not supported (only chunked bodies are read)."},
        {"Transfer-Encoding: identity\r\n", "Transfer-Encoding is not supported (only chunked bodies are read)."},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         "Transfer-Encoding is not supported (only chunked bodies are read)."},
        {"Content-Length:\r\n", "Content-Length has no value."},
        {"Content-Length:  \t\r\n", "Content-Length has no value."},
        {"Content-Length: -5\r\n", "Content-Length is negative."},
        {"Content-Length: -0\r\n", "Content-Length is negative."},
        {"Content-Length: +5\r\n", "Content-Length is not a decimal number."},
        {"Content-Length: 5x\r\n", "Content-Length is not a decimal number."},
        {"Content-Length: 0x10\r\n", "Content-Length is not a decimal number."},
        {"Content-Length: 5 5\r\n", "Content-Length is not a decimal number."},
        {"Content-Length: 5, 5\r\n", "Content-Length is not a decimal number."},
        {"Content-Length: 1.5\r\n", "Content-Length is not a decimal number."},
        {"Content-Length: 18446744073709551616\r\n", "Content-Length is too large (overflow)."},
        {"Content-Length: 99999999999999999999999999\r\n", "Content-Length is too large (overflow)."},
        {"Content-Length: 18446744073709551615\r\n",
         "Body of 18446744073709551615 bytes exceeds the limit of 1048576 bytes."},
        {content_length(kBodyLimit + 1), "Body of 1048577 bytes exceeds the limit of 1048576 bytes."},
        {content_length(3) + content_length(4), "Repeated Content-Length fields differ."},
        {content_length(3) + "Content-Length: x\r\n", "Content-Length is not a decimal number."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fields);
        const ServerProcess::Exchange exchange = server.exchange(post("/body", row.fields, "abc"));
        EXPECT_EQ(exchange.reply, "NULL");
        EXPECT_EQ(exchange.err, tagged + row.line + "\n");
    }
}

// The first request is put together by hand, because post would add the blank line whose absence
// is being tested.
TEST_F(BodyOverTheWire, AHeaderBlockThatDoesNotEndInTheFirstReadIsRefused) {
    ASSERT_TRUE(server.started());
    const std::string line =
        "[ERROR] get_body: The header block does not end within the first read (4095 bytes at most).\n";
    // Cut short by the client: the empty line never comes.
    const ServerProcess::Exchange cut = server.exchange("POST /body HTTP/1.1\r\n" + content_length(3));
    EXPECT_EQ(cut.reply, "NULL");
    EXPECT_EQ(cut.err, line);
    // Longer than the read. The bytes the server never reads may reset the
    // connection before the answer is read, so only the line is checked.
    const std::string request =
        post("/body", "X-Filler: " + std::string(5000, 'f') + "\r\n" + content_length(3), "abc");
    EXPECT_EQ(server.exchange(request).err, line);
}

// The second call answers the same refusal without writing its line again.
TEST_F(BodyOverTheWire, ARefusalIsRememberedForTheConnection) {
    ASSERT_TRUE(server.started());
    const ServerProcess::Exchange exchange = server.exchange(post("/twice", "Transfer-Encoding: gzip\r\n"));
    EXPECT_EQ(exchange.reply, "NULL NULL");
    EXPECT_EQ(exchange.err, "[ERROR] get_body: Transfer-Encoding is not supported (only chunked bodies are read).\n");
}

TEST_F(BodyOverTheWire, ExactlyTheLimitIsReadWhole) {
    ASSERT_TRUE(server.started());
    const std::string body = patterned_body(kBodyLimit);
    // The hash keeps the answer at 24 bytes, "1048576:" and sixteen digits, instead of sending the
    // whole mebibyte back.
    const ServerProcess::Exchange exchange = server.exchange(post("/hash", content_length(body.size()), body));
    EXPECT_EQ(exchange.reply, length_and_hash(body.data(), body.size()));
    EXPECT_EQ(exchange.err, "");
}

TEST_F(BodyOverTheWire, OneByteOverTheLimitIsRefusedBeforeAnyRead) {
    ASSERT_TRUE(server.started());
    // The client announces the body and sends none of it: the refusal comes
    // from the header alone, at once.
    const Timed timed = send_in_pieces({post("/body", content_length(kBodyLimit + 1))}, 0ms);
    EXPECT_EQ(timed.reply, "NULL");
    EXPECT_EQ(timed.err, "[ERROR] get_body: Body of 1048577 bytes exceeds the limit of 1048576 bytes.\n");
    // Well below the ten seconds a stalled body is given, so a server that waited for the missing
    // bytes would fail here.
    EXPECT_LT(timed.took, 5s);
}

TEST_F(BodyOverTheWire, ABodyOverSeveralReadsWithPauses) {
    ASSERT_TRUE(server.started());
    // Four pieces of three bytes make up the announced 12. The first arrives with the header, the
    // others each need a wait in the server.
    const Timed timed =
        send_in_pieces({post("/body", content_length(12), "abc"), "def", "ghi", "jkl"}, 300ms);
    EXPECT_EQ(timed.reply, "12:abcdefghijkl");
    EXPECT_EQ(timed.err, "");
}

// The body is read before the handler runs, whether it asks for it or not;
// one that never asks is answered once the body is there, with no line.
TEST_F(BodyOverTheWire, AHandlerThatNeverAsksIsAnsweredOnceTheBodyIsThere) {
    ASSERT_TRUE(server.started());
    // 3 bytes with the header and 97 after the pause complete the announced 100.
    const Timed timed =
        send_in_pieces({post("/quiet", content_length(100), "abc"), std::string(97, 'x')}, 200ms);
    EXPECT_EQ(timed.reply, "quiet");
    EXPECT_EQ(timed.err, "");
    EXPECT_LT(timed.took, 5s);
}

TEST_F(BodyOverTheWire, AClientThatClosesMidBody) {
    ASSERT_TRUE(server.started());
    // The exchange shuts the client's sending side down after the request.
    const ServerProcess::Exchange exchange = server.exchange(post("/body", content_length(10), "abc"));
    EXPECT_EQ(exchange.reply, "NULL");
    EXPECT_EQ(exchange.err, "[ERROR] get_body: Client closed the connection after 3 of 10 body bytes.\n");
}

TEST_F(BodyOverTheWire, AClientThatStallsMidBodyIsGivenUpAfterTenSeconds) {
    ASSERT_TRUE(server.started());
    // 3 + 2 = 5 of the 10 bytes arrive, and then the client goes silent with the connection open,
    // so only the time-out can end the read.
    const Timed timed = send_in_pieces({post("/body", content_length(10), "abc"), "de"}, 200ms);
    EXPECT_EQ(timed.reply, "NULL");
    EXPECT_EQ(timed.err,
              "[ERROR] get_body: Client sent no body bytes for 10 seconds (5 of 10 bytes received).\n");
    EXPECT_GE(timed.took, 10s);
    // The upper bound leaves room for a slow machine but still catches a server that waits through
    // a second or third time-out.
    EXPECT_LT(timed.took, 25s);
    // The server serves the next client.
    EXPECT_EQ(server.exchange(post("/body", content_length(2), "ok")).reply, "2:ok");
}

// The body's time is the connection's: a body trickled to its end is
// refused one send time-out before the connection's deadline, so the
// handler's own answer still goes out.
TEST(BodyDeadline, ATricklingBodyIsRefusedInTimeForTheHandlersAnswer) {
    constexpr int kClientTimeoutMs = 1000;
    // The body gets 3000 - 1000 = 2000 ms, the "2 seconds" in the expected line. The last 1000 ms
    // are left for sending the answer.
    constexpr int kDeadlineMs = 3000;
    TempDir root;
    ServerProcess server(root.path(), [] {
        server_tuning.client_timeout_ms = kClientTimeoutMs;
        server_tuning.connection_deadline_ms = kDeadlineMs;
        set_handler("/body", [](UrlParams *) {
            if (char *body = get_body(nullptr)) {
                send_response(body);
                std::free(body);
                return;
            }
            send_status_response(400, "text/plain", "no body", 7);
        });
    });
    ASSERT_TRUE(server.started());
    const auto start = std::chrono::steady_clock::now();
    const int fd = parvel_test::connect_loopback(server.port(), 20s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(parvel_test::send_all(fd, post("/body", content_length(100), "a")));
    // One byte every 200 ms until the server answers (bounded: 50 bytes).
    for (int sent = 0; sent < 50; ++sent) {
        pollfd answer{fd, POLLIN, 0};
        // Zero means 200 ms went by without an answer. Anything else is an answer, a closed
        // connection or an error, and sending further would be pointless.
        if (poll(&answer, 1, 200) != 0) break;
        if (!parvel_test::send_all(fd, "b")) break;
    }
    const std::string reply = parvel_test::read_until_close(fd);
    close(fd);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n"
              "Connection: close\r\n\r\nno body");
    // How many bytes got through depends on timing, so the pattern accepts any count but fixes the
    // rest of the line.
    EXPECT_TRUE(std::regex_match(server.err(), std::regex("\\[ERROR\\] get_body: Body not complete within 2 seconds "
                                                          "\\([0-9]+ of 100 bytes received\\)\\.\n")))
        << server.err();
    // Not before the body's time is used up, and still ahead of the connection's own deadline at 3
    // seconds.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 3s);
}

// The test is the client, on the other end of a socket pair.
class BodyOnASocketPair : public ::testing::Test {
protected:
    parvel_test::SocketPair pair;
    parvel_test::PublishedRequest served;

    void serve(const std::string &text) { served.publish(pair.ours(), text); }
    void TearDown() override { served.forget(); }
};

TEST_F(BodyOnASocketPair, TheBodyIsReadOnceAndKeptForTheConnection) {
    serve(post("/", content_length(6), "abc"));
    // Only "def" belongs to the body, which completes the 6 announced bytes; the other 5 must be
    // left in the socket.
    ASSERT_TRUE(parvel_test::send_all(pair.peer(), "defEXTRA"));
    size_t length = 0;
    char *first = get_body(&length);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first, length), "abcdef");
    // The copy is terminated one past its length, so text bodies can be used as C strings.
    EXPECT_EQ(first[length], '\0');
    // The bytes after the body stay unread, and the second call reads nothing.
    char *second = get_body(nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_STREQ(second, "abcdef");
    EXPECT_EQ(pair.drain(), "");
    char rest[16] = {};
    // MSG_DONTWAIT turns a reader that took too much into a failed check instead of a test that
    // hangs.
    EXPECT_EQ(recv(pair.ours(), rest, sizeof rest, MSG_DONTWAIT), 5);
    EXPECT_STREQ(rest, "EXTRA");
    std::free(first);
    std::free(second);

    // The next connection starts afresh.
    serve(post("/", content_length(2), "xy"));
    char *next = get_body(&length);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(std::string(next, length), "xy");
    std::free(next);
}

TEST_F(BodyOnASocketPair, AFormValueAndTheBodyShareOneRead) {
    // The announced 11 bytes are "a=1" (3) with the header, then "&b=two" (6) and "+2" (2) from
    // the client thread. The value of b is thus split across two sends.
    serve(post("/", "Content-Type: application/x-www-form-urlencoded\r\n" + content_length(11), "a=1"));
    std::thread client([this] {
        std::this_thread::sleep_for(100ms);
        parvel_test::send_all(pair.peer(), "&b=two");
        std::this_thread::sleep_for(100ms);
        parvel_test::send_all(pair.peer(), "+2");
    });
    char *b = get_form_value("b");
    // Joined before the assertion, which returns from the test on failure; destroying a thread
    // that is still joinable would terminate the program.
    client.join();
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b, "two 2");
    std::free(b);
    char *body = get_body(nullptr);
    ASSERT_NE(body, nullptr);
    // The raw bytes with the plus sign intact: decoding the form value worked on its own copy and
    // did not alter the kept body.
    EXPECT_STREQ(body, "a=1&b=two+2");
    std::free(body);
}

TEST_F(BodyOnASocketPair, AFailedReadIsRememberedWithoutReadingAgain) {
    serve(post("/", "Content-Type: application/x-www-form-urlencoded\r\n" + content_length(10), "a=1"));
    pair.close_peer();
    const std::string err = parvel_test::capture_stderr([] {
        EXPECT_EQ(get_form_value("a"), nullptr);
        size_t length = 5;
        EXPECT_EQ(get_body(&length), nullptr);
        EXPECT_EQ(length, 0u);
    });
    EXPECT_EQ(err, "[ERROR] get_form_value: Client closed the connection after 3 of 10 body bytes.\n");
    EXPECT_EQ(get_body_status(), BODY_STATUS_CLIENT_GONE);
}

}  // namespace

// Whether the server must linger on close: the client may still be sending
// when what it sent ends before the bytes its request announces.
TEST(UnreadRequestBytes, FollowTheFramingOfTheRequest) {
    // Published, never sent on.
    constexpr int kSomeSocket = 1000;
    const std::string full(REQUEST_BUFFER_SIZE - 1, 'x');
    const struct {
        const char *label;
        std::string request;
        bool unread;
    } cases[] = {
        {"a client that closed without sending", "", true},
        {"a request without a body", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"a body that came whole", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false},
        {"a body that came in part", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabc", true},
        {"a length in any case", "POST / HTTP/1.1\r\ncontent-length:  9 \r\n\r\nabc", true},
        {"repeated lengths, the second beyond", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabc",
         true},
        {"a length that cannot be read", "POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", true},
        {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
        {"a header block that has not ended", "GET / HTTP/1.1\r\nHost: a\r\n", true},
        {"no line end at all", "GET / HTTP/1.1", true},
        {"a read that filled the buffer", full, true},
        {"a length in the body is no field", "GET / HTTP/1.1\r\n\r\nContent-Length: 99\r\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const parvel_test::PublishedRequest scope(kSomeSocket, c.request);
        EXPECT_EQ(request_leaves_unread_bytes(), c.unread);
    }
}
