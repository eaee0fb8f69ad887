/*
 * Fails one chosen allocator call and checks that the code under test still releases what it took.
 * The wrappers count calls while armed and keep live pointers in a fixed table; the replaced
 * operator new and delete go straight to the real allocator, so objects made with new stay out of
 * that table. sweep() learns from a clean run how many calls the operation makes, then repeats
 * setup, operation, check and clean-up with a later call failing each time. The state is in
 * unguarded globals, so allocations must come from one thread at a time.
 */
#include "fault_injection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "test_support.h"

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *ptr, size_t size);
void __real_free(void *ptr);
}

namespace {

constexpr size_t kMaxTrackedBlocks = 1 << 14;

// Plain globals: the wrappers must not allocate.
bool armed = false;
long call_count = 0;
long fail_at = 0;
long hidden_call_count = 0;
bool overflow = false;

void *blocks[kMaxTrackedBlocks];
size_t block_count = 0;

void remember(void *p) {
    if (block_count == kMaxTrackedBlocks) {
        // A full table drops the pointer and sets a flag that stays set, since block_count is no
        // longer exact; sweep() refuses to start after that.
        overflow = true;
        return;
    }
    blocks[block_count++] = p;
}

void forget(void *p) {
    // The search starts at the newest entry. The last entry fills the gap, so order is lost:
    // forgetting A in {A, B, C} leaves {C, B}. A pointer that is not in the table changes nothing.
    for (size_t i = block_count; i-- > 0;) {
        if (blocks[i] == p) {
            blocks[i] = blocks[--block_count];
            return;
        }
    }
}

bool this_call_fails() {
    if (!armed) return false;
    ++call_count;
    // Equality makes a single call fail: with fail_at 2, calls 1, 3 and later go through. The
    // count is at least 1 here, so fail_at 0 fails none.
    if (call_count != fail_at) return false;
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" {

void *__wrap_malloc(size_t size) {
    if (this_call_fails()) return nullptr;
    void *p = __real_malloc(size);
    if (p) remember(p);
    return p;
}

void *__wrap_calloc(size_t count, size_t size) {
    if (this_call_fails()) return nullptr;
    void *p = __real_calloc(count, size);
    if (p) remember(p);
    return p;
}

void *__wrap_realloc(void *ptr, size_t size) {
    if (this_call_fails()) return nullptr;  // the old block stays valid
    void *p = __real_realloc(ptr, size);
    if (p) {
        if (ptr) forget(ptr);
        remember(p);
    }
    return p;
}

void __wrap_free(void *ptr) {
    if (ptr) forget(ptr);
    __real_free(ptr);
}

char *__wrap_strdup(const char *s) {
    const size_t n = std::strlen(s) + 1;
    // Going through the malloc wrapper makes the copy one counted allocation that can be failed
    // and tracked.
    char *copy = static_cast<char *>(__wrap_malloc(n));
    if (copy) std::memcpy(copy, s, n);
    return copy;
}

char *__wrap_strndup(const char *s, size_t max) {
    const size_t n = strnlen(s, max);
    char *copy = static_cast<char *>(__wrap_malloc(n + 1));
    if (copy) {
        std::memcpy(copy, s, n);
        copy[n] = '\0';
    }
    return copy;
}

}  // extern "C"

// Throwing allocations must not appear on the paths that report allocation
// failures: count them while armed. Never inlined, so that a tool that
// replaces the allocator (valgrind) replaces new and delete alike.
__attribute__((noinline)) void *operator new(size_t size) {
    if (armed) ++hidden_call_count;
    // new may not return null even for zero bytes, while malloc(0) may, so one byte is requested
    // instead.
    void *p = __real_malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
__attribute__((noinline)) void *operator new[](size_t size) { return operator new(size); }
__attribute__((noinline)) void operator delete(void *p) noexcept { __real_free(p); }
__attribute__((noinline)) void operator delete[](void *p) noexcept { __real_free(p); }
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept { __real_free(p); }
__attribute__((noinline)) void operator delete[](void *p, size_t) noexcept { __real_free(p); }

namespace parvel_test::fault {

void arm(long failing_call) {
    call_count = 0;
    hidden_call_count = 0;
    fail_at = failing_call;
    armed = true;
}

void disarm() { armed = false; }
long calls() { return call_count; }
long hidden_calls() { return hidden_call_count; }
size_t live_blocks() { return block_count; }
bool table_overflow() { return overflow; }

Outcome run_with_failure(long failing_call, const std::function<void()> &op) {
    FdCapture capture(2);
    // Armed around op alone, so that whatever the capture allocates before and after is not
    // counted.
    arm(failing_call);
    op();
    disarm();
    Outcome run;
    run.calls = call_count;
    run.hidden_calls = hidden_call_count;
    run.err = capture.take();
    return run;
}

void sweep(const Sweep &s) {
    ASSERT_FALSE(table_overflow());
    const size_t baseline = live_blocks();
    s.setup();
    const Outcome clean = run_with_failure(0, s.op);
    EXPECT_EQ(clean.hidden_calls, 0) << "throwing allocations on a reporting path";
    s.check_clean();
    s.clean_up();
    EXPECT_EQ(live_blocks(), baseline) << "blocks alive after a clean run";

    std::vector<bool> met(s.paths.size(), false);
    for (long k = 1; k <= clean.calls; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(clean.calls) + " fails");
        s.setup();
        const Outcome failed = run_with_failure(k, s.op);
        EXPECT_EQ(failed.hidden_calls, 0) << "throwing allocations on a failure path";
        size_t path = 0;
        // matches is called only when the error text is equal. The first fit wins, so a path with
        // a matches function must stand before one with the same text and none.
        while (path < s.paths.size() &&
               (s.paths[path].err != failed.err || (s.paths[path].matches && !s.paths[path].matches()))) {
            ++path;
        }
        if (path == s.paths.size()) {
            ADD_FAILURE() << "a failure path the test does not state:\n" << failed.err;
        } else {
            met[path] = true;
            s.paths[path].check();
            EXPECT_EQ(live_blocks(), baseline + s.paths[path].held) << "blocks alive after the failure";
        }
        s.clean_up();
        EXPECT_EQ(live_blocks(), baseline) << "blocks alive after clean-up";
    }
    for (size_t path = 0; path < s.paths.size(); ++path) {
        EXPECT_TRUE(met[path]) << "a stated failure path no allocation led to:\n" << s.paths[path].err;
    }
}

}  // namespace parvel_test::fault
