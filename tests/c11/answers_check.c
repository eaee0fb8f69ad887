/* A C11 caller of the answering calls: statuses, redirects, cookies with
 * options, signed cookies and the CSRF token, and the not-found handler,
 * written the way an application would.
 * Compiled with warnings as errors, never run. */
#include <parvel.h>

#include <stdlib.h>
#include <string.h>

/* Registers four handlers that each send one response, so the answering calls are type-checked
   from plain C with the arguments an application would pass. A handler reads what it needs from
   the request, sets its headers or cookies, then sends the response and frees the strings it was
   given. main registers the handlers before it enters parvel_run. */
_Static_assert(COOKIE_SAME_SITE_UNSET == 0, "a zero CookieOptions sets no SameSite");

static void not_found(UrlParams *params) {
    /* An array, not a pointer, so sizeof gives 18 and the length sent is 17, without the
       terminator. */
    static const char page[] = "<h1>Not here</h1>";
    (void)params;
    send_status_response(404, NULL, page, sizeof page - 1);
}

/* The 1.2 calls: an added field, the body's status and the access log. */
static void add_book(UrlParams *params) {
    char *title = get_form_value("title");
    (void)params;
    add_response_header("Cache-Control", "no-store");
    if (title == NULL) {
        /* Looked at only once the field is missing: a body that was too large answers 413, and all
           else, such as a form without a title, answers 400. */
        const BodyStatus status = get_body_status();
        send_status_response(status == BODY_STATUS_TOO_LARGE ? 413 : 400, "text/plain", "no", 2);
        return;
    }
    send_response(title);
    free(title);
}

static void login(UrlParams *params) {
    CookieOptions session = {.path = "/", .http_only = true, .same_site = COOKIE_SAME_SITE_LAX};
    CookieOptions none = {0};
    /* Members left out are zero, so session keeps has_max_age false while cross sets it beside
       max_age. Browsers refuse SameSite=None without Secure, hence the pair. */
    const CookieOptions cross = {.secure = true, .same_site = COOKIE_SAME_SITE_NONE,
                                 .max_age = 3600, .has_max_age = true, .domain = "example.test"};
    const char *json = "{\"ok\":true}";
    (void)params;
    set_cookie_with_options("session", "abc", &session);
    set_cookie_with_options("plain", "1", &none);
    set_cookie_with_options("cross", "1", &cross);
    set_cookie_with_options("bare", "1", NULL);
    delete_cookie("old", "/");
    delete_cookie("older", NULL);
    if (params->count > 0) {
        /* json is a pointer, so its length comes from strlen; sizeof would give the pointer's
           size. */
        send_status_response(200, "application/json", json, strlen(json));
    } else {
        send_redirect_status(303, "/");
    }
}

static void signed_form(UrlParams *params) {
    static const char secret[] = "at least thirty-two bytes of secret";
    const CookieOptions session = {.path = "/", .http_only = true, .max_age = 3600, .has_max_age = true};
    char *user = get_signed_cookie("user");
    char *token = csrf_token();
    char *sent = get_form_value("csrf");
    bool valid = csrf_valid(sent);
    _Static_assert(PARVEL_MIN_SECRET_LENGTH == 32, "secret minimum");
    _Static_assert(PARVEL_MAX_SIGNED_VALUE_LENGTH == 151, "signed value maximum");
    (void)params;
    /* The cookies are set only when the secret was accepted and the token was valid; the response
       below goes out either way. */
    if (parvel_set_secret(secret, sizeof secret - 1) == 0 && valid) {
        set_signed_cookie("user", user != NULL ? user : "guest", &session);
        set_signed_cookie("seen", "1", NULL);
    }
    /* A null token is sent with length 0, so strlen never sees it. The frees below need no tests,
       since free accepts null. */
    send_status_response(200, "text/plain", token, token != NULL ? strlen(token) : 0);
    free(sent);
    free(token);
    free(user);
}

int main(void) {
    set_handler("/form", signed_form);
    set_handler("/login", login);
    set_handler("/add", add_book);
    parvel_set_access_log(PARVEL_ACCESS_LOG_COMBINED);
    set_not_found_handler(not_found);
    set_not_found_handler(NULL);
    return parvel_run("127.0.0.1", 8080);
}
