// Fuzzes loop bodies: a loop over a list must give, item after item, what its
// body gives when rendered alone against a context filled the way the loop
// fills the iteration context (the strings of ctx, then the item). A loop
// splits a body into its pieces once and runs every item through them, so
// this compares that path with the plain scan of the body.
#include "fuzz_common.h"
#include "parvel.h"
#include "parvel_internal.h"

namespace {

constexpr size_t kMaxBodyBytes = 1 << 12;
constexpr std::string_view kLoopEnd = "{{endfor}}";

struct Site {
    TemplateContext ctx = new_context();
    Site() {
        parvel_fuzz::enter_site_directory();
        static const std::string long_value = std::string(1500, 'w') + "<&>" + std::string(700, '"');
        context_set(&ctx, "title", "T&T");
        context_set(&ctx, "name", "<b>");
        context_set(&ctx, "long", long_value.c_str());
        const char *items[] = {"a", "<b>&'\"", nullptr, long_value.c_str()};
        context_set_string_array(&ctx, "items", items, 4);
        const char *row0[] = {"1", "<2>"};
        const char *row1[] = {"3"};
        const char *row2[] = {long_value.c_str(), "&", nullptr};
        const char *const *rows[] = {row0, row1, row2};
        const int lens[] = {2, 1, 3};
        context_set_array_of_arrays(&ctx, "rows", rows, 3, lens);
    }
};

std::string render_owned(char *page) {
    std::string text = page ? page : "";
    std::free(page);
    return text;
}

// The body rendered alone once per item, against a context filled by hand.
std::string model(const TemplateContext &ctx, const char *var, const ContextVar &list, const std::string &body) {
    std::string out;
    for (int i = 0; i < list.count; ++i) {
        TemplateContext item = new_context();
        for (int v = 0; v < ctx.count; ++v) {
            if (ctx.vars[v].type == VAR_STRING) context_set(&item, ctx.vars[v].key, ctx.vars[v].value);
        }
        if (list.type == VAR_STRING_ARRAY) {
            context_set(&item, var, static_cast<char **>(list.values)[i]);
        } else {
            context_set_string_array(&item, var, static_cast<char **const *>(list.values)[i], list.inner_counts[i]);
        }
        out += render_owned(render_template_segment(body.c_str(), &item));
        free_context(&item);
    }
    return out;
}

void check_loop(const TemplateContext &ctx, const char *var, const char *list, const std::string &body) {
    const std::string text = std::string("{{for ") + var + " in " + list + "}}" + body + std::string(kLoopEnd);
    const std::string got = render_owned(render_template_segment(text.c_str(), &ctx));
    const std::string expected = model(ctx, var, *find_context_var(&ctx, list), body);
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
