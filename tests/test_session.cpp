// Sessions and flash messages: the signed cookie byte for byte (checked with
// libsodium's HMAC and base64 here, not the library's session code), forged
// and damaged cookies, and whole sites in server children on loopback: set
// and get across requests, clearing, the id, two processes under one secret,
// the sliding renewal on a set clock, flash messages shown once, the limits
// and the lines without a secret.
#include "http_request_record.h"
#include "http_session.h"
#include "parvel.h"
#include "parvel_internal.h"
#include "program_process.h"
#include "published_request.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using parvel_test::Browser;
using parvel_test::capture_stderr;
using parvel_test::Reply;
using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

// Both secrets are 32 characters and are passed with strlen, so the terminating NUL is not part of
// the key. They differ in content alone, which lets a test swap one for the other and see nothing
// else change.
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";
constexpr char kOtherSecret[] = "fedcba9876543210fedcba9876543210";
constexpr long long kNow = 1700000000;
// In seconds this is 604800, the Max-Age the tests expect on a fresh session cookie. Tests that
// need other lifetimes set session_tuning in the server child.
constexpr long long kWeek = 7LL * 24 * 60 * 60;
constexpr long long kMonth = 30LL * 24 * 60 * 60;
// hmac() feeds this in with sizeof, so the terminating NUL is hashed too: 16 characters plus one,
// 17 bytes. Using strlen there would give a different MAC and every cookie forged here would be
// refused.
constexpr char kPurpose[] = "parvel session 1";
// Ends with the line break of the header field, so an expected Set-Cookie line is complete once
// this has been appended to its Max-Age.
constexpr const char *kAttributes = "; Path=/; HttpOnly; SameSite=Lax\r\n";
constexpr const char *kDeletionLine =
    "Set-Cookie: parvel_session=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/; HttpOnly; "
    "SameSite=Lax\r\n";

// The clock of the test process. Sites in server children run on child_now instead, because a
// change made here would not reach them.
long long fake_now = kNow;
long long fake_clock() { return fake_now; }

// Takes ownership of a string the library allocated: copies it, then frees it. A null result
// becomes nullopt, which keeps "no value" apart from an empty value.
std::optional<std::string> take(char *text) {
    if (text == nullptr) return std::nullopt;
    std::string copy(text);
    std::free(text);
    return copy;
}

// Writes the lowest byte last. kNow is 0x6553F100, so it becomes 00 00 00 00 65 53 F1 00. The cast
// to unsigned makes the result independent of how a signed shift treats negative numbers.
std::string big_endian(long long number) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[7 - i] = static_cast<char>(static_cast<unsigned long long>(number) >> (8 * i));
    return bytes;
}

// One record: its type, a one-byte length and text, a two-byte length and text.
std::string record(char type, const std::string &first, const std::string &second) {
    // Four bytes of overhead come on top of the two texts: pair("user", "ada") is 'v', 4, "user",
    // 0, 3, "ada", which makes 11 bytes. The first text must stay below 256 bytes and the second
    // below 65536, or the length fields would wrap. The size limits tested further down count
    // these same bytes.
    return std::string(1, type) + static_cast<char>(first.size()) + first +
           static_cast<char>(second.size() >> 8) + static_cast<char>(second.size() & 0xff) + second;
}
std::string pair(const std::string &key, const std::string &value) { return record('v', key, value); }
std::string message(const std::string &category, const std::string &text) { return record('f', category, text); }

// Computes the MAC independently of the session code, over the purpose string followed by the
// data. The init call takes a key of any length, so the secret goes in unchanged. The result is 32
// raw bytes.
std::string hmac(const std::string &secret, const std::string &data) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char *>(secret.data()), secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(kPurpose), sizeof kPurpose);
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&state, mac);
    return {reinterpret_cast<const char *>(mac), sizeof mac};
}

std::string base64(const std::string &bytes) {
    // The encoded length from libsodium includes room for a terminating NUL, which is cut off
    // again after the conversion.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    text.resize(text.size() - 1);
    return text;
}

// Strict decoding: no characters are skipped, and with a null end pointer libsodium fails unless
// the whole text was consumed. Padding or a stray character therefore gives nullopt. A buffer as
// long as the text is large enough, as four characters decode to three bytes.
std::optional<std::string> unbase64(const std::string &text) {
    std::string bytes(text.size(), '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// The raw 16 bytes as they lie in the cookie. session_id() hands out their base64 form, so
// comparisons with it go through base64(kId).
const std::string kId(16, 'i');

// A session cookie as the library signs one.
struct Forged {
    // The defaults make a cookie that is accepted while the clock is at kNow and the secret is
    // kSecret. A test changes one field and leaves the rest valid, so a refusal can be put down to
    // that field.
    long long expiry = kNow + kWeek;
    char version = 1;
    std::string id = kId;
    long long started = kNow;
    std::string records = pair("user", "ada");
    std::string secret = kSecret;

    // The fixed part is 8 + 1 + 16 + 8 = 33 bytes, followed by the records and a 32-byte MAC. With
    // the default records that is 33 + 11 + 32 = 76 bytes, or 102 characters. The MAC is computed
    // here, after any change to the fields, so an altered field still comes with a matching
    // signature and must be refused on its own account.
    std::string text() const {
        const std::string data = big_endian(expiry) + version + id + big_endian(started) + records;
        return base64(data + hmac(secret, data));
    }
};

// An empty argument leaves the Cookie header out altogether instead of sending an empty one.
std::string request_with(const std::string &cookie_field) {
    std::string request = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!cookie_field.empty()) request += "Cookie: " + cookie_field + "\r\n";
    return request + "\r\n";
}

// The value of the first Set-Cookie line for name in a reply.
std::string set_cookie_value(const std::string &reply, const std::string &name) {
    // The namespace has to be spelled out: an unqualified call would find this function itself and
    // recurse without end.
    return parvel_test::set_cookie_value(reply, name);
}

// The whole Set-Cookie line of the session in a reply, or "".
std::string session_line(const std::string &reply) {
    // The search includes the preceding line break, so it matches at the start of a header line
    // and does not pick up the __Host- name.
    const size_t at = reply.find("\r\nSet-Cookie: parvel_session=");
    if (at == std::string::npos) return "";
    // The text starts two characters after at, but the length is counted from at. The two extra
    // characters take in the line's own line break, so the result can be compared with lines
    // ending in kAttributes or kDeletionLine.
    return reply.substr(at + 2, reply.find("\r\n", at + 2) - at);
}

// Moves on by one character after a match, so overlapping occurrences count separately.
size_t count_of(const std::string &text, const std::string &piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

// Every test starts with no secret, no session, an empty queue and the
// clock at kNow.
class Sessions : public ::testing::Test {
protected:
    // Both members are read when the fixture object is built, before SetUp installs the fake
    // clock. Reading them later would save the fake clock as the real one.
    long long (*real_clock)(void) = signed_cookie_clock;
    SessionTuning real_tuning = session_tuning;

    void SetUp() override { reset(); }
    void TearDown() override {
        // The restoring has to come after reset(), which points the clock at fake_clock again.
        reset();
        signed_cookie_clock = real_clock;
        session_tuning = real_tuning;
    }
    void reset() {
        // The secret can come from the environment as well as from parvel_set_secret, so the
        // variable is removed and the secret already held is forgotten. Otherwise the test without
        // a secret would depend on the shell that runs it.
        unsetenv("PARVEL_SECRET");
        forget_signing_secret();
        forget_request_session();
        empty_cookie_queue();
        fake_now = kNow;
        signed_cookie_clock = fake_clock;
    }
    // The assertion returns from this helper alone; a failure is recorded, but the calling test
    // goes on.
    static void use_secret(const char *secret) { ASSERT_EQ(parvel_set_secret(secret, std::strlen(secret)), 0); }
};

// Builds a session in this process, catches the answer on a socket pair, and takes the cookie
// apart field by field using the helpers above.
TEST_F(Sessions, TheAnswerCarriesTheSessionSignedInOneCookie) {
    use_secret(kSecret);
    parvel_test::SocketPair pair_of_sockets;
    const std::string request = request_with("");
    std::string id;
    {
        const parvel_test::PublishedRequest scope(pair_of_sockets.ours(), request);
        ASSERT_EQ(session_set("user", "ada"), 0);
        // Semicolons, quotes, line breaks and control bytes would break a plain cookie header.
        // They are accepted here because the records travel as base64.
        ASSERT_EQ(session_set("note", "a; b\r\n\"c\" \x01\xc3\xa9"), 0);
        ASSERT_EQ(flash(nullptr, "Saved."), 0);
        ASSERT_EQ(session_set("user", "grace"), 0);  // replaced: moves behind the others
        // A null value removes a key; removing one that was not there counts as success.
        ASSERT_EQ(session_set("absent", nullptr), 0);
        EXPECT_EQ(take(session_get("user")), "grace");
        // Read while the request is still published, to be compared with the id bytes decoded from
        // the cookie below.
        id = take(session_id()).value_or("");
        // An ordinary queued cookie, which shows that the session's line is added after those in
        // the queue and does not replace them.
        set_cookie("theme", "dark", nullptr, "/", false, false);
        send_response("ok");
    }
    const std::string reply = pair_of_sockets.drain();
    const std::string text = set_cookie_value(reply, "parvel_session");
    // The cookie's value is taken from the reply itself, so this comparison pins everything around
    // it: the order of the headers, the lifetime and the attributes. The value is checked
    // separately below.
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 2\r\n"
                     "Set-Cookie: theme=dark; Path=/\r\n"
                     "Set-Cookie: parvel_session=" + text + "; Max-Age=604800" + kAttributes +
                     "Connection: close\r\n\r\nok");

    const std::optional<std::string> blob = unbase64(text);
    ASSERT_TRUE(blob.has_value());
    // The order is that of the last change. Setting user again moved it behind the note and the
    // message, and the null category was stored as "message".
    const std::string records =
        pair("note", "a; b\r\n\"c\" \x01\xc3\xa9") + message("message", "Saved.") + pair("user", "grace");
    // The records here take 21 + 17 + 13 = 51 bytes, so the blob is 33 + 51 + 32 = 116 bytes long.
    ASSERT_EQ(blob->size(), 33 + records.size() + 32);
    const std::string data = blob->substr(0, blob->size() - 32);
    // Bytes 0 to 7 are the expiry, byte 8 the version, bytes 9 to 24 the id. The start time begins
    // at 25, directly followed by the records.
    EXPECT_EQ(data.substr(0, 9), big_endian(kNow + kWeek) + '\x01');
    EXPECT_EQ(base64(data.substr(9, 16)), id);
    EXPECT_EQ(data.substr(25), big_endian(kNow) + records);
    EXPECT_EQ(blob->substr(data.size()), hmac(kSecret, data));
    // Unpadded base64 takes four thirds of the size, rounded up: for 116 bytes, (464 + 2) / 3 =
    // 155 characters.
    EXPECT_EQ(text.size(), (4 * blob->size() + 2) / 3);
}

TEST_F(Sessions, OnlyAWellFormedCookieSignedForASessionIsRead) {
    use_secret(kSecret);
    // Applies one change to a fresh valid cookie and signs the result, so the cases do not affect
    // one another.
    const auto with = [](auto change) {
        Forged forged;
        change(forged);
        return forged.text();
    };
    const std::string valid = Forged().text();
    std::string altered = valid;
    // Character 10 carries bits of the expiry and of the version, both covered by the MAC.
    // Choosing between A and B guarantees that the character really changes.
    altered[10] = altered[10] == 'A' ? 'B' : 'A';
    // Two cases sit exactly on a limit: a cookie whose expiry equals the current time is already
    // expired, and a session that began exactly 30 days ago is over. The 40-byte blob is shorter
    // than the 33 + 32 = 65 bytes of the fixed part and the MAC, so a reader must check the length
    // before it slices.
    const struct {
        const char *what;
        std::string cookie;
        std::optional<std::string> user;
    } cases[] = {
        {"as signed", valid, "ada"},
        {"with a flash message too", with([](Forged &f) { f.records += message("error", "x"); }), "ada"},
        {"one character altered", altered, std::nullopt},
        {"cut short", valid.substr(0, valid.size() - 1), std::nullopt},
        {"padded", valid + "=", std::nullopt},
        {"under another secret", with([](Forged &f) { f.secret = kOtherSecret; }), std::nullopt},
        {"expired", with([](Forged &f) { f.expiry = kNow; }), std::nullopt},
        {"past its absolute end", with([](Forged &f) { f.started = kNow - kMonth; }), std::nullopt},
        {"of another version", with([](Forged &f) { f.version = 2; }), std::nullopt},
        {"a record of an unknown type", with([](Forged &f) { f.records += record('x', "k", "v"); }), std::nullopt},
        {"a record cut off", with([](Forged &f) { f.records.pop_back(); }), std::nullopt},
        {"a key twice", with([](Forged &f) { f.records += pair("user", "eve"); }), std::nullopt},
        {"a key that is no short token", with([](Forged &f) { f.records += pair("a b", "1"); }), std::nullopt},
        {"a NUL in a value", with([](Forged &f) { f.records = pair("user", std::string("ad\0a", 4)); }),
         std::nullopt},
        {"nine flash messages", with([](Forged &f) {
             // One more than the eight messages that flash() lets a session hold: the limit is
             // enforced on reading as well as on writing.
             for (int i = 0; i < 9; ++i) f.records += message("info", "m");
         }),
         std::nullopt},
        {"no records and no MAC room", base64(std::string(40, 'x')), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        parvel_test::SocketPair pair_of_sockets;
        const std::string request = request_with("parvel_session=" + c.cookie);
        // Published anew for each case, so the session is read from this case's cookie and not
        // from the one before.
        const parvel_test::PublishedRequest scope(pair_of_sockets.ours(), request);
        // A bad cookie is treated as no session and without a line on stderr; the test requires
        // both.
        std::string lines = capture_stderr([&] { EXPECT_EQ(take(session_get("user")), c.user); });
        EXPECT_EQ(lines, "");
        if (c.user) {
            EXPECT_EQ(take(session_id()), base64(kId));
        }
    }
}

// ---- Sites in server children ----------------------------------------------------

std::string query(const char *name) { return take(get_query_value(name)).value_or(""); }

// Passes the length explicitly and sends plain text, so a value comes back to the test byte for
// byte, without escaping.
void text(const std::string &body) { send_status_response(200, "text/plain", body.data(), body.size()); }

// The child's clock, moved by /advance?seconds=N.
long long child_now = kNow;
// Installed by register_site in the server child. A test moves it with a request to /advance, as
// it cannot write to the child's memory.
long long child_clock() { return child_now; }

// The body is the return value of session_set, so the tests expect "0" for success. A missing
// query parameter arrives as an empty string, not as null, so this route cannot remove a key.
void set_value(UrlParams *) { text(std::to_string(session_set(query("key").c_str(), query("value").c_str()))); }
void get_value(UrlParams *) { text(take(session_get(query("key").c_str())).value_or("(none)")); }
void show_id(UrlParams *) { text(take(session_id()).value_or("(none)")); }
void clear(UrlParams *) {
    session_clear();
    text("cleared");
}
void advance(UrlParams *) {
    // A missing or non-numeric parameter moves the clock by 0. The answer gives the distance from
    // the start, not the absolute time.
    child_now += std::atoll(query("seconds").c_str());
    text("now " + std::to_string(child_now - kNow));
}

// The session changed after it was first read: the answer carries its last state once.
void twice(UrlParams *) {
    // The expected body is "13": the 1 is read before the second change, the 3 after the clearing
    // and the last set. Each read must see the state as it is at that moment.
    session_set("n", "1");
    const std::string first = take(session_get("n")).value_or("(none)");
    session_set("n", "2");
    session_clear();
    session_set("n", "3");
    text(first + take(session_get("n")).value_or("(none)"));
}

void login(UrlParams *) {
    // The session and the messages are changed before the redirect is sent, because the cookie
    // goes out in the headers of that answer.
    session_set("user", "ada");
    flash("success", "Welcome back, <ada>.");
    flash(nullptr, "Two messages.");
    send_redirect_status(303, "/page");
}

void old_redirect(UrlParams *) {
    flash("info", "Moved.");
    send_redirect("/page");
}

void page(UrlParams *) {
    TemplateContext ctx = new_context();
    // Taking the messages also removes them from the session. It must happen before text() sends
    // the headers, or the browser would keep a cookie that still holds them and show them again.
    const int count = context_take_flashes(&ctx, "flashes");
    char *html = render_template("page.html", &ctx);
    free_context(&ctx);
    // The body is put together before html is freed. A failed rendering gives a null pointer,
    // which shows up as "(no page)" and may still be passed to free.
    const std::string body = std::to_string(count) + ":" + (html != nullptr ? html : "(no page)");
    std::free(html);
    text(body);
}

void make_token(UrlParams *) { text(take(csrf_token()).value_or("(none)")); }
void check_token(UrlParams *) { text(csrf_valid(query("token").c_str()) ? "valid" : "refused"); }
// A logout checks the form's token after it has ended the session.
void clear_then_check(UrlParams *) {
    session_clear();
    text(csrf_valid(query("token").c_str()) ? "valid" : "refused");
}

// Runs in the server child, so the secret and the clock set here belong to that process. A test
// that needs other settings calls this first and then overrides them.
void register_site() {
    set_handler("/token", make_token);
    set_handler("/check", check_token);
    set_handler("/clear-then-check", clear_then_check);
    parvel_set_secret(kSecret, std::strlen(kSecret));
    signed_cookie_clock = child_clock;
    set_handler("/set", set_value);
    set_handler("/get", get_value);
    set_handler("/id", show_id);
    set_handler("/clear", clear);
    set_handler("/advance", advance);
    set_handler("/twice", twice);
    set_handler("/login", login);
    set_handler("/old-redirect", old_redirect);
    set_handler("/page", page);
}

std::string site_root(const TempDir &root) {
    // The bar after the loop marks the end of the template, so a page without messages still
    // renders something: "|" after the count gives "0:|".
    root.write("templates/page.html", "{{for m in flashes}}<p class=\"{{m[0]}}\">{{m[1]}}</p>{{endfor}}|");
    return root.path();
}

// The browser carries the cookie from one answer to the next request. Most steps check both the
// body and whether a Set-Cookie line was sent.
TEST_F(Sessions, ASessionIsSetReadAndClearedAcrossRequests) {
    TempDir root;
    ServerProcess server(site_root(root), register_site);
    ASSERT_TRUE(server.started());
    const int port = server.port();
    Browser browser;

    const Reply set = browser.get(port, "/set?key=user&value=ada%20lovelace");
    EXPECT_EQ(set.body, "0");
    EXPECT_EQ(session_line(set.head),
              "Set-Cookie: parvel_session=" + browser.cookies["parvel_session"] + "; Max-Age=604800" + kAttributes);
    const std::string id = browser.get(port, "/id").body;
    // 16 bytes in unpadded base64 take (64 + 2) / 3 = 22 characters.
    EXPECT_EQ(id.size(), 22u);
    // Reading changes nothing, so nothing is sent.
    const Reply got = browser.get(port, "/get?key=user");
    EXPECT_EQ(got.body, "ada lovelace");
    EXPECT_EQ(session_line(got.head), "");
    EXPECT_EQ(browser.get(port, "/get?key=other").body, "(none)");
    EXPECT_EQ(browser.get(port, "/id").body, id);
    // Adding a second key rewrites the cookie; the first key and the id must survive that.
    EXPECT_EQ(browser.get(port, "/set?key=theme&value=dark").body, "0");
    EXPECT_EQ(browser.get(port, "/get?key=user").body, "ada lovelace");
    EXPECT_EQ(browser.get(port, "/id").body, id);

    const Reply cleared = browser.get(port, "/clear");
    // Compared as a whole, so the deletion line must appear once and in its place among the
    // headers.
    EXPECT_EQ(cleared.head, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n" +
                                std::string(kDeletionLine) + "Connection: close\r\n\r\n");
    EXPECT_EQ(browser.cookies.count("parvel_session"), 0u);
    EXPECT_EQ(browser.get(port, "/get?key=user").body, "(none)");
    EXPECT_EQ(browser.get(port, "/id").body, "(none)");
    // Clearing without a session cookie has nothing to delete.
    EXPECT_EQ(session_line(browser.get(port, "/clear").head), "");

    EXPECT_EQ(browser.get(port, "/set?key=user&value=grace").body, "0");
    const std::string new_id = browser.get(port, "/id").body;
    EXPECT_EQ(new_id.size(), 22u);
    // A session begun after a clear must not reuse the old id, even for the same browser.
    EXPECT_NE(new_id, id);

    // Changes within one request read back at once; the answer carries the last state, once.
    Browser fresh;
    const Reply twice_reply = fresh.get(port, "/twice");
    EXPECT_EQ(twice_reply.body, "13");
    EXPECT_EQ(count_of(twice_reply.head, "parvel_session="), 1u);
    EXPECT_EQ(fresh.get(port, "/get?key=n").body, "3");
    EXPECT_EQ(server.err(), "");
}

TEST_F(Sessions, ACsrfTokenBindsToTheSessionTheBrowserHas) {
    TempDir root;
    ServerProcess server(site_root(root), register_site);
    ASSERT_TRUE(server.started());
    const int port = server.port();
    Browser browser;
    // Takes the browser as an argument, because the verdict depends on the cookies that are sent
    // along with the token.
    const auto check = [&](Browser &who, const std::string &token) {
        return who.get(port, "/check?token=" + token).body;
    };

    // Without a session, the token of 1.2.
    const std::string plain = browser.get(port, "/token").body;
    ASSERT_EQ(plain.size(), 43u);
    EXPECT_EQ(check(browser, plain), "valid");

    // Once a session has begun, tokens are its own.
    ASSERT_EQ(browser.get(port, "/set?key=user&value=ada").body, "0");
    EXPECT_EQ(check(browser, plain), "refused");
    const std::string bound = browser.get(port, "/token").body;
    EXPECT_NE(bound, plain);
    EXPECT_EQ(check(browser, bound), "valid");

    // The same CSRF cookie with another session refuses it.
    Browser other;
    // Both browsers now share the CSRF cookie and differ in their session, so the refusal below
    // can come from the session alone. The token fetched afterwards is accepted, which shows that
    // the shared cookie itself is usable.
    other.cookies["parvel_csrf"] = browser.cookies["parvel_csrf"];
    ASSERT_EQ(other.get(port, "/set?key=user&value=mallory").body, "0");
    EXPECT_EQ(check(other, bound), "refused");
    EXPECT_EQ(check(other, other.get(port, "/token").body), "valid");

    // A logout checks against the session the browser sent; afterwards its forms are refused.
    EXPECT_EQ(browser.get(port, "/clear-then-check?token=" + bound).body, "valid");
    EXPECT_EQ(browser.cookies.count("parvel_session"), 0u);
    EXPECT_EQ(check(browser, bound), "refused");
    // The CSRF cookie outlives the session, so the token issued before the login is accepted again
    // once there is no session to bind to.
    EXPECT_EQ(check(browser, plain), "valid");
    EXPECT_EQ(server.err(), "");
}

TEST_F(Sessions, InHttpsModeTheSessionIsAHostCookie) {
    TempDir root;
    ServerProcess server(site_root(root), [] {
        register_site();
        // The switch changes the cookie's name and adds Secure. Browsers accept the __Host- prefix
        // only together with Secure, Path=/ and no Domain.
        parvel_set_https(true);
    });
    ASSERT_TRUE(server.started());
    const int port = server.port();
    Browser browser;
    const Reply set = browser.get(port, "/set?key=user&value=ada");
    ASSERT_EQ(browser.cookies.count("__Host-parvel_session"), 1u);
    EXPECT_NE(set.head.find("\r\nSet-Cookie: __Host-parvel_session=" + browser.cookies["__Host-parvel_session"] +
                            "; Max-Age=604800; Path=/; HttpOnly; Secure; SameSite=Lax\r\n"),
              std::string::npos)
        << set.head;
    EXPECT_EQ(browser.get(port, "/get?key=user").body, "ada");
    // A plain cookie of that name, as a sibling host or a plain-HTTP answer could plant, is not read.
    Browser planted;
    // The value is a correctly signed, current session; only the name is wrong. The refusal
    // therefore shows that the name is what counts.
    planted.cookies["parvel_session"] = browser.cookies["__Host-parvel_session"];
    EXPECT_EQ(planted.get(port, "/get?key=user").body, "(none)");
    // The deletion line needs Secure as well: a browser ignores a Set-Cookie for a __Host- name
    // without it, and the session would stay.
    EXPECT_NE(browser.get(port, "/clear").head.find(
                  "Set-Cookie: __Host-parvel_session=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/; "
                  "HttpOnly; Secure; SameSite=Lax\r\n"),
              std::string::npos);
    EXPECT_EQ(server.err(), "");
}

TEST_F(Sessions, ProcessesWithOneSecretShareSessions) {
    TempDir root;
    ServerProcess first(site_root(root), register_site);
    // Uses the root that site_root has already filled for the first server, so the template is
    // written once.
    ServerProcess second(root.path(), register_site);
    ServerProcess other_secret(root.path(), [] {
        register_site();
        // The later call replaces the secret set by register_site.
        parvel_set_secret(kOtherSecret, std::strlen(kOtherSecret));
    });
    ASSERT_TRUE(first.started() && second.started() && other_secret.started());
    Browser browser;
    ASSERT_EQ(browser.get(first.port(), "/set?key=user&value=ada").body, "0");
    const std::string id = browser.get(first.port(), "/id").body;
    // The second process has not seen this session before. It gets the values and the id from the
    // cookie alone, with no store shared between the processes.
    EXPECT_EQ(browser.get(second.port(), "/get?key=user").body, "ada");
    EXPECT_EQ(browser.get(second.port(), "/id").body, id);
    EXPECT_EQ(browser.get(other_secret.port(), "/get?key=user").body, "(none)");
    EXPECT_EQ(browser.get(other_secret.port(), "/id").body, "(none)");
    EXPECT_EQ(first.err() + second.err() + other_secret.err(), "");
}

TEST_F(Sessions, ASessionIsRenewedAfterHalfItsIdleTimeUpToItsAbsoluteEnd) {
    TempDir root;
    ServerProcess server(site_root(root), [] {
        register_site();
        // Short lifetimes keep the sums below readable. With the session starting at 0, its first
        // cookie expires at 100 and the session ends for good at 150.
        session_tuning.idle_seconds = 100;
        session_tuning.max_seconds = 150;
    });
    ASSERT_TRUE(server.started());
    const int port = server.port();
    Browser browser;
    // The /advance handler does not read the session, so it leaves a due renewal to the /get that
    // follows. If it renewed the cookie itself, the check on that /get would find "-".
    const auto at = [&](int seconds) { browser.get(port, "/advance?seconds=" + std::to_string(seconds)); };
    const auto max_age = [](const Reply &reply) {
        const std::string line = session_line(reply.head);
        const size_t value = line.find("Max-Age=");
        // Returns the digits between "Max-Age=", which is 8 characters long, and the next
        // semicolon, or "-" when the answer has no session line.
        return value == std::string::npos ? std::string("-") : line.substr(value + 8, line.find(';', value) - value - 8);
    };

    Reply reply = browser.get(port, "/set?key=user&value=ada");
    EXPECT_EQ(max_age(reply), "100");
    const std::string issued = browser.cookies["parvel_session"];
    at(50);  // half the time left: not yet
    reply = browser.get(port, "/get?key=user");
    EXPECT_EQ(reply.body, "ada");
    // At 50 the remaining 50 seconds are exactly half of 100, and the cookie is renewed only when
    // less than half is left.
    EXPECT_EQ(max_age(reply), "-");
    at(10);  // 40 left: renewed, up to 160 but the absolute end is at 150
    reply = browser.get(port, "/get?key=user");
    EXPECT_EQ(reply.body, "ada");
    // The new expiry is the smaller of 60 + 100 and 150, which leaves 150 - 60 = 90 seconds.
    EXPECT_EQ(max_age(reply), "90");
    EXPECT_NE(browser.cookies["parvel_session"], issued);
    at(50);  // 110: past the first cookie's expiry; a renewal would not last longer
    reply = browser.get(port, "/get?key=user");
    EXPECT_EQ(reply.body, "ada");
    // With 40 seconds left a renewal would be due again, but its expiry would be 150 once more. No
    // cookie is sent when nothing would be gained.
    EXPECT_EQ(max_age(reply), "-");
    // The first cookie has expired, whatever the browser keeps.
    Browser copied;
    copied.cookies["parvel_session"] = issued;
    EXPECT_EQ(copied.get(port, "/get?key=user").body, "(none)");
    at(40);  // 150: the session's absolute end
    EXPECT_EQ(browser.get(port, "/get?key=user").body, "(none)");
    EXPECT_EQ(server.err(), "");
}

TEST_F(Sessions, AFlashMessageIsShownOnTheNextPageOnly) {
    TempDir root;
    ServerProcess server(site_root(root), register_site);
    ASSERT_TRUE(server.started());
    const int port = server.port();
    Browser browser;

    const Reply posted = browser.post(port, "/login", "password=x");
    EXPECT_EQ(posted.head.substr(0, posted.head.find("\r\n")), "HTTP/1.1 303 See Other");
    EXPECT_NE(session_line(posted.head), "");
    const Reply shown = browser.get(port, "/page");
    // The messages come in the order they were added, the angle brackets are escaped by the
    // template, and the null category appears as the class "message".
    EXPECT_EQ(shown.body,
              "2:<p class=\"success\">Welcome back, &lt;ada&gt;.</p><p class=\"message\">Two messages.</p>|");
    EXPECT_NE(session_line(shown.head), "");  // rewritten without them
    const Reply after = browser.get(port, "/page");
    EXPECT_EQ(after.body, "0:|");
    EXPECT_EQ(session_line(after.head), "");
    // Taking the messages leaves the session's other values in place.
    EXPECT_EQ(browser.get(port, "/get?key=user").body, "ada");

    // The 302 of send_redirect carries the session's cookie, and no queued one.
    const Reply moved = browser.get(port, "/old-redirect");
    // The session line brings its own line break, so the expected text closes up without a further
    // one. That the cookie carries the message is shown by the next page.
    EXPECT_EQ(moved.head, "HTTP/1.1 302 Found\r\nLocation: /page\r\n" + session_line(moved.head) +
                              "Connection: close\r\n\r\n");
    EXPECT_EQ(browser.get(port, "/page").body, "1:<p class=\"info\">Moved.</p>|");
    EXPECT_EQ(browser.get(port, "/page").body, "0:|");
    EXPECT_EQ(server.err(), "");
}

TEST_F(Sessions, RefusedCallsSayWhyAndChangeNothing) {
    use_secret(kSecret);
    parvel_test::SocketPair pair_of_sockets;
    const std::string request = request_with("");
    const parvel_test::PublishedRequest scope(pair_of_sockets.ours(), request);
    // The record of "fill" takes 4 bytes of overhead, 4 for the key and 1016 for the value:
    // exactly 1024. The limit counts the records alone, not the 33 fixed bytes or the MAC.
    const std::string full(1024 - 4 - 4, 'x');
    // The cases share one session and depend on their order. While "fill" occupies 1024 bytes, an
    // empty value under "more" would need 8 further bytes (1032) and the message "x" under "info"
    // 9 (1033). Removing "fill" makes room for the eight messages, which the ninth then runs up
    // against.
    const struct {
        const char *what;
        std::function<int()> call;
        std::string line;
    } cases[] = {
        {"null key", [] { return session_set(nullptr, "v"); }, "[ERROR] session_set: Refused a null key.\n"},
        {"empty key", [] { return session_set("", "v"); },
         "[ERROR] session_set: Refused key '': a key is 1 to 63 letters, digits, '_', '-' or '.'.\n"},
        {"key with a line break", [] { return session_set("a\nb", "v"); },
         "[ERROR] session_set: Refused key 'a\\x0Ab': a key is 1 to 63 letters, digits, '_', '-' or '.'.\n"},
        {"64-character key", [] { return session_set(std::string(64, 'k').c_str(), "v"); },
         "[ERROR] session_set: Refused key '" + std::string(64, 'k') +
             "': a key is 1 to 63 letters, digits, '_', '-' or '.'.\n"},
        {"a value that fills the session", [&] { return session_set("fill", full.c_str()); }, ""},
        {"one byte more", [] { return session_set("more", ""); },
         "[ERROR] session_set: Refused to set key 'more': the session would take 1032 bytes, more than the 1024 "
         "it holds.\n"},
        {"a flash message beyond the room", [] { return flash("info", "x"); },
         "[ERROR] flash: Refused a message: the session would take 1033 bytes, more than the 1024 it holds.\n"},
        {"room again", [] { return session_set("fill", nullptr); }, ""},
        {"bad category", [] { return flash("a b", "x"); },
         "[ERROR] flash: Refused category 'a b': a category is 1 to 31 letters, digits, '_' or '-'.\n"},
        {"null text", [] { return flash("info", nullptr); }, "[ERROR] flash: Refused a null text.\n"},
        {"256-byte message", [] { return flash("info", std::string(256, 'm').c_str()); },
         "[ERROR] flash: Refused a message of 256 bytes: at most 255.\n"},
        {"eight messages", [] {
             // Stops at the first refusal, so a limit below eight would fail this case instead of
             // showing up in the next one.
             for (int i = 0; i < 8; ++i) {
                 if (flash("info", std::to_string(i).c_str()) != 0) return -1;
             }
             return 0;
         },
         ""},
        {"a ninth", [] { return flash("info", "9"); },
         "[ERROR] flash: Refused a message: 8 are pending, the most a session keeps.\n"},
        {"null context", [] { return context_take_flashes(nullptr, "f"); },
         "[ERROR] context_take_flashes: Refused a null context or key.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int result = 0;
        EXPECT_EQ(capture_stderr([&] { result = c.call(); }), c.line);
        // The expected line also decides the expected result: no line means success with 0, any
        // line means -1.
        EXPECT_EQ(result, c.line.empty() ? 0 : -1);
    }
    EXPECT_EQ(take(session_get("more")), std::nullopt);
    TemplateContext ctx = new_context();
    // Eight messages come out, so none of the refused ones was stored. The second call finds none
    // left and returns 0, not an error.
    EXPECT_EQ(context_take_flashes(&ctx, "f"), 8);
    EXPECT_EQ(context_take_flashes(&ctx, "f"), 0);
    free_context(&ctx);
}

TEST_F(Sessions, WithoutASecretEveryCallSaysSo) {
    parvel_test::SocketPair pair_of_sockets;
    // Signed with kSecret, which this process has not been given: the fixture has cleared every
    // secret. The request does bring a session, which makes the refusals below a matter of the
    // missing secret and not of a missing cookie.
    const Forged forged;
    const std::string request = request_with("parvel_session=" + forged.text());
    const parvel_test::PublishedRequest scope(pair_of_sockets.ours(), request);
    TemplateContext ctx = new_context();
    const std::string prefix = ": No secret set (parvel_set_secret or PARVEL_SECRET). Refused to ";
    const struct {
        // Each case turns its own sign of refusal, -1 or a null pointer, into a bool, so one loop
        // can check them all.
        std::function<bool()> refused;
        std::string line;
    } cases[] = {
        {[] { return session_set("user", "eve") == -1; }, "[ERROR] session_set" + prefix + "change the session.\n"},
        {[] { return session_get("user") == nullptr; }, "[ERROR] session_get" + prefix + "read the session.\n"},
        {[] { return session_id() == nullptr; }, "[ERROR] session_id" + prefix + "read the session.\n"},
        {[] { return flash("info", "x") == -1; }, "[ERROR] flash" + prefix + "keep a flash message.\n"},
        {[&] { return context_take_flashes(&ctx, "f") == -1; },
         "[ERROR] context_take_flashes" + prefix + "read the session.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        bool refused = false;
        EXPECT_EQ(capture_stderr([&] { refused = c.refused(); }), c.line);
        EXPECT_TRUE(refused);
    }
    free_context(&ctx);
    // Ending a session needs no secret: the browser's cookie is deleted.
    EXPECT_EQ(capture_stderr([] { session_clear(); }), "");
    // The deletion is only noted until an answer is sent; this empty one carries it to the
    // browser.
    send_response("");
    EXPECT_NE(pair_of_sockets.drain().find(kDeletionLine), std::string::npos);
}

}  // namespace
