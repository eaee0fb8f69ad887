// Allocation-failure injection. The link redirects the allocator calls of the
// library (and of this binary) through the wrappers below, which count every
// call while armed, fail the chosen one with ENOMEM, and keep a table of the
// blocks that are alive, so each case can prove that nothing leaked. The
// library itself carries no test hooks.
//
// Each walk first runs an operation with nothing failing to learn how many
// allocations it makes, then fails each of them in turn and checks the exact
// standard error, the result and the state it leaves.
#include "parvel.h"
#include "parvel_internal.h"
#include "answers.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *ptr, size_t size);
void __real_free(void *ptr);
}

namespace fault {

constexpr size_t kMaxTrackedBlocks = 1 << 14;

bool armed = false;
long calls = 0;           // allocator calls counted since arm()
long fail_at = 0;         // 1-based call that fails; 0: none
long hidden_calls = 0;    // operator new calls while armed
bool table_overflow = false;

void *blocks[kMaxTrackedBlocks];
size_t block_count = 0;

void remember(void *p) {
    if (block_count == kMaxTrackedBlocks) {
        table_overflow = true;
        return;
    }
    blocks[block_count++] = p;
}

void forget(void *p) {
    for (size_t i = block_count; i-- > 0;) {
        if (blocks[i] == p) {
            blocks[i] = blocks[--block_count];
            return;
        }
    }
}

bool this_call_fails() {
    if (!armed) return false;
    ++calls;
    if (calls != fail_at) return false;
    errno = ENOMEM;
    return true;
}

void arm(long failing_call) {
    calls = 0;
    hidden_calls = 0;
    fail_at = failing_call;
    armed = true;
}

void disarm() { armed = false; }

size_t live_blocks() { return block_count; }

}  // namespace fault

extern "C" {

void *__wrap_malloc(size_t size) {
    if (fault::this_call_fails()) return nullptr;
    void *p = __real_malloc(size);
    if (p) fault::remember(p);
    return p;
}

void *__wrap_calloc(size_t count, size_t size) {
    if (fault::this_call_fails()) return nullptr;
    void *p = __real_calloc(count, size);
    if (p) fault::remember(p);
    return p;
}

void *__wrap_realloc(void *ptr, size_t size) {
    if (fault::this_call_fails()) return nullptr;  // the old block stays valid
    void *p = __real_realloc(ptr, size);
    if (p) {
        if (ptr) fault::forget(ptr);
        fault::remember(p);
    }
    return p;
}

void __wrap_free(void *ptr) {
    if (ptr) fault::forget(ptr);
    __real_free(ptr);
}

char *__wrap_strdup(const char *s) {
    const size_t n = std::strlen(s) + 1;
    char *copy = static_cast<char *>(__wrap_malloc(n));
    if (copy) std::memcpy(copy, s, n);
    return copy;
}

char *__wrap_strndup(const char *s, size_t max) {
    const size_t n = strnlen(s, max);
    char *copy = static_cast<char *>(__wrap_malloc(n + 1));
    if (copy) {
        std::memcpy(copy, s, n);
        copy[n] = '\0';
    }
    return copy;
}

}  // extern "C"

// Throwing allocations must not appear on the paths that report allocation
// failures: count them while armed. Never inlined, so that a tool that
// replaces the allocator (valgrind) replaces new and delete alike.
__attribute__((noinline)) void *operator new(size_t size) {
    if (fault::armed) ++fault::hidden_calls;
    void *p = __real_malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
__attribute__((noinline)) void *operator new[](size_t size) { return operator new(size); }
__attribute__((noinline)) void operator delete(void *p) noexcept { __real_free(p); }
__attribute__((noinline)) void operator delete[](void *p) noexcept { __real_free(p); }
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept { __real_free(p); }
__attribute__((noinline)) void operator delete[](void *p, size_t) noexcept { __real_free(p); }

namespace {

using parvel_test::FdCapture;

const std::string kNoMemory = ": Cannot allocate memory\n";

// What one run of an operation did.
struct Outcome {
    std::string err;
    long calls = 0;
    long hidden_calls = 0;
};

// Runs op with the given call failing (0: none) and standard error captured.
Outcome run_with_failure(long failing_call, const std::function<void()> &op) {
    FdCapture capture(2);
    fault::arm(failing_call);
    op();
    fault::disarm();
    Outcome run;
    run.calls = fault::calls;
    run.hidden_calls = fault::hidden_calls;
    run.err = capture.take();
    return run;
}

// Every walk adds the failures it injected here; the last test prints the sum.
long injected_paths = 0;

// One allocation of a walk: the standard error expected when it fails, a
// check of the result and state left behind (run before any clean-up), and
// how many blocks that state may still hold (a result that is not null).
struct Site {
    std::string err;
    std::function<void()> check_state = [] {};
    size_t held = 0;
};

// A walk over one operation. setup runs before every run, unarmed; op is the
// call under test; clean_up releases what setup and op produced. Counting from
// before setup, a failed op leaves only what its site holds: whatever setup put
// in place for op to replace has been released.
struct Walk {
    std::function<void()> setup = [] {};
    std::function<void()> op;
    std::function<void()> clean_up = [] {};
    std::vector<Site> sites;
};

void walk(const Walk &w) {
    ASSERT_FALSE(fault::table_overflow);
    const size_t baseline = fault::live_blocks();
    w.setup();
    const Outcome clean = run_with_failure(0, w.op);
    EXPECT_EQ(clean.calls, static_cast<long>(w.sites.size())) << "allocations made when none fails";
    EXPECT_EQ(clean.hidden_calls, 0) << "throwing allocations on a reporting path";
    w.clean_up();
    EXPECT_EQ(fault::live_blocks(), baseline) << "blocks alive after a clean run";

    for (size_t i = 0; i < w.sites.size(); ++i) {
        SCOPED_TRACE("allocation " + std::to_string(i + 1) + " of " + std::to_string(w.sites.size()) + " fails");
        w.setup();
        const Outcome failed = run_with_failure(static_cast<long>(i + 1), w.op);
        EXPECT_EQ(failed.err, w.sites[i].err);
        EXPECT_EQ(failed.hidden_calls, 0) << "throwing allocations on a failure path";
        EXPECT_EQ(fault::live_blocks(), baseline + w.sites[i].held) << "blocks alive after the failure";
        w.sites[i].check_state();
        w.clean_up();
        EXPECT_EQ(fault::live_blocks(), baseline) << "blocks alive after clean-up";
        ++injected_paths;
    }
}

// Runs fn inside dir, then returns to the former working directory.
class InDirectory {
public:
    explicit InDirectory(const std::string &dir) {
        char here[4096];
        if (getcwd(here, sizeof here)) former_ = here;
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InDirectory() {
        if (!former_.empty() && chdir(former_.c_str()) != 0) std::abort();
    }

private:
    std::string former_;
};

// ---- Request-line parsing ------------------------------------------------------

TEST(AllocFailures, ParseRequestUrlWorkingCopyAndPath) {
    UrlParams params;
    char *path = nullptr;
    Walk w;
    w.setup = [&] { params.count = 7; };
    w.op = [&] { path = parse_request_url("GET /a/b?x=1 HTTP/1.1", &params); };
    w.clean_up = [&] {
        std::free(path);
        path = nullptr;
    };
    w.sites = {
        {"Failed to allocate memory for working URL copy" + kNoMemory,
         [&] {
             EXPECT_EQ(path, nullptr);
             EXPECT_EQ(params.count, 0);
         }},
        {"Failed to allocate final requested path" + kNoMemory,
         [&] {
             EXPECT_EQ(path, nullptr);
             ASSERT_EQ(params.count, 1);  // the query pair stored before the failure stays
             EXPECT_STREQ(params.params[0].key, "x");
             EXPECT_STREQ(params.params[0].value, "1");
         }},
    };
    walk(w);
}

// ---- Cookie lookup -------------------------------------------------------------

void store_request(const char *text) {
    std::memset(current_request_buffer, 0, sizeof current_request_buffer);
    std::strncpy(current_request_buffer, text, sizeof current_request_buffer - 1);
}

const std::string kCookieStrFailure = "Failed to allocate memory for raw cookie string" + kNoMemory +
                                      "[ERROR] get_cookie: Allocation failed for cookie_str.\n";
const std::string kCookieCopyFailure = "Failed to duplicate cookie string for strtok_r" + kNoMemory +
                                       "[ERROR] get_cookie: Duplication failed for cookie_str_copy.\n";

TEST(AllocFailures, GetCookieEveryCopy) {
    store_request("GET / HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=2\r\n\r\n");
    char *value = nullptr;
    auto is_null = [&] { EXPECT_EQ(value, nullptr); };
    Walk w;
    w.op = [&] { value = get_cookie("b"); };
    w.clean_up = [&] {
        std::free(value);
        value = nullptr;
    };
    w.sites = {
        {kCookieStrFailure, is_null},
        {kCookieCopyFailure, is_null},
        {"Failed to duplicate cookie value" + kNoMemory + "[ERROR] get_cookie: Allocation failed for cookie_value.\n",
         is_null},
    };
    walk(w);
}

TEST(AllocFailures, GetCookieWithoutMatchMakesTwoCopies) {
    store_request("GET / HTTP/1.1\r\nCookie: a=1; b=2");
    char *value = nullptr;
    auto is_null = [&] { EXPECT_EQ(value, nullptr); };
    Walk w;
    w.op = [&] { value = get_cookie("zz"); };
    w.sites = {{kCookieStrFailure, is_null}, {kCookieCopyFailure, is_null}};
    walk(w);
}

// ---- Context setters and their roll-backs ----------------------------------------

const ContextVar *variable(const TemplateContext &ctx, const char *key) { return find_context_var(&ctx, key); }

void expect_empty_array(const TemplateContext &ctx, const char *key, VarType type) {
    const ContextVar *var = variable(ctx, key);
    ASSERT_NE(var, nullptr) << key;
    EXPECT_EQ(var->type, type);
    EXPECT_EQ(var->values, nullptr);
    EXPECT_EQ(var->count, 0);
    if (type == VAR_STRING_2D_ARRAY) {
        EXPECT_EQ(var->inner_counts, nullptr);
    }
}

TEST(AllocFailures, StringArraySetterRollsBackAndReleasesTheOldContent) {
    static const char *const kOld[] = {"old0", "old1"};
    static const char *const kItems[] = {"a", nullptr, "c"};
    TemplateContext ctx = new_context();
    Walk w;
    // The key already holds a string array, which every attempt releases first.
    w.setup = [&] {
        ctx = new_context();
        context_set(&ctx, "title", "T");
        context_set_string_array(&ctx, "items", kOld, 2);
    };
    w.op = [&] { context_set_string_array(&ctx, "items", kItems, 3); };
    w.clean_up = [&] { free_context(&ctx); };
    const std::string skip = "[ERROR] context_set_string_array: NULL value at index 1 for key 'items'. Skipping.\n";
    const std::string dup = "Failed to duplicate string for string array context" + kNoMemory;
    auto rolled_back = [&] {
        expect_empty_array(ctx, "items", VAR_STRING_ARRAY);
        EXPECT_EQ(ctx.count, 2);
    };
    w.sites = {
        {"Failed to allocate memory for string array pointers" + kNoMemory +
             "[ERROR] context_set_string_array: Allocation failed for values for key 'items'.\n",
         rolled_back},
        {dup + "[ERROR] context_set_string_array: Failed to duplicate value for item 0 of key 'items'.\n",
         rolled_back},
        {skip + dup + "[ERROR] context_set_string_array: Failed to duplicate value for item 2 of key 'items'.\n",
         rolled_back},
    };
    // The old array (pointer block and two strings) is gone after every failure:
    // no site holds anything.
    walk(w);
}

TEST(AllocFailures, ContextSetNeverAllocates) {
    TemplateContext ctx = new_context();
    const Outcome run = run_with_failure(0, [&] {
        context_set(&ctx, "k", std::string(300, 'v').c_str());
        context_set(&ctx, "k", "again");
    });
    EXPECT_EQ(run.calls, 0);
    EXPECT_EQ(run.err, "");
}

TEST(AllocFailures, ArrayOfArraysSetterRollsBackEveryRow) {
    static const char *const kRow0[] = {"1", "2"};
    static const char *const kRow1[] = {"3"};
    static const char *const *const kRows[] = {kRow0, kRow1};
    static const int kCounts[] = {2, 1};
    TemplateContext ctx = new_context();
    Walk w;
    w.setup = [&] {
        ctx = new_context();
        context_set(&ctx, "rows", "was a string");
    };
    w.op = [&] { context_set_array_of_arrays(&ctx, "rows", kRows, 2, kCounts); };
    w.clean_up = [&] { free_context(&ctx); };
    auto rolled_back = [&] { expect_empty_array(ctx, "rows", VAR_STRING_2D_ARRAY); };
    const std::string blocks = "Failed to allocate memory for 2D string array pointers or counts" + kNoMemory +
                               "[ERROR] context_set_array_of_arrays: Allocation failed for key 'rows'.\n";
    auto row = [](int i) {
        return "Failed to allocate memory for inner string array pointers" + kNoMemory +
               "[ERROR] context_set_array_of_arrays: Allocation failed for inner array " + std::to_string(i) +
               " of key 'rows'.\n";
    };
    auto entry = [](int i, int j) {
        return "Failed to duplicate string for inner array context" + kNoMemory +
               "[ERROR] context_set_array_of_arrays: Failed to duplicate value for item [" + std::to_string(i) +
               "][" + std::to_string(j) + "] of key 'rows'.\n";
    };
    w.sites = {{blocks, rolled_back},   {blocks, rolled_back},      {row(0), rolled_back}, {entry(0, 0), rolled_back},
               {entry(0, 1), rolled_back}, {row(1), rolled_back}, {entry(1, 0), rolled_back}};
    walk(w);

    // Both blocks are requested before either is tested: the first failing
    // still lets the second be asked for (and released).
    w.setup();
    const Outcome first_fails = run_with_failure(1, w.op);
    EXPECT_EQ(first_fails.calls, 2);
    w.clean_up();
}

// ---- Escaping ------------------------------------------------------------------

TEST(AllocFailures, HtmlEscapeOutputAndGrowth) {
    struct Case {
        const char *input;
        std::vector<std::string> errs;  // one per allocation, in order
    };
    const std::string first = "Failed to allocate memory for HTML escape output" + kNoMemory;
    const std::string growth = "Failed to reallocate memory for HTML escape output" + kNoMemory;
    const Case cases[] = {
        {"a<b", {first}},
        {"\"", {first, growth}},           // room 6, resized to 14
        {"'''", {first, growth}},          // room 16 holds two, the third needs 38
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        char *out = nullptr;
        Walk w;
        w.op = [&] { out = html_escape(c.input); };
        w.clean_up = [&] {
            std::free(out);
            out = nullptr;
        };
        for (const std::string &err : c.errs) w.sites.push_back({err, [&] { EXPECT_EQ(out, nullptr); }});
        walk(w);
    }
}

TEST(AllocFailures, HtmlEscapeOfNullFailsQuietly) {
    char *out = nullptr;
    Walk w;
    w.op = [&] { out = html_escape(nullptr); };
    w.clean_up = [&] { std::free(out); };
    w.sites = {{"", [&] { EXPECT_EQ(out, nullptr); }}};
    walk(w);
}

// ---- Render buffer growth --------------------------------------------------------

TEST(AllocFailures, AppendReleasesTheBufferWhenItCannotGrow) {
    const size_t baseline = fault::live_blocks();
    size_t length = 0;
    size_t capacity = 4096;
    char *buffer = static_cast<char *>(std::malloc(capacity));
    ASSERT_NE(buffer, nullptr);
    buffer[0] = '\0';
    const std::string text(4096, 'x');  // needed 4097, so the request is 8194
    const Outcome run = run_with_failure(1, [&] { append_to_buffer(&buffer, &length, &capacity, text.c_str()); });
    EXPECT_EQ(run.err, "Failed to reallocate buffer for template rendering" + kNoMemory +
                           "[ERROR] append_to_buffer: Reallocation failed (requested 8194 bytes).\n");
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(capacity, 0u);
    EXPECT_EQ(fault::live_blocks(), baseline);
    ++injected_paths;
}

// ---- Rendering -------------------------------------------------------------------

const std::string kInitialBuffer =
    "Failed to allocate initial buffer for template segment rendering" + kNoMemory +
    "[ERROR] render_template_segment: Failed to allocate initial 4096 bytes for rendered_buffer.\n";
const std::string kBodyCopy = "Failed to allocate memory for loop_inner_template" + kNoMemory +
                              "[ERROR] render_template_segment: Allocation failed for loop_inner_template.\n";

std::string growth(size_t requested) {
    return "Failed to reallocate buffer for template rendering" + kNoMemory +
           "[ERROR] append_to_buffer: Reallocation failed (requested " + std::to_string(requested) + " bytes).\n";
}

// A walk over one render of text against ctx. Each site gives the standard
// error and the output expected when its allocation fails; kNull for a null
// result.
constexpr const char *kNull = "<null>";

struct RenderCase {
    std::string text;
    std::string clean_output;
    std::vector<std::pair<std::string, std::string>> sites;
};

void walk_render(const RenderCase &c, const TemplateContext *ctx) {
    SCOPED_TRACE(c.text.substr(0, 60));
    char *out = nullptr;
    Walk w;
    w.op = [&] { out = render_template_segment(c.text.c_str(), ctx); };
    w.clean_up = [&] {
        std::free(out);
        out = nullptr;
    };
    for (const auto &[err, expected] : c.sites) {
        auto check = [&out, expected = expected] {
            if (expected == kNull) {
                EXPECT_EQ(out, nullptr);
            } else {
                ASSERT_NE(out, nullptr);
                EXPECT_EQ(std::string(out), expected);
            }
        };
        w.sites.push_back({err, check, expected == kNull ? 0u : 1u});
    }
    walk(w);

    run_with_failure(0, w.op);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), c.clean_output);
    w.clean_up();
}

class RenderAllocFailures : public ::testing::Test {
protected:
    void SetUp() override {
        static const char *const kItems[] = {"a<"};
        static const char *const kRow[] = {"1"};
        static const char *const *const kRows[] = {kRow};
        static const int kCounts[] = {1};
        ctx_ = new_context();
        context_set(&ctx_, "name", "x<y");
        context_set_string_array(&ctx_, "items", kItems, 1);
        context_set_array_of_arrays(&ctx_, "rows", kRows, 1, kCounts);
        site_.write("templates/part", "P{{name}}");
        site_.write("templates/page", "hello");
    }
    void TearDown() override { free_context(&ctx_); }

    TemplateContext ctx_{};
    parvel_test::TempDir site_;
};

// Literal text and variable tags are copied, split, looked up and escaped in
// place: a pass's only allocation is its buffer.
TEST_F(RenderAllocFailures, TextAndVariableTagsUseOnlyTheBuffer) {
    walk_render({"ab{{ name }}cd{{ items[0]|safe }}{{x[1}}", "abx&lt;ycda<{{x[1}}", {{kInitialBuffer, kNull}}},
                &ctx_);
}

TEST_F(RenderAllocFailures, LoopCopiesItsBodyOnce) {
    // Items render into the loop's own buffer, a row is bound without a copy,
    // and the body is copied once for all items.
    walk_render({"{{for x in items}}<{{x}}>{{endfor}}", "<a&lt;>", {{kInitialBuffer, kNull}, {kBodyCopy, kNull}}},
                &ctx_);
    walk_render({"{{for r in rows}}{{r[0]}}{{endfor}}", "1", {{kInitialBuffer, kNull}, {kBodyCopy, kNull}}}, &ctx_);
}

// A nested pass that fails adds nothing for its item; the loop goes on.
TEST_F(RenderAllocFailures, FailedItemAddsNothing) {
    InDirectory in_site(site_.path());
    const std::string name = "Failed to allocate memory for included filename" + kNoMemory +
                             "[ERROR] render_template_segment: Allocation failed for included_filename.\n";
    const std::string page = "Error allocating memory for template content" + kNoMemory +
                             "[ERROR] render_template: Failed to allocate 6 bytes for template content.\n"
                             "[WARNING] render_template_segment: Failed to render included template 'page'.\n";
    walk_render({"{{for x in items}}<{{x}}{{include \"page\"}}>{{endfor}}",
                 "<a&lt;hello>",
                 {{kInitialBuffer, kNull},
                  {kBodyCopy, kNull},
                  {name, ""},
                  {page, "<a&lt;<!-- Failed to include page -->>"},
                  {kInitialBuffer + "[WARNING] render_template_segment: Failed to render included template 'page'.\n",
                   "<a&lt;<!-- Failed to include page -->>"}}},
                &ctx_);
}

TEST_F(RenderAllocFailures, IncludeNameFileAndNestedPasses) {
    InDirectory in_site(site_.path());
    const std::string warning = "[WARNING] render_template_segment: Failed to render included template 'part'.\n";
    const std::string comment = "<!-- Failed to include part -->";
    walk_render({"{{include \"part\"}}",
                 "Px&lt;y",
                 {{kInitialBuffer, kNull},
                  {"Failed to allocate memory for included filename" + kNoMemory +
                       "[ERROR] render_template_segment: Allocation failed for included_filename.\n",
                   kNull},
                  {"Error allocating memory for template content" + kNoMemory +
                       "[ERROR] render_template: Failed to allocate 10 bytes for template content.\n" + warning,
                   comment},
                  {kInitialBuffer + warning, comment}}},
                &ctx_);
}

TEST_F(RenderAllocFailures, BufferGrowthEndsTheWholeRender) {
    // A literal run of 5000 bytes needs 5001, so the buffer asks for 10002.
    const std::string text(5000, 'z');
    walk_render({text, text, {{kInitialBuffer, kNull}, {growth(10002), kNull}}}, &ctx_);

    // An escaped value grows the buffer as the append of its escaped text
    // would: 4090 + 6 ("x&lt;y") + 1 needed, so 8194 requested.
    const std::string fill(4090, 'f');
    walk_render({fill + "{{name}}", fill + "x&lt;y", {{kInitialBuffer, kNull}, {growth(8194), kNull}}}, &ctx_);

    // Inside a loop body: the loop does not treat the lost buffer as a
    // skippable item.
    const std::string loop = "{{for x in items}}" + text + "{{endfor}}";
    walk_render({loop, text, {{kInitialBuffer, kNull}, {kBodyCopy, kNull}, {growth(10002), kNull}}}, &ctx_);
}

// Every render starts clean: a render whose buffer could not grow leaves
// nothing behind that turns the next render's failed include into a failure.
TEST_F(RenderAllocFailures, NextRenderAfterLostBufferStartsClean) {
    InDirectory in_site(site_.path());
    const std::string big(5000, 'z');
    char *out = nullptr;
    const Outcome lost = run_with_failure(2, [&] { out = render_template_segment(big.c_str(), &ctx_); });
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lost.err, growth(10002));
    const Outcome next = run_with_failure(0, [&] { out = render_template_segment("[{{include \"missing\"}}]", &ctx_); });
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "[<!-- Failed to include missing -->]");
    EXPECT_EQ(next.err, "Error opening template file: No such file or directory\n"
                        "[ERROR] render_template: Could not open template 'templates/missing'. No such file or "
                        "directory\n"
                        "[WARNING] render_template_segment: Failed to render included template 'missing'.\n");
    std::free(out);
}

TEST_F(RenderAllocFailures, RenderTemplateFileText) {
    InDirectory in_site(site_.path());
    char *out = nullptr;
    Walk w;
    w.op = [&] { out = render_template("page", &ctx_); };
    w.clean_up = [&] {
        std::free(out);
        out = nullptr;
    };
    auto is_null = [&] { EXPECT_EQ(out, nullptr); };
    w.sites = {{"Error allocating memory for template content" + kNoMemory +
                    "[ERROR] render_template: Failed to allocate 6 bytes for template content.\n",
                is_null},
               {kInitialBuffer, is_null}};
    walk(w);
}

// ---- Through the server ----------------------------------------------------------

TEST(AllocFailuresOverTheWire, FailedParseIsAnsweredWith400AndTheServerGoesOn) {
    const std::string parse_failed =
        "[ERROR] handle_client_connection: Could not parse request path. Sending 400 Bad Request.\n";
    const struct {
        long failing_call;
        std::string perror_line;
    } cases[] = {{1, "Failed to allocate memory for working URL copy" + kNoMemory},
                 {2, "Failed to allocate final requested path" + kNoMemory}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failing_call);
        parvel_test::TempDir root;
        const long failing_call = c.failing_call;
        parvel_test::ServerProcess server(root.path(), [failing_call] { fault::arm(failing_call); });
        ASSERT_TRUE(server.started());
        EXPECT_EQ(parvel_test::http_exchange(server.port(), "GET /x?a=1 HTTP/1.1\r\n\r\n"), parvel_test::kBadRequestAnswer);
        EXPECT_TRUE(server.wait_for_err(parse_failed));
        EXPECT_EQ(server.err(), c.perror_line + parse_failed);
        // The next request allocates normally.
        const std::string reply = parvel_test::http_exchange(server.port(), "GET /x HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
        ++injected_paths;
    }
}

// Tells how many failures this process injected (all of them when the whole
// binary runs at once).
class InjectionCount : public ::testing::Environment {
public:
    void TearDown() override { std::printf("allocation failures injected: %ld\n", injected_paths); }
};
const auto *const kInjectionCount = ::testing::AddGlobalTestEnvironment(new InjectionCount);

}  // namespace
