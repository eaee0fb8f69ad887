/*
 * The throughput limit for a one-request-per-connection server on this
 * machine: a single thread that accepts, reads once, writes one fixed
 * answer and closes, with nothing else in the way. The answer has the shape
 * of the library's 200 answer for a 1 KiB static file.
 *
 * usage: limit_server IP PORT
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
    LISTEN_BACKLOG = SOMAXCONN, /* the same backlog as the library's listener */
    RECEIVE_BUFFER_SIZE = 4096,
    BODY_SIZE = 1024,
    ANSWER_CAPACITY = 2048,
};

static size_t build_answer(char *answer, size_t capacity) {
    int header = snprintf(answer, capacity,
                          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                          "Content-Length: %d\r\nConnection: close\r\n\r\n",
                          BODY_SIZE);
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

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s IP PORT\n", argv[0]);
        return 2;
    }
    static char answer[ANSWER_CAPACITY];
    size_t answer_length = build_answer(answer, sizeof answer);
    int listener = open_listener(argv[1], atoi(argv[2]));
    if (answer_length == 0 || listener < 0) {
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    static char request[RECEIVE_BUFFER_SIZE];
    for (;;) {
        int client = accept(listener, NULL, NULL);
        if (client < 0) {
            continue;
        }
        if (read(client, request, sizeof request - 1) >= 0) {
            (void)!write(client, answer, answer_length);
        }
        close(client);
    }
}
