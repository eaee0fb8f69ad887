/* The 1.3 upload call from C11: the record's fields read the way an
 * application reads them, and the one free that releases it. Compiled with
 * warnings as errors, never run. */
#include <parvel.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

_Static_assert(offsetof(FormFile, data) == 0, "FormFile starts with its bytes' pointer");

static void upload(UrlParams *params) {
    FormFile *file = get_form_file("doc");
    (void)params;
    if (file == NULL) {
        send_status_response(get_body_status() == BODY_STATUS_OK ? 422 : 400, "text/plain", "no", 2);
        return;
    }
    const char *bytes = file->data;
    const size_t length = file->length;
    char page[128];
    snprintf(page, sizeof page, "%s %s %zu %d", file->filename, file->content_type, length, bytes[0]);
    send_response(page);
    free(file);
}

int main(void) {
    set_handler("/upload", upload);
    return parvel_run("127.0.0.1", 8080);
}
