// Allocation failures of the template engine: the context setters and their
// roll-backs, escaping, the render buffer, and renders with loops and
// includes. Each failure path gives its lines, its result (null, or the page
// with the part that failed left out) and leaks nothing.
#include "parvel.h"
#include "parvel_internal.h"
#include "fault_injection.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using parvel_test::fault::FailurePath;
using parvel_test::fault::kNoMemory;
using parvel_test::fault::Outcome;
using parvel_test::fault::run_with_failure;
using parvel_test::fault::Sweep;

// ---- Context setters and their roll-backs ----------------------------------------

void expect_empty_array(const TemplateContext &ctx, const char *key, VarType type) {
    const ContextVar *var = find_context_var(&ctx, key);
    ASSERT_NE(var, nullptr) << key;
    EXPECT_EQ(var->type, type);
    EXPECT_EQ(var->values, nullptr);
    EXPECT_EQ(var->count, 0);
    if (type == VAR_STRING_2D_ARRAY) {
        EXPECT_EQ(var->inner_counts, nullptr);
    }
}

TEST(TemplateAllocFailures, StringArraySetterRollsBackAndReleasesTheOldContent) {
    static const char *const kOld[] = {"old0", "old1"};
    static const char *const kItems[] = {"a", nullptr, "c"};
    TemplateContext ctx = new_context();
    Sweep s;
    // The key already holds a string array, which every attempt releases
    // first: no failure path holds anything afterwards.
    s.setup = [&] {
        ctx = new_context();
        context_set(&ctx, "title", "T");
        context_set_string_array(&ctx, "items", kOld, 2);
    };
    s.op = [&] { context_set_string_array(&ctx, "items", kItems, 3); };
    s.clean_up = [&] { free_context(&ctx); };
    const std::string skip = "[ERROR] context_set_string_array: NULL value at index 1 for key 'items'. Skipping.\n";
    const std::string dup = "Failed to duplicate string for string array context" + kNoMemory;
    auto rolled_back = [&] {
        expect_empty_array(ctx, "items", VAR_STRING_ARRAY);
        EXPECT_EQ(ctx.count, 2);
    };
    s.check_clean = [&] {
        const ContextVar *var = find_context_var(&ctx, "items");
        ASSERT_NE(var, nullptr);
        EXPECT_EQ(var->count, 3);
    };
    s.paths = {
        {"Failed to allocate memory for string array pointers" + kNoMemory +
             "[ERROR] context_set_string_array: Allocation failed for values for key 'items'.\n",
         rolled_back},
        {dup + "[ERROR] context_set_string_array: Failed to duplicate value for item 0 of key 'items'.\n",
         rolled_back},
        {skip + dup + "[ERROR] context_set_string_array: Failed to duplicate value for item 2 of key 'items'.\n",
         rolled_back},
    };
    sweep(s);
}

TEST(TemplateAllocFailures, ContextSetNeverAllocates) {
    TemplateContext ctx = new_context();
    const Outcome run = run_with_failure(0, [&] {
        context_set(&ctx, "k", std::string(300, 'v').c_str());
        context_set(&ctx, "k", "again");
    });
    EXPECT_EQ(run.calls, 0);
    EXPECT_EQ(run.err, "");
}

// The copy of a long text is made before its key is claimed; when it fails,
// the key holds an empty text and its old content is released.
TEST(TemplateAllocFailures, TextSetterLeavesAnEmptyText) {
    static const char *const kOld[] = {"old0", "old1"};
    const std::string text(5000, 't');
    TemplateContext ctx = new_context();
    Sweep s;
    s.setup = [&] {
        ctx = new_context();
        context_set_string_array(&ctx, "t", kOld, 2);
    };
    s.op = [&] { context_set_text(&ctx, "t", text.c_str()); };
    s.clean_up = [&] { free_context(&ctx); };
    s.check_clean = [&] {
        const ContextVar *var = find_context_var(&ctx, "t");
        ASSERT_NE(var, nullptr);
        EXPECT_EQ(var->type, VAR_TEXT);
        EXPECT_EQ(var->count, 5000);
    };
    s.paths = {{"Failed to allocate memory for context text" + kNoMemory +
                    "[ERROR] context_set_text: Allocation failed for text of key 't'.\n",
                [&] {
                    expect_empty_array(ctx, "t", VAR_TEXT);
                    EXPECT_EQ(find_context_var(&ctx, "t")->inner_counts, nullptr);
                }}};
    sweep(s);
}

TEST(TemplateAllocFailures, ArrayOfArraysSetterRollsBackEveryRow) {
    static const char *const kRow0[] = {"1", "2"};
    static const char *const kRow1[] = {"3"};
    static const char *const *const kRows[] = {kRow0, kRow1};
    static const int kCounts[] = {2, 1};
    TemplateContext ctx = new_context();
    Sweep s;
    s.setup = [&] {
        ctx = new_context();
        context_set(&ctx, "rows", "was a string");
    };
    s.op = [&] { context_set_array_of_arrays(&ctx, "rows", kRows, 2, kCounts); };
    s.clean_up = [&] { free_context(&ctx); };
    auto rolled_back = [&] { expect_empty_array(ctx, "rows", VAR_STRING_2D_ARRAY); };
    auto row = [](int i) {
        return "Failed to allocate memory for inner string array pointers" + kNoMemory +
               "[ERROR] context_set_array_of_arrays: Allocation failed for inner array " + std::to_string(i) +
               " of key 'rows'.\n";
    };
    auto entry = [](int i, int j) {
        return "Failed to duplicate string for inner array context" + kNoMemory +
               "[ERROR] context_set_array_of_arrays: Failed to duplicate value for item [" + std::to_string(i) +
               "][" + std::to_string(j) + "] of key 'rows'.\n";
    };
    s.paths = {{"Failed to allocate memory for 2D string array pointers or counts" + kNoMemory +
                    "[ERROR] context_set_array_of_arrays: Allocation failed for key 'rows'.\n",
                rolled_back},
               {row(0), rolled_back},
               {entry(0, 0), rolled_back},
               {entry(0, 1), rolled_back},
               {row(1), rolled_back},
               {entry(1, 0), rolled_back}};
    sweep(s);

    // Both blocks are requested before either is tested: the first failing
    // still lets the second be asked for (and released).
    s.setup();
    const Outcome first_fails = run_with_failure(1, s.op);
    EXPECT_EQ(first_fails.calls, 2);
    s.clean_up();
}

// ---- Escaping and the render buffer ------------------------------------------------

TEST(TemplateAllocFailures, HtmlEscapeOutputAndGrowth) {
    const std::string first = "Failed to allocate memory for HTML escape output" + kNoMemory;
    const std::string growth = "Failed to reallocate memory for HTML escape output" + kNoMemory;
    const std::pair<const char *, std::vector<std::string>> cases[] = {
        {"a<b", {first}},
        {"\"", {first, growth}},   // room 6, resized to 14
        {"'''", {first, growth}},  // room 16 holds two, the third needs 38
        {nullptr, {""}},           // the new empty string, failing quietly
    };
    // Named members, not a structured binding: clang 14 refuses to capture a binding in a lambda.
    for (const auto &c : cases) {
        const char *const input = c.first;
        const std::vector<std::string> &errs = c.second;
        SCOPED_TRACE(input ? input : "(null)");
        char *out = nullptr;
        Sweep s;
        s.op = [&] { out = html_escape(input); };
        s.clean_up = [&] {
            std::free(out);
            out = nullptr;
        };
        s.check_clean = [&] { EXPECT_NE(out, nullptr); };
        for (const std::string &err : errs) s.paths.push_back({err, [&] { EXPECT_EQ(out, nullptr); }});
        sweep(s);
    }
}

TEST(TemplateAllocFailures, AppendReleasesTheBufferWhenItCannotGrow) {
    const size_t baseline = parvel_test::fault::live_blocks();
    size_t length = 0;
    size_t capacity = 4096;
    char *buffer = static_cast<char *>(std::malloc(capacity));
    ASSERT_NE(buffer, nullptr);
    buffer[0] = '\0';
    const std::string text(4096, 'x');  // needed 4097, so the request is 8194
    const Outcome run = run_with_failure(1, [&] { append_to_buffer(&buffer, &length, &capacity, text.c_str()); });
    EXPECT_EQ(run.err, "Failed to reallocate buffer for template rendering" + kNoMemory +
                           "[ERROR] append_to_buffer: Reallocation failed (requested 8194 bytes).\n");
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(capacity, 0u);
    EXPECT_EQ(parvel_test::fault::live_blocks(), baseline);
}

// ---- Rendering -------------------------------------------------------------------

const std::string kInitialBuffer =
    "Failed to allocate initial buffer for template segment rendering" + kNoMemory +
    "[ERROR] render_template_segment: Failed to allocate initial 4096 bytes for rendered_buffer.\n";
const std::string kBodyPieces = "Failed to allocate memory for loop_inner_template" + kNoMemory +
                                "[ERROR] render_template_segment: Allocation failed for loop_inner_template.\n";

std::string growth(size_t requested) {
    return "Failed to reallocate buffer for template rendering" + kNoMemory +
           "[ERROR] append_to_buffer: Reallocation failed (requested " + std::to_string(requested) + " bytes).\n";
}

std::string file_text(const std::string &name, size_t bytes) {
    return "Error allocating memory for template content" + kNoMemory +
           "[ERROR] render_template: Failed to allocate " + std::to_string(bytes) + " bytes for template content.\n" +
           "[WARNING] render_template_segment: Failed to render included template '" + name + "'.\n";
}

std::string failure_comment(const std::string &name) { return "<!-- Failed to include " + name + " -->"; }

// A render and its failure paths: the standard error and the output (kNull
// for a null result) of each.
constexpr const char *kNull = "<null>";

struct RenderCase {
    std::string text;
    std::string clean_output;
    std::vector<std::pair<std::string, std::string>> paths;
};

class RenderAllocFailures : public ::testing::Test {
protected:
    void SetUp() override {
        static const char *const kItems[] = {"a<", "b"};
        static const char *const kRow[] = {"1"};
        static const char *const *const kRows[] = {kRow};
        static const int kCounts[] = {1};
        ctx_ = new_context();
        context_set(&ctx_, "name", "x<y");
        context_set_string_array(&ctx_, "items", kItems, 2);
        context_set_array_of_arrays(&ctx_, "rows", kRows, 1, kCounts);
        site_.write("templates/part", "P{{name}}");
        site_.write("templates/page", "hello");
        site_.write("templates/big", std::string(5000, 'y'));
        // A loop whose body has more pieces than a loop holds without a heap block.
        std::string wide = "X{{for x in items}}";
        for (int i = 0; i < 40; ++i) wide += "{{x}}";
        site_.write("templates/wide", wide + "{{endfor}}");
    }
    void TearDown() override { free_context(&ctx_); }

    void sweep_render(const RenderCase &c) {
        SCOPED_TRACE(c.text.substr(0, 60));
        parvel_test::ScopedChdir in_site(site_.path());
        char *out = nullptr;
        Sweep s;
        s.op = [&] { out = render_template_segment(c.text.c_str(), &ctx_); };
        s.clean_up = [&] {
            std::free(out);
            out = nullptr;
        };
        s.check_clean = [&] {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::string(out), c.clean_output);
        };
        for (const auto &[err, expected] : c.paths) {
            auto check = [&out, expected = expected] {
                if (expected == kNull) {
                    EXPECT_EQ(out, nullptr);
                } else {
                    ASSERT_NE(out, nullptr);
                    EXPECT_EQ(std::string(out), expected);
                }
            };
            auto matches = [&out, expected = expected] {
                return expected == kNull ? out == nullptr : out != nullptr && std::string(out) == expected;
            };
            s.paths.push_back({err, check, expected == kNull ? 0u : 1u, matches});
        }
        sweep(s);
    }

    TemplateContext ctx_{};
    parvel_test::TempDir site_;
};

TEST_F(RenderAllocFailures, TextAndVariableTags) {
    sweep_render({"ab{{ name }}cd{{ items[0]|safe }}{{x[1}}", "abx&lt;ycda<{{x[1}}", {{kInitialBuffer, kNull}}});
}

TEST_F(RenderAllocFailures, Loops) {
    sweep_render({"{{for x in items}}<{{x}}>{{endfor}}", "<a&lt;><b>", {{kInitialBuffer, kNull}}});
    sweep_render({"{{for r in rows}}{{r[0]}}{{endfor}}", "1", {{kInitialBuffer, kNull}}});
    // A body too long for the loop's own room needs a block for its pieces.
    std::string wide = "{{for x in items}}";
    for (int i = 0; i < 40; ++i) wide += "{{x}}";
    std::string wide_out;
    for (int i = 0; i < 40; ++i) wide_out += "a&lt;";
    for (int i = 0; i < 40; ++i) wide_out += "b";
    sweep_render({wide + "{{endfor}}!", wide_out + "!",
                  {{kInitialBuffer, kNull}, {kBodyPieces, kNull}}});
}

// A conditional allocates nothing of its own; what fails in its branch
// fails as it would outside it.
TEST_F(RenderAllocFailures, Conditionals) {
    sweep_render({"{{if items}}<{{name}}>{{else}}-{{endif}}", "<x&lt;y>", {{kInitialBuffer, kNull}}});
    std::string wide = "{{for x in items}}";
    for (int i = 0; i < 40; ++i) wide += "{{x}}";
    std::string wide_out;
    for (int i = 0; i < 40; ++i) wide_out += "a&lt;";
    for (int i = 0; i < 40; ++i) wide_out += "b";
    sweep_render({"{{if name}}" + wide + "{{endfor}}{{endif}}!", wide_out + "!",
                  {{kInitialBuffer, kNull}, {kBodyPieces, kNull}}});
    sweep_render({"{{if name}}[{{include \"part\"}}]{{endif}}", "[Px&lt;y]",
                  {{kInitialBuffer, kNull}, {file_text("part", 10), "[" + failure_comment("part") + "]"}}});
}

TEST_F(RenderAllocFailures, Includes) {
    sweep_render({"[{{include \"part\"}}]",
                  "[Px&lt;y]",
                  {{kInitialBuffer, kNull}, {file_text("part", 10), "[" + failure_comment("part") + "]"}}});
    // What a failed include wrote before it failed is taken back.
    std::string wide_out = "X";
    for (int i = 0; i < 40; ++i) wide_out += "a&lt;";
    for (int i = 0; i < 40; ++i) wide_out += "b";
    sweep_render({"[{{include \"wide\"}}]",
                  "[" + wide_out + "]",
                  {{kInitialBuffer, kNull},
                   {file_text("wide", 230), "[" + failure_comment("wide") + "]"},
                   {kBodyPieces + "[WARNING] render_template_segment: Failed to render included template 'wide'.\n",
                    "[" + failure_comment("wide") + "]"}}});
}

// A failed include inside a loop item gives its comment; the loop goes on.
TEST_F(RenderAllocFailures, IncludeInsideALoop) {
    sweep_render({"{{for x in items}}<{{x}}{{include \"page\"}}>{{endfor}}",
                  "<a&lt;hello><bhello>",
                  {{kInitialBuffer, kNull},
                   {file_text("page", 6), "<a&lt;" + failure_comment("page") + "><bhello>"},
                   {file_text("page", 6), "<a&lt;hello><b" + failure_comment("page") + ">"}}});
}

// A buffer that cannot grow ends the whole render, from any depth: every
// enclosing loop and include gives up too, and nothing is left allocated.
TEST_F(RenderAllocFailures, BufferGrowthEndsTheWholeRender) {
    // A literal run of 5000 bytes needs 5001, so the buffer asks for 10002.
    const std::string text(5000, 'z');
    sweep_render({text, text, {{kInitialBuffer, kNull}, {growth(10002), kNull}}});

    // An escaped value grows the buffer as the append of its escaped text
    // would: 4090 + 6 ("x&lt;y") + 1 needed, so 8194 requested.
    const std::string fill(4090, 'f');
    sweep_render({fill + "{{name}}", fill + "x&lt;y", {{kInitialBuffer, kNull}, {growth(8194), kNull}}});

    sweep_render({"{{for x in items}}" + text + "{{endfor}}", text + text,
                  {{kInitialBuffer, kNull}, {growth(10002), kNull}}});

    const std::string big(5000, 'y');
    sweep_render({"[{{include \"big\"}}]", "[" + big + "]",
                  {{kInitialBuffer, kNull}, {file_text("big", 5001), "[" + failure_comment("big") + "]"},
                   {growth(10004), kNull}}});
    sweep_render({"[{{for x in items}}{{include \"big\"}}{{endfor}}]", "[" + big + big + "]",
                  {{kInitialBuffer, kNull},
                   {file_text("big", 5001), "[" + failure_comment("big") + big + "]"},
                   {file_text("big", 5001), "[" + big + failure_comment("big") + "]"},
                   {growth(10004), kNull}}});
}

// Every render starts clean: a render whose buffer could not grow leaves
// nothing behind that turns the next render's failed include into a failure.
TEST_F(RenderAllocFailures, NextRenderAfterLostBufferStartsClean) {
    parvel_test::ScopedChdir in_site(site_.path());
    const std::string big(5000, 'z');
    char *out = nullptr;
    const Outcome lost = run_with_failure(2, [&] { out = render_template_segment(big.c_str(), &ctx_); });
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lost.err, growth(10002));
    const Outcome next = run_with_failure(0, [&] { out = render_template_segment("[{{include \"missing\"}}]", &ctx_); });
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "[<!-- Failed to include missing -->]");
    EXPECT_EQ(next.err, "Error opening template file: No such file or directory\n"
                        "[ERROR] render_template: Could not open template 'templates/missing'. No such file or "
                        "directory\n"
                        "[WARNING] render_template_segment: Failed to render included template 'missing'.\n");
    std::free(out);
}

TEST_F(RenderAllocFailures, RenderTemplateFileText) {
    parvel_test::ScopedChdir in_site(site_.path());
    char *out = nullptr;
    Sweep s;
    s.op = [&] { out = render_template("page", &ctx_); };
    s.clean_up = [&] {
        std::free(out);
        out = nullptr;
    };
    s.check_clean = [&] {
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, "hello");
    };
    auto is_null = [&] { EXPECT_EQ(out, nullptr); };
    s.paths = {{"Error allocating memory for template content" + kNoMemory +
                    "[ERROR] render_template: Failed to allocate 6 bytes for template content.\n",
                is_null},
               {kInitialBuffer, is_null}};
    sweep(s);
}

// Every allocation of a realistic page fails in turn: the render either
// gives the page with the part that failed left out, or null, with the lines
// that say why, and never leaves a block behind.
TEST_F(RenderAllocFailures, EveryAllocationOfAPage) {
    parvel_test::ScopedChdir in_site(site_.path());
    site_.write("templates/head", "<title>{{name}}</title>");
    site_.write("templates/cells", "{{for v in r}}<td>{{v}}</td>{{endfor}}");
    site_.write("templates/full",
                "{{include \"head\"}}<ul>{{for x in items}}<li>{{x}} {{name|safe}}</li>{{endfor}}</ul>"
                "<table>{{for r in rows}}<tr>{{include \"cells\"}}</tr>{{endfor}}</table>{{items[1]}}" +
                    std::string(5000, '.'));
    char *out = nullptr;
    const size_t baseline = parvel_test::fault::live_blocks();
    const Outcome clean = run_with_failure(0, [&] { out = render_template("full", &ctx_); });
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(clean.err, "");
    const std::string page = out;
    std::free(out);
    for (long k = 1; k <= clean.calls; ++k) {
        SCOPED_TRACE(k);
        const Outcome o = run_with_failure(k, [&] { out = render_template("full", &ctx_); });
        EXPECT_EQ(parvel_test::fault::live_blocks(), baseline + (out ? 1 : 0));
        EXPECT_NE(o.err.find(kNoMemory), std::string::npos) << o.err;
        if (out) {
            EXPECT_NE(std::string(out).find("<!-- Failed to include "), std::string::npos) << out;
        }
        std::free(out);
        out = nullptr;
    }
    EXPECT_EQ(parvel_test::fault::live_blocks(), baseline);
}

// ---- Rendering with the template cache on -----------------------------------------

// Dates a template an hour back, so that the cache keeps it without reading
// it again at its next check.
void age_template(const std::string &name) {
    const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, ("templates/" + name).c_str(), times, 0), 0) << name;
}

// A first render with the cache on, the cache off again afterwards: a failed
// allocation of what the cache keeps (a template's record, its pieces) costs
// only the cache and gives the page without a line; every other gives the
// lines and the result of a render without the cache.
TEST_F(RenderAllocFailures, FirstRenderWithTheCacheOn) {
    parvel_test::ScopedChdir in_site(site_.path());
    site_.write("templates/cached", "[{{include \"part\"}}]");
    const std::string page_text = "Error allocating memory for template content" + kNoMemory +
                                  "[ERROR] render_template: Failed to allocate 21 bytes for template content.\n";
    const std::string wide_text = "Error allocating memory for template content" + kNoMemory +
                                  "[ERROR] render_template: Failed to allocate 230 bytes for template content.\n";
    std::string wide_out = "X";
    for (int i = 0; i < 40; ++i) wide_out += "a&lt;";
    for (int i = 0; i < 40; ++i) wide_out += "b";
    const struct {
        const char *name;
        std::string clean_output;
        std::vector<std::pair<std::string, std::string>> paths;
    } cases[] = {
        {"cached", "[Px&lt;y]",
         {{"", "[Px&lt;y]"}, {page_text, kNull}, {kInitialBuffer, kNull},
          {file_text("part", 10), "[" + failure_comment("part") + "]"}}},
        // The body is longer than a loop holds without a heap block.
        {"wide", wide_out, {{"", wide_out}, {wide_text, kNull}, {kInitialBuffer, kNull}, {kBodyPieces, kNull}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char *out = nullptr;
        Sweep s;
        s.op = [&] {
            parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
            out = render_template(c.name, &ctx_);
            parvel_set_template_cache(false, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
        };
        s.clean_up = [&] {
            std::free(out);
            out = nullptr;
        };
        s.check_clean = [&] {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::string(out), c.clean_output);
        };
        for (const auto &[err, expected] : c.paths) {
            auto matches = [&out, expected = expected] {
                return expected == kNull ? out == nullptr : out != nullptr && std::string(out) == expected;
            };
            s.paths.push_back({err, [] {}, expected == kNull ? 0u : 1u, matches});
        }
        sweep(s);
    }
}

// The realistic page again, rendered from what the cache holds: whatever
// allocation fails, the render gives the page with the part that failed left
// out, or null, with the lines that say why, and the cache holds what it held.
TEST_F(RenderAllocFailures, EveryAllocationOfACachedPage) {
    parvel_test::ScopedChdir in_site(site_.path());
    site_.write("templates/head", "<title>{{name}}</title>");
    site_.write("templates/cells", "{{for v in r}}<td>{{v}}</td>{{endfor}}");
    site_.write("templates/full",
                "{{include \"head\"}}<ul>{{for x in items}}<li>{{x}} {{name|safe}}</li>{{endfor}}</ul>"
                "<table>{{for r in rows}}<tr>{{include \"cells\"}}</tr>{{endfor}}</table>{{items[1]}}" +
                    std::string(5000, '.'));
    for (const char *name : {"head", "cells", "full"}) age_template(name);
    const size_t before_cache = parvel_test::fault::live_blocks();
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    char *out = render_template("full", &ctx_);
    ASSERT_NE(out, nullptr);
    const std::string page = out;
    std::free(out);
    const size_t baseline = parvel_test::fault::live_blocks();
    const Outcome clean = run_with_failure(0, [&] { out = render_template("full", &ctx_); });
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), page);
    EXPECT_EQ(clean.err, "");
    std::free(out);
    EXPECT_GT(clean.calls, 0);
    for (long k = 1; k <= clean.calls; ++k) {
        SCOPED_TRACE(k);
        const Outcome o = run_with_failure(k, [&] { out = render_template("full", &ctx_); });
        EXPECT_EQ(parvel_test::fault::live_blocks(), baseline + (out ? 1 : 0));
        EXPECT_NE(o.err.find(kNoMemory), std::string::npos) << o.err;
        std::free(out);
        out = nullptr;
    }
    parvel_set_template_cache(false, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    EXPECT_EQ(parvel_test::fault::live_blocks(), before_cache);
}

}  // namespace
