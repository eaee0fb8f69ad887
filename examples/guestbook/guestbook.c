/* A guestbook on Parvel: visitors sign it, the admin signs in and deletes
 * entries, /api/entries lists them as JSON. Four workers share one port
 * behind nginx and one SQLite file. Run it from this folder:
 *     guestbook [PORT [DATABASE]]            (8080 and guestbook.db)
 * The admin password is GUESTBOOK_PASSWORD; cookies are signed with
 * PARVEL_SECRET (at least 32 bytes). */
#include <parvel.h>
#include <sodium.h>
#include <sqlite3.h>

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#define WORKERS 4
#define MAX_NAME 60     /* characters */
#define MAX_MESSAGE 500 /* characters */
#define BUSY_TIMEOUT_MS 5000
#define SESSION_SECONDS (8 * 60 * 60)
#define ENTRY_FIELDS 4 /* id, name, message, created */

static const char *db_path = "guestbook.db";
static unsigned char password_hash[crypto_generichash_BYTES];

/* One connection per worker, opened at its first request: a connection must
 * not cross a fork. NULL, with the reason on standard error, when it fails. */
static sqlite3_stmt *prepare(const char *sql) {
    static sqlite3 *db;
    sqlite3_stmt *statement = NULL;
    if (!db && sqlite3_open(db_path, &db) == SQLITE_OK) sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    if (sqlite3_prepare_v2(db, sql, -1, &statement, NULL) != SQLITE_OK)
        fprintf(stderr, "guestbook: %s\n", sqlite3_errmsg(db));
    return statement;
}

static void send_text(int status, const char *text) {
    send_status_response(status, "text/plain; charset=UTF-8", text, strlen(text));
}

static bool is_admin(void) {
    char *session = get_signed_cookie("session");
    bool yes = session && strcmp(session, "admin") == 0;
    free(session);
    return yes;
}

/* Renders a page with what every page shows (the CSRF token of its forms,
 * whether the admin is signed in) and releases its context. */
static void send_page(int status, const char *name, TemplateContext *ctx) {
    char *token = csrf_token();
    context_set(ctx, "csrf", token ? token : "");
    context_set(ctx, "admin", is_admin() ? "yes" : "");
    char *html = render_template(name, ctx);
    add_response_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    add_response_header("Cache-Control", "no-store");
    if (html) send_status_response(status, NULL, html, strlen(html));
    else send_text(500, "The page could not be made.\n");
    free(html);
    free(token);
    free_context(ctx);
}

/* The newest entries, as rows of id, name, message and time, under "entries". */
static void set_entries(TemplateContext *ctx) {
    sqlite3_stmt *rows = prepare("SELECT id, name, message, created FROM entries ORDER BY id DESC LIMIT 100");
    char *cells[MAX_ARRAY_ITEMS * ENTRY_FIELDS];
    const char *const *entries[MAX_ARRAY_ITEMS];
    int widths[MAX_ARRAY_ITEMS], count = 0, used = 0;
    for (; rows && count < MAX_ARRAY_ITEMS && sqlite3_step(rows) == SQLITE_ROW; count++) {
        entries[count] = (const char *const *)&cells[used];
        widths[count] = ENTRY_FIELDS;
        for (int field = 0; field < ENTRY_FIELDS; field++, used++)
            cells[used] = strdup(sqlite3_column_text(rows, field) ? (const char *)sqlite3_column_text(rows, field) : "");
    }
    sqlite3_finalize(rows);
    context_set_array_of_arrays(ctx, "entries", entries, count, widths);
    while (used > 0) free(cells[--used]);
}

/* Characters of well-formed UTF-8 without control characters (line breaks
 * allowed when multiline), or -1. */
static long text_length(const char *text, bool multiline) {
    mbstate_t state;
    memset(&state, 0, sizeof state);
    long count = 0;
    for (size_t left = text ? strlen(text) : 0, used; left > 0; text += used, left -= used, count++) {
        wchar_t c;
        used = mbrtowc(&c, text, left, &state);
        if (used > left || c > 0x10FFFF || (iswcntrl((wint_t)c) && !(multiline && (c == '\n' || c == '\r'))))
            return -1;
    }
    return text ? count : -1;
}

static bool is_password(const char *attempt) {
    unsigned char hash[crypto_generichash_BYTES];
    crypto_generichash(hash, sizeof hash, (const unsigned char *)attempt, attempt ? strlen(attempt) : 0, NULL, 0);
    return attempt && sodium_memcmp(hash, password_hash, sizeof hash) == 0;
}

/* The form's CSRF token, read first: false, with a 413, 400 or 403 sent,
 * when the body is refused or the token is not this browser's. */
static bool form_is_genuine(void) {
    char *token = get_form_value("csrf");
    bool valid = csrf_valid(token);
    free(token);
    if (get_body_status() == BODY_STATUS_TOO_LARGE) send_text(413, "The form is too large.\n");
    else if (get_body_status() != BODY_STATUS_OK) send_text(400, "The form could not be read.\n");
    else if (!valid) send_text(403, "The form's token is missing or stale: reload the page and send it again.\n");
    return valid && get_body_status() == BODY_STATUS_OK;
}

static void show_guestbook(UrlParams *params) {
    (void)params;
    TemplateContext ctx = new_context();
    context_set(&ctx, "name", "");
    context_set(&ctx, "message", "");
    set_entries(&ctx);
    send_page(200, "index.html", &ctx);
}

/* A refused entry comes back in the form with what was wrong; the message,
 * up to 500 characters, needs a text variable. */
static void sign(UrlParams *params) {
    (void)params;
    if (!form_is_genuine()) return;
    char *name = get_form_value("name"), *message = get_form_value("message");
    long name_length = text_length(name, false), message_length = text_length(message, true);
    if (name_length < 1 || name_length > MAX_NAME || message_length < 1 || message_length > MAX_MESSAGE) {
        TemplateContext ctx = new_context();
        context_set(&ctx, "error", "Give a name of 1 to 60 characters and a message of 1 to 500, as text.");
        context_set(&ctx, "name", name ? name : "");
        context_set_text(&ctx, "message", message ? message : "");
        set_entries(&ctx);
        send_page(400, "index.html", &ctx);
    } else {
        sqlite3_stmt *insert = prepare("INSERT INTO entries(name, message) VALUES (?1, ?2)");
        sqlite3_bind_text(insert, 1, name, -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, message, -1, SQLITE_STATIC);
        if (sqlite3_step(insert) == SQLITE_DONE) send_redirect_status(303, "/");
        else send_text(500, "The entry could not be saved.\n");
        sqlite3_finalize(insert);
    }
    free(name);
    free(message);
}

static void show_login(UrlParams *params) {
    (void)params;
    TemplateContext ctx = new_context();
    send_page(200, "login.html", &ctx);
}

static void log_in(UrlParams *params) {
    (void)params;
    if (!form_is_genuine()) return;
    char *password = get_form_value("password");
    if (is_password(password)) {
        const CookieOptions session = {.path = "/", .max_age = SESSION_SECONDS, .has_max_age = true,
                                       .http_only = true, .same_site = COOKIE_SAME_SITE_LAX};
        set_signed_cookie("session", "admin", &session);
        send_redirect_status(303, "/admin");
    } else {
        TemplateContext ctx = new_context();
        context_set(&ctx, "error", "Wrong password.");
        send_page(403, "login.html", &ctx);
    }
    free(password);
}

static void log_out(UrlParams *params) {
    (void)params;
    if (!form_is_genuine()) return;
    delete_cookie("session", "/");
    send_redirect_status(303, "/");
}

static void show_admin(UrlParams *params) {
    (void)params;
    if (!is_admin()) {
        send_redirect_status(303, "/login");
        return;
    }
    TemplateContext ctx = new_context();
    set_entries(&ctx);
    send_page(200, "admin.html", &ctx);
}

/* POST /entries/{id}/delete: the id is the route's first parameter. */
static void delete_entry(UrlParams *params) {
    if (!form_is_genuine()) return;
    if (!is_admin()) {
        send_text(403, "Only the admin deletes entries: sign in first.\n");
        return;
    }
    sqlite3_stmt *erase = prepare("DELETE FROM entries WHERE id = ?1");
    sqlite3_bind_text(erase, 1, params->params[0].value, -1, SQLITE_STATIC);
    if (sqlite3_step(erase) != SQLITE_DONE) send_text(500, "The entry could not be deleted.\n");
    else if (sqlite3_changes(sqlite3_db_handle(erase)) == 0) send_text(404, "No such entry.\n");
    else send_redirect_status(303, "/admin");
    sqlite3_finalize(erase);
}

/* SQLite writes the JSON, escaping included. */
static void list_entries(UrlParams *params) {
    (void)params;
    sqlite3_stmt *json = prepare(
        "SELECT json_object('entries', json_group_array(json_object('id', id, 'name', name, 'message', message,"
        " 'created', created))) FROM (SELECT * FROM entries ORDER BY id DESC)");
    if (json && sqlite3_step(json) == SQLITE_ROW)
        send_status_response(200, "application/json", (const char *)sqlite3_column_text(json, 0),
                             (size_t)sqlite3_column_bytes(json, 0));
    else send_text(500, "The entries could not be read.\n");
    sqlite3_finalize(json);
}

/* The table, made before the fork on a connection that is closed again. */
static bool create_table(void) {
    sqlite3 *db = NULL;
    bool ok = sqlite3_open(db_path, &db) == SQLITE_OK &&
              sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS entries (id INTEGER PRIMARY KEY "
                               "AUTOINCREMENT, name TEXT NOT NULL, message TEXT NOT NULL, created TEXT NOT NULL "
                               "DEFAULT CURRENT_TIMESTAMP)", NULL, NULL, NULL) == SQLITE_OK;
    if (!ok) fprintf(stderr, "guestbook: cannot use %s: %s\n", db_path, sqlite3_errmsg(db));
    sqlite3_close(db);
    return ok;
}

/* Before the fork, so that every worker has them: the secret that signs
 * cookies and the password's hash, both from the environment. */
static bool share_secrets(void) {
    const char *secret = getenv("PARVEL_SECRET"), *password = getenv("GUESTBOOK_PASSWORD");
    if (!secret || !password || !*password || parvel_set_secret(secret, strlen(secret)) != 0) {
        fputs("guestbook: set PARVEL_SECRET (32 bytes or more) and GUESTBOOK_PASSWORD\n", stderr);
        return false;
    }
    crypto_generichash(password_hash, sizeof password_hash, (const unsigned char *)password, strlen(password), NULL, 0);
    return true;
}

int main(int argc, char **argv) {
    int port = argc > 1 ? atoi(argv[1]) : 8080;
    if (argc > 2) db_path = argv[2];
    if (port < 1 || port > 65535 || argc > 3) {
        fputs("usage: guestbook [PORT [DATABASE]]\n", stderr);
        return 2;
    }
    if (!setlocale(LC_CTYPE, "C.UTF-8") || sodium_init() < 0) {
        fputs("guestbook: the C.UTF-8 locale or libsodium cannot be had\n", stderr);
        return 1;
    }
    if (!create_table() || !share_secrets()) return 1;
    set_route("GET", "/", show_guestbook);
    set_route("POST", "/sign", sign);
    set_route("GET", "/login", show_login);
    set_route("POST", "/login", log_in);
    set_route("POST", "/logout", log_out);
    set_route("GET", "/admin", show_admin);
    set_route("POST", "/entries/{id}/delete", delete_entry);
    set_route("GET", "/api/entries", list_entries);
    return parvel_run_workers("127.0.0.1", port, WORKERS) == 0 ? 0 : 1;
}
