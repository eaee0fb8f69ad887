// The demo site end to end: the demo executable runs as a child process from
// its own folder on a free loopback port and real clients talk to it.
#include "answers.h"
#include "test_support.h"

#include <gtest/gtest.h>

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
            started_ = wait_for_banner();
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

Reply get(int port, const std::string &target, const std::string &extra_headers = "") {
    const std::string raw = http_exchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return {raw, ""};
    return {raw.substr(0, end + 4), raw.substr(end + 4)};
}

std::string page_head(size_t length, const std::string &cookie_lines = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: " +
           std::to_string(length) + "\r\n" + cookie_lines + "Connection: close\r\n\r\n";
}

std::string repeat(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

const std::string kRedirectHome = "HTTP/1.1 302 Found\r\nLocation: /\r\nConnection: close\r\n\r\n";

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
    std::string set_cookie_lines;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST_F(DemoSite, PagesAnswerWithExactHeadersAndTheirContent) {
    const std::string pid = std::to_string(demo_->pid());
    const std::vector<PageCase> cases = {
        {"/", "", "",
         {"<title>Home · Bookshelf</title>", "<body class=\"theme-light\">",
          "<link rel=\"stylesheet\" href=\"/static/style.css\">", "<script src=\"/static/app.js\" defer>",
          "<link rel=\"icon\" href=\"/static/favicon.ico\"", "<img src=\"/static/logo.svg\"",
          "<p class=\"lead\">6 books on the shelf.</p>",
          "<li class=\"book\"><a href=\"/book/3\">Frankenstein</a> <span class=\"author\">Mary Shelley</span> "
          "<span class=\"year\">1818</span></li>",
          "<a href=\"/book/4\">Alice&apos;s Adventures in Wonderland</a>",
          "<a href=\"/book/6\">Tags &lt;b&gt; &amp; Entities: Markup for the Wary</a>",
          "<a class=\"theme-switch\" href=\"/theme?set=dark\">Dark theme</a>",
          "<span id=\"server-pid\">" + pid + "</span>"},
         {"Tags <b>", "{{"}},
        {"/", "Cookie: theme=dark\r\n", "",
         {"<body class=\"theme-dark\">", "<a class=\"theme-switch\" href=\"/theme?set=light\">Light theme</a>",
          "<span id=\"theme-name\">dark</span>"},
         {}},
        {"/", "Cookie: lang=en; theme=<script>\r\n", "", {"<body class=\"theme-light\">"}, {"<script>"}},
        {"/book/3", "", "",
         {"<title>Frankenstein · Bookshelf</title>", "<h1>Frankenstein</h1>",
          "by <span class=\"author\">Mary Shelley</span>, <span class=\"year\">1818</span>",
          "<div class=\"description\"><p>A young student builds a man from parts and learns what he "
          "<strong>owes</strong> him.</p></div>"},
         {}},
        {"/book/6", "", "",
         {"<h1>Tags &lt;b&gt; &amp; Entities: Markup for the Wary</h1>",
          "<p>The title above holds a <code>&lt;</code> and an <code>&amp;</code>; the templates escape it."},
         {"&lt;code&gt;", "<h1>Tags <b>"}},
        {"/book/99", "", "",
         {"<title>No such book · Bookshelf</title>", "<h1>No such book</h1>",
          "<span class=\"missing-id\">99</span>"},
         {}},
        {"/book/<i>", "", "", {"<span class=\"missing-id\">&lt;i&gt;</span>"}, {"<i>"}},
        {"/search?q=mary+shelley", "", "",
         {"<p class=\"summary\">1 book matches \u201cmary shelley\u201d.</p>", "value=\"mary shelley\"",
          "<a href=\"/book/3\">Frankenstein</a>"},
         {"/book/1\""}},
        {"/search?q=%3Cb%3E+%26", "", "",
         {"<p class=\"summary\">1 book matches \u201c&lt;b&gt; &amp;\u201d.</p>", "value=\"&lt;b&gt; &amp;\"",
          "<a href=\"/book/6\">"},
         {"<b> &"}},
        {"/search?q=E", "", "", {"<p class=\"summary\">6 books match \u201cE\u201d.</p>"}, {}},
        {"/search?q=100%25+%zz", "", "", {"No book matches \u201c100% %zz\u201d."}, {"<li class=\"book\">"}},
        {"/search", "", "", {"<p class=\"summary\">Type part of a title or an author.</p>", "value=\"\""},
         {"<li class=\"book\">"}},
        // A long query is shortened in the summary at a character boundary, kept whole in the box.
        {"/search?q=x" + repeat("\u00e9", 120), "", "",
         {"No book matches \u201cx" + repeat("\u00e9", 99) + "\u2026\u201d.</p>",
          "value=\"x" + repeat("\u00e9", 120) + "\""},
         {}},
        {"/about", "", "", {"served by process <strong id=\"about-pid\">" + pid + "</strong>"}, {}},
        {"/theme?set=dark", "", "Set-Cookie: theme=dark; Path=/; HttpOnly\r\n",
         {"<meta http-equiv=\"refresh\" content=\"0; url=/\">", "The <strong>dark</strong> theme is stored"},
         {}},
        {"/theme?set=light", "Cookie: theme=dark\r\n", "Set-Cookie: theme=light; Path=/; HttpOnly\r\n",
         {"<meta http-equiv=\"refresh\" content=\"0; url=/\">"}, {}},
    };
    for (const PageCase &c : cases) {
        SCOPED_TRACE(c.target + " " + c.request_headers);
        const Reply reply = get(demo_->port(), c.target, c.request_headers);
        EXPECT_EQ(reply.head, page_head(reply.body.size(), c.set_cookie_lines));
        EXPECT_TRUE(reply.body.starts_with("<!doctype html>\n<html lang=\"en\">\n"));
        EXPECT_TRUE(reply.body.ends_with("</footer>\n</body>\n</html>\n"));
        for (const std::string &text : c.present) EXPECT_NE(reply.body.find(text), std::string::npos) << text;
        for (const std::string &text : c.absent) EXPECT_EQ(reply.body.find(text), std::string::npos) << text;
    }
    // Every page went through the library's "Accessing" line; none hit a template problem.
    EXPECT_EQ(demo_->err().find("render_template"), std::string::npos) << demo_->err();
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

TEST_F(DemoSite, UnknownPathsGetTheLibraryNotFoundPage) {
    for (const char *target : {"/nope", "/static/missing.css", "/bookshelf", "/favicon.ico"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(http_exchange(demo_->port(), std::string("GET ") + target + " HTTP/1.1\r\n\r\n"), parvel_test::kNotFoundAnswer);
    }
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
    const struct {
        const char *workers;
        std::string last_line;
    } cases[] = {
        {"1", "[ERROR] initialize_server_socket: Failed to bind socket to 127.0.0.1:" + port + ".\n"},
        {"2", " exited with status 1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.workers);
        std::string err;
        const int status = DemoProcess::run_to_end({"127.0.0.1", port, "--workers", c.workers}, &err);
        ASSERT_NE(status, -1) << "the demo kept running";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(err.find("bind failed: Address already in use\n[ERROR] initialize_server_socket: Failed to bind "
                           "socket to 127.0.0.1:" + port + ".\n"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(err.ends_with(c.last_line)) << err;
    }
    close(holder);
}

}  // namespace
