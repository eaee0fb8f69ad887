// Allocation failures of the request-line parser, the cookie lookup and the
// server around them: each failure path's lines, the state it leaves, and
// nothing leaked.
#include "parvel.h"
#include "parvel_internal.h"
#include "answers.h"
#include "fault_injection.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using parvel_test::fault::FailurePath;
using parvel_test::fault::kNoMemory;
using parvel_test::fault::Sweep;

// ---- Request-line parsing ------------------------------------------------------

TEST(AllocFailures, ParseRequestUrlPath) {
    UrlParams params;
    char *path = nullptr;
    Sweep s;
    s.setup = [&] { params.count = 7; };
    s.op = [&] { path = parse_request_url("GET /a/b?x=1 HTTP/1.1", &params); };
    s.clean_up = [&] {
        std::free(path);
        path = nullptr;
    };
    s.check_clean = [&] {
        ASSERT_NE(path, nullptr);
        EXPECT_STREQ(path, "/a/b");
        EXPECT_EQ(params.count, 2);  // x and param0
    };
    s.paths = {
        {"Failed to allocate final requested path" + kNoMemory,
         [&] {
             EXPECT_EQ(path, nullptr);
             ASSERT_EQ(params.count, 1);  // the query pair stored before the failure stays
             EXPECT_STREQ(params.params[0].key, "x");
             EXPECT_STREQ(params.params[0].value, "1");
         }},
    };
    sweep(s);
}

// ---- Cookie lookup -------------------------------------------------------------

void store_request(const char *text) {
    std::memset(current_request_buffer, 0, sizeof current_request_buffer);
    std::strncpy(current_request_buffer, text, sizeof current_request_buffer - 1);
}

const std::string kCookieStrFailure = "Failed to allocate memory for raw cookie string" + kNoMemory +
                                      "[ERROR] get_cookie: Allocation failed for cookie_str.\n";

TEST(AllocFailures, GetCookieCopies) {
    store_request("GET / HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=2\r\n\r\n");
    char *value = nullptr;
    auto is_null = [&] { EXPECT_EQ(value, nullptr); };
    Sweep s;
    s.op = [&] { value = get_cookie("b"); };
    s.clean_up = [&] {
        std::free(value);
        value = nullptr;
    };
    s.check_clean = [&] {
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, "2");
    };
    s.paths = {
        {kCookieStrFailure, is_null},
        {"Failed to duplicate cookie value" + kNoMemory + "[ERROR] get_cookie: Allocation failed for cookie_value.\n",
         is_null},
    };
    sweep(s);

    // Without a match only the header copy is made.
    s.op = [&] { value = get_cookie("zz"); };
    s.check_clean = is_null;
    s.paths = {{kCookieStrFailure, is_null}};
    sweep(s);
}

// ---- Through the server ----------------------------------------------------------

TEST(AllocFailuresOverTheWire, FailedParseIsAnsweredWith400AndTheServerGoesOn) {
    const std::string parse_failed =
        "[ERROR] handle_client_connection: Could not parse request path. Sending 400 Bad Request.\n";
    parvel_test::TempDir root;
    // The request line's path copy is the first allocation of the connection.
    parvel_test::ServerProcess server(root.path(), [] { parvel_test::fault::arm(1); });
    ASSERT_TRUE(server.started());
    EXPECT_EQ(parvel_test::http_exchange(server.port(), "GET /x?a=1 HTTP/1.1\r\n\r\n"),
              parvel_test::kBadRequestAnswer);
    EXPECT_TRUE(server.wait_for_err(parse_failed));
    EXPECT_EQ(server.err(), "Failed to allocate final requested path" + kNoMemory + parse_failed);
    // The next request allocates normally.
    const std::string reply = parvel_test::http_exchange(server.port(), "GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
}

}  // namespace
