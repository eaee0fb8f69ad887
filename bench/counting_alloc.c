/*
 * A counting front for the C allocator, linked into the bench server so that
 * every allocation of the process (the library's, the C library's own such
 * as fopen's, and operator new's) passes through it. It delegates to the C
 * library's allocator and keeps running totals that the server's /stats
 * page reports. The server is single-threaded, so plain counters suffice.
 * While counting is switched off the live-byte figures are not kept either;
 * only the call counts of a counted stretch are meaningful then.
 *
 * Left out of sanitizer builds, whose runtime owns the allocator, and out of
 * the programs that are timed, where its bookkeeping would weigh on the
 * figures (they are built with COUNTING_ALLOC_OFF).
 */
#define _GNU_SOURCE
#include "counting_alloc.h"

#include <stddef.h>

/* COUNTING_ALLOC_OFF builds only the query functions, for the timed programs. */
#if defined(COUNTING_ALLOC_OFF) || defined(__SANITIZE_ADDRESS__)
#define COUNTING_ALLOC_ENABLED 0
#else
#define COUNTING_ALLOC_ENABLED 1
#endif

static struct alloc_totals totals;
/* Off: calls pass straight through, so timed code pays no bookkeeping. */
static int counting_active = 1;

#if COUNTING_ALLOC_ENABLED
#include <errno.h>
#include <malloc.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void *block);

static void note_allocated(void *block, size_t requested) {
    if (block == NULL || !counting_active) {
        return;
    }
    totals.calls++;
    totals.bytes_requested += requested;
    totals.live_bytes += malloc_usable_size(block);
    if (totals.live_bytes > totals.peak_live_bytes) {
        totals.peak_live_bytes = totals.live_bytes;
    }
}

static void note_released(void *block) {
    if (block == NULL || !counting_active) {
        return;
    }
    totals.frees++;
    totals.live_bytes -= malloc_usable_size(block);
}

void *malloc(size_t size) {
    void *block = __libc_malloc(size);
    note_allocated(block, size);
    return block;
}

void *calloc(size_t count, size_t size) {
    void *block = __libc_calloc(count, size);
    note_allocated(block, count * size);
    return block;
}

/* A resize counts as one allocation call and one release of the old block. */
void *realloc(void *block, size_t size) {
    if (!counting_active) {
        return __libc_realloc(block, size);
    }
    size_t old_usable = block != NULL ? malloc_usable_size(block) : 0;
    void *moved = __libc_realloc(block, size);
    if (moved == NULL) {
        if (block != NULL && size == 0) { /* the C library released the block */
            totals.frees++;
            totals.live_bytes -= old_usable;
        }
        return NULL;
    }
    if (block != NULL) {
        totals.frees++;
        totals.live_bytes -= old_usable;
    }
    note_allocated(moved, size);
    return moved;
}

void free(void *block) {
    note_released(block);
    __libc_free(block);
}

void *memalign(size_t alignment, size_t size) {
    void *block = __libc_memalign(alignment, size);
    note_allocated(block, size);
    return block;
}

void *aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    void *block = memalign(alignment, size);
    if (block == NULL) {
        return ENOMEM;
    }
    *out = block;
    return 0;
}

#endif

int counting_alloc_enabled(void) {
    return COUNTING_ALLOC_ENABLED;
}

struct alloc_totals counting_alloc_totals(void) {
    return totals;
}

void counting_alloc_set_active(int active) {
    counting_active = active;
}

void counting_alloc_reset_peak(void) {
    totals.peak_live_bytes = totals.live_bytes;
}
