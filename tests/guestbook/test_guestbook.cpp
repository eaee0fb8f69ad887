// The guestbook example end to end: its executable runs with its four
// workers as a child process from its own folder, its database in a
// temporary folder, and real clients (and nginx, when installed) talk to it
// over loopback. One test per task: signing, the JSON endpoint, the pages of
// entries, the login and the admin page, deletes, the messages after each
// form, the error pages, the workers, and all of them behind nginx.
#include "answers.h"
#include "program_process.h"
#include "test_support.h"

#include <parvel.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace parvel_test;
using namespace std::chrono_literals;

constexpr int kWorkers = 4;
const std::string kPassword = "correct horse";
const std::string kPasswordInForm = "correct+horse";
const std::string kPageFields =
    "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\nCache-Control: no-store\r\n";
const std::string kFormType = "application/x-www-form-urlencoded";
// The session a form's answer leaves (a message waiting, the admin signed in),
// re-issued by the page that shows its message.
const std::string kSessionCookie =
    "Set-Cookie: parvel_session=SIGNED; Max-Age=604800; Path=/; HttpOnly; SameSite=Lax\r\n";
// Every page starts with this, then the header's links: the admin's once signed in.
const std::string kPageStart =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\">\n<title>Guestbook</title>\n<link rel=\"stylesheet\" "
    "href=\"/static/style.css\">\n</head>\n<body>\n<header><a href=\"/\">Guestbook</a> ";
const std::string kVisitorLinks = "<a href=\"/login\">Sign in</a></header>\n<main>\n";
const std::string kAdminLinks = "<a href=\"/admin\">Admin</a></header>\n<main>\n";

// The guestbook on a port of its own, with a database no other test uses.
class Guestbook {
public:
    // The lambda keeps this, so the object has to stay where it was built. It reads database_ when
    // it is called, which works because process_ is the last member to be initialised.
    Guestbook()
        : process_(settings(), [this](int port) { return std::vector<std::string>{std::to_string(port), database_}; }) {}

    bool started() const { return process_.started(); }
    int port() const { return process_.port(); }
    std::string out() const { return process_.out(); }
    std::string err() const { return process_.err(); }
    std::vector<pid_t> workers() const { return process_.children(); }
    // Gives a wait status, to be read with WIFEXITED and WEXITSTATUS, and not a plain exit code.
    int stop() { return process_.stop(); }
    pid_t pid() const { return process_.pid(); }

    // The guestbook with the environment given (the secret and a password by default).
    explicit Guestbook(std::vector<std::string> environment)
        : process_(settings(std::move(environment)),
                   [this](int port) { return std::vector<std::string>{std::to_string(port), database_}; }) {}

    // The guestbook's settings: what it needs from the environment, unless
    // environment replaces it.
    static ProgramSettings settings(std::vector<std::string> environment = {
                                        "PARVEL_SECRET=a secret of thirty-two bytes or more", "GUESTBOOK_PASSWORD=" + kPassword}) {
        ProgramSettings settings;
        settings.program = GUESTBOOK_BIN;
        settings.cwd = GUESTBOOK_ROOT;
        // The bare names go first and the NAME=value pairs follow. With an empty argument only the
        // bare names are left, which the start test uses for the case where neither variable is
        // set.
        settings.environment = {"PARVEL_SECRET", "GUESTBOOK_PASSWORD"};
        settings.environment.insert(settings.environment.end(), environment.begin(), environment.end());
        settings.banners = kWorkers;
        return settings;
    }

private:

    // The order of these three members is a rule: the path is built from the folder and the
    // process needs the path. Destruction runs the other way, so the process object goes before
    // the folder it writes to.
    TempDir data_;
    std::string database_ = data_.path() + "/guestbook.db";
    ProgramProcess process_;
};

// The fields must already be form-encoded, as they are joined unchanged. For a token T, "name=A"
// gives "csrf=T&name=A", and empty fields give "csrf=T" with no trailing ampersand.
std::string with_token(const Browser &browser, const std::string &fields) {
    return "csrf=" + browser.token + (fields.empty() ? "" : "&" + fields);
}

// Signs the guestbook through the form of a fresh page.
Reply sign(int port, Browser &browser, const std::string &fields) {
    // The page has to be fetched before the body is built, because with_token reads the token the
    // browser holds at that moment.
    browser.get(port, "/");
    return browser.post(port, "/sign", with_token(browser, fields));
}

// The password goes into the body as given, so callers pass it form-encoded, as kPasswordInForm
// is.
Reply sign_in(int port, Browser &browser, const std::string &password) {
    browser.get(port, "/login");
    return browser.post(port, "/login", with_token(browser, "password=" + password));
}

// Builds the whole expected head for an exact comparison. Any cookie lines must be complete, each
// with its CRLF, and they sit between Location and Content-Length.
std::string see_other(const std::string &location, const std::string &cookie_lines = "") {
    return "HTTP/1.1 303 See Other\r\nLocation: " + location + "\r\n" + cookie_lines +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// Every byte but letters and digits as %XX, as a form sends it.
std::string form_encoded(const std::string &text) {
    std::string out;
    for (const unsigned char c : text) {
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", c);
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(escape);
    }
    return out;
}

// queued_lines: the cookies, or the Allow field of a 405, before the page's own fields.
std::string page_head(const std::string &status, size_t length, const std::string &queued_lines = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: " +
           std::to_string(length) + "\r\n" + queued_lines + kPageFields + "Connection: close\r\n\r\n";
}

// The guestbook's error page of status with its message (HTML-escaped), whole.
std::string error_page(const std::string &status, const std::string &message, bool admin = false,
                       const std::string &queued_lines = "") {
    const std::string body = kPageStart + (admin ? kAdminLinks : kVisitorLinks) + "<p class=\"error\" role=\"alert\">" +
                             message + "</p>\n</main>\n</body>\n</html>\n\n";
    return page_head(status, body.size(), queued_lines) + body;
}

// Signed values differ from run to run, so each is swapped for a fixed word before heads are
// compared: "session=abc-1;" becomes "session=SIGNED;". The pattern needs at least one character
// of value, so an emptied cookie such as "session=;" stays as it is and can still be told apart.
std::string signed_values_hidden(const std::string &head) {
    return std::regex_replace(head, std::regex("(Set-Cookie: [a-z_]+=)[A-Za-z0-9_-]+;"), "$1SIGNED;");
}

nlohmann::json entries(int port) {
    Browser client;
    const Reply reply = client.get(port, "/api/entries");
    EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 200 OK\r\n")) << reply.head;
    EXPECT_NE(reply.head.find("\r\nContent-Type: application/json; charset=UTF-8\r\n"), std::string::npos) << reply.head;
    EXPECT_NE(reply.head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << reply.head;
    return nlohmann::json::parse(reply.body)["entries"];
}

// Counts copies, not bytes: 500 times "%C3%A9" is 3000 bytes in the form, 1000 bytes once decoded
// and 500 characters.
std::string repeat(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

const std::string kTokenMessage = "The form&apos;s token is missing or stale: reload the page and send it again.";

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A guestbook with its four workers, started anew for each test.
class GuestbookTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so tests may assume a started
    // guestbook. Its database is new each time, which is why they can count on ids starting at 1.
    void SetUp() override { ASSERT_TRUE(book_.started()) << book_.err(); }
    Guestbook book_;
};

// An entry joins the page escaped and trimmed, its line breaks kept, 500
// characters of it through the template whole, newest first; the JSON
// endpoint lists it as it was kept. Every page sets the CSP and no-store
// fields; a page of few entries links to no other.
TEST_F(GuestbookTest, SigningAddsAnEntryShownEscapedAndListedAsJson) {
    Browser browser;
    const Reply first = browser.get(book_.port(), "/");
    EXPECT_EQ(signed_values_hidden(first.head),
              page_head("200 OK", first.body.size(),
                        "Set-Cookie: parvel_csrf=SIGNED; Max-Age=604800; Path=/; HttpOnly; SameSite=Lax\r\n"));
    EXPECT_NE(first.body.find("<p>No entries yet: be the first to sign.</p>"), std::string::npos);

    const std::string long_message = repeat("\u00e9", 500);
    const Reply signed_once = sign(book_.port(), browser, "name=+Ada+%3Cb%3E%09&message=Hello%0D%0Aworld+%26+more%0D%0A");
    EXPECT_EQ(signed_values_hidden(signed_once.head), see_other("/", kSessionCookie));
    ASSERT_EQ(signed_values_hidden(sign(book_.port(), browser, "name=Zo%C3%AB&message=" + repeat("%C3%A9", 500)).head),
              see_other("/", kSessionCookie));
    const Reply page = browser.get(book_.port(), "/");
    EXPECT_EQ(signed_values_hidden(page.head), page_head("200 OK", page.body.size(), kSessionCookie));
    const size_t newest = page.body.find("<h2>Zo\u00eb</h2>\n  <p class=\"message\">" + long_message + "</p>");
    const size_t older = page.body.find("<h2>Ada &lt;b&gt;</h2>\n  <p class=\"message\">Hello\r\nworld &amp; more</p>");
    EXPECT_NE(newest, std::string::npos) << page.body;
    EXPECT_NE(older, std::string::npos) << page.body;
    EXPECT_LT(newest, older);
    EXPECT_EQ(page.body.find("No entries yet"), std::string::npos);
    EXPECT_EQ(page.body.find("/delete"), std::string::npos);  // no delete button for a visitor
    EXPECT_EQ(page.body.find("class=\"pages\""), std::string::npos);

    const nlohmann::json list = entries(book_.port());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], 2);
    EXPECT_EQ(list[0]["message"], long_message);
    EXPECT_EQ(list[1]["id"], 1);
    EXPECT_EQ(list[1]["name"], "Ada <b>");
    EXPECT_EQ(list[1]["message"], "Hello\r\nworld & more");
    EXPECT_TRUE(std::regex_match(list[1]["created"].get<std::string>(),
                                 std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}")));
    EXPECT_EQ(book_.err().find("render_template"), std::string::npos) << book_.err();
}

// A refused entry comes back in the form with the error, what was typed shown
// back when it is UTF-8 text (a long message whole); nothing is stored.
TEST_F(GuestbookTest, RefusedEntriesSayWhyAndStoreNothing) {
    const std::string error = "<p class=\"error\" role=\"alert\">Give a name of 1 to 60 characters and a message of 1 "
                              "to 500, as text.</p>";
    const struct {
        std::string fields;
        std::string name_shown;
        std::string message_shown;
    } cases[] = {
        {"name=&message=Hi", "", "Hi"},
        {"name=+%09+&message=Hi", " \t ", "Hi"},
        {"message=Hi", "", "Hi"},
        {"name=" + repeat("a", 61) + "&message=Hi", repeat("a", 61), "Hi"},
        {"name=Ann&message=", "Ann", ""},
        {"name=Ann&message=" + repeat("%C3%A9", 501), "Ann", repeat("\u00e9", 501)},
        {"name=Ann&message=%FF%FE", "Ann", ""},
        {"name=Ann&message=%ED%A0%80", "Ann", ""},
        {"name=A%0Ab&message=Hi", "A\nb", "Hi"},
        {"name=Ann&message=a%09b", "Ann", "a\tb"},
        {"name=Ann&message=a%7Fb", "Ann", "a\x7f" "b"},
    };
    Browser browser;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fields);
        const Reply answer = sign(book_.port(), browser, c.fields);
        EXPECT_EQ(answer.head, page_head("400 Bad Request", answer.body.size()));
        EXPECT_NE(answer.body.find(error), std::string::npos);
        EXPECT_NE(answer.body.find("<input name=\"name\" value=\"" + c.name_shown + "\""), std::string::npos);
        EXPECT_NE(answer.body.find("required>" + c.message_shown + "</textarea>"), std::string::npos);
    }
    EXPECT_EQ(entries(book_.port()), nlohmann::json::array());
}

// The protection checks every form's token before its handler runs: a form
// without this browser's token gets the 403 page and a [SECURITY] line, and a
// body beyond 1 MiB the 413 page before any token is looked at. Nothing is stored.
TEST_F(GuestbookTest, TheProtectionRefusesFormsBeforeTheirHandler) {
    Browser browser;
    Browser stranger;
    browser.get(book_.port(), "/");
    stranger.get(book_.port(), "/");
    for (const std::string &body : {std::string("name=Ann&message=Hi"), "csrf=" + stranger.token + "&name=Ann&message=Hi",
                                    std::string("csrf=&name=Ann&message=Hi"), "csrf=" + browser.token + "x&name=Ann"}) {
        SCOPED_TRACE(body);
        const Reply refused = browser.post(book_.port(), "/sign", body);
        EXPECT_EQ(refused.head + refused.body, error_page("403 Forbidden", kTokenMessage));
    }
    EXPECT_NE(book_.err().find("[SECURITY] request_passes_protection: Refused method 'POST' for path '/sign': no CSRF "
                               "token (form field \"csrf\" or header field X-CSRF-Token). Sending 403 Forbidden.\n"),
              std::string::npos)
        << book_.err();
    EXPECT_NE(book_.err().find("[SECURITY] request_passes_protection: Refused method 'POST' for path '/sign': its CSRF "
                               "token is not valid. Sending 403 Forbidden.\n"),
              std::string::npos);

    const Reply large = split_reply(http_exchange(
        book_.port(), "POST /sign HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kFormType +
                          "\r\nContent-Length: 1048577\r\n\r\nname=Ann&message=Hi"));
    EXPECT_EQ(large.head + large.body, error_page("413 Content Too Large", "The form is too large."));
    EXPECT_NE(book_.err().find("[ERROR] request_passes_protection: Body of 1048577 bytes exceeds the limit of 1048576 "
                               "bytes.\n"),
              std::string::npos)
        << book_.err();
    EXPECT_EQ(entries(book_.port()), nlohmann::json::array());
}

// The guestbook's own page for each answer the library would make, with its
// status: no such page, another method (with Allow), a path with "..", a
// body that cannot be read.
TEST_F(GuestbookTest, ErrorPagesAreTheGuestbooksOwn) {
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", error_page("404 Not Found", "There is no such page.")},
        {"GET /static/missing.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         error_page("404 Not Found", "There is no such page.")},
        {"GET /sign HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         error_page("405 Method Not Allowed", "This address takes POST requests only.", false, "Allow: POST\r\n")},
        {"DELETE /admin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         error_page("405 Method Not Allowed", "This address takes GET, HEAD requests only.", false,
                    "Allow: GET, HEAD\r\n")},
        {"GET /static/../guestbook.c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         error_page("403 Forbidden", "That path is not served.")},
        {"POST /sign HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kFormType +
             "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nname=Ann\r\n0\r\n\r\n",
         error_page("400 Bad Request", "The form could not be read.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        const Reply reply = split_reply(http_exchange(book_.port(), c.request));
        EXPECT_EQ(reply.head + reply.body, c.answer);
    }
    // HEAD gets the page's header alone.
    const Reply head = split_reply(http_exchange(book_.port(), "HEAD /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string page = error_page("404 Not Found", "There is no such page.");
    EXPECT_EQ(head.head + head.body, page.substr(0, page.find("\r\n\r\n") + 4));
}

// Twenty entries a page, newest first: "newer" and "older" link to the pages
// that exist, and a page number is plain digits, 1 to 999999; past the last
// page is the 404 page, anything else the 400 page.
TEST_F(GuestbookTest, EntriesComeInPagesOfTwenty) {
    constexpr int kEntries = 45;
    Browser browser;
    for (int i = 1; i <= kEntries; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(sign(book_.port(), browser, "name=N" + std::to_string(i) + "&message=Hi")
                        .head.starts_with("HTTP/1.1 303 See Other\r\n"));
    }
    const struct {
        std::string target;
        int newest;
        int oldest;
        std::string links;
    } pages[] = {
        {"/", 45, 26, "<nav class=\"pages\"><a rel=\"next\" href=\"/?page=2\">older</a></nav>\n"},
        {"/?page=1", 45, 26, "<nav class=\"pages\"><a rel=\"next\" href=\"/?page=2\">older</a></nav>\n"},
        {"/?page=2", 25, 6,
         "<nav class=\"pages\"><a rel=\"prev\" href=\"/\">newer</a><a rel=\"next\" href=\"/?page=3\">older</a></nav>\n"},
        {"/?page=3", 5, 1, "<nav class=\"pages\"><a rel=\"prev\" href=\"/?page=2\">newer</a></nav>\n"},
    };
    for (const auto &p : pages) {
        SCOPED_TRACE(p.target);
        const Reply reply = browser.get(book_.port(), p.target);
        ASSERT_TRUE(reply.head.starts_with("HTTP/1.1 200 OK\r\n")) << reply.head;
        EXPECT_EQ(count_of(reply.body, "<article class=\"entry\">"), static_cast<size_t>(p.newest - p.oldest + 1));
        const size_t newest = reply.body.find("<h2>N" + std::to_string(p.newest) + "</h2>");
        const size_t oldest = reply.body.find("<h2>N" + std::to_string(p.oldest) + "</h2>");
        EXPECT_NE(newest, std::string::npos);
        EXPECT_LT(newest, oldest);
        EXPECT_EQ(reply.body.find("<article"), reply.body.rfind("<article", newest));
        EXPECT_EQ(reply.body.rfind("<article"), reply.body.rfind("<article", oldest));
        EXPECT_NE(reply.body.find("</article>\n" + p.links + "</main>"), std::string::npos) << reply.body;
    }
    for (const std::string past : {"4", "999999"}) {
        SCOPED_TRACE(past);
        const Reply reply = browser.get(book_.port(), "/?page=" + past);
        EXPECT_EQ(reply.head + reply.body, error_page("404 Not Found", "There is no such page."));
    }
    for (const std::string junk : {"", "0", "00", "01", "-1", "%2B1", "+1", "1.5", "1e3", "2x", "x", "1000000",
                                   "99999999999999999999", "%202", "2%20", "%00"}) {
        SCOPED_TRACE(junk);
        const Reply reply = browser.get(book_.port(), "/?page=" + junk);
        EXPECT_EQ(reply.head + reply.body,
                  error_page("400 Bad Request", "A page number is a whole number from 1 to 999999."));
    }

    Browser admin;
    ASSERT_TRUE(sign_in(book_.port(), admin, kPasswordInForm).head.starts_with("HTTP/1.1 303 See Other\r\n"));
    const Reply admin_page = admin.get(book_.port(), "/admin?page=2");
    EXPECT_EQ(count_of(admin_page.body, "/delete\">"), 20u);
    EXPECT_NE(admin_page.body.find("<nav class=\"pages\"><a rel=\"prev\" href=\"/admin\">newer</a><a rel=\"next\" "
                                   "href=\"/admin?page=3\">older</a></nav>\n"),
              std::string::npos)
        << admin_page.body;
}

// The admin page needs the session that the right password gives; a wrong
// password gets the login form again with 403, and a tampered cookie is no
// session. Signing out ends the session on the server: a copy of its cookie
// no longer signs in, and a visitor's sign-out leaves the admin's alone.
TEST_F(GuestbookTest, TheAdminSignsInWithThePassword) {
    const std::string password = kPasswordInForm;
    Browser admin;
    EXPECT_EQ(admin.get(book_.port(), "/admin").head, see_other("/login"));
    for (const std::string &wrong : {std::string("nope"), std::string(), std::string("correct"), password + "x",
                                     std::string("correct%20horse%20")}) {
        SCOPED_TRACE(wrong);
        const Reply refused = sign_in(book_.port(), admin, wrong);
        EXPECT_EQ(refused.head, page_head("403 Forbidden", refused.body.size()));
        EXPECT_NE(refused.body.find("<p class=\"error\" role=\"alert\">Wrong password.</p>"), std::string::npos);
    }
    const Reply no_field = admin.post(book_.port(), "/login", with_token(admin, ""));
    EXPECT_EQ(no_field.head, page_head("403 Forbidden", no_field.body.size()));
    const Reply right = sign_in(book_.port(), admin, password);
    EXPECT_EQ(signed_values_hidden(right.head), see_other("/admin", kSessionCookie));
    const Reply page = admin.get(book_.port(), "/admin");
    EXPECT_EQ(signed_values_hidden(page.head), page_head("200 OK", page.body.size(), kSessionCookie));
    EXPECT_TRUE(page.body.starts_with(kPageStart + kAdminLinks)) << page.body;
    EXPECT_NE(page.body.find("<h1>Admin</h1>\n<p>No entries.</p>"), std::string::npos);

    Browser tampered = admin;
    std::string &session = tampered.cookies.at("parvel_session");
    session[session.size() / 2] = session[session.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(tampered.get(book_.port(), "/admin").head, see_other("/login"));
    Browser plain;
    plain.cookies["parvel_session"] = "admin";
    EXPECT_EQ(plain.get(book_.port(), "/admin").head, see_other("/login"));

    Browser visitor;
    visitor.get(book_.port(), "/");
    EXPECT_EQ(signed_values_hidden(visitor.post(book_.port(), "/logout", with_token(visitor, "")).head),
              see_other("/", kSessionCookie));
    EXPECT_TRUE(admin.get(book_.port(), "/admin").head.starts_with("HTTP/1.1 200 OK\r\n"));

    const Browser copy = admin;
    EXPECT_EQ(signed_values_hidden(admin.post(book_.port(), "/logout", with_token(admin, "")).head),
              see_other("/", kSessionCookie));
    EXPECT_EQ(admin.get(book_.port(), "/admin").head, see_other("/login"));
    Browser thief = copy;
    EXPECT_EQ(thief.get(book_.port(), "/admin").head, see_other("/login"));
    ASSERT_TRUE(sign_in(book_.port(), admin, password).head.starts_with("HTTP/1.1 303 See Other\r\n"));
    EXPECT_TRUE(admin.get(book_.port(), "/admin").head.starts_with("HTTP/1.1 200 OK\r\n"));
}

// Each form leaves a message for the page its answer leads to, shown there
// once: signing, signing in, deleting and signing out.
TEST_F(GuestbookTest, EachFormLeavesAMessageShownOnce) {
    const auto message = [](const std::string &text) {
        return "<main>\n<p class=\"flash success\" role=\"status\">" + text + "</p>\n";
    };
    Browser browser;
    ASSERT_TRUE(sign(book_.port(), browser, "name=Ann&message=Hi").head.starts_with("HTTP/1.1 303 See Other\r\n"));
    const Reply shown = browser.get(book_.port(), "/");
    EXPECT_NE(shown.body.find(message("Thank you for signing.") + "<h1>Sign the guestbook</h1>"), std::string::npos)
        << shown.body;
    EXPECT_EQ(signed_values_hidden(shown.head), page_head("200 OK", shown.body.size(), kSessionCookie));
    const Reply again = browser.get(book_.port(), "/");
    EXPECT_EQ(again.head, page_head("200 OK", again.body.size()));
    EXPECT_EQ(again.body.find("class=\"flash"), std::string::npos);

    const struct {
        std::string path;
        std::string fields;
        std::string shown_at;
        std::string text;
    } forms[] = {
        {"/login", "password=" + kPasswordInForm, "/admin", "Signed in."},
        {"/entries/1/delete", "", "/admin", "The entry is deleted."},
        {"/logout", "", "/", "Signed out."},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(f.path);
        ASSERT_TRUE(browser.post(book_.port(), f.path, with_token(browser, f.fields))
                        .head.starts_with("HTTP/1.1 303 See Other\r\nLocation: " + f.shown_at + "\r\n"));
        EXPECT_EQ(count_of(browser.get(book_.port(), f.shown_at).body, message(f.text)), 1u);
        EXPECT_EQ(browser.get(book_.port(), f.shown_at).body.find("class=\"flash"), std::string::npos);
    }
}

// The admin's delete buttons remove an entry from the page and the JSON; a
// visitor's form is refused, and a removed id is gone.
TEST_F(GuestbookTest, TheAdminDeletesEntries) {
    Browser visitor;
    for (const std::string name : {"One", "Two"})
        ASSERT_EQ(signed_values_hidden(sign(book_.port(), visitor, "name=" + name + "&message=Hi").head),
                  see_other("/", kSessionCookie));
    const Reply refused = visitor.post(book_.port(), "/entries/1/delete", with_token(visitor, ""));
    EXPECT_EQ(refused.head + refused.body, error_page("403 Forbidden", "Only the admin deletes entries: sign in first."));

    Browser admin;
    ASSERT_TRUE(sign_in(book_.port(), admin, kPasswordInForm).head.starts_with("HTTP/1.1 303 See Other\r\n"));
    const Reply page = admin.get(book_.port(), "/admin");
    for (const std::string id : {"1", "2"}) {
        EXPECT_NE(page.body.find("<form method=\"post\" action=\"/entries/" + id +
                                 "/delete\"><input type=\"hidden\" name=\"csrf\" value=\"" + admin.token +
                                 "\"><button>Delete</button></form>"),
                  std::string::npos)
            << page.body;
    }
    EXPECT_EQ(signed_values_hidden(admin.post(book_.port(), "/entries/1/delete", with_token(admin, "")).head),
              see_other("/admin", kSessionCookie));
    const nlohmann::json left = entries(book_.port());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["name"], "Two");
    for (const std::string id : {"1", "9", "x"}) {
        SCOPED_TRACE(id);
        const Reply missing = admin.post(book_.port(), "/entries/" + id + "/delete", with_token(admin, ""));
        EXPECT_EQ(missing.head + missing.body, error_page("404 Not Found", "No such entry.", true));
    }
    const Reply without_token = admin.post(book_.port(), "/entries/2/delete", "x=1");
    EXPECT_EQ(without_token.head + without_token.body, error_page("403 Forbidden", kTokenMessage, true));
    EXPECT_EQ(entries(book_.port()).size(), 1u);
}

// parvel_run_workers: four workers on the one port, each sharing the file,
// the password (printed once) and the secret; SIGTERM to the parent ends them.
TEST_F(GuestbookTest, FourWorkersShareOnePortAndStopTogether) {
    // Requests spread over the workers by a hash of their addresses.
    constexpr int kRequests = 40;
    const std::vector<pid_t> workers = book_.workers();
    ASSERT_EQ(workers.size(), static_cast<size_t>(kWorkers));
    Browser browser;
    Browser admin;
    ASSERT_TRUE(sign_in(book_.port(), admin, kPasswordInForm).head.starts_with("HTTP/1.1 303 See Other\r\n"));
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(signed_values_hidden(sign(book_.port(), browser, "name=N" + std::to_string(i) + "&message=Hi").head),
                  see_other("/", kSessionCookie));
        ASSERT_EQ(entries(book_.port()).size(), static_cast<size_t>(i + 1));
        ASSERT_TRUE(admin.get(book_.port(), "/admin").head.starts_with("HTTP/1.1 200 OK\r\n"));
    }
    const int status = book_.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const pid_t worker : workers) {
        struct stat gone {};
        EXPECT_NE(stat(("/proc/" + std::to_string(worker)).c_str(), &gone), 0) << worker;
    }
}

// GUESTBOOK_PASSWORD may be an Argon2 hash string in place of the password:
// the password then signs in, and the hash itself is no password.
TEST(GuestbookPassword, MayBeGivenAsItsHash) {
    const std::unique_ptr<char, decltype(&std::free)> hash(parvel_password_hash(kPassword.c_str()), &std::free);
    ASSERT_NE(hash, nullptr);
    Guestbook book({"PARVEL_SECRET=a secret of thirty-two bytes or more", std::string("GUESTBOOK_PASSWORD=") + hash.get()});
    ASSERT_TRUE(book.started()) << book.err();
    Browser admin;
    const Reply with_hash = sign_in(book.port(), admin, form_encoded(hash.get()));
    EXPECT_EQ(with_hash.head, page_head("403 Forbidden", with_hash.body.size()));
    EXPECT_EQ(signed_values_hidden(sign_in(book.port(), admin, kPasswordInForm).head),
              see_other("/admin", kSessionCookie));
    EXPECT_TRUE(admin.get(book.port(), "/admin").head.starts_with("HTTP/1.1 200 OK\r\n"));
}

// Without its secret and password from the environment the guestbook does
// not start: it says what to set. A password that starts as an Argon2 hash
// string does must be one.
TEST(GuestbookStart, NeedsItsSecretAndPassword) {
    const std::string advice = "guestbook: set PARVEL_SECRET (32 bytes or more) and GUESTBOOK_PASSWORD\n";
    const struct {
        std::vector<std::string> environment;
        std::string err;
    } cases[] = {
        {{}, advice},
        {{"PARVEL_SECRET=a secret of thirty-two bytes or more"}, advice},
        {{"GUESTBOOK_PASSWORD=x"}, advice},
        {{"PARVEL_SECRET=a secret of thirty-two bytes or more", "GUESTBOOK_PASSWORD="}, advice},
        {{"PARVEL_SECRET=short", "GUESTBOOK_PASSWORD=x"},
         "[ERROR] parvel_set_secret: Refused a secret of 5 bytes: at least 32 are needed.\n" + advice},
        {{"PARVEL_SECRET=a secret of thirty-two bytes or more", "GUESTBOOK_PASSWORD=$argon2id$v=19$m=65536,t=2,p=1$cut"},
         "[ERROR] parvel_password_verify: Refused a hash that is not an Argon2 hash string.\n"},
    };
    TempDir data;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        std::string err;
        const int status = ProgramProcess::run_to_end(Guestbook::settings(c.environment),
                                                      {"8080", data.path() + "/guestbook.db"}, nullptr, &err);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(err, c.err);
    }
}

// nginx as the front, configured as docs/deploy.md shows: every task works
// through it, and a body beyond its 1m is refused at the edge.
class Nginx {
public:
    // The port is chosen first because configuration writes it into the file. A failed start is
    // not reported here: ready returns false and output tells why.
    Nginx(int upstream_port, const std::string &binary) : port_(free_loopback_port()) {
        const std::string conf = work_.write("nginx.conf", configuration(upstream_port));
        // Both buffers are emptied before the fork, so the child does not begin with a copy of
        // unwritten test output.
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            // Standard output and error go to a file in the work folder, which output reads back
            // when a start fails.
            const int log = open((work_.path() + "/output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, 1);
            dup2(log, 2);
            execl(binary.c_str(), binary.c_str(), "-p", work_.path().c_str(), "-c", conf.c_str(), nullptr);
            // Reached only when execl fails. _exit ends the child without running the test
            // program's exit handlers or destructors, which would otherwise act on things the
            // parent still uses.
            _exit(127);
        }
    }
    ~Nginx() {
        // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
        // signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        // Waits up to five seconds (500 polls of 10 ms). waitpid gives 0 while the child still
        // runs and its id once it has ended.
        for (int i = 0; i < kStopPolls && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
        // If the loop already reaped the child, this call gives -1 and not 0, so no signal goes to
        // an id that may since belong to another process.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    // A copy would own the same process id, and both destructors would try to stop it.
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    // True once it accepts connections on its port (bounded wait).
    bool ready() const {
        // At most about ten seconds: 1000 polls of 10 ms.
        for (int i = 0; i < kStartPolls; ++i) {
            const int fd = connect_loopback(port_);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    int port() const { return port_; }
    // Both files are needed: nginx writes early start errors to its standard error, and later ones
    // to the log its configuration names.
    std::string output() const { return read_file(work_.path() + "/output") + read_file(work_.path() + "/error.log"); }

private:
    static constexpr int kStartPolls = 1000;
    static constexpr int kStopPolls = 500;

    std::string configuration(int upstream_port) const {
        const std::string work = work_.path();
        // With daemon and master process off, nginx stays the one process that was forked, so pid_
        // is the right one to signal. Every path lies in the work folder, so no system folder has
        // to be writable. Passing $http_host on keeps the client's host and port; nginx would
        // otherwise send the upstream's name.
        return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + work + "/nginx.pid;\nerror_log " + work +
               "/error.log info;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
               "  client_body_temp_path " + work + "/body;\n  proxy_temp_path " + work + "/proxy;\n"
               "  fastcgi_temp_path " + work + "/fastcgi;\n  uwsgi_temp_path " + work + "/uwsgi;\n"
               "  scgi_temp_path " + work + "/scgi;\n"
               "  upstream guestbook { server 127.0.0.1:" + std::to_string(upstream_port) + "; }\n"
               "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
               "    client_max_body_size 1m;\n"
               "    location / {\n      proxy_pass http://guestbook;\n"
               "      proxy_set_header Cookie $http_cookie;\n      proxy_set_header Host $http_host;\n    }\n  }\n}\n";
    }

    TempDir work_;
    int port_;
    // Stays -1 until the fork, and after a failed one, which the destructor takes as nothing to
    // stop.
    pid_t pid_ = -1;
};

// Tries fixed places in order and does not search PATH. An empty result means none was found, and
// the test is then skipped.
std::string find_nginx() {
    for (const std::string path : {"/usr/sbin/nginx", "/usr/bin/nginx", "/sbin/nginx"}) {
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

TEST_F(GuestbookTest, EveryTaskWorksBehindNginx) {
    const std::string binary = find_nginx();
    if (binary.empty()) GTEST_SKIP() << "nginx is not installed (apt-get install nginx)";
    // memcheck follows every child, and would judge nginx's own allocations.
    if (std::getenv("PARVEL_UNDER_VALGRIND") != nullptr) GTEST_SKIP() << "nginx is not this project's to check";
    // Declared inside the test, so nginx is stopped before the fixture's guestbook, which it
    // forwards to.
    Nginx nginx(book_.port(), binary);
    ASSERT_TRUE(nginx.ready()) << nginx.output();
    const int port = nginx.port();

    Browser visitor;
    const Reply signed_in = sign(port, visitor, "name=Proxied&message=Through+nginx");
    // Heads are matched in part here, not whole as in the other tests, because nginx adds and
    // rewrites fields of its own.
    EXPECT_TRUE(signed_in.head.starts_with("HTTP/1.1 303 See Other\r\n")) << signed_in.head;
    EXPECT_NE(signed_in.head.find("\r\nLocation: /\r\n"), std::string::npos);
    EXPECT_NE(visitor.get(port, "/").body.find("<h2>Proxied</h2>"), std::string::npos);
    const nlohmann::json list = entries(port);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["message"], "Through nginx");

    Browser admin;
    EXPECT_NE(sign_in(port, admin, kPasswordInForm).head.find("\r\nLocation: /admin\r\n"), std::string::npos);
    EXPECT_TRUE(admin.get(port, "/admin").head.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(admin.post(port, "/entries/1/delete", with_token(admin, "")).head.find("\r\nLocation: /admin\r\n"),
              std::string::npos);
    EXPECT_EQ(entries(port), nlohmann::json::array());

    // nginx refuses a body beyond its 1m itself, before the guestbook. The
    // client then ends its side, as nginx waits for the rest of the body.
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    // nginx's 1m is 1048576 bytes, so the declared length is one too many. Connection: close makes
    // nginx close after its answer, which read_until_close depends on to finish.
    ASSERT_TRUE(send_all(fd, "POST /sign HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
                                 kFormType + "\r\nContent-Length: 1048577\r\n\r\nname=Ann"));
    shutdown(fd, SHUT_WR);
    const std::string large = read_until_close(fd);
    close(fd);
    // Only the status is checked, as the reason phrase and the error page are nginx's own.
    EXPECT_TRUE(large.starts_with("HTTP/1.1 413 ")) << large;
}

}  // namespace
