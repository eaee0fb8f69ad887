// Cookies with options and deleted cookies: their Set-Cookie lines byte for
// byte, their refusals, and the queue they share with set_cookie.
#include "parvel.h"
#include "parvel_internal.h"
#include "published_request.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using parvel_test::capture_stderr;

namespace {

// The Set-Cookie block the queue would give a response.
std::string queued_block() {
    // The buffer is one byte larger than the longest block that
    // TenWidestLinesStopTheBlockAt4095Characters expects, which leaves room for the terminating
    // NUL. The return converts the array to a std::string, which copies up to that NUL.
    char block[4096];
    build_cookie_headers(block, sizeof block);
    return block;
}

// The queue is a global array with a count, so entries left by one test would show up in the next
// one's block. Each test therefore starts at a count of zero and leaves it at zero for whatever
// test runs after it.
class CookieOptionsTest : public ::testing::Test {
protected:
    // Setting the count to zero empties the queue without touching the bytes of its slots, so an
    // earlier cookie's fields are still there when a slot is filled again.
    void SetUp() override { cookies_to_set_count = 0; }
    void TearDown() override { cookies_to_set_count = 0; }
};

// One accepted cookie and the line expected for it. The text fields of the options are plain
// pointers, so whatever they point to must outlive the table; string literals do, and longer texts
// must be kept in variables of the test.
struct OptionsCase {
    const char *label;
    std::string name, value;
    CookieOptions options;
    std::string line;  // without "Set-Cookie: " and CR LF
};

// Starts from value-initialised options, so each text is null and each flag is off until fill
// changes it. A case thus names only the settings it is about.
CookieOptions with(std::function<void(CookieOptions &)> fill) {
    CookieOptions options{};
    fill(options);
    return options;
}

// These lengths are the most that is kept of each text: 63 characters of a name or path, 255 of a
// value, expiry or domain. They serve both as the expected result of cutting longer texts and as
// input that just fits.
const std::string kName63(63, 'n');
const std::string kValue255(255, 'v');
const std::string kExpires255(255, 'e');
const std::string kDomain255(255, 'd');
const std::string kPath63(63, 'p');

TEST_F(CookieOptionsTest, AttributesInTheirOrder) {
    // Longer than the kept widths of 255, 255 and 63. They are declared before the table because
    // its last case stores their c_str() pointers, which are read only when the loop queues that
    // cookie.
    const std::string e300(300, 'e'), d300(300, 'd'), p100(100, 'p');
    const std::vector<OptionsCase> cases = {
        {"zero options", "a", "1", {}, "a=1"},
        {"empty texts", "a", "1", with([](CookieOptions &o) { o.path = o.domain = o.expires = ""; }), "a=1"},
        {"path", "a", "1", with([](CookieOptions &o) { o.path = "/"; }), "a=1; Path=/"},
        {"domain", "a", "1", with([](CookieOptions &o) { o.domain = "example.test"; }), "a=1; Domain=example.test"},
        {"expires", "a", "1", with([](CookieOptions &o) { o.expires = "Wed, 21 Oct 2026 07:28:00 GMT"; }),
         "a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT"},
        {"max-age", "a", "1", with([](CookieOptions &o) { o.has_max_age = true, o.max_age = 3600; }),
         "a=1; Max-Age=3600"},
        {"max-age 0", "a", "1", with([](CookieOptions &o) { o.has_max_age = true; }), "a=1; Max-Age=0"},
        {"negative max-age is 0", "a", "1", with([](CookieOptions &o) { o.has_max_age = true, o.max_age = -5; }),
         "a=1; Max-Age=0"},
        {"max-age without its flag", "a", "1", with([](CookieOptions &o) { o.max_age = 3600; }), "a=1"},
        {"largest max-age", "a", "1", with([](CookieOptions &o) { o.has_max_age = true, o.max_age = LLONG_MAX; }),
         "a=1; Max-Age=9223372036854775807"},
        {"http-only", "a", "1", with([](CookieOptions &o) { o.http_only = true; }), "a=1; HttpOnly"},
        {"secure", "a", "1", with([](CookieOptions &o) { o.secure = true; }), "a=1; Secure"},
        {"lax", "a", "1", with([](CookieOptions &o) { o.same_site = COOKIE_SAME_SITE_LAX; }), "a=1; SameSite=Lax"},
        {"strict", "a", "1", with([](CookieOptions &o) { o.same_site = COOKIE_SAME_SITE_STRICT; }),
         "a=1; SameSite=Strict"},
        {"none with secure", "a", "1",
         with([](CookieOptions &o) { o.same_site = COOKIE_SAME_SITE_NONE, o.secure = true; }),
         "a=1; Secure; SameSite=None"},
        {"everything", "sid", "abc", with([](CookieOptions &o) {
             // The fields are filled in a different order from the expected line, which shows that
             // the order of attributes is fixed: Expires, Max-Age, Domain, Path, HttpOnly, Secure,
             // SameSite.
             o.path = "/app";
             o.domain = "example.test";
             o.expires = "Wed, 21 Oct 2026 07:28:00 GMT";
             o.has_max_age = true;
             o.max_age = 86400;
             o.http_only = o.secure = true;
             o.same_site = COOKIE_SAME_SITE_STRICT;
         }),
         "sid=abc; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Max-Age=86400; Domain=example.test; Path=/app; "
         "HttpOnly; Secure; SameSite=Strict"},
        {"texts pass byte for byte", "u", "a=b \"q\" \xc3\xbc,%20",
         with([](CookieOptions &o) { o.domain = "\xc3\xa4.test"; }), "u=a=b \"q\" \xc3\xbc,%20; Domain=\xc3\xa4.test"},
        {"long texts are cut to their widths", std::string(100, 'n'), std::string(300, 'v'),
         with([&](CookieOptions &o) {
             // Each text loses its tail: the name goes from 100 to 63 characters, the value,
             // expiry and domain from 300 to 255, and the path from 100 to 63. The cookie is still
             // queued, with no message about the cut.
             o.expires = e300.c_str();
             o.domain = d300.c_str();
             o.path = p100.c_str();
             o.has_max_age = true;
             o.max_age = LLONG_MAX;
             o.http_only = o.secure = true;
             o.same_site = COOKIE_SAME_SITE_STRICT;
         }),
         // The widest line there is: 996 characters with "Set-Cookie: " and CR LF.
         kName63 + "=" + kValue255 + "; Expires=" + kExpires255 + "; Max-Age=9223372036854775807; Domain=" +
             kDomain255 + "; Path=" + kPath63 + "; HttpOnly; Secure; SameSite=Strict"},
    };
    for (const OptionsCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The block holds every queued cookie, so the queue is emptied for each case to leave just
        // one line to compare.
        cookies_to_set_count = 0;
        // An accepted cookie must print nothing, and that includes one whose texts are cut or
        // whose negative max-age becomes 0.
        EXPECT_EQ(capture_stderr([&] { set_cookie_with_options(c.name.c_str(), c.value.c_str(), &c.options); }), "");
        ASSERT_EQ(cookies_to_set_count, 1);
        EXPECT_EQ(queued_block(), "Set-Cookie: " + c.line + "\r\n");
    }
    // This reads the last case, so the widest line must stay at the end of the table. The sum is
    // 12 for "Set-Cookie: ", 319 for name, '=' and value, 265 for Expires, 29 for Max-Age, 264 for
    // Domain, 70 for Path, 35 for the three flags and 2 for CR LF, which makes 996.
    EXPECT_EQ(std::string("Set-Cookie: ").size() + cases.back().line.size() + 2, 996u);
}

TEST_F(CookieOptionsTest, NullOptionsAndNullValue) {
    // Null options mean the same as zeroed ones, and a null value is queued as an empty one with
    // its '=' kept. Only a null name is refused, as the Refusals test shows.
    set_cookie_with_options("a", "1", nullptr);
    set_cookie_with_options("b", nullptr, nullptr);
    EXPECT_EQ(queued_block(), "Set-Cookie: a=1\r\nSet-Cookie: b=\r\n");
}

TEST_F(CookieOptionsTest, TheExportedQueueHoldsTheOldFields) {
    CookieOptions options{};
    options.path = "/p";
    options.domain = "example.test";
    options.expires = "soon";
    options.http_only = true;
    options.has_max_age = true;
    options.max_age = 5;
    set_cookie_with_options("n", "v", &options);
    // Looks at the stored entry itself, not the text built from it, because the array is visible
    // to code outside the library. The fixture emptied the queue, so the first cookie lands in
    // slot 0.
    const PendingCookie &entry = cookies_to_set[0];
    EXPECT_STREQ(entry.name, "n");
    EXPECT_STREQ(entry.value, "v");
    EXPECT_STREQ(entry.expires, "soon");
    EXPECT_STREQ(entry.path, "/p");
    EXPECT_TRUE(entry.http_only);
    EXPECT_FALSE(entry.secure);
}

TEST_F(CookieOptionsTest, DeleteCookie) {
    // Deleting queues an empty value with an expiry in the past and Max-Age=0. A null path and an
    // empty one both leave out Path. The last three rows fix the prefix rule: case does not
    // matter, so "__secure-id" gets Secure, but the hyphen does, so "__Hostile" is an ordinary
    // name.
    const struct {
        std::string name;
        const char *path;
        std::string line;
    } cases[] = {
        {"session", "/", "Set-Cookie: session=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/\r\n"},
        {"theme", nullptr, "Set-Cookie: theme=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0\r\n"},
        {"theme", "", "Set-Cookie: theme=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0\r\n"},
        // Browsers ignore a cookie of these prefixes without Secure, the deleting one included.
        {"__Host-sid", "/", "Set-Cookie: __Host-sid=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/; Secure\r\n"},
        {"__secure-id", nullptr, "Set-Cookie: __secure-id=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Secure\r\n"},
        {"__Hostile", nullptr, "Set-Cookie: __Hostile=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cookies_to_set_count = 0;
        EXPECT_EQ(capture_stderr([&] { delete_cookie(c.name.c_str(), c.path); }), "");
        EXPECT_EQ(queued_block(), c.line);
    }
}

// A call that must queue nothing, with the whole text it must print to stderr, newline included.
// The call is stored and not made at once, so that it runs while capture_stderr is collecting.
struct CookieRefusal {
    const char *label;
    std::function<void()> call;
    std::string line;
};

// The line for CR, LF and ';' only. Other control characters get a different ending, so the tests
// for those spell out their own text.
std::string injection(const char *function, const char *field) {
    return std::string("[SECURITY] ") + function + ": Refused cookie: its " + field +
           " holds a CR, LF or ';' character.\n";
}

TEST_F(CookieOptionsTest, Refusals) {
    // The semicolon is character 301. Cutting to 255 first would drop it and let the cookie
    // through, so a refusal here proves that the whole text is checked before it is cut. The
    // lambda captures this string by reference, so it must outlive the table.
    const std::string far_semicolon = std::string(300, 'd') + ";";  // beyond the 255 kept characters
    const std::vector<CookieRefusal> cases = {
        {"CR in the name", [] { set_cookie_with_options("a\r", "1", nullptr); },
         injection("set_cookie_with_options", "name")},
        {"; in the value", [] { set_cookie_with_options("a", "1; Domain=evil.test", nullptr); },
         injection("set_cookie_with_options", "value")},
        {"LF in expires", [] {
             CookieOptions o{};
             o.expires = "Wed\nX: 1";
             set_cookie_with_options("a", "1", &o);
         },
         injection("set_cookie_with_options", "expires")},
        {"; in the path", [] {
             CookieOptions o{};
             o.path = "/;";
             set_cookie_with_options("a", "1", &o);
         },
         injection("set_cookie_with_options", "path")},
        {"; in the domain", [] {
             CookieOptions o{};
             o.domain = "example.test; Secure";
             set_cookie_with_options("a", "1", &o);
         },
         injection("set_cookie_with_options", "domain")},
        {"; far into the domain", [&] {
             CookieOptions o{};
             o.domain = far_semicolon.c_str();
             set_cookie_with_options("a", "1", &o);
         },
         injection("set_cookie_with_options", "domain")},
        {"CR LF in the name of a deleted cookie", [] { delete_cookie("a\r\nX: 1", "/"); },
         injection("delete_cookie", "name")},
        {"; in the path of a deleted cookie", [] { delete_cookie("a", "/;x"); }, injection("delete_cookie", "path")},
        {"SameSite=None without secure", [] {
             // Secure is left off on purpose: the same setting with secure on is accepted in
             // AttributesInTheirOrder. Unlike the [SECURITY] lines, this message repeats the
             // cookie's name.
             CookieOptions o{};
             o.same_site = COOKIE_SAME_SITE_NONE;
             set_cookie_with_options("cross", "1", &o);
         },
         "[ERROR] set_cookie_with_options: Refused cookie 'cross': SameSite=None requires secure.\n"},
        {"a SameSite number outside the enumeration", [] {
             CookieOptions o{};
             const unsigned seven = 7;
             // The bytes are copied because casting a number outside an enumeration's range can be
             // undefined behaviour in C++. The copy writes as many bytes as an unsigned has, so
             // the field must be at least that wide.
             std::memcpy(&o.same_site, &seven, sizeof seven);
             set_cookie_with_options("odd", "1", &o);
         },
         "[ERROR] set_cookie_with_options: Refused cookie 'odd': unknown SameSite setting 7.\n"},
        {"no name", [] { set_cookie_with_options(nullptr, "1", nullptr); },
         "[ERROR] set_cookie_with_options: Refused a cookie without a name.\n"},
        {"no name to delete", [] { delete_cookie(nullptr, "/"); },
         "[ERROR] delete_cookie: Refused a cookie without a name.\n"},
    };
    // A refusal is complete: one message and no entry. The count is checked as well as the text,
    // since a call could print its line and still queue the cookie.
    for (const CookieRefusal &c : cases) {
        SCOPED_TRACE(c.label);
        cookies_to_set_count = 0;
        EXPECT_EQ(capture_stderr(c.call), c.line);
        EXPECT_EQ(cookies_to_set_count, 0);
    }
}

// Names one text of one function and how to pass it. The lambdas in the table capture nothing,
// which is what lets them convert to a plain function pointer. A new text parameter needs a row
// here to be covered by the control byte test.
struct CookieTextCase {
    const char *function;
    const char *field;
    void (*queue)(const char *text);
};

// Each text of each call that queues a cookie, the others clean.
const CookieTextCase kCookieTexts[] = {
    {"set_cookie", "name", [](const char *t) { set_cookie(t, "1", nullptr, nullptr, false, false); }},
    {"set_cookie", "value", [](const char *t) { set_cookie("a", t, nullptr, nullptr, false, false); }},
    {"set_cookie", "expires", [](const char *t) { set_cookie("a", "1", t, nullptr, false, false); }},
    {"set_cookie", "path", [](const char *t) { set_cookie("a", "1", nullptr, t, false, false); }},
    {"set_cookie_with_options", "name", [](const char *t) { set_cookie_with_options(t, "1", nullptr); }},
    {"set_cookie_with_options", "value", [](const char *t) { set_cookie_with_options("a", t, nullptr); }},
    {"set_cookie_with_options", "expires",
     [](const char *t) {
         // The options live only for this call and borrow the pointer t, so nothing in the table
         // refers to a text after the queueing function has returned.
         CookieOptions o{};
         o.expires = t;
         set_cookie_with_options("a", "1", &o);
     }},
    {"set_cookie_with_options", "path",
     [](const char *t) {
         CookieOptions o{};
         o.path = t;
         set_cookie_with_options("a", "1", &o);
     }},
    {"set_cookie_with_options", "domain",
     [](const char *t) {
         CookieOptions o{};
         o.domain = t;
         set_cookie_with_options("a", "1", &o);
     }},
    {"delete_cookie", "name", [](const char *t) { delete_cookie(t, "/"); }},
    {"delete_cookie", "path", [](const char *t) { delete_cookie("a", t); }},
};

// Every byte below 0x20 and 0x7F in any text refuses the cookie: CR and LF
// with the line they always had, every other one with a line that names a
// control character.
TEST_F(CookieOptionsTest, EveryControlByteInACookieTextIsRefused) {
    // Byte 0 is left out because it would end the C string instead of being part of it. That gives
    // 31 bytes below 0x20 plus 0x7F, so 32 bytes tried against 11 texts, or 352 calls.
    std::vector<char> bytes;
    for (int byte = 0x01; byte < 0x20; ++byte) bytes.push_back(static_cast<char>(byte));
    bytes.push_back('\x7f');
    for (const char byte : bytes) {
        const bool line_break = byte == '\r' || byte == '\n';
        const std::string held = line_break ? "a CR, LF or ';' character" : "a control character";
        // The byte sits between two ordinary characters, so a check of only the first or last
        // character would not find it.
        const std::string text = "x" + std::string(1, byte) + "y";
        for (const CookieTextCase &c : kCookieTexts) {
            // The byte is shown as a number, since std::to_string takes the char as an int. A
            // failure report therefore never contains the raw control character.
            SCOPED_TRACE(std::string(c.function) + " " + c.field + " with byte " + std::to_string(byte));
            cookies_to_set_count = 0;
            EXPECT_EQ(capture_stderr([&] { c.queue(text.c_str()); }),
                      std::string("[SECURITY] ") + c.function + ": Refused cookie: its " + c.field + " holds " +
                          held + ".\n");
            EXPECT_EQ(cookies_to_set_count, 0);
        }
    }
}

TEST_F(CookieOptionsTest, ALineBreakOrSemicolonIsNamedBeforeAnyOtherControlCharacter) {
    // The order of the checks is visible only when two texts are bad at once. CR, LF and ';' are
    // looked for in all texts first, so a CR in the value wins over a tab in the earlier name.
    // Among other control characters the earlier text is named, so the value comes before the
    // path.
    const std::vector<CookieRefusal> cases = {
        {"tab in the name, CR in the value", [] { set_cookie("a\tb", "1\r", nullptr, nullptr, false, false); },
         injection("set_cookie", "value")},
        {"0x01 in the name, ';' in the domain", [] {
             CookieOptions o{};
             o.domain = "d;";
             set_cookie_with_options("a\x01", "1", &o);
         },
         injection("set_cookie_with_options", "domain")},
        {"DEL in the value, tab in the path", [] {
             CookieOptions o{};
             o.path = "/\t";
             set_cookie_with_options("a", "\x7f", &o);
         },
         "[SECURITY] set_cookie_with_options: Refused cookie: its value holds a control character.\n"},
    };
    for (const CookieRefusal &c : cases) {
        SCOPED_TRACE(c.label);
        cookies_to_set_count = 0;
        EXPECT_EQ(capture_stderr(c.call), c.line);
        EXPECT_EQ(cookies_to_set_count, 0);
    }
    // Refused for its text before the full-queue warning, which would echo the name.
    cookies_to_set_count = MAX_COOKIES;
    EXPECT_EQ(capture_stderr([] { delete_cookie("a\x1b[2J", nullptr); }),
              "[SECURITY] delete_cookie: Refused cookie: its name holds a control character.\n");
    EXPECT_EQ(cookies_to_set_count, MAX_COOKIES);
}

TEST_F(CookieOptionsTest, TheTenEntriesAreSharedWithSetCookie) {
    std::string expected;
    for (int i = 0; i < MAX_COOKIES; ++i) {
        const std::string name = "c" + std::to_string(i);
        // The three functions take turns, so with ten slots set_cookie fills 0, 3, 6 and 9,
        // set_cookie_with_options fills 1, 4 and 7, and delete_cookie fills 2, 5 and 8. The
        // expected text grows in the same order, which checks that lines come out in the order of
        // the calls.
        if (i % 3 == 0) {
            set_cookie(name.c_str(), "s", nullptr, nullptr, false, false);
            expected += "Set-Cookie: " + name + "=s\r\n";
        } else if (i % 3 == 1) {
            CookieOptions o{};
            o.same_site = COOKIE_SAME_SITE_LAX;
            set_cookie_with_options(name.c_str(), "o", &o);
            expected += "Set-Cookie: " + name + "=o; SameSite=Lax\r\n";
        } else {
            delete_cookie(name.c_str(), nullptr);
            expected += "Set-Cookie: " + name + "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0\r\n";
        }
    }
    // The test stops here if the queue is not full, because the warnings below depend on that.
    ASSERT_EQ(cookies_to_set_count, MAX_COOKIES);
    const std::vector<CookieRefusal> eleventh = {
        {"set_cookie", [] { set_cookie("x", "1", nullptr, nullptr, false, false); },
         "[WARNING] set_cookie: Maximum number of cookies to set reached. Cannot set cookie 'x'.\n"},
        {"set_cookie_with_options", [] { set_cookie_with_options("y", "1", nullptr); },
         "[WARNING] set_cookie_with_options: Maximum number of cookies to set reached. Cannot set cookie 'y'.\n"},
        {"delete_cookie", [] { delete_cookie("z", "/"); },
         "[WARNING] delete_cookie: Maximum number of cookies to set reached. Cannot set cookie 'z'.\n"},
        // Refused for its text before the warning, which would echo the name.
        {"a name with a line break", [] { set_cookie_with_options("w\r\n", "1", nullptr); },
         injection("set_cookie_with_options", "name")},
    };
    // The count is not reset between these cases: each call must meet the same full queue and
    // leave it full.
    for (const CookieRefusal &c : eleventh) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(capture_stderr(c.call), c.line);
        EXPECT_EQ(cookies_to_set_count, MAX_COOKIES);
    }
    // Comparing the block after the refused calls shows that none of them overwrote an entry on
    // its way to the warning.
    EXPECT_EQ(queued_block(), expected);
}

// A slot reused after the queue was emptied shows only what its new cookie
// set, however the queue was emptied.
TEST_F(CookieOptionsTest, SetCookieInASlotOfAnEarlierCookieWithOptionsHasNoStaleAttributes) {
    // Sets domain, max-age and SameSite, which set_cookie has no parameters for. If set_cookie
    // filled only the fields it knows, these would survive in a reused slot and appear on the new
    // cookie's line.
    CookieOptions full{};
    full.domain = "example.test";
    full.has_max_age = true;
    full.max_age = 99;
    full.same_site = COOKIE_SAME_SITE_STRICT;
    full.secure = true;
    // Three old entries, because three new cookies follow and each must land in a slot that held
    // something else.
    for (int i = 0; i < 3; ++i) set_cookie_with_options("old", "1", &full);
    cookies_to_set_count = 0;  // as the server does at the end of a connection
    set_cookie("new", "2", nullptr, "/", false, false);
    delete_cookie("gone", nullptr);
    set_cookie("newer", "3", nullptr, nullptr, true, false);
    EXPECT_EQ(queued_block(),
              "Set-Cookie: new=2; Path=/\r\n"
              "Set-Cookie: gone=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0\r\n"
              "Set-Cookie: newer=3; HttpOnly\r\n");

    // The same after a response emptied the queue.
    parvel_test::SocketPair pair;
    // send_status_response is given no socket, so a request on one end of the pair is set up
    // before it is called. The pair is declared first and so is destroyed after the request that
    // uses it.
    parvel_test::PublishedRequest served(pair.ours(), "");
    send_status_response(204, nullptr, nullptr, 0);
    // Here the response itself has emptied the queue, not the test, so the next two cookies go
    // into slots 0 and 1 again.
    EXPECT_EQ(cookies_to_set_count, 0);
    served.forget();
    set_cookie_with_options("opt", "4", &full);
    // Slot 1 last held the deleted cookie "gone", so a stale field would show here as an old
    // Expires or Max-Age=0. In the same way slot 0 held "new" with a path, and the line for "opt"
    // must have none.
    set_cookie("plain", "5", nullptr, nullptr, false, false);
    EXPECT_EQ(queued_block(),
              "Set-Cookie: opt=4; Max-Age=99; Domain=example.test; Secure; SameSite=Strict\r\n"
              "Set-Cookie: plain=5\r\n");
}

TEST_F(CookieOptionsTest, TenWidestLinesStopTheBlockAt4095Characters) {
    CookieOptions o{};
    // Each text is exactly as long as its kept width, so nothing is cut on queueing and any
    // shortening below comes from the block's own buffer. The pointers refer to constants of this
    // file, which outlive the options.
    o.expires = kExpires255.c_str();
    o.domain = kDomain255.c_str();
    o.path = kPath63.c_str();
    o.has_max_age = true;
    o.max_age = LLONG_MAX;
    o.http_only = o.secure = true;
    o.same_site = COOKIE_SAME_SITE_STRICT;
    std::string all;
    for (int i = 0; i < MAX_COOKIES; ++i) {
        set_cookie_with_options(kName63.c_str(), kValue255.c_str(), &o);
        all += "Set-Cookie: " + kName63 + "=" + kValue255 + "; Expires=" + kExpires255 +
               "; Max-Age=9223372036854775807; Domain=" + kDomain255 + "; Path=" + kPath63 +
               "; HttpOnly; Secure; SameSite=Strict\r\n";
    }
    // Ten lines of 996 characters. The check makes sure the expected text is longer than the
    // buffer, since otherwise substr would return it whole and the comparison would say nothing
    // about the limit.
    ASSERT_EQ(all.size(), 9960u);
    // Four whole lines take 3984 characters and leave 111 for the fifth. Its "Set-Cookie: ", name
    // and '=' use 76 of them, so the block ends after 35 characters of the fifth value, with no CR
    // LF. The 4096th byte is the NUL.
    EXPECT_EQ(queued_block(), all.substr(0, 4095));
}

}  // namespace
