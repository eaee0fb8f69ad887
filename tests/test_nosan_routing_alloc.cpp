// Request-line parsing when memory runs out. This binary replaces the
// allocator so that one chosen allocation fails; it is left out of sanitizer
// builds.
#include "parvel.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
}

namespace {
// Allocations still to succeed before the one that fails; negative: none fails.
int allocations_before_failure = -1;
long live_allocations = 0;

bool this_allocation_fails() {
    if (allocations_before_failure < 0) return false;
    return allocations_before_failure-- == 0;
}
}  // namespace

extern "C" void *malloc(size_t size) {
    if (this_allocation_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_malloc(size);
    if (p != nullptr) ++live_allocations;
    return p;
}

extern "C" void *calloc(size_t count, size_t size) {
    void *p = __libc_calloc(count, size);
    if (p != nullptr) ++live_allocations;
    return p;
}

extern "C" void *realloc(void *ptr, size_t size) {
    void *p = __libc_realloc(ptr, size);
    if (ptr == nullptr && p != nullptr) ++live_allocations;
    return p;
}

extern "C" void free(void *ptr) {
    if (ptr != nullptr) --live_allocations;
    __libc_free(ptr);
}

namespace {

struct Outcome {
    char *path;
    std::string err;
    long allocations_left;
};

Outcome parse_with_failure(int allocations_before, const char *line, UrlParams *params) {
    Outcome outcome{};
    outcome.err = parvel_test::capture_stderr([&] {
        const long live_before = live_allocations;
        allocations_before_failure = allocations_before;
        outcome.path = parse_request_url(line, params);
        allocations_before_failure = -1;
        outcome.allocations_left = live_allocations - live_before;
    });
    return outcome;
}

TEST(ParseRequestUrlOutOfMemory, WorkingCopyFailureLeavesAnEmptyTable) {
    UrlParams params{};
    params.count = 5;
    const Outcome outcome = parse_with_failure(0, "GET /a/b?x=1 HTTP/1.1", &params);
    EXPECT_EQ(outcome.path, nullptr);
    EXPECT_EQ(outcome.err, "Failed to allocate memory for working URL copy: Cannot allocate memory\n");
    EXPECT_EQ(params.count, 0);
    EXPECT_EQ(outcome.allocations_left, 0);
}

TEST(ParseRequestUrlOutOfMemory, PathCopyFailureKeepsTheQueryPairsAndReleasesTheCopy) {
    UrlParams params{};
    const Outcome outcome = parse_with_failure(1, "GET /a/b?x=1&y=2 HTTP/1.1", &params);
    EXPECT_EQ(outcome.path, nullptr);
    EXPECT_EQ(outcome.err, "Failed to allocate final requested path: Cannot allocate memory\n");
    ASSERT_EQ(params.count, 2);
    EXPECT_STREQ(params.params[1].key, "y");
    EXPECT_EQ(outcome.allocations_left, 0);
}

TEST(ParseRequestUrlOutOfMemory, SuccessHoldsOnlyTheReturnedPath) {
    UrlParams params{};
    const Outcome outcome = parse_with_failure(-1, "GET /a/b?x=1 HTTP/1.1", &params);
    ASSERT_NE(outcome.path, nullptr);
    EXPECT_STREQ(outcome.path, "/a/b");
    EXPECT_EQ(outcome.allocations_left, 1);
    std::free(outcome.path);
}

}  // namespace
