// The status and redirect answers, the not-found handler and the refusal of
// addresses that are not IPv4, with the server in a child process on a
// loopback port.
#include "parvel.h"
#include "answers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using parvel_test::FdCapture;
using parvel_test::kNotFoundAnswer;
using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

// Runs a server over loopback and compares whole replies, along with what the server writes to its
// standard output and error. A setup callback registers the small handlers; each exchange sends
// one raw request and returns the reply with the out and err text it caused, which the tests hold
// against tables. Handlers queue cookies before they send, because the queue goes out inside the
// answer's header. Requests that change the server's state, such as dropping the not-found
// handler, stand in a fixed order. The address test uses no ServerProcess: it calls parvel_run
// directly and watches the free descriptors.
std::string not_found_warning(const std::string &path) {
    return "[WARNING] handle_client_connection: No handler or static file found for path '" + path +
           "'. Sending 404 Not Found.\n";
}

// The extra text must be made of complete header lines, each with its own CR LF, because the blank
// line that ends the header is appended straight after it.
std::string request(const std::string &method, const std::string &target, const std::string &extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// The login of a post-redirect-get: the session cookie goes out with the 303.
void login(UrlParams *) {
    // The empty braces give the fields not set below their defaults, and the cookie line expected
    // for /login accordingly holds neither Domain nor Secure.
    CookieOptions options{};
    options.path = "/";
    options.http_only = true;
    options.same_site = COOKIE_SAME_SITE_LAX;
    options.has_max_age = true;
    options.max_age = 3600;
    // Has to come before the send: the redirect writes the queued cookies into its header, between
    // Location and Content-Length.
    set_cookie_with_options("session", "u42", &options);
    send_redirect_status(303, "/");
}

void logout(UrlParams *) {
    // The path repeats the one used at login. A browser tells cookies apart by name, domain and
    // path, so a deletion under another path would leave the session in place.
    delete_cookie("session", "/");
    send_redirect_status(303, "/");
}

void json(UrlParams *) {
    static const char body[] = "{\"books\":[]}";
    // The array's size counts the closing NUL, so 13 - 1 gives the 12 bytes announced as
    // Content-Length.
    send_status_response(200, "application/json", body, sizeof body - 1);
}

void created(UrlParams *) {
    // The NUL inside the body shows that the given length counts, not the string's end: 8 - 1 is 7
    // bytes, where strlen would stop at 4.
    static const char body[] = "made\0it";
    send_status_response(201, "application/octet-stream", body, sizeof body - 1);
}

void nothing_new(UrlParams *) { send_status_response(304, nullptr, nullptr, 0); }

void themed_page(UrlParams *) {
    set_cookie("theme", "dark", nullptr, "/", true, false);
    send_response("<p>Shelf</p>");
}

// The type and the 7 bytes are passed on purpose: a 205 is expected to drop both and to announce
// Content-Length: 0.
void form_sent(UrlParams *) { send_status_response(205, "text/plain", "cleared", 7); }

// 299 is no registered status code, so the client is expected to get the 500 answer instead of
// this body.
void refused(UrlParams *) { send_status_response(299, "text/plain", "no", 2); }

// Names the parameters it was handed, so a reply shows the request's table.
void site_not_found(UrlParams *params) {
    // The body grows by one " key=value" for each parameter. For /no/where?q=x that adds " q=x
    // param0=where", 17 bytes on top of the heading's 25, which is the Content-Length of 42 in the
    // table.
    std::string body = "<h1>Not on this site</h1>";
    for (int i = 0; i < params->count; ++i) {
        body += std::string(" ") + params->params[i].key + "=" + params->params[i].value;
    }
    send_status_response(404, nullptr, body.data(), body.size());
}

// Queues a cookie but sends nothing, so the server has to answer by itself and must not let the
// cookie slip into that answer.
void silent_not_found(UrlParams *) { set_cookie("dropped", "1", nullptr, nullptr, false, false); }

// The handler setting lives in the server process, so the test cannot change it from its own side
// once the server runs; a request to this handler does it. The 204 gives the test a reply to wait
// for.
void restore_default(UrlParams *) {
    set_not_found_handler(nullptr);
    send_status_response(204, nullptr, nullptr, 0);
}

void register_answers() {
    set_handler("/login", login);
    set_handler("/logout", logout);
    set_handler("/api/books", json);
    set_handler("/created", created);
    set_handler("/cached", nothing_new);
    set_handler("/page", themed_page);
    set_handler("/form", form_sent);
    set_handler("/refused", refused);
    set_handler("/restore", restore_default);
    set_not_found_handler(site_not_found);
}

// GoogleTest builds a new fixture object for each test, so each test starts its own server and a
// handler dropped in one does not carry over to another.
class AnswersOverTheWire : public ::testing::Test {
protected:
    // Must stay above the server: members are built in the order of declaration, and the server's
    // initializer already calls root.path(). Destruction runs the other way round, so the
    // directory outlasts the server.
    TempDir root;
    ServerProcess server{root.path(), register_answers};
};

// Kept as an array because the body holds a NUL: a std::string made from the bare literal would
// end after "made". The table passes the size less one to keep the whole reply.
constexpr char kCreatedReply[] =
    "HTTP/1.1 201 Created\r\nContent-Type: application/octet-stream\r\nContent-Length: 7\r\n"
    "Connection: close\r\n\r\nmade\0it";

// The GET and HEAD rows for /api/books and /page differ only in the body; the header, with its
// Content-Length of 12, has to be the same. The /refused row is the one that expects text on
// standard error.
TEST_F(AnswersOverTheWire, StatusAndRedirectAnswers) {
    ASSERT_TRUE(server.started());
    const struct {
        std::string request, reply, err;
    } cases[] = {
        {request("POST", "/login", "Content-Length: 0\r\n"),
         "HTTP/1.1 303 See Other\r\nLocation: /\r\n"
         "Set-Cookie: session=u42; Max-Age=3600; Path=/; HttpOnly; SameSite=Lax\r\n"
         "Content-Length: 0\r\nConnection: close\r\n\r\n",
         ""},
        {request("GET", "/logout"),
         "HTTP/1.1 303 See Other\r\nLocation: /\r\n"
         "Set-Cookie: session=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/\r\n"
         "Content-Length: 0\r\nConnection: close\r\n\r\n",
         ""},
        {request("GET", "/api/books"),
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
         "{\"books\":[]}",
         ""},
        {request("HEAD", "/api/books"),
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\nConnection: close\r\n\r\n",
         ""},
        {request("PUT", "/created"),
         std::string(kCreatedReply, sizeof kCreatedReply - 1),
         ""},
        {request("GET", "/cached"), "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n", ""},
        {request("GET", "/page"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 12\r\n"
         "Set-Cookie: theme=dark; Path=/; HttpOnly\r\nConnection: close\r\n\r\n<p>Shelf</p>",
         ""},
        {request("HEAD", "/page"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 12\r\n"
         "Set-Cookie: theme=dark; Path=/; HttpOnly\r\nConnection: close\r\n\r\n",
         ""},
        {request("POST", "/form", "Content-Length: 0\r\n"),
         "HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", ""},
        {request("GET", "/refused"), parvel_test::kRefusalAnswer,
         "[ERROR] send_status_response: Refused status code 299: not a registered status code from 200 to "
         "599. Sending 500 Internal Server Error.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        const ServerProcess::Exchange result = server.exchange(c.request);
        EXPECT_EQ(result.reply, c.reply);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST_F(AnswersOverTheWire, TheNotFoundHandlerAnswersUnknownPathsAfterTheWarning) {
    ASSERT_TRUE(server.started());
    const struct {
        // The path is listed apart from the request because the log lines show it without the
        // query: /no/where?q=x is logged as /no/where.
        std::string request, path, reply;
    } cases[] = {
        {request("GET", "/nowhere"), "/nowhere",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 25\r\n"
         "Connection: close\r\n\r\n<h1>Not on this site</h1>"},
        {request("GET", "/no/where?q=x"), "/no/where",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 42\r\n"
         "Connection: close\r\n\r\n<h1>Not on this site</h1> q=x param0=where"},
        {request("HEAD", "/nowhere"), "/nowhere",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 25\r\n"
         "Connection: close\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        const ServerProcess::Exchange result = server.exchange(c.request);
        EXPECT_EQ(result.reply, c.reply);
        EXPECT_EQ(result.err, not_found_warning(c.path));
        EXPECT_EQ(result.out, "Accessing: " + c.path + "\n");
    }

    // A missing static file with no handler for its path reaches it too.
    const ServerProcess::Exchange result = server.exchange(request("GET", "/static/absent.css"));
    EXPECT_EQ(result.reply.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
    // The second path segment arrives as param0, here absent.css, just as /no/where gave
    // param0=where.
    EXPECT_NE(result.reply.find("<h1>Not on this site</h1> param0=absent.css"), std::string::npos);
    // Only the tail of the error text is compared, because a missing static file writes its own
    // error line ahead of this warning. If the text were shorter than the warning, the unsigned
    // subtraction would wrap and substr would throw.
    EXPECT_EQ(result.err.substr(result.err.size() - not_found_warning("/static/absent.css").size()),
              not_found_warning("/static/absent.css"));

    // NULL, set while serving, brings back the fixed page.
    EXPECT_EQ(server.exchange(request("GET", "/restore")).reply, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    // This request must follow /restore, since the same path was answered by site_not_found at the
    // top of this test.
    const ServerProcess::Exchange fixed = server.exchange(request("GET", "/nowhere"));
    EXPECT_EQ(fixed.reply, kNotFoundAnswer);
    EXPECT_EQ(fixed.err, not_found_warning("/nowhere"));
}

// The fixed page answers HEAD with its 105-byte header alone, its
// Content-Length still the page's 78.
TEST(FixedNotFoundPage, HeadGetsItsHeaderAlone) {
    TempDir root;
    ServerProcess server(root.path());
    ASSERT_TRUE(server.started());
    // Fixes the length first, so that the cut at 105 in the next check really falls where the
    // header ends and the body begins.
    ASSERT_EQ(parvel_test::kNotFoundHeader.size(), 105u);
    ASSERT_EQ(kNotFoundAnswer.substr(0, 105), parvel_test::kNotFoundHeader);
    const std::string absent_file =
        "[ERROR] serve_static_file: File 'static/absent.css' not found or could not be opened. No such file or "
        "directory\n";
    // HEADER is there because it begins with HEAD: the method has to match as a whole, so it gets
    // the page with its body. The static path expects two error lines, the failed file first and
    // the general warning after it.
    const struct {
        std::string method, path, reply, err;
    } cases[] = {
        {"HEAD", "/nowhere", parvel_test::kNotFoundHeader, not_found_warning("/nowhere")},
        {"HEAD", "/static/absent.css", parvel_test::kNotFoundHeader,
         absent_file + not_found_warning("/static/absent.css")},
        {"GET", "/nowhere", kNotFoundAnswer, not_found_warning("/nowhere")},
        {"HEADER", "/nowhere", kNotFoundAnswer, not_found_warning("/nowhere")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const ServerProcess::Exchange result = server.exchange(request(c.method, c.path));
        EXPECT_EQ(result.reply, c.reply);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "Accessing: " + c.path + "\n");
    }
}

TEST(NotFoundHandler, OneThatSendsNothingGetsTheFixedPageWithoutItsCookies) {
    TempDir root;
    ServerProcess server(root.path(), [] { set_not_found_handler(silent_not_found); });
    ASSERT_TRUE(server.started());
    // The second round would show a cookie left behind by the first connection, as both must give
    // the very same bytes.
    for (int i = 0; i < 2; ++i) {
        const ServerProcess::Exchange result = server.exchange(request("GET", "/nowhere"));
        EXPECT_EQ(result.reply, kNotFoundAnswer);
        EXPECT_EQ(result.err, not_found_warning("/nowhere"));
    }
}

TEST(NotFoundHandler, NullRestoresTheDefault) {
    TempDir root;
    // Here the handler is replaced and cleared within the setup, in contrast to /restore, which
    // clears it while requests are being served.
    ServerProcess server(root.path(), [] {
        set_not_found_handler(site_not_found);
        set_not_found_handler(nullptr);
    });
    ASSERT_TRUE(server.started());
    const ServerProcess::Exchange result = server.exchange(request("GET", "/nowhere"));
    EXPECT_EQ(result.reply, kNotFoundAnswer);
    EXPECT_EQ(result.err, not_found_warning("/nowhere"));
}

// Fills two queue slots with attributes and then returns without an answer, so the client reads an
// empty reply. Anything that outlived the connection would turn up on the next cookie to use those
// slots.
void queue_with_options_and_send_nothing(UrlParams *) {
    CookieOptions options{};
    options.domain = "example.test";
    options.has_max_age = true;
    options.max_age = 60;
    options.secure = true;
    options.same_site = COOKIE_SAME_SITE_NONE;
    set_cookie_with_options("old", "1", &options);
    set_cookie_with_options("older", "2", &options);
}

// Fills the exported queue by hand, as an application may.
void write_the_queue_directly(UrlParams *) {
    PendingCookie &entry = cookies_to_set[0];
    std::strcpy(entry.name, "direct");
    std::strcpy(entry.value, "3");
    // Empty text leaves the attribute out: the expected line is just "Set-Cookie: direct=3", with
    // no Expires and no Path.
    entry.expires[0] = '\0';
    entry.path[0] = '\0';
    entry.http_only = false;
    entry.secure = false;
    // The count decides how many slots are sent, so setting it to 1 makes slot 0 the whole queue,
    // whatever the later slots hold.
    cookies_to_set_count = 1;
    send_response("ok");
}

void queue_plainly(UrlParams *) {
    set_cookie("plain", "4", nullptr, nullptr, false, false);
    send_response("ok");
}

// The attributes of cookies never sent end with their connection.
TEST(CookieAttributes, AreReleasedWithTheQueueAtTheEndOfAConnection) {
    TempDir root;
    ServerProcess server(root.path(), [] {
        set_handler("/queue", queue_with_options_and_send_nothing);
        set_handler("/direct", write_the_queue_directly);
        set_handler("/plain", queue_plainly);
    });
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.exchange(request("GET", "/queue")).reply, "");
    EXPECT_EQ(server.exchange(request("GET", "/direct")).reply,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 2\r\n"
              "Set-Cookie: direct=3\r\nConnection: close\r\n\r\nok");
    // Queues the attributes afresh, so that the cookie set through set_cookie meets the same
    // leftovers as the one written by hand.
    EXPECT_EQ(server.exchange(request("GET", "/queue")).reply, "");
    EXPECT_EQ(server.exchange(request("GET", "/plain")).reply,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 2\r\n"
              "Set-Cookie: plain=4\r\nConnection: close\r\n\r\nok");
    EXPECT_EQ(server.err(), "");
}

// Relies on dup returning the lowest unused number: with 0, 1 and 2 open it gives 3, and it gives
// 3 again later only if nothing opened in between is still holding that number. Descriptor 0
// itself has to be open for this.
int lowest_free_descriptor() {
    const int fd = dup(0);
    close(fd);
    return fd;
}

TEST(ServerAddress, TextThatIsNoIPv4AddressIsRefusedBeforeAnySocket) {
    // Near misses matter most here: a blank before or after, an octet of 256, a part too few or
    // too many, a hexadecimal part and a leading zero are refused just like a host name or an IPv6
    // address.
    const char *const addresses[] = {"localhost", "", "1.2.3", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4",
                                     "1.2.3.4.5", "::1", "0x7f.0.0.1", "127.0.0.01"};
    // Measured before any capture exists, so the later comparisons also require that the captures
    // have given their descriptors back by then.
    const int free_before = lowest_free_descriptor();
    for (const char *address : addresses) {
        SCOPED_TRACE(address);
        FdCapture out(1);
        FdCapture err(2);
        EXPECT_EQ(parvel_run(address, 8080), -1);
        EXPECT_EQ(err.take(), std::string("[ERROR] initialize_server_socket: Invalid IPv4 address '") + address +
                                  "'.\n");
        EXPECT_EQ(out.take(), "");
        EXPECT_EQ(lowest_free_descriptor(), free_before);
    }
    FdCapture err(2);
    // Stands outside the loop because the expected line there is made by appending the address to
    // a std::string, which must not be done with a null pointer.
    EXPECT_EQ(parvel_run(nullptr, 8080), -1);
    EXPECT_EQ(err.take(), "[ERROR] initialize_server_socket: Invalid IPv4 address '(null)'.\n");
    EXPECT_EQ(lowest_free_descriptor(), free_before);
}

}  // namespace
