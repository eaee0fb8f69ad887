/* Error pages: the answers the library makes itself (400, 403, 404, 405,
 * 413, 500), each given first to the application's handler for its status.
 * Internal functions of the library: C linkage, not exported. */
#ifndef PARVEL_ERROR_PAGES_H
#define PARVEL_ERROR_PAGES_H

#include "parvel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The dispatcher's answers: params (the request's parameters, handed to an
 * error handler) while the library answers in the dispatcher's place; NULL
 * while application code runs, whose answers are its own (a handler that
 * calls serve_static_file with ".." gets the fixed 403). Returns the
 * setting it replaces, to be restored. */
UrlParams *set_library_answer_params(UrlParams *params);

/* Sends the library's answer of status (400, 403, 404, 413 or 500): the
 * handler registered for it, when the dispatcher answers, then the fixed
 * answer if the handler sent nothing. */
void send_error_page(int status);
/* The 405 of a path whose routes take other methods: the handler for 405
 * with the Allow field queued and get_allowed_methods set, then the fixed
 * 405 page if it sent nothing. */
void send_method_not_allowed_page(const char *allow);

#ifdef __cplusplus
}
#endif

#endif /* PARVEL_ERROR_PAGES_H */
