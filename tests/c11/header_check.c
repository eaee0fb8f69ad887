/* A C11 caller of the public header: every type, every function and every
 * exported global is used the way an application would, with literals passed
 * without casts. Compiled with warnings as errors, never run. */
#include <parvel.h>

#include <stddef.h>
#include <stdlib.h>

/* sizeof does not evaluate its operand, so the null pointer is not dereferenced; the width comes
   from the member's type. */
_Static_assert(sizeof(((UrlParam *)0)->key) == 64, "UrlParam key width");
_Static_assert(sizeof(((UrlParam *)0)->value) == 256, "UrlParam value width");
/* Holds when the params array comes first and count follows it without padding. */
_Static_assert(offsetof(UrlParams, count) == MAX_URL_PARAMS * sizeof(UrlParam), "UrlParams layout");
/* At least 256 bytes must come before callback; the comparison leaves room for padding. */
_Static_assert(offsetof(HandlerEntry, callback) >= 256, "HandlerEntry layout");
/* sizeof on these globals compiles only while the header declares them as arrays with their
   bounds. */
_Static_assert(sizeof(current_request_buffer) == REQUEST_BUFFER_SIZE, "request buffer size");
_Static_assert(sizeof(handlers) / sizeof(handlers[0]) == MAX_HANDLERS, "handler table size");
_Static_assert(sizeof(cookies_to_set) / sizeof(cookies_to_set[0]) == MAX_COOKIES, "cookie queue size");
/* A compiled application carries these numbers, so reordering the enum would change what its calls
   mean. */
_Static_assert(VAR_STRING == 0 && VAR_STRING_ARRAY == 1 && VAR_STRING_2D_ARRAY == 2 && VAR_TEXT == 3,
               "VarType values");
/* The minor number may grow without touching this check; a new major number stops the build here. */
_Static_assert(PARVEL_VERSION_MAJOR == 1 && PARVEL_VERSION_MINOR >= 2, "interface version");
_Static_assert(PARVEL_TEMPLATE_CACHE_FILES == 64 && PARVEL_TEMPLATE_CHECK_EVERY_RENDER == 0, "template cache constants");

static void page(UrlParams *params) {
    static const char *const names[] = {"a", "b"};
    static const char *const row0[] = {"x", "y"};
    static const char *const row1[] = {"z"};
    static const char *const *const rows[] = {row0, row1};
    /* The rows are passed as bare pointers, which lose their lengths, so this array carries them:
       2 for row0, 1 for row1. */
    static const int row_lengths[] = {2, 1};
    /* Unlike names, the pointers here are not const themselves; context_set_string_array must take
       both forms without a cast. */
    const char *plain[] = {"p", "q"};

    TemplateContext ctx = new_context();
    context_set(&ctx, "title", params->count > 0 ? params->params[0].value : "none");
    context_set_string_array(&ctx, "names", names, 2);
    context_set_string_array(&ctx, "plain", plain, 2);
    context_set_array_of_arrays(&ctx, "rows", rows, 2, row_lengths);
    context_set_text(&ctx, "body", "a text of any length");
    ContextVar *first = &ctx.vars[0];
    if (first->type == VAR_STRING_ARRAY && first->count > 0 && first->values && first->inner_counts) {
        /* Compiles only if value is writable from the application. */
        first->value[0] = '\0';
    }
    char *html = render_template("page.html", &ctx);
    /* html is used after the context is gone and is released with its own free. */
    free_context(&ctx);

    char *session = get_cookie("session");
    set_cookie("session", "abc", NULL, "/", true, false);
    if (html) {
        send_response(html);
    } else {
        send_redirect("/");
    }
    /* Either pointer may be NULL here, which free accepts. */
    free(session);
    free(html);
}

int main(void) {
    UrlParams params;
    char *path = parse_request_url("GET /users/42 HTTP/1.1", &params);
    /* type, sent and queued are read only by the void casts below, which keep an unused-variable
       warning from becoming an error. */
    const char *type = get_mime_type("style.css");
    bool sent = serve_static_file("style.css");
    /* The assignment without a cast checks that HandlerFunc matches the signature of page. */
    HandlerFunc callback = page;
    /* Copying an element needs PendingCookie to be a complete type, not just a declared name. */
    PendingCookie queued = cookies_to_set[cookies_to_set_count];
    free(path);
    set_handler("/", callback);
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    parvel_set_template_cache(true, 1000);
    parvel_set_template_missing_empty(true);
    {
        TemplateContext ctx = new_context();
        const char *const items[] = {"a", "b"};
        const char *const *const rows[] = {items};
        const int lengths[] = {2};
        context_set_list(&ctx, "items", items, 2);
        context_set_rows(&ctx, "rows", rows, 1, lengths);
        free_context(&ctx);
    }
    _Static_assert(PARVEL_MAX_LIST_ITEMS == 100000, "the longest list");
    _Static_assert(PARVEL_TEMPLATE_MISSING_KEYS == 1024, "the remembered pairs");
    (void)type;
    (void)sent;
    (void)queued;
    (void)handler_count;
    (void)handlers[0].path[0];
    (void)current_client_socket;
    return parvel_run("127.0.0.1", 8080);
}
