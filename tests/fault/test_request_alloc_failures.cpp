// The request readers when memory runs out: each result's and the body's
// failure lines, null, and nothing kept but a body that was read.
#include "http_request_record.h"
#include "parvel_internal.h"
#include "fault_injection.h"
#include "published_request.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

using parvel_test::fault::kNoMemory;
using parvel_test::fault::Outcome;
using parvel_test::fault::run_with_failure;
using parvel_test::fault::Sweep;

std::string result_lines(const std::string &function) {
    return "Failed to allocate memory for the result" + kNoMemory + "[ERROR] " + function +
           ": Allocation failed for the result.\n";
}

// The body is allocated on behalf of whichever reader needs it first, so its failure is reported
// under that reader's name: get_form_value and get_body give different second lines.
std::string body_lines(const std::string &function) {
    return "Failed to allocate memory for the request body" + kNoMemory + "[ERROR] " + function +
           ": Allocation failed for the body.\n";
}

// Publishes one request per test and takes it back in TearDown, so the readers under test find it
// without being passed it. Members are destroyed in reverse order, so served goes before the
// request text and the socket pair.
class ReadersOutOfMemory : public ::testing::Test {
protected:
    parvel_test::SocketPair pair;
    // The expected values in the tests come from this text, and Content-Length must stay equal to
    // the size of the body, 3 for a=1.
    const std::string request =
        "POST /add?q=x HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 3\r\n\r\na=1";

    parvel_test::PublishedRequest served;

    void SetUp() override { served.publish(pair.ours(), request); }
    void TearDown() override { served.forget(); }

    // Every allocation of call fails in turn; each failure gives null with
    // one of the stated lines, keeping only the body when it was read.
    void sweep_reader(const std::string &function, const std::function<char *()> &call, const std::string &value,
                      bool reads_body) {
        SCOPED_TRACE(function);
        char *result = nullptr;
        Sweep s;
        s.op = [&] { result = call(); };
        // Runs between attempts. The reset makes the next attempt read the body again; with a body
        // still kept, its allocation would not be repeated and could not be made to fail.
        s.clean_up = [&] {
            std::free(result);
            result = nullptr;
            reset_request_readers();
        };
        s.check_clean = [&] {
            // Must be an ASSERT: it leaves the lambda before a std::string is built from null,
            // which is undefined.
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(std::string(result), value);
            // Holds for the readers that never touch the body as well.
            EXPECT_EQ(get_body_status(), BODY_STATUS_OK);
        };
        // get_body_status tells the application why it got null.
        auto is_null = [&] {
            EXPECT_EQ(result, nullptr);
            if (reads_body) {
                EXPECT_EQ(get_body_status(), BODY_STATUS_FAILED);
            }
        };
        // The last field is the number of blocks still allocated after the failure. A body reader
        // copies its result out of a body already read, so that one block stays;
        // get_request_method leaves 0.
        s.paths.push_back({result_lines(function), is_null, reads_body ? 1u : 0u});
        // No count is given here, since the body itself is what could not be allocated.
        if (reads_body) s.paths.push_back({body_lines(function), is_null});
        sweep(s);
    }
};

TEST_F(ReadersOutOfMemory, EachResultAllocationIsReported) {
    sweep_reader("get_request_method", [] { return get_request_method(); }, "POST", false);
    sweep_reader("get_request_path", [] { return get_request_path(); }, "/add", false);
    sweep_reader("get_header", [] { return get_header("Host"); }, "t", false);
    sweep_reader("get_query_value", [] { return get_query_value("q"); }, "x", false);
    // Works on its argument rather than the request: %41 is hexadecimal for A, so a%41 becomes aA.
    sweep_reader("url_decode", [] { return url_decode("a%41"); }, "aA", false);
    sweep_reader("get_form_value", [] { return get_form_value("a"); }, "1", true);
    sweep_reader("get_body", [] { return get_body(nullptr); }, "a=1", true);
}

TEST_F(ReadersOutOfMemory, ABodyThatCouldNotBeAllocatedIsTriedAgain) {
    char *value = nullptr;
    // Failing allocation 1 hits the body, which is requested before the value's copy, as the
    // expected lines confirm.
    const Outcome failed = run_with_failure(1, [&] { value = get_form_value("a"); });
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(failed.err, body_lines("get_form_value"));
    EXPECT_EQ(get_body_status(), BODY_STATUS_FAILED);

    size_t length = 0;
    // No reset comes before this call: a failed body allocation must not be remembered as final,
    // and the status has to return from failed to OK.
    char *body = get_body(&length);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body, length), "a=1");
    EXPECT_EQ(get_body_status(), BODY_STATUS_OK);
    std::free(body);
    // The caller's copy from get_body has just been freed, yet the form value is still found, so
    // that copy is separate from the kept body.
    value = get_form_value("a");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "1");
    std::free(value);
}

// A multipart form: the field's copy and the file's one block, each failing
// with its lines and BODY_STATUS_FAILED, the body kept.
TEST(MultipartOutOfMemory, TheFieldAndTheFileRecordAreReported) {
    parvel_test::SocketPair pair;
    const std::string body =
        "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
        "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"d/f.txt\"\r\n\r\nbytes\r\n--xyz--\r\n";
    // The length is computed from body, so the parts above can be edited without recounting.
    const std::string request = "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=xyz\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const parvel_test::PublishedRequest scope(pair.ours(), request);
    const std::function<void()> is_failed = [] { EXPECT_EQ(get_body_status(), BODY_STATUS_FAILED); };

    FormFile *file = nullptr;
    Sweep s;
    s.op = [&] { file = get_form_file("f"); };
    s.clean_up = [&] {
        // One free is enough, as the name, type and data lie in the same block as the record.
        std::free(file);
        file = nullptr;
        reset_request_readers();
    };
    s.check_clean = [&] {
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(std::string(file->data, file->length), "bytes");
        // Only the last component of the sent name d/f.txt is kept.
        EXPECT_STREQ(file->filename, "f.txt");
        // The part has no Content-Type of its own, so this default is expected.
        EXPECT_STREQ(file->content_type, "application/octet-stream");
    };
    s.paths.push_back({result_lines("get_form_file"), is_failed, 1u});
    s.paths.push_back({body_lines("get_form_file"), is_failed});
    sweep(s);

    char *value = nullptr;
    // The text field takes the same two failure paths, but its result is a plain string copy.
    Sweep v;
    v.op = [&] { value = get_form_value("a"); };
    v.clean_up = [&] {
        std::free(value);
        value = nullptr;
        reset_request_readers();
    };
    v.check_clean = [&] {
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, "1");
    };
    v.paths.push_back({result_lines("get_form_value"), is_failed, 1u});
    v.paths.push_back({body_lines("get_form_value"), is_failed});
    sweep(v);
}

}  // namespace
