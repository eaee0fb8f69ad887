/* A guestbook on Parvel: visitors sign it, the admin signs in and deletes
 * entries, /api/entries lists them as JSON. Four workers share one port
 * behind nginx and one SQLite file. Run it from this folder:
 *     guestbook [PORT [DATABASE]]            (8080 and guestbook.db)
 * The admin password is GUESTBOOK_PASSWORD (the password, or an Argon2 hash
 * string of it); sessions are signed with PARVEL_SECRET (32 bytes or more). */
#include <parvel.h>
#include <sqlite3.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WORKERS 4
#define MAX_NAME 60     /* characters */
#define MAX_MESSAGE 500 /* characters */
#define PAGE_ENTRIES 20
#define MAX_PAGE_DIGITS 6 /* pages 1 to 999999 */
#define ADMIN_SECONDS (8 * 60 * 60)
#define BUSY_TIMEOUT_MS 5000
#define ENTRY_FIELDS 4 /* id, name, message, created */

static const char *db_path = "guestbook.db";
static const char *password_hash;
static sqlite3 *db; /* this worker's connection: one must not cross a fork */

static void open_database(int worker_index) {
    (void)worker_index;
    if (sqlite3_open(db_path, &db) != SQLITE_OK) fprintf(stderr, "guestbook: %s\n", sqlite3_errmsg(db));
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
}

/* NULL, with the reason on standard error, when the statement cannot be made. */
static sqlite3_stmt *prepare(const char *sql) {
    sqlite3_stmt *statement = NULL;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, NULL) != SQLITE_OK)
        fprintf(stderr, "guestbook: %s\n", sqlite3_errmsg(db));
    return statement;
}

/* The admin's session holds the generation it was signed in under and when:
 * signing out counts the generation on, which ends every earlier session. */
static bool is_admin(void) {
    char *generation = session_get("admin"), *since = session_get("since");
    sqlite3_stmt *check = prepare("SELECT 1 FROM admin WHERE generation = ?1 AND ?2 + ?3 > unixepoch()");
    sqlite3_bind_text(check, 1, generation, -1, SQLITE_STATIC);
    sqlite3_bind_text(check, 2, since, -1, SQLITE_STATIC);
    sqlite3_bind_int(check, 3, ADMIN_SECONDS);
    bool yes = check && sqlite3_step(check) == SQLITE_ROW;
    sqlite3_finalize(check);
    free(generation);
    free(since);
    return yes;
}

/* Renders a page, its header showing the admin's links when the admin is
 * signed in, and releases its context. */
static void send_page(int status, const char *name, TemplateContext *ctx) {
    if (is_admin()) context_set(ctx, "admin", "yes");
    char *html = render_template(name, ctx);
    add_response_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    add_response_header("Cache-Control", "no-store");
    if (html) send_status_response(status, NULL, html, strlen(html));
    else send_status_response(500, "text/plain; charset=UTF-8", "The page could not be made.\n", 28);
    free(html);
    free_context(ctx);
}

/* A page with forms: their CSRF token, and the messages of the last form. */
static void send_form_page(int status, const char *name, TemplateContext *ctx) {
    char *token = csrf_token();
    context_set(ctx, "csrf", token ? token : "");
    free(token);
    context_take_flashes(ctx, "flashes");
    send_page(status, name, ctx);
}

static void send_error(int status, const char *message) {
    TemplateContext ctx = new_context();
    context_set(&ctx, "error", message);
    send_page(status, "error.html", &ctx);
}

/* The links to the newer and the older page, when there is such a page. */
static void set_pages(TemplateContext *ctx, const char *path, long page, bool older) {
    char newer_link[32] = "", older_link[32] = "";
    if (page == 2) snprintf(newer_link, sizeof newer_link, "%s", path);
    if (page > 2) snprintf(newer_link, sizeof newer_link, "%s?page=%ld", path, page - 1);
    if (older) snprintf(older_link, sizeof older_link, "%s?page=%ld", path, page + 1);
    const char *links[] = {newer_link, older_link};
    if (page > 1 || older) context_set_string_array(ctx, "pages", links, 2);
}

/* Page `page` of the entries, newest first, as rows of id, name, message and
 * time under "entries"; false for a page past the last. The cells are copied
 * (SQLite's %s writes a NULL as ""), as a row's texts last only until the next. */
static bool set_entries(TemplateContext *ctx, long page, const char *path) {
    sqlite3_stmt *rows = prepare("SELECT id, name, message, created FROM entries ORDER BY id DESC LIMIT ?1 OFFSET ?2");
    sqlite3_bind_int(rows, 1, PAGE_ENTRIES + 1); /* the one more says whether an older page exists */
    sqlite3_bind_int64(rows, 2, (sqlite3_int64)(page - 1) * PAGE_ENTRIES);
    char *cells[PAGE_ENTRIES + 1][ENTRY_FIELDS];
    const char *const *entries[PAGE_ENTRIES + 1];
    int widths[PAGE_ENTRIES + 1], count = 0;
    for (; rows && count <= PAGE_ENTRIES && sqlite3_step(rows) == SQLITE_ROW; count++) {
        for (int field = 0; field < ENTRY_FIELDS; field++)
            cells[count][field] = sqlite3_mprintf("%s", sqlite3_column_text(rows, field));
        entries[count] = (const char *const *)cells[count];
        widths[count] = ENTRY_FIELDS;
    }
    sqlite3_finalize(rows);
    context_set_array_of_arrays(ctx, "entries", entries, count > PAGE_ENTRIES ? PAGE_ENTRIES : count, widths);
    set_pages(ctx, path, page, count > PAGE_ENTRIES);
    for (int row = 0; row < count; row++)
        for (int field = 0; field < ENTRY_FIELDS; field++) sqlite3_free(cells[row][field]);
    return count > 0 || page == 1;
}

/* ?page=N: 1 without it, 0 for anything but 1 to 999999 in plain digits. */
static long requested_page(void) {
    char *text = get_query_value("page");
    size_t digits = text ? strspn(text, "0123456789") : 0;
    long page = text ? 0 : 1;
    if (digits >= 1 && digits <= MAX_PAGE_DIGITS && text[digits] == '\0' && text[0] != '0') page = atol(text);
    free(text);
    return page;
}

/* GET / and GET /admin: a page of entries, or the 400 or 404 page. */
static void show_entries(const char *template_name, const char *path, TemplateContext *ctx) {
    long page = requested_page();
    if (page > 0 && set_entries(ctx, page, path)) {
        send_form_page(200, template_name, ctx);
        return;
    }
    free_context(ctx);
    if (page == 0) send_error(400, "A page number is a whole number from 1 to 999999.");
    else send_error(404, "There is no such page.");
}

static void show_guestbook(UrlParams *params) {
    (void)params;
    TemplateContext ctx = new_context();
    context_set(&ctx, "name", "");
    context_set(&ctx, "message", "");
    show_entries("index.html", "/", &ctx);
}

/* A name is one line of printable text; a message may break lines. */
static bool is_printable(const char *text, bool multiline) {
    for (const unsigned char *c = (const unsigned char *)text; *c; c++)
        if ((*c < ' ' || *c == 0x7f) && !(multiline && (*c == '\n' || *c == '\r'))) return false;
    return true;
}

/* A refused field is shown again as typed, when it is text, to be mended. */
static void set_typed(TemplateContext *ctx, const char *field) {
    char *typed = get_form_value(field);
    context_set_text(ctx, field, typed && utf8_length(typed) >= 0 ? typed : "");
    free(typed);
}

static void sign(UrlParams *params) {
    (void)params;
    char *name = get_form_text("name", MAX_NAME, NULL), *message = get_form_text("message", MAX_MESSAGE, NULL);
    if (!name || !*name || !is_printable(name, false) || !message || !*message || !is_printable(message, true)) {
        TemplateContext ctx = new_context();
        context_set(&ctx, "error", "Give a name of 1 to 60 characters and a message of 1 to 500, as text.");
        set_typed(&ctx, "name");
        set_typed(&ctx, "message");
        set_entries(&ctx, 1, "/");
        send_form_page(400, "index.html", &ctx);
    } else {
        sqlite3_stmt *insert = prepare("INSERT INTO entries(name, message) VALUES (?1, ?2)");
        sqlite3_bind_text(insert, 1, name, -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, message, -1, SQLITE_STATIC);
        if (insert && sqlite3_step(insert) == SQLITE_DONE) {
            flash("success", "Thank you for signing.");
            send_redirect_status(303, "/");
        } else {
            send_error(500, "The entry could not be saved.");
        }
        sqlite3_finalize(insert);
    }
    free(name);
    free(message);
}

static void show_login(UrlParams *params) {
    (void)params;
    TemplateContext ctx = new_context();
    send_form_page(200, "login.html", &ctx);
}

/* A new session for the admin, so that no id planted before holds it. */
static void log_in(UrlParams *params) {
    (void)params;
    char *password = get_form_value("password");
    PasswordCheck check = parvel_password_verify(password_hash, password ? password : "");
    sqlite3_stmt *now = prepare("SELECT generation, unixepoch() FROM admin");
    if ((check == PARVEL_PASSWORD_OK || check == PARVEL_PASSWORD_NEEDS_REHASH) && now &&
        sqlite3_step(now) == SQLITE_ROW) {
        session_clear();
        session_set("admin", (const char *)sqlite3_column_text(now, 0));
        session_set("since", (const char *)sqlite3_column_text(now, 1));
        flash("success", "Signed in.");
        send_redirect_status(303, "/admin");
    } else {
        TemplateContext ctx = new_context();
        context_set(&ctx, "error", "Wrong password.");
        send_form_page(403, "login.html", &ctx);
    }
    sqlite3_finalize(now);
    free(password);
}

/* Ends the admin's sessions on the server, copies of the cookie included. */
static void log_out(UrlParams *params) {
    (void)params;
    sqlite3_stmt *end = is_admin() ? prepare("UPDATE admin SET generation = generation + 1") : NULL;
    if (end && sqlite3_step(end) != SQLITE_DONE) send_error(500, "The session could not be ended.");
    else {
        session_clear();
        flash("success", "Signed out.");
        send_redirect_status(303, "/");
    }
    sqlite3_finalize(end);
}

static void show_admin(UrlParams *params) {
    (void)params;
    TemplateContext ctx = new_context();
    if (is_admin()) show_entries("admin.html", "/admin", &ctx);
    else send_redirect_status(303, "/login");
}

/* POST /entries/{id}/delete: the id is the route's first parameter. */
static void delete_entry(UrlParams *params) {
    if (!is_admin()) {
        send_error(403, "Only the admin deletes entries: sign in first.");
        return;
    }
    sqlite3_stmt *erase = prepare("DELETE FROM entries WHERE id = ?1");
    sqlite3_bind_text(erase, 1, params->params[0].value, -1, SQLITE_STATIC);
    if (!erase || sqlite3_step(erase) != SQLITE_DONE) send_error(500, "The entry could not be deleted.");
    else if (sqlite3_changes(db) == 0) send_error(404, "No such entry.");
    else {
        flash("success", "The entry is deleted.");
        send_redirect_status(303, "/admin");
    }
    sqlite3_finalize(erase);
}

/* SQLite writes the JSON, escaping included. */
static void list_entries(UrlParams *params) {
    (void)params;
    sqlite3_stmt *json = prepare(
        "SELECT json_object('entries', json_group_array(json_object('id', id, 'name', name, 'message', message,"
        " 'created', created))) FROM (SELECT * FROM entries ORDER BY id DESC)");
    if (json && sqlite3_step(json) == SQLITE_ROW) send_json(200, (const char *)sqlite3_column_text(json, 0));
    else send_json(500, "{\"error\": \"The entries could not be read.\"}");
    sqlite3_finalize(json);
}

static void refused_form(UrlParams *params) {
    (void)params;
    send_error(400, "The form could not be read.");
}

/* The library's 403s: a form without this browser's token, a path with "..". */
static void forbidden(UrlParams *params) {
    (void)params;
    char *method = get_request_method();
    bool form = method && strcmp(method, "POST") == 0;
    free(method);
    send_error(403, form ? "The form's token is missing or stale: reload the page and send it again."
                         : "That path is not served.");
}

static void not_found(UrlParams *params) {
    (void)params;
    send_error(404, "There is no such page.");
}

static void not_allowed(UrlParams *params) {
    (void)params;
    char text[128], *allow = get_allowed_methods();
    snprintf(text, sizeof text, "This address takes %s requests only.", allow ? allow : "other");
    free(allow);
    send_error(405, text);
}

static void too_large(UrlParams *params) {
    (void)params;
    send_error(413, "The form is too large.");
}

/* The tables, made before the fork on a connection that is closed again. */
static bool create_tables(void) {
    sqlite3 *setup = NULL;
    bool ok = sqlite3_open(db_path, &setup) == SQLITE_OK &&
              sqlite3_exec(setup, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS entries (id INTEGER PRIMARY "
                                  "KEY AUTOINCREMENT, name TEXT NOT NULL, message TEXT NOT NULL, created TEXT NOT NULL "
                                  "DEFAULT CURRENT_TIMESTAMP); CREATE TABLE IF NOT EXISTS admin (generation INTEGER "
                                  "NOT NULL); INSERT INTO admin SELECT 0 WHERE NOT EXISTS (SELECT * FROM admin)",
                           NULL, NULL, NULL) == SQLITE_OK;
    if (!ok) fprintf(stderr, "guestbook: cannot use %s: %s\n", db_path, sqlite3_errmsg(setup));
    sqlite3_close(setup);
    return ok;
}

/* Before the fork, so that every worker has them: the secret that signs the
 * sessions, and the password's hash, made here once from a plain password. */
static bool share_secrets(void) {
    const char *secret = getenv("PARVEL_SECRET"), *password = getenv("GUESTBOOK_PASSWORD");
    if (!secret || !password || !*password || parvel_set_secret(secret, strlen(secret)) != 0) {
        fputs("guestbook: set PARVEL_SECRET (32 bytes or more) and GUESTBOOK_PASSWORD\n", stderr);
        return false;
    }
    if (strncmp(password, "$argon2", 7) != 0) password_hash = parvel_password_hash(password);
    else if (parvel_password_verify(password, "") != PARVEL_PASSWORD_BAD_HASH) password_hash = password;
    return password_hash != NULL;
}

int main(int argc, char **argv) {
    int port = argc > 1 ? atoi(argv[1]) : 8080;
    if (argc > 2) db_path = argv[2];
    if (port < 1 || port > 65535 || argc > 3) {
        fputs("usage: guestbook [PORT [DATABASE]]\n", stderr);
        return 2;
    }
    if (!create_tables() || !share_secrets()) return 1;
    set_route("GET", "/", show_guestbook);
    set_route("POST", "/sign", sign);
    set_route("GET", "/login", show_login);
    set_route("POST", "/login", log_in);
    set_route("POST", "/logout", log_out);
    set_route("GET", "/admin", show_admin);
    set_route("POST", "/entries/{id}/delete", delete_entry);
    set_route("GET", "/api/entries", list_entries);
    set_error_handler(400, refused_form);
    set_error_handler(403, forbidden);
    set_error_handler(404, not_found);
    set_error_handler(405, not_allowed);
    set_error_handler(413, too_large);
    parvel_set_csrf_protect(true);
    parvel_set_worker_start(open_database);
    return parvel_run_workers("127.0.0.1", port, WORKERS) == 0 ? 0 : 1;
}
