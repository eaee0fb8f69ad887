// The CSRF check against a site that holds a valid cookie and token of its
// own: the Origin and Referer of an unsafe request against its Host field,
// with the HTTPS mode off and on, and a request that carries two CSRF
// cookies, each refusal with its line; a server child on loopback answers
// every request. The HTTPS mode's cookie and its switch come last.
#include "http_request_record.h"
#include "https_mode.h"
#include "parvel.h"
#include "parvel_internal.h"
#include "published_request.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using parvel_test::capture_stderr;
using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

// Every Site and the in-process fixture sign with these 32 characters. Two servers therefore
// produce tokens that are equally well signed, and the planted cookie test needs that. sizeof
// counts 33 because of the terminator, hence the "- 1" where the size is passed on.
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";
// The tests require this size of site.token before running their cases. A Site whose constructor
// returned early has an empty token and stops the test there, so the rows do not fail one by one.
constexpr size_t kTokenLength = 43;
// Only ever text in an Origin or Referer field; nothing connects to it. It has no trailing slash,
// so it can stand as an Origin as it is, and a Referer case appends its own path.
constexpr char kEvil[] = "http://evil.test:22009";

// Takes ownership: the text is copied and the allocation freed. NULL becomes nullopt, which keeps
// an absent value apart from an empty one.
std::optional<std::string> take(char *text) {
    if (text == nullptr) return std::nullopt;
    std::string copy(text);
    std::free(text);
    return copy;
}

// csrf_token also queues the cookie, so it has to run before the reply is sent. The body is the
// bare token, because Site takes everything after the head as the token.
void form(UrlParams *) {
    const std::optional<std::string> token = take(csrf_token());
    const std::string body = token.value_or("no token");
    send_status_response(token ? 200 : 500, "text/plain", body.data(), body.size());
}

// The token comes in the form body, or in the query for a method without one.
void change(UrlParams *) {
    std::optional<std::string> token = take(get_form_value("csrf"));
    // The query is read only when the form field is absent. A form field that is present but empty
    // counts as the token and ends the search.
    if (!token) token = take(get_query_value("csrf"));
    // With no token in either place, csrf_valid is handed a null pointer.
    const bool valid = csrf_valid(token ? token->c_str() : nullptr);
    // 8 and 7 are the lengths of "accepted" and "refused"; a changed text needs its number changed
    // too.
    send_status_response(valid ? 200 : 403, "text/plain", valid ? "accepted" : "refused", valid ? 8 : 7);
}

// A site with a form page and a handler that changes state, in a child.
struct Site {
    // Declared before server because members are built in order and server needs root.path().
    // Destruction runs the other way round, so the directory outlives the server.
    TempDir root;
    ServerProcess server;
    std::string host;                 // "127.0.0.1:PORT", as a browser sends it
    std::string cookie_name, cookie;  // the CSRF cookie the form page set
    std::string token;

    // Reports no failure itself: when the server does not start or the cookie is missing, the
    // remaining strings stay empty. Each test therefore asserts on started(), and the origin tests
    // on the token's size as well.
    explicit Site(bool https)
        : server(root.path(), [https] {
              setenv("PARVEL_SECRET", kSecret, 1);
              if (https) parvel_set_https(true);
              set_handler("/form", form);
              set_handler("/change", change);
          }) {
        if (!server.started()) return;
        host = "127.0.0.1:" + std::to_string(server.port());
        // The expected name is fixed here from the mode and not read from the reply, so a server
        // that sets the cookie under the other name leaves cookie and token empty.
        cookie_name = https ? "__Host-parvel_csrf" : "parvel_csrf";
        const std::string reply =
            server.exchange("GET /form HTTP/1.1\r\nHost: " + host + "\r\n\r\n").reply;
        const std::string start = "Set-Cookie: " + cookie_name + "=";
        const size_t at = reply.find(start);
        if (at == std::string::npos) return;
        // The value runs from behind the "=" to the first ";". For the plain name, start has 24
        // characters: with at = 100 and the ";" at 150, this takes 26 characters from position
        // 124.
        cookie = reply.substr(at + start.size(), reply.find(';', at) - at - start.size());
        // The 4 skips the blank line that ends the head; the rest of the reply is the token.
        token = reply.substr(reply.find("\r\n\r\n") + 4);
    }
};

// An unsafe request: method, its Host field (none when empty), more fields,
// the Cookie field; POST carries the token in a form body, the others in
// the query.
std::string request(const std::string &method, const std::string &host, const std::string &fields,
                    const std::string &cookie_field, const std::string &token) {
    // Matches the order in which change looks for the token: POST fills the form field, and every
    // other method relies on the fallback to the query.
    const bool form_body = method == "POST";
    std::string text = method + " /change" + (form_body ? "" : "?csrf=" + token) + " HTTP/1.1\r\n";
    if (!host.empty()) text += "Host: " + host + "\r\n";
    // fields must hold complete lines, each with its own CR LF, or be empty.
    text += fields;
    if (!cookie_field.empty()) text += "Cookie: " + cookie_field + "\r\n";
    if (!form_body) return text + "\r\n";
    const std::string body = "csrf=" + token;
    // The length is computed from the body: "csrf=" and a token of 43 characters give 48.
    return text + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The complete reply, byte for byte. A change request that also set a cookie or added any other
// field would fail the comparison.
std::string answer(bool accepted) {
    const std::string body = accepted ? "accepted" : "refused";
    return std::string("HTTP/1.1 ") + (accepted ? "200 OK" : "403 Forbidden") +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// origin is the text as the log shows it, so a case with control bytes has to pass the escaped
// form.
std::string from_origin(const std::string &method, const std::string &origin, const std::string &cause) {
    return "[SECURITY] csrf_valid: Refused a " + method + " from origin '" + origin + "': " + cause + ".\n";
}

// Used when the request has a Referer and no Origin. Only scheme, host and port of the Referer are
// expected in the line, so its path and query stay out of the log.
std::string from_referer(const std::string &method, const std::string &origin, const std::string &cause) {
    return "[SECURITY] csrf_valid: Refused a " + method + " whose Referer names origin '" + origin +
           "' (no Origin field): " + cause + ".\n";
}

// Takes the Host field as the request sent it, with its port only if one was written there.
std::string for_host(const std::string &host) { return "the request is for host '" + host + "'"; }

// A cause of its own: in the HTTPS mode an http origin is refused with this text even where its
// host and port match the request.
const std::string kNotHttps = "the HTTPS mode accepts only https origins";
const std::string kNoHost = "the request has no Host field";

struct OriginCase {
    std::string label;
    std::string method;
    std::string host;    // the Host field; empty: none
    std::string fields;  // Origin and Referer lines
    bool accepted;
    // Everything the server writes to stderr for this request; empty means that it must write
    // nothing.
    std::string line;
};

// Each case sends the site's own valid cookie and token, so a refusal can only come from the
// Origin, Referer and Host fields.
void expect_cases(const Site &site, const std::vector<OriginCase> &cases) {
    // Another cookie goes first, so the CSRF cookie has to be found by name and not by position.
    const std::string cookie_field = "theme=dark; " + site.cookie_name + "=" + site.cookie;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const ServerProcess::Exchange result =
            site.server.exchange(request(c.method, c.host, c.fields, cookie_field, site.token));
        EXPECT_EQ(result.reply, answer(c.accepted));
        EXPECT_EQ(result.err, c.line);
    }
}

// origin("") yields an Origin field that is present and empty. That is refused, while a case with
// no fields at all leaves the decision to the token.
std::string origin(const std::string &value) { return "Origin: " + value + "\r\n"; }
std::string referer(const std::string &value) { return "Referer: " + value + "\r\n"; }

TEST(CsrfOrigin, AnUnsafeRequestMustComeFromTheRequestsOwnHost) {
    const Site site(false);
    ASSERT_TRUE(site.server.started());
    ASSERT_EQ(site.token.size(), kTokenLength);
    const std::string &host = site.host;
    const std::string port = std::to_string(site.server.port());
    const std::string own = "http://" + host;
    // Port 1, or 2 if the server itself listens on 1, so it differs from the server's port in
    // every run.
    const std::string other_port = "http://127.0.0.1:" + std::to_string(site.server.port() == 1 ? 2 : 1);
    const std::vector<OriginCase> cases = {
        {"neither field: the token decides", "POST", host, "", true, ""},
        {"the own origin", "POST", host, origin(own), true, ""},
        {"the own origin, scheme and host in other cases", "POST", host, origin("HTTP://127.0.0.1:" + port), true, ""},
        {"a host name in any case", "POST", "Shelf.Test:" + port, origin("http://shelf.TEST:" + port), true, ""},
        {"the default port written out in Origin", "POST", "shelf.test", origin("http://shelf.test:80"), true, ""},
        {"the default port written out in Host", "POST", "shelf.test:80", origin("http://shelf.test"), true, ""},
        {"an https page of the same host: the mode is off", "POST", host, origin("https://" + host), true, ""},
        {"https without a port is port 443", "POST", "shelf.test", origin("https://shelf.test"), true, ""},
        {"the own page as Referer", "POST", host, referer(own + "/form?x=1"), true, ""},
        {"Origin decides over Referer", "POST", host, origin(own) + referer(std::string(kEvil) + "/"), true, ""},
        {"a safe method is not checked", "GET", host, origin(kEvil), true, ""},
        {"another host", "POST", host, origin(kEvil), false, from_origin("POST", kEvil, for_host(host))},
        {"another port", "POST", host, origin(other_port), false, from_origin("POST", other_port, for_host(host))},
        {"the opaque origin", "POST", host, origin("null"), false, from_origin("POST", "null", for_host(host))},
        {"https on port 80 is another port", "POST", "shelf.test:80", origin("https://shelf.test"), false,
         from_origin("POST", "https://shelf.test", for_host("shelf.test:80"))},
        {"a sibling subdomain", "POST", "shelf.test", origin("http://evil.shelf.test"), false,
         from_origin("POST", "http://evil.shelf.test", for_host("shelf.test"))},
        {"another scheme than http or https", "POST", host, origin("ftp://" + host), false,
         from_origin("POST", "ftp://" + host, for_host(host))},
        {"user information is no origin", "POST", host, origin("http://a@" + host), false,
         from_origin("POST", "http://a@" + host, for_host(host))},
        {"a path is no origin", "POST", host, origin(own + "/"), false, from_origin("POST", own + "/", for_host(host))},
        {"an empty Origin field", "POST", host, origin(""), false, from_origin("POST", "", for_host(host))},
        {"control bytes are escaped", "POST", host, origin("http://a\x01\\b"), false,
         from_origin("POST", "http://a\\x01\\x5Cb", for_host(host))},
        {"a Referer of another origin: only its origin is named", "POST", host,
         referer(std::string(kEvil) + "/attack?secret=1"), false, from_referer("POST", kEvil, for_host(host))},
        {"a Referer without a scheme", "POST", host, referer("about:blank"), false,
         from_referer("POST", "about:blank", for_host(host))},
        {"PUT is checked", "PUT", host, origin(kEvil), false, from_origin("PUT", kEvil, for_host(host))},
        {"DELETE is checked", "DELETE", host, origin(kEvil), false, from_origin("DELETE", kEvil, for_host(host))},
        {"PATCH is checked", "PATCH", host, origin(kEvil), false, from_origin("PATCH", kEvil, for_host(host))},
        {"an Origin without a Host field", "POST", "", origin(own), false, from_origin("POST", own, kNoHost)},
    };
    expect_cases(site, cases);
}

TEST(CsrfOrigin, TheHttpsModeWantsHttpsOrigins) {
    const Site site(true);
    ASSERT_TRUE(site.server.started());
    ASSERT_EQ(site.token.size(), kTokenLength);
    const std::string &host = site.host;
    const std::vector<OriginCase> cases = {
        {"neither field: the token decides", "POST", host, "", true, ""},
        {"the own https origin", "POST", host, origin("https://" + host), true, ""},
        {"Host without a port is port 443", "POST", "shelf.test", origin("https://shelf.test:443"), true, ""},
        {"the own https page as Referer", "POST", host, referer("https://" + host + "/form"), true, ""},
        {"the own host over plain http", "POST", host, origin("http://" + host), false,
         from_origin("POST", "http://" + host, kNotHttps)},
        {"a plain http Referer", "POST", host, referer("http://" + host + "/form"), false,
         from_referer("POST", "http://" + host, kNotHttps)},
        {"another https host", "POST", host, origin("https://evil.test"), false,
         from_origin("POST", "https://evil.test", for_host(host))},
        {"http on port 443 is still http", "POST", "shelf.test", origin("http://shelf.test:443"), false,
         from_origin("POST", "http://shelf.test:443", kNotHttps)},
        {"the opaque origin", "POST", host, origin("null"), false, from_origin("POST", "null", for_host(host))},
    };
    expect_cases(site, cases);

    // The cookie of the mode off is another cookie: it is not read.
    const ServerProcess::Exchange plain =
        site.server.exchange(request("POST", host, "", "parvel_csrf=" + site.cookie, site.token));
    // The value is valid and there is no Origin or Referer, so the cookie's name alone causes this
    // refusal. It counts as a missing cookie and writes no line.
    EXPECT_EQ(plain.reply, answer(false));
    EXPECT_EQ(plain.err, "");
}

// A sibling (or another port) fetched a cookie and token of its own and
// planted the cookie with a longer Path, so the browser sends it first.
TEST(CsrfOrigin, ARequestWithASecondCsrfCookieIsRefused) {
    for (const bool https : {false, true}) {
        SCOPED_TRACE(https ? "HTTPS mode" : "plain");
        const Site victim(https);
        const Site attacker(https);  // another server: another random text, the same secret
        ASSERT_TRUE(victim.server.started() && attacker.server.started());
        const std::string name = victim.cookie_name;
        const std::string planted = name + "=" + attacker.cookie + "; " + name + "=" + victim.cookie;
        // The line states the number of cookies found; every case that expects it sends exactly
        // two.
        const std::string line =
            "[SECURITY] csrf_valid: Refused a POST that carries 2 '" + name + "' cookies: the site sets one, the "
            "others may be planted.\n";
        // No case sends an Origin or Referer, so only cookies and token decide. The first row
        // shows that a single cookie passes. The same cookie sent twice shows that the count
        // decides and not a difference in value. The last row shows that a token signed with the
        // same secret still has to belong to the cookie beside it, and that such a mismatch is
        // refused without a line.
        const struct {
            std::string label, cookie_field, token;
            bool accepted;
            std::string line;
        } cases[] = {
            {"the victim's own cookie and token", name + "=" + victim.cookie, victim.token, true, ""},
            {"the planted cookie first, its token", planted, attacker.token, false, line},
            {"the planted cookie first, the victim's token", planted, victim.token, false, line},
            {"the same cookie twice", name + "=" + victim.cookie + "; " + name + "=" + victim.cookie, victim.token,
             false, line},
            {"without the plant, the attacker's token", name + "=" + victim.cookie, attacker.token, false, ""},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.label);
            // All requests go to the victim; the attacker's server only supplied its cookie and
            // token.
            const ServerProcess::Exchange result =
                victim.server.exchange(request("POST", victim.host, "", c.cookie_field, c.token));
            EXPECT_EQ(result.reply, answer(c.accepted));
            EXPECT_EQ(result.err, c.line);
        }
    }
}

// ---- The mode's cookie and its switch ----------------------------------------

// The CSRF cookie line csrf_token queues in a request without cookies.
std::string queued_cookie_line() {
    // Runs in the test's own process. The pair and the published request have to live until the
    // headers are built, since csrf_token works on the current request.
    parvel_test::SocketPair pair;
    const std::string request = "GET /form HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const parvel_test::PublishedRequest scope(pair.ours(), request);
    std::free(csrf_token());
    char block[4096];
    build_cookie_headers(block, sizeof block);
    std::string line = block;
    // The signed value differs from call to call.
    const size_t value = line.find('=') + 1;
    // "parvel_csrf=abc; Max-Age" becomes "parvel_csrf=; Max-Age". If no cookie was queued, find
    // gives npos, value wraps to 0 and the empty line stays empty, so the caller's comparison
    // fails in the ordinary way.
    return line.erase(value, line.find(';') - value);
}

// Mode, secret and cookie queue belong to the whole process here, not to a server child. They are
// reset before each test, and after it so that later tests do not inherit them.
class HttpsMode : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        unsetenv("PARVEL_HTTPS");
        // Unsetting the variable is not enough, because the mode is remembered once it has been
        // read.
        forget_https_mode();
        forget_signing_secret();
        // A cookie left in the queue would show up as an extra line in the next block of headers.
        empty_cookie_queue();
        ASSERT_EQ(parvel_set_secret(kSecret, sizeof kSecret - 1), 0);
    }
};

// The expected line after queued_cookie_line has cut out the value. 604800 seconds are 7 days of
// 86400.
const std::string kPlainLine = "Set-Cookie: parvel_csrf=; Max-Age=604800; Path=/; HttpOnly; SameSite=Lax\r\n";
// Browsers accept a name with the __Host- prefix only together with Secure, Path=/ and no Domain,
// so prefix and attributes have to change together.
const std::string kHostLine =
    "Set-Cookie: __Host-parvel_csrf=; Max-Age=604800; Path=/; HttpOnly; Secure; SameSite=Lax\r\n";

TEST_F(HttpsMode, TheVariableOrACallSwitchesTheLibrarysCookies) {
    const struct {
        const char *variable;  // nullptr: unset
        // nullopt means that parvel_set_https is not called and the variable alone decides.
        std::optional<bool> call;
        std::string cookie_line, err;
    } cases[] = {
        {nullptr, std::nullopt, kPlainLine, ""},
        {"1", std::nullopt, kHostLine, ""},
        {"0", std::nullopt, kPlainLine, ""},
        {"", std::nullopt, kPlainLine, ""},
        {"1", false, kPlainLine, ""},
        {nullptr, true, kHostLine, ""},
        {"yes\n", std::nullopt, kPlainLine,
         "[WARNING] csrf_token: Ignored PARVEL_HTTPS='yes\\x0A': 1 turns the HTTPS mode on, 0 leaves it off; it "
         "stays off.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.variable != nullptr ? c.variable : "(unset)");
        // Needed for every row, or the mode remembered from the row before would hide this row's
        // variable.
        reset();
        if (c.variable != nullptr) setenv("PARVEL_HTTPS", c.variable, 1);
        // Called after the variable is set: the row with "1" and false shows that the call wins.
        if (c.call) parvel_set_https(*c.call);
        std::string line;
        // The capture has to enclose csrf_token, because the variable is first read there and a
        // bad value is reported at that moment.
        EXPECT_EQ(capture_stderr([&] { line = queued_cookie_line(); }), c.err);
        EXPECT_EQ(line, c.cookie_line);
    }
    // Read once: a later change of the variable changes nothing.
    reset();
    setenv("PARVEL_HTTPS", "1", 1);
    EXPECT_EQ(queued_cookie_line(), kHostLine);
    setenv("PARVEL_HTTPS", "0", 1);
    // No reset between the two calls: it would forget the mode and make the new value count.
    EXPECT_EQ(queued_cookie_line(), kHostLine);
}

TEST_F(HttpsMode, TheLibrarysCookieNameAndAttributesFollowTheMode) {
    parvel_set_https(false);
    LibraryCookie cookie = library_cookie("parvel_session", 3600, "test");
    EXPECT_STREQ(cookie.name, "parvel_session");
    EXPECT_STREQ(cookie.options.path, "/");
    EXPECT_TRUE(cookie.options.http_only);
    EXPECT_FALSE(cookie.options.secure);
    EXPECT_EQ(cookie.options.same_site, COOKIE_SAME_SITE_LAX);
    EXPECT_TRUE(cookie.options.has_max_age);
    EXPECT_EQ(cookie.options.max_age, 3600);
    // A Domain attribute would make browsers reject the cookie under its __Host- name.
    EXPECT_EQ(cookie.options.domain, nullptr);
    parvel_set_https(true);
    // A second call switches the mode at once, without forget_https_mode in between.
    cookie = library_cookie("parvel_session", 60, "test");
    EXPECT_STREQ(cookie.name, "__Host-parvel_session");
    EXPECT_TRUE(cookie.options.secure);
    EXPECT_EQ(cookie.options.max_age, 60);
    // The longest base name that fits with the prefix.
    EXPECT_EQ(std::string(library_cookie(std::string(70, 'n').c_str(), 1, "test").name),
              "__Host-" + std::string(56, 'n'));
}

}  // namespace
