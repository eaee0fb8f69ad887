// The header buffers and the HSTS lines of docs/deploy.md's nginx server,
// run as written in front of a server child on loopback: every head that
// nginx passes on reaches Parvel whole, its body with it, and every head that
// Parvel could not read whole gets nginx's own answer and never reaches
// Parvel. Buffers that let a larger head through lose the body. Skips when
// nginx is not installed.
#include "nginx_child.h"
#include "parvel.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace deploy_test;
using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

constexpr const char *kDeployGuide = DEPLOY_GUIDE;
constexpr const char *kNginxProgram = NGINX_PROGRAM;

// The most Parvel reads of a head.
constexpr size_t kParvelHeadLimit = 4095;
constexpr size_t kBodyLength = 100;
constexpr size_t kPadLineLength = 100;
const std::string kWhole = "body=100 last=end";

// ---- the configuration the guide shows ------------------------------------------

struct HeadLimits {
    std::vector<std::string> server_lines;    // the buffers, the body limit, HSTS
    std::vector<std::string> location_lines;  // the proxy_set_header lines of "location /"
};

HeadLimits limits_of(const std::string &guide) {
    const std::string server = braced(nginx_block(guide, "large_client_header_buffers"), "server {");
    HeadLimits limits;
    limits.server_lines = lines_starting_with(
        server, {"client_header_buffer_size", "large_client_header_buffers", "client_max_body_size", "add_header",
                 "proxy_hide_header"});
    limits.location_lines = lines_starting_with(braced(server, "location / {"), {"proxy_set_header"});
    return limits;
}

std::string head_limits_config(const std::string &work, const HeadLimits &limits, int parvel_port, int proxy_port) {
    std::string server = "    upstream parvel {\n        server 127.0.0.1:" + std::to_string(parvel_port) +
                         ";\n    }\n    server {\n        listen 127.0.0.1:" + std::to_string(proxy_port) + ";\n";
    for (const std::string &line : limits.server_lines) server += "        " + line + "\n";
    server += "        location / {\n            proxy_pass http://parvel;\n";
    for (const std::string &line : limits.location_lines) server += "            " + line + "\n";
    return nginx_config(work, server + "        }\n    }\n");
}

// ---- the server child ----------------------------------------------------------------

// What arrived: the body's length and the head's last field.
void echo_form(UrlParams *) {
    size_t length = 0;
    char *body = get_body(&length);
    char *last = get_header("X-Last");
    const std::string text = (body ? "body=" + std::to_string(length) : std::string("no body")) + " last=" +
                             (last ? last : "(none)");
    std::free(body);
    std::free(last);
    send_status_response(200, "text/plain", text.data(), text.size());
}

// Answers with an HSTS field of its own, as an application in HTTPS mode does.
void own_hsts(UrlParams *) {
    add_response_header("Strict-Transport-Security", "max-age=60");
    send_status_response(200, "text/plain", "ok", 2);
}

void register_echo() {
    set_route("POST", "/form", echo_form);
    set_route("GET", "/hsts", own_hsts);
}

// ---- requests ------------------------------------------------------------------------

// A form whose head is head_size bytes (its end included), padded with
// fields of about 100 bytes, its last field X-Last.
std::string form_with_head(size_t head_size) {
    const std::string start = "POST /form HTTP/1.1\r\nHost: shelf.example.org\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(kBodyLength) + "\r\nConnection: close\r\n";
    const std::string end = "X-Last: end\r\n\r\n";
    std::string pads;
    for (int i = 0; start.size() + pads.size() + end.size() < head_size; ++i) {
        const std::string name = "X-Pad-" + std::to_string(i) + ": ";
        const size_t room = head_size - start.size() - pads.size() - end.size();
        const size_t line = std::min(kPadLineLength, room);
        pads += name + std::string(line > name.size() + 3 ? line - name.size() - 2 : 1, 'v') + "\r\n";
    }
    return start + pads + end + std::string(kBodyLength, 'b');
}

bool refused_by_nginx(const std::string &reply) {
    return reply.find("\r\n\r\n") != std::string::npos && reply.find("<center>nginx") != std::string::npos;
}

std::string body_of(const std::string &reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// nginx with the given limits in front of a server child.
class Front {
public:
    explicit Front(const HeadLimits &limits) : server_(root_.path(), register_echo) {
        EXPECT_TRUE(server_.started());
        const std::string config =
            work_.write("nginx.conf", head_limits_config(work_.path(), limits, server_.port(), port_));
        std::string check_output;
        EXPECT_TRUE(nginx_accepts(kNginxProgram, work_.path(), config, &check_output))
            << "nginx -t refuses:\n"
            << parvel_test::read_file(config) << check_output;
        nginx_ = std::make_unique<Nginx>(kNginxProgram, work_.path(), config, port_);
        EXPECT_TRUE(nginx_->listening()) << nginx_->log();
    }

    std::string send(const std::string &request) const { return parvel_test::http_exchange(port_, request); }
    const ServerProcess &server() const { return server_; }
    std::string log() const { return nginx_->log(); }

private:
    TempDir root_;
    ServerProcess server_;
    TempDir work_;
    int port_ = parvel_test::free_loopback_port();
    std::unique_ptr<Nginx> nginx_;
};

class DeployGuideHeadLimits : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("PARVEL_UNDER_VALGRIND") != nullptr) GTEST_SKIP() << "nginx does not run under valgrind";
        if (std::string(kNginxProgram).empty() || access(kNginxProgram, X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed (apt-get install nginx)";
        }
        limits_ = limits_of(parvel_test::read_file(kDeployGuide));
    }

    HeadLimits limits_;
};

TEST_F(DeployGuideHeadLimits, TheGuidesLinesAreThereAsWritten) {
    EXPECT_EQ(limits_.server_lines, (std::vector<std::string>{
                                        "add_header        Strict-Transport-Security \"max-age=31536000\" always;",
                                        "proxy_hide_header Strict-Transport-Security;",
                                        "client_header_buffer_size   1k;",
                                        "large_client_header_buffers 1 2k;",
                                        "client_max_body_size        1m;",
                                    }));
    EXPECT_EQ(limits_.location_lines.size(), 4u);
}

// Heads of 1,000 to 6,000 bytes, 50 bytes apart: each is passed on whole, its
// body with it, or refused by nginx without a byte reaching Parvel. Heads of
// fields this short pass up to about 2,900 bytes (the 1k buffer keeps only
// whole fields, the rest goes to the 2k one).
TEST_F(DeployGuideHeadLimits, WhatNginxPassesOnReachesParvelWhole) {
    const Front front(limits_);
    size_t passed = 0;
    size_t largest_passed = 0;
    for (size_t head = 1000; head <= 6000; head += 50) {
        SCOPED_TRACE(head);
        const std::string reply = front.send(form_with_head(head));
        if (refused_by_nginx(reply)) {
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
            EXPECT_GT(head, 2900u);
            continue;
        }
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply << front.log();
        EXPECT_EQ(body_of(reply), kWhole);
        EXPECT_LT(head, kParvelHeadLimit);
        ++passed;
        largest_passed = head;
    }
    EXPECT_GE(largest_passed, 2900u);
    EXPECT_EQ(count_of(front.server().out(), "Accessing: /form\n"), passed) << front.server().out();
    EXPECT_EQ(front.server().err(), "");
}

// A single field or a request line longer than one large buffer gets
// nginx's 400 or 414 as well.
TEST_F(DeployGuideHeadLimits, LongLinesGetNginxsOwnAnswers) {
    const Front front(limits_);
    const std::string long_field = "GET /hsts HTTP/1.1\r\nHost: a\r\nCookie: c=" + std::string(2500, 'c') +
                                   "\r\nConnection: close\r\n\r\n";
    const std::string long_line = "GET /hsts?q=" + std::string(2500, 'q') + " HTTP/1.1\r\nHost: a\r\n"
                                  "Connection: close\r\n\r\n";
    EXPECT_TRUE(front.send(long_field).starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(front.send(long_line).starts_with("HTTP/1.1 414 Request-URI Too Large\r\n"));
    EXPECT_EQ(front.server().out().find("Accessing: /hsts"), std::string::npos);
}

// nginx's HSTS goes out once, in place of the application's own.
TEST_F(DeployGuideHeadLimits, HstsGoesOutOnce) {
    const Front front(limits_);
    const std::string reply = front.send("GET /hsts HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_EQ(count_of(reply, "Strict-Transport-Security:"), 1u) << reply;
    EXPECT_NE(reply.find("Strict-Transport-Security: max-age=31536000\r\n"), std::string::npos) << reply;
}

// Buffers that hold more than Parvel reads pass a 6 KB head on, and the
// form's body is lost on the way: the reason for the guide's small ones.
TEST_F(DeployGuideHeadLimits, LargerBuffersPassAHeadParvelCannotRead) {
    HeadLimits larger = limits_;
    for (std::string &line : larger.server_lines) {
        if (line.starts_with("client_header_buffer_size")) line = "client_header_buffer_size 4k;";
        if (line.starts_with("large_client_header_buffers")) line = "large_client_header_buffers 4 4k;";
    }
    const Front front(larger);
    const std::string reply = front.send(form_with_head(6000));
    EXPECT_FALSE(refused_by_nginx(reply)) << reply;
    EXPECT_NE(body_of(reply), kWhole) << reply;
}

}  // namespace
