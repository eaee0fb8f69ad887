/* A C application built against the installed library through pkg-config. */
#include <parvel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void unused_handler(UrlParams *params) { (void)params; }

int main(void) {
    UrlParams params;
    char *path = parse_request_url("GET /books/42?tab=info HTTP/1.1", &params);
    if (path == NULL) {
        return 1;
    }
    printf("path %s\n", path);
    for (int i = 0; i < params.count; i++) {
        printf("param %s=%s\n", params.params[i].key, params.params[i].value);
    }
    /* The path belongs to the caller and was malloc'd inside the library, so plain free releases
       it. */
    free(path);

    printf("mime %s\n", get_mime_type("static/style.css"));
    set_handler("/books", unused_handler);
    printf("handlers %d %s\n", handler_count, handlers[0].path);
    printf("client socket %d\n", current_client_socket);

    /* The signing calls run libsodium inside the library. */
    static const char secret[] = "an application secret of 33 bytes";
    /* Subtracting 1 leaves out the terminating zero byte: the array is 34 bytes, the secret passed
       is 33. */
    printf("secret %d\n", parvel_set_secret(secret, sizeof secret - 1));
    char *token = csrf_token();
    /* A null token prints as length 0, and the free below accepts null, so a failure shows up in
       the output and does not crash here. */
    printf("token %zu queued %s\n", token != NULL ? strlen(token) : 0, cookies_to_set[0].name);
    free(token);
    cookies_to_set_count = 0;

    TemplateContext ctx = new_context();
    context_set(&ctx, "title", "Tom & Jerry");
    const char *const items[] = {"a", "b"};
    context_set_string_array(&ctx, "items", items, 2);
    char *page = render_template("page.html", &ctx);
    /* Freed before the null check, so the early return does not leak it; the rendered page is a
       separate allocation that outlives the context. */
    free_context(&ctx);
    if (page == NULL) {
        return 1;
    }
    printf("page %s", page);
    free(page);
    return 0;
}
