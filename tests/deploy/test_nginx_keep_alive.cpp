// The upstream keep-alive that docs/deploy.md shows, run as written: its
// upstream block and the proxy lines of its location, the addresses turned
// into a server child on loopback, pass nginx's own check, and nginx then
// sends request after request on one upstream connection (the handler names
// the client port it was served on). Without Parvel's keep-alive, or without
// the two proxy lines, every request takes a new connection, so the check
// tells the cases apart. Skips when nginx is not installed.
#include "parvel.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Declared here as well until the header of the library being tested
// declares them; the header's own declaration wins.
using parvel_test::ServerProcess;
using parvel_test::TempDir;
using namespace std::chrono_literals;

namespace {

// The guide is read afresh in SetUp for each test, so an edit to its nginx block is what these
// tests judge.
constexpr const char *kDeployGuide = DEPLOY_GUIDE;
// May be empty or name something that cannot be executed; SetUp then skips the test instead of
// failing it.
constexpr const char *kNginxProgram = NGINX_PROGRAM;
// Must stay above 1: a reused connection gives 1 distinct port and a new one per request gives 5,
// and with a single request the two would look the same.
constexpr int kRequests = 5;
constexpr auto kNginxStartTimeout = 10s;
constexpr auto kNginxCheckTimeout = 30s;

// ---- the configuration the guide shows ------------------------------------------

struct KeepAliveSnippet {
    std::string upstream;                  // the upstream block, braces included
    std::vector<std::string> proxy_lines;  // the proxy_* lines of its location
};

// The fenced nginx block of the guide that turns the upstream pool on.
std::string keep_alive_block(const std::string &guide) {
    // The newline belongs to the fence, so a block tagged with a longer word does not match, and
    // neither does a closing fence.
    const std::string fence = "```nginx\n";
    for (size_t start = guide.find(fence); start != std::string::npos; start = guide.find(fence, start + 1)) {
        const size_t body = start + fence.size();
        const size_t end = guide.find("```", body);
        // A block without a closing fence ends the search, and the caller gets the same empty
        // string as for no match.
        if (end == std::string::npos) break;
        const std::string block = guide.substr(body, end - body);
        if (block.find("keepalive 16;") != std::string::npos) return block;
    }
    return "";
}

// From "name {" to its matching brace.
std::string braced(const std::string &text, const std::string &opening) {
    // Counting starts at the opening's own brace, which takes depth to 1. In "a { b { } }" depth
    // goes 1, 2, 1, 0 and the text up to the last brace is returned; a missing opening or a brace
    // never closed gives "".
    const size_t start = text.find(opening);
    if (start == std::string::npos) return "";
    int depth = 0;
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        // The && keeps depth from being lowered on any character but a closing brace.
        if (text[i] == '}' && --depth == 0) return text.substr(start, i - start + 1);
    }
    return "";
}

// Both parts come from the same fenced block. A part that is not found stays empty here without an
// error; SetUp and the first test turn that into a failure.
KeepAliveSnippet snippet_of(const std::string &guide) {
    const std::string block = keep_alive_block(guide);
    KeepAliveSnippet snippet;
    snippet.upstream = braced(block, "upstream parvel {");
    std::istringstream location(braced(block, "location / {"));
    for (std::string line; std::getline(location, line);) {
        const size_t text = line.find_first_not_of(' ');
        // Only the test for the prefix skips the indentation; the stored line keeps it, because
        // the first test compares the lines with their leading spaces.
        if (text != std::string::npos && line.compare(text, 6, "proxy_") == 0) snippet.proxy_lines.push_back(line);
    }
    return snippet;
}

std::string nginx_config(const std::string &work, const KeepAliveSnippet &snippet, int parvel_port, int proxy_port) {
    // Every machine of the example is the server child.
    const std::string upstream = std::regex_replace(
        snippet.upstream, std::regex(R"(server\s+[0-9.]+:[0-9]+)"), "server 127.0.0.1:" + std::to_string(parvel_port));
    std::string location;
    for (const std::string &line : snippet.proxy_lines) location += "        " + line + "\n";
    // With daemon and master process off, the forked process is the whole of nginx, so the pid
    // that start_nginx returns is the one to signal and reap. The pid file, logs and temp paths
    // all lie under work, so nginx needs no system directory it may not be able to write.
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + work + "/nginx.pid;\n"
           "error_log " + work + "/error.log info;\nevents {\n    worker_connections 64;\n}\n"
           "http {\n    access_log off;\n"
           "    client_body_temp_path " + work + "/client_body;\n    proxy_temp_path " + work + "/proxy;\n"
           "    fastcgi_temp_path " + work + "/fastcgi;\n    uwsgi_temp_path " + work + "/uwsgi;\n"
           "    scgi_temp_path " + work + "/scgi;\n" + upstream + "\n"
           "    server {\n        listen 127.0.0.1:" + std::to_string(proxy_port) + ";\n"
           "        location / {\n" + location + "        }\n    }\n}\n";
}

// ---- nginx in a child -------------------------------------------------------------

struct Run {
    // Stays false when the timeout passed and the child was killed; status then keeps its -1.
    bool finished = false;
    int status = -1;
};

// Returns at once with the child's pid, which the caller must pass to wait_for to reap it. The -e
// option covers messages nginx logs before it has read the configuration.
pid_t start_nginx(const std::string &work, const std::string &config, const std::vector<std::string> &more) {
    std::vector<std::string> argv = {kNginxProgram, "-p", work, "-e", work + "/error.log", "-c", config};
    argv.insert(argv.end(), more.begin(), more.end());
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Appending keeps the output of the configuration check when the serving nginx later
        // writes to the same file.
        const int out = open((work + "/nginx.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> args;
        for (std::string &arg : argv) args.push_back(arg.data());
        // execv finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit leaves the exit handlers and stdio buffers copied
        // from the test process alone, and 127 makes the configuration check fail.
        _exit(127);
    }
    return pid;
}

Run wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Run run;
    int status = 0;
    // waitpid has no timeout of its own, so it is polled without blocking; 0 means the child still
    // runs.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be ignored, so this blocking wait ends soon and leaves no zombie.
            waitpid(pid, &status, 0);
            return run;
        }
        std::this_thread::sleep_for(10ms);
    }
    run.finished = true;
    // A child ended by a signal has no exit code and is reported as -1, which no check takes for
    // success.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class Nginx {
public:
    // Returns when the port accepts a connection or after the start timeout, without failing by
    // itself, so the caller has to ask listening() before it sends requests.
    Nginx(const std::string &work, const std::string &config, int port) : work_(work) {
        pid_ = start_nginx(work, config, {});
        const auto deadline = std::chrono::steady_clock::now() + kNginxStartTimeout;
        while (!listening_ && std::chrono::steady_clock::now() < deadline) {
            const int fd = parvel_test::connect_loopback(port, 1s);
            listening_ = fd >= 0;
            // The probe sends no request, so nginx opens no upstream connection for it and the
            // port count is not disturbed.
            if (fd >= 0) close(fd);
            if (!listening_) std::this_thread::sleep_for(20ms);
        }
    }
    ~Nginx() {
        kill(pid_, SIGTERM);
        // Reaps nginx, and kills it if it has not ended 5 seconds after SIGTERM.
        wait_for(pid_, 5s);
    }
    // A copy would signal and reap the same pid a second time.
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    bool listening() const { return listening_; }
    std::string log() const {
        return parvel_test::read_file(work_ + "/nginx.out") + parvel_test::read_file(work_ + "/error.log");
    }

private:
    std::string work_;
    pid_t pid_ = -1;
    bool listening_ = false;
};

// ---- the server child ----------------------------------------------------------------

// The client port of the connection the request came on.
void peer_port(UrlParams *) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // A TCP connection keeps its client port for life, so equal answers mean that nginx reused the
    // connection.
    getpeername(current_client_socket, reinterpret_cast<sockaddr *>(&peer), &length);
    send_response(std::to_string(ntohs(peer.sin_port)).c_str());
}

void with_keep_alive() {
    parvel_set_keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, PARVEL_KEEP_ALIVE_IDLE_MS);
    set_handler("/peer", peer_port);
}

void without_keep_alive() { set_handler("/peer", peer_port); }

std::string body_of(const std::string &reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

// The upstream connections (their client ports) that kRequests requests
// through nginx came on, each from a client connection of its own.
std::set<std::string> upstream_connections(const KeepAliveSnippet &snippet, void (*setup)()) {
    // Locals go in reverse order, so nginx stops before its work directory and the server it
    // forwards to are gone.
    TempDir root;
    ServerProcess server(root.path(), setup);
    EXPECT_TRUE(server.started());
    TempDir work;
    const int proxy_port = parvel_test::free_loopback_port();
    const std::string config = work.write("nginx.conf", nginx_config(work.path(), snippet, server.port(), proxy_port));

    const Run check = wait_for(start_nginx(work.path(), config, {"-t", "-q"}), kNginxCheckTimeout);
    EXPECT_TRUE(check.finished && check.status == 0)
        << "nginx -t refuses:\n"
        << parvel_test::read_file(config) << parvel_test::read_file(work.path() + "/nginx.out");

    // Repeated ports collapse, so the size is the number of distinct upstream ports.
    std::set<std::string> ports;
    Nginx nginx(work.path(), config, proxy_port);
    EXPECT_TRUE(nginx.listening()) << nginx.log();
    // The ASSERT macros need a void function, hence the EXPECTs and this early return.
    if (!nginx.listening()) return ports;
    for (int i = 0; i < kRequests; ++i) {
        const std::string reply = parvel_test::http_exchange(
            proxy_port, "GET /peer HTTP/1.1\r\nHost: shelf.example.org\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply << nginx.log();
        ports.insert(body_of(reply));
    }
    EXPECT_EQ(server.err(), "");
    return ports;
}

class DeployGuideKeepAlive : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("PARVEL_UNDER_VALGRIND") != nullptr) GTEST_SKIP() << "nginx does not run under valgrind";
        if (std::string(kNginxProgram).empty() || access(kNginxProgram, X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed (apt-get install nginx)";
        }
        snippet_ = snippet_of(parvel_test::read_file(kDeployGuide));
        ASSERT_FALSE(snippet_.upstream.empty()) << "no upstream block with \"keepalive 16;\" in " << kDeployGuide;
        // keep_alive_block found the directive somewhere in the fenced block; this makes sure it
        // stands inside the upstream braces.
        ASSERT_NE(snippet_.upstream.find("keepalive 16;"), std::string::npos);
    }

    KeepAliveSnippet snippet_;
};

TEST_F(DeployGuideKeepAlive, TheGuidesLinesAreThereAsWritten) {
    EXPECT_EQ(snippet_.proxy_lines, (std::vector<std::string>{
                                        "        proxy_pass http://parvel;",
                                        "        proxy_http_version 1.1;",
                                        "        proxy_set_header Connection \"\";",
                                    }));
}

TEST_F(DeployGuideKeepAlive, NginxSendsEveryRequestOnOneUpstreamConnection) {
    const std::set<std::string> ports = upstream_connections(snippet_, with_keep_alive);
    EXPECT_EQ(ports.size(), 1u) << "nginx opened " << ports.size() << " upstream connections for " << kRequests
                                << " requests";
}

TEST_F(DeployGuideKeepAlive, WithoutParvelsKeepAliveOrTheProxyLinesEveryRequestTakesANewConnection) {
    EXPECT_EQ(upstream_connections(snippet_, without_keep_alive).size(), static_cast<size_t>(kRequests));
    KeepAliveSnippet http_1_0 = snippet_;
    // Without the other two lines nginx uses its own defaults for the upstream's HTTP version and
    // Connection header, although the server offers keep-alive here.
    http_1_0.proxy_lines = {"proxy_pass http://parvel;"};
    EXPECT_EQ(upstream_connections(http_1_0, with_keep_alive).size(), static_cast<size_t>(kRequests));
}

}  // namespace
