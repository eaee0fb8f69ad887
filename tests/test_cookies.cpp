// Looking up the cookies the client sent, from the stored request text.
#include "http_request_record.h"
#include "parvel.h"
#include "published_request.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using parvel_test::capture_stderr;

namespace {

// Published with a served request, never sent on.
constexpr int kUnusedSocket = 1000;

void store_request(const std::string &text) {
    std::memset(current_request_buffer, 0, sizeof current_request_buffer);
    std::memcpy(current_request_buffer, text.data(), std::min(text.size(), sizeof current_request_buffer - 1));
}

std::string with_cookie_header(const std::string &header_value) {
    return "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + header_value + "\r\nAccept: */*\r\n\r\n";
}

struct LookupCase {
    std::string request;
    std::string name;
    std::optional<std::string> expected;
};

TEST(GetCookie, FindsTheFirstMatchingPieceOfTheFirstCookieHeader) {
    const std::string long_value(4000, 'z');
    const std::vector<LookupCase> cases = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "a", std::nullopt},
        {"", "a", std::nullopt},
        {with_cookie_header("a=1; b=2"), "a", "1"},
        {with_cookie_header("a=1; b=2"), "b", "2"},
        {with_cookie_header("a=1; b=2"), "c", std::nullopt},
        {with_cookie_header("theme=dark; lang=en"), "lang", "en"},
        {with_cookie_header("a=1; a=2"), "a", "1"},
        {with_cookie_header("ab=1; a=2"), "a", "2"},
        {with_cookie_header("ab=1; a=2"), "b", std::nullopt},
        {with_cookie_header(" a=1"), "a", "1"},       // two blanks after the colon
        {with_cookie_header("a =1"), "a", std::nullopt},
        {with_cookie_header("a =1"), "a ", "1"},      // blanks before "=" belong to the name
        {with_cookie_header("\ta=1"), "a", "1"},  // the blanks after the colon are skipped
        {with_cookie_header("a=1\t"), "a", "1\t"},  // blanks after the value stay in it
        {with_cookie_header("a=1 ; b=2"), "a", "1 "},
        {with_cookie_header("pair=x=y"), "pair", "x=y"},
        {with_cookie_header("a="), "a", ""},
        {with_cookie_header("a=; b=2"), "a", ""},
        {with_cookie_header("flag; a=1"), "a", "1"},
        {with_cookie_header("flag; a=1"), "flag", std::nullopt},
        {with_cookie_header(";;a=1;;; ;b=2;"), "b", "2"},
        {with_cookie_header("q=\"quoted\""), "q", "\"quoted\""},
        {with_cookie_header("p=%41%20"), "p", "%41%20"},
        {with_cookie_header("\xc3\xbc=\xc3\xb6"), "\xc3\xbc", "\xc3\xb6"},
        {with_cookie_header("A=1"), "a", std::nullopt},
        {with_cookie_header("x=1;  =empty"), "", "empty"},
        {with_cookie_header("x=1"), "", std::nullopt},
        {with_cookie_header(""), "a", std::nullopt},
        {with_cookie_header("big=" + long_value), "big", long_value},
        {"GET / HTTP/1.1\r\nCookie: a=1; b=xyz", "b", "xyz"},  // cut off before its CR LF
        {"GET / HTTP/1.1\r\nCookie: a=1\n; b=2", "b", "2"},    // a bare LF does not end the line
        {"GET / HTTP/1.1\r\nCookie: a=1\r\nCookie: b=2\r\n\r\n", "b", std::nullopt},
        {"GET / HTTP/1.1\r\ncookie: a=1\r\n\r\n", "a", "1"},  // field names compare without case
        {"GET / HTTP/1.1\r\nCOOKIE: a=1\r\n\r\n", "a", "1"},
        {"GET / HTTP/1.1\r\ncOoKiE: a=1\r\n\r\n", "a", "1"},
        {"GET / HTTP/1.1\r\nCookie:a=1\r\n\r\n", "a", "1"},  // no blank after the colon
        {"GET / HTTP/1.1\r\nCookie: \t a=1\r\n\r\n", "a", "1"},
        {"GET / HTTP/1.1\r\nHost: x\r\nCookies: a=1\r\n\r\n", "a", std::nullopt},
        {"GET / HTTP/1.1\r\nX-Cookie: a=1\r\n\r\n", "a", std::nullopt},
        {"GET / HTTP/1.1\r\nCookie : a=1\r\n\r\n", "a", std::nullopt},  // a blank before the colon is in the name
        {"GET / HTTP/1.1\r\nSet-Cookie: a=1\r\n\r\n", "a", std::nullopt},
        {"Cookie: a=1\r\n\r\n", "a", std::nullopt},  // no line break before the header
        // Cookies come from the head only, never from a body.
        {"POST / HTTP/1.1\r\n\r\nbody\r\nCookie: a=9", "a", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: 22\r\n\r\nx=1\r\nCookie: session=evil", "session", std::nullopt},
        {"POST / HTTP/1.1\r\nCookie: session=mine\r\n\r\nCookie: session=evil", "session", "mine"},
    };
    // Once over a text the caller stored, once in a served request, whose
    // record the lookup reads: the same results.
    for (const bool served : {false, true}) {
        for (const LookupCase &c : cases) {
            SCOPED_TRACE(c.request + " | " + c.name + (served ? " | served" : " | stored"));
            parvel_test::PublishedRequest request;
            if (served) {
                request.publish(kUnusedSocket, c.request);
            } else {
                store_request(c.request);
            }
            char *value = nullptr;
            EXPECT_EQ(capture_stderr([&] { value = get_cookie(c.name.c_str()); }), "");
            if (c.expected) {
                ASSERT_NE(value, nullptr);
                EXPECT_EQ(std::string(value), *c.expected);
            } else {
                EXPECT_EQ(value, nullptr);
            }
            std::free(value);
        }
    }
}

TEST(GetCookie, EveryCallReturnsAFreshCopyAndLeavesTheRequestAlone) {
    const std::string request = with_cookie_header("a=1; b=2");
    store_request(request);
    char *first = get_cookie("b");
    char *second = get_cookie("b");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, "2");
    EXPECT_STREQ(second, "2");
    std::free(first);
    std::free(second);
    EXPECT_EQ(std::string(current_request_buffer), request);
}

TEST(GetCookie, QueuedCookiesAreNotVisible) {
    store_request("GET / HTTP/1.1\r\n\r\n");
    set_cookie("theme", "dark", nullptr, nullptr, false, false);
    EXPECT_EQ(get_cookie("theme"), nullptr);
    cookies_to_set_count = 0;
}

}  // namespace

namespace {

// A name longer than its field is cut at 63 characters, and the 64th byte of
// the exported entry ends it.
TEST(CookieQueue, ALongNameIsTerminatedAtByte63OfTheExportedEntry) {
    cookies_to_set_count = 0;
    std::memset(cookies_to_set, 'x', sizeof cookies_to_set);
    const std::string name(70, 'n');
    set_cookie(name.c_str(), "v", nullptr, nullptr, false, false);
    ASSERT_EQ(cookies_to_set_count, 1);
    EXPECT_EQ(cookies_to_set[0].name[63], '\0');
    EXPECT_EQ(std::string(cookies_to_set[0].name), name.substr(0, 63));
    EXPECT_STREQ(cookies_to_set[0].value, "v");
    cookies_to_set_count = 0;
}

}  // namespace
