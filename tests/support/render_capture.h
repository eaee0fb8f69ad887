// A render's result and what it wrote to standard error, for the template tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "parvel_internal.h"
#include "test_support.h"

namespace parvel_test {

struct Rendered {
    bool null = true;
    std::string out;
    std::string err;
};

// Takes ownership of page (may be null) and releases it.
inline Rendered take_rendered(char *page, std::string err) {
    Rendered r;
    r.null = page == nullptr;
    if (page) r.out = page;
    std::free(page);
    r.err = std::move(err);
    return r;
}

inline Rendered render_text(const std::string &text, const TemplateContext *ctx) {
    char *page = nullptr;
    std::string err = capture_stderr([&] { page = render_template_segment(text.c_str(), ctx); });
    return take_rendered(page, std::move(err));
}

inline Rendered render_file(const char *name, const TemplateContext *ctx) {
    char *page = nullptr;
    std::string err = capture_stderr([&] { page = render_template(name, ctx); });
    return take_rendered(page, std::move(err));
}

// The text rendered as the template cache renders a file it holds (scanned
// once into its pieces), with the cache on for the files it includes; the
// cache is off again afterwards, holding nothing.
inline Rendered render_cached_text(const std::string &text, const TemplateContext *ctx) {
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    char *page = nullptr;
    std::string err = capture_stderr([&] { page = render_template_pieces(text.c_str(), ctx); });
    parvel_set_template_cache(false, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    return take_rendered(page, std::move(err));
}

// A template text with the exact output and standard error it renders to.
struct RenderCase {
    std::string text;
    std::string out;
    std::string err;
};

// Every case is rendered both ways, as read afresh and as the cache holds
// it: the same page and the same lines.
inline void expect_render(const RenderCase &expected, const TemplateContext *ctx) {
    SCOPED_TRACE(expected.text);
    const Rendered r = render_text(expected.text, ctx);
    ASSERT_FALSE(r.null);
    EXPECT_EQ(r.out, expected.out);
    EXPECT_EQ(r.err, expected.err);
    const Rendered cached = render_cached_text(expected.text, ctx);
    ASSERT_FALSE(cached.null);
    EXPECT_EQ(cached.out, expected.out) << "with the cache on";
    EXPECT_EQ(cached.err, expected.err) << "with the cache on";
}

inline void expect_renders(const std::vector<RenderCase> &cases, const TemplateContext *ctx) {
    for (const auto &expected : cases) expect_render(expected, ctx);
}

inline std::string key_not_found_line(const std::string &key) {
    return "[WARNING] render_template_segment: Key '" + key + "' not found in context. Appending tag as-is.\n";
}

}  // namespace parvel_test
