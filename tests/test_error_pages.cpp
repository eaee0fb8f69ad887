// Error pages by status and the CSRF protection, with the server in a child
// process on a loopback port: each error handler with the status it answers,
// handlers that send nothing (the fixed answers go out), and the protection's
// checks before a handler runs (tokens in forms and headers, exemptions, safe
// methods, bodies too large or malformed).
#include "parvel.h"
#include "answers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using parvel_test::capture_stderr;
using parvel_test::kBadRequestAnswer;
using parvel_test::kForbiddenAnswer;
using parvel_test::kNotFoundAnswer;
using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

// register_site hands this over with its strlen, 32 bytes, so the terminating null is not part of
// the secret.
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";
// visit_form holds each token it fetches to this length, which also catches the form handler's "no
// token" text of 8 characters.
constexpr size_t kTokenLength = 43;
const std::string kContentTooLargeAnswer =
    "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Builds the exact bytes a reply must have, since expect_cases compares whole replies.
// Content-Length comes from the body: "saved" gives 5. Lines in extra_lines go between
// Content-Length and Connection, and each must bring its own CRLF.
std::string text_answer(int status, const std::string &reason, const std::string &body,
                        const std::string &extra_lines = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra_lines + "Connection: close\r\n\r\n" + body;
}

void send_text(int status, const std::string &body) {
    send_status_response(status, "text/plain", body.data(), body.size());
}

// Every handler says on standard error that it ran, so a reply's lines show
// whether the protection let it.
void ran(const char *name) { std::fprintf(stderr, "[TEST] %s ran\n", name); }
// Must stay letter for letter what ran prints, because the expected error text is compared whole.
std::string ran_line(const std::string &name) { return "[TEST] " + name + " ran\n"; }

// ---- the application's handlers ----

void form(UrlParams *) {
    ran("form");
    // The returned string belongs to the handler and is freed once send_text has copied it into
    // its std::string argument. The page is the bare token, which lets visit_form take everything
    // after the head as the token.
    char *token = csrf_token();
    send_text(200, token != nullptr ? token : "no token");
    std::free(token);
}

void save(UrlParams *) {
    ran("save");
    send_text(200, "saved");
}

void api(UrlParams *) {
    ran("api");
    // Status 201 and its own text tell this answer apart from the one save gives.
    send_text(201, "created");
}

void book(UrlParams *params) {
    ran("book");
    // Reads the first parameter without looking at count, so this handler belongs only on a
    // pattern with a placeholder, such as /book/{id}.
    send_text(200, std::string("book ") + params->params[0].value);
}

// Whether get_allowed_methods gives anything outside a 405.
void allowed_outside(UrlParams *) {
    char *allowed = get_allowed_methods();
    // Null is turned into "none" before a std::string is made from it, as building one from a null
    // pointer is undefined. Freeing null afterwards does nothing.
    send_text(200, allowed == nullptr ? "none" : allowed);
    std::free(allowed);
}

// ---- error handlers that answer, naming what they were handed ----

std::string first_param(const UrlParams *params) {
    // The leading space is part of the result, so a request without parameters leaves the page's
    // text unchanged, while /nowhere?q=x gives "not found page q=x".
    return params->count > 0 ? std::string(" ") + params->params[0].key + "=" + params->params[0].value : "";
}

// Unlike the silent handlers, these pages do not call ran, so the error text expected with them is
// the library's line alone.
void page_400(UrlParams *params) { send_text(400, "bad request page" + first_param(params)); }
void page_403(UrlParams *params) { send_text(403, "forbidden page" + first_param(params)); }
void page_404(UrlParams *params) { send_text(404, "not found page" + first_param(params)); }
void page_413(UrlParams *params) { send_text(413, "too large page" + first_param(params)); }

void page_405(UrlParams *) {
    char *allowed = get_allowed_methods();
    // For POST /book/7 this reads "allowed: GET, HEAD", the same list as in the Allow field. The
    // "(null)" text keeps a null pointer out of the string and would show up in the failed
    // comparison.
    send_text(405, std::string("allowed: ") + (allowed != nullptr ? allowed : "(null)"));
    std::free(allowed);
}

// ---- error handlers that send nothing ----

void silent_400(UrlParams *) { ran("silent 400"); }
void silent_403(UrlParams *) { ran("silent 403"); }
void silent_404(UrlParams *) { ran("silent 404"); }
void silent_405(UrlParams *) { ran("silent 405"); }
void silent_413(UrlParams *) { ran("silent 413"); }

void register_site() {
    // A refused secret ends the process here, so the cases cannot go on against a server that
    // lacks it.
    if (parvel_set_secret(kSecret, std::strlen(kSecret)) != 0) std::abort();
    parvel_set_csrf_protect(true);
    set_route("GET", "/form", form);
    // With "*" the route takes PUT, DELETE and PATCH as well as GET and POST, so a refusal on
    // /save comes from the protection and not from a 405.
    set_route("*", "/save", save);
    set_route("POST", "/api/{item}", api);
    // Names the same method and pattern as the route above. The exemption lifts the token check
    // only: PUT /api/9 still gets a 405, and a body that is too large still gets a 413.
    set_csrf_exempt("POST", "/api/{item}");
    set_route("GET", "/book/{id}", book);
    set_route("GET", "/allowed", allowed_outside);
    // Registered with set_handler, this also answers paths below it: the multipart cases post to
    // /upload/photo and expect save to run.
    set_handler("/upload", save);
}

void register_error_pages() {
    register_site();
    set_error_handler(400, page_400);
    set_error_handler(403, page_403);
    set_error_handler(404, page_404);
    set_error_handler(405, page_405);
    set_error_handler(413, page_413);
}

void register_silent_error_pages() {
    register_site();
    set_error_handler(400, silent_400);
    set_error_handler(403, silent_403);
    // The two calls set one slot: the later one counts.
    set_not_found_handler(page_404);
    // If the earlier page_404 had won instead, GET /nowhere would be answered with its page and
    // not with the fixed 404.
    set_error_handler(404, silent_404);
    set_error_handler(405, silent_405);
    set_error_handler(413, silent_413);
}

std::string request(const std::string &method, const std::string &target, const std::string &fields = "",
                    const std::string &body = "") {
    // Each line in fields must end in CRLF; the CRLF added after them closes the head. No
    // Content-Length is added for the body, which lets cases declare a false length, a malformed
    // one or a chunked body.
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n" + body;
}

std::string with_body(const std::string &method, const std::string &target, const std::string &type,
                      const std::string &body, const std::string &fields = "") {
    // The declared length is the body's true size, so a refusal of such a request is about its
    // token and not its framing.
    return request(method, target,
                   "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fields,
                   body);
}

std::string set_cookie_value(const std::string &reply, const std::string &name) {
    // Starting at the CRLF and ending at "=" makes the match a whole field name and cookie name.
    // With the name parvel_csrf, a line "Set-Cookie: parvel_csrf=abc; Path=/" yields "abc"; a
    // reply without the cookie yields an empty string.
    const std::string start = "\r\nSet-Cookie: " + name + "=";
    const size_t at = reply.find(start);
    if (at == std::string::npos) return "";
    const size_t value = at + start.size();
    return reply.substr(value, reply.find_first_of(";\r", value) - value);
}

// A browser's CSRF cookie field and the token of its form.
struct Browser {
    // A complete header line with its CRLF, ready to be joined with other fields. It is kept apart
    // from the token so that a case can send one without the other.
    std::string cookie_field;
    std::string token;
};

// Fetches /form once and takes both halves from the same reply, since a token counts only together
// with the cookie it came with. The 4 skips the blank line's CRLF CRLF. The length check is an
// EXPECT because an ASSERT can only be used in a function that returns void.
Browser visit_form(const ServerProcess &server) {
    const ServerProcess::Exchange page = server.exchange(request("GET", "/form"));
    Browser browser{"Cookie: parvel_csrf=" + set_cookie_value(page.reply, "parvel_csrf") + "\r\n",
                    page.reply.substr(page.reply.find("\r\n\r\n") + 4)};
    EXPECT_EQ(browser.token.size(), kTokenLength) << page.reply;
    return browser;
}

// had_token chooses between a token that was found but did not match and none found at all, so a
// case also proves where the library looked. The path is given without its query: DELETE
// /save?id=3 is reported as /save.
std::string refused_line(const std::string &method, const std::string &path, bool had_token) {
    return "[SECURITY] request_passes_protection: Refused method '" + method + "' for path '" + path + "': " +
           (had_token ? "its CSRF token is not valid" : "no CSRF token (form field \"csrf\" or header field X-CSRF-Token)") +
           ". Sending 403 Forbidden.\n";
}

// The cases that expect this line only declare 2000000 bytes and send none, so the refusal must
// come from Content-Length alone, without waiting for a body.
const std::string kTooLargeLine =
    "[ERROR] request_passes_protection: Body of 2000000 bytes exceeds the limit of 1048576 bytes.\n";
const std::string kMalformedLine = "[ERROR] request_passes_protection: Content-Length is not a decimal number.\n";
// The path is what follows /static/, with the query left off.
const std::string kTraversalLine = "[SECURITY] Attempted directory traversal: a/../secret.txt\n";

std::string not_found_line(const std::string &path) {
    return "[WARNING] handle_client_connection: No handler or static file found for path '" + path +
           "'. Sending 404 Not Found.\n";
}

std::string not_allowed_line(const std::string &method, const std::string &path) {
    return "[WARNING] handle_client_connection: Method '" + method + "' not allowed for path '" + path +
           "'. Sending 405 Method Not Allowed.\n";
}

// The first part is a decoy: its filename is csrf and its content looks like the field's name.
// Only a parser that reads the parts properly gets to the token in the second one. The boundary
// XyZ must match the one in the case's Content-Type.
std::string multipart(const std::string &token) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"csrf\"\r\n"
           "Content-Type: text/plain\r\n\r\nname=\"csrf\"\r\n"
           "--XyZ\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" +
           token + "\r\n--XyZ--\r\n";
}

// Reply and error text are both compared in full, so an empty err means the request must leave
// nothing on standard error.
struct Case {
    std::string request, reply, err;
};

void expect_cases(const ServerProcess &server, const Case *begin, const Case *end) {
    for (const Case *c = begin; c != end; ++c) {
        // The trace shows which request failed, cut to 200 characters to keep long ones readable.
        // The checks below are EXPECTs, so one wrong case does not hide the next.
        SCOPED_TRACE(c->request.substr(0, 200));
        const ServerProcess::Exchange result = server.exchange(c->request);
        EXPECT_EQ(result.reply, c->reply);
        EXPECT_EQ(result.err, c->err);
    }
}

TEST(ErrorPages, EachHandlerAnswersItsStatusWithTheRequestsParameters) {
    TempDir root;
    // With "a/.." folded away the requested path names this file, so the 403 is given although the
    // target exists.
    root.write("static/secret.txt", "secret");
    ServerProcess server(root.path(), register_error_pages);
    ASSERT_TRUE(server.started());
    const Case cases[] = {
        {request("GET", "/nowhere?q=x"), text_answer(404, "Not Found", "not found page q=x"),
         not_found_line("/nowhere")},
        // The Allow field is queued for the handler's answer.
        {request("POST", "/book/7"),
         text_answer(405, "Method Not Allowed", "allowed: GET, HEAD", "Allow: GET, HEAD\r\n"),
         not_allowed_line("POST", "/book/7")},
        {request("GET", "/allowed"), text_answer(200, "OK", "none"), ""},
        {request("GET", "/static/a/../secret.txt?k=v"), text_answer(403, "Forbidden", "forbidden page k=v"),
         kTraversalLine},
        {request("PUT", "/api/9"), text_answer(405, "Method Not Allowed", "allowed: POST", "Allow: POST\r\n"),
         not_allowed_line("PUT", "/api/9")},
        // The protection's refusals hand over the route's parameters.
        {request("DELETE", "/save?id=3"), text_answer(403, "Forbidden", "forbidden page id=3"),
         refused_line("DELETE", "/save", false)},
        {request("POST", "/save?id=3", "Content-Length: 2000000\r\n"),
         text_answer(413, "Content Too Large", "too large page id=3"), kTooLargeLine},
        {request("POST", "/save", "Content-Length: 12x\r\n"), text_answer(400, "Bad Request", "bad request page"),
         kMalformedLine},
    };
    expect_cases(server, std::begin(cases), std::end(cases));
}

TEST(ErrorPages, HandlersThatSendNothingGetTheFixedAnswers) {
    TempDir root;
    ServerProcess server(root.path(), register_silent_error_pages);
    ASSERT_TRUE(server.started());
    // The library's line stands before the handler's in each expected text, so the cases also fix
    // the order: the refusal is reported first, then the handler runs.
    const Case cases[] = {
        {request("GET", "/nowhere"), kNotFoundAnswer, not_found_line("/nowhere") + ran_line("silent 404")},
        {request("DELETE", "/book/7"),
         parvel_test::method_not_allowed_header("GET, HEAD") + parvel_test::kMethodNotAllowedBody,
         not_allowed_line("DELETE", "/book/7") + ran_line("silent 405")},
        {request("GET", "/static/a/../secret.txt"), kForbiddenAnswer, kTraversalLine + ran_line("silent 403")},
        {request("POST", "/save"), kForbiddenAnswer, refused_line("POST", "/save", false) + ran_line("silent 403")},
        {request("PATCH", "/save", "Content-Length: 2000000\r\n"), kContentTooLargeAnswer,
         kTooLargeLine + ran_line("silent 413")},
        {request("POST", "/save", "Content-Length: 12x\r\n"), kBadRequestAnswer, kMalformedLine + ran_line("silent 400")},
    };
    expect_cases(server, std::begin(cases), std::end(cases));
}

TEST(ErrorPages, OnlyTheSixStatusesTakeAHandler) {
    const struct {
        int status;
        std::string err;
    } cases[] = {
        {418, "[ERROR] set_error_handler: Refused status 418: error handlers are for 400, 403, 404, 405, 413 and 500.\n"},
        {200, "[ERROR] set_error_handler: Refused status 200: error handlers are for 400, 403, 404, 405, 413 and 500.\n"},
        {500, ""},
        {500, ""},  // NULL again restores the fixed answer
    };
    for (const auto &c : cases) {
        // An empty expected text selects a null handler, which 500 accepts silently. The refused
        // statuses get a real handler, so it is the status that is turned down.
        EXPECT_EQ(capture_stderr([&] { set_error_handler(c.status, c.err.empty() ? nullptr : page_404); }), c.err);
    }
    // No server runs in this test, so there is no request being answered and no list to give.
    EXPECT_EQ(get_allowed_methods(), nullptr);
}

TEST(CsrfProtection, UnsafeRequestsRunTheirHandlerOnlyWithAValidToken) {
    TempDir root;
    ServerProcess server(root.path(), register_site);
    ASSERT_TRUE(server.started());
    // One visit serves all the cases below: the same token is accepted in a form, in a header
    // field and in a multipart body, so using it does not spend it.
    const Browser browser = visit_form(server);
    const std::string form_type = "application/x-www-form-urlencoded";
    // The HEAD case takes these bytes less the last 5, the length of "saved": the head still says
    // Content-Length: 5 but no body follows.
    const std::string saved = text_answer(200, "OK", "saved");
    std::string other_token = browser.token;
    // Changes one character and is sure to differ: a leading 'A' becomes 'B', anything else
    // becomes 'A'. The length stays right, so the token is refused for its value.
    other_token[0] = other_token[0] == 'A' ? 'B' : 'A';
    // The DELETE case spells its header field in lower case and expects "not valid" rather than
    // "no CSRF token", which shows the field was found whatever its case.
    const Case cases[] = {
        {with_body("POST", "/save", form_type, "text=hi&csrf=" + browser.token, browser.cookie_field), saved,
         ran_line("save")},
        {with_body("POST", "/save", form_type, "text=hi", browser.cookie_field), kForbiddenAnswer,
         refused_line("POST", "/save", false)},
        {with_body("POST", "/save", form_type, "csrf=" + other_token, browser.cookie_field), kForbiddenAnswer,
         refused_line("POST", "/save", true)},
        // The token without the browser's cookie is no token of this browser.
        {with_body("POST", "/save", form_type, "csrf=" + browser.token), kForbiddenAnswer,
         refused_line("POST", "/save", true)},
        {request("PUT", "/save", browser.cookie_field + "X-CSRF-Token: " + browser.token + "\r\n"), saved,
         ran_line("save")},
        {request("DELETE", "/save", browser.cookie_field + "x-csrf-token: " + other_token + "\r\n"),
         kForbiddenAnswer, refused_line("DELETE", "/save", true)},
        {with_body("POST", "/upload/photo", "multipart/form-data; boundary=XyZ", multipart(browser.token),
                   browser.cookie_field),
         saved, ran_line("save")},
        {with_body("POST", "/upload/photo", "multipart/form-data; boundary=XyZ", multipart(other_token),
                   browser.cookie_field),
         kForbiddenAnswer, refused_line("POST", "/upload/photo", true)},
        // Safe methods are never checked, exempt routes not for their token.
        {request("GET", "/save"), saved, ran_line("save")},
        {request("HEAD", "/save"), text_answer(200, "OK", "saved").substr(0, saved.size() - 5), ran_line("save")},
        {with_body("POST", "/api/1", "application/json", "{}"), text_answer(201, "Created", "created"),
         ran_line("api")},
        // An exempt route's body is still read first.
        {request("POST", "/api/1", "Content-Length: 2000000\r\n"), kContentTooLargeAnswer, kTooLargeLine},
        // A body the loop read and refused is told once, before any handler.
        {request("POST", "/save", browser.cookie_field + "Transfer-Encoding: chunked\r\n", "3\r\nabcXX0\r\n\r\n"),
         kBadRequestAnswer,
         "[ERROR] request_passes_protection: Malformed chunked body: chunk data is not followed by CRLF.\n"},
        {request("GET", "/save", "Transfer-Encoding: gzip\r\n"), kBadRequestAnswer,
         "[ERROR] request_passes_protection: Transfer-Encoding is not supported (only chunked bodies are read).\n"},
    };
    expect_cases(server, std::begin(cases), std::end(cases));
}

void register_unprotected() {
    register_site();
    // Must come after register_site, which turns the protection on.
    parvel_set_csrf_protect(false);
}

void body_status(UrlParams *) {
    // The body is read first because the status tells how that read went; the body itself is
    // dropped.
    char *body = get_body(nullptr);
    std::free(body);
    send_text(200, "status " + std::to_string(get_body_status()));
}

TEST(CsrfProtection, OffItChecksNothingAndHandlersSeeTheBodyStatus) {
    TempDir root;
    ServerProcess server(root.path(), [] {
        register_unprotected();
        set_route("POST", "/status", body_status);
    });
    ASSERT_TRUE(server.started());
    // Without the protection no token is asked for, and the oversized body reaches the handler.
    // The error line then names get_body, and the reply stays a 200 carrying status 1, as the
    // handler decides the answer.
    const Case cases[] = {
        {request("POST", "/save"), text_answer(200, "OK", "saved"), ran_line("save")},
        {request("POST", "/status", "Content-Length: 2000000\r\n"), text_answer(200, "OK", "status 1"),
         "[ERROR] get_body: Body of 2000000 bytes exceeds the limit of 1048576 bytes.\n"},
    };
    expect_cases(server, std::begin(cases), std::end(cases));
}

TEST(CsrfProtection, ExemptionsAreRefusedAsRoutesAre) {
    // Each refused entry has a single fault, so the message it must give is certain. The last one
    // is valid and must pass without a word.
    const struct {
        const char *method, *pattern;
        std::string err;
    } cases[] = {
        {nullptr, "/api", "[ERROR] set_csrf_exempt: Refused an exemption with a null method.\n"},
        {"POST", nullptr, "[ERROR] set_csrf_exempt: Refused an exemption with a null pattern.\n"},
        {"PO ST", "/api",
         "[ERROR] set_csrf_exempt: Refused method 'PO ST': neither \"*\" nor a token of 1 to 15 characters.\n"},
        {"POST", "api", "[ERROR] set_csrf_exempt: Refused pattern 'api': it does not start with \"/\".\n"},
        {"*", "/hooks/{id}", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(capture_stderr([&] { set_csrf_exempt(c.method, c.pattern); }), c.err);
    }
}

}  // namespace
