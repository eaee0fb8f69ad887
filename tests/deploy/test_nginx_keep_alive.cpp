// The upstream keep-alive that docs/deploy.md shows, run as written: its
// upstream block and the proxy lines of its location, the addresses turned
// into a server child on loopback, pass nginx's own check, and nginx then
// sends request after request on one upstream connection (the handler names
// the client port it was served on). Without Parvel's keep-alive, or without
// the two proxy lines, every request takes a new connection, so the check
// tells the cases apart. Skips when nginx is not installed.
#include "nginx_child.h"
#include "parvel.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

// Declared here as well until the header of the library being tested
// declares them; the header's own declaration wins.
using namespace deploy_test;
using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

constexpr const char *kDeployGuide = DEPLOY_GUIDE;
constexpr const char *kNginxProgram = NGINX_PROGRAM;
constexpr int kRequests = 5;

// ---- the configuration the guide shows ------------------------------------------

struct KeepAliveSnippet {
    std::string upstream;                  // the upstream block, braces included
    std::vector<std::string> proxy_lines;  // the proxy_* lines of its location
};

// From the fenced nginx block of the guide that turns the upstream pool on.
KeepAliveSnippet snippet_of(const std::string &guide) {
    const std::string block = nginx_block(guide, "keepalive 16;");
    KeepAliveSnippet snippet;
    snippet.upstream = braced(block, "upstream parvel {");
    for (const std::string &line : lines_starting_with(braced(block, "location / {"), {"proxy_"}))
        snippet.proxy_lines.push_back("        " + line);
    return snippet;
}

std::string keep_alive_config(const std::string &work, const KeepAliveSnippet &snippet, int parvel_port,
                              int proxy_port) {
    // Every machine of the example is the server child.
    const std::string upstream = std::regex_replace(
        snippet.upstream, std::regex(R"(server\s+[0-9.]+:[0-9]+)"), "server 127.0.0.1:" + std::to_string(parvel_port));
    std::string location;
    for (const std::string &line : snippet.proxy_lines) location += "        " + line + "\n";
    return nginx_config(work, upstream + "\n"
                              "    server {\n        listen 127.0.0.1:" + std::to_string(proxy_port) + ";\n"
                              "        location / {\n" + location + "        }\n    }\n");
}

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
    TempDir root;
    ServerProcess server(root.path(), setup);
    EXPECT_TRUE(server.started());
    TempDir work;
    const int proxy_port = parvel_test::free_loopback_port();
    const std::string config =
        work.write("nginx.conf", keep_alive_config(work.path(), snippet, server.port(), proxy_port));

    std::string check_output;
    EXPECT_TRUE(nginx_accepts(kNginxProgram, work.path(), config, &check_output))
        << "nginx -t refuses:\n"
        << parvel_test::read_file(config) << check_output;

    std::set<std::string> ports;
    Nginx nginx(kNginxProgram, work.path(), config, proxy_port);
    EXPECT_TRUE(nginx.listening()) << nginx.log();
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
