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
 *
 * usage: bench_server IP PORT [--template-cache CHECK_INTERVAL_MS]
 *   --template-cache  renders with the template cache on, its files looked
 *                     at on every render (0) or once per interval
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
};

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

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[3], "--template-cache") == 0) {
        parvel_set_template_cache(true, atoi(argv[4]));
    } else if (argc != 3) {
        fprintf(stderr, "usage: %s IP PORT [--template-cache CHECK_INTERVAL_MS]\n", argv[0]);
        return 2;
    }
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
    return parvel_run(argv[1], atoi(argv[2])) == 0 ? 0 : 1;
}
