// The worker start hook: what an application opens in each serving process
// (a database, files) after the fork, so that no two processes share it. A
// plain parvel_run calls it too, with index 0, so the same application code
// runs with and without workers.
#include "worker_start.h"

#include <cstdio>

namespace {

// The index a plain parvel_run hands the hook: the one of the first worker.
constexpr int kPlainRunIndex = 0;

WorkerStartFunc start_hook = nullptr;
int start_index = kPlainRunIndex;
bool hook_running = false;

}  // namespace

extern "C" {

void parvel_set_worker_start(WorkerStartFunc hook) { start_hook = hook; }

void set_worker_start_index(int worker_index) { start_index = worker_index; }

bool refused_within_worker_start(const char *caller) {
    if (!hook_running) return false;
    std::fprintf(stderr, "[ERROR] %s: Refused: called from within the worker start hook.\n", caller);
    return true;
}

void run_worker_start_hook(void) {
    if (!start_hook) return;
    hook_running = true;
    start_hook(start_index);
    hook_running = false;
    // What the hook wrote reaches its files before the first request's lines.
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // extern "C"
