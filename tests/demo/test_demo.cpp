// The demo site end to end: the demo executable runs as a child process from
// its own folder on a free loopback port and real clients talk to it.
#include "answers.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace parvel_test;
using namespace std::chrono_literals;

constexpr int kStartAttempts = 5;
constexpr auto kStartTimeout = 15s;
constexpr auto kStopTimeout = 5s;

const std::string kDemoRoot = DEMO_ROOT;

// The demo executable in a child process: cwd is the demo's folder, stdout
// and stderr go to files.
class DemoProcess {
public:
    DemoProcess() {
        for (int attempt = 0; attempt < kStartAttempts && !started_; ++attempt) {
            port_ = free_loopback_port();
            pid_ = spawn({"127.0.0.1", std::to_string(port_)});
            // A port another listener shares would split the clients' connections.
            started_ = wait_for_banner() && port_listened_only_by(port_, pid_);
            if (!started_) stop();
        }
    }
    ~DemoProcess() { stop(); }
    DemoProcess(const DemoProcess &) = delete;
    DemoProcess &operator=(const DemoProcess &) = delete;

    // Runs the demo with args until it ends by itself; returns the wait
    // status, or -1 when it was still running after the start time-out.
    static int run_to_end(const std::vector<std::string> &args, std::string *err) {
        DemoProcess demo(NotStarted{});
        demo.pid_ = demo.spawn(args);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (waitpid(demo.pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                demo.stop();
                status = -1;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        demo.pid_ = -1;
        *err = read_file(demo.logs_.path() + "/stderr");
        return status;
    }

    bool started() const { return started_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string out() const { return read_file(logs_.path() + "/stdout"); }
    std::string err() const { return read_file(logs_.path() + "/stderr"); }

    // SIGTERM, then SIGKILL if it has not ended in time; the wait status.
    int stop() {
        if (pid_ <= 0) return -1;
        int status = 0;
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        pid_ = -1;
        return status;
    }

private:
    struct NotStarted {};
    explicit DemoProcess(NotStarted) {}

    pid_t spawn(const std::vector<std::string> &args) const {
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = fork();
        if (pid != 0) return pid;
        const int out = open((logs_.path() + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open((logs_.path() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(kDemoRoot.c_str()) != 0) _exit(126);
        std::vector<char *> argv;
        std::string program = DEMO_BIN;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (std::string &arg : copies) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }

    bool wait_for_banner() {
        const std::string banner = "Parvel server listening on 127.0.0.1:" + std::to_string(port_) + "\n";
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().find(banner) != std::string::npos) return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // lost the port to another process
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    TempDir logs_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool started_ = false;
};

struct Reply {
    std::string head;  // status line and headers, up to the empty line
    std::string body;
};

Reply split_reply(const std::string &raw) {
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return {raw, ""};
    return {raw.substr(0, end + 4), raw.substr(end + 4)};
}

Reply get(int port, const std::string &target, const std::string &extra_headers = "",
          const std::string &method = "GET") {
    return split_reply(http_exchange(
        port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n"));
}

// A form sent as a browser sends it (the body is already form-encoded).
Reply post_form(int port, const std::string &body,
                const std::string &type = "application/x-www-form-urlencoded") {
    return split_reply(http_exchange(port, "POST /suggest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
                                               "\r\nContent-Length: " + std::to_string(body.size()) +
                                               "\r\n\r\n" + body));
}

std::string page_head(const std::string &status, size_t length) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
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

const std::string kRedirectHome = "HTTP/1.1 302 Found\r\nLocation: /\r\nConnection: close\r\n\r\n";
const std::string kSeeTheShelf = "HTTP/1.1 303 See Other\r\nLocation: /\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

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
          "<form class=\"suggest\" action=\"/suggest\" method=\"post\">\n  <label for=\"suggest-title\">Title</label>\n"
          "  <input id=\"suggest-title\" name=\"title\" value=\"\" required maxlength=\"60\" autocomplete=\"off\">",
          "<span id=\"server-pid\">" + pid + "</span>"},
         {"Tags <b>", "{{", "form-error", "http-equiv"}},
        {"/", "Cookie: theme=dark\r\n", ok,
         {"<body class=\"theme-dark\">", "<a class=\"theme-switch\" href=\"/theme?set=light\">Light theme</a>",
          "<span id=\"theme-name\">dark</span>"},
         {}},
        {"/", "Cookie: lang=en; theme=<script>\r\n", ok, {"<body class=\"theme-light\">"}, {"<script>"}},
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
         {"form-error"}},
    };
    for (const PageCase &c : cases) {
        SCOPED_TRACE(c.target + " " + c.request_headers);
        const Reply reply = get(demo_->port(), c.target, c.request_headers);
        EXPECT_EQ(reply.head, page_head(c.status, reply.body.size()));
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
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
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
        const Reply answer = post_form(demo.port(), c.form);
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
}

TEST(DemoSuggestions, RefusedFormsGetABadRequestPageThatSaysWhy) {
    DemoProcess demo;
    ASSERT_TRUE(demo.started()) << demo.err();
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
        // The values of a body that is no form are not read.
        {"title=Dune&author=Ann", "text/plain", {title_missing, author_missing}, "", ""},
        // A value that was fine is shown back escaped.
        {"title=&author=%3Cb%3E", "application/x-www-form-urlencoded", {title_missing}, "", "&lt;b&gt;"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form + " as " + c.type);
        const Reply answer = post_form(demo.port(), c.form, c.type);
        EXPECT_EQ(answer.head, page_head("400 Bad Request", answer.body.size()));
        EXPECT_TRUE(is_site_page(answer.body));
        std::string errors;
        for (const std::string &error : c.errors) errors += "  <p class=\"form-error\" role=\"alert\">" + error + "</p>\n";
        EXPECT_NE(answer.body.find("<form class=\"suggest\" action=\"/suggest\" method=\"post\">\n" + errors +
                                   "  <label for=\"suggest-title\">Title</label>\n"),
                  std::string::npos)
            << answer.body;
        EXPECT_NE(answer.body.find("name=\"title\" value=\"" + c.title_shown + "\""), std::string::npos);
        EXPECT_NE(answer.body.find("name=\"author\" value=\"" + c.author_shown + "\""), std::string::npos);
    }
    // A body the library will not read (here one in a coding it does not
    // know) is refused as unreadable.
    const Reply gzipped = split_reply(http_exchange(
        demo.port(), "POST /suggest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Transfer-Encoding: gzip\r\n\r\n15\r\ntitle=Dune&author=Ann\r\n0\r\n\r\n"));
    EXPECT_EQ(gzipped.head, page_head("400 Bad Request", gzipped.body.size()));
    EXPECT_NE(gzipped.body.find("<p class=\"form-error\" role=\"alert\">The form could not be read.</p>"),
              std::string::npos);
    // Nothing joined the shelf.
    EXPECT_EQ(get(demo.port(), "/api/books").body, kInitialShelfJson);
}

// The shelf is listed in one template array of at most 100 rows: beyond that
// a suggestion is refused with a page that says so.
TEST(DemoSuggestions, AFullShelfRefusesWithConflict) {
    DemoProcess demo;
    ASSERT_TRUE(demo.started()) << demo.err();
    constexpr int kShelfLimit = 100;
    constexpr int kInitialBooks = 6;
    for (int i = kInitialBooks + 1; i <= kShelfLimit; ++i) {
        ASSERT_EQ(post_form(demo.port(), "title=Volume+" + std::to_string(i) + "&author=Ann").head, kSeeTheShelf)
            << i;
    }
    const Reply full = post_form(demo.port(), "title=One+more&author=Ann");
    EXPECT_EQ(full.head, page_head("409 Conflict", full.body.size()));
    EXPECT_NE(full.body.find("<p class=\"form-error\" role=\"alert\">The shelf is full: it holds at most 100 "
                             "books.</p>"),
              std::string::npos);
    const Reply home = get(demo.port(), "/");
    EXPECT_EQ(home.head, page_head("200 OK", home.body.size()));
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
    const std::string usage = "usage: demo [ADDRESS [PORT]] [--workers N]\n";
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

}  // namespace
