/* A C11 caller of the worker supervisor, the way deploy.md shows it.
 * Compiled with warnings as errors, never run. */
#include <parvel.h>

#include <unistd.h>

_Static_assert(PARVEL_MAX_WORKERS == 256, "the most workers");

static int opened_for_worker = -1;

static void open_per_worker(int worker_index) { opened_for_worker = worker_index; }

static void home(UrlParams *params) {
    (void)params;
    send_response("<h1>Home</h1>");
}

int main(void) {
    set_handler("/", home);
    WorkerStartFunc hook = open_per_worker;
    parvel_set_worker_start(hook);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    int workers = cores < 1 ? 1 : cores > PARVEL_MAX_WORKERS ? PARVEL_MAX_WORKERS : (int)cores;
    return parvel_run_workers("127.0.0.1", 8080, workers) == 0 ? 0 : 1;
}
