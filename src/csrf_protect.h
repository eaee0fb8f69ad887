/* The CSRF protection (parvel_set_csrf_protect): the checks a request to a
 * route or a handler passes before its handler runs. Internal functions of
 * the library: C linkage, not exported. */
#ifndef PARVEL_CSRF_PROTECT_H
#define PARVEL_CSRF_PROTECT_H

#include "parvel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True when the handler for path may run: always with the protection off.
 * Otherwise false once the request has had its answer through the error
 * pages: 413, 400 or 500 for a refused body, 403 for an unsafe request
 * (method_length bytes of method) without a valid token. */
bool request_passes_protection(const char *method, size_t method_length, const char *path);

#ifdef __cplusplus
}
#endif

#endif /* PARVEL_CSRF_PROTECT_H */
