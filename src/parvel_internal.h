/* Internal functions of the library: C linkage, not exported from libparvel.so. */
#ifndef PARVEL_INTERNAL_H
#define PARVEL_INTERNAL_H

#include "parvel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* server: the connection being served, as the request readers need it. */
typedef struct ReceivedRequest {
    const char *bytes; /* the one read's bytes, zero bytes included; NULL between connections */
    size_t length;     /* how many bytes that read returned */
} ReceivedRequest;
extern ReceivedRequest current_received_request;
/* Set by every send of an answer on the connection being served, so the
 * server knows whether the not-found handler answered. */
extern bool current_answer_started;

/* http: releases what the request readers kept for the connection (its body). */
void reset_request_readers(void);

/* http */
void build_cookie_headers(char *cookie_headers, size_t cookie_headers_size);
/* http: forgets the attributes kept beside the cookie queue (Max-Age, Domain,
 * SameSite); the end of every connection calls it with the queue's reset. */
void release_cookie_attributes(void);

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

#ifdef __cplusplus
}
#endif

#endif /* PARVEL_INTERNAL_H */
