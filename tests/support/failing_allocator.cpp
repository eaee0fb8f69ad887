/*
 * Replaces the program's malloc, calloc, realloc and free with versions that forward to glibc's
 * own, so a test can make one chosen allocation fail and count the blocks still held. The three
 * allocating calls share one countdown, armed by fail_after.
 */
#include "failing_allocator.h"

#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
}

namespace {
// Plain globals: the replacements below must not allocate.
int allocations_before_failure = -1;
long live = 0;

// A negative counter means no failure is armed. After fail_after(2) two calls succeed, the third
// fails and leaves -1, so later calls succeed again.
bool this_allocation_fails() {
    if (allocations_before_failure < 0) return false;
    if (allocations_before_failure-- > 0) return false;
    errno = ENOMEM;
    return true;
}
}  // namespace

namespace parvel_test::failing_allocator {
void fail_after(int successful) { allocations_before_failure = successful; }
long live_blocks() { return live; }
}  // namespace parvel_test::failing_allocator

extern "C" void *malloc(size_t size) {
    if (this_allocation_fails()) return nullptr;
    void *p = __libc_malloc(size);
    if (p != nullptr) ++live;
    return p;
}

extern "C" void *calloc(size_t count, size_t size) {
    if (this_allocation_fails()) return nullptr;
    void *p = __libc_calloc(count, size);
    if (p != nullptr) ++live;
    return p;
}

extern "C" void *realloc(void *ptr, size_t size) {
    if (this_allocation_fails()) return nullptr;
    void *p = __libc_realloc(ptr, size);
    // Resizing an existing block leaves the count alone; only a null ptr makes this a new block.
    if (ptr == nullptr && p != nullptr) ++live;
    return p;
}

extern "C" void free(void *ptr) {
    if (ptr != nullptr) --live;
    __libc_free(ptr);
}
