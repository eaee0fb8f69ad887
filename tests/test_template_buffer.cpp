// The render buffer's growth rule and HTML escaping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "parvel_internal.h"
#include "test_support.h"

using parvel_test::capture_stderr;

namespace {

// A buffer as a rendering pass starts it: 4096 bytes, empty text.
struct Buffer {
    char *data = static_cast<char *>(std::malloc(4096));
    size_t length = 0;
    size_t capacity = 4096;
    // malloc leaves the bytes unset, so the terminator is written here to make the text a valid
    // empty string that agrees with length 0.
    Buffer() { data[0] = '\0'; }
    ~Buffer() { std::free(data); }
    // Passes the fields by address because growing may move the block; data then holds the new
    // pointer, which is the one the destructor frees.
    void append(const char *text) { append_to_buffer(&data, &length, &capacity, text); }
};

TEST(RenderBuffer, FillsExactlyThenDoublesTheNeededSize) {
    Buffer b;
    // 4095 characters plus the terminator need exactly 4096 bytes, the largest text that fits
    // without growing.
    const std::string fill(4095, 'a');
    b.append(fill.c_str());
    EXPECT_EQ(b.length, 4095u);
    EXPECT_EQ(b.capacity, 4096u);  // needed == capacity: no resize
    b.append("b");
    EXPECT_EQ(b.length, 4096u);
    EXPECT_EQ(b.capacity, 8194u);  // 2 x 4097
    EXPECT_EQ(std::string(b.data), fill + "b");
    const std::string big(20000, 'c');
    b.append(big.c_str());
    // The 24096 characters and their terminator need 24097 bytes, more than the 8194 available, so
    // the capacity becomes 48194.
    EXPECT_EQ(b.capacity, 2u * (4096u + 20000u + 1u));
    // strlen stops at the first zero byte, so equality shows that the terminator sits exactly at
    // the tracked length after the growth.
    EXPECT_EQ(std::strlen(b.data), b.length);
}

// "hello" needs 6 bytes and has 4. Doubling the need would give just 12, so the lower limit of
// 8192 decides the new capacity.
TEST(RenderBuffer, SmallBufferGrowsToAtLeast8192) {
    size_t length = 0, capacity = 4;
    char *data = static_cast<char *>(std::malloc(capacity));
    data[0] = '\0';
    append_to_buffer(&data, &length, &capacity, "hello");
    EXPECT_EQ(capacity, 8192u);
    EXPECT_STREQ(data, "hello");
    std::free(data);
}

TEST(RenderBuffer, EmptyTextChangesNothingAndNullIsReported) {
    Buffer b;
    b.append("xy");
    // Kept to show that neither call moves the block; an empty string is silent while a null one
    // is reported.
    char *before = b.data;
    EXPECT_EQ(capture_stderr([&] { b.append(""); }), "");
    EXPECT_EQ(capture_stderr([&] { b.append(nullptr); }),
              "[WARNING] append_to_buffer: Attempted to append NULL string. Skipping.\n");
    EXPECT_EQ(b.data, before);
    EXPECT_EQ(b.length, 2u);
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_STREQ(b.data, "xy");
}

TEST(HtmlEscape, Table) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"a<b", "a&lt;b"},
        {"&amp;", "&amp;amp;"},
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"\"", "&quot;"},
        {"'", "&apos;"},
        {"<>&\"'", "&lt;&gt;&amp;&quot;&apos;"},
        {"\"\"\"\"", "&quot;&quot;&quot;&quot;"},
        {"/`=\t\x01 caf\xc3\xa9 \xff", "/`=\t\x01 caf\xc3\xa9 \xff"},
        {"{{name}}", "{{name}}"},
    };
    // Escaping is not idempotent: the & of an existing entity is escaped again, so "&amp;" gains a
    // second "amp;". Template braces, control characters and bytes above 0x7F pass through
    // unchanged.
    for (const auto &tc : cases) {
        char *out = html_escape(tc.in);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, tc.out) << tc.in;
        std::free(out);
    }
}

TEST(HtmlEscape, NullGivesNewEmptyString) {
    char *a = nullptr;
    EXPECT_EQ(capture_stderr([&] { a = html_escape(nullptr); }), "");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "");
    // Even the empty result for null is a heap string that the caller must free.
    std::free(a);
}

TEST(HtmlEscape, LongRunsOfSixByteEntitiesGrowTheOutput) {
    // Each quote becomes six bytes, so 1000 input bytes produce 6000, plus the terminator.
    const std::string quotes(1000, '\'');
    char *out = html_escape(quotes.c_str());
    ASSERT_NE(out, nullptr);
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += "&apos;";
    EXPECT_EQ(std::string(out), expected);
    std::free(out);
}

}  // namespace

namespace {

// A value is escaped straight into the render buffer. Wherever the buffer's
// end falls inside the escaped text, the page holds the same bytes as with
// the text escaped on its own.
TEST(RenderBuffer, EscapedValueAcrossTheBuffersEnd) {
    // These 36 bytes escape to 76 and include all five special characters.
    const std::string value = "ab\"c<d>e&f'g" + std::string(20, 'h') + "\"\"''";
    char *alone = html_escape(value.c_str());
    ASSERT_NE(alone, nullptr);
    TemplateContext ctx = new_context();
    context_set(&ctx, "v", value.c_str());
    // A 4096-byte buffer holds 4095 characters, so a fill of 4040 puts its end 55 bytes into the
    // escaped value and 4095 puts it right before the value. From 4096 on, the plain text alone
    // already forces growth.
    for (size_t fill = 4040; fill <= 4100; ++fill) {
        SCOPED_TRACE(fill);
        const std::string text = std::string(fill, '.') + "{{v}}|";
        char *page = render_template_segment(text.c_str(), &ctx);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(std::string(page), std::string(fill, '.') + alone + "|");
        std::free(page);
    }
    std::free(alone);
    free_context(&ctx);
}

}  // namespace
