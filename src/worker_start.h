/* The worker start hook: the application's function that each serving process
 * calls once before it serves. Internal to the library (C linkage). */
#ifndef PARVEL_WORKER_START_H
#define PARVEL_WORKER_START_H

#include "parvel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* server_workers: the slot (0 to workers - 1) of the worker this process is,
 * set in a worker right after its fork; a plain parvel_run keeps 0. */
void set_worker_start_index(int worker_index);

/* server: called by parvel_run once its listening socket is set up, before it
 * serves: calls the hook (if any) with the index. */
void run_worker_start_hook(void);

/* True, after "[ERROR] caller: Refused: called from within the worker start
 * hook.", when the hook is running: parvel_run and parvel_run_workers must
 * not start serving from within it. */
bool refused_within_worker_start(const char *caller);

#ifdef __cplusplus
}
#endif

#endif /* PARVEL_WORKER_START_H */
