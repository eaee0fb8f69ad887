// Cookie lookup when memory runs out. This binary replaces the allocator so
// that one chosen allocation fails; it is left out of sanitizer builds.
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
// Allocations and releases since the counter was last reset.
long live_allocations = 0;

bool this_allocation_fails() {
    if (allocations_before_failure < 0) return false;
    if (allocations_before_failure-- > 0) return false;
    return true;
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

struct AllocationFailure {
    int allocations_before;
    std::string expected_stderr;
};

TEST(GetCookieOutOfMemory, EachFailureIsReportedAndReleasesWhatWasTaken) {
    const std::string request = "GET / HTTP/1.1\r\nCookie: theme=dark; lang=en\r\n\r\n";
    std::memset(current_request_buffer, 0, sizeof current_request_buffer);
    std::memcpy(current_request_buffer, request.data(), request.size());

    const AllocationFailure cases[] = {
        {0,
         "Failed to allocate memory for raw cookie string: Cannot allocate memory\n"
         "[ERROR] get_cookie: Allocation failed for cookie_str.\n"},
        {1,
         "Failed to duplicate cookie string for strtok_r: Cannot allocate memory\n"
         "[ERROR] get_cookie: Duplication failed for cookie_str_copy.\n"},
        {2,
         "Failed to duplicate cookie value: Cannot allocate memory\n"
         "[ERROR] get_cookie: Allocation failed for cookie_value.\n"},
    };
    for (const AllocationFailure &c : cases) {
        SCOPED_TRACE(c.allocations_before);
        char *value = reinterpret_cast<char *>(1);
        long live_after = 0;
        std::string err = parvel_test::capture_stderr([&] {
            live_allocations = 0;
            allocations_before_failure = c.allocations_before;
            value = get_cookie("lang");
            allocations_before_failure = -1;
            live_after = live_allocations;
        });
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(err, c.expected_stderr);
        EXPECT_EQ(live_after, 0);
    }

    // With memory back, the same lookup succeeds and keeps only its result.
    live_allocations = 0;
    char *value = get_cookie("lang");
    EXPECT_EQ(live_allocations, 1);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "en");
    std::free(value);
}

}  // namespace
