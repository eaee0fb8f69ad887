/* The HTTPS mode and the library's own cookies under it. Internal to the
 * library: C linkage, not exported from libparvel.so. */
#ifndef PARVEL_HTTPS_MODE_H
#define PARVEL_HTTPS_MODE_H

#include "parvel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the HTTPS mode is on: as parvel_set_https set it, else as
 * PARVEL_HTTPS says, read once at the first question; caller names the
 * function in the line of a value that is neither 0 nor 1. */
bool https_mode_on(const char *caller);

/* The prefix that the library's own cookies carry in HTTPS mode: a browser
 * keeps such a cookie only from a secure page, with Secure, Path=/ and no
 * Domain, so no sibling host and no plain-HTTP answer can set one. */
#define LIBRARY_COOKIE_HOST_PREFIX "__Host-"

/* One of the library's own cookies as the mode in force wants it. */
typedef struct LibraryCookie {
    char name[64]; /* the base name, after the prefix in HTTPS mode: as wide as PendingCookie's */
    CookieOptions options; /* Path=/, HttpOnly, SameSite=Lax, Max-Age; Secure in HTTPS mode */
} LibraryCookie;

/* The name and attributes of the library's cookie base_name (at most 56
 * characters, so that the prefix fits), valid for max_age seconds, in the
 * mode in force; caller as for https_mode_on. */
LibraryCookie library_cookie(const char *base_name, long long max_age, const char *caller);

/* Forgets parvel_set_https and the reading of PARVEL_HTTPS, so that the next
 * question reads the variable again (the tests' reset). */
void forget_https_mode(void);

#ifdef __cplusplus
}
#endif

#endif /* PARVEL_HTTPS_MODE_H */
