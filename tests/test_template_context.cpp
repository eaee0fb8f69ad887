// The template variable store: widths, capacities, ownership and roll-back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "parvel_internal.h"
#include "test_support.h"

using parvel_test::capture_stderr;

namespace {

// A context that is emptied at the end of every test, so the leak checker
// sees every heap copy released.
struct Ctx {
    // The context comes back from new_context() by value, so it lives inside this wrapper and the
    // store's functions work on it through a pointer.
    TemplateContext ctx = new_context();
    // The destructor also runs when a failed ASSERT returns from a test body early. Tests that
    // call free_context themselves rely on a second call doing no harm.
    ~Ctx() { free_context(&ctx); }
    // With the arrow, c->count and c->vars read the store's own fields; get() hands the same
    // context to functions that take a pointer.
    TemplateContext *operator->() { return &ctx; }
    TemplateContext *get() { return &ctx; }
};

// The values field is untyped, so this cast is right just for a slot whose type is
// VAR_STRING_ARRAY. In a VAR_TEXT slot the same field points at characters, and in a 2D slot at
// rows. Check the type before calling.
const char *const *items_of(const ContextVar *var) { return static_cast<const char *const *>(var->values); }
// The view for VAR_STRING_2D_ARRAY slots: the first index picks the row, the second the item. Row
// lengths are not in this data but in inner_counts.
const char *const *const *rows_of(const ContextVar *var) {
    return static_cast<const char *const *const *>(var->values);
}

// Copies the keys of slots 0 to count - 1 in stored order, duplicates included, so one comparison
// shows both the order of the slots and whether a call reused one or added one.
std::vector<std::string> keys_of(const TemplateContext &ctx) {
    std::vector<std::string> keys;
    for (int i = 0; i < ctx.count; ++i) keys.emplace_back(ctx.vars[i].key);
    return keys;
}

TEST(TemplateContext, NewContextIsEmptyAndFindsNothingSilently) {
    Ctx c;
    EXPECT_EQ(c->count, 0);
    // The inner check looks at the result and the outer one at stderr: a missing key is an
    // ordinary answer, told by a null pointer and no message.
    EXPECT_EQ(capture_stderr([&] { EXPECT_EQ(find_context_var(c.get(), "x"), nullptr); }), "");
}

TEST(TemplateContext, NullInputsAreReportedAndChangeNothing) {
    Ctx c;
    const char *one[] = {"a"};
    const char *const *rows[] = {one};
    const int lens[] = {1};
    struct Case {
        // Lambdas with different captures have different types; std::function gives them one type,
        // so they fit in one table.
        std::function<void()> call;
        const char *line;
    } cases[] = {
        {[&] { find_context_var(nullptr, "k"); }, "[ERROR] find_context_var: Invalid NULL input (ctx or key).\n"},
        {[&] { find_context_var(c.get(), nullptr); }, "[ERROR] find_context_var: Invalid NULL input (ctx or key).\n"},
        {[&] { context_set(nullptr, "k", "v"); }, "[ERROR] context_set: Invalid NULL input (ctx, key, or value).\n"},
        {[&] { context_set(c.get(), nullptr, "v"); }, "[ERROR] context_set: Invalid NULL input (ctx, key, or value).\n"},
        {[&] { context_set(c.get(), "k", nullptr); }, "[ERROR] context_set: Invalid NULL input (ctx, key, or value).\n"},
        {[&] { context_set_text(nullptr, "k", "v"); },
         "[ERROR] context_set_text: Invalid NULL input (ctx, key, or value).\n"},
        {[&] { context_set_text(c.get(), nullptr, "v"); },
         "[ERROR] context_set_text: Invalid NULL input (ctx, key, or value).\n"},
        {[&] { context_set_text(c.get(), "k", nullptr); },
         "[ERROR] context_set_text: Invalid NULL input (ctx, key, or value).\n"},
        {[&] { context_set_string_array(c.get(), "k", nullptr, 0); },
         "[ERROR] context_set_string_array: Invalid NULL input (ctx, key, or values).\n"},
        {[&] { context_set_string_array(nullptr, "k", one, 1); },
         "[ERROR] context_set_string_array: Invalid NULL input (ctx, key, or values).\n"},
        {[&] { context_set_array_of_arrays(c.get(), "k", rows, 1, nullptr); },
         "[ERROR] context_set_array_of_arrays: Invalid NULL input (ctx, key, values_2d, or inner_counts).\n"},
        {[&] { context_set_array_of_arrays(c.get(), "k", nullptr, 1, lens); },
         "[ERROR] context_set_array_of_arrays: Invalid NULL input (ctx, key, values_2d, or inner_counts).\n"},
        {[&] { free_context(nullptr); }, ""},
        {[&] { free_string_array_var(nullptr); }, ""},
        {[&] { free_string_2d_array_var(nullptr); }, ""},
    };
    // The cases share one context and run in order. A null values pointer is refused even with a
    // count of 0, so an empty array still needs a valid pointer, while the three free functions
    // take null without a message.
    for (const auto &tc : cases) {
        EXPECT_EQ(capture_stderr(tc.call), tc.line);
        // Checked after every call, so a refused call that still claimed a slot is reported with
        // its own case.
        EXPECT_EQ(c->count, 0);
    }
}

TEST(TemplateContext, KeysAreCutTo63AndComparedWhole) {
    Ctx c;
    // The two keys differ just in their 64th character, the first one that the stored form has no
    // room for.
    const std::string k63(63, 'k');
    const std::string k64 = k63 + "X";
    EXPECT_EQ(capture_stderr([&] {
                  context_set(c.get(), k63.c_str(), "exact");
                  context_set(c.get(), k64.c_str(), "long1");
                  context_set(c.get(), k64.c_str(), "long2");
              }),
              "");
    // The long key never matches its stored 63-character form, so each call
    // added a variable; the stored keys are all the 63-character prefix.
    ASSERT_EQ(c->count, 3);
    EXPECT_EQ(keys_of(c.ctx), (std::vector<std::string>{k63, k63, k63}));
    // The lookup compares all 64 characters with the stored 63, so a variable set under a key this
    // long cannot be found again by that key.
    EXPECT_EQ(find_context_var(c.get(), k64.c_str()), nullptr);
    // Three slots now hold the same key and the search returns the first, so the values in slots 1
    // and 2 are hidden behind "exact".
    ASSERT_EQ(find_context_var(c.get(), k63.c_str()), &c->vars[0]);
    EXPECT_STREQ(c->vars[0].value, "exact");
    // Slot 2 holding "long2" shows that the third call added a slot instead of overwriting "long1"
    // in slot 1.
    EXPECT_STREQ(c->vars[2].value, "long2");
    EXPECT_EQ(find_context_var(c.get(), "K"), nullptr);  // case-sensitive
}

TEST(TemplateContext, ValuesAreCutTo255AndPaddedWithNul) {
    Ctx c;
    const std::string v255(255, 'v');
    context_set(c.get(), "a", v255.c_str());
    EXPECT_EQ(std::string(c->vars[0].value), v255);
    context_set(c.get(), "a", (v255 + "tail").c_str());
    EXPECT_EQ(std::string(c->vars[0].value), v255);
    context_set(c.get(), "a", "hi");
    EXPECT_STREQ(c->vars[0].value, "hi");
    // Starts at 2 because "hi" fills bytes 0 and 1. The slot held 255 'v' characters before, and a
    // string comparison stops at the first NUL, so leftovers of the old value would show up just
    // in this byte-by-byte walk.
    for (size_t i = 2; i < sizeof c->vars[0].value; ++i) ASSERT_EQ(c->vars[0].value[i], '\0') << i;
    EXPECT_EQ(c->count, 1);
}

// A long text is a heap copy of any length in the array view: values holds
// the terminated text, count its length.
TEST(TemplateContext, LongTextIsAHeapCopyOverTheArrayView) {
    Ctx c;
    const std::string v5000(5000, 'v');
    EXPECT_EQ(capture_stderr([&] { context_set_text(c.get(), "t", v5000.c_str()); }), "");
    // This pointer is used again after more keys have been added, so the test relies on slots
    // staying at their address while the context grows.
    const ContextVar *var = &c->vars[0];
    ASSERT_EQ(var->type, VAR_TEXT);
    EXPECT_EQ(var->count, 5000);
    EXPECT_EQ(var->inner_counts, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(var->values)), v5000);
    // Equal text at a different address: the slot owns a copy and does not point into the caller's
    // string.
    EXPECT_NE(var->values, static_cast<const void *>(v5000.c_str()));
    context_set_text(c.get(), "empty", "");
    EXPECT_EQ(c->vars[1].count, 0);
    EXPECT_STREQ(static_cast<const char *>(c->vars[1].values), "");
    // A variable's own text may be handed back, whether a text or a string.
    context_set_text(c.get(), "t", static_cast<const char *>(var->values));
    // The source of that call was the block being replaced, so the new copy has to be made before
    // the old block is released; the other order would read freed memory.
    EXPECT_EQ(std::string(static_cast<const char *>(var->values)), v5000);
    context_set(c.get(), "s", "short");
    // Here the source is the slot's own fixed-size value, which must be read before the change to
    // a text disturbs it.
    context_set_text(c.get(), "s", c->vars[2].value);
    EXPECT_EQ(c->vars[2].type, VAR_TEXT);
    EXPECT_STREQ(static_cast<const char *>(c->vars[2].values), "short");
    // The way back, from the slot's own heap text into its fixed-size value: the 5000 characters
    // must be read before the heap copy goes, and the first 255 remain.
    context_set(c.get(), "t", static_cast<const char *>(var->values));
    EXPECT_EQ(var->type, VAR_STRING);
    EXPECT_EQ(std::string(var->value), v5000.substr(0, 255));
    // So may an item of the array that a string replaces.
    const char *items[] = {"first", "second"};
    context_set_string_array(c.get(), "list", items, 2);
    // The source is item 1 of the very array this call releases, so the string has to be taken
    // before the array is freed.
    context_set(c.get(), "list", items_of(&c->vars[3])[1]);
    EXPECT_STREQ(c->vars[3].value, "second");
    // Four keys were used: t, empty, s and list. The calls that passed a slot its own content
    // replaced it and added nothing.
    EXPECT_EQ(c->count, 4);
}

TEST(TemplateContext, FullContextRefusesNewKeysButReplacesExistingOnes) {
    Ctx c;
    // Fills the slots with k0 to k31 in order, so key kN sits in slot N; the checks below by index
    // depend on that.
    for (int i = 0; i < MAX_CONTEXT_VARS; ++i) context_set(c.get(), ("k" + std::to_string(i)).c_str(), "v");
    ASSERT_EQ(c->count, 32);
    const char *one[] = {"a"};
    const char *const *rows[] = {one};
    const int lens[] = {1};
    EXPECT_EQ(capture_stderr([&] {
                  context_set(c.get(), "new", "v");
                  context_set_string_array(c.get(), "new", one, 1);
                  context_set_array_of_arrays(c.get(), "new", rows, 1, lens);
                  context_set_text(c.get(), "new", "v");
              }),
              "[WARNING] context_set: TemplateContext is full. Cannot add key 'new'.\n"
              "[WARNING] context_set_string_array: TemplateContext is full. Cannot add string array key 'new'.\n"
              "[WARNING] context_set_array_of_arrays: TemplateContext is full. Cannot add array of arrays key "
              "'new'.\n"
              "[WARNING] context_set_text: TemplateContext is full. Cannot add text key 'new'.\n");
    EXPECT_EQ(c->count, 32);
    // The key is looked up before the room is checked, so a full context still accepts a new
    // value, even of another type, for a key it holds.
    EXPECT_EQ(capture_stderr([&] {
                  context_set(c.get(), "k0", "replaced");
                  context_set_string_array(c.get(), "k1", one, 1);
                  context_set_array_of_arrays(c.get(), "k31", rows, 1, lens);
                  context_set_text(c.get(), "k30", "text");
              }),
              "");
    EXPECT_STREQ(c->vars[0].value, "replaced");
    EXPECT_EQ(c->vars[1].type, VAR_STRING_ARRAY);
    EXPECT_EQ(c->vars[30].type, VAR_TEXT);
    EXPECT_EQ(c->vars[31].type, VAR_STRING_2D_ARRAY);
    EXPECT_EQ(c->count, 32);
}

TEST(TemplateContext, StringArrayCountLimits) {
    // One text more than the limit, so that the case of 101 passes an array that really has 101
    // entries.
    std::vector<std::string> texts;
    for (int i = 0; i < 101; ++i) texts.push_back("item" + std::to_string(i));
    std::vector<const char *> ptrs;
    // These pointers lead into the strings in texts, which must not grow or change from here on,
    // as that could move the characters.
    for (const auto &t : texts) ptrs.push_back(t.c_str());

    struct Case {
        int count;
        const char *line;  // empty: accepted
    } cases[] = {
        {0, ""},
        {100, ""},
        {101, "[ERROR] context_set_string_array: Invalid count 101 for string array context 'list'. Max 100 "
              "allowed.\n"},
        {-1, "[ERROR] context_set_string_array: Invalid count -1 for string array context 'list'. Max 100 "
             "allowed.\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.count);
        Ctx c;
        // An earlier string under the same key shows whether a refused call leaves the old content
        // alone.
        context_set(c.get(), "list", "before");
        EXPECT_EQ(capture_stderr([&] { context_set_string_array(c.get(), "list", ptrs.data(), tc.count); }), tc.line);
        ASSERT_EQ(c->count, 1);
        const ContextVar *var = &c->vars[0];
        // A refused count is caught before the slot is touched: the type is still a string and the
        // value still "before".
        if (*tc.line) {
            EXPECT_EQ(var->type, VAR_STRING);
            EXPECT_STREQ(var->value, "before");
            continue;
        }
        EXPECT_EQ(var->type, VAR_STRING_ARRAY);
        ASSERT_EQ(var->count, tc.count);
        for (int i = 0; i < tc.count; ++i) {
            EXPECT_STREQ(items_of(var)[i], ptrs[i]);
            EXPECT_NE(items_of(var)[i], ptrs[i]);  // a copy, not the caller's text
        }
    }
}

TEST(TemplateContext, NullItemIsSkippedButKeepsItsIndex) {
    Ctx c;
    const std::string long_item(300, 'L');
    const char *values[] = {"a", "b", "c", nullptr, long_item.c_str()};
    EXPECT_EQ(capture_stderr([&] { context_set_string_array(c.get(), "list", values, 5); }),
              "[ERROR] context_set_string_array: NULL value at index 3 for key 'list'. Skipping.\n");
    const ContextVar *var = &c->vars[0];
    // The null item still counts, so item 4 stays at index 4. Code that walks the array must
    // expect null entries among the first count items.
    ASSERT_EQ(var->count, 5);
    EXPECT_EQ(items_of(var)[3], nullptr);
    EXPECT_EQ(std::string(items_of(var)[4]), long_item);  // items are not cut
}

TEST(TemplateContext, ArrayOfArraysOuterCountLimits) {
    const char *one[] = {"a"};
    const char *const *rows[] = {one};
    const int lens[] = {1};
    // There is just one row and one length behind these pointers, so a count of 101 has to be
    // refused before any row is read.
    for (int count : {101, -1}) {
        Ctx c;
        context_set(c.get(), "grid", "before");
        EXPECT_EQ(capture_stderr([&] { context_set_array_of_arrays(c.get(), "grid", rows, count, lens); }),
                  "[ERROR] context_set_array_of_arrays: Invalid outer count " + std::to_string(count) +
                      " for array of arrays context 'grid'. Max 100 allowed.\n");
        // A bad outer count keeps the old value, unlike a bad inner count, which is found after
        // the slot has been given up.
        EXPECT_EQ(c->vars[0].type, VAR_STRING);
        EXPECT_STREQ(c->vars[0].value, "before");
    }
    Ctx c;
    EXPECT_EQ(capture_stderr([&] { context_set_array_of_arrays(c.get(), "grid", rows, 0, lens); }), "");
    // Zero rows is a valid array: the string is replaced and the slot changes type, with a count
    // of 0.
    EXPECT_EQ(c->vars[0].type, VAR_STRING_2D_ARRAY);
    EXPECT_EQ(c->vars[0].count, 0);
}

TEST(TemplateContext, ArrayOfArraysInnerCounts) {
    std::vector<std::string> texts;
    for (int i = 0; i < 201; ++i) texts.push_back("e" + std::to_string(i));
    std::vector<const char *> wide;
    for (const auto &t : texts) wide.push_back(t.c_str());
    const char *first[] = {"x", nullptr};
    // Row 1 has a valid pointer but gets length 0 below, and row 2 has 201 entries, enough to back
    // the refused length of 201.
    const char *const *rows[] = {first, wide.data(), wide.data()};

    {  // lengths 2 (with a null entry), 0 and 200 are all accepted
        Ctx c;
        const int lens[] = {2, 0, 200};
        EXPECT_EQ(capture_stderr([&] { context_set_array_of_arrays(c.get(), "grid", rows, 3, lens); }),
                  "[ERROR] context_set_array_of_arrays: NULL value at index [0][1] for key 'grid'. Skipping.\n");
        const ContextVar *var = &c->vars[0];
        ASSERT_EQ(var->type, VAR_STRING_2D_ARRAY);
        ASSERT_EQ(var->count, 3);
        EXPECT_EQ(std::vector<int>(var->inner_counts, var->inner_counts + 3), (std::vector<int>{2, 0, 200}));
        EXPECT_STREQ(rows_of(var)[0][0], "x");
        EXPECT_EQ(rows_of(var)[0][1], nullptr);
        // The last item of the longest row allowed, 200 items with indexes 0 to 199.
        EXPECT_STREQ(rows_of(var)[2][199], "e199");
    }
    for (int bad : {201, -1}) {  // a bad row refuses the whole array after earlier rows were copied
        Ctx c;
        context_set(c.get(), "grid", "before");
        // Rows 0 and 1 are fine and row 2 is not. The message about [0][1] comes first in the
        // expected output, which shows that row 0 was handled before the bad length was met.
        const int lens[] = {2, 0, bad};
        EXPECT_EQ(capture_stderr([&] { context_set_array_of_arrays(c.get(), "grid", rows, 3, lens); }),
                  "[ERROR] context_set_array_of_arrays: NULL value at index [0][1] for key 'grid'. Skipping.\n"
                  "[ERROR] context_set_array_of_arrays: Invalid inner count " +
                      std::to_string(bad) + " for item 2 in 2D array 'grid'. Max 200 allowed.\n");
        const ContextVar *var = &c->vars[0];
        // After the roll-back the old string is gone and the slot remains as a 2D array without
        // data. The count of 0 matters most: it keeps a loop over the rows from following the null
        // pointers.
        EXPECT_EQ(var->type, VAR_STRING_2D_ARRAY);
        EXPECT_EQ(var->values, nullptr);
        EXPECT_EQ(var->inner_counts, nullptr);
        EXPECT_EQ(var->count, 0);
    }
}

TEST(TemplateContext, NullRowWithPositiveLengthHoldsNullEntries) {
    Ctx c;
    const char *const *rows[] = {nullptr};
    const int lens[] = {2};
    EXPECT_EQ(capture_stderr([&] { context_set_array_of_arrays(c.get(), "grid", rows, 1, lens); }),
              "[ERROR] context_set_array_of_arrays: NULL value at index [0][0] for key 'grid'. Skipping.\n"
              "[ERROR] context_set_array_of_arrays: NULL value at index [0][1] for key 'grid'. Skipping.\n");
    ASSERT_EQ(c->vars[0].count, 1);
    // The row keeps its stated length of 2 although the caller gave no row at all. Each entry is
    // null and was reported by itself, so readers have to test entries, not just rows.
    EXPECT_EQ(c->vars[0].inner_counts[0], 2);
    EXPECT_EQ(rows_of(&c->vars[0])[0][1], nullptr);
}

TEST(TemplateContext, CopiesAreDeepSoCallerMayReleaseAtOnce) {
    Ctx c;
    {
        std::string a = "alpha", b = "beta";
        const char *row[] = {a.c_str(), b.c_str()};
        const char *const *rows[] = {row};
        const int lens[] = {2};
        context_set(c.get(), "s", a.c_str());
        context_set_string_array(c.get(), "list", row, 2);
        context_set_array_of_arrays(c.get(), "grid", rows, 1, lens);
        // The texts are overwritten first and destroyed at the end of the block, so a slot that
        // had kept the caller's pointers would show other text or read released memory.
        a.assign("CHANGED");
        b.assign("CHANGED");
    }
    EXPECT_STREQ(c->vars[0].value, "alpha");
    EXPECT_STREQ(items_of(&c->vars[1])[1], "beta");
    EXPECT_STREQ(rows_of(&c->vars[2])[0][0], "alpha");
}

// Every change of type keeps the slot; the leak checker sees each old
// content released on the way.
TEST(TemplateContext, ReplacementAcrossTypesKeepsTheSlot) {
    Ctx c;
    const char *row0[] = {"1", "2"};
    const char *row1[] = {"3"};
    const char *const *rows[] = {row0, row1};
    const int lens[] = {2, 1};
    const char *list[] = {"a", "b", "c"};
    // A neighbour in slot 0: if a replacement removed "v" and added it again, or shifted slots,
    // the keys and indexes checked below would differ.
    context_set(c.get(), "first", "keep");
    context_set(c.get(), "v", "text");
    context_set_string_array(c.get(), "v", list, 3);   // string -> array
    context_set(c.get(), "v", "again");                // array -> string
    context_set_array_of_arrays(c.get(), "v", rows, 2, lens);  // string -> 2D
    context_set_string_array(c.get(), "v", list, 2);   // 2D -> array
    context_set_array_of_arrays(c.get(), "v", rows, 2, lens);  // array -> 2D
    context_set_text(c.get(), "v", "long text");       // 2D -> text
    context_set_string_array(c.get(), "v", list, 1);   // text -> array
    context_set_text(c.get(), "v", "long text");       // array -> text
    context_set(c.get(), "v", "last");                 // text -> string
    ASSERT_EQ(c->count, 2);
    EXPECT_EQ(keys_of(c.ctx), (std::vector<std::string>{"first", "v"}));
    EXPECT_EQ(c->vars[1].type, VAR_STRING);
    EXPECT_STREQ(c->vars[1].value, "last");
    context_set_array_of_arrays(c.get(), "v", rows, 2, lens);
    // One more change, from string to 2D, after the slot has held every type: row 1, item 0 is
    // "3", so both levels were built anew.
    EXPECT_STREQ(rows_of(&c->vars[1])[1][0], "3");
}

TEST(TemplateContext, FreeContextTwiceAndRefill) {
    Ctx c;
    const char *list[] = {"a"};
    context_set(c.get(), "s", "v");
    context_set_string_array(c.get(), "list", list, 1);
    EXPECT_EQ(capture_stderr([&] {
                  free_context(c.get());
                  free_context(c.get());
              }),
              "");
    EXPECT_EQ(c->count, 0);
    EXPECT_EQ(find_context_var(c.get(), "s"), nullptr);
    // The freed context is filled again without another new_context(); the first key set goes into
    // slot 0 as in a fresh one.
    context_set_string_array(c.get(), "list", list, 1);
    EXPECT_EQ(c->count, 1);
    EXPECT_EQ(c->vars[0].type, VAR_STRING_ARRAY);
}

TEST(TemplateContext, FreeArrayVarsClearTheArrayViewOnly) {
    Ctx c;
    // The null item makes both release functions pass over an entry that has nothing to free.
    const char *list[] = {"a", nullptr};
    const char *const *rows[] = {list};
    const int lens[] = {2};
    capture_stderr([&] {
        context_set_string_array(c.get(), "list", list, 2);
        context_set_array_of_arrays(c.get(), "grid", rows, 1, lens);
    });
    // These two work on one slot, not on the context: they release its array and clear values and
    // count, while the slot stays in use with its key and type.
    free_string_array_var(&c->vars[0]);
    free_string_2d_array_var(&c->vars[1]);
    EXPECT_EQ(c->vars[0].values, nullptr);
    EXPECT_EQ(c->vars[0].count, 0);
    EXPECT_EQ(c->vars[1].values, nullptr);
    EXPECT_EQ(c->vars[1].inner_counts, nullptr);
    // With the pointers null and the count 0, free_context can go over the same slots again at the
    // end of the test without a double release.
    EXPECT_EQ(c->vars[1].count, 0);
    EXPECT_EQ(c->vars[1].type, VAR_STRING_2D_ARRAY);
    EXPECT_STREQ(c->vars[1].key, "grid");
    free_string_array_var(&c->vars[0]);  // nothing left: no-op
}

}  // namespace
