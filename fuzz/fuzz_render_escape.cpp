// Fuzzes the renderer's escaping: a value, output by a variable tag after a
// literal run that puts it anywhere in the render buffer (its end included),
// must come out as the five-entity table gives it, and as it is with "|safe".
// The first input byte sets the length of that run; the rest is the value.
#include "fuzz_common.h"
#include "parvel.h"
#include "parvel_internal.h"

namespace {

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
// The render buffer starts at 4096 bytes; runs up to there and a little
// past reach every room the value can meet.
constexpr size_t kBufferStart = 4096;
constexpr size_t kRunStep = 17;

std::string render(const std::string &text, const TemplateContext &ctx) {
    char *page = render_template_segment(text.c_str(), &ctx);
    parvel_fuzz::check(page != nullptr, "the render returned null", text);
    std::string out = page;
    std::free(page);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t run_length = std::min<size_t>(kBufferStart + 8, data[0] * kRunStep + data[0] % kRunStep);
    const std::string value = parvel_fuzz::as_c_text(data + 1, size - 1, kMaxInput);
    const std::string run(run_length, '.');

    // An array item is kept whole (a string variable would be cut to 255).
    TemplateContext ctx = new_context();
    const char *items[] = {value.c_str()};
    context_set_string_array(&ctx, "v", items, 1);
    context_set(&ctx, "s", value.c_str());
    const std::string escaped = model_escape(value);
    parvel_fuzz::check(render(run + "{{v[0]}}", ctx) == run + escaped, "escaped item differs from the model", value);
    parvel_fuzz::check(render(run + "{{v[0]|safe}}{{v[0]}}", ctx) == run + value + escaped,
                       "safe then escaped item differs from the model", value);
    const std::string cut = value.substr(0, 255);
    parvel_fuzz::check(render(run + "{{s}}" + run, ctx) == run + model_escape(cut) + run,
                       "escaped string differs from the model", value);
    free_context(&ctx);
    return 0;
}
