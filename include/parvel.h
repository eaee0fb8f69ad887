/*
 * Parvel: a small web framework for Linux with a C interface.
 *
 * Register handlers with set_route() or set_handler(), then call
 * parvel_run(); the library serves HTTP/1.1 on the calling thread (one
 * request per connection, or several with parvel_set_keep_alive): files
 * under "static/", handler pages (usually rendered from "templates/"),
 * redirects and cookies. Every string the library returns is malloc()ed and
 * released by the caller with free(). The library is single-threaded: call
 * it only from the thread that runs parvel_run().
 *
 * The declarations below go by topic: serving, routes and error pages,
 * reading the request, answers, cookies and sessions (signed cookies, CSRF,
 * sessions, flash messages), passwords, templates, workers. "(1.x)" marks
 * what a minor version added; 1.1, 1.2 and 1.3 added functions only.
 */
#ifndef PARVEL_H
#define PARVEL_H

#include <stdbool.h>
#include <stddef.h>

/* Version of the interface this header declares (1.1, 1.2 and 1.3 added functions only). */
#define PARVEL_VERSION_MAJOR 1
#define PARVEL_VERSION_MINOR 3
#define PARVEL_VERSION_PATCH 0

#if defined(__GNUC__)
#define PARVEL_API __attribute__((visibility("default")))
#else
#define PARVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Serving ------------------------------------------------------------ */

/* Listens on ip:port (ip an IPv4 address in dotted-decimal form) and serves
 * for ever; returns -1, with the failing step's lines and no socket left
 * open, only when the listening socket cannot be set up. */
PARVEL_API int parvel_run(const char *ip, int port);

/* Suggested values for parvel_set_keep_alive (1.2). */
#define PARVEL_KEEP_ALIVE_REQUESTS 100
#define PARVEL_KEEP_ALIVE_IDLE_MS 5000

/* Off by default: one request per connection, every answer says
 * "Connection: close". On (call it before parvel_run or parvel_run_workers),
 * a request that may keep its connection (HTTP/1.1 without "Connection:
 * close", HTTP/1.0 with "Connection: keep-alive"), whose body was read whole
 * and whose answers all carry Content-Length, keeps it: those answers say
 * "Connection: keep-alive", and the connection waits up to idle_timeout_ms
 * for its next request, for at most max_requests requests in all. Each
 * request on it is served as on a connection of its own (its cookies, fields,
 * body and times). 0 for either turns it off; a negative value is refused
 * with a line and the setting is kept. (1.2) */
PARVEL_API void parvel_set_keep_alive(int max_requests, int idle_timeout_ms);

/* The grace time of parvel_set_graceful_stop when none is set (1.3). */
#define PARVEL_GRACEFUL_STOP_MS 10000

/* On SIGTERM the server stops accepting (its listening socket closed),
 * closes connections that are idle or have not sent a whole head, finishes
 * within grace_ms every request whose head it has read (answers to kept
 * connections say "Connection: close"), and then parvel_run returns 0; a
 * second SIGTERM or the grace time's end closes what is left and returns 0.
 * Off for a plain parvel_run until set (SIGTERM keeps its default action);
 * on with PARVEL_GRACEFUL_STOP_MS for the workers of parvel_run_workers. 0
 * turns it off; a negative value is refused with a line and the setting is
 * kept. Call it before parvel_run or parvel_run_workers. (1.3) */
PARVEL_API void parvel_set_graceful_stop(int grace_ms);

/* The line written per request on standard output: "Accessing: PATH" before
 * dispatch (the default), or one line in the combined log format after the
 * request's answer. Another value is refused with a line. (1.2) */
typedef enum AccessLogFormat {
    PARVEL_ACCESS_LOG_DEFAULT = 0,  /* "Accessing: PATH" */
    PARVEL_ACCESS_LOG_COMBINED = 1  /* address, time, request line, status, bytes, referer, agent */
} AccessLogFormat;
PARVEL_API void parvel_set_access_log(AccessLogFormat format);

/* Sends static/<relative_path> with a 200 (its header alone for HEAD), or the
 * 403 for a path holding ".."; false only when it names no regular file that
 * can be opened (nothing is sent). The server calls it for paths under
 * "/static/" before any route or handler. */
PARVEL_API bool serve_static_file(const char *relative_path);

/* A constant Content-Type for the path's extension; never NULL. */
PARVEL_API const char *get_mime_type(const char *file_path);

/* ---- Routes, handlers and error pages ----------------------------------- */

/* The parameters one request hands its handler, at most this many. */
#define MAX_URL_PARAMS 16

typedef struct UrlParam {
    char key[64];    /* at most 63 characters, always terminated */
    char value[256]; /* at most 255 characters, always terminated */
} UrlParam;

/* A route's handler gets the pattern's named segments first (percent-decoded),
 * then the query pairs (raw). A prefix handler, the not-found handler and
 * parse_request_url get the query pairs first, in query order, then the path
 * segments after the first, param0, param1, ... (raw). An error handler gets
 * what the request's handler would get. Valid only during the handler call. */
typedef struct UrlParams {
    UrlParam params[MAX_URL_PARAMS];
    int count;
} UrlParams;

typedef void (*HandlerFunc)(UrlParams *params);

/* Routes by method and exact pattern, tried before the prefix handlers (after
 * static files); the first registered route that matches wins. A pattern
 * starts with "/" and matches a path with as many segments: a literal segment
 * equals the raw path segment, a segment "{name}" (name of 1 to 63 characters)
 * takes any non-empty one. "/book/{id}" matches "/book/42" (not "/book/",
 * "/book/42/x") and hands the handler the key "id" with the percent-decoded
 * value (as url_decode decodes), then the query pairs, raw. method is a token
 * compared case-sensitively, or "*" for any; HEAD also matches GET routes. A
 * path that matches only routes of other methods gets 405 with an Allow
 * field. A null argument or a malformed pattern is refused with a line;
 * MAX_ROUTES entries, a full table refuses with a warning line. (1.2) */
#define MAX_ROUTES 64
PARVEL_API void set_route(const char *method, const char *pattern, HandlerFunc handler);

/* The prefix handlers registered with set_handler, at most this many. */
#define MAX_HANDLERS 32

typedef struct HandlerEntry {
    char path[256];
    HandlerFunc callback;
} HandlerEntry;

/* The prefix handlers in registration order; fill the table only through set_handler. */
PARVEL_API extern HandlerEntry handlers[MAX_HANDLERS];
PARVEL_API extern int handler_count;

/* Adds a prefix handler (path copied, at most 255 characters), searched after
 * the routes: a request path that equals path or continues it with "/" calls
 * callback, the longest such path winning (of equal ones the first). A full
 * table refuses with a warning line. */
PARVEL_API void set_handler(const char *path, HandlerFunc callback);

/* Parses a request line (without its CR LF) into params as a prefix handler
 * gets them and returns the request path as a heap string (free it), or NULL
 * with a line for a line of fewer than three fields. */
PARVEL_API char *parse_request_url(const char *request_line, UrlParams *params);

/* Called with the request's parameters where the fixed 404 page would go out
 * (after its warning line); if it sends nothing through the library, the
 * fixed page goes out. NULL restores the default. The same as
 * set_error_handler(404, callback) (1.3). */
PARVEL_API void set_not_found_handler(HandlerFunc callback);

/* Sets the handler called where the library would send its own answer of
 * status: 400 and 413 (a body refused under parvel_set_csrf_protect), 403
 * (a static path holding "..", a request the CSRF protection refuses), 404
 * (no static file, route or handler: the same slot as set_not_found_handler),
 * 405 (routes of other methods only; the Allow field is queued for its answer
 * and get_allowed_methods gives it), 500 (a static file whose size cannot be
 * read, a body that fails to be read under the protection). It gets the
 * parameters the request's handler would get, and should send an answer of
 * that status; if it sends nothing, the fixed answer goes out. Another status
 * is refused with a line; NULL restores the fixed answer. (1.3) */
PARVEL_API void set_error_handler(int status, HandlerFunc callback);
/* The Allow value of the 405 being answered ("GET, HEAD, POST"; free it),
 * while the handler for 405 runs; NULL otherwise. (1.3) */
PARVEL_API char *get_allowed_methods(void);

/* ---- Reading the request ------------------------------------------------ */

/* The connection of the request being served, or -1 outside a request
 * (between the requests of a kept connection too). Do not close it. */
PARVEL_API extern int current_client_socket;

/* Size of the receive buffer and of current_request_buffer. */
#define REQUEST_BUFFER_SIZE 4096
/* The raw text of the current request's read, up to its first zero byte and
 * at most 4095 characters: request line, header fields and what followed them
 * (the body's start, or with keep-alive a pipelined request's). */
PARVEL_API extern char current_request_buffer[REQUEST_BUFFER_SIZE];

/* The readers from here on (1.1 unless marked) read the request being
 * served: outside one they give NULL (get_body_status BODY_STATUS_OK), but
 * for url_decode and utf8_length, which need none. Every text they return is
 * a heap string (free it), a new copy per call. */

/* The request's method ("GET", "POST", ...), or NULL outside a request. */
PARVEL_API char *get_request_method(void);
/* The request's path without the query, percent-decoded as url_decode
 * decodes ("/a%20b" gives "/a b"); the path of an absolute-form target
 * ("http://host/p" gives "/p"). NULL outside a request. (1.2) */
PARVEL_API char *get_request_path(void);
/* The first header field of that name (any case), its value without surrounding
 * blanks; NULL when absent. Only the header block is searched. */
PARVEL_API char *get_header(const char *name);
/* The first value of name in the query, percent-decoded with "+" as a space;
 * "" for "name" or "name="; NULL when absent. No length or count limits. */
PARVEL_API char *get_query_value(const char *name);
/* Percent-decodes text ("+" stays "+"); malformed escapes and "%00" stay as
 * written. Needs no request; NULL only when text is NULL or memory runs out. */
PARVEL_API char *url_decode(const char *text);

/* The request body, NUL-terminated, its length in *length (may be NULL):
 * Content-Length bytes, or decoded from "Transfer-Encoding: chunked", at most
 * 1 MiB (while parvel_run serves, read on the loop before the handler runs);
 * "" without either field; NULL with a diagnostic line when refused. Read
 * once per request: every call returns a new copy (or the same refusal,
 * whose line only the first call of the request writes). */
PARVEL_API char *get_body(size_t *length);

/* Why get_body, get_form_value or get_form_file gave no body (or no form) for
 * the request being served: BODY_STATUS_OK until a call is refused, then the refusal's cause; OK again
 * for the next request. get_form_value's NULL for an absent field leaves it OK. (1.2) */
typedef enum BodyStatus {
    BODY_STATUS_OK = 0,          /* no refusal: the body was read, or not asked for yet */
    BODY_STATUS_TOO_LARGE = 1,   /* beyond the 1 MiB limit: answer 413 */
    BODY_STATUS_MALFORMED = 2,   /* framing or a multipart form that cannot be read: 400 */
    BODY_STATUS_TIMED_OUT = 3,   /* the client stalled past its time: answer 408 */
    BODY_STATUS_CLIENT_GONE = 4, /* the client closed before the body was whole */
    BODY_STATUS_FAILED = 5       /* a system call or an allocation failed: answer 500 */
} BodyStatus;
PARVEL_API BodyStatus get_body_status(void);

/* For an application/x-www-form-urlencoded body: the first value of name,
 * decoded like a query value; for a multipart/form-data body (1.3): the first
 * part called name without a filename, its value as sent. NULL when absent,
 * when the body is no form, or when it is refused (get_body_status tells). */
PARVEL_API char *get_form_value(const char *name);

/* A file part of a multipart/form-data body. data holds length bytes (any
 * bytes) and a terminating NUL; filename is the sent name's last path segment
 * (never a path); content_type is the part's, or "application/octet-stream". (1.3) */
typedef struct FormFile {
    const char *data;
    size_t length;
    const char *filename;
    const char *content_type;
} FormFile;
/* The first file part called name, record and bytes in one block: release it
 * with a single free(). NULL when there is none (a file input left empty
 * included), when the body is not multipart/form-data, or when the body is
 * refused (get_body_status tells). get_form_value reads the text parts. (1.3) */
PARVEL_API FormFile *get_form_file(const char *name);

/* The number of characters (code points) of a valid UTF-8 text; -1 for NULL
 * or a text that is not valid UTF-8 (overlong forms, U+D800 to U+DFFF, above
 * U+10FFFF, a cut sequence, a stray continuation byte). Writes no line and
 * needs no request. (1.3) */
PARVEL_API long utf8_length(const char *text);

typedef enum FormTextStatus {
    FORM_TEXT_OK = 0,           /* the text is returned (it may be empty) */
    FORM_TEXT_ABSENT = 1,       /* no such field, no form body, or outside a request */
    FORM_TEXT_INVALID_UTF8 = 2, /* the decoded value is not valid UTF-8 */
    FORM_TEXT_TOO_LONG = 3,     /* more than max_chars characters once trimmed */
    FORM_TEXT_BODY_REFUSED = 4, /* the body could not be read: get_body_status tells why */
    FORM_TEXT_BAD_LIMIT = 5     /* max_chars is negative (with a line); the body is not read */
} FormTextStatus;
/* The form field name as get_form_value gives it, with ASCII blanks (space,
 * tab, CR, LF, vertical tab, form feed) trimmed at both ends, when it is valid
 * UTF-8 of at most max_chars characters (free it); otherwise NULL. status (may
 * be NULL) tells which. An empty field is FORM_TEXT_OK with "". (1.3) */
PARVEL_API char *get_form_text(const char *name, long max_chars, FormTextStatus *status);

/* ---- Answers ------------------------------------------------------------ */
/* Each sender below writes the queued cookies (send_redirect discards them),
 * then the session's cookie when the session changed, then the fields queued
 * with add_response_header; a sent answer empties both queues, a refusal or a
 * failed send keeps them.
 * A HEAD request gets the header a GET would get, without the body.
 * Outside a request (current_client_socket -1) they send nothing, with a line. */

/* Sends a 200 page: Content-Type "text/html; charset=UTF-8", Content-Length
 * and html (not NULL) as the body. */
PARVEL_API void send_response(const char *html);

/* Sends status (a registered code from 200 to 599, with its reason phrase),
 * Content-Type content_type (NULL: "text/html; charset=UTF-8"; "": no such
 * line), Content-Length and body_length bytes of body (any bytes; NULL only
 * with length 0). 204 and 304 have neither body nor Content-Type/Content-Length;
 * 205 has Content-Length 0 and no body. A refused argument (an unregistered
 * code, a content type with a control character or of more than 255
 * characters, a NULL body with a length) gets the 500 answer with a line. (1.1) */
PARVEL_API void send_status_response(int status, const char *content_type, const char *body,
                                     size_t body_length);

/* Sends json_text (sent as given: the library neither parses nor builds JSON)
 * as send_status_response sends a body, with Content-Type
 * "application/json; charset=UTF-8" followed by "X-Content-Type-Options:
 * nosniff", the queued cookies and fields; the same status codes, HEAD
 * handling and 204/205/304 rules. A null json_text or an unregistered status
 * gets the 500 answer with a line. (1.3) */
PARVEL_API void send_json(int status, const char *json_text);

/* Sends a 302 to url with the queued fields (and the session's cookie when
 * the session changed); the queued cookies are discarded unsent. It carries no Content-Length, so its
 * connection closes, with keep-alive on too. A url with a control character
 * gets the 500 answer with a line. */
PARVEL_API void send_redirect(const char *url);
/* Sends a 301, 302, 303, 307 or 308 redirect to url carrying the queued
 * cookies; another code, a NULL url, a url with a control character or of
 * more than 4000 characters gets the 500 answer with a line. (1.1) */
PARVEL_API void send_redirect_status(int status, const char *url);

/* Queues the field "name: value" for the next answer of any sender, the
 * static-file 200 and the fixed 404 page included, written after the cookie
 * lines; a sent answer and the end of the request empty the queue. Both
 * texts are copied. Refused with a line, never cut: a name that is not a token
 * or longer than 63 characters, a field the library writes itself
 * (Content-Length, Content-Type, Connection, Set-Cookie, Transfer-Encoding,
 * in any case), a value with a control character or longer than 1023
 * characters, or a full queue (MAX_RESPONSE_HEADERS). A Location (1.3) goes
 * on answers that are not redirects (a 201, say); the redirect senders write
 * their own and leave a queued one out, with a line. (1.2) */
#define MAX_RESPONSE_HEADERS 16
PARVEL_API void add_response_header(const char *name, const char *value);

/* ---- Cookies ------------------------------------------------------------ */

/* The cookies one answer carries, at most this many. */
#define MAX_COOKIES 10

typedef struct PendingCookie {
    char name[64];
    char value[256];
    char expires[256]; /* empty: no Expires attribute */
    char path[64];     /* empty: no Path attribute */
    bool http_only;
    bool secure;
} PendingCookie;

/* The cookie queue in call order; fill it only through the cookie calls. A
 * sent answer and the end of every request empty it. */
PARVEL_API extern PendingCookie cookies_to_set[MAX_COOKIES];
PARVEL_API extern int cookies_to_set_count;

/* Queues a Set-Cookie line for the next answer of send_response,
 * send_status_response, send_json or send_redirect_status (send_redirect
 * discards it); expires and path may be NULL. A field with a control
 * character or ";", or a full queue, is refused with a line. */
PARVEL_API void set_cookie(const char *name, const char *value, const char *expires,
                           const char *path, bool http_only, bool secure);

typedef enum CookieSameSite {
    COOKIE_SAME_SITE_UNSET = 0, /* no SameSite attribute */
    COOKIE_SAME_SITE_LAX = 1,
    COOKIE_SAME_SITE_STRICT = 2,
    COOKIE_SAME_SITE_NONE = 3 /* needs secure */
} CookieSameSite;

/* A zero-initialised CookieOptions adds no attribute. (1.1) */
typedef struct CookieOptions {
    const char *path;    /* NULL or "": no Path (at most 63 characters) */
    const char *domain;  /* NULL or "": no Domain (at most 255 characters) */
    const char *expires; /* NULL or "": no Expires (at most 255 characters) */
    long long max_age;   /* seconds (a negative one is sent as 0), sent only when has_max_age */
    bool has_max_age;
    bool http_only;
    bool secure;
    CookieSameSite same_site;
} CookieOptions;

/* Queues a cookie with the given attributes (options may be NULL) into the
 * same 10-entry queue as set_cookie, for the same senders. (1.1) */
PARVEL_API void set_cookie_with_options(const char *name, const char *value,
                                        const CookieOptions *options);
/* Queues the cookie that makes a browser forget name: empty value, an Expires
 * in the past and Max-Age=0, with Path when path is given (may be NULL). (1.1) */
PARVEL_API void delete_cookie(const char *name, const char *path);
/* The value of the named cookie in the request's first Cookie field, as sent,
 * as a heap string (free it), or NULL. */
PARVEL_API char *get_cookie(const char *name);

/* ---- Signed cookies (1.2) ----------------------------------------------- */
/* A signed cookie carries its value, an expiry and an HMAC-SHA256 over its
 * name, expiry and value under the application's secret: it cannot be changed,
 * renamed or kept past its expiry without the reader noticing. Its value is
 * readable by anyone who holds the cookie: signing is not encryption. */

/* Sets the secret that signs cookies, CSRF tokens and sessions (at least
 * PARVEL_MIN_SECRET_LENGTH bytes, any bytes); 0, or -1 with a line when
 * refused (the previous secret stays). Without a call, PARVEL_SECRET is read
 * at the first signed call. A new secret invalidates every earlier cookie,
 * unless the old one is added with parvel_add_previous_secret. */
#define PARVEL_MIN_SECRET_LENGTH 32
PARVEL_API int parvel_set_secret(const char *secret, size_t length);

/* The most previous secrets kept; one more replaces the oldest. (1.3) */
#define PARVEL_MAX_PREVIOUS_SECRETS 4
/* Adds a previous secret (at least PARVEL_MIN_SECRET_LENGTH bytes): signed
 * cookies and CSRF tokens made under it still verify while the current secret
 * signs everything new; a CSRF cookie of it is signed again by csrf_token.
 * 0, or -1 with a line when refused. (1.3) */
PARVEL_API int parvel_add_previous_secret(const char *secret, size_t length);

/* The longest value a signed cookie carries, in bytes. */
#define PARVEL_MAX_SIGNED_VALUE_LENGTH 151
/* Queues a signed cookie like set_cookie_with_options (options may be NULL).
 * It stays valid for options->max_age seconds when has_max_age is set, else
 * for 7 days. Refused with a line without a secret or with a longer value. */
PARVEL_API void set_signed_cookie(const char *name, const char *value, const CookieOptions *options);
/* The value of a signed request cookie (free it), or NULL when it is absent,
 * altered, expired, signed under another secret or for another name. */
PARVEL_API char *get_signed_cookie(const char *name);

/* Off by default; PARVEL_HTTPS=1 turns it on, read once at the first CSRF or
 * session call (a call wins over the variable). On, the library's own cookies
 * are "__Host-" cookies with Secure and Path=/ ("__Host-parvel_csrf",
 * "__Host-parvel_session"), which no sibling host and no plain-HTTP answer
 * can set, and csrf_valid accepts only https origins. Call it before
 * parvel_run. (1.3) */
PARVEL_API void parvel_set_https(bool enabled);

/* ---- CSRF (1.2) --------------------------------------------------------- */

/* A token for the forms of this page (free it), bound to the browser's signed
 * CSRF cookie ("parvel_csrf", "__Host-parvel_csrf" in HTTPS mode) and, while
 * the browser has a session, to the session's id. The cookie is queued when
 * the request carries none that verifies, or one of a previous secret. NULL
 * with a line without a secret or with a full cookie queue. */
PARVEL_API char *csrf_token(void);
/* True only when token was made for the one CSRF cookie this request carries
 * (and its session), and an unsafe request (not GET, HEAD, OPTIONS, TRACE)
 * with an Origin field (else a Referer) names its own Host. A foreign origin
 * and a second CSRF cookie (1.3) are refused with a [SECURITY] line, a wrong
 * token without a line, every token without a secret with an [ERROR] line. */
PARVEL_API bool csrf_valid(const char *token);

/* Off by default. On, every POST, PUT, PATCH or DELETE request to a route or
 * a handler, unless set_csrf_exempt exempts it, runs its handler only when
 * csrf_valid accepts the header field "X-CSRF-Token" or, without that field,
 * the form field "csrf" (urlencoded or multipart); otherwise it gets the 403
 * page with one line. And every request to a route or handler that announces
 * a body has it read first: one too large gets the 413 page, a malformed one
 * the 400, one that fails the 500, each after the body's refusal line, and
 * its handler is not called. (1.3) */
PARVEL_API void parvel_set_csrf_protect(bool enabled);
/* The most exemptions set_csrf_exempt keeps. (1.3) */
#define MAX_CSRF_EXEMPT_ROUTES 64
/* Exempts the requests that a route of method and pattern would take (as
 * set_route matches them: "*" for any method) from the token check, for an
 * API that authenticates otherwise; their bodies are still read first. A
 * null argument is refused with a line, a method or pattern set_route refuses
 * with set_route's line naming set_csrf_exempt; a full table refuses with a
 * warning line. (1.3) */
PARVEL_API void set_csrf_exempt(const char *method, const char *pattern);

/* ---- Sessions and flash messages (1.3) ---------------------------------- */
/* A session is a small key-value store and the pending flash messages of one
 * browser, carried in the one signed cookie PARVEL_SESSION_COOKIE (HttpOnly,
 * SameSite=Lax, Path=/; "__Host-parvel_session" with Secure in HTTPS mode)
 * under the secret of the signed cookies. Signed, not encrypted: the browser
 * can read it, not change it. The answer of a request that changed the
 * session carries its new cookie (any sender, send_redirect included; not the
 * static files or the fixed answers), built when the answer's header is; a
 * request that only reads it sends none, unless it renews it. */
#define PARVEL_SESSION_COOKIE "parvel_session"
/* A session cookie is signed for this long, and renewed (re-issued) by a
 * request that reads it when less than half of the time is left. */
#define PARVEL_SESSION_IDLE_SECONDS (7LL * 24 * 60 * 60)
/* No renewal takes a session past this time from its start. */
#define PARVEL_SESSION_MAX_SECONDS (30LL * 24 * 60 * 60)
/* What the keys, values and flash messages of a session take together, in
 * bytes: each pair its key and value and 4 more, each message its category
 * and text and 4 more. */
#define PARVEL_SESSION_MAX_BYTES 1024
/* A key is 1 to this many letters, digits, "_", "-" or ".". */
#define PARVEL_SESSION_MAX_KEY_LENGTH 63
/* The most flash messages pending at once, and their longest text in bytes. */
#define PARVEL_MAX_FLASHES 8
#define PARVEL_MAX_FLASH_LENGTH 255
/* A category is 1 to this many letters, digits, "_" or "-" (a CSS class). */
#define PARVEL_MAX_FLASH_CATEGORY_LENGTH 31

/* Sets key to value (any bytes; NULL removes the key), starting a session with
 * a new id when there is none; 0, or -1 with a line (no secret, a key that is
 * no short token, a session that would exceed PARVEL_SESSION_MAX_BYTES). */
PARVEL_API int session_set(const char *key, const char *value);
/* The value of key in this request's session as it stands now (free it), or
 * NULL when absent; a missing, altered or expired cookie is an empty session. */
PARVEL_API char *session_get(const char *key);
/* Ends the session: every key, message and the id are gone, and the answer
 * deletes the browser's cookie when the request carried one; a later
 * session_set or flash starts a new session. */
PARVEL_API void session_clear(void);
/* The session's id (free it): 22 characters of URL-safe base64 of 16 random
 * bytes, made when the session starts and kept until it is cleared; NULL
 * without a session. Keep ended ids on the server to end a session there. */
PARVEL_API char *session_id(void);
/* Keeps a message for a later page of this browser in the session; category
 * NULL is "message". 0, or -1 with a line. context_take_flashes (with the
 * templates, below) hands the pending ones to a page. */
PARVEL_API int flash(const char *category, const char *text);

/* ---- Passwords (1.3) ---------------------------------------------------- */

/* An Argon2id hash string of password (libsodium's crypto_pwhash_str with the
 * interactive limits, a fresh salt each call, at most 127 characters) to store
 * in place of the password (free it); NULL with a line when password is NULL
 * or hashing fails. It takes about 64 MiB of memory and a fraction of a second. */
PARVEL_API char *parvel_password_hash(const char *password);

typedef enum PasswordCheck {
    PARVEL_PASSWORD_WRONG = 0,        /* not the password of this hash (or a NULL password) */
    PARVEL_PASSWORD_OK = 1,           /* the right password, hashed as parvel_password_hash hashes */
    PARVEL_PASSWORD_NEEDS_REHASH = 2, /* the right password: store parvel_password_hash's new hash */
    PARVEL_PASSWORD_BAD_HASH = 3      /* hash is NULL or no Argon2 hash string: nothing was checked */
} PasswordCheck;
/* Checks password against a hash of parvel_password_hash (or another Argon2id
 * or Argon2i hash string); only PARVEL_PASSWORD_OK and
 * PARVEL_PASSWORD_NEEDS_REHASH mean the password is right. NULL arguments and
 * bad hashes get a line. */
PARVEL_API PasswordCheck parvel_password_verify(const char *hash, const char *password);

/* ---- Templates ---------------------------------------------------------- */

/* Variables of one TemplateContext; a new key beyond them is refused with a warning line. */
#define MAX_CONTEXT_VARS 32
/* Items of a string array and rows of an array of arrays; a larger count is refused with a line. */
#define MAX_ARRAY_ITEMS 100
/* Entries of one row of an array of arrays; a longer row is refused with a line. */
#define MAX_INNER_ITEMS 200

typedef enum VarType {
    VAR_STRING = 0,
    VAR_STRING_ARRAY = 1,
    VAR_STRING_2D_ARRAY = 2,
    VAR_TEXT = 3 /* 1.2: a string of any length, set with context_set_text */
} VarType;

typedef struct ContextVar {
    char key[64];
    VarType type;
    /* type says which view is valid: the inline text or the array view. */
#if defined(__GNUC__)
    __extension__
#endif
    union {
        char value[256];
#if defined(__GNUC__)
        __extension__
#endif
        struct {
            /* VAR_STRING_ARRAY: char *[count]; VAR_STRING_2D_ARRAY: char **[count];
             * VAR_TEXT: char *, the terminated text, its length in count */
            void *values;
            int count;
            int *inner_counts; /* VAR_STRING_2D_ARRAY: the row lengths */
        };
    };
} ContextVar;

/* Named variables for render_template; the setters copy what they are given,
 * and the context owns the copies until free_context. */
typedef struct TemplateContext {
    ContextVar vars[MAX_CONTEXT_VARS];
    int count;
} TemplateContext;

/* An empty context (a context cleared to zeros serves equally well). */
PARVEL_API TemplateContext new_context(void);
/* Sets a string variable, cut at 255 characters. */
PARVEL_API void context_set(TemplateContext *ctx, const char *key, const char *value);
/* Sets a string variable of any length (VAR_TEXT: a heap copy, not cut at 255
 * characters), rendered like a context_set string; free_context releases it. (1.2) */
PARVEL_API void context_set_text(TemplateContext *ctx, const char *key, const char *value);
/* Sets a string array of 0 to MAX_ARRAY_ITEMS items (values not NULL; a NULL
 * item renders as nothing). */
PARVEL_API void context_set_string_array(TemplateContext *ctx, const char *key,
                                         const char *const *values, int count);
/* Sets an array of 0 to MAX_ARRAY_ITEMS rows, row i of inner_counts[i] (0 to
 * MAX_INNER_ITEMS) entries; a bad row or a failed copy leaves an empty one. */
PARVEL_API void context_set_array_of_arrays(TemplateContext *ctx, const char *key,
                                            const char *const *const *values_2d, int count,
                                            const int *inner_counts);

/* The most items of context_set_list and rows of context_set_rows. (1.3) */
#define PARVEL_MAX_LIST_ITEMS 100000
/* Sets a string array as context_set_string_array does (the same record, the
 * same lines under this name), of up to PARVEL_MAX_LIST_ITEMS items. (1.3) */
PARVEL_API void context_set_list(TemplateContext *ctx, const char *key, const char *const *values,
                                 int count);
/* Sets an array of arrays as context_set_array_of_arrays does, of up to
 * PARVEL_MAX_LIST_ITEMS rows (each of up to MAX_INNER_ITEMS entries). (1.3) */
PARVEL_API void context_set_rows(TemplateContext *ctx, const char *key, const char *const *const *rows,
                                 int count, const int *inner_counts);

/* Sets key in ctx to the session's pending flash messages, rows of
 * [category, text] in the order they were kept, and takes them out of the
 * session (its cookie goes out without them); the number of rows, or -1 with
 * a line (the messages then stay). (1.3) */
PARVEL_API int context_take_flashes(TemplateContext *ctx, const char *key);

/* Releases every copy the context owns and empties it; NULL or a second call does nothing. */
PARVEL_API void free_context(TemplateContext *ctx);

/* Renders templates/<template_name> against ctx (may be NULL) into a heap
 * string (free it); NULL when the name is refused (a leading "/" or a ".."
 * segment), the file cannot be read or memory runs out, each with its lines. */
PARVEL_API char *render_template(const char *template_name, const TemplateContext *ctx);

/* The most template files the cache holds; a further one drops the file used longest ago. (1.2) */
#define PARVEL_TEMPLATE_CACHE_FILES 64
/* check_interval_ms that checks a cached file on every render that uses it. (1.2) */
#define PARVEL_TEMPLATE_CHECK_EVERY_RENDER 0

/* Off by default: every render reads its files afresh. On, render_template
 * and includes read a template file and scan it into its pieces once, then
 * render from them until the file changes, with the same pages and lines. A
 * check compares the file's size, modification and change times (with their
 * nanoseconds), inode and device with what was read (one stat), on every
 * render that uses the file (check_interval_ms 0) or at most once per
 * check_interval_ms milliseconds. A changed, removed or unreadable file is read
 * again at its check, with the lines of an uncached read; a file modified less
 * than 2 s before it was read is read again at every check until a read finds
 * it older. Files of more than 256 KiB are never kept. Turning the cache off
 * drops every file it holds. A negative interval is refused with a line, and
 * the setting is kept. (1.2) */
PARVEL_API void parvel_set_template_cache(bool enabled, int check_interval_ms);

/* The most (template, key) pairs the missing-key warning remembers per
 * process; once full it forgets them all and starts again. (1.3) */
#define PARVEL_TEMPLATE_MISSING_KEYS 1024
/* Off by default: a variable tag whose key is not in the context (or whose
 * index is past the array's end) is put back as written, with a line. On, it
 * renders as empty text, and the first render of each template that misses a
 * key writes one warning line for that pair. Turning it off forgets the pairs. (1.3) */
PARVEL_API void parvel_set_template_missing_empty(bool enabled);

/* ---- Workers (1.2) ------------------------------------------------------ */

/* The most workers parvel_run_workers starts. */
#define PARVEL_MAX_WORKERS 256

/* Forks `workers` processes (1 to PARVEL_MAX_WORKERS) that each serve ip:port
 * with parvel_run on the shared port; register the handlers first. SIGINT,
 * SIGTERM and SIGHUP are passed on to every worker; a worker that dies
 * otherwise is restarted after a back-off, with a warning line. Returns 0 once
 * every worker has ended after such a signal, or -1 with a line when the
 * arguments are bad or the workers cannot set up their listening socket. No
 * worker outlives the calling process. Call it from the process's only thread. */
PARVEL_API int parvel_run_workers(const char *ip, int port, int workers);

/* The application's set-up of one serving process; worker_index is the
 * worker's slot, 0 to workers - 1 (the restart lines number it from 1). (1.3) */
typedef void (*WorkerStartFunc)(int worker_index);
/* Sets the hook (NULL: none) that each process serving requests calls once,
 * after its listening socket is set up and before it serves: every worker of
 * parvel_run_workers after its fork (a restarted one with the index of the
 * worker it replaces), and a plain parvel_run with index 0. The hook may open
 * databases and files of its own; it must not call parvel_run or
 * parvel_run_workers (refused with a line). Set it before either. (1.3) */
PARVEL_API void parvel_set_worker_start(WorkerStartFunc hook);

#ifdef __cplusplus
}
#endif

#endif /* PARVEL_H */
