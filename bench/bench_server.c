/*
 * The application that the server benchmarks drive. Run it in a directory
 * that holds static/ and templates/ (bench/run.sh lays one out).
 *
 *   /page         the 100-row table page: page.html with two includes, its
 *                 context filled on every request
 *   /page/shared  the same page rendered from one context filled at start-up
 *   /page/fixed   the same page's bytes, rendered once at start-up and sent
 *                 as they are: what the page costs without any template work
 *   /hello        a handler's answer with a fixed 1 KiB body
 *   /stats        allocator totals and resident memory, one line of text
 *   /stats/reset  the same, after starting a new peak window
 *   POST /form    the form field "text" of the body, echoed as plain text:
 *                 the handler waits for the whole body (get_form_value)
 *
 * usage: bench_server IP PORT [WORKERS] [--template-cache CHECK_INTERVAL_MS]
 *                     [--keep-alive MAX_REQUESTS] [--keep-alive-idle IDLE_MS]
 *   WORKERS           that many worker processes (parvel_run_workers) under a
 *                     parent that only watches them; without, one process
 *                     (parvel_run)
 *   --template-cache  renders with the template cache on, its files looked
 *                     at on every render (0) or once per interval
 *   --keep-alive      keep-alive on, MAX_REQUESTS per connection, idle
 *                     connections kept PARVEL_KEEP_ALIVE_IDLE_MS
 *   --keep-alive-idle idle connections kept IDLE_MS instead: long enough
 *                     for kept clients to sit through a whole attack
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <parvel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "counting_alloc.h"

enum {
    TABLE_ROWS = 100, /* MAX_ARRAY_ITEMS: the most rows a list may hold */
    TABLE_COLUMNS = 3,
    CELL_SIZE = 32,
    STATUS_FILE_SIZE = 4096,
    STATS_PAGE_SIZE = 512,
    HELLO_BODY_SIZE = 1024,
    HTTP_OK = 200,
    HTTP_BAD_REQUEST = 400,
    HTTP_REQUEST_TIMEOUT = 408,
    HTTP_CONTENT_TOO_LARGE = 413,
    HTTP_INTERNAL_ERROR = 500,
};

static const char FORM_FIELD[] = "text";

static char cell_text[TABLE_ROWS][TABLE_COLUMNS][CELL_SIZE];
static const char *row_cells[TABLE_ROWS][TABLE_COLUMNS];
static const char *const *table_rows[TABLE_ROWS];
static int row_lengths[TABLE_ROWS];

/* Names carry an ampersand so that every row exercises the escaper. */
static void fill_table(void) {
    for (int row = 0; row < TABLE_ROWS; row++) {
        snprintf(cell_text[row][0], CELL_SIZE, "%d", row + 1);
        snprintf(cell_text[row][1], CELL_SIZE, "Item %d & Sons <ltd>", row + 1);
        snprintf(cell_text[row][2], CELL_SIZE, "%d.%02d", (row * 37) % 1000, (row * 13) % 100);
        for (int column = 0; column < TABLE_COLUMNS; column++) {
            row_cells[row][column] = cell_text[row][column];
        }
        table_rows[row] = row_cells[row];
        row_lengths[row] = TABLE_COLUMNS;
    }
}

static void fill_page_context(TemplateContext *ctx) {
    context_set(ctx, "title", "Parvel bench table");
    context_set(ctx, "note", "100 rows");
    context_set_array_of_arrays(ctx, "rows", table_rows, TABLE_ROWS, row_lengths);
}

static void send_rendered(const TemplateContext *ctx) {
    char *html = render_template("page.html", ctx);
    send_response(html != NULL ? html : "<h1>render failed</h1>");
    free(html);
}

static void table_page(UrlParams *params) {
    (void)params;
    TemplateContext ctx = new_context();
    fill_page_context(&ctx);
    send_rendered(&ctx);
    free_context(&ctx);
}

static TemplateContext shared_context;
static char *fixed_page;

static void shared_context_page(UrlParams *params) {
    (void)params;
    send_rendered(&shared_context);
}

static void fixed_bytes_page(UrlParams *params) {
    (void)params;
    send_response(fixed_page != NULL ? fixed_page : "<h1>render failed</h1>");
}

/* Lines of text like the static 1 KiB file's, cut to exactly 1 KiB. */
static char hello_body[HELLO_BODY_SIZE + 1];

static void fill_hello_body(void) {
    static const char line[] = "Parvel bench handler answer, a line of plain text of 64 bytes..\n";
    for (size_t i = 0; i < HELLO_BODY_SIZE; i++) {
        hello_body[i] = line[i % (sizeof line - 1)];
    }
    hello_body[HELLO_BODY_SIZE] = '\0';
}

static void hello_page(UrlParams *params) {
    (void)params;
    send_response(hello_body);
}

/* Reads /proc/self/status with plain system calls, so that asking costs no allocation. */
static long status_kib(const char *field) {
    static char status[STATUS_FILE_SIZE];
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t got = read(fd, status, sizeof status - 1);
    close(fd);
    if (got <= 0) {
        return -1;
    }
    status[got] = '\0';
    const char *line = strstr(status, field);
    return line != NULL ? strtol(line + strlen(field), NULL, 10) : -1;
}

/* Writing 5 to clear_refs starts the kernel's peak-resident figure afresh. */
static void reset_peaks(void) {
    counting_alloc_reset_peak();
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!write(fd, "5", 1);
        close(fd);
    }
}

static void stats_page(UrlParams *params) {
    if (params->count > 0 && strcmp(params->params[params->count - 1].value, "reset") == 0) {
        reset_peaks();
    }
    struct alloc_totals totals = counting_alloc_totals();
    char page[STATS_PAGE_SIZE];
    snprintf(page, sizeof page,
             "counting=%d calls=%zu frees=%zu bytes=%zu live=%zu peak_live=%zu "
             "rss_kib=%ld hwm_kib=%ld\n",
             counting_alloc_enabled(), totals.calls, totals.frees, totals.bytes_requested,
             totals.live_bytes, totals.peak_live_bytes, status_kib("VmRSS:"),
             status_kib("VmHWM:"));
    send_response(page);
}

/* A refused body gets the status its cause calls for; a form without the
 * field, or a client already gone, gets 400. */
static int refusal_status(BodyStatus cause) {
    switch (cause) {
    case BODY_STATUS_TOO_LARGE:
        return HTTP_CONTENT_TOO_LARGE;
    case BODY_STATUS_TIMED_OUT:
        return HTTP_REQUEST_TIMEOUT;
    case BODY_STATUS_FAILED:
        return HTTP_INTERNAL_ERROR;
    default:
        return HTTP_BAD_REQUEST;
    }
}

static void form_echo(UrlParams *params) {
    (void)params;
    char *value = get_form_value(FORM_FIELD);
    if (value == NULL) {
        static const char refused[] = "no form field text\n";
        send_status_response(refusal_status(get_body_status()), "text/plain", refused,
                             sizeof refused - 1);
        return;
    }
    send_status_response(HTTP_OK, "text/plain", value, strlen(value));
    free(value);
}

int main(int argc, char **argv) {
    int workers = 0;
    bool keep_alive = false;
    int keep_alive_requests = 0;
    int keep_alive_idle_ms = PARVEL_KEEP_ALIVE_IDLE_MS;
    bool usage_error = argc < 3;
    for (int i = 3; i < argc && !usage_error; ++i) {
        if (strcmp(argv[i], "--template-cache") == 0 && i + 1 < argc) {
            parvel_set_template_cache(true, atoi(argv[++i]));
        } else if (strcmp(argv[i], "--keep-alive") == 0 && i + 1 < argc) {
            keep_alive = true;
            keep_alive_requests = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--keep-alive-idle") == 0 && i + 1 < argc) {
            keep_alive_idle_ms = atoi(argv[++i]);
        } else if (workers == 0 && atoi(argv[i]) > 0) {
            workers = atoi(argv[i]);
        } else {
            usage_error = true;
        }
    }
    if (usage_error) {
        fprintf(stderr,
                "usage: %s IP PORT [WORKERS] [--template-cache CHECK_INTERVAL_MS] [--keep-alive MAX_REQUESTS] "
                "[--keep-alive-idle IDLE_MS]\n",
                argv[0]);
        return 2;
    }
    if (keep_alive) parvel_set_keep_alive(keep_alive_requests, keep_alive_idle_ms);
    fill_table();
    fill_hello_body();
    shared_context = new_context();
    fill_page_context(&shared_context);
    fixed_page = render_template("page.html", &shared_context);
    set_handler("/page", table_page);
    set_handler("/page/shared", shared_context_page);
    set_handler("/page/fixed", fixed_bytes_page);
    set_handler("/hello", hello_page);
    set_handler("/stats", stats_page);
    set_route("POST", "/form", form_echo);
    if (workers > 0) return parvel_run_workers(argv[1], atoi(argv[2]), workers) == 0 ? 0 : 1;
    return parvel_run(argv[1], atoi(argv[2])) == 0 ? 0 : 1;
}
