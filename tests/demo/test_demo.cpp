// The demo site end to end: the demo executable runs as a child process from
// its own folder on a free loopback port, its database in a temporary folder,
// and real clients talk to it.
#include "postgres_server.h"
#include "program_process.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <parvel.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace parvel_test;
using namespace std::chrono_literals;

const std::string kDemoRoot = DEMO_ROOT;
const std::string kPasswordLine = "demo: admin password for this run: ";
// What the tests' own environment might hold is not the demo's business.
// The throttle's tests count their time in seconds, so each login must cost
// little even under memcheck: a hash of "slow down" with libsodium's least
// work and memory (a right password under it asks for a rehash, and passes).
constexpr char kCheapPassword[] = "slow down";
const std::string kCheapHashSetting = "PARVEL_DEMO_ADMIN_PASSWORD_HASH="
                                      "$argon2id$v=19$m=8,t=1,p=1$/YPTuc3IAuiDA2nOIA2l3Q$"
                                      "ZgQS2Gv9oSJEIijKFHwG5ygEALGpl+caJrqLu/Rf72Q";

const std::vector<std::string> kCleanEnvironment = {"PARVEL_SECRET", "PARVEL_DEMO_ADMIN_PASSWORD",
                                                    "PARVEL_DEMO_ADMIN_PASSWORD_HASH", "PARVEL_HTTPS"};

struct DemoOptions {
    std::string database{};  // "": a file in the demo's own temporary folder
    int workers = 0;         // 0: one server, no worker processes
    std::vector<std::string> environment{};  // "NAME=VALUE" set for the demo
    std::vector<std::string> arguments{};    // after the address and port
};

ProgramSettings demo_settings(const std::vector<std::string> &environment, int banners) {
    ProgramSettings settings;
    settings.program = DEMO_BIN;
    settings.cwd = kDemoRoot;
    settings.environment = kCleanEnvironment;
    settings.environment.insert(settings.environment.end(), environment.begin(), environment.end());
    settings.banners = banners;
    return settings;
}

// The demo executable in a child process on a port of its own, with a
// database that no other test uses unless it is given one.
class DemoProcess {
public:
    explicit DemoProcess(const DemoOptions &options = {})
        : database_(options.database.empty() ? data_.path() + "/shelf.db" : options.database),
          process_(demo_settings(options.environment, std::max(1, options.workers)),
                   [this, workers = options.workers, arguments = options.arguments](int port) {
                       std::vector<std::string> args = {"--database", database_, "127.0.0.1", std::to_string(port)};
                       if (workers > 0) args.insert(args.end(), {"--workers", std::to_string(workers)});
                       args.insert(args.end(), arguments.begin(), arguments.end());
                       return args;
                   }) {}

    // Runs the demo with args (and a database of its own) until it ends by
    // itself; the wait status, or -1 when it was still running after the
    // start time-out.
    static int run_to_end(const std::vector<std::string> &args, std::string *err,
                          const std::vector<std::string> &environment = {}) {
        TempDir data;
        std::vector<std::string> with_database = {"--database", data.path() + "/shelf.db"};
        with_database.insert(with_database.end(), args.begin(), args.end());
        return ProgramProcess::run_to_end(demo_settings(environment, 1), with_database, nullptr, err);
    }

    bool started() const { return process_.started(); }
    int port() const { return process_.port(); }
    pid_t pid() const { return process_.pid(); }
    std::string out() const { return process_.out(); }
    std::string err() const { return process_.err(); }
    std::vector<pid_t> workers() const { return process_.children(); }
    int stop() { return process_.stop(); }
    const std::string &database() const { return database_; }

    // The password printed at start, or "" when none was printed.
    std::string password() const {
        const std::string text = out();
        const size_t start = text.find(kPasswordLine);
        if (start == std::string::npos) return "";
        const size_t value = start + kPasswordLine.size();
        return text.substr(value, text.find(' ', value) - value);
    }

private:
    TempDir data_;
    std::string database_;
    ProgramProcess process_;
};

Reply get(int port, const std::string &target, const std::string &extra_headers = "",
          const std::string &method = "GET") {
    return split_reply(http_exchange(
        port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n"));
}

// A page as a browser asks for it, taking its cookies and token.
Reply visit(int port, Browser &browser, const std::string &target) { return browser.get(port, target); }

std::string with_token(const std::string &token, const std::string &body) {
    return "csrf=" + token + (body.empty() ? "" : "&" + body);
}

// A form sent with the browser's cookies; the browser takes the answer's.
Reply post_form(int port, Browser &browser, const std::string &body, const std::string &target = "/suggest",
                const std::string &type = "application/x-www-form-urlencoded") {
    return browser.post(port, target, body, type);
}

// A browser that was shown the suggestion form, so it holds the CSRF cookie
// and the form's token.
Browser browser_with_form(int port) {
    Browser browser;
    visit(port, browser, "/suggest");
    return browser;
}

Reply send_form(int port, Browser &browser, const std::string &target, const std::string &fields);

// The one-time key of the first form on a page: 32 lowercase hex digits, or "".
std::string form_key_in(const std::string &body) {
    const std::string field = "name=\"form_key\" value=\"";
    const size_t start = body.find(field);
    if (start == std::string::npos) return "";
    const std::string key = body.substr(start + field.size(), 32);
    const bool hex = key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    return hex && body.compare(start + field.size() + 32, 1, "\"") == 0 ? key : "";
}

// Signs in through the login form and follows a right password's redirect:
// the browser then holds the session, its message shown.
Reply sign_in(int port, Browser &browser, const std::string &password) {
    visit(port, browser, "/login");
    return send_form(port, browser, "/login", "password=" + password);
}

std::string page_head(const std::string &status, size_t length, const std::string &cookie_lines = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: " +
           std::to_string(length) + "\r\n" + cookie_lines + "Connection: close\r\n\r\n";
}

// The first page a browser gets from the forms' pages sets the CSRF cookie,
// whose signed value differs every time: the tests see it as SIGNED.
const std::string kCsrfCookieLine = "Set-Cookie: parvel_csrf=SIGNED; Max-Age=604800; Path=/; HttpOnly; SameSite=Lax\r\n";
// The library's session: a form that changes it (a suggestion's message, a
// sign-in) gets the cookie, and so does the page that takes its messages.
const std::string kSessionCookie = "parvel_session";
const std::string kSessionCookieLine =
    "Set-Cookie: parvel_session=SIGNED; Max-Age=604800; Path=/; HttpOnly; SameSite=Lax\r\n";
// Every page that carries a CSRF token says so.
const std::string kNoStoreLine = "Cache-Control: no-store\r\n";
// The admin page may not be framed, nor load anything from elsewhere.
const std::string kAdminLines = kNoStoreLine +
                                "X-Frame-Options: DENY\r\nContent-Security-Policy: default-src 'self'; "
                                "frame-ancestors 'none'; form-action 'self'; base-uri 'none'; object-src 'none'\r\n";

std::string with_signed_values_hidden(std::string head) {
    for (const std::string name : {"parvel_csrf=", "parvel_session=", "__Host-parvel_session="}) {
        const size_t at = head.find("Set-Cookie: " + name);
        if (at == std::string::npos) continue;
        const size_t value = at + 12 + name.size();
        const size_t end = head.find(';', value);
        if (end != value) head.replace(value, end - value, "SIGNED");
    }
    return head;
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

bool is_site_page(const std::string &body) {
    return body.starts_with("<!doctype html>\n<html lang=\"en\">\n") &&
           body.ends_with("</footer>\n</body>\n</html>\n");
}

std::string repeat(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The pid that a page's footer names, or -1.
pid_t served_by(const std::string &body) {
    const std::string open = "<span id=\"server-pid\">";
    const size_t start = body.find(open);
    if (start == std::string::npos) return -1;
    return static_cast<pid_t>(std::atoi(body.c_str() + start + open.size()));
}

const std::string kRedirectHome = "HTTP/1.1 302 Found\r\nLocation: /\r\nConnection: close\r\n\r\n";
// A form that was done: a 303 whose session holds the message for the next page.
const std::string kSeeTheShelf =
    "HTTP/1.1 303 See Other\r\nLocation: /\r\n" + kSessionCookieLine + "Content-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kSeeTheAdminPage =
    "HTTP/1.1 303 See Other\r\nLocation: /admin\r\n" + kSessionCookieLine + "Content-Length: 0\r\nConnection: close\r\n\r\n";
// What a right password gets: the session, and the admin page.
const std::string kSessionHead =
    "HTTP/1.1 303 See Other\r\nLocation: /admin\r\n" + kSessionCookieLine + "Content-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kSeeTheLoginPage =
    "HTTP/1.1 303 See Other\r\nLocation: /login\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kFormTokenRefused =
    "<p class=\"reason\">The form did not carry this site&apos;s token, or an old one: it may have come from "
    "another site, or from a page older than your browser&apos;s cookie. Go back, reload the page and send the "
    "form again.</p>";

// A form sent with the browser's token and, when it was done (a 303), the
// page it leads to, fetched as a browser follows the redirect: that page
// shows the form's message and carries tokens of the session the form left.
// The answer to the form, its signed values hidden.
Reply send_form(int port, Browser &browser, const std::string &target, const std::string &fields) {
    Reply answer = post_form(port, browser, with_token(browser.token, fields), target);
    const std::string location = "\r\nLocation: ";
    const size_t at = answer.head.find(location);
    if (answer.head.starts_with("HTTP/1.1 303 ") && at != std::string::npos) {
        const size_t start = at + location.size();
        visit(port, browser, answer.head.substr(start, answer.head.find("\r\n", start) - start));
    }
    answer.head = with_signed_values_hidden(answer.head);
    return answer;
}

Reply suggest(int port, Browser &browser, const std::string &form) { return send_form(port, browser, "/suggest", form); }

class DemoSite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        demo_ = new DemoProcess();
        ASSERT_TRUE(demo_->started()) << demo_->err();
    }
    static void TearDownTestSuite() {
        delete demo_;
        demo_ = nullptr;
    }
    static DemoProcess *demo_;
};
DemoProcess *DemoSite::demo_ = nullptr;

struct PageCase {
    std::string target;
    std::string request_headers;
    std::string status;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    bool sets_csrf_cookie = false;  // a page with a form, to a browser without the cookie
};

TEST_F(DemoSite, PagesAnswerWithExactHeadersAndTheirContent) {
    const std::string pid = std::to_string(demo_->pid());
    const std::string ok = "200 OK";
    const std::string not_found = "404 Not Found";
    const std::vector<PageCase> cases = {
        {"/", "", ok,
         {"<title>Home · Bookshelf</title>", "<body class=\"theme-light\">",
          "<link rel=\"stylesheet\" href=\"/static/style.css\">", "<script src=\"/static/app.js\" defer>",
          "<link rel=\"icon\" href=\"/static/favicon.ico\"", "<img src=\"/static/logo.svg\"",
          "<p class=\"lead\">6 books on the shelf.</p>",
          "<li class=\"book\"><a href=\"/book/3\">Frankenstein</a> <span class=\"author\">Mary Shelley</span> "
          "<span class=\"year\">1818</span></li>",
          "<a href=\"/book/4\">Alice&apos;s Adventures in Wonderland</a>",
          "<a href=\"/book/6\">Tags &lt;b&gt; &amp; Entities: Markup for the Wary</a>",
          "<a class=\"theme-switch\" href=\"/theme?set=dark\">Dark theme</a>",
          "<form class=\"suggest\" action=\"/suggest\" method=\"post\">\n  <input type=\"hidden\" name=\"csrf\" value=\"",
          "\">\n  <label for=\"suggest-title\">Title</label>\n"
          "  <input id=\"suggest-title\" name=\"title\" value=\"\" required maxlength=\"60\" autocomplete=\"off\">",
          "<span id=\"server-pid\">" + pid + "</span>",
          "<a id=\"admin-link\" href=\"/login\">Sign in</a>"},
         {"Tags <b>", "{{", "form-error", "http-equiv", "href=\"/admin\""},
         true},
        {"/", "Cookie: theme=dark\r\n", ok,
         {"<body class=\"theme-dark\">", "<a class=\"theme-switch\" href=\"/theme?set=light\">Light theme</a>",
          "<span id=\"theme-name\">dark</span>"},
         {},
         true},
        {"/", "Cookie: lang=en; theme=<script>\r\n", ok, {"<body class=\"theme-light\">"}, {"<script>"}, true},
        {"/book/3", "", ok,
         {"<title>Frankenstein · Bookshelf</title>", "<h1>Frankenstein</h1>",
          "by <span class=\"author\">Mary Shelley</span>, <span class=\"year\">1818</span>",
          "<div class=\"description\"><p>A young student builds a man from parts and learns what he "
          "<strong>owes</strong> him.</p></div>"},
         {}},
        // The id is percent-decoded as a path segment.
        {"/book/%33", "", ok, {"<h1>Frankenstein</h1>"}, {}},
        {"/book/6", "", ok,
         {"<h1>Tags &lt;b&gt; &amp; Entities: Markup for the Wary</h1>",
          "<p>The title above holds a <code>&lt;</code> and an <code>&amp;</code>; the templates escape it."},
         {"&lt;code&gt;", "<h1>Tags <b>"}},
        {"/book/99", "", not_found,
         {"<title>No such book · Bookshelf</title>", "<h1>No such book</h1>",
          "<span class=\"missing-id\">99</span>", "<nav>"},
         {}},
        {"/book/<i>", "", not_found, {"<span class=\"missing-id\">&lt;i&gt;</span>"}, {"<i>"}},
        {"/book/%3Ci%3E", "", not_found, {"<span class=\"missing-id\">&lt;i&gt;</span>"}, {"<i>"}},
        {"/search?q=mary+shelley", "", ok,
         {"<p class=\"summary\">1 book matches \u201cmary shelley\u201d.</p>", "value=\"mary shelley\"",
          "<a href=\"/book/3\">Frankenstein</a>"},
         {"/book/1\""}},
        {"/search?q=%3Cb%3E+%26", "", ok,
         {"<p class=\"summary\">1 book matches \u201c&lt;b&gt; &amp;\u201d.</p>", "value=\"&lt;b&gt; &amp;\"",
          "<a href=\"/book/6\">"},
         {"<b> &"}},
        {"/search?q=E", "", ok, {"<p class=\"summary\">6 books match \u201cE\u201d.</p>"}, {}},
        {"/search?q=100%25+%zz", "", ok, {"No book matches \u201c100% %zz\u201d."}, {"<li class=\"book\">"}},
        // An escaped NUL stays as written, as every malformed escape does.
        {"/search?q=a%00b", "", ok, {"No book matches \u201ca%00b\u201d."}, {}},
        {"/search?lang=en&q=caf%C3%A9", "", ok, {"No book matches \u201ccaf\u00e9\u201d."}, {}},
        {"/search", "", ok, {"<p class=\"summary\">Type part of a title or an author.</p>", "value=\"\""},
         {"<li class=\"book\">"}},
        // A long query is shortened in the summary at a character boundary, kept whole in the box.
        {"/search?q=x" + repeat("\u00e9", 120), "", ok,
         {"No book matches \u201cx" + repeat("\u00e9", 99) + "\u2026\u201d.</p>",
          "value=\"x" + repeat("\u00e9", 120) + "\""},
         {}},
        // Beyond the 255 bytes a template string holds, the box keeps whole characters.
        {"/search?q=x" + repeat("\u00e9", 130), "", ok, {"value=\"x" + repeat("\u00e9", 127) + "\""},
         {"value=\"x" + repeat("\u00e9", 128)}},
        {"/about", "", ok, {"served by process <strong id=\"about-pid\">" + pid + "</strong>"}, {}},
        {"/suggest", "", ok,
         {"<title>Suggest a book · Bookshelf</title>", "<h1>Suggest a book</h1>",
          "<form class=\"suggest\" action=\"/suggest\" method=\"post\">"},
         {"form-error"},
         true},
        // A book of the demo's own has no remove button, whoever asks.
        {"/book/3", "", ok, {"<h1>Frankenstein</h1>"}, {"action=\"/suggestions/", "name=\"csrf\""}},
        {"/login", "", ok,
         {"<title>Sign in · Bookshelf</title>", "<form class=\"login\" action=\"/login\" method=\"post\">",
          "<input id=\"login-password\" name=\"password\" type=\"password\" required"},
         {"form-error"},
         true},
    };
    for (const PageCase &c : cases) {
        SCOPED_TRACE(c.target + " " + c.request_headers);
        const Reply reply = get(demo_->port(), c.target, c.request_headers);
        const std::string cookie = c.sets_csrf_cookie ? kCsrfCookieLine : "";
        const std::string no_store = c.sets_csrf_cookie ? kNoStoreLine : "";
        EXPECT_EQ(with_signed_values_hidden(reply.head), page_head(c.status, reply.body.size(), cookie + no_store));
        EXPECT_TRUE(is_site_page(reply.body));
        for (const std::string &text : c.present) EXPECT_NE(reply.body.find(text), std::string::npos) << text;
        for (const std::string &text : c.absent) EXPECT_EQ(reply.body.find(text), std::string::npos) << text;
    }
    // Every page went through the library's "Accessing" line; none hit a template problem.
    EXPECT_EQ(demo_->err().find("render_template"), std::string::npos) << demo_->err();
}

// The theme cookie travels on a 303 home: it lasts a year and stays on this site.
TEST_F(DemoSite, ThemeSwitchAnswersSeeOtherWithTheCookie) {
    for (const std::string theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        const Reply reply = get(demo_->port(), "/theme?set=" + theme, "Cookie: theme=dark\r\n");
        EXPECT_EQ(reply.head, "HTTP/1.1 303 See Other\r\nLocation: /\r\nSet-Cookie: theme=" + theme +
                                  "; Max-Age=31536000; Path=/; HttpOnly; SameSite=Lax\r\n"
                                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.body, "");
    }
}

TEST_F(DemoSite, IncompleteRequestsGoHome) {
    for (const char *target : {"/book", "/book/", "/theme", "/theme?set=purple", "/theme?mode=dark"}) {
        SCOPED_TRACE(target);
        const Reply reply = get(demo_->port(), target);
        EXPECT_EQ(reply.head, kRedirectHome);
        EXPECT_EQ(reply.body, "");
    }
}

TEST_F(DemoSite, StaticFilesAreServedWithTheirTypes) {
    const struct {
        const char *file;
        const char *type;
    } files[] = {
        {"style.css", "text/css"},
        {"app.js", "application/javascript"},
        {"logo.svg", "image/svg+xml"},
        {"favicon.ico", "image/x-icon"},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.file);
        const std::string content = read_file(kDemoRoot + "/static/" + f.file);
        ASSERT_FALSE(content.empty());
        const Reply reply = get(demo_->port(), std::string("/static/") + f.file);
        EXPECT_EQ(reply.head, std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + f.type +
                                  "\r\nContent-Length: " + std::to_string(content.size()) +
                                  "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.body, content);
    }
}

TEST_F(DemoSite, UnknownPathsGetTheSiteNotFoundPage) {
    for (const std::string target : {"/nope", "/static/missing.css", "/bookshelf", "/favicon.ico", "/api"}) {
        SCOPED_TRACE(target);
        const Reply reply = get(demo_->port(), target);
        EXPECT_EQ(reply.head, page_head("404 Not Found", reply.body.size()));
        EXPECT_TRUE(is_site_page(reply.body));
        EXPECT_NE(reply.body.find("<title>Not found · Bookshelf</title>"), std::string::npos);
        EXPECT_NE(reply.body.find("<h1>Page not found</h1>"), std::string::npos);
        // A HEAD request is told the same length and gets no body.
        const Reply head = get(demo_->port(), target, "", "HEAD");
        EXPECT_EQ(head.head, reply.head);
        EXPECT_EQ(head.body, "");
        EXPECT_NE(demo_->err().find("[WARNING] handle_client_connection: No handler or static file found for path '" +
                                    target + "'. Sending 404 Not Found.\n"),
                  std::string::npos);
    }
}

const std::string kInitialShelfJson = R"({
  "books": [
    {
      "id": 1,
      "title": "Pride and Prejudice",
      "author": "Jane Austen",
      "year": 1813,
      "suggested": false
    },
    {
      "id": 2,
      "title": "Moby-Dick",
      "author": "Herman Melville",
      "year": 1851,
      "suggested": false
    },
    {
      "id": 3,
      "title": "Frankenstein",
      "author": "Mary Shelley",
      "year": 1818,
      "suggested": false
    },
    {
      "id": 4,
      "title": "Alice's Adventures in Wonderland",
      "author": "Lewis Carroll",
      "year": 1865,
      "suggested": false
    },
    {
      "id": 5,
      "title": "Dracula",
      "author": "Bram Stoker",
      "year": 1897,
      "suggested": false
    },
    {
      "id": 6,
      "title": "Tags <b> & Entities: Markup for the Wary",
      "author": "Ada Quill",
      "year": 2024,
      "suggested": false
    }
  ]
}
)";

std::string json_head(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nX-Content-Type-Options: nosniff\r\n"
           "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

TEST_F(DemoSite, ApiBooksAnswersTheShelfAsJson) {
    const Reply reply = get(demo_->port(), "/api/books");
    EXPECT_EQ(reply.head, json_head(kInitialShelfJson.size()));
    EXPECT_EQ(reply.body, kInitialShelfJson);
}

// Each of these tests changes the shelf, so each has a demo of its own.
TEST(DemoSuggestions, AcceptedBooksJoinTheShelfEscapedAndIntact) {
    DemoProcess demo;
    ASSERT_TRUE(demo.started()) << demo.err();
    Browser browser = browser_with_form(demo.port());
    const struct {
        std::string form;
        std::string title;   // as it is stored
        std::string author;
        std::string row;     // as the shelf lists it
    } cases[] = {
        {"title=%3Cb%3EBold%3C%2Fb%3E+%26+caf%C3%A9&author=Z%C3%B6e", "<b>Bold</b> & caf\u00e9", "Z\u00f6e",
         "<li class=\"book\"><a href=\"/book/7\">&lt;b&gt;Bold&lt;/b&gt; &amp; caf\u00e9</a> <span "
         "class=\"author\">Z\u00f6e</span> <span class=\"year\">suggested</span></li>"},
        // Blanks around a field go; the limit counts characters, not bytes.
        {"author=+Anon+&title=++" + repeat("%E2%98%95", 60) + "+", repeat("\u2615", 60), "Anon",
         "<a href=\"/book/8\">" + repeat("\u2615", 60) + "</a> <span class=\"author\">Anon</span>"},
        {"title=%22Quoted%22+%27and%27+%F0%9D%84%9E&author=A%2BB", "\"Quoted\" 'and' \U0001D11E", "A+B",
         "<a href=\"/book/9\">&quot;Quoted&quot; &apos;and&apos; \U0001D11E</a> <span class=\"author\">A+B</span>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form);
        const Reply answer = suggest(demo.port(), browser, c.form);
        EXPECT_EQ(answer.head, kSeeTheShelf);
        EXPECT_EQ(answer.body, "");
        const Reply home = get(demo.port(), "/");
        EXPECT_NE(home.body.find(c.row), std::string::npos) << home.body;
    }
    const Reply home = get(demo.port(), "/");
    EXPECT_NE(home.body.find("<p class=\"lead\">9 books on the shelf.</p>"), std::string::npos);
    EXPECT_EQ(home.body.find("<b>"), std::string::npos);

    const Reply page = get(demo.port(), "/book/7");
    EXPECT_EQ(page.head, page_head("200 OK", page.body.size()));
    EXPECT_NE(page.body.find("<h1>&lt;b&gt;Bold&lt;/b&gt; &amp; caf\u00e9</h1>"), std::string::npos);
    EXPECT_NE(page.body.find("<title>&lt;b&gt;Bold&lt;/b&gt; &amp; caf\u00e9 · Bookshelf</title>"), std::string::npos);

    const Reply api = get(demo.port(), "/api/books");
    EXPECT_EQ(api.head, json_head(api.body.size()));
    const nlohmann::json shelf = nlohmann::json::parse(api.body);
    ASSERT_EQ(shelf["books"].size(), 9u);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const nlohmann::json &book = shelf["books"][6 + i];
        EXPECT_EQ(book, nlohmann::json({{"id", 7 + i},
                                        {"title", cases[i].title},
                                        {"author", cases[i].author},
                                        {"year", nullptr},
                                        {"suggested", true}}));
    }
    EXPECT_EQ(demo.err().find("render_template"), std::string::npos) << demo.err();

    // A script sends the token in X-CSRF-Token, which the library takes
    // before a form field.
    const std::string body = "csrf=wrong&title=By+script&author=Ann";
    const Reply scripted = split_reply(http_exchange(
        demo.port(), "POST /suggest HTTP/1.1\r\nHost: 127.0.0.1\r\n" + browser.cookie_header() + "X-CSRF-Token: " +
                         browser.token + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_EQ(with_signed_values_hidden(scripted.head), kSeeTheShelf);
    EXPECT_NE(get(demo.port(), "/book/10").body.find("<h1>By script</h1>"), std::string::npos);
}

TEST(DemoSuggestions, RefusedFormsGetABadRequestPageThatSaysWhy) {
    DemoProcess demo;
    ASSERT_TRUE(demo.started()) << demo.err();
    Browser browser = browser_with_form(demo.port());
    const std::string title_missing = "A book needs a title.";
    const std::string author_missing = "A book needs an author.";
    const struct {
        std::string form;
        std::string type;
        std::vector<std::string> errors;
        std::string title_shown;  // what the form shows back
        std::string author_shown;
    } cases[] = {
        {"title=&author=Ann", "application/x-www-form-urlencoded", {title_missing}, "", "Ann"},
        {"author=Ann", "application/x-www-form-urlencoded", {title_missing}, "", "Ann"},
        {"title=+++&author=Ann", "application/x-www-form-urlencoded", {title_missing}, "", "Ann"},
        {"title=Dune&author=", "application/x-www-form-urlencoded", {author_missing}, "Dune", ""},
        {"", "application/x-www-form-urlencoded", {title_missing, author_missing}, "", ""},
        {"title=" + repeat("a", 61) + "&author=Ann", "application/x-www-form-urlencoded",
         {"The title is longer than 60 characters."}, "", "Ann"},
        {"title=Dune&author=" + repeat("%C3%A9", 61), "application/x-www-form-urlencoded",
         {"The author is longer than 60 characters."}, "Dune", ""},
        {"title=%FF%FE&author=Ann", "application/x-www-form-urlencoded", {"The title is not valid UTF-8 text."}, "",
         "Ann"},
        {"title=%C0%AF&author=Ann", "application/x-www-form-urlencoded", {"The title is not valid UTF-8 text."}, "",
         "Ann"},
        {"title=Two%0Alines&author=Ann", "application/x-www-form-urlencoded",
         {"The title holds a control character (such as a line break or a tab)."}, "", "Ann"},
        {"title=Dune&author=A%09B", "application/x-www-form-urlencoded",
         {"The author holds a control character (such as a line break or a tab)."}, "Dune", ""},
        // A value that was fine is shown back escaped.
        {"title=&author=%3Cb%3E", "application/x-www-form-urlencoded", {title_missing}, "", "&lt;b&gt;"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form + " as " + c.type);
        const std::string token = browser.token;
        const Reply answer = post_form(demo.port(), browser, with_token(token, c.form), "/suggest", c.type);
        EXPECT_EQ(answer.head, page_head("400 Bad Request", answer.body.size(), kNoStoreLine));
        EXPECT_TRUE(is_site_page(answer.body));
        std::string errors;
        for (const std::string &error : c.errors) errors += "  <p class=\"form-error\" role=\"alert\">" + error + "</p>\n";
        // The form comes back with the same token: the browser keeps its cookie.
        EXPECT_NE(answer.body.find("<form class=\"suggest\" action=\"/suggest\" method=\"post\">\n"
                                   "  <input type=\"hidden\" name=\"csrf\" value=\"" + token + "\">\n" + errors +
                                   "  <label for=\"suggest-title\">Title</label>\n"),
                  std::string::npos)
            << answer.body;
        EXPECT_NE(answer.body.find("name=\"title\" value=\"" + c.title_shown + "\""), std::string::npos);
        EXPECT_NE(answer.body.find("name=\"author\" value=\"" + c.author_shown + "\""), std::string::npos);
    }
    // Nothing joined the shelf.
    EXPECT_EQ(get(demo.port(), "/api/books").body, kInitialShelfJson);
}

// The shelf is listed in one template array of at most 100 rows: beyond that
// a suggestion is refused with a page that says so.
TEST(DemoSuggestions, AFullShelfRefusesWithConflict) {
    DemoProcess demo;
    ASSERT_TRUE(demo.started()) << demo.err();
    Browser browser = browser_with_form(demo.port());
    constexpr int kShelfLimit = 100;
    constexpr int kInitialBooks = 6;
    for (int i = kInitialBooks + 1; i <= kShelfLimit; ++i) {
        ASSERT_EQ(suggest(demo.port(), browser, "title=Volume+" + std::to_string(i) + "&author=Ann").head, kSeeTheShelf)
            << i;
    }
    const Reply full = suggest(demo.port(), browser, "title=One+more&author=Ann");
    EXPECT_EQ(full.head, page_head("409 Conflict", full.body.size(), kNoStoreLine));
    EXPECT_NE(full.body.find("<p class=\"form-error\" role=\"alert\">The shelf is full: it holds at most 100 "
                             "books.</p>"),
              std::string::npos);
    const Reply home = get(demo.port(), "/", browser.cookie_header());
    EXPECT_EQ(home.head, page_head("200 OK", home.body.size(), kNoStoreLine));
    EXPECT_NE(home.body.find("<p class=\"lead\">100 books on the shelf. The shelf is full.</p>"), std::string::npos);
    EXPECT_EQ(count_of(home.body, "<li class=\"book\">"), static_cast<size_t>(kShelfLimit));
    EXPECT_NE(home.body.find("<a href=\"/book/100\">Volume 100</a>"), std::string::npos);
    EXPECT_EQ(home.body.find("One more"), std::string::npos);
    const Reply search = get(demo.port(), "/search?q=volume");
    EXPECT_NE(search.body.find("94 books match \u201cvolume\u201d."), std::string::npos);
    EXPECT_EQ(count_of(search.body, "<li class=\"book\">"), 94u);
    EXPECT_EQ(demo.err().find("[ERROR]"), std::string::npos) << demo.err();
}

TEST(DemoCommandLine, RefusesBadArgumentsWithUsage) {
    const std::string usage =
        "usage: demo [ADDRESS [PORT]] [--workers N] [--database FILE|URI] [--behind-proxy] [--keep-alive]\n";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--workers"}, "demo: --workers needs a number\n"},
        {{"--workers", "0"}, "demo: the number of workers must be 1 to 64\n"},
        {{"--workers=65"}, "demo: the number of workers must be 1 to 64\n"},
        {{"--workers", "2x"}, "demo: the number of workers must be 1 to 64\n"},
        {{"127.0.0.1", "0"}, "demo: the port must be 1 to 65535\n"},
        {{"127.0.0.1", "http"}, "demo: the port must be 1 to 65535\n"},
        {{"127.0.0.1", "8080", "extra"}, "demo: too many arguments\n"},
        {{"--verbose"}, "demo: unknown option '--verbose'\n"},
        {{"--database"}, "demo: --database needs a file name\n"},
        {{"--database="}, "demo: --database needs a file name\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::string err;
        const int status = DemoProcess::run_to_end(c.args, &err);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_EQ(err, c.message + usage);
    }
}

// A loopback listener without SO_REUSEPORT keeps the demo from binding its port.
TEST(DemoCommandLine, ExitsWhenThePortIsTaken) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(holder, reinterpret_cast<sockaddr *>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    // One server writes the set-up lines last; the workers' supervisor then
    // writes its own line after every worker has stopped. The lines of two
    // workers may interleave.
    const std::string supervisor_line = "could not set up its listening socket on 127.0.0.1:" + port +
                                        "; every worker has stopped.\n";
    const struct {
        std::vector<std::string> workers;
        bool one_writer;
        std::string last_line;
    } cases[] = {
        {{}, true, "[ERROR] initialize_server_socket: Failed to bind socket to 127.0.0.1:" + port + ".\n"},
        {{"--workers", "1"}, true, "[ERROR] parvel_run_workers: Worker 1 " + supervisor_line},
        {{"--workers", "2"}, false, supervisor_line},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.workers.empty() ? "one server" : c.workers[1] + " workers");
        std::vector<std::string> args = {"127.0.0.1", port};
        args.insert(args.end(), c.workers.begin(), c.workers.end());
        std::string err;
        const int status = DemoProcess::run_to_end(args, &err);
        ASSERT_NE(status, -1) << "the demo kept running";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string bind_line =
            "[ERROR] initialize_server_socket: Failed to bind socket to 127.0.0.1:" + port + ".\n";
        const std::string perror_line = "bind failed: Address already in use\n";
        if (c.one_writer) {
            EXPECT_NE(err.find(perror_line + bind_line), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find(perror_line), std::string::npos) << err;
            EXPECT_NE(err.find(bind_line), std::string::npos) << err;
        }
        EXPECT_TRUE(err.ends_with(c.last_line)) << err;
    }
    close(holder);
}

// ---- Storage -------------------------------------------------------------

// The suggestions live in the database file, not in the process: a demo
// started again on the same file (its folder made at the first start) lists
// them under the ids they had.
TEST(DemoStorage, ASuggestionSurvivesARestart) {
    TempDir data;
    const std::string database = data.path() + "/new/folder/shelf.db";
    {
        DemoProcess first({.database = database});
        ASSERT_TRUE(first.started()) << first.err();
        Browser browser = browser_with_form(first.port());
        ASSERT_EQ(suggest(first.port(), browser, "title=Kept+caf%C3%A9&author=Ann").head, kSeeTheShelf);
        const int status = first.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    struct stat file {};
    ASSERT_EQ(stat(database.c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));

    DemoProcess second({.database = database});
    ASSERT_TRUE(second.started()) << second.err();
    const Reply page = get(second.port(), "/book/7");
    EXPECT_EQ(page.head, page_head("200 OK", page.body.size()));
    EXPECT_NE(page.body.find("<h1>Kept caf\u00e9</h1>"), std::string::npos);
    const nlohmann::json shelf = nlohmann::json::parse(get(second.port(), "/api/books").body);
    ASSERT_EQ(shelf["books"].size(), 7u);
    EXPECT_EQ(shelf["books"][6], nlohmann::json({{"id", 7},
                                                 {"title", "Kept caf\u00e9"},
                                                 {"author", "Ann"},
                                                 {"year", nullptr},
                                                 {"suggested", true}}));
}

// Four workers share the one file: a suggestion made through one of them is
// on the shelf of every other, each page naming the pid that served it. The
// process that forks them prints the password once, and the secret it made
// before the fork lets a session and a form token made by one worker pass in
// every other.
TEST(DemoStorage, FourWorkersShareTheShelfAndTheSession) {
    constexpr int kWorkers = 4;
    // The kernel spreads connections over the workers by a hash of their
    // addresses: every worker answers long before this many requests.
    constexpr int kMaxRequests = 400;
    DemoProcess demo({.workers = kWorkers});
    ASSERT_TRUE(demo.started()) << demo.err();
    const std::vector<pid_t> pids = demo.workers();
    ASSERT_EQ(pids.size(), static_cast<size_t>(kWorkers));
    const std::set<pid_t> workers(pids.begin(), pids.end());
    EXPECT_EQ(count_of(demo.out(), kPasswordLine), 1u) << demo.out();

    Browser browser = browser_with_form(demo.port());
    ASSERT_EQ(suggest(demo.port(), browser, "title=Shared&author=Ann").head, kSeeTheShelf);
    ASSERT_EQ(with_signed_values_hidden(sign_in(demo.port(), browser, demo.password()).head), kSessionHead);
    std::set<pid_t> shelf_from;
    std::set<pid_t> admin_from;
    for (int i = 0; i < kMaxRequests && (shelf_from != workers || admin_from != workers); ++i) {
        const Reply home = get(demo.port(), "/");
        ASSERT_NE(home.body.find("\">Shared</a>"), std::string::npos) << "served by " << served_by(home.body);
        shelf_from.insert(served_by(home.body));
        const Reply admin = get(demo.port(), "/admin", browser.cookie_header());
        ASSERT_TRUE(admin.head.starts_with("HTTP/1.1 200 OK\r\n")) << admin.head << "served by " << served_by(admin.body);
        admin_from.insert(served_by(admin.body));
        // A token of one worker's page is good in every other.
        Browser visitor = browser_with_form(demo.port());
        ASSERT_EQ(suggest(demo.port(), visitor, "title=").head.substr(0, 24), "HTTP/1.1 400 Bad Request");
    }
    EXPECT_EQ(shelf_from, workers);
    EXPECT_EQ(admin_from, workers);
    EXPECT_EQ(demo.err().find("demo: a page failed"), std::string::npos) << demo.err();
}

// ---- Admin ---------------------------------------------------------------

TEST_F(DemoSite, SignInNeedsTheRightPassword) {
    const std::string password = demo_->password();
    // Sixteen characters of URL-safe base64, printed in one line.
    ASSERT_EQ(password.size(), 16u) << demo_->out();
    EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const std::vector<std::string> wrong_forms = {"password=nope", "password=", "", "password=" + password + "x",
                                                  "password=" + password.substr(0, 15), "password=%20" + password};
    for (const std::string &form : wrong_forms) {
        SCOPED_TRACE(form);
        Browser browser;
        visit(demo_->port(), browser, "/login");
        const Reply answer = post_form(demo_->port(), browser, with_token(browser.token, form), "/login");
        EXPECT_EQ(answer.head, page_head("403 Forbidden", answer.body.size(), kNoStoreLine));
        EXPECT_TRUE(is_site_page(answer.body));
        EXPECT_NE(answer.body.find("<p class=\"form-error\" role=\"alert\">Wrong password.</p>\n"
                                   "  <label for=\"login-password\">Password</label>"),
                  std::string::npos)
            << answer.body;
        EXPECT_EQ(browser.cookies.count(kSessionCookie), 0u);
    }
    Browser browser;
    const Reply answer = sign_in(demo_->port(), browser, password);
    EXPECT_EQ(with_signed_values_hidden(answer.head), kSessionHead);
    const Reply admin = visit(demo_->port(), browser, "/admin");
    EXPECT_EQ(admin.head, page_head("200 OK", admin.body.size(), kAdminLines));
    EXPECT_NE(admin.body.find("<h1>Admin</h1>"), std::string::npos);
    EXPECT_NE(admin.body.find("<p class=\"empty\">No suggestions yet.</p>"), std::string::npos);
    EXPECT_NE(admin.body.find("<form class=\"logout\" action=\"/logout\" method=\"post\">\n"
                              "  <input type=\"hidden\" name=\"csrf\" value=\"" + browser.token + "\">"),
              std::string::npos);
    // Every page shows the admin the way to the admin page.
    const Reply about = get(demo_->port(), "/about", browser.cookie_header());
    EXPECT_NE(about.body.find("<a id=\"admin-link\" href=\"/admin\">Admin</a>"), std::string::npos);
}

// Without a session that verifies, /admin sends the browser to the login
// page: none, a plain one, one altered in a single character, one cut short,
// one signed by another demo (another secret).
TEST_F(DemoSite, TheAdminPageNeedsAValidSession) {
    Browser browser;
    ASSERT_EQ(with_signed_values_hidden(sign_in(demo_->port(), browser, demo_->password()).head), kSessionHead);
    const std::string session = browser.cookies.at(kSessionCookie);
    std::string altered = session;
    altered[session.size() / 2] = altered[session.size() / 2] == 'A' ? 'B' : 'A';

    DemoProcess other;
    ASSERT_TRUE(other.started()) << other.err();
    Browser elsewhere;
    ASSERT_EQ(with_signed_values_hidden(sign_in(other.port(), elsewhere, other.password()).head), kSessionHead);

    const std::string name = kSessionCookie + "=";
    for (const std::string &cookie : {std::string(), name + "admin", name + altered,
                                     name + session.substr(0, session.size() - 1),
                                     name + elsewhere.cookies.at(kSessionCookie)}) {
        SCOPED_TRACE(cookie);
        const Reply admin = get(demo_->port(), "/admin", cookie.empty() ? "" : "Cookie: " + cookie + "\r\n");
        EXPECT_EQ(admin.head, kSeeTheLoginPage);
        const Reply home = get(demo_->port(), "/", cookie.empty() ? "" : "Cookie: " + cookie + "\r\n");
        EXPECT_NE(home.body.find("<a id=\"admin-link\" href=\"/login\">Sign in</a>"), std::string::npos);
    }
    // The session alone opens the page; its forms get a CSRF cookie of their own.
    const Reply admin = get(demo_->port(), "/admin", "Cookie: " + name + session + "\r\n");
    EXPECT_EQ(with_signed_values_hidden(admin.head),
              page_head("200 OK", admin.body.size(), kCsrfCookieLine + kAdminLines));
}

// The password (or its Argon2id hash) and the secret may come from the
// environment: then nothing is printed, and a session outlives a restart
// under the same secret.
TEST(DemoAdmin, ThePasswordAndTheSecretFromTheEnvironment) {
    const std::string secret = "PARVEL_SECRET=a secret of at least thirty-two bytes";
    const std::vector<std::string> environment = {"PARVEL_DEMO_ADMIN_PASSWORD=correct horse", secret};
    const std::unique_ptr<char, decltype(&std::free)> hash(parvel_password_hash("correct horse"), &std::free);
    ASSERT_NE(hash, nullptr);
    TempDir data;
    Browser admin;
    {
        DemoProcess demo({.database = data.path() + "/shelf.db", .environment = environment});
        ASSERT_TRUE(demo.started()) << demo.err();
        EXPECT_EQ(demo.out().find(kPasswordLine), std::string::npos) << demo.out();
        Browser wrong;
        EXPECT_TRUE(sign_in(demo.port(), wrong, "correct").head.starts_with("HTTP/1.1 403 Forbidden\r\n"));
        EXPECT_EQ(with_signed_values_hidden(sign_in(demo.port(), admin, "correct+horse").head), kSessionHead);
    }
    DemoProcess again({.database = data.path() + "/shelf.db",
                       .environment = {"PARVEL_DEMO_ADMIN_PASSWORD_HASH=" + std::string(hash.get()), secret}});
    ASSERT_TRUE(again.started()) << again.err();
    EXPECT_EQ(again.out().find(kPasswordLine), std::string::npos) << again.out();
    EXPECT_TRUE(get(again.port(), "/admin", admin.cookie_header()).head.starts_with("HTTP/1.1 200 OK\r\n"));
    // The form token of the first run is still good.
    EXPECT_EQ(suggest(again.port(), admin, "title=Dune&author=Frank+Herbert").head, kSeeTheShelf);
    Browser wrong;
    EXPECT_TRUE(sign_in(again.port(), wrong, "correct").head.starts_with("HTTP/1.1 403 Forbidden\r\n"));
    Browser right;
    EXPECT_EQ(with_signed_values_hidden(sign_in(again.port(), right, "correct+horse").head), kSessionHead);
}

// Every form sent with POST needs the token made for the CSRF cookie of the
// browser that sends it; otherwise it is refused with a page that says why,
// and nothing changes.
TEST_F(DemoSite, FormsWithoutTheirTokenAreRefused) {
    Browser owner = browser_with_form(demo_->port());
    const Browser stranger = browser_with_form(demo_->port());
    ASSERT_NE(owner.token, stranger.token);
    std::string altered = owner.token;
    altered[0] = altered[0] == 'A' ? 'B' : 'A';
    const struct {
        std::string what;
        std::string csrf_field;  // what precedes the form's own fields
        bool with_cookie;
        std::string type;
    } senders[] = {
        {"no token", "", true, "application/x-www-form-urlencoded"},
        {"an empty token", "csrf=&", true, "application/x-www-form-urlencoded"},
        {"a token altered in one character", "csrf=" + altered + "&", true, "application/x-www-form-urlencoded"},
        {"another browser's token", "csrf=" + stranger.token + "&", true, "application/x-www-form-urlencoded"},
        {"the token without its cookie", "csrf=" + owner.token + "&", false, "application/x-www-form-urlencoded"},
        {"a body that is no form", "csrf=" + owner.token + "&", true, "text/plain"},
    };
    const struct {
        std::string target;
        std::string fields;
    } forms[] = {
        {"/suggest", "title=Dune&author=Ann"},
        {"/login", "password=" + demo_->password()},
        {"/logout", "x=1"},
        {"/suggestions/7/delete", "x=1"},
    };
    for (const auto &form : forms) {
        for (const auto &sender : senders) {
            SCOPED_TRACE(form.target + " with " + sender.what);
            Browser browser = owner;
            if (!sender.with_cookie) browser.cookies.clear();
            const Reply answer =
                post_form(demo_->port(), browser, sender.csrf_field + form.fields, form.target, sender.type);
            EXPECT_EQ(answer.head, page_head("403 Forbidden", answer.body.size()));
            EXPECT_TRUE(is_site_page(answer.body));
            EXPECT_NE(answer.body.find("<title>Refused · Bookshelf</title>"), std::string::npos);
            EXPECT_NE(answer.body.find(kFormTokenRefused), std::string::npos) << answer.body;
        }
    }
    EXPECT_EQ(get(demo_->port(), "/api/books").body, kInitialShelfJson);
}

// The answers the library makes in a handler's place come in the site's
// layout with their own status, after the library's line: a body it cannot
// read (400) or will not read (413), both before any handler runs, a post
// without its token and a static path that climbs out of static/ (403), no
// page at the address (404). The 405s are above.
TEST_F(DemoSite, ErrorPagesComeWithTheirStatus) {
    const std::string post = "POST /suggest HTTP/1.1\r\nHost: 127.0.0.1\r\n" + browser_with_form(demo_->port()).cookie_header() +
                             "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string form = "title=Dune&author=Ann";
    const struct {
        std::string request;
        std::string status;
        std::string page;  // the code, the heading and the reason, as the page shows them
        std::string line;
    } cases[] = {
        {post + "Transfer-Encoding: gzip\r\n\r\n15\r\n" + form + "\r\n0\r\n\r\n", "400 Bad Request",
         "<p class=\"code\">400</p>\n  <h1>Bad request</h1>\n  <p class=\"reason\">The form could not be read.</p>",
         "[ERROR] request_passes_protection: Transfer-Encoding is not supported (only chunked bodies are read).\n"},
        {post + "Content-Length: 1048577\r\n\r\n" + form, "413 Content Too Large",
         "<p class=\"code\">413</p>\n  <h1>Too large</h1>\n"
         "  <p class=\"reason\">The form is larger than the site reads (1 MiB).</p>",
         "[ERROR] request_passes_protection: Body of 1048577 bytes exceeds the limit of 1048576 bytes.\n"},
        {post + "Content-Length: 21\r\n\r\n" + form, "403 Forbidden",
         "<p class=\"code\">403</p>\n  <h1>Refused</h1>\n  " + kFormTokenRefused,
         "[SECURITY] request_passes_protection: Refused method 'POST' for path '/suggest': no CSRF token (form field "
         "\"csrf\" or header field X-CSRF-Token). Sending 403 Forbidden.\n"},
        {"GET /static/../templates/home.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "403 Forbidden",
         "<p class=\"code\">403</p>\n  <h1>Refused</h1>\n  <p class=\"reason\">This address is not served.</p>",
         "[SECURITY] Attempted directory traversal: ../templates/home.html\n"},
        {"GET /no/such/page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "404 Not Found",
         "<p class=\"code\">404</p>\n  <h1>Page not found</h1>\n"
         "  <p class=\"reason\">Nothing on this shelf lives at this address.</p>",
         "[WARNING] handle_client_connection: No handler or static file found for path '/no/such/page'. Sending 404 "
         "Not Found.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status + ": " + c.line);
        const Reply answer = split_reply(http_exchange(demo_->port(), c.request));
        EXPECT_EQ(answer.head, page_head(c.status, answer.body.size()));
        EXPECT_TRUE(is_site_page(answer.body));
        EXPECT_NE(answer.body.find(c.page), std::string::npos) << answer.body;
        EXPECT_NE(demo_->err().find(c.line), std::string::npos) << demo_->err();
    }
    // No handler ran: nothing joined the shelf, and no page failed.
    EXPECT_EQ(get(demo_->port(), "/api/books").body, kInitialShelfJson);
    EXPECT_EQ(demo_->err().find("demo: a page failed"), std::string::npos) << demo_->err();
}

// After each form that was done, the page the browser is sent to shows one
// message, once: a suggestion saved, signed in, a suggestion removed, signed
// out. The page that shows it takes it out of the session, whose cookie goes
// out without it.
TEST(DemoFlash, EachFormLeavesOneMessageForTheNextPage) {
    DemoProcess demo;
    ASSERT_TRUE(demo.started()) << demo.err();
    Browser browser = browser_with_form(demo.port());
    const struct {
        std::string target;
        std::string fields;
        std::string page;  // where the 303 sends the browser
        std::string message;
    } forms[] = {
        {"/suggest", "title=Dune&author=Frank+Herbert", "/",
         "<p class=\"flash flash-success\" role=\"status\">Thank you: your suggestion is on the shelf.</p>"},
        {"/login", "password=" + demo.password(), "/admin",
         "<p class=\"flash flash-success\" role=\"status\">Signed in: the suggestions can be removed here.</p>"},
        {"/suggestions/7/delete", "", "/admin",
         "<p class=\"flash flash-success\" role=\"status\">The suggestion was removed from the shelf.</p>"},
        {"/logout", "", "/", "<p class=\"flash flash-info\" role=\"status\">Signed out.</p>"},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.target);
        const Reply answer = post_form(demo.port(), browser, with_token(browser.token, form.fields), form.target);
        EXPECT_EQ(with_signed_values_hidden(answer.head), "HTTP/1.1 303 See Other\r\nLocation: " + form.page + "\r\n" +
                                                              kSessionCookieLine +
                                                              "Content-Length: 0\r\nConnection: close\r\n\r\n");
        const Reply shown = visit(demo.port(), browser, form.page);
        EXPECT_TRUE(shown.head.starts_with("HTTP/1.1 200 OK\r\n")) << shown.head;
        EXPECT_NE(with_signed_values_hidden(shown.head).find(kSessionCookieLine), std::string::npos) << shown.head;
        EXPECT_NE(shown.body.find("<main>\n<div class=\"flashes\">\n  " + form.message + "\n</div>\n\n<h1>"),
                  std::string::npos)
            << shown.body;
        EXPECT_EQ(count_of(shown.body, "class=\"flash "), 1u);
        const Reply again = visit(demo.port(), browser, form.page);
        EXPECT_EQ(again.body.find("flashes"), std::string::npos);
        EXPECT_EQ(again.head.find("Set-Cookie: parvel_session="), std::string::npos) << again.head;
    }
    EXPECT_EQ(demo.err().find("[ERROR]"), std::string::npos) << demo.err();
}

TEST(DemoAdmin, TheAdminRemovesSuggestions) {
    DemoProcess demo;
    ASSERT_TRUE(demo.started()) << demo.err();
    Browser visitor = browser_with_form(demo.port());
    for (const std::string title : {"Seven", "Eight", "Nine"})
        ASSERT_EQ(suggest(demo.port(), visitor, "title=" + title + "&author=Ann").head, kSeeTheShelf);

    // A visitor's valid form is refused without the admin's session.
    const Reply refused = post_form(demo.port(), visitor, with_token(visitor.token, ""), "/suggestions/8/delete");
    EXPECT_EQ(refused.head, page_head("403 Forbidden", refused.body.size()));
    EXPECT_NE(refused.body.find("<p class=\"reason\">Only the admin removes suggestions: sign in first.</p>"),
              std::string::npos);
    EXPECT_EQ(get(demo.port(), "/book/8").body.find("/suggestions/8/delete"), std::string::npos);

    Browser admin;
    ASSERT_EQ(with_signed_values_hidden(sign_in(demo.port(), admin, demo.password()).head), kSessionHead);
    const Reply list = visit(demo.port(), admin, "/admin");
    const std::string key = form_key_in(list.body);
    ASSERT_EQ(key.size(), 32u) << list.body;
    for (const std::string id : {"7", "8", "9"}) {
        EXPECT_NE(list.body.find("<form class=\"remove\" action=\"/suggestions/" + id +
                                 "/delete\" method=\"post\"><input type=\"hidden\" name=\"csrf\" value=\"" +
                                 admin.token + "\"><input type=\"hidden\" name=\"form_key\" value=\"" + key +
                                 "\"><button type=\"submit\">Remove</button></form>"),
                  std::string::npos)
            << id;
    }
    EXPECT_EQ(list.body.find("No suggestions yet."), std::string::npos);
    // A suggestion's own page shows the admin its remove button; the demo's own books have none.
    EXPECT_NE(visit(demo.port(), admin, "/book/8").body.find("<form class=\"remove\" action=\"/suggestions/8/delete\""),
              std::string::npos);
    EXPECT_EQ(visit(demo.port(), admin, "/book/3").body.find("/delete"), std::string::npos);

    // The last id goes too: the next suggestion still gets a new one.
    for (const std::string id : {"8", "9"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(send_form(demo.port(), admin, "/suggestions/" + id + "/delete", "").head, kSeeTheAdminPage);
        EXPECT_TRUE(get(demo.port(), "/book/" + id).head.starts_with("HTTP/1.1 404 Not Found\r\n"));
    }
    // Nothing to remove: a removed id, one of the demo's own books, no id at all.
    for (const std::string id : {"8", "3", "x", "07"}) {
        SCOPED_TRACE(id);
        const Reply missing =
            post_form(demo.port(), admin, with_token(admin.token, ""), "/suggestions/" + id + "/delete");
        EXPECT_EQ(missing.head, page_head("404 Not Found", missing.body.size()));
        EXPECT_NE(missing.body.find("<span class=\"missing-id\">" + id + "</span>"), std::string::npos);
    }
    EXPECT_TRUE(get(demo.port(), "/book/3").head.starts_with("HTTP/1.1 200 OK\r\n"));
    ASSERT_EQ(suggest(demo.port(), admin, "title=Ten&author=Ann").head, kSeeTheShelf);
    const nlohmann::json shelf = nlohmann::json::parse(get(demo.port(), "/api/books").body);
    ASSERT_EQ(shelf["books"].size(), 8u);
    EXPECT_EQ(shelf["books"][6]["id"], 7);
    EXPECT_EQ(shelf["books"][7]["id"], 10);

    // Signing out ends the session: the browser gets a new one that holds
    // only the message, and the admin page is closed again.
    const std::string signed_in = admin.cookies.at(kSessionCookie);
    const Reply out = post_form(demo.port(), admin, with_token(admin.token, ""), "/logout");
    EXPECT_EQ(with_signed_values_hidden(out.head), kSeeTheShelf);
    EXPECT_NE(admin.cookies.at(kSessionCookie), signed_in);
    EXPECT_EQ(get(demo.port(), "/admin", admin.cookie_header()).head, kSeeTheLoginPage);
    EXPECT_EQ(demo.err().find("render_template"), std::string::npos) << demo.err();
}

// The login form with the browser's cookies and token, and extra header
// lines (a proxy's fields); the browser takes the answer.
Reply try_password(int port, Browser &browser, const std::string &password, const std::string &extra_headers = "") {
    const std::string body = with_token(browser.token, "password=" + password);
    const Reply reply = split_reply(http_exchange(
        port, "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + browser.cookie_header() + extra_headers +
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body));
    browser.take(reply);
    return reply;
}

std::string status_of(const Reply &reply) { return reply.head.substr(0, reply.head.find("\r\n")); }

const std::string kWrongPassword = "HTTP/1.1 403 Forbidden";
const std::string kMustWait = "HTTP/1.1 429 Too Many Requests";

std::string wait_head(int seconds, size_t length) {
    const std::string retry_after = "Retry-After: " + std::to_string(seconds) + "\r\n";
    return page_head("429 Too Many Requests", length, retry_after + kNoStoreLine);
}

std::string wait_message(int seconds) {
    return "<p class=\"form-error\" role=\"alert\">Too many wrong passwords from your address: wait " +
           std::to_string(seconds) + " s before the next try.</p>";
}

// Five wrong passwords come free; then the address waits a second, and every
// further failure doubles the wait. Attempts during the wait get 429 without
// a look at the password, the right one included. Both workers keep one
// count, in the database; the right password forgets it.
TEST(DemoAdmin, WrongPasswordsSlowTheirAddressDown) {
    DemoProcess demo({.workers = 2, .environment = {kCheapHashSetting}});
    ASSERT_TRUE(demo.started()) << demo.err();
    Browser browser;
    visit(demo.port(), browser, "/login");
    std::vector<Reply> answers;
    std::set<pid_t> served_from;
    for (int i = 0; i < 20; ++i) {
        answers.push_back(try_password(demo.port(), browser, "wrong" + std::to_string(i)));
        served_from.insert(served_by(answers.back().body));
    }
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].head, page_head("403 Forbidden", answers[i].body.size(), kNoStoreLine));
        EXPECT_NE(answers[i].body.find("Wrong password."), std::string::npos);
    }
    EXPECT_EQ(answers[5].head, wait_head(1, answers[5].body.size()));
    EXPECT_NE(answers[5].body.find(wait_message(1)), std::string::npos) << answers[5].body;
    for (int i = 6; i < 20; ++i) EXPECT_EQ(status_of(answers[i]), kMustWait) << i;
    const std::vector<pid_t> workers = demo.workers();
    EXPECT_EQ(served_from, std::set<pid_t>(workers.begin(), workers.end()));
    EXPECT_EQ(status_of(try_password(demo.port(), browser, kCheapPassword)), kMustWait);
    EXPECT_EQ(browser.cookies.count(kSessionCookie), 0u);

    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(status_of(try_password(demo.port(), browser, "wrong again")), kWrongPassword);
    const Reply doubled = try_password(demo.port(), browser, kCheapPassword);
    EXPECT_EQ(doubled.head, wait_head(2, doubled.body.size()));
    EXPECT_NE(doubled.body.find(wait_message(2)), std::string::npos);

    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ(with_signed_values_hidden(try_password(demo.port(), browser, kCheapPassword).head), kSessionHead);
    EXPECT_TRUE(visit(demo.port(), browser, "/admin").head.starts_with("HTTP/1.1 200 OK\r\n"));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(status_of(try_password(demo.port(), browser, "typo")), kWrongPassword) << i;
    EXPECT_EQ(demo.err().find("demo: a page failed"), std::string::npos) << demo.err();
}

// Behind nginx every connection comes from nginx, which names the client in
// X-Real-IP and last in X-Forwarded-For. Only a demo told so reads them: any
// client can write those fields.
TEST(DemoAdmin, TheProxysAddressFieldsCountOnlyBehindAProxy) {
    const std::string real_ip = "X-Real-IP: 203.0.113.7\r\n";
    {
        DemoProcess demo({.environment = {kCheapHashSetting}});
        ASSERT_TRUE(demo.started()) << demo.err();
        Browser browser;
        visit(demo.port(), browser, "/login");
        for (int i = 0; i < 5; ++i) try_password(demo.port(), browser, "wrong", real_ip);
        // Another named address is still this connection's peer.
        EXPECT_EQ(status_of(try_password(demo.port(), browser, "wrong", "X-Real-IP: 203.0.113.8\r\n")), kMustWait);
        EXPECT_EQ(status_of(try_password(demo.port(), browser, "wrong")), kMustWait);
    }
    DemoProcess demo({.environment = {kCheapHashSetting}, .arguments = {"--behind-proxy"}});
    ASSERT_TRUE(demo.started()) << demo.err();
    Browser browser;
    visit(demo.port(), browser, "/login");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(status_of(try_password(demo.port(), browser, "wrong", real_ip)), kWrongPassword) << i;
    const struct {
        std::string fields;
        std::string status;
    } rows[] = {
        {real_ip, kMustWait},
        {"X-Real-IP:  203.0.113.7 \r\n", kMustWait},
        {"X-Forwarded-For: 198.51.100.1, 203.0.113.7\r\n", kMustWait},
        // The client wrote the first entries; nginx appended the last.
        {"X-Forwarded-For: 203.0.113.7, 198.51.100.9\r\n", kWrongPassword},
        {"X-Real-IP: 203.0.113.8\r\n", kWrongPassword},
        {"X-Real-IP: 2001:db8::7\r\n", kWrongPassword},
        // A field that names no address leaves the connection's peer.
        {"X-Real-IP: 203.0.113.7; drop table\r\n", kWrongPassword},
        {"", kWrongPassword},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.fields);
        EXPECT_EQ(status_of(try_password(demo.port(), browser, "wrong", row.fields)), row.status);
    }
    // The address that waits is let in once its wait is over.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(with_signed_values_hidden(try_password(demo.port(), browser, kCheapPassword, real_ip).head),
              kSessionHead);
}

// Signing out ends the session on the server: a copy of the session kept
// from before opens /admin no more, nor removes a suggestion. A visitor's own
// valid form ends nothing.
TEST(DemoAdmin, ACopiedSessionEndsWithTheLogout) {
    DemoProcess demo;
    ASSERT_TRUE(demo.started()) << demo.err();
    Browser admin;
    ASSERT_EQ(with_signed_values_hidden(sign_in(demo.port(), admin, demo.password()).head), kSessionHead);
    const std::string copied = "Cookie: " + kSessionCookie + "=" + admin.cookies.at(kSessionCookie) + "\r\n";

    Browser visitor = browser_with_form(demo.port());
    ASSERT_EQ(suggest(demo.port(), visitor, "title=Seven&author=Ann").head, kSeeTheShelf);
    EXPECT_TRUE(post_form(demo.port(), visitor, with_token(visitor.token, ""), "/logout").head.starts_with(
        "HTTP/1.1 303 See Other\r\n"));
    EXPECT_TRUE(get(demo.port(), "/admin", copied).head.starts_with("HTTP/1.1 200 OK\r\n"));

    // Whoever copied the admin's cookies and a token of the admin page keeps
    // them past the logout.
    visit(demo.port(), admin, "/admin");
    Browser thief = admin;
    EXPECT_TRUE(post_form(demo.port(), admin, with_token(admin.token, ""), "/logout").head.starts_with(
        "HTTP/1.1 303 See Other\r\nLocation: /\r\n"));
    EXPECT_EQ(get(demo.port(), "/admin", copied).head, kSeeTheLoginPage);
    const Reply home = get(demo.port(), "/", copied);
    EXPECT_NE(home.body.find("<a id=\"admin-link\" href=\"/login\">Sign in</a>"), std::string::npos);
    const Reply removal = post_form(demo.port(), thief, with_token(thief.token, ""), "/suggestions/7/delete");
    EXPECT_EQ(removal.head, page_head("403 Forbidden", removal.body.size()));
    EXPECT_NE(removal.body.find("<p class=\"reason\">Only the admin removes suggestions: sign in first.</p>"),
              std::string::npos);
    EXPECT_TRUE(get(demo.port(), "/book/7").head.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(visit(demo.port(), thief, "/admin").head, kSeeTheLoginPage);

    // A new sign-in opens a new session; the old copy stays ended.
    Browser again;
    ASSERT_EQ(with_signed_values_hidden(sign_in(demo.port(), again, demo.password()).head), kSessionHead);
    EXPECT_TRUE(visit(demo.port(), again, "/admin").head.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(get(demo.port(), "/admin", copied).head, kSeeTheLoginPage);
}

// PARVEL_HTTPS=1: the site is reached through HTTPS only, so its cookies are
// Secure (the library's session and CSRF cookies __Host- ones) and every
// answer of its handlers and error pages carries HSTS.
TEST(DemoAdmin, HttpsModeMakesCookiesSecureAndSendsHsts) {
    const std::string hsts = "Strict-Transport-Security: max-age=31536000\r\n";
    DemoProcess demo({.environment = {"PARVEL_HTTPS=1"}});
    ASSERT_TRUE(demo.started()) << demo.err();
    for (const std::string target : {"/", "/about", "/admin", "/book/99", "/api/books", "/no/such/page"}) {
        SCOPED_TRACE(target);
        EXPECT_NE(get(demo.port(), target).head.find(hsts), std::string::npos);
    }
    EXPECT_NE(get(demo.port(), "/about", "", "POST").head.find(hsts), std::string::npos);
    EXPECT_NE(get(demo.port(), "/", "Cookie: __Host-parvel_csrf=x\r\n").head.find(
                  "Set-Cookie: __Host-parvel_csrf="),
              std::string::npos);
    Browser browser;
    const Reply session = sign_in(demo.port(), browser, demo.password());
    EXPECT_EQ(with_signed_values_hidden(session.head),
              "HTTP/1.1 303 See Other\r\nLocation: /admin\r\n"
              "Set-Cookie: __Host-parvel_session=SIGNED; Max-Age=604800; Path=/; HttpOnly; Secure; SameSite=Lax\r\n" +
                  hsts + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    const Reply admin = visit(demo.port(), browser, "/admin");
    EXPECT_EQ(admin.head, page_head("200 OK", admin.body.size(), hsts + kAdminLines));
    EXPECT_EQ(get(demo.port(), "/theme?set=dark").head,
              "HTTP/1.1 303 See Other\r\nLocation: /\r\n"
              "Set-Cookie: theme=dark; Max-Age=31536000; Path=/; HttpOnly; Secure; SameSite=Lax\r\n" +
                  hsts + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    // Without it, nothing says HTTPS.
    DemoProcess plain({.environment = {"PARVEL_HTTPS=0"}});
    ASSERT_TRUE(plain.started()) << plain.err();
    EXPECT_EQ(get(plain.port(), "/about").head.find("Strict-Transport-Security"), std::string::npos);
    EXPECT_EQ(get(plain.port(), "/theme?set=dark").head.find("Secure"), std::string::npos);
}

// ---- Routes ---------------------------------------------------------------

// Each page answers its own methods: another gets the site's 405 page, with
// the Allow field of the ones it takes.
TEST_F(DemoSite, OtherMethodsGetMethodNotAllowed) {
    const struct {
        std::string method;
        std::string target;
        std::string allow;
    } cases[] = {
        {"POST", "/", "GET, HEAD"},
        {"PUT", "/suggest", "GET, HEAD, POST"},
        {"DELETE", "/book/3", "GET, HEAD"},
        {"POST", "/book", "GET, HEAD"},
        {"POST", "/search?q=dune", "GET, HEAD"},
        {"POST", "/theme?set=dark", "GET, HEAD"},
        {"POST", "/about", "GET, HEAD"},
        {"POST", "/api/books", "GET, HEAD"},
        {"PUT", "/login", "GET, HEAD, POST"},
        {"GET", "/logout", "POST"},
        {"POST", "/admin", "GET, HEAD"},
        {"GET", "/suggestions/7/delete", "POST"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const Reply reply = get(demo_->port(), c.target, "", c.method);
        EXPECT_EQ(reply.head, page_head("405 Method Not Allowed", reply.body.size(), "Allow: " + c.allow + "\r\n"));
        EXPECT_TRUE(is_site_page(reply.body));
        EXPECT_NE(reply.body.find("<title>Not allowed · Bookshelf</title>"), std::string::npos);
        EXPECT_NE(reply.body.find("<p class=\"code\">405</p>\n  <h1>Method not allowed</h1>\n"
                                  "  <p class=\"reason\">This address takes " + c.allow + " requests only.</p>"),
                  std::string::npos)
            << reply.body;
    }
    // A HEAD request is told the same length and gets no body.
    const Reply head = get(demo_->port(), "/logout", "", "HEAD");
    EXPECT_EQ(head.head, get(demo_->port(), "/logout").head);
    EXPECT_EQ(head.body, "");
    EXPECT_NE(demo_->err().find("[WARNING] handle_client_connection: Method 'DELETE' not allowed for path "
                                "'/book/3'. Sending 405 Method Not Allowed.\n"),
              std::string::npos);
    // A path under a page is no page: it gets the site's 404.
    EXPECT_TRUE(get(demo_->port(), "/about/more").head.starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(get(demo_->port(), "/book/3/x").head.starts_with("HTTP/1.1 404 Not Found\r\n"));
}

// A database the demo cannot use, a secret too short or a password hash that
// is none stops it before it serves, with a line that says why.
TEST(DemoCommandLine, ExitsWhenItsDatabaseOrSecretCannotBeUsed) {
    TempDir data;
    const std::string junk = data.write("junk.db", repeat("these bytes are no database. ", 20));
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> environment;
        std::string err;
    } cases[] = {
        {{"--database", data.path()}, {},
         "demo: the shelf's database cannot be used: cannot open " + data.path() + ": unable to open database file\n"},
        {{"--database", junk}, {},
         "demo: the shelf's database cannot be used: PRAGMA journal_mode=WAL: file is not a database\n"},
        {{}, {"PARVEL_SECRET=too short"},
         "[ERROR] parvel_set_secret: Refused a secret of 9 bytes: at least 32 are needed.\n"
         "demo: PARVEL_SECRET does not hold a usable secret\n"},
        {{}, {"PARVEL_DEMO_ADMIN_PASSWORD_HASH=correct horse"},
         "[ERROR] parvel_password_verify: Refused a hash that is not an Argon2 hash string.\n"
         "demo: PARVEL_DEMO_ADMIN_PASSWORD_HASH does not hold an Argon2 hash string\n"},
        {{}, {"PARVEL_DEMO_ADMIN_PASSWORD_HASH=$argon2id$v=19$m=65536,t=2,p=1$x", "PARVEL_DEMO_ADMIN_PASSWORD=x"},
         "demo: set PARVEL_DEMO_ADMIN_PASSWORD or PARVEL_DEMO_ADMIN_PASSWORD_HASH, not both\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        std::string err;
        const int status = DemoProcess::run_to_end(c.args, &err, c.environment);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(err, c.err);
    }
}

}  // namespace

namespace {

// The demo on a PostgreSQL server of the test's own; every host shares the
// secret and the admin's password, as several hosts behind nginx do.
const std::vector<std::string> kSharedHostEnvironment = {
    "PARVEL_DEMO_ADMIN_PASSWORD=shared password", "PARVEL_SECRET=one secret for every host of the site"};

std::vector<long long> suggestion_ids(int port) {
    std::vector<long long> ids;
    const nlohmann::json shelf = nlohmann::json::parse(get(port, "/api/books").body);
    for (const nlohmann::json &book : shelf["books"])
        if (book["suggested"].get<bool>()) ids.push_back(book["id"].get<long long>());
    return ids;
}

// The suggestion form as a browser sends it, with the key its page carried.
std::string keyed_form(const Browser &browser, const std::string &key, const std::string &fields) {
    return with_token(browser.token, fields + "&form_key=" + key);
}

// A form as nginx sends it again after a 502 or 504: the same bytes, the same cookies.
std::string replayable_post(const Browser &browser, const std::string &target, const std::string &body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + browser.cookie_header() +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

class DemoPostgres : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.unavailable().empty()) GTEST_SKIP() << server_.unavailable();
        uri_ = server_.create_database("shelf");
        ASSERT_FALSE(uri_.empty());
    }

    DemoOptions host() const { return {.database = uri_, .environment = kSharedHostEnvironment}; }

    PostgresServer server_;
    std::string uri_;
};

TEST_F(DemoPostgres, TwoHostsShareTheShelfAndItsIds) {
    DemoProcess first(host());
    DemoProcess second(host());
    ASSERT_TRUE(first.started()) << first.err();
    ASSERT_TRUE(second.started()) << second.err();
    Browser visitor = browser_with_form(first.port());
    ASSERT_EQ(suggest(first.port(), visitor, "title=Seven&author=Ann").head, kSeeTheShelf);
    Browser other = browser_with_form(second.port());
    ASSERT_EQ(suggest(second.port(), other, "title=Eight&author=Bo").head, kSeeTheShelf);
    ASSERT_EQ(suggest(first.port(), visitor, "title=Nine&author=Cy").head, kSeeTheShelf);
    // The ids come from the server's sequence, after the demo's six books.
    EXPECT_EQ(suggestion_ids(first.port()), (std::vector<long long>{7, 8, 9}));
    EXPECT_EQ(suggestion_ids(second.port()), (std::vector<long long>{7, 8, 9}));
    EXPECT_NE(get(second.port(), "/book/7").body.find("<h1>Seven</h1>"), std::string::npos);

    // The admin on one host removes the row another host stored, and only it.
    Browser admin;
    ASSERT_EQ(with_signed_values_hidden(sign_in(second.port(), admin, "shared+password").head), kSessionHead);
    EXPECT_EQ(send_form(second.port(), admin, "/suggestions/7/delete", "").head, kSeeTheAdminPage);
    EXPECT_EQ(suggestion_ids(first.port()), (std::vector<long long>{8, 9}));
    // A removed id is never given again.
    ASSERT_EQ(suggest(first.port(), visitor, "title=Ten&author=Di").head, kSeeTheShelf);
    EXPECT_EQ(suggestion_ids(second.port()), (std::vector<long long>{8, 9, 10}));
    EXPECT_EQ(server_.query("shelf", "SELECT count(*) FROM suggestions"), "3");
}

// A form retried after a 502 or 504 carries the key of the first one: the
// retry is answered as the first was and stores nothing.
TEST_F(DemoPostgres, AFormSentTwiceWithItsKeyIsAppliedOnce) {
    DemoProcess demo(host());
    ASSERT_TRUE(demo.started()) << demo.err();
    Browser visitor;
    const std::string key = form_key_in(visit(demo.port(), visitor, "/suggest").body);
    ASSERT_EQ(key.size(), 32u);
    const std::string form = replayable_post(visitor, "/suggest", keyed_form(visitor, key, "title=Once&author=Ann"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Reply answer = split_reply(http_exchange(demo.port(), form));
        EXPECT_EQ(with_signed_values_hidden(answer.head), kSeeTheShelf) << attempt;
    }
    EXPECT_EQ(suggestion_ids(demo.port()), (std::vector<long long>{7}));
    // A key that no page made is refused, and stores nothing.
    const Reply forged = post_form(demo.port(), visitor, keyed_form(visitor, "not-a-key", "title=Forged&author=X"));
    EXPECT_TRUE(forged.head.starts_with("HTTP/1.1 400 Bad Request\r\n")) << forged.head;
    EXPECT_NE(forged.body.find("This form is out of date: reload the page and send it again."), std::string::npos);

    // A removal sent twice: both answers lead to the admin page, one row goes.
    Browser admin;
    ASSERT_EQ(with_signed_values_hidden(sign_in(demo.port(), admin, "shared+password").head), kSessionHead);
    const std::string remove_key = form_key_in(visit(demo.port(), admin, "/admin").body);
    const std::string removal = replayable_post(admin, "/suggestions/7/delete", keyed_form(admin, remove_key, ""));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Reply answer = split_reply(http_exchange(demo.port(), removal));
        EXPECT_EQ(with_signed_values_hidden(answer.head), kSeeTheAdminPage) << attempt;
    }
    EXPECT_TRUE(suggestion_ids(demo.port()).empty());
}

TEST_F(DemoPostgres, HealthFollowsTheDatabaseAndTheConnectionComesBack) {
    DemoProcess demo(host());
    ASSERT_TRUE(demo.started()) << demo.err();
    const std::string healthy =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    const std::string unavailable =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 20\r\n"
        "Connection: close\r\n\r\ndatabase unavailable";
    EXPECT_EQ(http_exchange(demo.port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), healthy);
    ASSERT_TRUE(server_.stop());
    EXPECT_EQ(http_exchange(demo.port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), unavailable);
    ASSERT_TRUE(server_.start());
    EXPECT_EQ(http_exchange(demo.port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), healthy);
    // The pages use the new connection too.
    Browser visitor = browser_with_form(demo.port());
    EXPECT_EQ(suggest(demo.port(), visitor, "title=Back&author=Ann").head, kSeeTheShelf);
}

TEST_F(DemoPostgres, HostsStartingTogetherApplyEachMigrationOnce) {
    std::vector<std::unique_ptr<DemoProcess>> hosts(3);
    std::vector<std::thread> starting;
    for (std::unique_ptr<DemoProcess> &one : hosts)
        starting.emplace_back([&one, options = host()] { one = std::make_unique<DemoProcess>(options); });
    for (std::thread &thread : starting) thread.join();
    for (const std::unique_ptr<DemoProcess> &one : hosts) ASSERT_TRUE(one->started()) << one->err();
    EXPECT_EQ(server_.query("shelf", "SELECT count(*) || ' ' || max(version) FROM schema_version"), "1 1");
    EXPECT_EQ(server_.query("shelf", "SELECT generation FROM admin_session"), "1");
}

// The embedded back end keeps the same promises: one row per form key, and
// /healthz; --keep-alive keeps a connection for the next request.
TEST(DemoStorage, TheSqliteShelfAppliesAFormOnceAndAnswersHealth) {
    DemoProcess demo({.arguments = {"--keep-alive"}});
    ASSERT_TRUE(demo.started()) << demo.err();
    Browser visitor;
    const std::string key = form_key_in(visit(demo.port(), visitor, "/suggest").body);
    ASSERT_EQ(key.size(), 32u);
    const std::string form = replayable_post(visitor, "/suggest", keyed_form(visitor, key, "title=Once&author=Ann"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string head = split_reply(http_exchange(demo.port(), form)).head;
        EXPECT_TRUE(head.starts_with("HTTP/1.1 303 See Other\r\nLocation: /\r\n")) << attempt << head;
    }
    EXPECT_EQ(suggestion_ids(demo.port()), (std::vector<long long>{7}));
    EXPECT_EQ(http_exchange(demo.port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\nok");
    const int fd = connect_loopback(demo.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    char answer[256] = {};
    const ssize_t got = recv(fd, answer, sizeof answer - 1, 0);
    close(fd);
    EXPECT_GT(got, 0);
    EXPECT_NE(std::string(answer).find("\r\nConnection: keep-alive\r\n"), std::string::npos) << answer;
}

}  // namespace
