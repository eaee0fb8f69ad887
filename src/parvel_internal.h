/* Internal functions of the library: C linkage, not exported from libparvel.so. */
#ifndef PARVEL_INTERNAL_H
#define PARVEL_INTERNAL_H

#include "parvel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* http */
void build_cookie_headers(char *cookie_headers, size_t cookie_headers_size);

/* template */
ContextVar *find_context_var(const TemplateContext *ctx, const char *key);
void free_string_array_var(ContextVar *var);
void free_string_2d_array_var(ContextVar *var);
void append_to_buffer(char **buffer, size_t *length, size_t *capacity, const char *text);
char *html_escape(const char *input);
char *render_template_segment(const char *template_text, const TemplateContext *ctx);
char *parse_indexed_tag(const char *tag_content, int *index);

#ifdef __cplusplus
}
#endif

#endif /* PARVEL_INTERNAL_H */
