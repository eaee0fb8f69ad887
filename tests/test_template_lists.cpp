// Long lists: context_set_list and context_set_rows take up to
// PARVEL_MAX_LIST_ITEMS items or rows into the same records as the 1.0
// setters (which keep their 100), with those setters' lines under their own
// names; loops render every item, with and without the template cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parvel_internal.h"
#include "render_capture.h"
#include "test_support.h"

using parvel_test::capture_stderr;
using parvel_test::render_file;
using parvel_test::Rendered;
using parvel_test::ScopedChdir;
using parvel_test::TempDir;

namespace {

// Ten times the 100 items at which the 1.0 setters stop, so a table of this size can only come in
// through the long-list setters.
constexpr int kTableRows = 1000;
constexpr int kColumns = 3;

// Texts and the pointer arrays the setters read, kept alive together.
struct Table {
    // Owns the text. The vectors below only hold addresses into it, so a cell must not change once
    // they are filled, and the Table must outlive the setter call that reads them.
    std::vector<std::vector<std::string>> cells;
    std::vector<std::vector<const char *>> row_pointers;
    std::vector<const char *const *> rows;
    std::vector<int> lengths;

    // Works in three passes because each takes addresses from the one before: growing a vector can
    // move its elements, and a short string may keep its characters inside itself, so cells must
    // be complete before c_str() is called.
    explicit Table(int count) {
        for (int i = 0; i < count; ++i) {
            // Row i holds the number i + 1, a title with an ampersand to exercise escaping, and a
            // flag that is empty for even i: row 0 is "1", "Book 0 & co", "" and row 1 is "2",
            // "Book 1 & co", "read".
            cells.push_back({std::to_string(i + 1), "Book " + std::to_string(i) + " & co", i % 2 ? "read" : ""});
        }
        // The references matter here: looping over copies would store pointers to strings that die
        // at the end of each step.
        for (const auto &row : cells) {
            row_pointers.emplace_back();
            for (const auto &cell : row) row_pointers.back().push_back(cell.c_str());
        }
        for (const auto &row : row_pointers) {
            rows.push_back(row.data());
            lengths.push_back(static_cast<int>(row.size()));
        }
    }
};

std::vector<std::string> numbered(int count) {
    std::vector<std::string> items;
    for (int i = 0; i < count; ++i) items.push_back("i" + std::to_string(i));
    return items;
}

// The result borrows from items, which must stay alive and unchanged while it is used; passing a
// temporary would leave every pointer dangling.
std::vector<const char *> pointers(const std::vector<std::string> &items) {
    std::vector<const char *> out;
    for (const auto &item : items) out.push_back(item.c_str());
    return out;
}

TEST(ContextLists, AThousandRowTableRendersWholeWithAndWithoutTheCache) {
    const TempDir dir;
    // Declared after dir, so it is destroyed first, before the directory it was built from.
    const ScopedChdir cd(dir.path());
    const Table table(kTableRows);
    TemplateContext ctx = new_context();
    context_set_rows(&ctx, "books", table.rows.data(), kTableRows, table.lengths.data());
    // Stops the test here if the variable was not stored, since the next lines index vars[0].
    ASSERT_EQ(ctx.count, 1);
    EXPECT_EQ(ctx.vars[0].type, VAR_STRING_2D_ARRAY);
    EXPECT_EQ(ctx.vars[0].count, kTableRows);

    // The empty third cell is false to the conditional, so even i gets the link and odd i the
    // word: row 0 ends in a link to /read/1, row 1 in "read".
    const std::string text =
        "<table>{{for b in books}}<tr><td>{{b[0]}}</td><td>{{b[1]}}</td>"
        "<td>{{if b[2]}}read{{else}}<a href=\"/read/{{b[0]}}\">mark read</a>{{endif}}</td></tr>{{endfor}}</table>";
    // Built from the row formulas rather than from the table. Only values are escaped, so "&"
    // becomes "&amp;" while the template's own tags stay as they are.
    std::string expected = "<table>";
    for (int i = 0; i < kTableRows; ++i) {
        const std::string n = std::to_string(i + 1);
        expected += "<tr><td>" + n + "</td><td>Book " + std::to_string(i) + " &amp; co</td><td>" +
                    (i % 2 ? std::string("read") : "<a href=\"/read/" + n + "\">mark read</a>") + "</td></tr>";
    }
    expected += "</table>";
    parvel_test::expect_render({text, expected, ""}, &ctx);

    // The same through render_template, the cache off and then on.
    dir.write("templates/books.html", text);
    EXPECT_EQ(render_file("books.html", &ctx).out, expected);
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    // Rendered twice so that the second pass can meet whatever the first one left in the cache;
    // both must give the same text and no diagnostics.
    for (int i = 0; i < 2; ++i) {
        const Rendered cached = render_file("books.html", &ctx);
        EXPECT_EQ(cached.out, expected);
        EXPECT_EQ(cached.err, "");
    }
    // The switch takes no context, so it is not undone by freeing ctx; it is put back for the
    // tests that follow.
    parvel_set_template_cache(false, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    free_context(&ctx);
}

// Index 999 is the last item and 1000 is one past it, which a conditional treats as false without
// printing a line.
TEST(ContextLists, AListOfStringsIsIndexedAndLoopedOverWhole) {
    const std::vector<std::string> items = numbered(kTableRows);
    const std::vector<const char *> values = pointers(items);
    TemplateContext ctx = new_context();
    context_set_list(&ctx, "xs", values.data(), kTableRows);
    std::string all;
    for (const auto &item : items) all += item + ",";
    parvel_test::expect_renders(
        {
            {"{{for x in xs}}{{x}},{{endfor}}", all, ""},
            {"{{xs[0]}} {{xs[999]}} {{if xs[999]}}yes{{endif}}{{if xs[1000]}}no{{endif}}", "i0 i999 yes", ""},
        },
        &ctx);
    free_context(&ctx);
}

TEST(ContextLists, TheBoundIsAHundredThousandAndTheFirstSettersKeepTheirs) {
    EXPECT_EQ(PARVEL_MAX_LIST_ITEMS, 100000);
    // One item over the bound, so even the refused count of 100001 has real pointers behind it.
    const std::vector<std::string> items = numbered(PARVEL_MAX_LIST_ITEMS + 1);
    const std::vector<const char *> values = pointers(items);
    TemplateContext ctx = new_context();
    EXPECT_EQ(capture_stderr([&] { context_set_list(&ctx, "xs", values.data(), PARVEL_MAX_LIST_ITEMS); }), "");
    ASSERT_EQ(ctx.count, 1);
    EXPECT_EQ(ctx.vars[0].count, PARVEL_MAX_LIST_ITEMS);

    // Refused with a line; the variable keeps what it held.
    const struct {
        int count;
        std::string line;
    } refused[] = {
        {PARVEL_MAX_LIST_ITEMS + 1,
         "[ERROR] context_set_list: Invalid count 100001 for string array context 'xs'. Max 100000 allowed.\n"},
        {-1, "[ERROR] context_set_list: Invalid count -1 for string array context 'xs'. Max 100000 allowed.\n"},
    };
    // After each refusal the count must still be the 100000 stored above, which shows the old list
    // was not cleared first.
    for (const auto &c : refused) {
        EXPECT_EQ(capture_stderr([&] { context_set_list(&ctx, "xs", values.data(), c.count); }), c.line);
        EXPECT_EQ(ctx.vars[0].count, PARVEL_MAX_LIST_ITEMS);
    }
    const Table table(PARVEL_MAX_LIST_ITEMS + 1);
    EXPECT_EQ(capture_stderr([&] {
                  context_set_rows(&ctx, "rows", table.rows.data(), PARVEL_MAX_LIST_ITEMS + 1, table.lengths.data());
              }),
              "[ERROR] context_set_rows: Invalid outer count 100001 for array of arrays context 'rows'. Max 100000 "
              "allowed.\n");
    EXPECT_EQ(capture_stderr([&] {
                  context_set_rows(&ctx, "rows", table.rows.data(), PARVEL_MAX_LIST_ITEMS, table.lengths.data());
              }),
              "");
    // The list took the first slot, so the rows are in the second.
    EXPECT_EQ(ctx.vars[1].count, PARVEL_MAX_LIST_ITEMS);

    // The 1.0 setters still stop at 100.
    EXPECT_EQ(capture_stderr([&] { context_set_string_array(&ctx, "xs", values.data(), 101); }),
              "[ERROR] context_set_string_array: Invalid count 101 for string array context 'xs'. Max 100 allowed.\n");
    // The table has far more than 101 rows, so it is the setter's own limit that refuses the call,
    // not the data.
    EXPECT_EQ(capture_stderr([&] { context_set_array_of_arrays(&ctx, "rows", table.rows.data(), 101,
                                                              table.lengths.data()); }),
              "[ERROR] context_set_array_of_arrays: Invalid outer count 101 for array of arrays context 'rows'. Max "
              "100 allowed.\n");
    free_context(&ctx);
}

TEST(ContextLists, TheFirstSettersLinesUnderTheirOwnNames) {
    TemplateContext ctx = new_context();
    const char *with_null[] = {"a", nullptr};
    const char *row0[] = {"x", nullptr};
    const char *const *rows[] = {row0};
    const int lengths[] = {2};
    // Gives 201, though row0 has only two entries: the setter has to refuse the length before it
    // reads the row.
    const int too_long[] = {MAX_INNER_ITEMS + 1};
    EXPECT_EQ(capture_stderr([&] { context_set_list(&ctx, "xs", nullptr, 1); }),
              "[ERROR] context_set_list: Invalid NULL input (ctx, key, or values).\n");
    EXPECT_EQ(capture_stderr([&] { context_set_rows(&ctx, "rows", rows, 1, nullptr); }),
              "[ERROR] context_set_rows: Invalid NULL input (ctx, key, values_2d, or inner_counts).\n");
    EXPECT_EQ(capture_stderr([&] { context_set_list(&ctx, "xs", with_null, 2); }),
              "[ERROR] context_set_list: NULL value at index 1 for key 'xs'. Skipping.\n");
    EXPECT_EQ(capture_stderr([&] { context_set_rows(&ctx, "rows", rows, 1, lengths); }),
              "[ERROR] context_set_rows: NULL value at index [0][1] for key 'rows'. Skipping.\n");
    // The previous call left a variable under this key. A bad inner count empties it but keeps its
    // type, whereas a refused outer count in the list test above leaves the old contents alone.
    EXPECT_EQ(capture_stderr([&] { context_set_rows(&ctx, "rows", rows, 1, too_long); }),
              "[ERROR] context_set_rows: Invalid inner count 201 for item 0 in 2D array 'rows'. Max 200 allowed.\n");
    EXPECT_EQ(ctx.vars[1].type, VAR_STRING_2D_ARRAY);
    EXPECT_EQ(ctx.vars[1].count, 0) << "all or nothing, as context_set_array_of_arrays";
    // Starts at the current count, so each key is new and takes a slot of its own until none is
    // left. The calls below need a new key too, since a known one would reuse its slot.
    for (int i = ctx.count; i < MAX_CONTEXT_VARS; ++i) context_set(&ctx, ("k" + std::to_string(i)).c_str(), "v");
    // With a count of 1 the null at index 1 is out of reach, so the full context is the only thing
    // to report.
    EXPECT_EQ(capture_stderr([&] { context_set_list(&ctx, "more", with_null, 1); }),
              "[WARNING] context_set_list: TemplateContext is full. Cannot add string array key 'more'.\n");
    // The length of 2 does take in the null entry, yet only the warning is expected: room is
    // checked before entries are read.
    EXPECT_EQ(capture_stderr([&] { context_set_rows(&ctx, "more", rows, 1, lengths); }),
              "[WARNING] context_set_rows: TemplateContext is full. Cannot add array of arrays key 'more'.\n");
    free_context(&ctx);
}

}  // namespace
