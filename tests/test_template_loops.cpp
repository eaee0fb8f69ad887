// Loop tags over string arrays and arrays of arrays, loop ends outside a
// loop, include tags and the include depth limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "loop_model.h"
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

std::string malformed_loop(const std::string &content) {
    return "[ERROR] render_template_segment: Malformed 'for' loop tag: '" + content +
           "'. Expected 'for var in list'. Appending loop tag as-is.\n";
}
std::string list_not_found(const std::string &list) {
    return "[IGNORE] [ERROR] render_template_segment: List variable '" + list +
           "' not found for 'for' loop. Skipping loop block.\n";
}
std::string include_failed(const std::string &name) {
    return "[WARNING] render_template_segment: Failed to render included template '" + name + "'.\n";
}
std::string missing_file(const std::string &name) {
    return "Error opening template file: No such file or directory\n"
           "[ERROR] render_template: Could not open template 'templates/" +
           name + "'. No such file or directory\n" + include_failed(name);
}
const std::string kStrayEndfor =
    "[WARNING] render_template_segment: '{{endfor}}' without matching '{{for}}'. Appending endfor tag as-is.\n";
const std::string kNullInput = "[ERROR] context_set: Invalid NULL input (ctx, key, or value).\n";

// A context to render against and a temporary directory that is the working
// directory during the test, for the templates it writes.
class TemplateDirTest : public ::testing::Test {
protected:
    void TearDown() override { free_context(&ctx); }

    TemplateContext ctx = new_context();
    TempDir dir;
    ScopedChdir cd{dir.path()};
};

// items = a, b; title = T; rows = (1, 2), (3).
class LoopTest : public TemplateDirTest {
protected:
    void SetUp() override {
        const char *items[] = {"a", "b"};
        context_set_string_array(&ctx, "items", items, 2);
        context_set(&ctx, "title", "T");
        const char *row0[] = {"1", "2"};
        const char *row1[] = {"3"};
        const char *const *rows[] = {row0, row1};
        const int lens[] = {2, 1};
        context_set_array_of_arrays(&ctx, "rows", rows, 2, lens);
    }

    void expect_cases(const std::vector<parvel_test::RenderCase> &cases) {
        parvel_test::expect_renders(cases, &ctx);
    }
};

TEST_F(LoopTest, WorkedExamples) {
    expect_cases({
        {"{{for x in items}}[{{x}}]{{endfor}}", "[a][b]", ""},
        {"{{ for x in items }}{{title}}{{x}} {{endfor}}.", "Ta Tb .", ""},
        {"{{for r in rows}}{{r[0]}}-{{r[1]}};{{endfor}}", "1-2;3-{{r[1]}};",
         "[ERROR] render_template_segment: Index 1 out of bounds for 'r' (count 1). Appending tag as-is.\n"},
        {"{{for x in items}}{{items[0]}}{{endfor}}", "{{items[0]}}{{items[0]}}",
         key_not_found_line("items") + key_not_found_line("items")},
        {"{{for title in items}}{{title}}{{endfor}}", "ab", ""},
        {"{{for x in items}}{{endfor}}!", "!", ""},
        {"{{for x in title}}...{{endfor}}!", "!", ""},
        {"{{for x in nothing}}...{{endfor}}!", "!", list_not_found("nothing")},
        {"{{for x in items}}{{x}}", "for x in items{{x}}", key_not_found_line("x")},
        {"{{for x in items}}{{x}}{{ endfor }}", "for x in items{{x}}{{endfor}}", key_not_found_line("x") + kStrayEndfor},
        {"{{for x}}{{x}}{{endfor}}", "{{for x}}{{x}}{{endfor}}", malformed_loop("for x") + key_not_found_line("x") + kStrayEndfor},
        {"{{for r in rows}}{{for v in r}}{{v}}{{endfor}};{{endfor}}", "for v in r{{v}}for v in r{{v}};{{endfor}}",
         key_not_found_line("v") + key_not_found_line("v") + kStrayEndfor},
    });
}

// A loop tag without "{{endfor}}" is its tag alone, also after a loop that
// had one: nothing of that loop's body is taken for it.
TEST_F(LoopTest, UnterminatedLoopAfterATerminatedOneIsItsTagAlone) {
    expect_cases({
        {"{{for a in items}}A{{endfor}}{{for b in ys}}B", "AAfor b in ysB", ""},
        {"{{for a in items}}A{{endfor}}{{for b in items}}B{{b}}", "AAfor b in itemsB{{b}}", key_not_found_line("b")},
    });
}

TEST_F(LoopTest, ScanPatternAndNameBuffers) {
    const std::string n63(63, 'n');
    const std::string n64(64, 'n');
    expect_cases({
        // "in" takes the letters i and n, and the blank after it matches an
        // empty run, so the list name is what follows: "items".
        {"{{for x initems}}[{{x}}]{{endfor}}", "[a][b]", ""},
        {"{{for x inntems}}[{{x}}]{{endfor}}", "", list_not_found("ntems")},
        {"{{for x in items and more}}[{{x}}]{{endfor}}", "[a][b]", ""},
        {"{{for   x   in   items}}[{{x}}]{{endfor}}", "[a][b]", ""},
        {"{{for x\vin\fitems\v}}[{{x}}]{{endfor}}", "[a][b]", ""},
        {"{{for x in}}", "{{for x in}}", malformed_loop("for x in")},
        {"{{for x on items}}", "{{for x on items}}", malformed_loop("for x on items")},
        {"{{forx in items}}", "{{forx in items}}", key_not_found_line("forx in items")},
        {"{{for\tx in items}}", "{{for\tx in items}}", key_not_found_line("for\tx in items")},
        {"{{endfor}}", "{{endfor}}", kStrayEndfor},
        // Names fill 63-character buffers; a longer name makes the tag malformed.
        {"{{for " + n63 + " in items}}[{{" + n63 + "}}]{{endfor}}", "[a][b]", ""},
        {"{{for " + n64 + " in items}}", "{{for " + n64 + " in items}}", malformed_loop("for " + n64 + " in items")},
        {"{{for x in " + n64 + "}}", "{{for x in " + n64 + "}}", malformed_loop("for x in " + n64)},
    });
}

TEST_F(LoopTest, NullContext) {
    const std::string null_find = "[ERROR] find_context_var: Invalid NULL input (ctx or key).\n";
    Rendered r = render_text("{{for x in items}}..{{endfor}}!", nullptr);
    EXPECT_EQ(r.out, "!");
    EXPECT_EQ(r.err, null_find + list_not_found("items"));
    r = render_text("{{for x in items}}!", nullptr);
    EXPECT_EQ(r.out, "for x in items!");
    EXPECT_EQ(r.err, null_find);
}

TEST_F(LoopTest, NullItemsAndLongItems) {
    const std::string long_item(300, 'z');
    const char *items[] = {"a", nullptr, "b"};
    const char *longs[] = {long_item.c_str()};
    capture_stderr([&] {
        context_set_string_array(&ctx, "items", items, 3);
        context_set_string_array(&ctx, "longs", longs, 1);
    });
    expect_cases({
        {"{{for x in items}}[{{x}}]{{endfor}}", "[a][{{x}}][b]", kNullInput + key_not_found_line("x")},
        {"{{longs[0]}}", long_item, ""},
        {"{{for x in longs}}{{x}}{{endfor}}", long_item.substr(0, 255), ""},
    });
    context_set(&ctx, "x", "X");
    expect_cases({{"{{for x in items}}[{{x}}]{{endfor}}", "[a][X][b]", kNullInput}});
}

TEST_F(LoopTest, RowsAreBoundWholeAndWideRowsAreRefused) {
    std::vector<std::string> texts;
    for (int i = 0; i < 150; ++i) texts.push_back(std::string(300, static_cast<char>('a' + i % 26)));
    std::vector<const char *> wide;
    for (const auto &t : texts) wide.push_back(t.c_str());
    const char *const *rows[] = {nullptr, wide.data(), wide.data()};
    const int lens[] = {0, 150, 100};
    context_set_array_of_arrays(&ctx, "rows", rows, 3, lens);
    expect_cases({
        // Row 0 is empty, row 1 has 150 entries (refused for a string array),
        // row 2 has 100 entries of 300 characters, bound uncut.
        {"{{for r in rows}}<{{r[99]}}>{{endfor}}", "<{{r[99]}}><{{r[99]}}><" + texts[99] + ">",
         "[ERROR] render_template_segment: Index 99 out of bounds for 'r' (count 0). Appending tag as-is.\n"
         "[ERROR] context_set_string_array: Invalid count 150 for string array context 'r'. Max 100 "
         "allowed.\n" +
             key_not_found_line("r")},
    });
    context_set(&ctx, "r", "S");
    expect_cases({
        {"{{for r in rows}}<{{r}}>{{endfor}}", "<{{r}}><S><{{r}}>",
         "[WARNING] render_template_segment: Variable 'r' is not a simple string (type 1). Not rendering as "
         "simple string.\n"
         "[ERROR] context_set_string_array: Invalid count 150 for string array context 'r'. Max 100 "
         "allowed.\n"
         "[WARNING] render_template_segment: Variable 'r' is not a simple string (type 1). Not rendering as "
         "simple string.\n"},
    });
}

TEST_F(LoopTest, FullContextOfStringsIsCopiedIntoEveryItem) {
    free_context(&ctx);
    for (int i = 0; i < MAX_CONTEXT_VARS - 1; ++i)
        context_set(&ctx, ("s" + std::to_string(i)).c_str(), std::to_string(i).c_str());
    const char *items[] = {"a", "b"};
    context_set_string_array(&ctx, "items", items, 2);
    ASSERT_EQ(ctx.count, MAX_CONTEXT_VARS);
    expect_cases({{"{{for x in items}}{{s0}}{{x}}{{s30}};{{endfor}}", "0a30;0b30;", ""}});
    // The list itself is not copied, so its name is free for the loop variable.
    expect_cases({{"{{for items in items}}{{items}}{{endfor}}", "ab", ""}});
}

// With 32 variables in ctx (31 strings and the list), the iteration context
// holds the 31 strings and the loop variable: full, but never refused, since
// the list (an array) is never copied. The same holds one level down, for a
// loop over a bound row in a file included from the body.
TEST_F(LoopTest, LoopInAFullContextBindsTheLoopVariableLast) {
    free_context(&ctx);
    for (int i = 0; i < MAX_CONTEXT_VARS - 1; ++i)
        context_set(&ctx, ("s" + std::to_string(i)).c_str(), std::to_string(i).c_str());
    const char *row0[] = {"1", "2"};
    const char *row1[] = {"3"};
    const char *const *rows[] = {row0, row1};
    const int lens[] = {2, 1};
    context_set_array_of_arrays(&ctx, "rows", rows, 2, lens);
    ASSERT_EQ(ctx.count, MAX_CONTEXT_VARS);
    dir.write("templates/cells", "{{for v in r}}({{v}}{{s30}}{{r[0]}}){{endfor}}");
    expect_cases({
        {"{{for r in rows}}{{r[0]}}{{s30}};{{endfor}}", "130;330;", ""},
        {"{{for r in rows}}[{{include \"cells\"}}]{{endfor}}",
         "[(130{{r[0]}})(230{{r[0]}})][(330{{r[0]}})]", key_not_found_line("r") + key_not_found_line("r") +
                                                         key_not_found_line("r")},
        {"{{for s0 in rows}}{{s0[1]}}{{s1}}|{{endfor}}", "21|{{s0[1]}}1|",
         "[ERROR] render_template_segment: Index 1 out of bounds for 's0' (count 1). Appending tag as-is.\n"},
    });
}

TEST_F(LoopTest, IterationContextHoldsWhatContextSetWouldGive) {
    const std::string k63(63, 'k');
    const std::string v255(255, 'v');
    // A key of 64 characters is stored cut to 63 and not found again, so ctx
    // holds two slots under the same stored key; one per key survives the copy.
    context_set(&ctx, (k63 + "1").c_str(), "first");
    context_set(&ctx, (k63 + "2").c_str(), "second");
    context_set(&ctx, "wide", v255.c_str());
    expect_cases({
        {"{{" + k63 + "}}", "first", ""},
        {"{{for x in items}}{{" + k63 + "}}{{endfor}}", "secondsecond", ""},
        {"{{for x in items}}{{wide}}{{endfor}}", v255 + v255, ""},
    });
}

TEST_F(LoopTest, IncludeForms) {
    dir.write("templates/head.html", "<head>{{title}}</head>");
    dir.write("templates/partials/item.html", "<{{items[1]}}|{{x}}>");
    expect_cases({
        {"[{{include \"head.html\"}}]", "[<head>T</head>]", ""},
        {"{{ include \"head.html\" and the rest }}", "<head>T</head>", ""},
        {"{{include \"partials/item.html\"}}", "<b|{{x}}>", key_not_found_line("x")},
        {"{{include \"missing\"}}", "<!-- Failed to include missing -->", missing_file("missing")},
        {"{{include  \"head.html\"}}", "{{include  \"head.html\"}}",
         "[ERROR] render_template_segment: Malformed include tag 'include  \"head.html\"'. Expected quoted "
         "filename.\n"},
        {"{{include head.html}}", "{{include head.html}}",
         "[ERROR] render_template_segment: Malformed include tag 'include head.html'. Expected quoted "
         "filename.\n"},
        {"{{include \"head.html}}", "{{include \"head.html}}",
         "[ERROR] render_template_segment: Malformed include tag 'include \"head.html'. Missing closing "
         "quote.\n"},
        {"{{include}}", "{{include}}", key_not_found_line("include")},
        {"{{include \"\"}}", "<!-- Failed to include  -->",
         "Error opening template file: Is a directory\n"
         "[ERROR] render_template: Could not open template 'templates/'. Is a directory\n" +
             include_failed("")},
        // Inside a loop the included file sees the iteration context.
        {"{{for x in items}}{{include \"partials/item.html\"}}{{endfor}}", "<{{items[1]}}|a><{{items[1]}}|b>",
         key_not_found_line("items") + key_not_found_line("items")},
    });
}

TEST_F(LoopTest, LoopsNestThroughIncludes) {
    dir.write("templates/cells", "{{for v in r}}({{v}}){{endfor}}");
    expect_cases({{"{{for r in rows}}[{{include \"cells\"}}]{{endfor}}", "[(1)(2)][(3)]", ""}});
}

// The language has no conditions; a list of zero or one item stands in for
// one, and a second list of the opposite count for its else branch. Both
// lists are always set, since a list that is absent writes a line.
TEST_F(TemplateDirTest, ListOfZeroOrOneItemIsAConditionalBlock) {
    const std::string page = "{{for n in notice}}<p class=\"notice\">{{n}}</p>{{endfor}}"
                             "{{for e in no_notice}}<p>All books are in.</p>{{endfor}}";
    const char *const notice[] = {"Two books are overdue."};
    const char *const nothing[] = {""};
    context_set_string_array(&ctx, "notice", notice, 1);
    context_set_string_array(&ctx, "no_notice", nothing, 0);
    parvel_test::expect_renders({{page, "<p class=\"notice\">Two books are overdue.</p>", ""}}, &ctx);
    context_set_string_array(&ctx, "notice", notice, 0);
    context_set_string_array(&ctx, "no_notice", nothing, 1);
    parvel_test::expect_renders({{page, "<p>All books are in.</p>", ""}}, &ctx);
}

std::string depth_limit(const std::string &name) {
    return "[ERROR] render_template_segment: Include depth limit (32) reached for '" + name + "'.\n" +
           include_failed(name);
}

TEST_F(LoopTest, IncludeChainsStopAfter32NestedIncludes) {
    // level<i> includes level<i+1>; the last level is plain text.
    auto write_chain = [&](int includes) {
        std::string expected;
        for (int i = 0; i < includes; ++i) {
            dir.write("templates/level" + std::to_string(i),
                      std::to_string(i) + "{{include \"level" + std::to_string(i + 1) + "\"}}");
            expected += std::to_string(i);
        }
        dir.write("templates/level" + std::to_string(includes), "end");
        return expected;
    };
    std::string digits = write_chain(32);
    Rendered r = render_file("level0", &ctx);
    EXPECT_EQ(r.out, digits + "end");
    EXPECT_EQ(r.err, "");

    digits = write_chain(33);
    r = render_file("level0", &ctx);
    EXPECT_FALSE(r.null);
    EXPECT_EQ(r.out, digits + "<!-- Failed to include level33 -->");
    EXPECT_EQ(r.err, depth_limit("level33"));
    // The depth is per chain: the next render starts from the top again.
    r = render_file("level1", &ctx);
    EXPECT_EQ(r.out, digits.substr(1) + "end");
    EXPECT_EQ(r.err, "");
}

TEST_F(LoopTest, SelfInclusionIsStoppedByTheDepthLimit) {
    dir.write("templates/self.html", "A{{include \"self.html\"}}B");
    const Rendered r = render_file("self.html", &ctx);
    EXPECT_FALSE(r.null);
    EXPECT_EQ(r.out, std::string(33, 'A') + "<!-- Failed to include self.html -->" + std::string(33, 'B'));
    EXPECT_EQ(r.err, depth_limit("self.html"));
}

TEST_F(LoopTest, MutualInclusionInsideLoopsIsStoppedByTheDepthLimit) {
    dir.write("templates/ping", "p{{include \"pong\"}}");
    dir.write("templates/pong", "{{for v in r}}q{{endfor}}{{include \"ping\"}}");
    // Levels 1 to 32 alternate ping and pong; pong at level 32 is refused ping.
    std::string pair_row, single_row;
    for (int i = 0; i < 16; ++i) {
        pair_row += "pqq";
        single_row += "pq";
    }
    const std::string refused = "<!-- Failed to include ping -->";
    expect_cases({{"{{for r in rows}}[{{include \"ping\"}}]{{endfor}}",
                   "[" + pair_row + refused + "][" + single_row + refused + "]",
                   depth_limit("ping") + depth_limit("ping")}});
}

// Each item of a loop renders as its body renders on its own against a
// context filled the way the iteration context is: the strings and long
// texts of ctx in slot order, then the item. Bodies are drawn from fragments that reach every kind
// of tag and every malformed form, conditionals whole or not, long escaped
// values and texts that run over the end of the render buffer, and bodies
// with more pieces than a loop splits once.
class LoopModelTest : public TemplateDirTest {
protected:
    void SetUp() override {
        dir.write("templates/part", "<{{x}}|{{r[1]}}|{{title}}>");
        parvel_loop_model::fill_context(ctx);
    }

    void expect_as_model(const std::string &var, const char *list, const std::string &body) {
        SCOPED_TRACE("list " + std::string(list) + ", body " + body);
        std::string out;
        const std::string err = capture_stderr([&] {
            out = parvel_loop_model::render_items_alone(ctx, var.c_str(), *find_context_var(&ctx, list), body);
        });
        parvel_test::expect_render({"{{for " + var + " in " + list + "}}" + body + "{{endfor}}", out, err}, &ctx);
    }
};

TEST_F(LoopModelTest, EveryItemRendersAsItsBodyDoesAlone) {
    const std::vector<std::string> fragments = {
        "<td>", "&<>", "\n", "}}", "{", "{{x}}", "{{ x }}", "{{x|safe}}", "{{x|safe }}", "{{title}}",
        "{{title|safe}}", "{{long}}", "{{r}}", "{{r[0]}}", "{{r[1]}}", "{{r[ 2 ]}}", "{{r[2]|safe}}", "{{r[5]}}",
        "{{r[-1]}}", "{{x[0]}}", "{{items}}", "{{missing}}", "{{}}", "{{ \t }}", "{{r[0}}", "{{ endfor }}",
        "{{include \"part\"}}", "{{include \"gone\"}}", "{{include part}}", "{{include \"part}}", "{{for v in r}}",
        "{{for}}", "{{x", "{{note}}", "{{note|safe}}", "{{if x}}", "{{if r}}", "{{ if note }}", "{{if items}}",
        "{{if missing}}", "{{if a b}}", "{{else}}", "{{endif}}", "{{ endif }}",
    };
    std::mt19937 random(20261221);
    std::uniform_int_distribution<size_t> pick(0, fragments.size() - 1);
    std::uniform_int_distribution<int> length(0, 10);
    for (int round = 0; round < 150; ++round) {
        std::string body;
        for (int n = length(random); n > 0; --n) body += fragments[pick(random)];
        expect_as_model("x", "items", body);
        expect_as_model("r", "rows", body);
        // The loop variable may shadow a string of ctx.
        expect_as_model("title", "items", body);
    }
    std::string wide_body;
    for (int n = 0; n < 80; ++n) wide_body += "{{x}}.";
    expect_as_model("x", "items", wide_body);
}

}  // namespace
