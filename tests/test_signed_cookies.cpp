// Signed cookies and the CSRF token: the signed text byte for byte (the
// expected texts were computed with another HMAC-SHA256 and base64 than the
// library's), every altered bit, expiry on a set clock, the secret from the
// application and from the environment, the refusals' lines, and the whole
// exchange with a server child on loopback.
#include "http_request_record.h"
#include "parvel.h"
#include "parvel_internal.h"
#include "published_request.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using parvel_test::capture_stderr;
using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

// Exactly 32 bytes, the shortest secret that parvel_set_secret accepts. The tests also pass it
// with a length of 31 to meet the refusal, and expected_token needs this size because libsodium's
// crypto_auth_hmacsha256 takes a key of exactly 32 bytes. A longer or shorter text here would
// break both.
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";
constexpr char kOtherSecret[] = "fedcba9876543210fedcba9876543210";
constexpr long long kNow = 1700000000;
// 604800 seconds: the lifetime the tests expect for a signed cookie whose options give no max_age,
// and also the Max-Age expected on the parvel_csrf cookie.
constexpr long long kWeek = 7LL * 24 * 60 * 60;
// Unpadded base64 turns 3 bytes into 4 characters, so 32 bytes become 43: ten groups give 40
// characters and the last 2 bytes give 3. Both the CSRF token (an HMAC-SHA256) and the random text
// in its cookie have this length.
constexpr size_t kTokenLength = 43;

// What the library signs under kSecret at kNow.
constexpr char kSessionText[] = "AAAAAGVT_xB1NDI0wUxwx5l-SrJMHFqe0Ks8jxD5rDFs1Oa1a4PLEzgAyg";  // session=u42, 3600 s

// The time signed cookies see during a test. A test moves it between signing and reading to cross
// an expiry without waiting, and reset() puts it back to kNow.
long long fake_now = kNow;
long long fake_clock() { return fake_now; }

// Takes ownership of a text from get_signed_cookie, csrf_token or a similar call: it is copied and
// then released with std::free. Null becomes nullopt, so "absent" stays distinct from a signed
// empty value, which comes back as "".
std::optional<std::string> take(char *text) {
    if (text == nullptr) return std::nullopt;
    std::string copy(text);
    std::free(text);
    return copy;
}

// has_max_age has to be set along with max_age, because 0 is a lifetime of its own: a cookie
// signed with 0 has expired at once, while one signed without the flag lasts 7 days.
CookieOptions session_options(long long max_age = 3600) {
    CookieOptions options{};
    options.path = "/";
    options.http_only = true;
    options.has_max_age = true;
    options.max_age = max_age;
    return options;
}

// Differs from session_options in leaving path and http_only unset, so the expected Set-Cookie
// line carries nothing but Max-Age after the value.
CookieOptions lifetime(long long max_age) {
    CookieOptions options{};
    options.has_max_age = true;
    options.max_age = max_age;
    return options;
}

// The Set-Cookie block of the queue, as the next answer would carry it.
std::string queued_block() {
    char block[4096];
    build_cookie_headers(block, sizeof block);
    return block;
}

// The text set_signed_cookie queued; the queue is emptied again.
std::string seal(const std::string &name, const char *value, const CookieOptions *options = nullptr) {
    // Counting from the number before the call lets seal work with cookies already queued. It
    // reads the last entry, but empty_cookie_queue then drops all of them, so a cookie a test
    // still wants to inspect must be read before seal is called.
    const int before = cookies_to_set_count;
    set_signed_cookie(name.c_str(), value, options);
    EXPECT_EQ(cookies_to_set_count, before + 1) << "nothing queued for " << name;
    if (cookies_to_set_count == before) return "";
    std::string text = cookies_to_set[cookies_to_set_count - 1].value;
    empty_cookie_queue();
    return text;
}

// An empty cookie_field leaves the Cookie line out altogether, which is how the tests play a
// browser without cookies. The last blank line ends the header.
std::string request_with(const std::string &cookie_field) {
    std::string request = "GET /form HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!cookie_field.empty()) request += "Cookie: " + cookie_field + "\r\n";
    return request + "\r\n";
}

// get_signed_cookie(name) while a request with that Cookie field is served.
std::optional<std::string> read_signed(const std::string &name, const std::string &cookie_field) {
    // The order of these three locals matters. They are destroyed in reverse, so the published
    // request goes first, while the text it points into and the socket it was given still exist.
    // Building the request inside the scope's argument list would leave the scope with a dangling
    // text.
    parvel_test::SocketPair pair;
    const std::string request = request_with(cookie_field);  // the scope reads it in place
    const parvel_test::PublishedRequest scope(pair.ours(), request);
    return take(get_signed_cookie(name.c_str()));
}

// Checks the token in a request of its own, in which csrf_token has not been called. The answer
// therefore rests on the cookie field and the token alone, not on anything an earlier call in the
// same request may have left.
bool csrf_valid_in(const std::string &cookie_field, const char *token) {
    parvel_test::SocketPair pair;
    const std::string request = request_with(cookie_field);  // the scope reads it in place
    const parvel_test::PublishedRequest scope(pair.ours(), request);
    return csrf_valid(token);
}

// The result may leave the base64 alphabet ('A' becomes '@', 'z' becomes '{') or stay inside it
// ('B' becomes 'C'), so a loop over a text meets both the decoder's refusal and the MAC's. No
// character of the alphabet turns into ';' or a blank, so the altered text remains one cookie
// value.
std::string flip_lowest_bit(std::string text, size_t at) {
    text[at] = static_cast<char>(text[at] ^ 1);
    return text;
}

// The whole line, newline included, since the tests compare stderr exactly. The function name is
// that of the public call that was refused, so each caller gives its own.
std::string no_secret_line(const std::string &function, const std::string &refusal) {
    return "[ERROR] " + function + ": No secret set (parvel_set_secret or PARVEL_SECRET). " + refusal + "\n";
}

// '=' is not in the list, so a padded text fails, and so do '+' and '/' of the ordinary base64
// alphabet. An empty text passes; where that matters the tests also check the length.
bool is_url_safe_base64(const std::string &text) {
    return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
}

// Every test starts with no secret, no PARVEL_SECRET, an empty queue and
// the clock at kNow.
class SignedCookies : public ::testing::Test {
protected:
    // Initialised when the fixture is constructed, which is before SetUp puts fake_clock in its
    // place. Reading it any later would save the fake clock as the real one.
    long long (*real_clock)(void) = signed_cookie_clock;

    void SetUp() override { reset(); }
    void TearDown() override {
        reset();
        signed_cookie_clock = real_clock;
    }
    // Runs before and after each test because the secret, the queue, the clock pointer and the
    // environment are all process-wide: what one test leaves would otherwise decide the next.
    // Forgetting the secret also drops the previous secrets and the note that PARVEL_SECRET was
    // already read, so the next signed call looks at the variable again.
    void reset() {
        unsetenv("PARVEL_SECRET");
        forget_signing_secret();
        empty_cookie_queue();
        fake_now = kNow;
        signed_cookie_clock = fake_clock;
    }
    // The length comes from strlen, so this serves secrets without zero bytes; a test with such
    // bytes calls parvel_set_secret itself. A failed ASSERT returns from this helper but not from
    // the test that called it.
    static void use_secret(const char *secret) { ASSERT_EQ(parvel_set_secret(secret, std::strlen(secret)), 0); }
};

TEST_F(SignedCookies, ValuesRoundTripInTheirSignedText) {
    use_secret(kSecret);
    std::string every_byte;  // 1 to 151: control bytes, blanks, separators, high bytes
    // Zero is left out because the value is passed as a C string and would end there. The bound is
    // both the last byte value and the length, so this one value covers the longest size too.
    for (int b = 1; b <= PARVEL_MAX_SIGNED_VALUE_LENGTH; ++b) every_byte += static_cast<char>(b);
    const CookieOptions session = session_options();
    const CookieOptions minute = lifetime(60);
    const struct {
        std::string name, value;
        const CookieOptions *options;
        std::string text, attributes;  // text empty: only its shape is known
    } cases[] = {
        {"session", "u42", &session, kSessionText, "; Max-Age=3600; Path=/; HttpOnly"},
        {"theme", "", nullptr, "AAAAAGVdK4CT9HRB0H2fB2v5DVIczzR4TkvqkD7wrNn0JQYA9bzFTA", ""},
        {"note", "a; b=\"c\" \xc3\xbc", &minute,
         "AAAAAGVT8TxhOyBiPSJjIiDDvAedrMGds4G6215ng3ZiHIUgBjB6V-PlPxBDYJxbPSv7", "; Max-Age=60"},
        {"bytes", every_byte, nullptr, "", ""},
    };
    // Each round signs, checks the raw text and the header line, then reads the text back from
    // behind another cookie. The queue is emptied in between so that index 0 is the cookie of this
    // round. "theme" has no options: its header line shows no Max-Age, although its signed expiry
    // is 7 days ahead.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_signed_cookie(c.name.c_str(), c.value.c_str(), c.options);
        ASSERT_EQ(cookies_to_set_count, 1);
        const std::string text = cookies_to_set[0].value;
        if (!c.text.empty()) {
            EXPECT_EQ(text, c.text);
        }
        EXPECT_TRUE(is_url_safe_base64(text)) << text;
        EXPECT_LE(text.size(), 255u);
        EXPECT_EQ(queued_block(), "Set-Cookie: " + c.name + "=" + text + c.attributes + "\r\n");
        empty_cookie_queue();
        EXPECT_EQ(read_signed(c.name, "other=1; " + c.name + "=" + text), c.value);
    }
    // The longest value fills the cookie field exactly.
    EXPECT_EQ(seal("bytes", every_byte.c_str()).size(), 255u);
    // A null value is the empty one, as for set_cookie_with_options.
    EXPECT_EQ(read_signed("empty", "empty=" + seal("empty", nullptr)), "");
}

TEST_F(SignedCookies, EveryAlteredBitReadsAsAbsent) {
    use_secret(kSecret);
    const CookieOptions session = session_options();
    const std::string longest(PARVEL_MAX_SIGNED_VALUE_LENGTH, 'v');
    // Two lengths, because the last character behaves differently. The 58 characters of
    // kSessionText hold 43 bytes and leave 4 unused bits in the last one; the 255 characters of
    // the longest text hold 191 bytes and leave 2.
    for (const std::string &text : {std::string(kSessionText), seal("session", longest.c_str(), &session)}) {
        SCOPED_TRACE(text);
        // Without this check the loops below would prove nothing: a text that did not verify to
        // begin with would read as absent however it was altered.
        ASSERT_TRUE(read_signed("session", "session=" + text).has_value());
        // The lowest bit of each character of the text.
        for (size_t i = 0; i < text.size(); ++i) {
            // For the last character the lowest bit is one of the unused ones. A decoder that
            // ignored it would give back the same bytes and the MAC would match, so this step also
            // demands that each cookie has one accepted spelling.
            EXPECT_EQ(read_signed("session", "session=" + flip_lowest_bit(text, i)), std::nullopt) << "char " << i;
        }
        // Every bit of the decoded expiry, value and MAC, encoded again as
        // well-formed base64.
        std::vector<unsigned char> blob(text.size());
        // The decoded length is needed by the loop below. A buffer as long as the text is ample,
        // since decoding makes 3 bytes of 4 characters.
        size_t blob_length = 0;
        ASSERT_EQ(sodium_base642bin(blob.data(), blob.size(), text.data(), text.size(), nullptr, &blob_length,
                                    nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  0);
        // 43 bytes give 344 rounds for the short text and 191 bytes give 1528 for the longest.
        // Because the altered bytes are encoded afresh, the text is well formed and only the
        // comparison of the MAC can turn it down.
        for (size_t bit = 0; bit < blob_length * 8; ++bit) {
            std::vector<unsigned char> altered(blob.begin(), blob.begin() + static_cast<long>(blob_length));
            altered[bit / 8] = static_cast<unsigned char>(altered[bit / 8] ^ (1u << (bit % 8)));
            std::string encoded(sodium_base64_ENCODED_LEN(blob_length, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                                '\0');
            sodium_bin2base64(encoded.data(), encoded.size(), altered.data(), altered.size(),
                              sodium_base64_VARIANT_URLSAFE_NO_PADDING);
            // sodium_base64_ENCODED_LEN counts the terminating zero. Left in the string, it would
            // travel inside the Cookie field and the cookie could be refused for that byte instead
            // of for the altered bit.
            encoded.resize(std::strlen(encoded.c_str()));
            EXPECT_EQ(read_signed("session", "session=" + encoded), std::nullopt) << "bit " << bit;
        }
        // Cut short, lengthened, padded.
        for (size_t length = 0; length < text.size(); ++length) {
            EXPECT_EQ(read_signed("session", "session=" + text.substr(0, length)), std::nullopt) << length;
        }
        // The right padding would be "==" for the 58-character text and "=" for the 255-character
        // one, so each text is met once in its correctly padded form, and that must read as absent
        // too. The blank shows that trailing blanks are not trimmed into a cookie that verifies.
        for (const char *suffix : {"A", "=", "==", " ", "."}) {
            EXPECT_EQ(read_signed("session", "session=" + text + suffix), std::nullopt) << suffix;
        }
    }
    // Plain values and an empty one are never signed ones.
    for (const std::string &value : {std::string("u42"), std::string(), std::string("AAAA"), std::string(300, 'A')}) {
        // "AAAA" is valid base64 but decodes to 3 bytes, fewer than a MAC alone; 300 characters
        // are more than the 255 a signed text can have. Both must end in "absent" and not in a
        // read outside the bytes at hand.
        EXPECT_EQ(read_signed("session", "session=" + value), std::nullopt) << value;
    }
}

TEST_F(SignedCookies, TheNameIsSigned) {
    use_secret(kSecret);
    const std::string text = seal("role", "admin");
    EXPECT_EQ(read_signed("role", "role=" + text), "admin");
    // The cookie is sent under the other name and read under it, so it is found and decoded; what
    // stops it is the name inside the MAC. The list has a prefix, an extension, a change of case
    // and an empty name.
    for (const std::string other : {"user", "rol", "role2", "Role", ""}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(read_signed(other, other + "=" + text), std::nullopt);
    }
    // The name and the value do not trade bytes: "ab" with "c" is not "a" with "bc".
    EXPECT_EQ(read_signed("a", "a=" + seal("ab", "c")), std::nullopt);
}

TEST_F(SignedCookies, TheExpiryInsideTheSignatureEndsTheCookie) {
    use_secret(kSecret);
    const CookieOptions minute = lifetime(60);
    const CookieOptions zero = lifetime(0);
    const CookieOptions negative = lifetime(-5);
    const CookieOptions forever = lifetime(LLONG_MAX);
    // Each row is signed at kNow and read at read_at. A cookie is valid while the clock is below
    // its expiry: signed for 60 seconds it reads at kNow + 59 and is gone at kNow + 60. The row
    // with LLONG_MAX would overflow in a plain kNow + max_age, so the expiry has to stop at the
    // largest value. The last row shows that a clock behind the signing time is no reason to
    // refuse.
    const struct {
        const char *label;
        const CookieOptions *options;
        long long read_at;
        bool valid;
    } cases[] = {
        {"a minute, its last second", &minute, kNow + 59, true},
        {"a minute, over", &minute, kNow + 60, false},
        {"a minute, long over", &minute, kNow + kWeek, false},
        {"no max_age: 7 days, the last second", nullptr, kNow + kWeek - 1, true},
        {"no max_age: 7 days, over", nullptr, kNow + kWeek, false},
        {"max_age 0 has expired at once", &zero, kNow, false},
        {"a negative max_age has expired at once", &negative, kNow, false},
        {"the largest max_age never ends", &forever, LLONG_MAX - 1, true},
        {"read before it was signed", &minute, kNow - 3600, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fake_now = kNow;
        const std::string text = seal("s", "v", c.options);
        fake_now = c.read_at;
        EXPECT_EQ(read_signed("s", "s=" + text), c.valid ? std::optional<std::string>("v") : std::nullopt);
    }
    // The library's own clock is the wall clock.
    signed_cookie_clock = real_clock;
    const CookieOptions hour = lifetime(3600);
    EXPECT_EQ(read_signed("s", "s=" + seal("s", "v", &hour)), "v");
    EXPECT_EQ(read_signed("s", "s=" + seal("s", "v", &zero)), std::nullopt);
    EXPECT_EQ(read_signed("session", std::string("session=") + kSessionText), std::nullopt);  // long expired
}

TEST_F(SignedCookies, AnotherSecretReadsAsAbsent) {
    use_secret(kSecret);
    const std::string cookie = std::string("session=") + kSessionText;
    const std::string secret_33 = std::string(kSecret) + "!";
    const std::string with_zero_bytes("\0\0\0\0secret with zero bytes in it\0\0", 34);
    // Each entry guards one way of handling the secret's length. The 33-byte one starts with all
    // of kSecret, so cutting at 32 bytes would make it equal to it; the one with zero bytes starts
    // with four of them, so treating it as a C string would leave it empty; 200 bytes exceed the
    // 64-byte block of HMAC-SHA256.
    for (const std::string &other : {std::string(kOtherSecret), secret_33, with_zero_bytes, std::string(200, 's')}) {
        ASSERT_EQ(parvel_set_secret(other.data(), other.size()), 0);
        EXPECT_EQ(read_signed("session", cookie), std::nullopt);
        // Under the new secret its own cookies verify.
        EXPECT_EQ(read_signed("session", "session=" + seal("session", "u7")), "u7");
    }
    // Setting the first secret again makes its cookie readable again: verification depends on the
    // secret now in force, and nothing marks a cookie as rejected.
    use_secret(kSecret);
    EXPECT_EQ(read_signed("session", cookie), "u42");
}

TEST_F(SignedCookies, WithoutASecretEveryCallRefusesWithItsLine) {
    const std::string cookie = std::string("session=") + kSessionText;
    // Two rounds, because the refusal is written on each call and not just on the first. The
    // cookie passed in is a genuine one, so the missing secret is what makes it unreadable.
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(capture_stderr([] { set_signed_cookie("session", "u42", nullptr); }),
                  no_secret_line("set_signed_cookie", "Refused to sign cookie 'session'."));
        EXPECT_EQ(cookies_to_set_count, 0);
        // The results start from values a refusal must overwrite: a text here, a non-null pointer
        // for the token and true for csrf_valid. Starting from the refused result would let a call
        // that did nothing pass.
        std::optional<std::string> value = "unset";
        EXPECT_EQ(capture_stderr([&] { value = read_signed("session", cookie); }),
                  no_secret_line("get_signed_cookie", "Refused to read signed cookie 'session'."));
        EXPECT_EQ(value, std::nullopt);
        char unchanged = 0;
        // Points at a local char just to be non-null. It is overwritten by the result of
        // csrf_token and not freed.
        char *token = &unchanged;
        EXPECT_EQ(capture_stderr([&] { token = csrf_token(); }),
                  no_secret_line("csrf_token", "Refused to make a CSRF token."));
        EXPECT_EQ(token, nullptr);
        EXPECT_EQ(cookies_to_set_count, 0);
        bool valid = true;
        EXPECT_EQ(capture_stderr([&] { valid = csrf_valid("token"); }),
                  no_secret_line("csrf_valid", "Refused to check a CSRF token."));
        EXPECT_FALSE(valid);
    }
}

TEST_F(SignedCookies, SecretsShorterThan32BytesAreRefused) {
    // The first row is the first 31 bytes of a secret that is accepted at 32, so the length alone
    // decides. In the last row the length would be enough, which shows that a null pointer is
    // refused with a line of its own.
    const struct {
        const char *secret;
        size_t length;
        std::string line;
    } cases[] = {
        {kSecret, 31, "[ERROR] parvel_set_secret: Refused a secret of 31 bytes: at least 32 are needed.\n"},
        {kSecret, 0, "[ERROR] parvel_set_secret: Refused a secret of 0 bytes: at least 32 are needed.\n"},
        {nullptr, 40, "[ERROR] parvel_set_secret: Refused a null secret.\n"},
    };
    for (const auto &c : cases) {
        int result = 0;
        EXPECT_EQ(capture_stderr([&] { result = parvel_set_secret(c.secret, c.length); }), c.line);
        EXPECT_EQ(result, -1);
    }
    // Refused, they set nothing...
    EXPECT_EQ(capture_stderr([] { set_signed_cookie("s", "v", nullptr); }),
              no_secret_line("set_signed_cookie", "Refused to sign cookie 's'."));
    // ...and keep the secret set before.
    int result = -1;
    EXPECT_EQ(capture_stderr([&] { result = parvel_set_secret(kSecret, 32); }), "");
    EXPECT_EQ(result, 0);
    // The refused secret is a different one from the secret in force. If the call stored it before
    // checking its length, the text signed below would no longer equal kSessionText.
    EXPECT_EQ(capture_stderr([] { parvel_set_secret(kOtherSecret, 31); }),
              "[ERROR] parvel_set_secret: Refused a secret of 31 bytes: at least 32 are needed.\n");
    const CookieOptions session = session_options();
    EXPECT_EQ(seal("session", "u42", &session), kSessionText);
}

TEST_F(SignedCookies, RefusedCookiesQueueNothing) {
    use_secret(kSecret);
    const std::string too_long(PARVEL_MAX_SIGNED_VALUE_LENGTH + 1, 'v');
    const std::string name_64(64, 'n');
    // One character or byte beyond each limit: 152 bytes of value against 151, and 64 characters
    // of name against 63. The name pointer of the second row points into name_64, which must
    // therefore outlive the table.
    const struct {
        const char *name;
        std::string value;
        std::string line;
    } cases[] = {
        {"big", too_long,
         "[ERROR] set_signed_cookie: Refused to sign cookie 'big': its value of 152 bytes is longer than the 151 a "
         "signed cookie carries.\n"},
        {name_64.c_str(), "v",
         "[ERROR] set_signed_cookie: Refused to sign cookie '" + name_64 +
             "': its name is longer than 63 characters.\n"},
        {nullptr, "v", "[ERROR] set_signed_cookie: Refused a cookie without a name.\n"},
        // The checks of the cookie queue apply, with its lines.
        {"a;b", "v", "[SECURITY] set_cookie_with_options: Refused cookie: its name holds a CR, LF or ';' character.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(capture_stderr([&] { set_signed_cookie(c.name, c.value.c_str(), nullptr); }), c.line);
        EXPECT_EQ(cookies_to_set_count, 0);
    }
    // The inner expectation runs while stderr is captured, so the null result and the exact line
    // are checked from a single call.
    EXPECT_EQ(capture_stderr([] { EXPECT_EQ(get_signed_cookie(nullptr), nullptr); }),
              "[ERROR] get_signed_cookie: Refused a null cookie name.\n");
    // A 63-character name is the longest that is signed.
    EXPECT_EQ(read_signed(std::string(63, 'n'), std::string(63, 'n') + "=" + seal(std::string(63, 'n'), "v")), "v");
}

TEST_F(SignedCookies, TheSecretComesFromTheEnvironmentAtTheFirstSignedCall) {
    const CookieOptions session = session_options();
    // Set after reset() made the library forget its secret and before any signed call, so the
    // first seal finds it. The empty stderr shows that taking the secret from the variable is
    // silent.
    ASSERT_EQ(setenv("PARVEL_SECRET", kSecret, 1), 0);
    EXPECT_EQ(capture_stderr([&] { EXPECT_EQ(seal("session", "u42", &session), kSessionText); }), "");
    // Read once: a later change of the variable changes nothing.
    ASSERT_EQ(setenv("PARVEL_SECRET", kOtherSecret, 1), 0);
    // Reading the cookie needs the old secret, so this would fail if the variable were looked up
    // again at each call.
    EXPECT_EQ(read_signed("session", std::string("session=") + kSessionText), "u42");

    // The application's secret wins over the variable.
    forget_signing_secret();
    // The variable still holds kOtherSecret here. Getting kSessionText, which belongs to kSecret,
    // shows that the variable was passed over.
    use_secret(kSecret);
    EXPECT_EQ(seal("session", "u42", &session), kSessionText);

    // A short one is refused once, at the first call; every call says that
    // no secret is set.
    forget_signing_secret();
    // 9 bytes. The first call below writes two lines, first the refusal of the variable and then
    // that no secret is set; the second call writes just the latter, because the variable has
    // already been read.
    ASSERT_EQ(setenv("PARVEL_SECRET", "too short", 1), 0);
    EXPECT_EQ(capture_stderr([] { EXPECT_EQ(get_signed_cookie("session"), nullptr); }),
              "[ERROR] get_signed_cookie: Refused the secret in PARVEL_SECRET: 9 bytes, at least 32 are needed.\n" +
                  no_secret_line("get_signed_cookie", "Refused to read signed cookie 'session'."));
    EXPECT_EQ(capture_stderr([] { set_signed_cookie("session", "u42", nullptr); }),
              no_secret_line("set_signed_cookie", "Refused to sign cookie 'session'."));
    // Then parvel_set_secret still sets one.
    use_secret(kSecret);
    EXPECT_EQ(seal("session", "u42", &session), kSessionText);
}

// ---- CSRF -------------------------------------------------------------------

// A browser's first page with a form: its token and the CSRF cookie text
// queued for it.
struct Visit {
    // token is "(null)" when csrf_token returned null, so a failure shows in a comparison instead
    // of a crash. cookie_line is the whole Set-Cookie line with its CRLF, while cookie is the bare
    // signed text that a later request sends back.
    std::string token, cookie_line, cookie;
};

// The cookie is copied while the request is still published. Exactly one queued cookie is
// expected, also when a test makes several visits in a row, so no cookie of an earlier visit may
// still be queued when this one starts.
Visit first_visit(const std::string &cookie_field = "") {
    parvel_test::SocketPair pair;
    const std::string request = request_with(cookie_field);  // the scope reads it in place
    const parvel_test::PublishedRequest scope(pair.ours(), request);
    Visit visit;
    visit.token = take(csrf_token()).value_or("(null)");
    // A second form of the same page: the same token, no second cookie.
    EXPECT_EQ(take(csrf_token()).value_or("(null)"), visit.token);
    EXPECT_EQ(cookies_to_set_count, 1);
    if (cookies_to_set_count == 1) {
        visit.cookie_line = queued_block();
        visit.cookie = cookies_to_set[0].value;
    }
    return visit;
}

// The token for a random text as the library documents it: the HMAC-SHA256,
// under the secret, of a purpose tag and the text, in URL-safe base64.
std::string expected_token(const std::string &secret, const std::string &random_text) {
    // Computes the token apart from the library's own code, so a change of the tag, the key or the
    // encoding shows up as a difference. libsodium wants sodium_init before its other calls; it
    // returns 1 when already initialised, hence the check for at least 0.
    EXPECT_GE(sodium_init(), 0);
    EXPECT_EQ(secret.size(), size_t{crypto_auth_hmacsha256_KEYBYTES});
    // sizeof counts the terminating zero, so 20 bytes go in: 19 characters and the zero that
    // separates the tag from the random text. Passing the tag as a plain C string would lose that
    // zero and change every token.
    std::string message("parvel csrf token 1", sizeof "parvel csrf token 1");
    message += random_text;
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    // The text that is hashed is the 43-character form found in the cookie, not the 32 bytes it
    // stands for.
    crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                           reinterpret_cast<const unsigned char *>(secret.data()));
    char text[sodium_base64_ENCODED_LEN(sizeof mac, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, mac, sizeof mac, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return text;
}

TEST_F(SignedCookies, ACsrfTokenIsBoundToTheBrowsersSignedCookie) {
    use_secret(kSecret);
    const Visit visit = first_visit();
    ASSERT_EQ(visit.token.size(), kTokenLength);
    EXPECT_TRUE(is_url_safe_base64(visit.token));
    EXPECT_EQ(visit.cookie_line,
              "Set-Cookie: parvel_csrf=" + visit.cookie + "; Max-Age=604800; Path=/; HttpOnly; SameSite=Lax\r\n");
    // The cookie is a signed cookie holding 32 random bytes as text; the
    // token is the HMAC of that text, not the text.
    const std::optional<std::string> random_text = read_signed("parvel_csrf", "parvel_csrf=" + visit.cookie);
    // An ASSERT, because the optional is dereferenced two lines further on.
    ASSERT_TRUE(random_text.has_value());
    EXPECT_EQ(random_text->size(), kTokenLength);
    EXPECT_EQ(visit.token, expected_token(kSecret, *random_text));

    // The browser's next request carries the cookie: the same token, nothing
    // queued, and the token is valid there.
    const std::string cookie_field = "theme=dark; parvel_csrf=" + visit.cookie;
    {
        parvel_test::SocketPair pair;
        const std::string request = request_with(cookie_field);
        const parvel_test::PublishedRequest scope(pair.ours(), request);
        // Both calls share one published request here. The cookie the browser sent already
        // verifies, so csrf_token derives its token from it and has no reason to queue another.
        EXPECT_EQ(take(csrf_token()), visit.token);
        EXPECT_EQ(cookies_to_set_count, 0);
        EXPECT_TRUE(csrf_valid(visit.token.c_str()));
    }
    // Once more in a request that makes no token first, as with a form that is posted. A valid
    // check writes nothing to stderr.
    EXPECT_EQ(capture_stderr([&] { EXPECT_TRUE(csrf_valid_in(cookie_field, visit.token.c_str())); }), "");
}

TEST_F(SignedCookies, CsrfTokensThatDoNotMatchAreInvalid) {
    use_secret(kSecret);
    const Visit visit = first_visit();
    const std::string cookie_field = "parvel_csrf=" + visit.cookie;
    const std::string random_text = read_signed("parvel_csrf", cookie_field).value_or("");
    const Visit other_browser = first_visit();
    // All of these are checked against the genuine cookie. The random text is listed because a
    // page that simply echoed it would match the cookie without knowing the secret's HMAC, and the
    // other browser's token because it is a real token, though for another random text.
    std::vector<std::pair<std::string, std::optional<std::string>>> forged = {
        {"null", std::nullopt},
        {"empty", ""},
        {"one character short", visit.token.substr(0, kTokenLength - 1)},
        {"one character more", visit.token + "A"},
        {"another browser's token", other_browser.token},
        {"the cookie's random text", random_text},
        {"the cookie itself", visit.cookie},
    };
    // The last of the 43 characters carries 2 unused bits, and its lowest bit is one of them. The
    // token must be refused there as well, so decoding both sides loosely and comparing the bytes
    // would not do.
    for (size_t i = 0; i < kTokenLength; ++i) {
        forged.push_back({"lowest bit of character " + std::to_string(i), flip_lowest_bit(visit.token, i)});
    }
    for (const auto &[label, token] : forged) {
        SCOPED_TRACE(label);
        // token is named by a structured binding, which a C++17 lambda cannot capture directly;
        // the init-capture gives it a reference under the same name. nullopt is passed on as a
        // null pointer. The expected empty stderr shows that a wrong token is an ordinary answer
        // of false, without a line.
        EXPECT_EQ(capture_stderr([&, &token = token] {
                      EXPECT_FALSE(csrf_valid_in(cookie_field, token ? token->c_str() : nullptr));
                  }),
                  "");
    }
    // Signed with the right secret and holding the right random text, but under the name "other",
    // so it is the name in the MAC that has to stop it.
    const std::string name_moved = "parvel_csrf=" + seal("other", random_text.c_str());
    // Character 20 starts at bit 120, which is byte 15: past the 8 bytes of expiry and inside the
    // random text. Whether the changed character still decodes or not, the cookie no longer
    // verifies.
    const std::string altered_cookie = "parvel_csrf=" + flip_lowest_bit(visit.cookie, 20);
    const std::vector<std::pair<std::string, std::string>> wrong_cookies = {
        {"no cookie", ""},
        {"another browser's cookie", "parvel_csrf=" + other_browser.cookie},
        {"an altered cookie", altered_cookie},
        {"the random text unsigned", "parvel_csrf=" + random_text},
        {"the random text signed for another name", name_moved},
    };
    // The reverse of the loop above: here the token is the genuine one and the cookie is wrong.
    for (const auto &[label, field] : wrong_cookies) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(csrf_valid_in(field, visit.token.c_str()));
    }
    // A browser whose cookie does not verify gets a new cookie and token.
    const Visit renewed = first_visit(altered_cookie);
    // Both differ because a cookie that does not verify is treated like none at all: fresh random
    // text is drawn, and nothing is carried over from the altered one.
    EXPECT_NE(renewed.token, visit.token);
    EXPECT_NE(renewed.cookie, visit.cookie);
    EXPECT_TRUE(csrf_valid_in("parvel_csrf=" + renewed.cookie, renewed.token.c_str()));
    // A new secret ends every token.
    use_secret(kOtherSecret);
    // No previous secret was added, so the cookie itself no longer verifies and there is nothing
    // to compare the token with.
    EXPECT_FALSE(csrf_valid_in(cookie_field, visit.token.c_str()));
}

TEST_F(SignedCookies, EveryBrowserCookieHasItsOwnToken) {
    use_secret(kSecret);
    std::set<std::string> tokens, cookies;
    for (int browser = 0; browser < 16; ++browser) {
        const Visit visit = first_visit();
        tokens.insert(visit.token);
        cookies.insert(visit.cookie);
        EXPECT_TRUE(csrf_valid_in("parvel_csrf=" + visit.cookie, visit.token.c_str()));
    }
    // A set drops duplicates, so 16 entries mean that no two visits shared a random text or a
    // token.
    EXPECT_EQ(tokens.size(), 16u);
    EXPECT_EQ(cookies.size(), 16u);
}

// ---- Rotation -----------------------------------------------------------------

constexpr char kThirdSecret[] = "a third secret of thirty-two byt";

// csrf_token in a request that carries cookie_field: the token, and the
// cookie it queued ("" when none).
Visit page_with(const std::string &cookie_field) {
    // Like first_visit, but it also accepts that no cookie is queued, which is the normal case
    // when the browser's cookie is signed under the current secret. At most one may be queued, and
    // the two strings stay empty when there is none.
    parvel_test::SocketPair pair;
    const std::string request = request_with(cookie_field);
    const parvel_test::PublishedRequest scope(pair.ours(), request);
    Visit visit;
    visit.token = take(csrf_token()).value_or("(null)");
    EXPECT_EQ(take(csrf_token()).value_or("(null)"), visit.token);  // a second form: no second cookie
    EXPECT_LE(cookies_to_set_count, 1);
    if (cookies_to_set_count == 1) {
        visit.cookie_line = queued_block();
        visit.cookie = cookies_to_set[0].value;
    }
    return visit;
}

TEST_F(SignedCookies, WhatAPreviousSecretSignedStillVerifies) {
    use_secret(kSecret);
    const CookieOptions session = session_options();
    // Signed before the rotation, while A (kSecret) is the current secret. These three texts are
    // what a browser would still hold after B (kOtherSecret) takes over.
    const std::string old_session = seal("session", "u42", &session);
    const Visit old_visit = first_visit();
    const std::string old_csrf = "parvel_csrf=" + old_visit.cookie;
    const std::string random_text = read_signed("parvel_csrf", old_csrf).value_or("");

    // The rotation: B signs, A still verifies.
    use_secret(kOtherSecret);
    EXPECT_EQ(capture_stderr([] { EXPECT_EQ(parvel_add_previous_secret(kSecret, std::strlen(kSecret)), 0); }), "");
    // A is tried although B is current. The old token below needs A twice: to verify the cookie,
    // and to compute the token that its random text had under A.
    EXPECT_EQ(read_signed("session", "session=" + old_session), "u42");
    EXPECT_EQ(capture_stderr([&] { EXPECT_TRUE(csrf_valid_in(old_csrf, old_visit.token.c_str())); }), "");

    // Everything new is signed under B alone: the same texts as without A.
    const std::string new_session = seal("session", "u42", &session);
    EXPECT_NE(new_session, old_session);
    // Drops A as well as B, so the next lines show B on its own. The clock stands still, so equal
    // input gives equal text, and the match proves that A has no part in signing. The old session
    // cookie then reads as absent until A is added again.
    forget_signing_secret();
    use_secret(kOtherSecret);
    EXPECT_EQ(seal("session", "u42", &session), new_session);
    EXPECT_EQ(read_signed("session", "session=" + old_session), std::nullopt);
    ASSERT_EQ(parvel_add_previous_secret(kSecret, std::strlen(kSecret)), 0);

    // The old CSRF cookie is signed again under B with the same random text,
    // and the page gets B's token; the forms still open keep A's token.
    const Visit renewed = page_with(old_csrf);
    EXPECT_EQ(renewed.cookie_line, "Set-Cookie: parvel_csrf=" + renewed.cookie +
                                       "; Max-Age=604800; Path=/; HttpOnly; SameSite=Lax\r\n");
    // Same random text, new key. Keeping the text is what lets an open form survive: a fresh one
    // would leave A's token with no cookie to match.
    EXPECT_EQ(renewed.token, expected_token(kOtherSecret, random_text));
    const std::string new_csrf = "parvel_csrf=" + renewed.cookie;
    // The cookie is now signed under B while the token was made under A, so csrf_valid has to try
    // the token of each known secret and not just that of the secret that verified the cookie.
    EXPECT_TRUE(csrf_valid_in(new_csrf, old_visit.token.c_str()));
    EXPECT_TRUE(csrf_valid_in(new_csrf, renewed.token.c_str()));
    // With the renewed cookie nothing more is queued.
    const Visit settled = page_with(new_csrf);
    // The cookie was signed under the current secret this time, so the renewal happens once and
    // not on every page.
    EXPECT_EQ(settled.token, renewed.token);
    EXPECT_EQ(settled.cookie, "");
    forget_signing_secret();
    use_secret(kOtherSecret);
    EXPECT_EQ(read_signed("parvel_csrf", new_csrf), random_text);
    EXPECT_FALSE(csrf_valid_in(new_csrf, old_visit.token.c_str()));  // A is no longer known
    EXPECT_TRUE(csrf_valid_in(new_csrf, renewed.token.c_str()));

    // A secret that is neither current nor previous signs nothing that verifies.
    ASSERT_EQ(parvel_add_previous_secret(kSecret, std::strlen(kSecret)), 0);
    // Makes the third secret current and then puts B back. The cookie signed in between does not
    // verify, which shows that replacing the current secret does not add it to the previous ones;
    // parvel_add_previous_secret has to be called for that.
    use_secret(kThirdSecret);
    const std::string unknown = seal("session", "u7", &session);
    use_secret(kOtherSecret);
    EXPECT_EQ(read_signed("session", "session=" + unknown), std::nullopt);
    // The cookie belongs to a new visit with other random text, so the old token fails although
    // its secret A is still known.
    EXPECT_FALSE(csrf_valid_in("parvel_csrf=" + first_visit().cookie, old_visit.token.c_str()));
}

TEST_F(SignedCookies, TheNewestPreviousSecretsAreKept) {
    use_secret(kSecret);
    const std::string oldest = seal("s", "oldest");
    use_secret(kThirdSecret);
    const std::string second = seal("s", "second");
    use_secret(kOtherSecret);
    // The order of these calls sets the age: kSecret goes in first and so is the first to be
    // replaced. The current secret is kOtherSecret, which signs neither of the two cookies read
    // below.
    ASSERT_EQ(parvel_add_previous_secret(kSecret, std::strlen(kSecret)), 0);
    ASSERT_EQ(parvel_add_previous_secret(kThirdSecret, std::strlen(kThirdSecret)), 0);
    EXPECT_EQ(read_signed("s", "s=" + oldest), "oldest");
    // PARVEL_MAX_PREVIOUS_SECRETS - 1 more: the ring is full, both still verify.
    std::vector<std::string> fillers;
    // With a maximum of 4 this makes two fillers, 32 times 'c' and 32 times 'd', which fill the
    // third and fourth places after the two secrets above.
    for (int i = 2; i < PARVEL_MAX_PREVIOUS_SECRETS; ++i) fillers.push_back(std::string(32, static_cast<char>('a' + i)));
    for (const std::string &filler : fillers) ASSERT_EQ(parvel_add_previous_secret(filler.data(), filler.size()), 0);
    EXPECT_EQ(read_signed("s", "s=" + oldest), "oldest");
    EXPECT_EQ(read_signed("s", "s=" + second), "second");
    // One more replaces the oldest.
    const std::string newest(40, 'z');
    ASSERT_EQ(parvel_add_previous_secret(newest.data(), newest.size()), 0);
    // The fifth secret took the place of kSecret, while kThirdSecret, added second, is still
    // there. Its 40 bytes also show that a previous secret need not be exactly 32 long.
    EXPECT_EQ(read_signed("s", "s=" + oldest), std::nullopt);
    EXPECT_EQ(read_signed("s", "s=" + second), "second");
    // Pins the number the steps above were counted for.
    EXPECT_EQ(PARVEL_MAX_PREVIOUS_SECRETS, 4);
}

TEST_F(SignedCookies, PreviousSecretsShorterThan32BytesAreRefused) {
    const struct {
        const char *secret;
        size_t length;
        std::string line;
    } cases[] = {
        {kSecret, 31, "[ERROR] parvel_add_previous_secret: Refused a secret of 31 bytes: at least 32 are needed.\n"},
        {nullptr, 40, "[ERROR] parvel_add_previous_secret: Refused a null secret.\n"},
    };
    for (const auto &c : cases) {
        // Starts at 0, the value for success, so that -1 must come from the call.
        int result = 0;
        EXPECT_EQ(capture_stderr([&] { result = parvel_add_previous_secret(c.secret, c.length); }), c.line);
        EXPECT_EQ(result, -1);
    }
    // A previous secret alone signs nothing: the signed calls want a current one.
    ASSERT_EQ(parvel_add_previous_secret(kSecret, std::strlen(kSecret)), 0);
    EXPECT_EQ(capture_stderr([] { set_signed_cookie("s", "v", nullptr); }),
              no_secret_line("set_signed_cookie", "Refused to sign cookie 's'."));
}

// ---- Over the wire ----------------------------------------------------------

void login(UrlParams *) {
    // The cookie is queued before the answer is sent, because the answer's header is where the
    // queue goes out. The other order would send the 204 without it.
    const CookieOptions session = session_options();
    set_signed_cookie("user", "ada", &session);
    send_status_response(204, nullptr, nullptr, 0);
}

void whoami(UrlParams *) {
    // A missing, altered or expired cookie and a server without a secret all end as "nobody", so a
    // handler cannot tell these cases apart by the result; the last one shows on stderr.
    const std::string user = take(get_signed_cookie("user")).value_or("nobody");
    send_status_response(200, "text/plain", user.data(), user.size());
}

void form(UrlParams *) {
    // Like login, this has to come before the answer, since csrf_token may queue the parvel_csrf
    // cookie. Without a secret it returns null, which becomes the 500.
    const std::optional<std::string> token = take(csrf_token());
    if (token) {
        send_status_response(200, "text/plain", token->data(), token->size());
    } else {
        send_status_response(500, "text/plain", "no token", 8);
    }
}

void post(UrlParams *) {
    // Null when the form has no "csrf" field. csrf_valid answers false to null and free ignores
    // it, so no branch is needed. The text is freed after the check, as csrf_valid still reads it.
    char *token = get_form_value("csrf");
    const bool valid = csrf_valid(token);
    std::free(token);
    if (valid) {
        send_status_response(200, "text/plain", "accepted", 8);
    } else {
        send_status_response(403, "text/plain", "refused", 7);
    }
}

void register_site() {
    set_handler("/login", login);
    set_handler("/whoami", whoami);
    set_handler("/form", form);
    set_handler("/post", post);
}

std::string get(const std::string &path, const std::string &cookie_field = "") {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!cookie_field.empty()) request += "Cookie: " + cookie_field + "\r\n";
    return request + "\r\n";
}

std::string post_form(const std::string &body, const std::string &cookie_field) {
    // Content-Length is taken from the body itself, so a test can change the form without touching
    // the header.
    std::string request = "POST /post HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
    if (!cookie_field.empty()) request += "Cookie: " + cookie_field + "\r\n";
    return request + "\r\n" + body;
}

// The full reply byte for byte, with any Set-Cookie lines between Content-Length and Connection.
// cookie_lines must bring their own CRLF.
std::string text_answer(int status, const std::string &reason, const std::string &body,
                        const std::string &cookie_lines = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + cookie_lines + "Connection: close\r\n\r\n" + body;
}

// The value of the first Set-Cookie line for name in a reply.
std::string set_cookie_value(const std::string &reply, const std::string &name) {
    // The leading CRLF ties the match to the start of a header line, so a name that is merely the
    // tail of another is not found. The value runs to the first ';' or, for a cookie without
    // attributes, to the CR; a reply without the cookie gives "".
    const std::string start = "\r\nSet-Cookie: " + name + "=";
    const size_t at = reply.find(start);
    if (at == std::string::npos) return "";
    const size_t value = at + start.size();
    return reply.substr(value, reply.find_first_of(";\r", value) - value);
}

TEST_F(SignedCookies, ASiteSignsAndChecksOverLoopbackWithTheEnvironmentsSecret) {
    TempDir root;
    ServerProcess server(root.path(), [] {
        setenv("PARVEL_SECRET", kSecret, 1);
        register_site();
    });
    ASSERT_TRUE(server.started());

    const ServerProcess::Exchange signed_in = server.exchange(get("/login"));
    // This text can be written down in advance because the server runs with the clock the fixture
    // set to kNow; on the wall clock the expiry, and with it the MAC, would change from run to
    // run.
    EXPECT_EQ(signed_in.reply,
              "HTTP/1.1 204 No Content\r\nSet-Cookie: user=AAAAAGVT_xBhZGFBnqIDKLP9D0jSyBzhIsA9cm28bjqW5qg-V7xt34LMHA; "
              "Max-Age=3600; Path=/; HttpOnly\r\nConnection: close\r\n\r\n");
    const std::string user = set_cookie_value(signed_in.reply, "user");
    const std::string altered = flip_lowest_bit(user, user.size() / 2);
    const struct {
        std::string request, reply;
    } cases[] = {
        {get("/whoami", "user=" + user), text_answer(200, "OK", "ada")},
        {get("/whoami", "user=" + altered), text_answer(200, "OK", "nobody")},
        {get("/whoami", "admin=" + user), text_answer(200, "OK", "nobody")},
        {get("/whoami"), text_answer(200, "OK", "nobody")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        const ServerProcess::Exchange result = server.exchange(c.request);
        EXPECT_EQ(result.reply, c.reply);
        EXPECT_EQ(result.err, "");
    }

    const ServerProcess::Exchange page = server.exchange(get("/form"));
    const std::string csrf_cookie = set_cookie_value(page.reply, "parvel_csrf");
    const std::string token = page.reply.substr(page.reply.find("\r\n\r\n") + 4);
    // The token is the whole body. Checking its length first stops the test on an error page such
    // as "no token", and prints the reply.
    ASSERT_EQ(token.size(), kTokenLength) << page.reply;
    EXPECT_EQ(page.reply, text_answer(200, "OK", token,
                                      "Set-Cookie: parvel_csrf=" + csrf_cookie +
                                          "; Max-Age=604800; Path=/; HttpOnly; SameSite=Lax\r\n"));
    // The page again with its cookie: the same token, no new cookie.
    EXPECT_EQ(server.exchange(get("/form", "parvel_csrf=" + csrf_cookie)).reply, text_answer(200, "OK", token));

    const std::string accepted = text_answer(200, "OK", "accepted");
    const std::string refused = text_answer(403, "Forbidden", "refused");
    // One accepted post, then one condition broken in each: no cookie, no token, an altered token,
    // an altered cookie. The token and the cookie are both needed and neither stands in for the
    // other.
    const struct {
        std::string request, reply;
    } posts[] = {
        {post_form("csrf=" + token + "&text=hi", "parvel_csrf=" + csrf_cookie), accepted},
        {post_form("csrf=" + token, ""), refused},
        {post_form("text=hi", "parvel_csrf=" + csrf_cookie), refused},
        {post_form("csrf=" + flip_lowest_bit(token, 0), "parvel_csrf=" + csrf_cookie), refused},
        {post_form("csrf=" + token, "parvel_csrf=" + flip_lowest_bit(csrf_cookie, 0)), refused},
    };
    for (const auto &c : posts) {
        SCOPED_TRACE(c.request);
        const ServerProcess::Exchange result = server.exchange(c.request);
        EXPECT_EQ(result.reply, c.reply);
        EXPECT_EQ(result.err, "");
    }
}

// ---- The start warning --------------------------------------------------------

const std::string kShortVariableWarning =
    "[WARNING] parvel_run: No secret is in force: PARVEL_SECRET holds 9 bytes, at least 32 are needed, so every "
    "signed cookie and CSRF call will be refused.\n";

TEST_F(SignedCookies, AServerStartedWithARefusedSecretSaysSoOnce) {
    const std::string refused_call = "[ERROR] parvel_set_secret: Refused a secret of 5 bytes: at least 32 are needed.\n";
    const std::string call_warning =
        "[WARNING] parvel_run: No secret is in force: parvel_set_secret refused the one given, so every signed "
        "cookie and CSRF call will be refused.\n";
    // The warning is about the outcome, not the history: it appears when a secret was offered and
    // none is in force at the start. So a later good call or a good PARVEL_SECRET silences it,
    // though the refused call keeps its own line. With no secret offered at all the start says
    // nothing.
    const struct {
        std::string label;
        std::function<void()> setup;
        std::string start_lines;
    } cases[] = {
        {"a short PARVEL_SECRET", [] { setenv("PARVEL_SECRET", "too short", 1); }, kShortVariableWarning},
        {"a refused call", [] { parvel_set_secret("short", 5); }, refused_call + call_warning},
        {"a refused call, then a good one", [] {
             parvel_set_secret("short", 5);
             parvel_set_secret(kSecret, 32);
         }, refused_call},
        {"a refused call and a good PARVEL_SECRET", [] {
             setenv("PARVEL_SECRET", kSecret, 1);
             parvel_set_secret("short", 5);
         }, refused_call},
        {"a short PARVEL_SECRET and a good call", [] {
             setenv("PARVEL_SECRET", "too short", 1);
             parvel_set_secret(kSecret, 32);
         }, ""},
        {"no secret at all: the calls say so", [] {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir root;
        ServerProcess server(root.path(), [&] {
            // Clears the variable before each row's own set-up, so that a row shows just what it
            // sets itself.
            unsetenv("PARVEL_SECRET");
            c.setup();
            register_site();
        });
        ASSERT_TRUE(server.started());
        // The set-up's own lines come before the root warning.
        std::string err = server.raw_err();
        const size_t root_warning = err.find(parvel_test::kRootWarning);
        // The root warning may or may not be there, depending on how the tests are run. Just that
        // text is cut out, so the rest is still compared in full.
        if (root_warning != std::string::npos) err.erase(root_warning, parvel_test::kRootWarning.size());
        EXPECT_EQ(err, c.start_lines);
    }
    // The first signed call still writes its own line, and the warning is
    // not repeated.
    TempDir root;
    ServerProcess server(root.path(), [] {
        setenv("PARVEL_SECRET", "too short", 1);
        register_site();
    });
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.exchange(get("/form")).err,
              "[ERROR] csrf_token: Refused the secret in PARVEL_SECRET: 9 bytes, at least 32 are needed.\n" +
                  no_secret_line("csrf_token", "Refused to make a CSRF token."));
    server.exchange(get("/form"));
    // Searching from position 1 skips the copy at the very start, which the next line demands:
    // rfind with position 0 matches nowhere else. Together they mean the warning is there once, as
    // the first thing written.
    EXPECT_EQ(server.err().find(kShortVariableWarning, 1), std::string::npos);
    EXPECT_EQ(server.err().rfind(kShortVariableWarning, 0), 0u);
}

// The supervisor says it before it forks; no worker repeats it.
TEST_F(SignedCookies, WorkersStartedWithARefusedSecretSayItOnce) {
    TempDir logs;
    const std::string out_path = logs.path() + "/stdout", err_path = logs.path() + "/stderr";
    const int port = parvel_test::free_loopback_port();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The server's output goes to files, so the parent can poll them while the supervisor and
        // its workers write.
        std::freopen(out_path.c_str(), "w", stdout);
        std::freopen(err_path.c_str(), "w", stderr);
        setenv("PARVEL_SECRET", "too short", 1);
        register_site();
        // _exit ends the child without running the exit handlers and buffer flushes inherited from
        // the test program, which belong to the parent.
        _exit(parvel_run_workers("127.0.0.1", port, 2) == 0 ? 0 : 1);
    }
    const std::string banner = "Parvel server listening on 127.0.0.1:" + std::to_string(port) + "\n";
    const auto start = std::chrono::steady_clock::now();
    // Each of the two workers prints the banner once, so two copies mean that both are listening.
    // Sending SIGTERM sooner could stop a worker before it was up, and the count of stop lines
    // would be off. After 20 seconds the wait gives up and the next check reports what was
    // printed.
    while (parvel_test::read_file(out_path) != banner + banner && parvel_test::seconds_since(start) < 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(parvel_test::read_file(out_path), banner + banner);
    kill(pid, SIGTERM);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // Each worker also writes its graceful stop's two lines, in an order of its own.
    std::string err = parvel_test::without_root_warning(parvel_test::read_file(err_path));
    int stop_lines = 0;
    for (const std::string line : {"[WARNING] parvel_run: SIGTERM: no longer accepting; finishing 0 open connections "
                                   "within 10000 ms.\n",
                                   "[WARNING] parvel_run: SIGTERM: stopped; every connection finished.\n"}) {
        // The search starts at the front again after each removal, since erasing shifts the text.
        // Taking out whole lines wherever they stand makes the result independent of how the two
        // workers' lines interleave.
        for (size_t at = err.find(line); at != std::string::npos; at = err.find(line)) {
            err.erase(at, line.size());
            ++stop_lines;
        }
    }
    // Two workers with two lines each. What remains must be the single warning, under the name
    // parvel_run_workers and not parvel_run, so a worker repeating it would leave extra text.
    EXPECT_EQ(stop_lines, 4);
    EXPECT_EQ(err, "[WARNING] parvel_run_workers: No secret is in force: PARVEL_SECRET holds 9 bytes, at least 32 are "
                   "needed, so every signed cookie and CSRF call will be refused.\n");
}

TEST_F(SignedCookies, ASiteWithoutASecretSaysSoOnEveryCall) {
    TempDir root;
    // No set-up beyond the handlers: reset() already removed PARVEL_SECRET and forgot any secret
    // before the server was started.
    ServerProcess server(root.path(), register_site);
    ASSERT_TRUE(server.started());
    for (int call = 0; call < 2; ++call) {
        // The cookie was signed for the name "session", but that plays no part here: the call is
        // refused for want of a secret before the text could be verified. Two rounds show that the
        // line is written on each request.
        const ServerProcess::Exchange who = server.exchange(get("/whoami", std::string("user=") + kSessionText));
        EXPECT_EQ(who.reply, text_answer(200, "OK", "nobody"));
        EXPECT_EQ(who.err, no_secret_line("get_signed_cookie", "Refused to read signed cookie 'user'."));
        const ServerProcess::Exchange page = server.exchange(get("/form"));
        EXPECT_EQ(page.reply, text_answer(500, "Internal Server Error", "no token"));
        EXPECT_EQ(page.err, no_secret_line("csrf_token", "Refused to make a CSRF token."));
    }
}

}  // namespace
