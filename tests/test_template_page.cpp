// A page end to end: a handler in the server renders a layout that includes a
// header partial and loops over rows, and the client gets the exact bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "parvel.h"
#include "test_support.h"

using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

// Scans the parameters in order, so with a repeated key the first value wins. The result is a
// borrowed pointer, either into params or the fallback itself, and the caller must not free it.
const char *query_value(const UrlParams *params, const char *key, const char *fallback) {
    for (int i = 0; i < params->count; ++i)
        if (std::strcmp(params->params[i].key, key) == 0) return params->params[i].value;
    return fallback;
}

void shelf_page(UrlParams *params) {
    TemplateContext ctx = new_context();
    context_set(&ctx, "title", "Books & Co");
    // The value goes into the context unescaped. Escaping happens when the tag is rendered, which
    // is why "Tom's" comes out as "Tom&apos;s".
    context_set(&ctx, "who", query_value(params, "who", "nobody"));
    const char *row0[] = {"Dune", "Herbert"};
    const char *row1[] = {"Emma", "Austen"};
    const char *const *rows[] = {row0, row1};
    // One length per row, since an array of pointers doesn't carry the size of its rows.
    const int lens[] = {2, 2};
    context_set_array_of_arrays(&ctx, "books", rows, 2, lens);
    char *page = render_template("layout.html", &ctx);
    // A failed render gives null, so a fixed text is sent in its place, and the free below then
    // does nothing. A rendered page belongs to this handler and must outlive the send.
    send_response(page ? page : "render failed");
    std::free(page);
    free_context(&ctx);
}

// Content-Length counts the bytes of the body after escaping, so the expected text must be the
// rendered page and not the template.
std::string html_answer(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(TemplatePage, HandlerRendersLayoutWithPartialAndRows) {
    // Declared before the server, so it is destroyed after it and the templates outlast the
    // process that reads them.
    TempDir site;
    site.write("templates/partials/header.html", "<head><title>{{title}}</title></head>\n");
    site.write("templates/layout.html",
               "<html>\n{{include \"partials/header.html\"}}<body>\n<p>Hello {{ who }}</p>\n<table>\n"
               "{{for b in books}}<tr><td>{{b[0]}}</td><td>{{b[1]}}</td></tr>\n{{endfor}}</table>\n"
               "</body>\n</html>\n");
    ServerProcess server(site.path(), [] { set_handler("/shelf", shelf_page); });
    ASSERT_TRUE(server.started());

    const auto first = server.exchange("GET /shelf?who=Tom's HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(first.reply, html_answer("<html>\n<head><title>Books &amp; Co</title></head>\n<body>\n"
                                       "<p>Hello Tom&apos;s</p>\n<table>\n"
                                       "<tr><td>Dune</td><td>Herbert</td></tr>\n"
                                       "<tr><td>Emma</td><td>Austen</td></tr>\n"
                                       "</table>\n</body>\n</html>\n"));
    // The logged path leaves out the query string.
    EXPECT_EQ(first.out, "Accessing: /shelf\n");
    EXPECT_EQ(first.err, "");

    // Templates are read on every request: an edited partial shows at once.
    site.write("templates/partials/header.html", "<h1>{{title|safe}}</h1>\n");
    const auto second = server.exchange("GET /shelf HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Without a "who" parameter the fallback "nobody" appears, and "|safe" leaves the ampersand of
    // the title as it is.
    EXPECT_EQ(second.reply, html_answer("<html>\n<h1>Books & Co</h1>\n<body>\n<p>Hello nobody</p>\n<table>\n"
                                        "<tr><td>Dune</td><td>Herbert</td></tr>\n"
                                        "<tr><td>Emma</td><td>Austen</td></tr>\n"
                                        "</table>\n</body>\n</html>\n"));
    EXPECT_EQ(second.err, "");
    EXPECT_TRUE(server.alive());
}

}  // namespace
