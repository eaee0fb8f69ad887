/* Internal functions of the library: C linkage, not exported from libparvel.so. */
#ifndef PARVEL_INTERNAL_H
#define PARVEL_INTERNAL_H

#include "parvel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The answer state of the request being served (whether an answer started,
 * the bytes sent, whether the connection may stay, the deadline and send
 * time-out) is held by its one owner: parvel::served_request() in
 * http_request_record.h. */

/* server: writes the warning of a server run as root (effective uid 0),
 * once per process tree: parvel_run after its set-up, parvel_run_workers
 * before it forks. */
void warn_once_when_root(void);

/* server: the loop's time-outs and bound. The named constants of the server
 * module are the values; a test may lower them before parvel_run, so that the
 * same code runs on a shorter clock. */
typedef struct ServerTuning {
    int client_timeout_ms;       /* an idle connection's wait, and each send's */
    int connection_deadline_ms;  /* the whole connection, from its accept */
    int max_waiting_connections; /* open connections at once, at most the constant */
    long long held_bytes_budget; /* bytes of bodies and pending answers held across all connections */
} ServerTuning;
extern ServerTuning server_tuning;

/* server_send: every send of the library. The bytes go out whole, or the call
 * fails with errno set (a send that times out part-way is a failed send). */
long long monotonic_now_ns(void);
bool send_answer_bytes(const char *data, size_t length, bool more_follows);
/* An interim answer (100 Continue): sent like the answer's bytes, but the
 * request still counts as unanswered. */
bool send_interim_bytes(const char *data, size_t length);
typedef enum FileSendResult {
    FILE_SENT,            /* the size was sent, or the file ended first */
    FILE_SEND_FAILED,     /* errno set */
    FILE_SEND_UNSUPPORTED /* the file cannot be spliced; nothing was sent */
} FileSendResult;
FileSendResult send_answer_file(int file_fd, long long size);

/* routing: the registered handler for a request path, or -1. */
int find_handler_index(const char *path);
/* routing: whether parse_request_url would take the line (three fields as it
 * scans them), without its lines. */
bool request_line_parses(const char *line, size_t length);

/* routing: a route's method is "*" or a token of at most this many
 * characters, the width of the request-line parser's method field. */
#define ROUTE_METHOD_WIDTH 15
/* Room for the Allow field of a 405: every route's method once, HEAD beside
 * GET, each after ", " but the first. */
#define ROUTE_ALLOW_SIZE (((MAX_ROUTES) + 1) * (ROUTE_METHOD_WIDTH + 2) + 1)

typedef enum RouteOutcome {
    ROUTE_NOT_MATCHED,       /* no route's pattern matches the path */
    ROUTE_MATCHED,           /* handler and params are set */
    ROUTE_METHOD_NOT_ALLOWED /* patterns match, no method fits: allow is set */
} RouteOutcome;

typedef struct RouteMatch {
    HandlerFunc handler;
    /* The named parameters (decoded), then the query pairs as
     * parse_request_url stores them. */
    UrlParams params;
    /* "GET, HEAD, POST": the methods of the matching routes. */
    char allow[ROUTE_ALLOW_SIZE];
} RouteMatch;

/* The query of a routed target: length bytes of text after its "?", when
 * present. */
typedef struct RouteQuery {
    const char *text;
    size_t length;
    bool present;
} RouteQuery;

/* routing: the first registered route whose pattern matches path and whose
 * method fits (method_length bytes of method); its params end with the
 * query's pairs. */
RouteOutcome find_route(const char *method, size_t method_length, const char *path, const RouteQuery *query,
                        RouteMatch *match);
/* routing: params as parse_request_url fills them for a target of that path
 * and query: the query's pairs, then the path's segments after the first. */
void fill_request_params(const char *path, size_t path_length, const RouteQuery *query, UrlParams *params);

/* routing: whether a route's method and pattern are refused as set_route
 * refuses them, with set_route's lines naming caller; neither may be NULL. */
bool route_key_refused(const char *caller, const char *method, const char *pattern);
/* routing: whether a request of method_length bytes of method for path is
 * one that a route of route_method and pattern takes. */
bool route_key_matches(const char *route_method, const char *pattern, const char *method, size_t method_length,
                       const char *path);

/* http: reads the body of the request being served as get_body does (once,
 * its refusal's line naming caller) and tells get_body_status's cause. */
BodyStatus settle_request_body(const char *caller);
/* http: the request's body once it has been read whole; false (nothing
 * written) when it has not been read or was refused. */
bool read_request_body(const char **bytes, size_t *length);

/* http: releases what the request readers kept for the connection (its body). */
void reset_request_readers(void);
/* http: whether the client may still be sending bytes of the request being
 * served that nobody read: its head did not end within the request buffer, or
 * it announced a body (Content-Length, Transfer-Encoding) that was not read
 * whole. */
bool request_leaves_unread_bytes(void);
/* http: length bytes of text percent-decoded as url_decode decodes them,
 * into a field of field_size bytes: cut to field_size - 1 bytes, terminated. */
void url_decode_into_field(const char *text, size_t length, char *field, size_t field_size);

/* http_cookies: the Set-Cookie lines of the queued cookies, cut to the buffer. */
void build_cookie_headers(char *cookie_headers, size_t cookie_headers_size);
/* http_cookies: empties the cookie queue (cookies_to_set_count to 0) and forgets
 * the attributes kept beside it (Max-Age, Domain, SameSite); every sent answer
 * and the end of every connection call it. */
void empty_cookie_queue(void);
/* http_cookies: how many pieces of the request's Cookie field carry name, each
 * matched as get_cookie matches it (0 outside a request). */
int count_request_cookies(const char *name);
/* http_response_headers: empties the queue of add_response_header; every
 * answer that carries it empties it once sent, and so does the end of every
 * connection. */
void empty_response_header_queue(void);

/* http_answers: the fixed answers of the server and of the static files, each
 * sent whole on the connection being served, its result not examined. */
typedef enum FixedAnswer {
    FIXED_ANSWER_BAD_REQUEST, /* 400 with "Content-Length: 0" and "Connection: close": 66 bytes */
    FIXED_ANSWER_FORBIDDEN,   /* 403, the same fields: 64 bytes */
    FIXED_ANSWER_NOT_FOUND,   /* the 404 page, 183 bytes; its 105-byte header alone for HEAD */
    FIXED_ANSWER_SERVER_ERROR, /* 500, the same fields as 400: 76 bytes */
    FIXED_ANSWER_CONTENT_TOO_LARGE /* 413, the same fields as 400: 72 bytes */
} FixedAnswer;
void send_fixed_answer(FixedAnswer answer);
/* http_answers: the 405 of a path whose routes take other methods: its Allow
 * field and a small HTML page (the header alone for HEAD). */
void send_method_not_allowed(const char *allow);
/* http_answers: whether the request being served is a HEAD request: the
 * first field of its request line is exactly "HEAD". Every answer asks this
 * one function. */
bool request_is_head(void);
/* http_answers: whether text holds a byte below 0x20 or 0x7F, which no
 * header value of an answer may carry. */
bool holds_control_character(const char *text, size_t length);
/* http_signed_cookies: the wall clock, in seconds since 1970, that signed
 * expiries are set and read against: time() unless a test replaces it. */
extern long long (*signed_cookie_clock)(void);
/* http_signed_cookies: wipes the secret and the previous secrets and forgets
 * what was refused, so that the next signed call reads PARVEL_SECRET again as
 * the first one did. */
void forget_signing_secret(void);
/* http_signed_cookies: writes the warning of a server started with a secret
 * that was given but refused, so that every signed call will fail (caller
 * names the function in it); once per process tree, like the root warning. */
void warn_once_when_secret_refused(const char *caller);

/* template_context */
ContextVar *find_context_var(const TemplateContext *ctx, const char *key);
void free_string_array_var(ContextVar *var);
void free_string_2d_array_var(ContextVar *var);
/* A loop variable (whose key is already set) bound for one item as
 * context_set or context_set_string_array would bind it, with their lines;
 * the row is borrowed, not copied, so it must not be released through var.
 * False when the setter would refuse the value (nothing is bound). */
bool bind_string_var(ContextVar *var, const char *value);
bool bind_string_array_view(ContextVar *var, char *const *values, int count);

/* template_buffer and template */
void append_to_buffer(char **buffer, size_t *length, size_t *capacity, const char *text);
char *html_escape(const char *input);
char *render_template_segment(const char *template_text, const TemplateContext *ctx);
char *parse_indexed_tag(const char *tag_content, int *index);
/* The text rendered as the template cache renders a file it holds: scanned
 * once into all of its pieces, then rendered from them; the same page and
 * lines as render_template_segment. */
char *render_template_pieces(const char *template_text, const TemplateContext *ctx);

#ifdef __cplusplus
}
#endif

#endif /* PARVEL_INTERNAL_H */
