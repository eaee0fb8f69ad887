// Cookie lookup when memory runs out. The replacement allocator of the test
// support makes one chosen allocation fail; it is left out of sanitizer builds.
#include "parvel.h"
#include "failing_allocator.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace alloc = parvel_test::failing_allocator;

namespace {

// Drives get_cookie through a failure of each of its three allocations in turn, then through a
// lookup where none fails. Each table row pairs the number of allocations that still succeed with
// the exact error text expected after them. The request is copied straight into the global
// current_request_buffer, so no socket is involved. Counting live blocks around each call shows
// whether a failed lookup gives back what it had taken.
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
        // Starts non-null, so a null afterwards can only have come from get_cookie.
        char *value = reinterpret_cast<char *>(1);
        long live_after = 0;
        std::string err = parvel_test::capture_stderr([&] {
            // Counted inside the capture, right next to the call, so that blocks taken by the
            // capture itself stay out of the difference.
            const long live_before = alloc::live_blocks();
            alloc::fail_after(c.allocations_before);
            value = get_cookie("lang");
            alloc::fail_after(-1);
            live_after = alloc::live_blocks() - live_before;
        });
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(err, c.expected_stderr);
        EXPECT_EQ(live_after, 0);
    }

    // With memory back, the same lookup succeeds and keeps only its result.
    const long live_before = alloc::live_blocks();
    char *value = get_cookie("lang");
    EXPECT_EQ(alloc::live_blocks() - live_before, 1);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "en");
    std::free(value);
}

}  // namespace
