// Fuzzes render_template_segment against a fuzzed context. The input first
// drives a short program of context setter calls (keys mostly from a small
// vocabulary so that tags can find them), the rest is the template text.
// Includes resolve against a throw-away templates/ directory.
#include "fuzz_common.h"
#include "parvel.h"
#include "parvel_internal.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

constexpr int kMaxSetterCalls = 40;           // enough to fill the 32 slots and replace some
constexpr size_t kMaxValueLength = 300;       // beyond the 255-character value field
constexpr size_t kMaxTextLength = 5000;       // long texts, past the render buffer's first 4096 bytes
constexpr size_t kMaxKeyLength = 70;          // beyond the 63-character key field
constexpr int kMaxArrayCount = MAX_ARRAY_ITEMS + 1;   // one past the limit
constexpr int kMaxInnerCount = MAX_INNER_ITEMS + 2;
constexpr int kMaxRows = 6;                   // keeps loops over rows cheap
constexpr size_t kMaxTemplateBytes = 1 << 15;

constexpr const char *kKeys[] = {"name", "items", "rows", "title", "x", "r", "v", "list", "include", "for",
                                 "if", "else", "endif", "text"};

std::string pick_key(FuzzedDataProvider &in) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeRandomLengthString(kMaxKeyLength);
    return kKeys[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)];
}

// Strings that the setters read: owned here, handed over as const char *.
struct Strings {
    std::vector<std::string> storage;
    std::vector<const char *> pointers;
    void fill(FuzzedDataProvider &in, int count) {
        storage.clear();
        pointers.clear();
        storage.reserve(static_cast<size_t>(std::max(count, 0)));
        for (int i = 0; i < count; ++i) {
            storage.push_back(in.ConsumeRandomLengthString(kMaxValueLength));
            bool null_item = in.ConsumeIntegralInRange<int>(0, 15) == 0;
            pointers.push_back(null_item ? nullptr : storage.back().c_str());
        }
    }
};

void set_string_array(FuzzedDataProvider &in, TemplateContext &ctx) {
    std::string key = pick_key(in);
    int count = in.ConsumeIntegralInRange<int>(-1, kMaxArrayCount);
    Strings items;
    items.fill(in, count > MAX_ARRAY_ITEMS ? 0 : count);
    static const char *const kNone[1] = {nullptr};
    context_set_string_array(&ctx, key.c_str(), items.pointers.empty() ? kNone : items.pointers.data(), count);
}

void set_array_of_arrays(FuzzedDataProvider &in, TemplateContext &ctx) {
    std::string key = pick_key(in);
    int rows = in.ConsumeIntegralInRange<int>(0, kMaxRows);
    std::vector<Strings> row_items(static_cast<size_t>(rows));
    std::vector<const char *const *> row_pointers;
    std::vector<int> inner_counts;
    for (Strings &row : row_items) {
        int n = in.ConsumeIntegralInRange<int>(-1, in.ConsumeBool() ? 4 : kMaxInnerCount);
        row.fill(in, std::max(n, 0));
        row_pointers.push_back(row.pointers.data());
        inner_counts.push_back(n);
    }
    // Now and then an outer count the setter refuses before reading anything.
    int count = rows;
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) count = in.ConsumeBool() ? -1 : MAX_ARRAY_ITEMS + 1;
    static const char *const *const kNoRows[1] = {nullptr};
    static const int kNoCounts[1] = {0};
    context_set_array_of_arrays(&ctx, key.c_str(), row_pointers.empty() ? kNoRows : row_pointers.data(), count,
                                inner_counts.empty() ? kNoCounts : inner_counts.data());
}

void build_context(FuzzedDataProvider &in, TemplateContext &ctx) {
    int calls = in.ConsumeIntegralInRange<int>(0, kMaxSetterCalls);
    for (int i = 0; i < calls && in.remaining_bytes() > 0; ++i) {
        switch (in.ConsumeIntegralInRange<int>(0, 10)) {
        case 0: case 1: case 2: case 3: {
            std::string key = pick_key(in);
            std::string value = in.ConsumeRandomLengthString(kMaxValueLength);
            context_set(&ctx, key.c_str(), value.c_str());
            break;
        }
        case 4: case 5: case 6: set_string_array(in, ctx); break;
        case 7: case 8: set_array_of_arrays(in, ctx); break;
        case 9: {
            std::string key = pick_key(in);
            std::string value = in.ConsumeRandomLengthString(kMaxTextLength);
            context_set_text(&ctx, key.c_str(), value.c_str());
            break;
        }
        default: free_context(&ctx); break;
        }
    }
}

bool has_tag_opening(const std::string &text) { return text.find("{{") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    parvel_fuzz::enter_site_directory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool null_context = in.ConsumeIntegralInRange<int>(0, 31) == 0;
    TemplateContext ctx = new_context();
    build_context(in, ctx);
    const std::string text = in.ConsumeRandomLengthString(kMaxTemplateBytes).c_str();  // what the renderer sees

    // The renderer only reads the context; its bytes must be the same afterwards.
    const TemplateContext before = ctx;
    char *first = render_template_segment(text.c_str(), null_context ? nullptr : &ctx);
    parvel_fuzz::check(first != nullptr, "render returned null without an allocation failure", text);
    parvel_fuzz::check(std::memcmp(&before, &ctx, sizeof ctx) == 0, "render changed the context", text);
    if (!has_tag_opening(text)) parvel_fuzz::check(text == first, "text without tags must render to itself", text);

    char *again = render_template_segment(text.c_str(), null_context ? nullptr : &ctx);
    parvel_fuzz::check(again != nullptr && std::strcmp(first, again) == 0, "render is not repeatable", text);
    std::free(again);
    std::free(first);
    free_context(&ctx);
    return 0;
}
