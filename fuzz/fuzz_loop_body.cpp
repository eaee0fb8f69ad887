// Fuzzes loop bodies: a loop over a list must give, item after item, what its
// body gives when rendered alone against a context filled the way the loop
// fills the iteration context (the strings of ctx, then the item). A loop
// reads through a scope (the loop variable, then the strings around it)
// instead of filling a context, so this compares the scope with the copy it
// stands for.
#include "fuzz_common.h"
#include "loop_model.h"
#include "parvel.h"
#include "parvel_internal.h"

namespace {

constexpr size_t kMaxBodyBytes = 1 << 12;
constexpr std::string_view kLoopEnd = "{{endfor}}";

struct Site {
    TemplateContext ctx = new_context();
    Site() {
        parvel_fuzz::enter_site_directory();
        parvel_loop_model::fill_context(ctx);
    }
};

std::string render_owned(char *page) {
    std::string text = page ? page : "";
    std::free(page);
    return text;
}

void check_loop(const TemplateContext &ctx, const char *var, const char *list, const std::string &body) {
    const std::string text = std::string("{{for ") + var + " in " + list + "}}" + body + std::string(kLoopEnd);
    const std::string got = render_owned(render_template_segment(text.c_str(), &ctx));
    const std::string expected = parvel_loop_model::render_items_alone(ctx, var, *find_context_var(&ctx, list), body);
    parvel_fuzz::check(got == expected, "a loop item differs from its body rendered alone", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Site site;
    std::string body = parvel_fuzz::as_c_text(data, size, kMaxBodyBytes);
    const size_t end = body.find(kLoopEnd);
    if (end != std::string::npos) body.resize(end);  // the loop's body ends there
    check_loop(site.ctx, "x", "items", body);
    check_loop(site.ctx, "r", "rows", body);
    check_loop(site.ctx, "title", "items", body);  // the loop variable shadows a string of ctx
    return 0;
}
