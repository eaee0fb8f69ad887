/* Totals of the counting allocator linked into the bench server. */
#ifndef PARVEL_BENCH_COUNTING_ALLOC_H
#define PARVEL_BENCH_COUNTING_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct alloc_totals {
    size_t calls;           /* malloc, calloc, realloc and aligned calls that succeeded */
    size_t frees;           /* blocks given back, resized blocks included */
    size_t bytes_requested; /* sum of the sizes asked for */
    size_t live_bytes;      /* usable bytes of the blocks held now */
    size_t peak_live_bytes; /* the most live_bytes reached since the last reset */
};

/* 0 in sanitizer builds, where nothing is counted. */
int counting_alloc_enabled(void);
struct alloc_totals counting_alloc_totals(void);
/* On by default; off makes every call a plain pass-through. */
void counting_alloc_set_active(int active);
/* Starts a new peak window at the current live size. */
void counting_alloc_reset_peak(void);

#ifdef __cplusplus
}
#endif

#endif
