// A loop's expected output, worked out without the loop: the body rendered
// alone once per item against a context filled by hand the way a loop fills
// its iteration context (the strings and long texts of ctx in slot order,
// then the item).
// Shared by the loop tests and the loop-body fuzz target, with the context
// both of them loop over.
#pragma once

#include <cstdlib>
#include <string>

#include "parvel_internal.h"

namespace parvel_loop_model {

// title and name; note, a long text holding the long value; items = a,
// <b>&'", a null item, a long value; rows = (1, <2>), (3), (long value, &,
// null). The long value runs over the end of a render buffer and is full of
// characters to escape.
inline const std::string &long_value() {
    static const std::string value = std::string(1500, 'w') + "<&>" + std::string(700, '"');
    return value;
}

inline void fill_context(TemplateContext &ctx) {
    context_set(&ctx, "title", "T&T");
    context_set(&ctx, "name", "<b>");
    context_set(&ctx, "long", long_value().c_str());
    context_set_text(&ctx, "note", long_value().c_str());
    const char *items[] = {"a", "<b>&'\"", nullptr, long_value().c_str()};
    context_set_string_array(&ctx, "items", items, 4);
    const char *row0[] = {"1", "<2>"};
    const char *row1[] = {"3"};
    const char *row2[] = {long_value().c_str(), "&", nullptr};
    const char *const *rows[] = {row0, row1, row2};
    const int lens[] = {2, 1, 3};
    context_set_array_of_arrays(&ctx, "rows", rows, 3, lens);
}

// What "{{for var in list}}" + body + "{{endfor}}" should render to.
inline std::string render_items_alone(const TemplateContext &ctx, const char *var, const ContextVar &list,
                                      const std::string &body) {
    std::string out;
    for (int i = 0; i < list.count; ++i) {
        TemplateContext item = new_context();
        for (int v = 0; v < ctx.count; ++v) {
            const ContextVar &copied = ctx.vars[v];
            if (copied.type == VAR_STRING) context_set(&item, copied.key, copied.value);
            if (copied.type == VAR_TEXT) context_set_text(&item, copied.key, static_cast<const char *>(copied.values));
        }
        if (list.type == VAR_STRING_ARRAY) {
            context_set(&item, var, static_cast<char **>(list.values)[i]);
        } else {
            context_set_string_array(&item, var, static_cast<char **const *>(list.values)[i], list.inner_counts[i]);
        }
        char *page = render_template_segment(body.c_str(), &item);
        if (page) out += page;
        std::free(page);
        free_context(&item);
    }
    return out;
}

}  // namespace parvel_loop_model
