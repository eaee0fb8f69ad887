// send_json: its exact bytes over loopback with the server in a child
// process (GET and HEAD, the 201 with a Location, the answers without
// content, the refusals), and its lines in the test's process where there is
// no connection or the peer is gone.
#include "parvel.h"
#include "http_request_record.h"
#include "answers.h"
#include "published_request.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using parvel_test::capture_stderr;
using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

// Runs small handlers in a server child, one per path, and compares the raw reply and the child's
// error lines with exact texts. The queue of cookies and extra header fields lives in the process
// that sends, so for the loopback tests it is the child's, filled inside the handler. The last
// test calls send_json in the test's own process and has to set up the queue and the connection
// itself.
const std::string kBook = "{\"id\":7,\"title\":\"K\xc3\xb8" "benhavn\"}";

void book(UrlParams *) { send_json(200, kBook.c_str()); }

// The answer puts the cookie line first and then the added fields in the order they were added,
// all after Content-Length.
void created(UrlParams *) {
    set_cookie("seen", "1", nullptr, nullptr, false, false);
    add_response_header("Location", "/books/7");
    add_response_header("Cache-Control", "no-store");
    send_json(201, kBook.c_str());
}

// The text is dropped, and the 204 carries neither the JSON fields nor a Content-Length.
void no_content(UrlParams *) { send_json(204, "{\"ignored\":true}"); }

// Unlike the 204, a 205 does say Content-Length: 0; the "{}" is dropped as well.
void reset_content(UrlParams *) { send_json(205, "{}"); }

// An empty text is accepted, where a null one is refused: the answer keeps the JSON fields and has
// length 0.
void empty_text(UrlParams *) { send_json(422, ""); }

// The application's own nosniff field gives way to the one send_json writes.
void own_nosniff(UrlParams *) {
    // Written in lower case to show that the match ignores case; the field beside it must stay.
    add_response_header("x-content-type-options", "nosniff");
    add_response_header("X-Kept", "1");
    send_json(200, "[]");
}

// Each refusal sends the 500 answer and keeps the queue for the answer after it.
void refused_then_sent(UrlParams *) {
    add_response_header("X-Kept", "1");
    // 299 and 418 lie within 200 to 599 and are still refused, because the code must also be a
    // registered one. X-Kept is missing from the three 500 answers and appears in the 404.
    send_json(299, "{}");
    send_json(200, nullptr);
    send_json(418, "{}");
    send_json(404, "{\"error\":\"none\"}");
}

void register_handlers() {
    set_handler("/book", book);
    set_handler("/created", created);
    set_handler("/no-content", no_content);
    set_handler("/reset", reset_content);
    set_handler("/empty", empty_text);
    set_handler("/own-nosniff", own_nosniff);
    set_handler("/refused", refused_then_sent);
}

// An HTTP/1.1 request that does not ask for a close; register_handlers leaves kept connections
// off, so the answers are still expected to say Connection: close.
std::string request(const std::string &method, const std::string &target) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

const std::string kJsonFields = "Content-Type: application/json; charset=UTF-8\r\nX-Content-Type-Options: nosniff\r\n";

struct JsonCase {
    const char *path;
    std::string header;  // what a HEAD gets as well
    std::string body;    // what only a GET gets
};

class JsonAnswers : public ::testing::Test {
protected:
    // Must stay above server, whose initializer uses root.path(); members are built in this order
    // and destroyed in reverse, so the directory outlives the server.
    TempDir root;
    ServerProcess server{root.path(), register_handlers};
};

TEST_F(JsonAnswers, ExactBytesForGetAndHead) {
    ASSERT_TRUE(server.started());
    const std::vector<JsonCase> cases = {
        {"/book", "HTTP/1.1 200 OK\r\n" + kJsonFields + "Content-Length: 29\r\nConnection: close\r\n\r\n", kBook},
        {"/created",
         "HTTP/1.1 201 Created\r\n" + kJsonFields +
             "Content-Length: 29\r\nSet-Cookie: seen=1\r\nLocation: /books/7\r\nCache-Control: no-store\r\n"
             "Connection: close\r\n\r\n",
         kBook},
        {"/no-content", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", ""},
        {"/reset", "HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", ""},
        {"/empty", "HTTP/1.1 422 Unprocessable Content\r\n" + kJsonFields + "Content-Length: 0\r\nConnection: close\r\n\r\n",
         ""},
        {"/own-nosniff", "HTTP/1.1 200 OK\r\n" + kJsonFields + "Content-Length: 2\r\nX-Kept: 1\r\nConnection: close\r\n\r\n",
         "[]"},
    };
    // Ties the literal 29 in the table to the real text: 28 characters, one of which takes two
    // bytes in UTF-8.
    ASSERT_EQ(kBook.size(), 29u);
    for (const JsonCase &c : cases) {
        SCOPED_TRACE(c.path);
        const ServerProcess::Exchange get = server.exchange(request("GET", c.path));
        EXPECT_EQ(get.reply, c.header + c.body);
        EXPECT_EQ(get.err, "");
        // The HEAD reply must be the header alone with the GET's length in it, for example 29 for
        // /book with no body after it.
        EXPECT_EQ(server.exchange(request("HEAD", c.path)).reply, c.header);
    }
}

TEST_F(JsonAnswers, RefusalsSendThe500AnswerAndKeepTheQueue) {
    ASSERT_TRUE(server.started());
    const ServerProcess::Exchange exchange = server.exchange(request("GET", "/refused"));
    // One handler call writes four answers to the same connection, so the reply is all of them
    // joined.
    EXPECT_EQ(exchange.reply, parvel_test::kRefusalAnswer + parvel_test::kRefusalAnswer + parvel_test::kRefusalAnswer +
                                  "HTTP/1.1 404 Not Found\r\n" + kJsonFields +
                                  "Content-Length: 16\r\nX-Kept: 1\r\nConnection: close\r\n\r\n{\"error\":\"none\"}");
    EXPECT_EQ(exchange.err,
              "[ERROR] send_json: Refused status code 299: not a registered status code from 200 to 599. Sending 500 "
              "Internal Server Error.\n"
              "[ERROR] send_json: Refused a null JSON text. Sending 500 Internal Server Error.\n"
              "[ERROR] send_json: Refused status code 418: not a registered status code from 200 to 599. Sending 500 "
              "Internal Server Error.\n");
}

TEST(JsonAnswersInProcess, NoConnectionAndAClosedPeerWriteTheirLinesAndKeepTheQueue) {
    cookies_to_set_count = 0;
    set_cookie("keep", "me", nullptr, nullptr, false, false);
    // The test relies on no connection being left over from earlier tests in this process.
    ASSERT_EQ(current_client_socket, -1);
    // The null text gets the same line as the good one, so the connection is checked before the
    // text.
    for (const char *text : {"{}", static_cast<const char *>(nullptr)}) {
        EXPECT_EQ(capture_stderr([&] { send_json(200, text); }),
                  "[ERROR] send_json: No client socket set. Cannot send response.\n");
    }
    EXPECT_EQ(cookies_to_set_count, 1);

    parvel_test::SocketPair pair;
    const std::string text = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
    // The cookie queued without a connection is still queued for this one.
    const parvel_test::PublishedRequest scope(pair.ours(), text);
    pair.close_peer();
    EXPECT_EQ(capture_stderr([] { send_json(200, "{}"); }),
              "Error sending HTTP header: Broken pipe\n[ERROR] send_json: Failed to send HTTP header.\n");
    EXPECT_EQ(cookies_to_set_count, 1);
}

}  // namespace
