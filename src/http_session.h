/* Sessions: the parts the answers and the request scope call, and the
 * tuning a test may shorten. C linkage, not exported. */
#ifndef PARVEL_HTTP_SESSION_H
#define PARVEL_HTTP_SESSION_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The widest Set-Cookie line of the session (a full session, an expiry of 19
 * digits), with room for a name prefix and a Secure attribute, and its
 * terminator. */
#define SESSION_COOKIE_LINE_SIZE 1600

/* The lifetimes of a session, in seconds: the idle time a cookie is signed
 * for (renewed once less than half of it is left) and the absolute time from
 * the session's start. The header's constants are the values; a test may
 * shorten them. */
typedef struct SessionTuning {
    long long idle_seconds;
    long long max_seconds;
} SessionTuning;
extern SessionTuning session_tuning;

/* The Set-Cookie line ("Set-Cookie: ...\r\n") that the answer being built
 * carries for the session: the session as it stands when the session changed
 * or is due for renewal, the cookie's deletion after session_clear, or
 * nothing (an empty text). Returns its length; the line always fits a buffer
 * of SESSION_COOKIE_LINE_SIZE bytes and is never cut. */
size_t build_session_cookie_line(char *buffer, size_t size);
/* An answer that carried the line went out: the session has nothing more to
 * send until it changes again. */
void session_cookie_sent(void);
/* Forgets the session read for the request being served; the request scope
 * calls it at its start and its end. */
void forget_request_session(void);

/* The bytes of a session id. */
#define SESSION_ID_BYTES 16

/* The id of the request's session for its CSRF tokens, true when there is
 * one: the session that the browser's cookie carried (as_sent), or the
 * session as it stands now, which the answer's cookie carries. The caller
 * has checked that a secret is set. */
bool session_id_for_csrf(bool as_sent, unsigned char id[SESSION_ID_BYTES]);

#ifdef __cplusplus
}
#endif

#endif /* PARVEL_HTTP_SESSION_H */
