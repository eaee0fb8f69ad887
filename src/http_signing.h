/* The signing primitives of the signed cookies, for the modules that sign
 * texts of their own (the session cookie): an HMAC-SHA256 under the
 * application's secret, started from a purpose tag so that a MAC made for
 * one kind of text never verifies as another. C linkage, not exported. */
#ifndef PARVEL_HTTP_SIGNING_H
#define PARVEL_HTTP_SIGNING_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIGNING_MAC_BYTES 32

/* Whether a secret is set; the first call reads PARVEL_SECRET as every signed
 * call does, with its lines naming caller. Writes no line of its own. */
bool signing_secret_ready(const char *caller);
/* The MAC of purpose (its terminating zero included) followed by length bytes
 * of data under the secret. The caller has checked signing_secret_ready. */
void sign_text(const char *purpose, const void *data, size_t length, unsigned char mac[SIGNING_MAC_BYTES]);
/* Whether mac is the MAC that sign_text gives for purpose and data, compared
 * in constant time. */
bool signed_text_valid(const char *purpose, const void *data, size_t length,
                       const unsigned char mac[SIGNING_MAC_BYTES]);

#ifdef __cplusplus
}
#endif

#endif /* PARVEL_HTTP_SIGNING_H */
