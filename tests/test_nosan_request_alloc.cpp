// The request readers when memory runs out. The replacement allocator of the
// test support makes one chosen allocation fail; it is left out of sanitizer
// builds.
#include "parvel_internal.h"
#include "failing_allocator.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace alloc = parvel_test::failing_allocator;

namespace {

class ReadersOutOfMemory : public ::testing::Test {
protected:
    parvel_test::SocketPair pair;
    const std::string request =
        "POST /add?q=x HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 3\r\n\r\na=1";

    void SetUp() override {
        current_client_socket = pair.ours();
        current_received_request = {request.data(), request.size()};
    }
    void TearDown() override {
        current_client_socket = -1;
        current_received_request = {nullptr, 0};
        reset_request_readers();
    }

    // Runs call with the allocation after `successful` others failing;
    // returns its standard error and checks that it gave null and kept
    // `kept` blocks.
    std::string failing(int successful, const std::function<char *()> &call, long kept = 0) {
        char *result = reinterpret_cast<char *>(1);
        long live_after = 0;
        std::string err = parvel_test::capture_stderr([&] {
            const long live_before = alloc::live_blocks();
            alloc::fail_after(successful);
            result = call();
            alloc::fail_after(-1);
            live_after = alloc::live_blocks() - live_before;
        });
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(live_after, kept);
        return err;
    }
};

std::string result_lines(const std::string &function) {
    return "Failed to allocate memory for the result: Cannot allocate memory\n[ERROR] " + function +
           ": Allocation failed for the result.\n";
}

std::string body_lines(const std::string &function) {
    return "Failed to allocate memory for the request body: Cannot allocate memory\n[ERROR] " + function +
           ": Allocation failed for the body.\n";
}

TEST_F(ReadersOutOfMemory, EachResultAllocationIsReported) {
    EXPECT_EQ(failing(0, [] { return get_request_method(); }), result_lines("get_request_method"));
    EXPECT_EQ(failing(0, [] { return get_header("Host"); }), result_lines("get_header"));
    EXPECT_EQ(failing(0, [] { return get_query_value("q"); }), result_lines("get_query_value"));
    EXPECT_EQ(failing(0, [] { return url_decode("a%41"); }), result_lines("url_decode"));
}

TEST_F(ReadersOutOfMemory, ABodyThatCouldNotBeAllocatedIsTriedAgain) {
    EXPECT_EQ(failing(0, [] { return get_form_value("a"); }), body_lines("get_form_value"));
    EXPECT_EQ(failing(0, [] { return get_body(nullptr); }), body_lines("get_body"));
    // The body is read and kept; only its copy fails.
    EXPECT_EQ(failing(1, [] { return get_body(nullptr); }, 1), result_lines("get_body"));
    EXPECT_EQ(failing(0, [] { return get_form_value("a"); }), result_lines("get_form_value"));

    size_t length = 0;
    char *body = get_body(&length);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body, length), "a=1");
    std::free(body);
    char *value = get_form_value("a");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "1");
    std::free(value);
}

}  // namespace
