// Request-line parsing when memory runs out. The replacement allocator of
// the test support makes one chosen allocation fail; it is left out of sanitizer
// builds.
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

// Checks what parse_request_url returns, prints and leaves allocated when its first or second
// allocation fails, and when neither does. The tests hand a request line and a parameter table to
// one helper, which arms the allocator just around the call and packs the path, the error text and
// the change in live blocks for comparison. The table stays with the test, so its contents after a
// failure can be checked too.
struct Outcome {
    char *path;
    std::string err;
    long allocations_left;
};

Outcome parse_with_failure(int allocations_before, const char *line, UrlParams *params) {
    Outcome outcome{};
    outcome.err = parvel_test::capture_stderr([&] {
        const long live_before = alloc::live_blocks();
        alloc::fail_after(allocations_before);
        outcome.path = parse_request_url(line, params);
        alloc::fail_after(-1);
        outcome.allocations_left = alloc::live_blocks() - live_before;
    });
    return outcome;
}

TEST(ParseRequestUrlOutOfMemory, WorkingCopyFailureLeavesAnEmptyTable) {
    UrlParams params{};
    // A stale count: the parser has to reset it even though its very first allocation fails.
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
    // The pairs are parsed before the path is copied, so x=1 and y=2 are both in the table when
    // the second allocation fails.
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
