// Conditionals ({{if name}}, {{else}}, {{endif}}): what holds, how they nest
// with each other, loops and includes, the forms that do not close, and long
// texts (context_set_text) through escaping, "|safe", loops and conditionals.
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
using parvel_test::RenderCase;
using parvel_test::ScopedChdir;
using parvel_test::TempDir;

namespace {

const std::string kUnclosedIf =
    "[WARNING] render_template_segment: '{{if}}' without matching '{{endif}}'. Appending if tag as-is.\n";
const std::string kStrayElse =
    "[WARNING] render_template_segment: '{{else}}' without matching '{{if}}'. Appending else tag as-is.\n";
const std::string kStrayEndif =
    "[WARNING] render_template_segment: '{{endif}}' without matching '{{if}}'. Appending endif tag as-is.\n";
const std::string kUnclosedTag =
    "[ERROR] render_template_segment: Unclosed '{{' tag. Appending remaining template content as-is.\n";
const std::string kNullInput = "[ERROR] context_set: Invalid NULL input (ctx, key, or value).\n";

std::string malformed_if(const std::string &content) {
    return "[ERROR] render_template_segment: Malformed 'if' tag: '" + content +
           "'. Expected 'if name'. Appending if tag as-is.\n";
}
std::string depth_limit(const std::string &content) {
    return "[ERROR] render_template_segment: Conditional depth limit (32) reached for '" + content +
           "'. Skipping if block.\n";
}

// empty = "", set = S, text = 500 characters (a long text), letter = a long
// text of one character, no_text = one of length 0; none = an empty string
// array, one = x, items = a, b, sparse = a, "", a null item; no_rows = an
// empty array of arrays, row = (1, 2), rows = (1, 2), ().
// The working directory is a temporary one, for included files.
class ConditionalTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_set(&ctx, "empty", "");
        context_set(&ctx, "set", "S");
        context_set_text(&ctx, "text", std::string(500, 't').c_str());
        context_set_text(&ctx, "letter", "l");
        context_set_text(&ctx, "no_text", "");
        const char *items[] = {"a", "b"};
        const char *one[] = {"x"};
        context_set_string_array(&ctx, "one", one, 1);
        const char *sparse[] = {"a", "", nullptr};
        context_set_string_array(&ctx, "none", items, 0);
        context_set_string_array(&ctx, "items", items, 2);
        capture_stderr([&] { context_set_string_array(&ctx, "sparse", sparse, 3); });
        const char *row0[] = {"1", "2"};
        const char *const *rows[] = {row0, nullptr};
        const int lens[] = {2, 0};
        context_set_array_of_arrays(&ctx, "no_rows", rows, 0, lens);
        context_set_array_of_arrays(&ctx, "row", rows, 1, lens);
        context_set_array_of_arrays(&ctx, "rows", rows, 2, lens);
    }
    void TearDown() override { free_context(&ctx); }

    void expect_cases(const std::vector<RenderCase> &cases) { parvel_test::expect_renders(cases, &ctx); }

    TemplateContext ctx = new_context();
    TempDir dir;
    ScopedChdir cd{dir.path()};
};

TEST_F(ConditionalTest, TruthTableWithAndWithoutElse) {
    const struct {
        const char *name;
        bool holds;
    } rows[] = {
        {"empty", false}, {"set", true},      {"text", true}, {"letter", true}, {"no_text", false},
        {"none", false},  {"one", true},      {"items", true}, {"no_rows", false}, {"row", true},
        {"rows", true},   {"missing", false},
    };
    for (const auto &row : rows) {
        const std::string name = row.name;
        expect_cases({
            {"[{{if " + name + "}}yes{{endif}}]", row.holds ? "[yes]" : "[]", ""},
            {"[{{if " + name + "}}yes{{else}}no{{endif}}]", row.holds ? "[yes]" : "[no]", ""},
        });
    }
}

TEST_F(ConditionalTest, LoopVariablesHoldAsTheirItemsDo) {
    expect_cases({
        // An empty item is false; a null item leaves the loop variable unbound.
        {"{{for x in sparse}}{{if x}}<{{x}}>{{else}}-{{endif}}{{endfor}}", "<a>--", kNullInput},
        {"{{for r in rows}}{{if r}}{{r[0]}}{{else}}empty{{endif}};{{endfor}}", "1;empty;", ""},
        // The loop variable shadows a string of the same name.
        {"{{for empty in items}}{{if empty}}{{empty}}{{endif}}{{endfor}}", "ab", ""},
        // A loop item sees the strings and long texts around it, never the arrays.
        {"{{for x in items}}{{if set}}S{{endif}}{{if text}}T{{endif}}{{if rows}}R{{endif}}|{{endfor}}", "ST|ST|", ""},
    });
}

// {{if name[i]}}: an item of a string array that exists and is not empty, or
// a row of an array of arrays that has an entry; the index is read as a
// variable tag reads it, and -1 means no index.
TEST_F(ConditionalTest, IndexedItemsHoldWhenTheyExistAndAreNotEmpty) {
    const struct {
        const char *name;
        bool holds;
    } rows[] = {
        {"items[0]", true},    {"items[1]", true},   {"items[2]", false},  {"items[-2]", false},
        {"items[-1]", true},   {"none[-1]", false},  {"items[x]", true},   {"items[]", true},
        {"items[1]tail", true}, {"items[+1]", true}, {"items[99999999999]", false},
        {"sparse[0]", true},   {"sparse[1]", false}, {"sparse[2]", false}, {"sparse[3]", false},
        {"one[0]", true},      {"none[0]", false},   {"rows[0]", true},    {"rows[1]", false},
        {"rows[2]", false},    {"no_rows[0]", false}, {"set[0]", false},   {"set[-1]", true},
        {"text[0]", false},    {"missing[0]", false},
        // A "[" without a "]" stays part of the name, as before.
        {"items[0", false},
    };
    for (const auto &row : rows) {
        const std::string name = row.name;
        expect_cases({{"[{{if " + name + "}}yes{{else}}no{{endif}}]", row.holds ? "[yes]" : "[no]", ""}});
    }
    // The name still holds no white space, inside the brackets neither.
    expect_cases({{"{{if items[ 1 ]}}A{{endif}}", "{{if items[ 1 ]}}A{{endif}}",
                   malformed_if("if items[ 1 ]") + kStrayEndif}});
}

// A key written with brackets is still accepted by the setters, but no tag
// reaches it: {{x[0]}} and {{if x[0]}} both look up x.
TEST_F(ConditionalTest, AKeyWithBracketsIsReachedByNoTag) {
    context_set(&ctx, "odd[0]", "v");
    expect_cases({
        {"{{if odd[0]}}yes{{else}}no{{endif}}", "no", ""},
        {"{{odd[0]}}", "{{odd[0]}}", key_not_found_line("odd")},
    });
}

// Inside a loop the loop variable is a string (an item of a string array) or
// a string array (a row): {{if x}} and {{if r[i]}} ask about it.
TEST_F(ConditionalTest, LoopItemsAndTheirEntriesHoldInsideLoops) {
    const char *row0[] = {"a", "", nullptr};
    const char *row1[] = {"b"};
    const char *const *cells[] = {row0, row1, nullptr};
    const int lengths[] = {3, 1, 0};
    const std::string null_entry =
        "[ERROR] context_set_array_of_arrays: NULL value at index [0][2] for key 'cells'. Skipping.\n";
    EXPECT_EQ(capture_stderr([&] { context_set_array_of_arrays(&ctx, "cells", cells, 3, lengths); }), null_entry);
    const std::string null_bound =
        "[ERROR] context_set_string_array: NULL value at index 2 for key 'r'. Skipping.\n";
    expect_cases({
        // Present, empty, null and past the end, for each row; then the row itself.
        {"{{for r in cells}}{{if r[0]}}0{{endif}}{{if r[1]}}1{{endif}}{{if r[2]}}2{{endif}}{{if r[3]}}3{{endif}}"
         "{{if r[-2]}}N{{endif}}{{if r}}R{{else}}E{{endif}};{{endfor}}",
         "0R;0R;E;", null_bound},
        {"{{for r in cells}}{{if r[0]}}<{{r[0]}}>{{else}}-{{endif}}{{endfor}}", "<a><b>-", null_bound},
        // An item of a string array is a string: it has no items of its own.
        {"{{for x in sparse}}{{if x}}{{x}}{{endif}}{{if x[0]}}!{{endif}}{{if x[-1]}}+{{endif}}|{{endfor}}", "a+|||",
         kNullInput},
        // Arrays of the enclosing context are not visible in the body.
        {"{{for x in items}}{{if items[0]}}I{{else}}-{{endif}}{{endfor}}", "--", ""},
        // Outside the loop, the same rows by index.
        {"{{if cells[0]}}0{{endif}}{{if cells[1]}}1{{endif}}{{if cells[2]}}2{{endif}}{{if cells[3]}}3{{endif}}", "01",
         ""},
    });
}

TEST_F(ConditionalTest, NestingWithConditionalsLoopsAndIncludes) {
    dir.write("templates/yes", "Y{{if set}}+{{endif}}");
    dir.write("templates/no", "N");
    dir.write("templates/item", "{{if x}}({{x}}){{else}}(none){{endif}}");
    expect_cases({
        {"{{if set}}A{{if empty}}B{{else}}C{{endif}}D{{else}}E{{if set}}F{{endif}}G{{endif}}", "ACD", ""},
        {"{{if empty}}A{{if set}}B{{else}}C{{endif}}D{{else}}E{{if set}}F{{else}}X{{endif}}G{{endif}}", "EFG", ""},
        // An else inside a nested conditional is that one's own.
        {"{{if set}}{{if empty}}1{{else}}2{{endif}}{{else}}3{{endif}}", "2", ""},
        {"{{ if   empty }}a{{\telse\n}}b{{ endif\r\n}}", "b", ""},
        {"{{if items}}<{{for x in items}}{{x}}{{endfor}}>{{endif}}", "<ab>", ""},
        {"{{if none}}{{for x in items}}{{x}}{{endfor}}{{else}}nothing{{endif}}", "nothing", ""},
        {"{{for x in items}}{{if set}}[{{x}}{{if empty}}!{{else}}?{{endif}}]{{endif}}{{endfor}}", "[a?][b?]", ""},
        {"{{if set}}{{include \"yes\"}}{{else}}{{include \"no\"}}{{endif}}", "Y+", ""},
        {"{{if empty}}{{include \"yes\"}}{{else}}{{include \"no\"}}{{endif}}", "N", ""},
        // An included file's conditionals see the loop item it is included from.
        {"{{for x in sparse}}{{include \"item\"}}{{endfor}}", "(a)(none)(none)", kNullInput},
        // A loop that finds its {{endfor}} is passed over whole: a conditional
        // never ends inside a loop's body ...
        {"{{if set}}{{for x in items}}{{endif}}{{endfor}}|{{endif}}", "{{endif}}{{endif}}|",
         kStrayEndif + kStrayEndif},
        // ... while a loop without one is its tag alone.
        {"{{if set}}{{for x in items}}{{endif}}!", "for x in items!", ""},
        // A loop still ends at its first {{endfor}}, so a conditional opened in
        // its body and closed after it is unclosed in every item.
        {"{{for x in items}}{{if set}}{{x}}{{endfor}}{{endif}}", "{{if set}}a{{if set}}b{{endif}}",
         kUnclosedIf + kUnclosedIf + kStrayEndif},
    });
}

TEST_F(ConditionalTest, FormsThatDoNotCloseArePutBack) {
    expect_cases({
        {"{{endif}}", "{{endif}}", kStrayEndif},
        {"{{endif }}{{ endif}}", "{{endif}}{{endif}}", kStrayEndif + kStrayEndif},
        {"a{{ else }}b", "a{{else}}b", kStrayElse},
        {"{{if set}}X", "{{if set}}X", kUnclosedIf},
        {"{{ if  set }}X{{else}}Y", "{{if  set}}X{{else}}Y", kUnclosedIf + kStrayElse},
        {"{{if set}}X{{endif}}{{endif}}", "X{{endif}}", kStrayEndif},
        // The outer conditional is unclosed; the inner one, after it, is whole.
        {"{{if set}}{{if set}}X{{endif}}", "{{if set}}X", kUnclosedIf},
        {"{{if set}}X{{ y", "{{if set}}X{{ y", kUnclosedIf + kUnclosedTag},
        // A conditional takes the first else of its level; a second is stray.
        {"{{if set}}A{{else}}B{{else}}C{{endif}}", "A", ""},
        {"{{if empty}}A{{else}}B{{else}}C{{endif}}", "B{{else}}C", kStrayElse},
        // A name holds no white space; a malformed conditional opens no level.
        {"{{if set x}}X{{endif}}", "{{if set x}}X{{endif}}", malformed_if("if set x") + kStrayEndif},
        {"{{if set\vx}}X{{endif}}", "{{if set\vx}}X{{endif}}", malformed_if("if set\vx") + kStrayEndif},
        {"{{if set}}<{{if a b}}>{{endif}}!", "<{{if a b}}>!", malformed_if("if a b")},
        // Without "if " the tag is a variable tag; a name is a key as written.
        {"{{if}}", "{{if}}", key_not_found_line("if")},
        {"{{ifset}}{{if\tset}}", "{{ifset}}{{if\tset}}", key_not_found_line("ifset") + key_not_found_line("if\tset")},
        {"{{if set|safe}}A{{else}}B{{endif}}", "B", ""},
    });
}

TEST_F(ConditionalTest, NullContextHoldsNothing) {
    const Rendered r = render_text("{{if set}}A{{else}}B{{endif}}", nullptr);
    EXPECT_EQ(r.out, "B");
    EXPECT_EQ(r.err, "[ERROR] find_context_var: Invalid NULL input (ctx or key).\n");
}

std::string nested_ifs(int levels, const std::string &core) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{{if set}}<";
    text += core;
    for (int i = 0; i < levels; ++i) text += ">{{endif}}";
    return text;
}

TEST_F(ConditionalTest, ThirtyTwoLevelsNestAndTheNextIsLeftOut) {
    expect_cases({
        {nested_ifs(32, "core"), std::string(32, '<') + "core" + std::string(32, '>'), ""},
        {nested_ifs(33, "core"), std::string(32, '<') + std::string(32, '>'), depth_limit("if set")},
    });
    // The depth counts through includes.
    dir.write("templates/deep", "{{if set}}[{{include \"deep\"}}]{{endif}}");
    const Rendered r = render_file("deep", &ctx);
    EXPECT_EQ(r.out, std::string(32, '[') + std::string(32, ']'));
    EXPECT_EQ(r.err, depth_limit("if set"));
}

// Markup of every escaped kind, repeated to the given length.
std::string long_markup(size_t length) {
    const std::string unit = "<p class=\"note\">Tom & Jerry's</p>\n";
    std::string text;
    while (text.size() < length) text += unit;
    text.resize(length);
    return text;
}

std::string escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

TEST_F(ConditionalTest, LongTextsAreEscapedOrSafeAndCarriedIntoLoops) {
    dir.write("templates/long", "{{t|safe}}");
    for (const size_t length : {500u, 5000u}) {
        SCOPED_TRACE(length);
        const std::string t = long_markup(length);
        context_set_text(&ctx, "t", t.c_str());
        expect_cases({
            {"{{t}}", escaped(t), ""},
            {"[{{ t|safe }}]", "[" + t + "]", ""},
            {"{{t[-1]}}", escaped(t), ""},
            {"{{t[0]}}", "{{t[0]}}",
             "[ERROR] render_template_segment: Variable 't' (type 3) is not a string array for indexed access. "
             "Appending tag as-is.\n"},
            {"{{for x in t}}{{x}}{{endfor}}!", "!", ""},
            {"{{for x in items}}{{x}}{{t|safe}}{{endfor}}", "a" + t + "b" + t, ""},
            {"{{for x in items}}{{include \"long\"}}{{endfor}}", t + t, ""},
            {"{{if t}}{{t}}{{endif}}", escaped(t), ""},
        });
    }
}

TEST_F(ConditionalTest, LongTextAndStringReplaceEachOther) {
    const std::string t = long_markup(600);
    context_set_text(&ctx, "v", t.c_str());
    context_set(&ctx, "v", t.c_str());
    expect_cases({{"{{v|safe}}", t.substr(0, 255), ""}});
    context_set_text(&ctx, "v", t.c_str());
    expect_cases({{"{{v|safe}}", t, ""}});
    const char *list[] = {"x"};
    context_set_string_array(&ctx, "v", list, 1);
    context_set_text(&ctx, "v", "");
    expect_cases({{"[{{v}}{{if v}}full{{endif}}]", "[]", ""}});
}

}  // namespace
