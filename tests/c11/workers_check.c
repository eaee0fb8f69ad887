/* A C11 caller of the worker supervisor, the way deploy.md shows it.
 * Compiled with warnings as errors, never run. */
#include <parvel.h>

#include <unistd.h>

_Static_assert(PARVEL_MAX_WORKERS == 256, "the most workers");

static void home(UrlParams *params) {
    (void)params;
    send_response("<h1>Home</h1>");
}

int main(void) {
    set_handler("/", home);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    int workers = cores < 1 ? 1 : cores > PARVEL_MAX_WORKERS ? PARVEL_MAX_WORKERS : (int)cores;
    return parvel_run_workers("127.0.0.1", 8080, workers) == 0 ? 0 : 1;
}
