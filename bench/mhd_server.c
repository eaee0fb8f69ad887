/*
 * The second peer of the handler rows: a libmicrohttpd application that
 * answers GET /hello as the bench server's handler does, with the same 1 KiB
 * body and, as closely as the library allows, the same header set
 * (Content-Type "text/html; charset=UTF-8", Content-Length; no Date line, as
 * the bench server sends none; a kept answer has no "Connection: keep-alive"
 * line, which the library leaves out of HTTP/1.1 answers). One internal epoll thread serves every
 * connection (no thread per connection, no pool), with opportunistic reads
 * and writes (MHD_USE_TURBO): the peer's fastest single-threaded form.
 *
 * A connection is kept as its client asks. As the bench server's
 * max_requests and nginx's keepalive_requests do, the MAX_REQUESTS-th answer
 * on a connection says close. Every request writes one "Accessing: PATH"
 * line to standard output (a file under bench/run.sh), as the bench server
 * does, so that each server under test logs every request.
 *
 * usage: mhd_server IP PORT [--keep-alive MAX_REQUESTS]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

enum {
    HELLO_BODY_SIZE = 1024,
    /* The same table of connections as the bench server's. */
    CONNECTION_LIMIT = 4096,
    /* Idle kept connections closed after as long as PARVEL_KEEP_ALIVE_IDLE_MS. */
    IDLE_SECONDS = 5,
    DEFAULT_MAX_REQUESTS = 1000,
};

static const char HELLO_PATH[] = "/hello";
static const char CONTENT_TYPE[] = "text/html; charset=UTF-8";
static const char NOT_FOUND_BODY[] = "<h1>404 Not Found</h1>\n";

static char hello_body[HELLO_BODY_SIZE];
static struct MHD_Response *hello_kept;
static struct MHD_Response *hello_closing;
static struct MHD_Response *not_found;
static unsigned max_requests = DEFAULT_MAX_REQUESTS;

/* Lines of text like the bench server's handler answer, cut to exactly 1 KiB. */
static void fill_hello_body(void) {
    static const char line[] = "Parvel bench handler answer, a line of plain text of 64 bytes..\n";
    for (size_t i = 0; i < HELLO_BODY_SIZE; i++) {
        hello_body[i] = line[i % (sizeof line - 1)];
    }
}

static struct MHD_Response *fixed_response(const char *body, size_t size, int closing) {
    struct MHD_Response *response =
        MHD_create_response_from_buffer(size, (void *)body, MHD_RESPMEM_PERSISTENT);
    if (response == NULL) return NULL;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, CONTENT_TYPE);
    if (closing) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    return response;
}

/* A counter of the requests on each connection lives in its socket context. */
static void on_connection(void *cls, struct MHD_Connection *connection, void **socket_context,
                          enum MHD_ConnectionNotificationCode code) {
    (void)cls;
    (void)connection;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        *socket_context = calloc(1, sizeof(unsigned));
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        free(*socket_context);
        *socket_context = NULL;
    }
}

/* Whether this request is the last one its connection may carry. */
static int last_on_connection(struct MHD_Connection *connection) {
    const union MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    unsigned *served = info != NULL ? info->socket_context : NULL;
    if (served == NULL) return 0;
    *served += 1;
    return *served >= max_requests;
}

static enum MHD_Result answer(void *cls, struct MHD_Connection *connection, const char *url,
                              const char *method, const char *version, const char *upload_data,
                              size_t *upload_data_size, void **request_context) {
    (void)cls;
    (void)version;
    (void)upload_data;
    /* The first call comes with the head only; an answer queued then would
     * leave the rest of the request unread and cost the connection. The
     * answer goes at the call that finds the whole request in. */
    static int head_seen;
    if (*request_context == NULL) {
        *request_context = &head_seen;
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        *upload_data_size = 0;
        return MHD_YES;
    }
    printf("Accessing: %s\n", url);
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 || strcmp(url, HELLO_PATH) != 0) {
        return MHD_queue_response(connection, MHD_HTTP_NOT_FOUND, not_found);
    }
    struct MHD_Response *response = last_on_connection(connection) ? hello_closing : hello_kept;
    return MHD_queue_response(connection, MHD_HTTP_OK, response);
}

static int parse_arguments(int argc, char **argv, struct sockaddr_in *address) {
    if (argc != 3 && !(argc == 5 && strcmp(argv[3], "--keep-alive") == 0)) return 0;
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons((unsigned short)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &address->sin_addr) != 1) return 0;
    if (argc == 5) {
        int wanted = atoi(argv[4]);
        if (wanted <= 0) return 0;
        max_requests = (unsigned)wanted;
    }
    return 1;
}

int main(int argc, char **argv) {
    struct sockaddr_in address;
    if (!parse_arguments(argc, argv, &address)) {
        fprintf(stderr, "usage: %s IP PORT [--keep-alive MAX_REQUESTS]\n", argv[0]);
        return 2;
    }
    fill_hello_body();
    hello_kept = fixed_response(hello_body, sizeof hello_body, 0);
    hello_closing = fixed_response(hello_body, sizeof hello_body, 1);
    not_found = fixed_response(NOT_FOUND_BODY, sizeof NOT_FOUND_BODY - 1, 0);
    if (hello_kept == NULL || hello_closing == NULL || not_found == NULL) {
        fprintf(stderr, "mhd_server: no memory for the answers\n");
        return 1;
    }
    /* The daemon's thread inherits this mask: only main takes the stop signals. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);
    signal(SIGPIPE, SIG_IGN);
    struct MHD_Daemon *daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO | MHD_USE_SUPPRESS_DATE_NO_CLOCK |
            MHD_USE_ERROR_LOG,
        0, NULL, NULL, answer, NULL, MHD_OPTION_SOCK_ADDR, (struct sockaddr *)&address,
        MHD_OPTION_LISTEN_BACKLOG_SIZE, (unsigned)SOMAXCONN, MHD_OPTION_CONNECTION_LIMIT,
        (unsigned)CONNECTION_LIMIT, MHD_OPTION_CONNECTION_TIMEOUT, (unsigned)IDLE_SECONDS,
        MHD_OPTION_NOTIFY_CONNECTION, on_connection, NULL, MHD_OPTION_END);
    if (daemon == NULL) {
        fprintf(stderr, "mhd_server: could not listen on %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    fprintf(stderr, "mhd_server listening on %s:%s\n", argv[1], argv[2]);
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    MHD_stop_daemon(daemon);
    MHD_destroy_response(hello_kept);
    MHD_destroy_response(hello_closing);
    MHD_destroy_response(not_found);
    fflush(stdout);
    return 0;
}
