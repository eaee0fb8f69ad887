// Missing keys rendered as empty text (parvel_set_template_missing_empty):
// what renders empty and what keeps its line, one warning per template and
// key across renders, with and without the template cache, the bound of the
// remembered pairs, and the default restored when it is turned off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parvel_internal.h"
#include "render_capture.h"
#include "test_support.h"

using parvel_test::capture_stderr;
using parvel_test::key_not_found_line;
using parvel_test::render_file;
using parvel_test::render_text;
using parvel_test::Rendered;
using parvel_test::ScopedChdir;
using parvel_test::TempDir;

namespace {

std::string missing_line(const std::string &key, const std::string &name) {
    return "[WARNING] render_template_segment: Key '" + key + "' not found in context of '" + name +
           "'. Rendering it as empty text.\n";
}

size_t occurrences(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Each case rendered both ways (read afresh, and as the cache holds it),
// each with no pair remembered before it.
void expect_fresh_renders(const std::vector<parvel_test::RenderCase> &cases, const TemplateContext *ctx) {
    for (const auto &expected : cases) {
        SCOPED_TRACE(expected.text);
        parvel_set_template_missing_empty(false);
        parvel_set_template_missing_empty(true);
        const Rendered r = render_text(expected.text, ctx);
        EXPECT_EQ(r.out, expected.out);
        EXPECT_EQ(r.err, expected.err);
        parvel_set_template_missing_empty(false);
        parvel_set_template_missing_empty(true);
        const Rendered cached = parvel_test::render_cached_text(expected.text, ctx);
        EXPECT_EQ(cached.out, expected.out) << "with the cache on";
        EXPECT_EQ(cached.err, expected.err) << "with the cache on";
    }
}

// name = Ann (and nothing under email); items = a, b. A form and a part it
// includes, in a temporary working directory.
class MissingEmptyTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_set(&ctx, "name", "Ann");
        const char *items[] = {"a", "b"};
        context_set_string_array(&ctx, "items", items, 2);
        dir.write("templates/form.html",
                  "<input value=\"{{email}}\">{{ email }}{{items[5]}}{{items[ 5 ]|safe}}{{items[1]}}"
                  "{{include \"part.html\"}}");
        dir.write("templates/part.html", "({{name}}{{email}})");
        parvel_set_template_missing_empty(true);
    }
    void TearDown() override {
        parvel_set_template_missing_empty(false);
        parvel_set_template_cache(false, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
        free_context(&ctx);
    }

    TemplateContext ctx = new_context();
    TempDir dir;
    ScopedChdir cd{dir.path()};
};

// The first render of a template that misses a key says so once; later
// renders say nothing. The cache renders the same page and lines.
TEST_F(MissingEmptyTest, OneLinePerTemplateAndKeyAcrossRenders) {
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "with the cache" : "without the cache");
        parvel_set_template_cache(cached, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
        parvel_set_template_missing_empty(false);  // forgets the pairs of the round before
        parvel_set_template_missing_empty(true);
        const std::string page = "<input value=\"\">b(Ann)";
        const Rendered first = render_file("form.html", &ctx);
        EXPECT_EQ(first.out, page);
        EXPECT_EQ(first.err, missing_line("email", "form.html") + missing_line("items[5]", "form.html") +
                                 missing_line("email", "part.html"));
        for (int i = 0; i < 3; ++i) {
            const Rendered again = render_file("form.html", &ctx);
            EXPECT_EQ(again.out, page);
            EXPECT_EQ(again.err, "");
        }
        // The same key in another template is another pair.
        dir.write("templates/other.html", "[{{email}}{{items[5]}}]");
        const Rendered other = render_file("other.html", &ctx);
        EXPECT_EQ(other.out, "[]");
        EXPECT_EQ(other.err, missing_line("email", "other.html") + missing_line("items[5]", "other.html"));
    }
}

// Only a missing key and an item past the end render empty: the other tags
// that cannot be rendered keep their lines and are put back.
TEST_F(MissingEmptyTest, WrongTypesStillPutTheTagBack) {
    const char *cells[] = {"1"};
    const char *const *rows[] = {cells};
    const int lengths[] = {1};
    context_set_array_of_arrays(&ctx, "rows", rows, 1, lengths);
    expect_fresh_renders(
        {
            {"[{{items}}]", "[{{items}}]",
             "[WARNING] render_template_segment: Variable 'items' is not a simple string (type 1). Not rendering as "
             "simple string.\n"},
            {"[{{name[0]}}]", "[{{name[0]}}]",
             "[ERROR] render_template_segment: Variable 'name' (type 0) is not a string array for indexed access. "
             "Appending tag as-is.\n"},
            {"[{{items[-2]}}{{who[3]}}]", "[]", missing_line("items[-2]", "") + missing_line("who", "")},
            // Inside a loop body: the pair is the template's, the key the tag's.
            {"{{for r in rows}}<{{r[0]}}{{r[1]}}{{x}}>{{endfor}}", "<1>",
             missing_line("r[1]", "") + missing_line("x", "")},
            // A loop over a list that is not there keeps its line.
            {"{{for x in nothing}}{{x}}{{endfor}}!", "!",
             "[IGNORE] [ERROR] render_template_segment: List variable 'nothing' not found for 'for' loop. Skipping "
             "loop block.\n"},
        },
        &ctx);
}

TEST_F(MissingEmptyTest, ControlCharactersInTheLineAreEscaped) {
    dir.write("templates/a\tb.html", "{{x\x01y}}");
    const Rendered r = render_file("a\tb.html", &ctx);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, missing_line("x\\x01y", "a\\x09b.html"));
}

// The remembered pairs are bounded: once PARVEL_TEMPLATE_MISSING_KEYS are
// held, a new pair empties the set, and the pairs are reported afresh.
TEST_F(MissingEmptyTest, TheRememberedPairsAreBounded) {
    std::string all;
    for (int i = 0; i < PARVEL_TEMPLATE_MISSING_KEYS; ++i) all += "{{k" + std::to_string(i) + "}}";
    dir.write("templates/many", all);
    const std::string line_start = "[WARNING] render_template_segment: Key 'k";
    EXPECT_EQ(occurrences(render_file("many", &ctx).err, line_start), size_t{PARVEL_TEMPLATE_MISSING_KEYS});
    EXPECT_EQ(render_file("many", &ctx).err, "");
    dir.write("templates/one", "{{k_more}}");
    EXPECT_EQ(render_file("one", &ctx).err, missing_line("k_more", "one"));
    EXPECT_EQ(occurrences(render_file("many", &ctx).err, line_start), size_t{PARVEL_TEMPLATE_MISSING_KEYS});
}

// Off again, the default comes back: the tag put back with its line, and
// turned on again, every pair is new.
TEST_F(MissingEmptyTest, OffRestoresTheTagAndForgetsThePairs) {
    EXPECT_EQ(render_text("{{email}}", &ctx).err, missing_line("email", ""));
    parvel_set_template_missing_empty(false);
    const Rendered off = render_text("[{{email}}]", &ctx);
    EXPECT_EQ(off.out, "[{{email}}]");
    EXPECT_EQ(off.err, key_not_found_line("email"));
    parvel_set_template_missing_empty(true);
    const Rendered on = render_text("[{{email}}]", &ctx);
    EXPECT_EQ(on.out, "[]");
    EXPECT_EQ(on.err, missing_line("email", ""));
}

}  // namespace
