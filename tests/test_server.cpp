// The server in a child process on a loopback port: 400 and 404 answers,
// handler dispatch, request state, time-outs and set-up failures.
#include "parvel_internal.h"
#include "answers.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using parvel_test::FdCapture;
using parvel_test::ServerProcess;
using parvel_test::TempDir;
using parvel_test::kBadRequestAnswer;
using parvel_test::kNotFoundAnswer;

namespace {


// Expects the path as the server logs it, without the query string.
std::string not_found_warning(const std::string &path) {
    return "[WARNING] handle_client_connection: No handler or static file found for path '" + path +
           "'. Sending 404 Not Found.\n";
}

// The target is inserted as given, query included. The CRLF after the request line is essential,
// since a request without one gets a 400.
std::string get(const std::string &target) { return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

// Answers "#N" followed by " key=value" for each URL parameter, so a reply
// names the registration that won and what it was handed.
template <int N>
void reporting_handler(UrlParams *params) {
    std::string reply = "#" + std::to_string(N);
    for (int i = 0; i < params->count; ++i) {
        reply += std::string(" ") + params->params[i].key + "=" + params->params[i].value;
    }
    // MSG_NOSIGNAL turns a vanished client into a failed send instead of a SIGPIPE that would end
    // the server process.
    send(current_client_socket, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// A handler is a plain function pointer with no room for data, so each route number needs its own
// instantiation. The size of this table limits a test to four routes.
constexpr HandlerFunc REPORTING_HANDLERS[] = {reporting_handler<0>, reporting_handler<1>,
                                              reporting_handler<2>, reporting_handler<3>};

// A server whose root holds empty static/ and templates/ directories.
using Server = parvel_test::SiteServer;

Server server_with_routes(const std::vector<std::string> &routes) {
    // Captures the routes by copy, so the set-up function does not depend on how long the caller's
    // vector lives.
    return Server([routes] {
        // The route at index i answers "#i", which lets a test name the winner by its position in
        // the list. More than four routes would read past the handler table.
        for (size_t i = 0; i < routes.size(); ++i) set_handler(routes[i].c_str(), REPORTING_HANDLERS[i]);
    });
}

TEST(Server, BannerThenOneAccessingLinePerParsedRequest) {
    Server server;
    ASSERT_TRUE(server->started());
    // The whole output must equal the banner, so nothing else may be printed during start-up.
    EXPECT_EQ(server->out(), "Parvel server listening on 127.0.0.1:" + std::to_string(server->port()) + "\n");

    const auto result = server->exchange(get("/nowhere?x=1"));
    EXPECT_EQ(result.reply, kNotFoundAnswer);
    // Pins the length of the shared constant as well, so that a change to the 404 answer has to be
    // made knowingly.
    EXPECT_EQ(result.reply.size(), 183u);
    // The query is stripped before logging. The banner is absent because the result holds only
    // what was printed during this exchange.
    EXPECT_EQ(result.out, "Accessing: /nowhere\n");
    EXPECT_EQ(result.err, not_found_warning("/nowhere"));
    EXPECT_TRUE(server->alive());
}

TEST(Server, MalformedRequestsGet400) {
    Server server;
    ASSERT_TRUE(server->started());
    const std::string no_crlf = "[ERROR] handle_client_connection: Invalid HTTP request: No CRLF found.\n";
    const std::string not_parsed =
        "[ERROR] handle_client_connection: Could not parse request path. Sending 400 Bad Request.\n";
    // "GET /a HTTP/1.1" has 15 characters, so 304 spaces bring it to 319, the longest request line
    // accepted. White space after the version does no harm, and the request goes on to an ordinary
    // 404.
    const std::string line_319 = "GET /a HTTP/1.1" + std::string(319 - 15, ' ');
    const std::string line_320 = line_319 + " ";
    struct Case {
        std::string request, reply, out, err;
    };
    // A bare newline does not end the request line, and a zero byte hides the CRLF behind it; that
    // request is built with an explicit length of 19 because the literal would otherwise stop at
    // the zero. When the CRLF is found but fewer than three fields precede it, two messages are
    // expected: first the parser's, then the connection handler's.
    const std::vector<Case> cases = {
        {"", kBadRequestAnswer, "", no_crlf},  // closed without sending
        {"GET / HTTP/1.1\n\n", kBadRequestAnswer, "", no_crlf},
        {std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), kBadRequestAnswer, "", no_crlf},
        {line_320 + "\r\n\r\n", kBadRequestAnswer, "", "[ERROR] handle_client_connection: Request line too long.\n"},
        {line_319 + "\r\n\r\n", kNotFoundAnswer, "Accessing: /a\n", not_found_warning("/a")},
        {"\r\n\r\n", kBadRequestAnswer, "", "[ERROR] parse_request_url: Malformed request line: ''\n" + not_parsed},
        {"GET /index.html\r\n\r\n", kBadRequestAnswer, "",
         "[ERROR] parse_request_url: Malformed request line: 'GET /index.html'\n" + not_parsed},
        // Method and version play no part; neither does the body.
        {"BREW /x COFFEE-POT\r\nContent-Length: 5\r\n\r\nhello", kNotFoundAnswer, "Accessing: /x\n",
         not_found_warning("/x")},
        // A target that starts with "?" is the empty path, which no handler takes.
        {"GET ?x=1 HTTP/1.1\r\n\r\n", kNotFoundAnswer, "Accessing: \n", not_found_warning("")},
    };
    for (const Case &c : cases) {
        // Shortened because two of the requests are over 300 characters long.
        SCOPED_TRACE(c.request.substr(0, 40));
        // All cases go to the same server, so each one also shows that the bad requests before it
        // did not disturb the next connection.
        const auto result = server->exchange(c.request);
        EXPECT_EQ(result.reply, c.reply);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_TRUE(server->alive());
}

// A head in pieces is waited for; without its CR LF it is refused once the
// client closes.
TEST(Server, ALineCutBeforeItsEndIsRefusedWhenTheClientCloses) {
    Server server;
    ASSERT_TRUE(server->started());
    const int fd = parvel_test::connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(parvel_test::send_all(fd, "GET /late HTTP/1.1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server->err(), "");
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(parvel_test::read_until_close(fd), kBadRequestAnswer);
    close(fd);
    EXPECT_TRUE(server->wait_for_err("No CRLF found.\n"));
    EXPECT_EQ(server->err(), "[ERROR] handle_client_connection: Invalid HTTP request: No CRLF found.\n");
    EXPECT_EQ(server->out().find("Accessing"), std::string::npos);
}

TEST(Server, DispatchesToTheLongestPrefixAtASlashBoundary) {
    struct Case {
        std::vector<std::string> routes;
        std::vector<std::pair<std::string, int>> requests;  // winning route, or -1 for 404
    };
    // A route matches when the path equals it or continues with a slash right after it. So "/"
    // takes "//foo" but not "/foo", and "/users/" does not take "/users/5", where the next
    // character is "5". The longest match wins in either order of registration, equal routes go to
    // the earlier one, the empty route matches nothing here, and case counts.
    const std::vector<Case> cases = {
        {{"/"}, {{"/", 0}, {"/foo", -1}, {"//foo", 0}}},
        {{"/users"}, {{"/users", 0}, {"/users/", 0}, {"/users/5", 0}, {"/usersX", -1}, {"/user", -1}}},
        {{"/users/"}, {{"/users/", 0}, {"/users/5", -1}, {"/users", -1}}},
        {{"/a", "/a/b"}, {{"/a/b/c", 1}, {"/a/bc", 0}, {"/a", 0}}},
        {{"/a/b", "/a"}, {{"/a/b/c", 0}, {"/a/x", 1}}},
        {{"/x", "/x"}, {{"/x", 0}, {"/x/y", 0}}},
        {{""}, {{"/", -1}, {"/any", -1}}},
        {{"/search", "/Search"}, {{"/search?q=x", 0}, {"/SEARCH", -1}}},
    };
    for (const Case &c : cases) {
        // A new server for each case, so that only its own routes are registered.
        Server server = server_with_routes(c.routes);
        ASSERT_TRUE(server->started());
        for (const auto &[target, winner] : c.requests) {
            SCOPED_TRACE(c.routes[0] + " <- " + target);
            const std::string path = target.substr(0, target.find('?'));
            const auto result = server->exchange(get(target));
            EXPECT_EQ(result.out, "Accessing: " + path + "\n");
            if (winner < 0) {
                EXPECT_EQ(result.reply, kNotFoundAnswer);
                EXPECT_EQ(result.err, not_found_warning(path));
            } else {
                // The reply may continue with parameters after a space, as in "#0 param0=y" for
                // "/x/y". Only the part before that space identifies the route.
                EXPECT_EQ(result.reply.substr(0, result.reply.find(' ')), "#" + std::to_string(winner));
                EXPECT_EQ(result.err, "");
            }
        }
    }
}

TEST(Server, HandlersReceiveQueryPairsThenPathParameters) {
    Server server = server_with_routes({"/users", "/api/users"});
    ASSERT_TRUE(server->started());
    EXPECT_EQ(server->exchange(get("/users/42?tab=info")).reply, "#0 tab=info param0=42");
    // Path parameters are taken from the whole path, not from what follows the matched route.
    // "users" is therefore param0, although it is part of the registered prefix.
    EXPECT_EQ(server->exchange(get("/api/users/7")).reply, "#1 param0=users param1=7");
    // "a" has no "=" and the piece between the two ampersands is empty, so neither becomes a
    // parameter.
    EXPECT_EQ(server->exchange(get("/users?a&b=2&&d=3")).reply, "#0 b=2 d=3");
}

// Writes what a handler sees of the request state as one stderr line.
void state_handler(UrlParams *) {
    // Reports through stderr and leaves the socket alone, so the reply stays empty. strlen stops
    // at the first zero byte, which makes the printed length the one a handler would see.
    std::fprintf(stderr, "state: socket %s, cookies %d, request %zu bytes: [%s]\n",
                 current_client_socket >= 0 ? "set" : "unset", cookies_to_set_count,
                 std::strlen(current_request_buffer), current_request_buffer);
}

// Queues cookies and answers nothing; the server must drop the queue.
void silent_handler(UrlParams *) { cookies_to_set_count = 3; }

void late_handler(UrlParams *) { send(current_client_socket, "late", 4, MSG_NOSIGNAL); }

void registering_handler(UrlParams *) {
    set_handler("/late", late_handler);
    send(current_client_socket, "registered", 10, MSG_NOSIGNAL);
}

TEST(Server, RequestStateSeenByHandlers) {
    Server server([] {
        set_handler("/state", state_handler);
        set_handler("/silent", silent_handler);
        set_handler("/register", registering_handler);
    });
    ASSERT_TRUE(server->started());

    const std::string request = get("/state");
    auto result = server->exchange(request);
    EXPECT_EQ(result.reply, "");
    EXPECT_EQ(result.err, "state: socket set, cookies 0, request " + std::to_string(request.size()) +
                              " bytes: [" + request + "]\n");

    // A handler that sends nothing: the client sees the connection close, and
    // the cookies it queued do not survive into the next connection.
    result = server->exchange(get("/silent"));
    EXPECT_EQ(result.reply, "");
    EXPECT_EQ(result.err, "");
    EXPECT_NE(server->exchange(request).err.find("cookies 0,"), std::string::npos);

    // A zero byte after the head (in the head it is refused) cuts the
    // published text short.
    const std::string head = "GET /state HTTP/1.1\r\nX: a\r\n\r\n";
    result = server->exchange(head + std::string("\0hidden", 7));
    EXPECT_EQ(result.err, "state: socket set, cookies 0, request " + std::to_string(head.size()) +
                              " bytes: [" + head + "]\n");

    // Only the first 4095 bytes of a longer request are read.
    const std::string big = "GET /state HTTP/1.1\r\nX: " + std::string(5000, 'b') + "\r\n\r\n";
    result = server->exchange(big);
    EXPECT_EQ(result.err, "state: socket set, cookies 0, request 4095 bytes: [" + big.substr(0, 4095) + "]\n");

    // Registrations made by a handler apply from the next request on.
    EXPECT_EQ(server->exchange(get("/late")).reply, kNotFoundAnswer);
    EXPECT_EQ(server->exchange(get("/register")).reply, "registered");
    EXPECT_EQ(server->exchange(get("/late")).reply, "late");
}

// Tells how long the published text is and how many bytes after it, up to
// the end of the array, are not zero.
void tail_handler(UrlParams *) {
    const size_t text = std::strlen(current_request_buffer);
    size_t not_zero = 0;
    for (size_t i = text; i < sizeof current_request_buffer; ++i) not_zero += current_request_buffer[i] != '\0';
    std::fprintf(stderr, "text %zu, %zu after it not zero\n", text, not_zero);
}

// Cuts the text into pieces in place, as a strtok over it would.
void cutting_handler(UrlParams *) {
    for (char *at = current_request_buffer; *at != '\0'; ++at) {
        if (*at == ' ' || *at == '\n') *at = '\0';
    }
}

// Writes a longer text of its own over the request's.
void scribbling_handler(UrlParams *) { std::memset(current_request_buffer, 'x', 3000); }

// Leaves a mark far behind the text, past zero bytes.
void marking_handler(UrlParams *) { current_request_buffer[4000] = 'm'; }

TEST(Server, TheRequestTextIsFollowedByZeroesWhateverTheBufferHeldBefore) {
    Server server([] {
        set_handler("/tail", tail_handler);
        set_handler("/cut", cutting_handler);
        set_handler("/scribble", scribbling_handler);
        set_handler("/mark", marking_handler);
    });
    ASSERT_TRUE(server->started());
    const std::string big = "GET /tail HTTP/1.1\r\nX: " + std::string(3000, 'b') + "\r\n\r\n";
    const std::string small = get("/tail");
    const auto seen = [](const std::string &request) {
        return "text " + std::to_string(request.size()) + ", 0 after it not zero\n";
    };
    EXPECT_EQ(server->exchange(big).err, seen(big));
    EXPECT_EQ(server->exchange(small).err, seen(small));
    const std::string big_cut = "GET /cut HTTP/1.1\r\nX: " + std::string(3000, 'b') + " c\r\n\r\n";
    EXPECT_EQ(server->exchange(big_cut).err, "");
    EXPECT_EQ(server->exchange(small).err, seen(small));
    EXPECT_EQ(server->exchange(get("/scribble")).err, "");
    EXPECT_EQ(server->exchange(small).err, seen(small));
    EXPECT_EQ(server->exchange(get("/mark")).err, "");
    EXPECT_EQ(server->exchange(small).err, seen(small));
}

// Runs the leak checker inside the serving child, between connections of
// its own accept loop, so whatever earlier connections left behind shows.
void leak_check_handler(UrlParams *) {
#if defined(__SANITIZE_ADDRESS__)
    // The recoverable check returns non-zero when it finds leaks and lets the process carry on, so
    // the verdict can still be sent. Its report goes to stderr.
    const std::string reply = __lsan_do_recoverable_leak_check() ? "leaked" : "clean";
#else
    const std::string reply = "unchecked";
#endif
    send(current_client_socket, reply.data(), reply.size(), MSG_NOSIGNAL);
}

TEST(Server, ConnectionsLeaveNothingAllocated) {
    TempDir root;
    root.write("static/file.txt", "text");
    // Uses ServerProcess directly because this test prepares its own root, with a file to serve in
    // static/.
    ServerProcess server(root.path(), [] {
        set_handler("/leaks", leak_check_handler);
        set_handler("/users", REPORTING_HANDLERS[0]);
    });
    ASSERT_TRUE(server.started());
    // The requests leave the connection code by different ways: no data, no CRLF, an unparsable
    // line, a handler, no match, a served file, a missing file and a "..". A new way out belongs
    // in this list.
    for (const std::string &request :
         {std::string(), std::string("GET /\n"), std::string("\r\n"), get("/users/1?a=b"),
          get("/nowhere"), get("/static/file.txt"), get("/static/absent"), get("/static/..")}) {
        // The replies are not checked, since these requests matter only for the memory they might
        // leave behind.
        server.exchange(request);
    }
    // Has to come last, because the check sees only what earlier connections left.
    const std::string verdict = server.exchange(get("/leaks")).reply;
    if (verdict == "unchecked") GTEST_SKIP() << "built without the leak checker";
    // On failure the server's stderr is attached, which is where the leak report is.
    EXPECT_EQ(verdict, "clean") << server.err();
}

// Answers with the time-outs of the connection being served, in seconds.
void timeout_reporting_handler(UrlParams *) {
    std::string reply;
    for (const auto &[name, option] : {std::pair{"send", SO_SNDTIMEO}, std::pair{"receive", SO_RCVTIMEO}}) {
        // Starts at zero, so if getsockopt fails the reply says 0.0 and the comparison with 10.0
        // fails.
        timeval timeout{};
        // getsockopt overwrites the length, so it is set afresh for each option.
        socklen_t length = sizeof timeout;
        getsockopt(current_client_socket, SOL_SOCKET, option, &timeout, &length);
        // The microseconds are printed without leading zeros: exactly ten seconds reads "10.0",
        // while "10.5" would mean ten seconds and five microseconds.
        reply += std::string(reply.empty() ? "" : " ") + name + "=" + std::to_string(timeout.tv_sec) +
                 "." + std::to_string(timeout.tv_usec);
    }
    send(current_client_socket, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// The send time-out is set once on the listening socket; every accepted
// connection must still carry both.
TEST(Server, EveryConnectionCarriesBothTimeouts) {
    Server server([] { set_handler("/timeouts", timeout_reporting_handler); });
    ASSERT_TRUE(server->started());
    for (int connection = 0; connection < 3; ++connection) {
        EXPECT_EQ(server->exchange(get("/timeouts")).reply, "send=10.0 receive=10.0");
    }
}

// dup returns the lowest unused descriptor, which is closed at once so that the number stays free.
// Comparing the value before and after a call shows whether that number is still held. Descriptor
// 0 must be open.
int lowest_free_descriptor() {
    const int fd = dup(0);
    close(fd);
    return fd;
}

TEST(Server, RunReturnsMinusOneWhenThePortIsTaken) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    // The port stays zero from the initialisation, so the system picks a free one, and getsockname
    // reads it back after the bind.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // On Linux a listening socket keeps the port taken even from a socket that sets SO_REUSEADDR;
    // a merely bound one might not.
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    // Measured before the captures are set up, so they do not influence the starting value.
    const int free_before = lowest_free_descriptor();
    FdCapture out(1);
    FdCapture err(2);
    // Called in the test process itself, which works because a failed set-up returns instead of
    // entering the accept loop.
    EXPECT_EQ(parvel_run("127.0.0.1", port), -1);
    EXPECT_EQ(err.take(), "bind failed: Address already in use\n"
                          "[ERROR] initialize_server_socket: Failed to bind socket to 127.0.0.1:" +
                              std::to_string(port) + ".\n");
    // The banner must not appear when the bind fails.
    EXPECT_EQ(out.take(), "");
    // Holds only if neither parvel_run nor the two captures, already taken, still occupy that
    // descriptor number.
    EXPECT_EQ(lowest_free_descriptor(), free_before);
    // Closed last, so that the port stays occupied during the whole attempt.
    close(holder);
}

}  // namespace
