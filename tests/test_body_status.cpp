// get_body_status: the cause of each refusal get_body and get_form_value
// report, told apart from an absent form field, and back to OK for the next
// request. Over loopback with the server in a child process, and in the
// test's process where a system call has to fail.
#include "http_body_reader.h"
#include "http_request_record.h"
#include "parvel_internal.h"
#include "published_request.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

using parvel_test::ServerProcess;
using parvel_test::TempDir;
using namespace std::chrono_literals;

namespace {

// Sends bare text without an HTTP head, so the tests can compare the whole reply. MSG_NOSIGNAL
// keeps a client that has already gone from killing the child with SIGPIPE.
void reply(const std::string &text) { send(current_client_socket, text.data(), text.size(), MSG_NOSIGNAL); }

// "before B, body|NULL, after A" with the statuses as numbers.
void body_status_handler(UrlParams *) {
    // Read before get_body runs, so a status left over from the previous request would show up as
    // a "before" other than 0.
    const int before = get_body_status();
    char *body = get_body(nullptr);
    reply("before " + std::to_string(before) + ", " + (body != nullptr ? "body" : "NULL") + ", after " +
          std::to_string(get_body_status()));
    std::free(body);
}

// The form field a, or NULL, with the status that tells why.
void form_status_handler(UrlParams *) {
    // NULL alone is ambiguous: an absent field gives "NULL 0" and a form that is too large gives
    // "NULL 1". The status must therefore be read after the call.
    char *value = get_form_value("a");
    reply(std::string(value != nullptr ? value : "NULL") + " " + std::to_string(get_body_status()));
    std::free(value);
}

void register_handlers() {
    set_handler("/status", body_status_handler);
    set_handler("/form", form_status_handler);
}

// No Content-Length is added, so a row can announce a length that its body does not have, such as
// 10 with only "abc" sent. Each entry in fields must end with its own CR LF.
std::string post(const std::string &path, const std::string &fields, const std::string &body = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n" + body;
}

// "before" is fixed at 0, so each row that expects a refusal also checks that the rows before it
// left no status behind.
std::string refused(BodyStatus status) { return "before 0, NULL, after " + std::to_string(status); }

// Also the expected reply to a request without a body: get_body then returns a non-null result and
// the status stays OK.
const std::string kRead = "before 0, body, after 0";
const std::string kChunked = "Transfer-Encoding: chunked\r\n";
const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

// The rows share one server and their order matters: an accepted body follows a refused one to
// show the status going back to OK. The limit is 1 MiB, 1048576 bytes, so 1048577 is one byte
// over, and so is the chunk size 100001, which is hexadecimal for the same number.
TEST(BodyStatus, EachCauseOfARefusalAndOkForTheNextRequest) {
    TempDir root;
    ServerProcess server(root.path(), register_handlers);
    ASSERT_TRUE(server.started());
    const struct {
        const char *label;
        std::string request, reply;
    } rows[] = {
        {"no body", "GET /status HTTP/1.1\r\nHost: t\r\n\r\n", kRead},
        {"a body read whole", post("/status", "Content-Length: 3\r\n", "abc"), kRead},
        {"a chunked body read whole", post("/status", kChunked, "3\r\nabc\r\n0\r\n\r\n"), kRead},
        {"announced beyond 1 MiB", post("/status", "Content-Length: 1048577\r\n"), refused(BODY_STATUS_TOO_LARGE)},
        {"the next request is OK again", post("/status", "Content-Length: 2\r\n", "ok"), kRead},
        {"a length beyond any number", post("/status", "Content-Length: 99999999999999999999999\r\n"),
         refused(BODY_STATUS_TOO_LARGE)},
        {"a chunk beyond 1 MiB", post("/status", kChunked, "100001\r\n"), refused(BODY_STATUS_TOO_LARGE)},
        {"a length that is no number", post("/status", "Content-Length: 5x\r\n", "abcde"),
         refused(BODY_STATUS_MALFORMED)},
        {"an empty length", post("/status", "Content-Length:\r\n"), refused(BODY_STATUS_MALFORMED)},
        {"a negative length", post("/status", "Content-Length: -1\r\n"), refused(BODY_STATUS_MALFORMED)},
        {"lengths that differ", post("/status", "Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"),
         refused(BODY_STATUS_MALFORMED)},
        {"an unsupported coding", post("/status", "Transfer-Encoding: gzip\r\n", "x"),
         refused(BODY_STATUS_MALFORMED)},
        {"malformed chunked framing", post("/status", kChunked, "zz\r\n"), refused(BODY_STATUS_MALFORMED)},
        {"a head that does not end", "POST /status HTTP/1.1\r\nContent-Length: 3\r\n",
         refused(BODY_STATUS_MALFORMED)},
        {"a client that closes mid-body", post("/status", "Content-Length: 10\r\n", "abc"),
         refused(BODY_STATUS_CLIENT_GONE)},
        {"a chunked client that closes", post("/status", kChunked, "5\r\nab"), refused(BODY_STATUS_CLIENT_GONE)},
        // get_form_value's NULL: an absent field, a body that is no form, a refused body.
        {"a form field", post("/form", kForm + "Content-Length: 3\r\n", "a=1"), "1 0"},
        {"an absent form field", post("/form", kForm + "Content-Length: 3\r\n", "b=1"), "NULL 0"},
        {"a body that is no form", post("/form", "Content-Length: 3\r\n", "a=1"), "NULL 0"},
        {"a form too large", post("/form", kForm + "Content-Length: 2000000\r\n"), "NULL 1"},
        {"a form cut short", post("/form", kForm + "Content-Length: 9\r\n", "a=1"), "NULL 4"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        // exchange shuts down the write side after sending, so a body cut short ends in
        // end-of-file and counts as a client that left, not as a timeout. The timeouts need stall
        // instead.
        EXPECT_EQ(server.exchange(row.request).reply, row.reply);
    }
}

// A client that sends part of its body and then nothing, keeping its side open.
std::string stall(const ServerProcess &server, const std::string &request) {
    // The 60 seconds outlast the server's own limits, so it is the server that gives up first and
    // its answer can still be read.
    const int fd = parvel_test::connect_loopback(server.port(), 60s);
    if (fd < 0) return "<connect failed>";
    parvel_test::send_all(fd, request);
    std::string answer = parvel_test::read_until_close(fd);
    // Closed only after the answer has been read; closing earlier would look to the server like a
    // client that left.
    close(fd);
    return answer;
}

TEST(BodyStatus, ABodyNotCompleteInItsTimeTimedOut) {
    TempDir root;
    // The setup runs in the child before the server starts, so the shortened times apply to this
    // server alone.
    ServerProcess server(root.path(), [] {
        server_tuning.client_timeout_ms = 1000;
        server_tuning.connection_deadline_ms = 3000;
        register_handlers();
    });
    ASSERT_TRUE(server.started());
    EXPECT_EQ(stall(server, post("/status", "Content-Length: 10\r\n", "abc")), refused(BODY_STATUS_TIMED_OUT));
    // The handler replies only after get_body has returned, so the error line is already written
    // when stall comes back. err() leaves out the root warning, which lets the exact comparison
    // hold for root as well.
    EXPECT_EQ(server.err(), "[ERROR] get_body: Body not complete within 2 seconds (3 of 10 bytes received).\n");
}

// The body wait lowered from its 10 s (held at its real value in the
// request body's tests) to 2 s.
TEST(BodyStatus, AClientThatStallsTimedOut) {
    TempDir root;
    ServerProcess server(root.path(), [] {
        parvel::body_tuning.wait_seconds = 2;
        register_handlers();
    });
    ASSERT_TRUE(server.started());
    EXPECT_EQ(stall(server, post("/status", "Content-Length: 10\r\n", "abc")), refused(BODY_STATUS_TIMED_OUT));
    EXPECT_EQ(server.err(), "[ERROR] get_body: Client sent no body bytes for 2 seconds (3 of 10 bytes received).\n");
}

// A connection that is no socket: poll finds it readable, recv fails.
TEST(BodyStatus, AFailedReadFailedAndTheEndOfTheRequestResetsIt) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(write(pipe_fds[1], "def", 3), 3);
    const std::string request = post("/", "Content-Length: 10\r\n", "abc");
    {
        const parvel_test::PublishedRequest scope(pipe_fds[0], request);
        EXPECT_EQ(get_body_status(), BODY_STATUS_OK);
        const std::string err = parvel_test::capture_stderr([] { EXPECT_EQ(get_body(nullptr), nullptr); });
        EXPECT_EQ(err,
                  "recv failed: Socket operation on non-socket\n"
                  "[ERROR] get_body: Failed to read body bytes (3 of 10 bytes received).\n");
        EXPECT_EQ(get_body_status(), BODY_STATUS_FAILED);
        // The refusal is remembered, and so is its cause.
        parvel_test::capture_stderr([] { EXPECT_EQ(get_body(nullptr), nullptr); });
        EXPECT_EQ(get_body_status(), BODY_STATUS_FAILED);
    }
    EXPECT_EQ(get_body_status(), BODY_STATUS_OK);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

}  // namespace
