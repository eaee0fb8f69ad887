// A C++ application built against the installed library through its CMake package.
#include <parvel.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// The library hands out malloc'd strings, which must go back through free, not delete. With this
// deleter the early returns release them too.
struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

}  // namespace

int main() {
    UrlParams params{};
    HeapText path{parse_request_url("POST //a///b/ HTTP/1.0", &params)};
    if (!path) {
        return 1;
    }
    std::printf("path %s count %d %s=%s\n", path.get(), params.count, params.params[0].key,
                params.params[0].value);

    TemplateContext ctx = new_context();
    const char *const first[] = {"1", "2"};
    const char *const second[] = {"3", "<4>"};
    const char *const *const rows[] = {first, second};
    // One length per row, in row order: the arrays carry no terminator, so each entry must match
    // its row's element count, here 2 and 2.
    const int lengths[] = {2, 2};
    context_set_array_of_arrays(&ctx, "rows", rows, 2, lengths);
    HeapText page{render_template("rows.html", &ctx)};
    free_context(&ctx);
    if (!page) {
        return 1;
    }
    std::printf("page %s", page.get());
    return 0;
}
