// Allocation failures across nested rendering passes. This binary replaces
// the allocator so a chosen allocation fails; it also counts live blocks, so
// each failure path is checked to release everything it took.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>

#include "parvel_internal.h"
#include "test_support.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
}

namespace {

// Plain globals: the hooks below must not allocate.
struct AllocState {
    bool armed = false;
    long calls = 0;        // allocation calls while armed
    long fail_at = 0;      // 1-based call number to fail; 0: none
    size_t fail_size = 0;  // fail the first request of this size; 0: none
    long live = 0;         // blocks obtained minus blocks released while armed
};
AllocState alloc_state;

bool should_fail(size_t size) {
    if (!alloc_state.armed) return false;
    ++alloc_state.calls;
    bool fail = alloc_state.calls == alloc_state.fail_at;
    if (alloc_state.fail_size != 0 && size == alloc_state.fail_size) {
        alloc_state.fail_size = 0;
        fail = true;
    }
    if (fail) errno = ENOMEM;
    return fail;
}

}  // namespace

extern "C" void *malloc(size_t size) noexcept {
    if (should_fail(size)) return nullptr;
    void *p = __libc_malloc(size);
    if (p && alloc_state.armed) ++alloc_state.live;
    return p;
}

extern "C" void *calloc(size_t n, size_t size) noexcept {
    if (should_fail(n * size)) return nullptr;
    void *p = __libc_calloc(n, size);
    if (p && alloc_state.armed) ++alloc_state.live;
    return p;
}

extern "C" void *realloc(void *old, size_t size) noexcept {
    if (should_fail(size)) return nullptr;
    void *p = __libc_realloc(old, size);
    if (p && !old && alloc_state.armed) ++alloc_state.live;
    return p;
}

extern "C" void free(void *p) noexcept {
    if (p && alloc_state.armed) --alloc_state.live;
    __libc_free(p);
}

namespace {

using parvel_test::capture_stderr;
using parvel_test::ScopedChdir;
using parvel_test::TempDir;

const std::string kNoMem = ": Cannot allocate memory\n";

struct Outcome {
    bool null = true;
    std::string out;
    std::string err;
    long live = 0;
    long calls = 0;
};

// Runs fn with the allocator armed: call fail_at (or the first request of
// fail_size) fails.
Outcome run(const std::function<char *()> &fn, long fail_at, size_t fail_size = 0) {
    Outcome o;
    char *page = nullptr;
    o.err = capture_stderr([&] {
        alloc_state = AllocState{};
        alloc_state.fail_at = fail_at;
        alloc_state.fail_size = fail_size;
        alloc_state.armed = true;
        page = fn();
        alloc_state.armed = false;
    });
    o.live = alloc_state.live;
    o.calls = alloc_state.calls;
    o.null = page == nullptr;
    if (page) o.out = page;
    free(page);
    return o;
}

class TemplateAllocTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_set(&ctx, "name", "Tom & Jerry");
        const char *items[] = {"a", "b"};
        context_set_string_array(&ctx, "items", items, 2);
        const char *row0[] = {"1", "2"};
        const char *row1[] = {"3"};
        const char *const *rows[] = {row0, row1};
        const int lens[] = {2, 1};
        context_set_array_of_arrays(&ctx, "rows", rows, 2, lens);
    }
    void TearDown() override { free_context(&ctx); }

    std::function<char *()> segment(const std::string &text) {
        return [this, text] { return render_template_segment(text.c_str(), &ctx); };
    }
    std::function<char *()> file(const std::string &name) {
        return [this, name] { return render_template(name.c_str(), &ctx); };
    }

    TemplateContext ctx = new_context();
    TempDir dir;
    ScopedChdir cd{dir.path()};
};

// A buffer that cannot grow ends the render (not the process): every
// enclosing pass, included files and loop items alike, returns null instead
// of taking the include failure path, and nothing is left allocated.
TEST_F(TemplateAllocTest, BufferThatCannotGrowFailsEveryEnclosingPass) {
    const std::string big(5000, 'y');
    dir.write("templates/big", big);
    const std::string lines = "Failed to reallocate buffer for template rendering" + kNoMem +
                              "[ERROR] append_to_buffer: Reallocation failed (requested 10002 bytes).\n";
    const std::function<char *()> renders[] = {
        segment("[{{include \"big\"}}]"),
        segment("[{{for x in items}}{{include \"big\"}}{{endfor}}]"),
        file("big"),
    };
    for (const auto &fn : renders) {
        const Outcome o = run(fn, 0, 10002);  // 2 x (5000 + 1)
        EXPECT_TRUE(o.null);
        EXPECT_EQ(o.err, lines);
        EXPECT_EQ(o.live, 0);
    }
    // The engine keeps working afterwards.
    const Outcome o = run(segment("[{{for x in items}}{{include \"big\"}}{{endfor}}]"), 0);
    EXPECT_FALSE(o.null);
    EXPECT_EQ(o.out, "[" + big + big + "]");
}

// Every allocation of a realistic render fails in turn: the render either
// succeeds or reports the failure, and never leaves a block behind.
TEST_F(TemplateAllocTest, SweepOverEveryAllocationOfAPage) {
    dir.write("templates/head", "<title>{{name}}</title>");
    dir.write("templates/cells", "{{for v in r}}<td>{{v}}</td>{{endfor}}");
    dir.write("templates/page",
              "{{include \"head\"}}<ul>{{for x in items}}<li>{{x}} {{name|safe}}</li>{{endfor}}</ul>"
              "<table>{{for r in rows}}<tr>{{include \"cells\"}}</tr>{{endfor}}</table>{{items[1]}}" +
                  std::string(5000, '.'));
    const Outcome clean = run(file("page"), 0);
    ASSERT_FALSE(clean.null);
    ASSERT_EQ(clean.err, "");
    ASSERT_EQ(clean.live, 1);
    ASSERT_GT(clean.calls, 15);
    ASSERT_LT(clean.calls, 1000);
    for (long k = 1; k <= clean.calls; ++k) {
        SCOPED_TRACE(k);
        const Outcome o = run(file("page"), k);
        EXPECT_EQ(o.live, o.null ? 0 : 1);
        if (o.err.empty()) {
            EXPECT_EQ(o.out, clean.out);  // the C library absorbed the failure itself
        } else {
            EXPECT_NE(o.err.find(kNoMem), std::string::npos);
        }
    }
}

}  // namespace
