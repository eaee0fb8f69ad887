/* The smallest Parvel application: one page and the static/ directory. */
#include <parvel.h>
#include <stdio.h>
#include <stdlib.h>

static void home(UrlParams *params) {
    (void)params;
    send_response("<!doctype html><title>Hello</title><h1>Hello from Parvel</h1>");
}

int main(int argc, char **argv) {
    const char *ip = argc > 1 ? argv[1] : "127.0.0.1";
    int port = argc > 2 ? atoi(argv[2]) : 8080;
    set_handler("/", home);
    return parvel_run(ip, port) == 0 ? 0 : 1;
}
