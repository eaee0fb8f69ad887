// Template context: the store of named variables handed to templates, and
// the binding of a loop variable for one item, which follows the setters'
// rules and writes their lines but borrows a row instead of copying it.
#include "parvel_diagnostics.h"
#include "parvel_internal.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A long text's length is kept in the int of the array view; a longer text is
// still stored whole (it is read up to its terminator), its length held here.
constexpr size_t kMaxTextCount = INT_MAX;

// Copies src into a fixed text field, cut to its width and padded with NULs.
// memmove because a caller may hand a field its own text back.
template <size_t N>
void copy_cut(char (&field)[N], const char *src) noexcept {
    const size_t n = strnlen(src, N - 1);
    std::memmove(field, src, n);
    std::memset(field + n, 0, N - n);
}

void free_text_var(ContextVar *var) noexcept {
    std::free(var->values);
    var->values = nullptr;
    var->count = 0;
}

void release_storage(ContextVar *var) noexcept {
    switch (var->type) {
        case VAR_STRING_ARRAY: free_string_array_var(var); break;
        case VAR_STRING_2D_ARRAY: free_string_2d_array_var(var); break;
        case VAR_TEXT: free_text_var(var); break;
        case VAR_STRING: break;  // inline text, simply overwritten
    }
}

void report_full_context(const char *setter, const char *kind, const char *key) noexcept {
    std::fprintf(stderr, "[WARNING] %s: TemplateContext is full. Cannot add %skey '%s'.\n", setter, kind, key);
}

// The existing variable of key with its storage released, or a new slot at
// the end; null (after the setter's full-context warning) when there is none.
// `kind` completes the warning: "" / "string array " / "array of arrays ".
ContextVar *claim_variable(TemplateContext *ctx, const char *key, const char *setter,
                           const char *kind) noexcept {
    if (ContextVar *var = find_context_var(ctx, key)) {
        release_storage(var);
        return var;
    }
    if (ctx->count >= MAX_CONTEXT_VARS) {
        report_full_context(setter, kind, key);
        return nullptr;
    }
    ContextVar *var = &ctx->vars[ctx->count];
    copy_cut(var->key, key);
    ++ctx->count;
    return var;
}

void set_empty_array(ContextVar *var) noexcept {
    var->values = nullptr;
    var->count = 0;
    if (var->type == VAR_STRING_2D_ARRAY || var->type == VAR_TEXT) var->inner_counts = nullptr;
}

// A heap copy of a long text, made before the variable is claimed: the text
// may be the variable's own, which claiming releases or overwrites.
char *copy_text(const char *value, const char *key, size_t &length) noexcept {
    length = std::strlen(value);
    char *copy = static_cast<char *>(std::malloc(length + 1));
    if (!copy) {
        parvel::report_failure_formatted("Failed to allocate memory for context text",
                                         "[ERROR] context_set_text: Allocation failed for text of key '%s'.\n", key);
        return nullptr;
    }
    std::memcpy(copy, value, length + 1);
    return copy;
}

void free_strings(char **items, int n) noexcept {
    for (int i = 0; i < n; ++i) {
        std::free(items[i]);
        items[i] = nullptr;
    }
}

// The 1.0 array setters and the long-list ones (1.3) share their steps and
// their lines; only the name in the lines and the largest count differ.
struct ArraySetter {
    const char *name;
    int max_count;
};

constexpr ArraySetter kStringArraySetter{"context_set_string_array", MAX_ARRAY_ITEMS};
constexpr ArraySetter kListSetter{"context_set_list", PARVEL_MAX_LIST_ITEMS};
constexpr ArraySetter kArrayOfArraysSetter{"context_set_array_of_arrays", MAX_ARRAY_ITEMS};
constexpr ArraySetter kRowsSetter{"context_set_rows", PARVEL_MAX_LIST_ITEMS};

bool valid_string_array_count(int count, const char *key, const ArraySetter &setter) noexcept {
    if (count >= 0 && count <= setter.max_count) return true;
    std::fprintf(stderr, "[ERROR] %s: Invalid count %d for string array context '%s'. Max %d allowed.\n",
                 setter.name, count, key, setter.max_count);
    return false;
}

void report_skipped_item(int i, const char *key, const ArraySetter &setter) noexcept {
    std::fprintf(stderr, "[ERROR] %s: NULL value at index %d for key '%s'. Skipping.\n", setter.name, i, key);
}

// Undoes a partly built array of arrays: rows [0, full_rows) are complete, and
// row `full_rows` (if partial_row) holds copies of entries [0, partial_entries).
void roll_back_rows(ContextVar *var, int full_rows, bool partial_row, int partial_entries) noexcept {
    char ***rows = static_cast<char ***>(var->values);
    for (int i = 0; i < full_rows; ++i) {
        if (rows[i]) free_strings(rows[i], var->inner_counts[i]);
        std::free(rows[i]);
    }
    if (partial_row) {
        if (rows[full_rows]) free_strings(rows[full_rows], partial_entries);
        std::free(rows[full_rows]);
    }
    std::free(rows);
    std::free(var->inner_counts);
    set_empty_array(var);
}

// Copies one row into var's row i. False (after the lines) when the setter must
// roll back; the rows before i are complete either way.
bool copy_row(ContextVar *var, const char *key, const char *const *src_row, int i, int n,
              const ArraySetter &setter) noexcept {
    char ***rows = static_cast<char ***>(var->values);
    rows[i] = nullptr;
    if (n > 0) {
        rows[i] = static_cast<char **>(std::malloc(static_cast<size_t>(n) * sizeof(char *)));
        if (!rows[i]) {
            parvel::report_failure_formatted("Failed to allocate memory for inner string array pointers",
                                             "[ERROR] %s: Allocation failed for inner array %d of key '%s'.\n",
                                             setter.name, i, key);
            roll_back_rows(var, i, false, 0);
            return false;
        }
    }
    var->inner_counts[i] = n;
    for (int j = 0; j < n; ++j) {
        // A null row pointer with a positive length reads as a row of null entries.
        const char *entry = src_row ? src_row[j] : nullptr;
        if (!entry) {
            std::fprintf(stderr, "[ERROR] %s: NULL value at index [%d][%d] for key '%s'. Skipping.\n", setter.name,
                         i, j, key);
            rows[i][j] = nullptr;
            continue;
        }
        rows[i][j] = strdup(entry);
        if (!rows[i][j]) {
            parvel::report_failure_formatted("Failed to duplicate string for inner array context",
                                             "[ERROR] %s: Failed to duplicate value for item [%d][%d] of key '%s'.\n",
                                             setter.name, i, j, key);
            roll_back_rows(var, i, true, j);
            return false;
        }
    }
    return true;
}

// context_set_string_array's steps under the setter's name and limit.
void set_string_array(TemplateContext *ctx, const char *key, const char *const *values, int count,
                      const ArraySetter &setter) noexcept {
    if (!ctx || !key || !values) {
        std::fprintf(stderr, "[ERROR] %s: Invalid NULL input (ctx, key, or values).\n", setter.name);
        return;
    }
    if (!valid_string_array_count(count, key, setter)) return;
    ContextVar *var = claim_variable(ctx, key, setter.name, "string array ");
    if (!var) return;
    var->type = VAR_STRING_ARRAY;
    set_empty_array(var);
    if (count == 0) return;  // an empty array holds no block

    char **items = static_cast<char **>(std::malloc(static_cast<size_t>(count) * sizeof(char *)));
    if (!items) {
        parvel::report_failure_formatted("Failed to allocate memory for string array pointers",
                                         "[ERROR] %s: Allocation failed for values for key '%s'.\n", setter.name, key);
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (!values[i]) {
            report_skipped_item(i, key, setter);
            items[i] = nullptr;
            continue;
        }
        items[i] = strdup(values[i]);
        if (!items[i]) {
            parvel::report_failure_formatted("Failed to duplicate string for string array context",
                                             "[ERROR] %s: Failed to duplicate value for item %d of key '%s'.\n",
                                             setter.name, i, key);
            free_strings(items, i);
            std::free(items);
            return;
        }
    }
    var->values = items;
    var->count = count;
}

// context_set_array_of_arrays's steps under the setter's name and limit on
// rows; a row holds up to MAX_INNER_ITEMS entries either way.
void set_array_of_arrays(TemplateContext *ctx, const char *key, const char *const *const *values_2d, int count,
                         const int *inner_counts, const ArraySetter &setter) noexcept {
    if (!ctx || !key || !values_2d || !inner_counts) {
        std::fprintf(stderr, "[ERROR] %s: Invalid NULL input (ctx, key, values_2d, or inner_counts).\n",
                     setter.name);
        return;
    }
    if (count < 0 || count > setter.max_count) {
        std::fprintf(stderr,
                     "[ERROR] %s: Invalid outer count %d for array of arrays context '%s'. Max %d allowed.\n",
                     setter.name, count, key, setter.max_count);
        return;
    }
    ContextVar *var = claim_variable(ctx, key, setter.name, "array of arrays ");
    if (!var) return;
    var->type = VAR_STRING_2D_ARRAY;
    set_empty_array(var);
    if (count == 0) return;  // an empty array holds no block

    // Both blocks are requested before either is tested.
    const size_t n = static_cast<size_t>(count);
    void *rows = std::malloc(n * sizeof(char **));
    void *lengths = std::malloc(n * sizeof(int));
    if (!rows || !lengths) {
        parvel::report_failure_formatted("Failed to allocate memory for 2D string array pointers or counts",
                                         "[ERROR] %s: Allocation failed for key '%s'.\n", setter.name, key);
        std::free(rows);
        std::free(lengths);
        return;
    }
    var->values = rows;
    var->inner_counts = static_cast<int *>(lengths);
    var->count = count;
    for (int i = 0; i < count; ++i) {
        const int inner = inner_counts[i];
        if (inner < 0 || inner > MAX_INNER_ITEMS) {
            std::fprintf(stderr,
                         "[ERROR] %s: Invalid inner count %d for item %d in 2D array '%s'. Max %d allowed.\n",
                         setter.name, inner, i, key, MAX_INNER_ITEMS);
            roll_back_rows(var, i, false, 0);
            return;
        }
        if (!copy_row(var, key, values_2d[i], i, inner, setter)) return;
    }
}

void report_null_string_input() noexcept {
    std::fprintf(stderr, "[ERROR] context_set: Invalid NULL input (ctx, key, or value).\n");
}

// The value of a string variable, already cut to its field.
void store_string(ContextVar *var, const char (&value)[sizeof ContextVar::value]) noexcept {
    std::memcpy(var->value, value, sizeof var->value);
    var->type = VAR_STRING;
}

}  // namespace

extern "C" {

TemplateContext new_context(void) {
    TemplateContext ctx;  // the slots mean nothing until a setter fills them
    ctx.count = 0;
    return ctx;
}

ContextVar *find_context_var(const TemplateContext *ctx, const char *key) {
    if (!ctx || !key) {
        std::fprintf(stderr, "[ERROR] find_context_var: Invalid NULL input (ctx or key).\n");
        return nullptr;
    }
    for (int i = 0; i < ctx->count; ++i) {
        const char *stored = ctx->vars[i].key;
        if (stored[0] == key[0] && std::strcmp(stored, key) == 0) return const_cast<ContextVar *>(&ctx->vars[i]);
    }
    return nullptr;
}

void context_set(TemplateContext *ctx, const char *key, const char *value) {
    if (!ctx || !key || !value) {
        report_null_string_input();
        return;
    }
    // Cut before the slot is claimed: the value may lie in the heap storage
    // (a long text, an array item) that claiming releases.
    char cut[sizeof ContextVar::value];
    copy_cut(cut, value);
    ContextVar *var = claim_variable(ctx, key, "context_set", "");
    if (var) store_string(var, cut);
}

void context_set_text(TemplateContext *ctx, const char *key, const char *value) {
    if (!ctx || !key || !value) {
        std::fprintf(stderr, "[ERROR] context_set_text: Invalid NULL input (ctx, key, or value).\n");
        return;
    }
    size_t length = 0;
    char *copy = copy_text(value, key, length);
    ContextVar *var = claim_variable(ctx, key, "context_set_text", "text ");
    if (!var) {
        std::free(copy);
        return;
    }
    var->type = VAR_TEXT;
    set_empty_array(var);  // what a copy that failed leaves: an empty text
    if (!copy) return;
    var->values = copy;
    var->count = static_cast<int>(std::min(length, kMaxTextCount));
}

void context_set_string_array(TemplateContext *ctx, const char *key, const char *const *values, int count) {
    set_string_array(ctx, key, values, count, kStringArraySetter);
}

void context_set_list(TemplateContext *ctx, const char *key, const char *const *values, int count) {
    set_string_array(ctx, key, values, count, kListSetter);
}

void context_set_array_of_arrays(TemplateContext *ctx, const char *key, const char *const *const *values_2d,
                                 int count, const int *inner_counts) {
    set_array_of_arrays(ctx, key, values_2d, count, inner_counts, kArrayOfArraysSetter);
}

void context_set_rows(TemplateContext *ctx, const char *key, const char *const *const *rows, int count,
                      const int *inner_counts) {
    set_array_of_arrays(ctx, key, rows, count, inner_counts, kRowsSetter);
}

void free_string_array_var(ContextVar *var) {
    if (!var || !var->values) return;
    char **items = static_cast<char **>(var->values);
    free_strings(items, var->count);
    std::free(items);
    var->values = nullptr;
    var->count = 0;
}

void free_string_2d_array_var(ContextVar *var) {
    if (!var || !var->values) return;
    char ***rows = static_cast<char ***>(var->values);
    for (int i = 0; i < var->count; ++i) {
        if (!rows[i]) continue;
        if (var->inner_counts) free_strings(rows[i], var->inner_counts[i]);
        std::free(rows[i]);
        rows[i] = nullptr;
    }
    std::free(rows);
    var->values = nullptr;
    std::free(var->inner_counts);
    var->inner_counts = nullptr;
    var->count = 0;
}

void free_context(TemplateContext *ctx) {
    if (!ctx) return;
    for (int i = 0; i < ctx->count; ++i) release_storage(&ctx->vars[i]);
    ctx->count = 0;
}

bool bind_string_var(ContextVar *var, const char *value) {
    if (!value) {
        report_null_string_input();
        return false;
    }
    // Only the text up to its terminator: nothing reads the padding.
    const size_t n = strnlen(value, sizeof var->value - 1);
    std::memcpy(var->value, value, n);
    var->value[n] = '\0';
    var->type = VAR_STRING;
    return true;
}

bool bind_string_array_view(ContextVar *var, char *const *values, int count) {
    if (!valid_string_array_count(count, var->key, kStringArraySetter)) return false;
    var->type = VAR_STRING_ARRAY;
    for (int i = 0; i < count; ++i) {
        if (!values || !values[i]) report_skipped_item(i, var->key, kStringArraySetter);
    }
    // A row of length 0 (held as no block) is an empty array.
    var->values = count > 0 ? const_cast<char **>(values) : nullptr;
    var->count = values ? count : 0;
    return true;
}

}  // extern "C"
