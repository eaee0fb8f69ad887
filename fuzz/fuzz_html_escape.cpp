// Fuzzes html_escape against the five-entity table.
#include "fuzz_common.h"
#include "parvel_internal.h"

namespace {

// Input characters are each replaced once and the output is not scanned again, so "&lt;" becomes
// "&amp;lt;".
std::string model_escape(std::string_view in) {
    std::string out;
    for (char c : in) {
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

constexpr size_t kMaxInput = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text = parvel_fuzz::as_c_text(data, size, kMaxInput);
    char *escaped = html_escape(text.c_str());
    parvel_fuzz::check(escaped != nullptr, "html_escape returned null", text);
    // The comparison reads escaped up to its terminator, so null is checked before it.
    parvel_fuzz::check(model_escape(text) == escaped, "escaped text differs from the model", text);
    std::free(escaped);
    // The null case does not depend on the input, so it runs just for the empty one.
    if (size == 0) {
        char *empty = html_escape(nullptr);
        parvel_fuzz::check(empty != nullptr && *empty == '\0', "null input must give an empty string");
        std::free(empty);
    }
    return 0;
}
