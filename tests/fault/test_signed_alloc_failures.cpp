// Signed cookies and CSRF tokens when memory runs out: the lines of the
// cookie lookup or of the result, null, and nothing kept.
#include "parvel.h"
#include "parvel_internal.h"
#include "fault_injection.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using parvel_test::fault::kNoMemory;
using parvel_test::fault::Sweep;

constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";
constexpr long long kNow = 1700000000;
// session=u42 signed under kSecret at kNow for an hour.
constexpr char kSessionText[] = "AAAAAGVT_xB1NDI0wUxwx5l-SrJMHFqe0Ks8jxD5rDFs1Oa1a4PLEzgAyg";

long long fixed_clock() { return kNow; }

const std::string kCookieStrFailure = "Failed to allocate memory for raw cookie string" + kNoMemory +
                                      "[ERROR] get_cookie: Allocation failed for cookie_str.\n";
const std::string kCookieValueFailure = "Failed to duplicate cookie value" + kNoMemory +
                                        "[ERROR] get_cookie: Allocation failed for cookie_value.\n";

std::string result_failure(const std::string &function) {
    return "Failed to allocate memory for the result" + kNoMemory + "[ERROR] " + function +
           ": Allocation failed for the result.\n";
}

// A request head with one Cookie field (none when cookie_field is empty),
// as a connection outside the serving loop would leave it.
void store_request(const std::string &cookie_field) {
    std::string text = "GET / HTTP/1.1\r\nHost: h\r\n";
    if (!cookie_field.empty()) text += "Cookie: " + cookie_field + "\r\n";
    text += "\r\n";
    ASSERT_LT(text.size(), sizeof current_request_buffer);
    std::memset(current_request_buffer, 0, sizeof current_request_buffer);
    text.copy(current_request_buffer, text.size());
}

class SignedOutOfMemory : public ::testing::Test {
protected:
    long long (*real_clock)(void) = signed_cookie_clock;
    char *result = nullptr;

    void SetUp() override {
        signed_cookie_clock = fixed_clock;
        forget_signing_secret();
        ASSERT_EQ(parvel_set_secret(kSecret, std::strlen(kSecret)), 0);
        empty_cookie_queue();
    }
    void TearDown() override {
        std::memset(current_request_buffer, 0, sizeof current_request_buffer);
        empty_cookie_queue();
        forget_signing_secret();
        signed_cookie_clock = real_clock;
    }

    // op fails at each of its allocations in turn with one of the paths'
    // lines and a null result, or with the lines of a path that goes on.
    void sweep_result(const std::function<char *()> &op, const std::string &value,
                      const std::vector<std::string> &failure_lines,
                      const std::vector<parvel_test::fault::FailurePath> &paths_that_go_on = {}) {
        Sweep s;
        s.paths = paths_that_go_on;
        s.op = [&] { result = op(); };
        s.clean_up = [&] {
            std::free(result);
            result = nullptr;
            empty_cookie_queue();
        };
        s.check_clean = [&] {
            ASSERT_NE(result, nullptr);
            if (!value.empty()) {
                EXPECT_EQ(std::string(result), value);
            }
        };
        for (const std::string &lines : failure_lines) {
            s.paths.push_back({lines, [&] { EXPECT_EQ(result, nullptr); }});
        }
        sweep(s);
    }
};

TEST_F(SignedOutOfMemory, ReadingASignedCookie) {
    store_request(std::string("session=") + kSessionText);
    sweep_result([] { return get_signed_cookie("session"); }, "u42",
                 {kCookieStrFailure, kCookieValueFailure, result_failure("get_signed_cookie")});
}

TEST_F(SignedOutOfMemory, MakingACsrfToken) {
    // A first visit: no cookie to look up, a new one queued.
    store_request("");
    sweep_result([] { return csrf_token(); }, "", {result_failure("csrf_token")});

    // A browser with its cookie.
    char *token = csrf_token();
    ASSERT_NE(token, nullptr);
    const std::string expected = token;
    std::free(token);
    ASSERT_EQ(cookies_to_set_count, 1);
    store_request(std::string("parvel_csrf=") + cookies_to_set[0].value);
    empty_cookie_queue();
    // A cookie that cannot be read for want of memory is taken for none: the
    // browser gets a new cookie and its token after get_cookie's lines.
    auto renewed = [&] {
        ASSERT_NE(result, nullptr);
        EXPECT_NE(std::string(result), expected);
        EXPECT_EQ(cookies_to_set_count, 1);
    };
    sweep_result([] { return csrf_token(); }, expected, {result_failure("csrf_token")},
                 {{kCookieStrFailure, renewed, 1}, {kCookieValueFailure, renewed, 1}});
}

}  // namespace
