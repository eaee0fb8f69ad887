// Responses and cookies over real loopback connections, with the server in a
// child process.
#include "parvel.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

using namespace parvel_test;

namespace {

constexpr int kPollSliceMs = 10;
constexpr int kPollSlices = 1000;  // ten seconds at most

// Waits until the client's connection shows one of events; bounded.
void wait_for_client(short events) {
    for (int i = 0; i < kPollSlices; ++i) {
        // poll reports POLLHUP and POLLERR without being asked for them, so only POLLIN and
        // POLLRDHUP are listed here.
        pollfd p{current_client_socket, static_cast<short>(POLLIN | POLLRDHUP), 0};
        if (poll(&p, 1, kPollSliceMs) > 0 && (p.revents & events) != 0) return;
    }
}

// Returns without sending, so both cookies are still queued when the request ends.
void queue_and_send_nothing(UrlParams *) {
    set_cookie("session", "secret", nullptr, "/", true, true);
    set_cookie("theme", "dark", nullptr, nullptr, false, false);
}

void plain_page(UrlParams *) { send_response("<p>page</p>"); }

// Echoes the request's theme cookie and sets one of its own.
void echo_theme(UrlParams *) {
    char *theme = get_cookie("theme");
    // theme is null when the request has no such cookie. It is the handler's to free, and only
    // after both calls have used it.
    set_cookie("seen", theme != nullptr ? theme : "none", nullptr, "/", true, false);
    send_response(theme != nullptr ? theme : "none");
    std::free(theme);
}

// Answers only once the client has closed its end and the connection has been
// reset, so the last send meets a client that has gone away.
void answer_a_client_that_left(UrlParams *) {
    wait_for_client(POLLRDHUP);
    // The client has closed its socket by now, so these bytes draw a reset from its side; the next
    // wait looks for that.
    send_response("first");
    wait_for_client(POLLHUP | POLLERR);
    set_cookie("late", "1", nullptr, nullptr, false, false);
    send_response("second");
}

void register_handlers() {
    set_handler("/queue", queue_and_send_nothing);
    set_handler("/page", plain_page);
    set_handler("/echo", echo_theme);
    set_handler("/gone", answer_a_client_that_left);
}

// The length is that of <p>page</p>: 3 + 4 + 4 = 11. Tests compare the whole reply with this, so a
// stray Set-Cookie line would fail them.
const std::string kPlainPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 11\r\n"
    "Connection: close\r\n\r\n<p>page</p>";

class OverTheWire : public ::testing::Test {
protected:
    TempDir root;
    // Must stay declared after root: it is built from root's path, and reverse destruction ends it
    // before the directory object goes.
    ServerProcess server{root.path(), register_handlers};
};

TEST_F(OverTheWire, CookiesOfAnUnansweredRequestNeverReachTheNextClient) {
    ASSERT_TRUE(server.started());
    EXPECT_EQ(http_exchange(server.port(), "GET /queue HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
    EXPECT_EQ(http_exchange(server.port(), "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), kPlainPage);
    EXPECT_EQ(server.out(), "Parvel server listening on 127.0.0.1:" + std::to_string(server.port()) +
                                "\nAccessing: /queue\nAccessing: /page\n");
    EXPECT_EQ(server.err(), "");
}

TEST_F(OverTheWire, RequestCookiesAreReadAndQueuedCookiesSent) {
    ASSERT_TRUE(server.started());
    // theme comes second in the list, so the lookup has to get past lang. Its value, light, gives
    // the length 5.
    EXPECT_EQ(http_exchange(server.port(), "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: lang=en; theme=light\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 5\r\n"
              "Set-Cookie: seen=light; Path=/; HttpOnly\r\nConnection: close\r\n\r\nlight");
    // With no Cookie field the handler falls back to none, 4 bytes; light from the request before
    // must not show up.
    EXPECT_EQ(http_exchange(server.port(), "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 4\r\n"
              "Set-Cookie: seen=none; Path=/; HttpOnly\r\nConnection: close\r\n\r\nnone");
}

TEST_F(OverTheWire, SendingToAClientThatLeftKeepsTheServerServing) {
    ASSERT_TRUE(server.started());
    int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /gone HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Closes without reading, so the handler's first wait sees POLLRDHUP.
    close(fd);

    // Twenty seconds covers the handler's two waits of up to ten seconds each.
    ASSERT_TRUE(server.wait_for_err("[ERROR] send_response: Failed to send HTTP header.\n",
                                    std::chrono::seconds(20)));
    EXPECT_NE(server.err().find("Error sending HTTP header: "), std::string::npos);
    EXPECT_TRUE(server.alive());
    // The exact match also shows that the cookie late, queued for the failed answer, is not sent
    // to this client.
    EXPECT_EQ(http_exchange(server.port(), "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), kPlainPage);
}

}  // namespace
