/*
 * The throughput limit for a server on this machine: a single thread with
 * nothing in the way of one fixed answer, which has the shape of the
 * library's 200 answer for a 1 KiB static file.
 *
 * Plainly, one request per connection: accept, read once, write the answer
 * (saying close), close. With --keep-alive, the reference for servers that
 * keep their connections: one epoll loop that answers every request it finds
 * on a connection (each one ends with a blank line; nothing else is parsed)
 * with the same answer saying keep-alive, and the MAX_REQUESTS-th one saying
 * close before it closes, as nginx's keepalive_requests does. Bytes that ask
 * for "Connection: close" (the bench's own clients do) get that answer too,
 * so that a client reading to the end of the connection is not kept waiting.
 *
 * usage: limit_server IP PORT [--keep-alive MAX_REQUESTS]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
    LISTEN_BACKLOG = SOMAXCONN, /* the same backlog as the library's listener */
    RECEIVE_BUFFER_SIZE = 4096,
    BODY_SIZE = 1024,
    ANSWER_CAPACITY = 2048,
    /* Answers gathered into one write for requests that came in one read. */
    ANSWERS_PER_WRITE = 64,
    EVENTS_PER_WAIT = 64,
    /* Connections past this descriptor are closed at once. */
    MAX_DESCRIPTORS = 65536,
};

static const char REQUEST_END[] = "\r\n\r\n";
enum { REQUEST_END_LENGTH = sizeof REQUEST_END - 1 };
static const char CLOSE_FIELD[] = "Connection: close\r\n";

static size_t build_answer(char *answer, size_t capacity, const char *connection) {
    int header = snprintf(answer, capacity,
                          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                          "Content-Length: %d\r\nConnection: %s\r\n\r\n",
                          BODY_SIZE, connection);
    if (header < 0 || (size_t)header + BODY_SIZE > capacity) {
        return 0;
    }
    memset(answer + header, 'x', BODY_SIZE);
    return (size_t)header + BODY_SIZE;
}

static int open_listener(const char *ip, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(ip);
    addr.sin_port = htons((unsigned short)port);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(fd, LISTEN_BACKLOG) < 0) {
        perror("bind/listen");
        close(fd);
        return -1;
    }
    return fd;
}

static char close_answer[ANSWER_CAPACITY];
static size_t close_answer_length;

static void serve_one_per_connection(int listener) {
    static char request[RECEIVE_BUFFER_SIZE];
    for (;;) {
        int client = accept(listener, NULL, NULL);
        if (client < 0) {
            continue;
        }
        if (read(client, request, sizeof request - 1) >= 0) {
            (void)!write(client, close_answer, close_answer_length);
        }
        close(client);
    }
}

/* ---- keep-alive ---- */

static char kept_answer[ANSWER_CAPACITY];
static size_t kept_answer_length;
static int max_requests;
/* Per connection, by descriptor: how much of a request's end the bytes read
 * so far end with, and the requests answered. */
static unsigned char end_matched[MAX_DESCRIPTORS];
static int answered[MAX_DESCRIPTORS];

/* The requests that end in these bytes, the end's progress carried over. */
static int count_request_ends(int fd, const char *bytes, size_t length) {
    int ends = 0;
    unsigned matched = end_matched[fd];
    for (size_t i = 0; i < length; i++) {
        if (bytes[i] == REQUEST_END[matched]) {
            if (++matched == REQUEST_END_LENGTH) {
                ends++;
                matched = 0;
            }
        } else {
            matched = bytes[i] == REQUEST_END[0] ? 1 : 0;
        }
    }
    end_matched[fd] = (unsigned char)matched;
    return ends;
}

/* The answers to so many requests, gathered into as few writes as they
 * fit, the last one saying close when CLOSE_ASKED; false when the
 * connection is to close (its last request answered, or a write fell short:
 * a reference has no business waiting for a slow reader). */
static bool answer_requests(int fd, int requests, bool close_asked) {
    static char answers[ANSWERS_PER_WRITE * ANSWER_CAPACITY];
    bool last = false;
    while (requests > 0 && !last) {
        size_t length = 0;
        for (int i = 0; i < ANSWERS_PER_WRITE && requests > 0 && !last; i++, requests--) {
            last = ++answered[fd] >= max_requests || (close_asked && requests == 1);
            const char *answer = last ? close_answer : kept_answer;
            size_t answer_length = last ? close_answer_length : kept_answer_length;
            memcpy(answers + length, answer, answer_length);
            length += answer_length;
        }
        if (send(fd, answers, length, MSG_NOSIGNAL) != (ssize_t)length) {
            return false;
        }
    }
    return !last;
}

static void close_connection(int poll, int fd) {
    epoll_ctl(poll, EPOLL_CTL_DEL, fd, NULL);
    close(fd);
}

static void accept_connections(int poll, int listener) {
    for (;;) {
        int client = accept4(listener, NULL, NULL, SOCK_NONBLOCK);
        if (client < 0) {
            return;
        }
        struct epoll_event event = {.events = EPOLLIN, .data.fd = client};
        if (client >= MAX_DESCRIPTORS || epoll_ctl(poll, EPOLL_CTL_ADD, client, &event) < 0) {
            close(client);
            continue;
        }
        end_matched[client] = 0;
        answered[client] = 0;
    }
}

static void read_requests(int poll, int fd) {
    static char request[RECEIVE_BUFFER_SIZE];
    ssize_t got = read(fd, request, sizeof request);
    if (got <= 0) {
        close_connection(poll, fd);
        return;
    }
    int requests = count_request_ends(fd, request, (size_t)got);
    bool close_asked = memmem(request, (size_t)got, CLOSE_FIELD, sizeof CLOSE_FIELD - 1) != NULL;
    if (requests > 0 && !answer_requests(fd, requests, close_asked)) {
        close_connection(poll, fd);
    }
}

static int serve_kept(int listener) {
    int poll = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
    if (poll < 0 || epoll_ctl(poll, EPOLL_CTL_ADD, listener, &event) < 0) {
        perror("epoll");
        return 1;
    }
    static struct epoll_event events[EVENTS_PER_WAIT];
    for (;;) {
        int ready = epoll_wait(poll, events, EVENTS_PER_WAIT, -1);
        for (int i = 0; i < ready; i++) {
            if (events[i].data.fd == listener) {
                accept_connections(poll, listener);
            } else {
                read_requests(poll, events[i].data.fd);
            }
        }
    }
}

int main(int argc, char **argv) {
    bool kept = argc == 5 && strcmp(argv[3], "--keep-alive") == 0 && atoi(argv[4]) > 0;
    if (argc != 3 && !kept) {
        fprintf(stderr, "usage: %s IP PORT [--keep-alive MAX_REQUESTS]\n", argv[0]);
        return 2;
    }
    close_answer_length = build_answer(close_answer, sizeof close_answer, "close");
    kept_answer_length = build_answer(kept_answer, sizeof kept_answer, "keep-alive");
    int listener = open_listener(argv[1], atoi(argv[2]));
    if (close_answer_length == 0 || kept_answer_length == 0 || listener < 0) {
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    if (!kept) {
        serve_one_per_connection(listener);
        return 0;
    }
    max_requests = atoi(argv[4]);
    /* Every connection waiting in the backlog is taken at each wake-up. */
    if (fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK) < 0) {
        perror("fcntl");
        return 1;
    }
    return serve_kept(listener);
}
