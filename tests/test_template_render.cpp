// Rendering of template texts and files: the scanner, variable tags, indexed
// tags, "|safe", and reading "templates/" afresh on every call.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "parvel_internal.h"
#include "render_capture.h"
#include "test_support.h"

using parvel_test::capture_stderr;
using parvel_test::expect_renders;
using parvel_test::key_not_found_line;
using parvel_test::render_file;
using parvel_test::render_text;
using parvel_test::Rendered;
using parvel_test::ScopedChdir;
using parvel_test::TempDir;

namespace {

// name = Tom & Jerry, items = one, two, three, and nothing else.
class RenderTest : public ::testing::Test {
protected:
    // The items array ends with this function while the tests read the items later, so the context
    // has to keep its own list of them.
    void SetUp() override {
        context_set(&ctx, "name", "Tom & Jerry");
        const char *items[] = {"one", "two", "three"};
        context_set_string_array(&ctx, "items", items, 3);
    }
    // Runs after a failed ASSERT too, so the context is released on every outcome.
    void TearDown() override { free_context(&ctx); }

    // GoogleTest builds a new fixture for each test, so a key added in one test can't be seen in
    // another.
    TemplateContext ctx = new_context();
};

// Each row holds a template, its expected output and the exact stderr text. A tag that can't be
// resolved is put back with its outer blanks trimmed, so "{{ items[7] }}" returns as
// "{{items[7]}}", while an empty tag outputs nothing. The first "}}" closes a tag, which leaves
// the third brace of "{{name}}}" as plain text.
TEST_F(RenderTest, WorkedExamples) {
    expect_renders(
        {
            {"Hi {{name}}!", "Hi Tom &amp; Jerry!", ""},
            {"Hi {{ name }}!", "Hi Tom &amp; Jerry!", ""},
            {"({{items[1]}}, {{ items[0] }})", "(two, one)", ""},
            {"[{{items}}]", "[{{items}}]",
             "[WARNING] render_template_segment: Variable 'items' is not a simple string (type 1). Not rendering "
             "as simple string.\n"},
            {"[{{ items[7] }}]", "[{{items[7]}}]",
             "[ERROR] render_template_segment: Index 7 out of bounds for 'items' (count 3). Appending tag "
             "as-is.\n"},
            {"[{{name[0]}}]", "[{{name[0]}}]",
             "[ERROR] render_template_segment: Variable 'name' (type 0) is not a string array for indexed "
             "access. Appending tag as-is.\n"},
            {"[{{ who }}]", "[{{who}}]", key_not_found_line("who")},
            {"[{{}}] and [{{ }}]", "[] and []", ""},
            {"x{{items[2}}y", "x{{items[2}}y",
             "[ERROR] parse_indexed_tag: Unclosed bracket in tag 'items[2'. Returning raw tag content.\n" +
                 key_not_found_line("items[2")},
            {"a}}b{{name", "a}}b{{name",
             "[ERROR] render_template_segment: Unclosed '{{' tag. Appending remaining template content "
             "as-is.\n"},
            {"{{name}}}", "Tom &amp; Jerry}", ""},
        },
        &ctx);
}

// Trimming takes space, tab, CR and LF from the ends of a tag, but not vertical tab or form feed,
// which stay part of the key. The mark is recognised by the text "|safe" with no blank inside it,
// and what follows it is ignored, so "|safely" works too. In "{{name |safe}}" the key keeps its
// trailing blank and isn't found. A tag runs from the first "{{" to the next "}}", so "{{
// {{name}}" looks up the key "{{name".
TEST_F(RenderTest, SafeMarkIndexFormsAndTrimming) {
    // Index -1 is also the value that means no index. "{{items[-1]}}" therefore gives the same
    // warning as "{{items}}", and "{{name[-1]}}" renders as plain "{{name}}".
    const std::string type1 =
        "[WARNING] render_template_segment: Variable 'items' is not a simple string (type 1). Not rendering as "
        "simple string.\n";
    expect_renders(
        {
            {"{{name|safe}}", "Tom & Jerry", ""},
            {"{{ name|safe }}", "Tom & Jerry", ""},
            {"{{name |safe}}", "{{name |safe}}", key_not_found_line("name ")},
            {"{{name | safe}}", "{{name | safe}}", key_not_found_line("name | safe")},
            {"{{name|safely}}", "Tom & Jerry", ""},
            {"{{items[2]|safe}}", "three", ""},
            {"{{ items[9]|safe }}", "{{items[9]|safe}}",
             "[ERROR] render_template_segment: Index 9 out of bounds for 'items' (count 3). Appending tag "
             "as-is.\n"},
            {"{{items[-1]}}", "{{items[-1]}}", type1},
            {"{{name[-1]}}", "Tom &amp; Jerry", ""},
            {"{{items[x]}}{{items[]}}{{items[ 2 ]}}{{items[1]tail}}", "oneonethreetwo", ""},
            {"{{items[-2]}}", "{{items[-2]}}",
             "[ERROR] render_template_segment: Index -2 out of bounds for 'items' (count 3). Appending tag "
             "as-is.\n"},
            {"{{items[99999999999]}}", "{{items[99999999999]}}",
             "[ERROR] render_template_segment: Index 2147483647 out of bounds for 'items' (count 3). Appending "
             "tag as-is.\n"},
            // Numbers past the int range are held at its limit, never wrapped
            // round to a small index (2^32 would be item 0, 2^32 + 1 item 1).
            {"{{items[4294967296]}}{{items[4294967297]}}", "{{items[4294967296]}}{{items[4294967297]}}",
             "[ERROR] render_template_segment: Index 2147483647 out of bounds for 'items' (count 3). Appending "
             "tag as-is.\n"
             "[ERROR] render_template_segment: Index 2147483647 out of bounds for 'items' (count 3). Appending "
             "tag as-is.\n"},
            {"{{Name}}", "{{Name}}", key_not_found_line("Name")},
            {"<{{\nname\r\n}}>", "<Tom &amp; Jerry>", ""},
            {"{{ \t\r\n }}|", "|", ""},
            {"{{\vname}}", "{{\vname}}", key_not_found_line("\vname")},
            {"{{name\f}}", "{{name\f}}", key_not_found_line("name\f")},
            {"{{{name}}}", "{{{name}}}", key_not_found_line("{name")},
            {"}} {{ {{name}} }}", "}} {{{{name}} }}", key_not_found_line("{{name")},
            {"no tags at all", "no tags at all", ""},
            {"", "", ""},
        },
        &ctx);
}

TEST_F(RenderTest, ValuesAreNeverRescannedAndNullItemsOutputNothing) {
    // The value itself looks like a tag. It must come out as text, with only its angle brackets
    // escaped, or data could pull in other variables.
    context_set(&ctx, "raw", "{{name}} <b>");
    const char *sparse[] = {"x", nullptr};
    // Anything printed while the null item is stored is captured and dropped here, so the rows
    // below compare only what rendering prints.
    capture_stderr([&] { context_set_string_array(&ctx, "sparse", sparse, 2); });
    expect_renders(
        {
            {"{{raw}}", "{{name}} &lt;b&gt;", ""},
            {"{{raw|safe}}", "{{name}} <b>", ""},
            {"[{{sparse[1]}}][{{sparse[1]|safe}}]", "[][]", ""},
        },
        &ctx);
}

TEST(Render, NullContextPutsEveryVariableTagBack) {
    const std::string null_line = "[ERROR] find_context_var: Invalid NULL input (ctx or key).\n";
    const Rendered r = render_text("a{{x}}b{{ y[1] }}c", nullptr);
    ASSERT_FALSE(r.null);
    EXPECT_EQ(r.out, "a{{x}}b{{y[1]}}c");
    // Each tag gives two lines, first the refused null context and then the missing key. For the
    // indexed tag the lookup uses "y" alone, though the output puts back the whole "y[1]".
    EXPECT_EQ(r.err, null_line + key_not_found_line("x") + null_line + key_not_found_line("y"));
}

TEST(Render, NullTextIsRefused) {
    char *page = nullptr;
    EXPECT_EQ(capture_stderr([&] { page = render_template_segment(nullptr, nullptr); }),
              "[ERROR] render_template_segment: Invalid NULL template text.\n");
    EXPECT_EQ(page, nullptr);
}

// The key is the text before the first "[". The index is read like strtol does: blanks, a sign,
// then digits up to the first other character, so " \t-7x" gives -7 and no digits give 0. Text
// after the closing bracket is ignored. Without a complete bracket pair the whole text is the key
// and the index is -1; in "a]b[" the "]" comes too early to close anything.
TEST(ParseIndexedTag, Table) {
    struct Row {
        const char *text;
        const char *key;
        int index;
        const char *err;
    } rows[] = {
        {"name", "name", -1, ""},
        {"items[2]", "items", 2, ""},
        {"[3]", "", 3, ""},
        {"items[ \t-7x]", "items", -7, ""},
        {"items[+4]rest[9]", "items", 4, ""},
        {"items[]", "items", 0, ""},
        {"items[-99999999999]", "items", INT_MIN, ""},
        {"items[2", "items[2", -1,
         "[ERROR] parse_indexed_tag: Unclosed bracket in tag 'items[2'. Returning raw tag content.\n"},
        {"a]b[", "a]b[", -1, "[ERROR] parse_indexed_tag: Unclosed bracket in tag 'a]b['. Returning raw tag content.\n"},
    };
    for (const auto &row : rows) {
        // No row expects 12345, so a match proves that the parser wrote the index, on the unclosed
        // bracket path as well.
        int index = 12345;
        char *key = nullptr;
        EXPECT_EQ(capture_stderr([&] { key = parse_indexed_tag(row.text, &index); }), row.err);
        ASSERT_NE(key, nullptr);
        EXPECT_STREQ(key, row.key) << row.text;
        EXPECT_EQ(index, row.index) << row.text;
        // The key is a heap string owned by the caller, even when it is just the whole text.
        std::free(key);
    }
}

// Files live in a temporary directory that is the working directory for the test.
class RenderFileTest : public RenderTest {
protected:
    // The order of these two members matters: cd needs the path of dir when it is built, and it is
    // destroyed before dir is.
    TempDir dir;
    ScopedChdir cd{dir.path()};
};

TEST_F(RenderFileTest, ReadsTemplatesAfreshOnEveryCall) {
    dir.write("templates/page.html", "<h1>{{name}}</h1>\n<p>{{items[2]}}</p>\n");
    Rendered r = render_file("page.html", &ctx);
    EXPECT_FALSE(r.null);
    EXPECT_EQ(r.out, "<h1>Tom &amp; Jerry</h1>\n<p>three</p>\n");
    EXPECT_EQ(r.err, "");
    // Same name and same context, only the file differs, so text kept from the first call would
    // show up here.
    dir.write("templates/page.html", "changed {{name|safe}}");
    r = render_file("page.html", &ctx);
    EXPECT_EQ(r.out, "changed Tom & Jerry");
}

TEST_F(RenderFileTest, EmptyFileAndEmbeddedNul) {
    dir.write("templates/empty.html", "");
    // The explicit length of 21 (6 + 1 + 6 + 8) is needed because a string built from a plain
    // literal would stop at the NUL. The render ends at that byte: neither "after" nor the tag
    // behind it appears.
    dir.write("templates/nul.html", std::string("before\0after {{name}}", 21));
    Rendered r = render_file("empty.html", &ctx);
    EXPECT_FALSE(r.null);
    EXPECT_EQ(r.out, "");
    r = render_file("nul.html", &ctx);
    EXPECT_FALSE(r.null);
    EXPECT_EQ(r.out, "before");
}

// A file whose size says more than it holds, as a kernel attribute file's
// does (4096 bytes for a few): the render gives what a read delivers and
// stops at its end, without waiting for the rest.
TEST_F(RenderFileTest, FileShorterThanItsSizeRendersWhatItHolds) {
    // Tried in order, and the first usable one decides the test.
    const char *const candidates[] = {"/sys/devices/system/cpu/online", "/sys/devices/system/cpu/possible",
                                      "/sys/kernel/mm/transparent_hugepage/enabled", "/sys/class/net/lo/mtu"};
    for (const char *candidate : candidates) {
        struct stat st {};
        std::ifstream in(candidate, std::ios::binary);
        if (stat(candidate, &st) != 0 || !in) continue;
        const std::string held{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // An empty file would prove nothing, one no larger than its contents isn't the case under
        // test, and one with "{{" might not render to its own bytes.
        if (held.empty() || static_cast<size_t>(st.st_size) <= held.size() || held.find("{{") != std::string::npos)
            continue;
        dir.mkdir("templates");
        // The link lets the renderer reach the kernel file by a name under "templates/".
        ASSERT_EQ(symlink(candidate, (dir.path() + "/templates/short").c_str()), 0);
        const Rendered r = render_file("short", &ctx);
        EXPECT_FALSE(r.null);
        EXPECT_EQ(r.out, held) << candidate << " reports " << st.st_size << " bytes";
        EXPECT_EQ(r.err, "");
        return;
    }
    // Reached only when no candidate qualified, so the test is reported as skipped and not as
    // passed.
    GTEST_SKIP() << "no file under /sys reports a size larger than it holds on this machine";
}

TEST_F(RenderFileTest, UnopenableTemplatesGiveTheOpenFailureLines) {
    dir.mkdir("templates/folder");
    struct Row {
        const char *name;
        std::string err;
    } rows[] = {
        {"missing.html",
         "Error opening template file: No such file or directory\n"
         "[ERROR] render_template: Could not open template 'templates/missing.html'. No such file or "
         "directory\n"},
        // A directory opens but cannot be read: no unread byte becomes text.
        {"folder",
         "Error opening template file: Is a directory\n"
         "[ERROR] render_template: Could not open template 'templates/folder'. Is a directory\n"},
    };
    // Both failures return null and print two lines, the system's reason and then the path that
    // was tried.
    for (const auto &row : rows) {
        const Rendered r = render_file(row.name, &ctx);
        EXPECT_TRUE(r.null) << row.name;
        EXPECT_EQ(r.err, row.err);
    }
    // A null name is refused with a single line, with no open failure reported.
    const Rendered r = render_file(nullptr, &ctx);
    EXPECT_TRUE(r.null);
    EXPECT_EQ(r.err, "[ERROR] render_template: Invalid NULL template name.\n");
}

TEST_F(RenderFileTest, LongNamesAreCutTo255CharacterPaths) {
    // The requested name has 251 characters, which makes a path of 261. Cutting it to 255 drops
    // exactly ".extra", so the file written here is found, and nothing is printed about the cut.
    const std::string kept(245, 'n');  // "templates/" + 245 = 255
    dir.write("templates/" + kept, "cut {{name}}");
    const Rendered r = render_file((kept + ".extra").c_str(), &ctx);
    EXPECT_FALSE(r.null);
    EXPECT_EQ(r.out, "cut Tom &amp; Jerry");
    EXPECT_EQ(r.err, "");
}

TEST_F(RenderFileTest, LargePageGrowsTheBuffer) {
    std::string text, expected;
    // Each pass adds 31 bytes of template, 62,000 in all, and the output comes to 59,332 bytes.
    // The index cycles through 0, 1 and 2, so a piece lost or repeated while the buffer grows
    // would break the match.
    for (int i = 0; i < 2000; ++i) {
        text += "<li>{{name}} {{items[" + std::to_string(i % 3) + "]}}</li>\n";
        // The std::string wrapper is needed because two C strings can't be joined with "+".
        expected += std::string("<li>Tom &amp; Jerry ") + (i % 3 == 0 ? "one" : i % 3 == 1 ? "two" : "three") +
                    "</li>\n";
    }
    dir.write("templates/big.html", text);
    const Rendered r = render_file("big.html", &ctx);
    EXPECT_FALSE(r.null);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

}  // namespace
