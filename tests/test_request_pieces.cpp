// Requests as clients off loopback send them: heads in several segments,
// a head that trickles past its time, a request pipelined behind a long
// answer, Expect: 100-continue, chunked bodies, cookies in any case and in
// bodies, absolute-form targets, and a handler's child that must not hold
// the connection. The server runs in a child process; each row has its exact
// answer and lines.
#include "answers.h"
#include "parvel_internal.h"
#include "loopback_names.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using parvel_test::kBadRequestAnswer;
using parvel_test::kNotFoundAnswer;

// POSIX leaves it to the program to declare this; spawn_handler passes it on so the child runs
// with the server's own environment.
extern char **environ;

namespace {

// Set as the client time-out in the server and used again for the bounds of the trickle test. It
// must stay well above the pauses that are meant to succeed, the longest being 300 ms, or those
// heads would expire before their last piece.
constexpr int kHeadTimeoutMs = 1000;
// The file served as /static/big.bin; the Content-Length expected in the pipelining test is
// computed from the same constant.
constexpr size_t kBigFileSize = size_t{1} << 20;

// Takes ownership of the value and frees it, so the result of a getter can be passed in directly.
// The brackets keep an empty value, "[]", apart from a missing one, "NULL".
std::string text_or_null(char *value) {
    std::string text = value != nullptr ? std::string("[") + value + "]" : "NULL";
    std::free(value);
    return text;
}

// "host=[...] cookie=[...] agent=[...]": what a handler read of the head.
void head_handler(UrlParams *) {
    const std::string page = "host=" + text_or_null(get_header("Host")) + " cookie=" +
                             text_or_null(get_cookie("session")) + " agent=" + text_or_null(get_header("User-Agent"));
    send_response(page.c_str());
}

// The body as read, or the refusal answered with 413/400 by the handler.
void body_handler(UrlParams *) {
    size_t length = 0;
    char *body = get_body(&length);
    // Null means a refusal, not an empty body: the "0\r\n\r\n" row below has length 0 and is still
    // answered with 200.
    if (body == nullptr) {
        send_status_response(400, "text/plain", "refused", 7);
        return;
    }
    // The length is passed on rather than measured, so the answer carries the count get_body
    // reported. The copy belongs to the handler and is freed once it has been sent.
    send_status_response(200, "text/plain", body, length);
    std::free(body);
}

// Starts a child that outlives the answer by seconds.
void spawn_handler(UrlParams *) {
    pid_t child = -1;
    // The arguments are arrays because argv takes pointers to non-const char, which string
    // literals do not convert to. The list must end with a null pointer.
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "3";
    char *argv[] = {sleep_path, seconds, nullptr};
    // Without file actions the child inherits every descriptor that is not marked close-on-exec,
    // which is what the connection test depends on. The handler does not wait for the child, so
    // the answer goes out while it still sleeps.
    posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ);
    send_response("spawned");
}

// Handed to ServerProcess as a callback instead of being called by the tests, because the time-out
// and the handlers have to be set in the server's process.
void register_handlers() {
    server_tuning.client_timeout_ms = kHeadTimeoutMs;
    set_handler("/head", head_handler);
    set_handler("/body", body_handler);
    set_handler("/spawn", spawn_handler);
}

// The exact bytes expected from send_response for a body. Whole answers are compared, so a change
// in header order, spelling or length fails the tests.
std::string page(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The counterpart of page() for send_status_response with text/plain, the form body_handler
// answers in.
std::string plain(int status, const std::string &reason, const std::string &body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}


// True also when the peer has closed or reset the connection, since poll reports that as an event
// too. False means that nothing at all happened within the wait.
bool readable_within(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// Each test gets its own directory and server process, so the captured output and the error offset
// start from nothing and no test sees the lines of another.
class RequestPieces : public ::testing::Test {
protected:
    void SetUp() override {
        std::string big(kBigFileSize, '\0');
        // The products of 7 repeat every 256 bytes; adding i / 1021 shifts the pattern as it goes
        // on, so a block sent twice or out of place shows. Byte 0 is 0, while byte 1024 is 7168 +
        // 1, which leaves 1 in the low eight bits.
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 1021) & 0xFF);
        big_ = big;
        root_.write("static/big.bin", big_);
        server_ = std::make_unique<ServerProcess>(root_.path(), register_handlers);
        // A fatal failure in SetUp keeps the test body from running against a server that is not
        // there.
        ASSERT_TRUE(server_->started());
    }

    // Sends the pieces with the gap between them, keeps its side open, and
    // reads the answer until the server closes.
    std::string send_pieces(const std::vector<std::string> &pieces, std::chrono::milliseconds gap) const {
        const int fd = connect_loopback(server_->port(), 20s);
        // No expected answer has this text, so a failed connection shows up as a plain mismatch in
        // the caller.
        if (fd < 0) return "<connect failed>";
        for (size_t i = 0; i < pieces.size(); ++i) {
            // The gap falls between pieces only, so a single piece is sent without delay whatever
            // the gap.
            if (i > 0) std::this_thread::sleep_for(gap);
            send_all(fd, pieces[i]);
        }
        std::string reply = read_until_close(fd);
        close(fd);
        return reply;
    }

    // Waits for the lines the server writes for one request, then takes them.
    std::string take_err(const std::string &ends_with) {
        server_->wait_for_err(ends_with);
        // The server's error text only grows, so err_seen_ marks how much of it was already taken.
        // With 50 bytes taken and 70 written, this returns the last 20 and moves the mark to 70.
        std::string err = server_->err().substr(err_seen_);
        err_seen_ += err.size();
        return err;
    }

    // Declared before the server because members are destroyed in reverse order: the server goes
    // first and its directory after it.
    TempDir root_;
    std::string big_;
    // A pointer, because the server is created in SetUp only after the big file has been written.
    std::unique_ptr<ServerProcess> server_;
    size_t err_seen_ = 0;
};

// A 2 KiB head with a few cookies, as a browser sends it.
std::string browser_head(const std::string &path) {
    // The long agent makes the head 1619 bytes for "/head". Its value runs from byte 57 to byte
    // 1557, so a cut at 1448 falls in the middle of a field value.
    return "GET " + path + " HTTP/1.1\r\nHost: example.test:8080\r\nUser-Agent: " + std::string(1500, 'u') +
           "\r\nAccept: */*\r\nCookie: theme=dark; session=abc123; lang=en\r\n\r\n";
}

TEST_F(RequestPieces, AHeadInSeveralSegmentsIsServedWhole) {
    const std::string head = browser_head("/head");
    const std::string agent = std::string(1500, 'u');
    const std::string whole = page("host=[example.test:8080] cookie=[abc123] agent=[" + agent + "]");
    // The 2 takes in the CRLF, so the first piece is exactly one complete request line.
    const size_t after_line = head.find("\r\n") + 2;
    // Splits the name as "Coo" and "kie", so a reader that looked for fields in each piece
    // separately would miss the cookie.
    const size_t in_field_name = head.find("Cookie") + 3;
    // Holds back only the final CRLF: every field has arrived, but nothing yet says that the head
    // is over.
    const size_t before_blank_line = head.size() - 2;
    const struct {
        const char *label;
        std::vector<size_t> cuts;
    } rows[] = {
        {"one Ethernet segment, then the rest", {1448}},
        {"after the request line", {after_line}},
        {"inside a field name", {in_field_name}},
        {"just before the blank line", {before_blank_line}},
        {"at every one of them", {after_line, in_field_name, 1448, before_blank_line}},
    };
    for (const auto &row : rows) {
        // With no gap the kernel may merge the pieces into one read; 50 ms makes separate reads
        // likely. The answer must not depend on which happens.
        for (const auto gap : {0ms, 50ms}) {
            SCOPED_TRACE(std::string(row.label) + ", gap " + std::to_string(gap.count()) + " ms");
            std::vector<std::string> pieces;
            size_t from = 0;
            for (const size_t cut : row.cuts) {
                pieces.push_back(head.substr(from, cut - from));
                from = cut;
            }
            pieces.push_back(head.substr(from));
            EXPECT_EQ(send_pieces(pieces, gap), whole);
            EXPECT_EQ(take_err(""), "");
        }
    }
    std::string lines;
    // Five rows times two gaps give ten requests, and each must be logged once, however many
    // pieces it came in.
    for (int i = 0; i < 10; ++i) lines += "Accessing: /head\n";
    const std::string out = server_->out();
    // The first line of the output is dropped, and everything after it must be the access lines
    // and nothing else.
    EXPECT_EQ(out.substr(out.find('\n') + 1), lines);
}

TEST_F(RequestPieces, HeadersAfterAPauseAreStillTheRequests) {
    const std::string reply =
        send_pieces({"GET /head HTTP/1.1\r\n", "Host: late\r\nCookie: session=s1\r\n\r\n"}, 300ms);
    EXPECT_EQ(reply, page("host=[late] cookie=[s1] agent=NULL"));
}

TEST_F(RequestPieces, ARequestLineCutBeforeItsLineEndWaitsForTheRest) {
    const int fd = connect_loopback(server_->port(), 20s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /head HTTP/1.1"));
    // Lacking its CRLF, the line might still go on, so silence is the right reaction. The 300 ms
    // stay below the head's time-out, after which the server would answer anyway.
    EXPECT_FALSE(readable_within(fd, 300ms)) << "the cut line was answered before its end came";
    ASSERT_TRUE(send_all(fd, "\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(read_until_close(fd), page("host=[x] cookie=NULL agent=NULL"));
    close(fd);
    EXPECT_EQ(take_err(""), "");

    // A line the parser cannot take is refused without waiting for the rest
    // of the head, as are an empty line and one too long.
    const std::string refused_lines[] = {"GET /two-fields\r\n", "\r\n", "GET /" + std::string(400, 'x') + " HTTP/1.1\r\n"};
    for (const std::string &line : refused_lines) {
        SCOPED_TRACE(line.substr(0, 20));
        // A connection of its own for each line, since the refusal closes it.
        const int early = connect_loopback(server_->port(), 20s);
        ASSERT_GE(early, 0);
        ASSERT_TRUE(send_all(early, line));
        ASSERT_TRUE(readable_within(early, 2s)) << "the refusal waited for the rest of the head";
        EXPECT_EQ(read_until_close(early), kBadRequestAnswer);
        close(early);
    }
}

// The head's time counts from the accept: a client that sends a field line
// now and then cannot extend it, and what arrived is served as it stands.
TEST_F(RequestPieces, AHeadTrickledPastItsTimeIsServedAsItStands) {
    const int fd = connect_loopback(server_->port(), 20s);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    ASSERT_TRUE(send_all(fd, "GET /head HTTP/1.1\r\nHost: trickle\r\n"));
    // Sends a field about every 300 ms until the server answers. The 20 rounds bound the loop at
    // about six seconds, so a server that restarted its clock on each field would overrun the
    // upper limit below instead of hanging the test.
    for (int i = 0; i < 20 && !readable_within(fd, 300ms); ++i) {
        send_all(fd, "X-Field-" + std::to_string(i) + ": v\r\n");
    }
    const std::string reply = read_until_close(fd);
    close(fd);
    EXPECT_EQ(reply, page("host=[trickle] cookie=NULL agent=NULL"));
    // The clock here starts after the connect returns, when the server may already have accepted
    // and begun counting; the 0.05 s allow for that.
    EXPECT_GE(seconds_since(start), kHeadTimeoutMs / 1000.0 - 0.05);
    EXPECT_LT(seconds_since(start), kHeadTimeoutMs / 1000.0 + 1.0);
}

TEST_F(RequestPieces, AConnectionThatSendsNothingExpiresWithTheReadFailureLines) {
    const int fd = connect_loopback(server_->port(), 20s);
    ASSERT_GE(fd, 0);
    // An empty reply: with no byte of a request received, the connection is closed without even an
    // error answer.
    EXPECT_EQ(read_until_close(fd), "");
    close(fd);
    // Waits for the end of the second line, so both lines are there when they are compared.
    EXPECT_EQ(take_err("client socket.\n"),
              "read failed: Resource temporarily unavailable\n"
              "[ERROR] handle_client_connection: Failed to read from client socket.\n");
}

// Bytes that arrive behind the request, in the same segment or while the
// answer is on its way, are read before the close, so the answer is whole
// and the connection ends without a reset.
TEST_F(RequestPieces, ARequestPipelinedBehindALongAnswerDoesNotCutIt) {
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(kBigFileSize) + "\r\nConnection: close\r\n\r\n";
    for (const bool during : {false, true}) {
        SCOPED_TRACE(during ? "sent while the answer arrives" : "in the same segment");
        const int fd = connect_loopback(server_->port(), 20s, 65536);
        ASSERT_GE(fd, 0);
        const std::string first = "GET /static/big.bin HTTP/1.1\r\nHost: t\r\n\r\n";
        const std::string second = "GET /head HTTP/1.1\r\nHost: t\r\n\r\n";
        // Closing a TCP socket with unread bytes makes the kernel send a reset, which can discard
        // answer bytes the client has not read yet. Both cases leave such bytes behind the first
        // request.
        ASSERT_TRUE(send_all(fd, during ? first : first + second));
        std::string reply;
        if (during) {
            // Waiting for the first bytes makes sure the second request goes out after the answer
            // has begun. At most 4096 bytes are taken, and they are kept in reply so the total
            // still adds up.
            ASSERT_TRUE(readable_within(fd, 5s));
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            reply.assign(buf, static_cast<size_t>(n));
            ASSERT_TRUE(send_all(fd, second));
        }
        bool orderly = false;
        reply += read_until_close(fd, &orderly);
        close(fd);
        EXPECT_TRUE(orderly) << "the connection was reset";
        // Exactly one answer: the pipelined request is read but gets no reply of its own, as
        // "Connection: close" announced.
        EXPECT_EQ(reply.size(), header.size() + kBigFileSize);
        // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
        EXPECT_TRUE(reply == header + big_) << "the answer differs";
    }
}

TEST_F(RequestPieces, ExpectContinueIsAnsweredBeforeTheBodyIsWanted) {
    const int fd = connect_loopback(server_->port(), 20s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    ASSERT_TRUE(readable_within(fd, 2s)) << "no interim answer";
    char buf[64] = {};
    // Reads just the 25 bytes of the interim answer, leaving whatever follows for
    // read_until_close. The zeroed buffer ends the string.
    ASSERT_EQ(recv(fd, buf, interim.size(), 0), static_cast<ssize_t>(interim.size()));
    EXPECT_EQ(std::string(buf), interim);
    ASSERT_TRUE(send_all(fd, "hello"));
    EXPECT_EQ(read_until_close(fd), plain(200, "OK", "hello"));
    close(fd);

    // A body the limit refuses gets the handler's answer at once, no 100.
    const auto asked = Clock::now();
    const std::string refused = send_pieces(
        {"POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\nExpect: 100-continue\r\n\r\n"}, 0ms);
    // The comparison covers the whole reply, so an interim answer in front of the 400 would fail
    // it.
    EXPECT_EQ(refused, plain(400, "Bad Request", "refused"));
    EXPECT_LT(seconds_since(asked), 1.0);
    EXPECT_EQ(take_err("bytes.\n"), "[ERROR] get_body: Body of 2000000 bytes exceeds the limit of 1048576 bytes.\n");

    // A body that came with the head needs no interim answer; a 1.0 client
    // cannot ask for one.
    EXPECT_EQ(send_pieces({"POST /body HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nok"}, 0ms),
              plain(200, "OK", "ok"));
    // The body follows 100 ms after the head, so the server does have to wait for it, and still
    // nothing may precede the 200.
    EXPECT_EQ(send_pieces({"POST /body HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n", "ok"}, 100ms),
              plain(200, "OK", "ok"));
}

TEST_F(RequestPieces, ChunkedBodiesAreDecodedOrRefusedWithTheirLine) {
    const std::string head = "POST /body HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Sizes are hexadecimal: 100001 is 1048577, one byte beyond the limit, and is refused from the
    // size line alone since no data follows. In the row with size 2 the data is "he", and the next
    // two bytes are "ll" where CRLF must stand.
    const struct {
        const char *label;
        std::vector<std::string> pieces;
        std::string reply;
        std::string err;
    } rows[] = {
        {"two chunks", {head + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}, plain(200, "OK", "hello world"), ""},
        {"in pieces, with an extension and a trailer",
         {head + "5;name=v\r\nhel", "lo\r\n0\r\nX-Trailer: t\r\n", "\r\n"},
         plain(200, "OK", "hello"),
         ""},
        {"the coding in another case", {"POST /body HTTP/1.1\r\ntransfer-encoding: Chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
         plain(200, "OK", "x"),
         ""},
        {"an empty body", {head + "0\r\n\r\n"}, plain(200, "OK", ""), ""},
        {"a size that is no number", {head + "zz\r\nhello\r\n0\r\n\r\n"}, plain(400, "Bad Request", "refused"),
         "[ERROR] get_body: Malformed chunked body: invalid chunk size.\n"},
        {"data longer than its size", {head + "2\r\nhello\r\n0\r\n\r\n"}, plain(400, "Bad Request", "refused"),
         "[ERROR] get_body: Malformed chunked body: chunk data is not followed by CRLF.\n"},
        {"beyond the body limit", {head + "100001\r\n"}, plain(400, "Bad Request", "refused"),
         "[ERROR] get_body: Chunked body exceeds the limit of 1048576 bytes.\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(send_pieces(row.pieces, 50ms), row.reply);
        // A refusal writes one line, so waiting for a line end is enough; rows that succeed must
        // add nothing.
        EXPECT_EQ(take_err(row.err.empty() ? "" : "\n"), row.err);
    }
    // A client that ends a chunked body early.
    const ServerProcess::Exchange gone = server_->exchange(head + "5\r\nhel");
    EXPECT_EQ(gone.reply, plain(400, "Bad Request", "refused"));
    // The count covers the raw bytes, framing included: "5", CR, LF and "hel" make 6, although
    // only 3 are data.
    EXPECT_EQ(gone.err, "[ERROR] get_body: Client closed the connection after 6 bytes of chunked body.\n");
    // The exchange returned these lines itself, so the mark is moved past them; otherwise a later
    // take_err would return them again.
    err_seen_ = server_->err().size();
}

TEST_F(RequestPieces, CookiesComeFromTheHeadsFieldsInAnyCase) {
    // The last row's body is 29 bytes, 5 for "a=1" with its CRLF and 24 for the line that looks
    // like a field. The cookie search must stop at the blank line, so it finds none.
    const struct {
        const char *label;
        std::string request;
        std::string reply;
    } rows[] = {
        {"a lower-case field name", "GET /head HTTP/1.1\r\ncookie: session=lc\r\n\r\n",
         page("host=NULL cookie=[lc] agent=NULL")},
        {"no blank after the colon", "GET /head HTTP/1.1\r\nCookie:session=nb\r\n\r\n",
         page("host=NULL cookie=[nb] agent=NULL")},
        {"a Cookie line in a form body",
         "POST /head HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 29\r\n\r\n"
         "a=1\r\nCookie: session=attacker",
         page("host=NULL cookie=NULL agent=NULL")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(server_->exchange(row.request).reply, row.reply);
    }
}

// The host stays [h] in the answers, so the Host field is reported as sent and not replaced by the
// target's authority. A target without a path counts as "/", which has no handler here, and the
// query is left out of the access line.
TEST_F(RequestPieces, AnAbsoluteFormTargetIsRoutedByItsPath) {
    const struct {
        std::string target;
        std::string reply;
        std::string accessed;
    } rows[] = {
        {"http://example.test:8080/head", page("host=[h] cookie=NULL agent=NULL"), "/head"},
        {"HTTP://example.test/head?x=1", page("host=[h] cookie=NULL agent=NULL"), "/head"},
        {"https://example.test/static/big.bin/no", kNotFoundAnswer, "/static/big.bin/no"},
        {"http://example.test", kNotFoundAnswer, "/"},
        {"http://example.test?q=1", kNotFoundAnswer, "/"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.target);
        const ServerProcess::Exchange exchange = server_->exchange("GET " + row.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(exchange.reply, row.reply);
        EXPECT_EQ(exchange.out, "Accessing: " + row.accessed + "\n");
    }
}

// The client's connection is not inherited: it ends with the answer, not
// with the handler's child.
TEST_F(RequestPieces, AChildOfAHandlerDoesNotHoldTheConnection) {
    const auto asked = Clock::now();
    EXPECT_EQ(send_pieces({"GET /spawn HTTP/1.1\r\nHost: t\r\n\r\n"}, 0ms), page("spawned"));
    // The child sleeps for 3 seconds. If it held a copy of the socket, the server's close would
    // not end the connection and the read would last that long; 1.5 seconds lies clearly between
    // the two outcomes.
    EXPECT_LT(seconds_since(asked), 1.5);
}

}  // namespace
