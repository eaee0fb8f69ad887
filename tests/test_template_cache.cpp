// The template cache: a file read once and rendered from its pieces until it
// changes, its checks (every render, or once per interval), files changed,
// removed or made unreadable, the bound of 64 files, and the same pages and
// lines as renders without the cache. The link wraps open() and stat(), so a
// test counts the calls a render makes on the files under templates/, and the
// kernel's watches (inotify_init1, inotify_add_watch), so a test can have them
// refused: every behaviour runs with the files watched and with them checked
// with stat. A server in a child process shows the serving loop reading the
// change notices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "parvel_internal.h"
#include "render_capture.h"
#include "test_support.h"

using parvel_test::capture_stderr;
using parvel_test::key_not_found_line;
using parvel_test::render_file;
using parvel_test::Rendered;
using parvel_test::ScopedChdir;
using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

struct Calls {
    int opens = 0;
    int stats = 0;
};
Calls template_calls;

// The error the wraps give instead of an instance or a watch; 0: none.
int refused_instance = 0;
int refused_watch = 0;

bool names_a_template(const char *path) { return std::strncmp(path, "templates/", 10) == 0; }

}  // namespace

extern "C" {

int __real_open(const char *path, int flags, ...);
int __real_stat(const char *path, struct stat *st);
int __real_inotify_init1(int flags);
int __real_inotify_add_watch(int fd, const char *path, uint32_t mask);

int __wrap_open(const char *path, int flags, ...) {
    int mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, int);
        va_end(args);
    }
    if (names_a_template(path)) ++template_calls.opens;
    return __real_open(path, flags, mode);
}

int __wrap_stat(const char *path, struct stat *st) {
    if (names_a_template(path)) ++template_calls.stats;
    return __real_stat(path, st);
}

int __wrap_inotify_init1(int flags) {
    if (refused_instance == 0) return __real_inotify_init1(flags);
    errno = refused_instance;
    return -1;
}

int __wrap_inotify_add_watch(int fd, const char *path, uint32_t mask) {
    if (refused_watch == 0) return __real_inotify_add_watch(fd, path, mask);
    errno = refused_watch;
    return -1;
}

}  // extern "C"

namespace {

constexpr int kHourMs = 3600 * 1000;

std::string open_failure(const std::string &path, const std::string &reason) {
    return "Error opening template file: " + reason + "\n[ERROR] render_template: Could not open template '" + path +
           "'. " + reason + "\n";
}
std::string include_failed(const std::string &name) {
    return "[WARNING] render_template_segment: Failed to render included template '" + name + "'.\n";
}

// name = Tom & Jerry, items = one, two, three; the working directory is a
// temporary one; the cache is off again after every test, holding nothing.
// Watched, a check makes no stat; with the watches refused (as a full watch
// table refuses them, but silently) a check makes the stat that the counts
// of the tests give.
class TemplateWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        refused_watch = watched ? 0 : EACCES;
        context_set(&ctx, "name", "Tom & Jerry");
        const char *items[] = {"one", "two", "three"};
        context_set_string_array(&ctx, "items", items, 3);
    }
    void TearDown() override {
        parvel_set_template_cache(false, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
        refused_watch = refused_instance = 0;
        free_context(&ctx);
    }

    // Writes templates/name and sets its modification time seconds_ago in
    // the past: a file the cache keeps without reading it again.
    void write_old(const std::string &name, const std::string &text, int seconds_ago = 3600) {
        dir.write("templates/" + name, text);
        set_modified(name, std::time(nullptr) - seconds_ago);
    }
    void set_modified(const std::string &name, time_t when) {
        const timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, ("templates/" + name).c_str(), times, 0), 0) << name;
    }

    // A render and the calls it made on the files under templates/.
    Rendered render_counted(const char *name, Calls &calls) {
        template_calls = {};
        Rendered r = render_file(name, &ctx);
        calls = template_calls;
        return r;
    }
    void expect_page(const char *name, const std::string &out, int opens, int stats) {
        SCOPED_TRACE(name);
        Calls calls;
        const Rendered r = render_counted(name, calls);
        ASSERT_FALSE(r.null);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(calls.opens, opens) << "opens";
        EXPECT_EQ(calls.stats, watched ? 0 : stats) << "stats";
    }

    bool watched = true;
    TemplateContext ctx = new_context();
    TempDir dir;
    ScopedChdir cd{dir.path()};
};

class TemplateCacheTest : public TemplateWatchTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        watched = GetParam();
        TemplateWatchTest::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Checks, TemplateCacheTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Watched" : "WithStat"; });

// A file included in every item of a loop is read, or looked at, once per render.
TEST_P(TemplateCacheTest, FilesAreReadOnceAndLookedAtOnceInEveryRender) {
    write_old("page.html", "<h1>{{name}}</h1><ul>{{for x in items}}{{include \"item.html\"}}{{endfor}}</ul>");
    write_old("item.html", "<li>{{x}}</li>");
    const std::string page = "<h1>Tom &amp; Jerry</h1><ul><li>one</li><li>two</li><li>three</li></ul>";
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    expect_page("page.html", page, 2, 0);
    for (int i = 0; i < 3; ++i) expect_page("page.html", page, 0, 2);
}

TEST_P(TemplateCacheTest, ChangesOfTheSameSizeOrOfANewSizeAreSeenAtTheNextRender) {
    write_old("page.html", "one {{name}}{{include \"part\"}}");
    write_old("part", "[a]");
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    expect_page("page.html", "one Tom &amp; Jerry[a]", 2, 0);

    // The same size, and a modification time that is still old but another.
    dir.write("templates/page.html", "two {{name}}{{include \"part\"}}");
    set_modified("page.html", std::time(nullptr) - 1800);
    expect_page("page.html", "two Tom &amp; Jerry[a]", 1, 2);
    expect_page("page.html", "two Tom &amp; Jerry[a]", 0, 2);

    // A new size, the included file this time, with the modification time it had.
    struct stat before {};
    ASSERT_EQ(stat("templates/part", &before), 0);
    dir.write("templates/part", "[{{items[2]}}]");
    set_modified("part", before.st_mtim.tv_sec);
    expect_page("page.html", "two Tom &amp; Jerry[three]", 1, 2);
    expect_page("page.html", "two Tom &amp; Jerry[three]", 0, 2);
}

TEST_P(TemplateCacheTest, AFileReplacedByAnotherOfTheSameSizeAndModificationTimeIsSeen) {
    write_old("page.html", "first");
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    expect_page("page.html", "first", 1, 0);
    struct stat old {};
    ASSERT_EQ(stat("templates/page.html", &old), 0);
    dir.write("templates/next.html", "other");
    const timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, "templates/next.html", times, 0), 0);
    ASSERT_EQ(rename("templates/next.html", "templates/page.html"), 0);
    expect_page("page.html", "other", 1, 1);
}

// Gone, a directory in its place, a link to nothing: the render gives what
// an uncached read gives, and the file renders again once it is back.
TEST_P(TemplateCacheTest, RemovedOrUnreadableFilesGiveTheLinesOfAnUncachedRead) {
    write_old("page.html", "page {{include \"part\"}}");
    write_old("part", "P");
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    expect_page("page.html", "page P", 2, 0);

    ASSERT_EQ(unlink("templates/part"), 0);
    Rendered r = render_file("page.html", &ctx);
    EXPECT_EQ(r.out, "page <!-- Failed to include part -->");
    EXPECT_EQ(r.err, open_failure("templates/part", "No such file or directory") + include_failed("part"));

    dir.mkdir("templates/part");
    r = render_file("page.html", &ctx);
    EXPECT_EQ(r.out, "page <!-- Failed to include part -->");
    EXPECT_EQ(r.err, open_failure("templates/part", "Is a directory") + include_failed("part"));
    ASSERT_EQ(rmdir("templates/part"), 0);

    ASSERT_EQ(symlink("nowhere", "templates/part"), 0);
    r = render_file("page.html", &ctx);
    EXPECT_EQ(r.err, open_failure("templates/part", "No such file or directory") + include_failed("part"));
    ASSERT_EQ(unlink("templates/part"), 0);

    ASSERT_EQ(unlink("templates/page.html"), 0);
    r = render_file("page.html", &ctx);
    EXPECT_TRUE(r.null);
    EXPECT_EQ(r.err, open_failure("templates/page.html", "No such file or directory"));

    write_old("page.html", "back {{include \"part\"}}");
    write_old("part", "again");
    expect_page("page.html", "back again", 2, 0);
    expect_page("page.html", "back again", 0, 2);
}

// Checked with stat, a file modified within the last 2 s may change again
// without its times showing it, so it is read on every render until a read
// finds it older. Watched, it is kept at once: its watch tells a change
// whatever the times say (the second test).
TEST_P(TemplateCacheTest, RecentlyModifiedFilesAreReadAgainUntilTheyAreOlder) {
    dir.write("templates/page.html", "fresh");
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    expect_page("page.html", "fresh", 1, 0);
    expect_page("page.html", "fresh", watched ? 0 : 1, 0);
    set_modified("page.html", std::time(nullptr) - 60);
    expect_page("page.html", "fresh", 1, 0);
    expect_page("page.html", "fresh", 0, 1);
}

TEST_F(TemplateWatchTest, AWatchedFileRewrittenWithTheSameSizeAndTimesIsSeen) {
    dir.write("templates/page.html", "aaaa {{name}}");
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    expect_page("page.html", "aaaa Tom &amp; Jerry", 1, 0);
    expect_page("page.html", "aaaa Tom &amp; Jerry", 0, 0);
    struct stat before {};
    ASSERT_EQ(stat("templates/page.html", &before), 0);
    dir.write("templates/page.html", "bbbb {{name}}");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, "templates/page.html", times, 0), 0);
    expect_page("page.html", "bbbb Tom &amp; Jerry", 1, 0);
    expect_page("page.html", "bbbb Tom &amp; Jerry", 0, 0);
}

// No instance, or a watch refused for want of room: the files are checked
// with stat, with one line each time the cache is turned on.
TEST_F(TemplateWatchTest, RefusedNoticesLeaveTheStatChecksWithOneLine) {
    write_old("page.html", "P{{include \"part\"}}");
    write_old("part", "Q");
    const struct {
        int *refused;
        int error;
        std::string reason;
    } cases[] = {{&refused_instance, EMFILE, "Too many open files"},
                 {&refused_watch, ENOSPC, "No space left on device"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        *c.refused = c.error;
        watched = false;
        for (int turned_on = 0; turned_on < 2; ++turned_on) {
            parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
            Calls calls;
            const Rendered first = render_counted("page.html", calls);
            EXPECT_EQ(first.out, "PQ");
            EXPECT_EQ(first.err, "[WARNING] watch_path: Template files are checked with stat: the kernel gives no "
                                 "change notices (" + c.reason + ").\n");
            EXPECT_EQ(calls.opens, 2);
            expect_page("page.html", "PQ", 0, 2);
            parvel_set_template_cache(false, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
        }
        *c.refused = 0;
    }
}

// A symbolic link on the way: its target's directory is not watched, so the
// file is checked with stat.
TEST_F(TemplateWatchTest, AFileReachedThroughASymbolicLinkIsCheckedWithStat) {
    write_old("real.html", "real");
    ASSERT_EQ(symlink("real.html", "templates/link.html"), 0);
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    expect_page("link.html", "real", 1, 0);
    watched = false;
    expect_page("link.html", "real", 0, 1);
    write_old("real.html", "new!", 1800);
    expect_page("link.html", "new!", 1, 1);
}

TEST_P(TemplateCacheTest, WithAnIntervalFilesAreLookedAtOnlyOncePerInterval) {
    write_old("page.html", "old {{name}}");
    parvel_set_template_cache(true, kHourMs);
    expect_page("page.html", "old Tom &amp; Jerry", 1, 0);
    write_old("page.html", "new text {{name}}");
    expect_page("page.html", "old Tom &amp; Jerry", 0, 0);
    // A new interval keeps what the cache holds; a short one has passed soon
    // (but not between two renders in a row, even under a slow tool).
    constexpr int kShortMs = 500;
    parvel_set_template_cache(true, kShortMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(kShortMs + 100));
    expect_page("page.html", "new text Tom &amp; Jerry", 1, 1);
    expect_page("page.html", "new text Tom &amp; Jerry", 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(kShortMs + 100));
    expect_page("page.html", "new text Tom &amp; Jerry", 0, 1);
}

TEST_P(TemplateCacheTest, AFullCacheDropsTheFileUsedLongestAgo) {
    constexpr int kFiles = PARVEL_TEMPLATE_CACHE_FILES;
    static_assert(kFiles == 64);
    auto name = [](int i) { return "f" + std::to_string(i); };
    for (int i = 0; i <= kFiles; ++i) write_old(name(i), "<" + std::to_string(i) + ">");
    parvel_set_template_cache(true, kHourMs);
    for (int i = 0; i < kFiles; ++i) expect_page(name(i).c_str(), "<" + std::to_string(i) + ">", 1, 0);
    // f0 is used again, so f1 is now the one used longest ago.
    expect_page("f0", "<0>", 0, 0);
    expect_page(name(kFiles).c_str(), "<64>", 1, 0);
    expect_page("f0", "<0>", 0, 0);
    expect_page("f2", "<2>", 0, 0);
    expect_page("f1", "<1>", 1, 0);  // dropped: read again, and f3 goes
    expect_page("f3", "<3>", 1, 0);
    expect_page(name(kFiles).c_str(), "<64>", 0, 0);
}

// A render holds what it walks: a page that includes more files than the
// cache holds drops itself from the cache while it is being rendered.
TEST_P(TemplateCacheTest, APageDroppedWhileItRendersIsRenderedWhole) {
    std::string text, expected;
    for (int i = 0; i < 70; ++i) {
        write_old("p" + std::to_string(i), std::to_string(i) + ",");
        text += "{{include \"p" + std::to_string(i) + "\"}}";
        expected += std::to_string(i) + ",";
    }
    write_old("wide.html", text + "{{name}}");
    expected += "Tom &amp; Jerry";
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    expect_page("wide.html", expected, 71, 0);
    // Each file is dropped before it is used again: every one is read again.
    expect_page("wide.html", expected, 71, 0);
}

// Up to 256 KiB a file is kept; one of more pieces than the cache scans
// into (8192) is kept as its text, which renders the same.
TEST_P(TemplateCacheTest, LargeFilesAreNotKept) {
    const std::string big(256 * 1024 + 1, 'b');
    write_old("big", big);
    write_old("edge", big.substr(1));
    std::string tags, tags_out;
    for (int i = 0; i < 5000; ++i) {
        tags += "{{name}}|";
        tags_out += "Tom &amp; Jerry|";
    }
    write_old("tags", tags);
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    expect_page("big", big, 1, 0);
    expect_page("big", big, 1, 0);
    expect_page("edge", big.substr(1), 1, 0);
    expect_page("edge", big.substr(1), 0, 1);
    expect_page("tags", tags_out, 1, 0);
    expect_page("tags", tags_out, 0, 1);
}

TEST_P(TemplateCacheTest, OffTheRendersMakeTheCallsOfAnUncachedReadAndTurningItOffDropsEverything) {
    write_old("page.html", "P");
    expect_page("page.html", "P", 1, 0);
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    expect_page("page.html", "P", 1, 0);
    expect_page("page.html", "P", 0, 1);
    parvel_set_template_cache(false, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    expect_page("page.html", "P", 1, 0);
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    expect_page("page.html", "P", 1, 0);
}

TEST_P(TemplateCacheTest, ANegativeIntervalIsRefusedAndTheSettingKept) {
    write_old("page.html", "old");
    parvel_set_template_cache(true, kHourMs);
    expect_page("page.html", "old", 1, 0);
    EXPECT_EQ(capture_stderr([] { parvel_set_template_cache(true, -1); }),
              "[ERROR] parvel_set_template_cache: Refused check interval -1 ms: not 0 or more.\n");
    EXPECT_EQ(capture_stderr([] { parvel_set_template_cache(false, -5); }),
              "[ERROR] parvel_set_template_cache: Refused check interval -5 ms: not 0 or more.\n");
    write_old("page.html", "new!");
    expect_page("page.html", "old", 0, 0);
}

// The file tests of the renderer, with the cache off, then on (a first
// render reads the files, a second renders what the cache holds): the same
// page and the same lines every time.
TEST_P(TemplateCacheTest, FileRendersGiveTheSameBytesAndLinesWithAndWithoutTheCache) {
    const std::string kept(245, 'n');
    std::string large, large_out;
    for (int i = 0; i < 2000; ++i) {
        large += "<li>{{name}} {{items[" + std::to_string(i % 3) + "]}}</li>\n";
        large_out += std::string("<li>Tom &amp; Jerry ") + (i % 3 == 0 ? "one" : i % 3 == 1 ? "two" : "three") +
                     "</li>\n";
    }
    write_old("empty.html", "");
    write_old("nul.html", std::string("before\0after {{name}}", 21));
    write_old(kept, "cut {{name}}");
    write_old("big.html", large);
    write_old("head.html", "<head>{{name|safe}}</head>");
    write_old("partials/item.html", "<{{x}}>");
    write_old("layout.html",
              "{{include \"head.html\"}}{{if items}}{{for x in items}}{{include \"partials/item.html\"}}{{endfor}}"
              "{{else}}none{{endif}}{{include \"missing\"}}{{ nothing }}");
    for (int i = 0; i < 33; ++i)
        write_old("level" + std::to_string(i), std::to_string(i) + "{{include \"level" + std::to_string(i + 1) + "\"}}");
    write_old("level33", "end");
    write_old("self.html", "A{{include \"self.html\"}}B");
    dir.mkdir("templates/folder");

    std::string digits;
    for (int i = 0; i < 33; ++i) digits += std::to_string(i);
    const std::string depth_limit =
        "[ERROR] render_template_segment: Include depth limit (32) reached for 'level33'.\n" + include_failed("level33");
    const std::string self_limit =
        "[ERROR] render_template_segment: Include depth limit (32) reached for 'self.html'.\n" +
        include_failed("self.html");
    const struct {
        std::string name;
        bool null;
        std::string out;
        std::string err;
    } cases[] = {
        {"empty.html", false, "", ""},
        {"nul.html", false, "before", ""},
        {kept + ".extra", false, "cut Tom &amp; Jerry", ""},
        {"big.html", false, large_out, ""},
        {"layout.html", false,
         "<head>Tom & Jerry</head><one><two><three><!-- Failed to include missing -->{{nothing}}",
         open_failure("templates/missing", "No such file or directory") + include_failed("missing") +
             key_not_found_line("nothing")},
        {"level0", false, digits + "<!-- Failed to include level33 -->", depth_limit},
        {"level1", false, digits.substr(1) + "end", ""},
        {"self.html", false, std::string(33, 'A') + "<!-- Failed to include self.html -->" + std::string(33, 'B'),
         self_limit},
        {"missing.html", true, "", open_failure("templates/missing.html", "No such file or directory")},
        {"folder", true, "", open_failure("templates/folder", "Is a directory")},
    };
    for (const bool cached : {false, true, true}) {
        parvel_set_template_cache(cached, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name.substr(0, 20) + (cached ? ", cached" : ", uncached"));
            const Rendered r = render_file(c.name.c_str(), &ctx);
            EXPECT_EQ(r.null, c.null);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// In a text rendered from memory the files it includes come from the cache.
TEST_P(TemplateCacheTest, IncludesOfATextInMemoryComeFromTheCache) {
    write_old("part", "<{{name}}>");
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    for (const int opens : {1, 0}) {
        template_calls = {};
        const Rendered r = parvel_test::render_text("[{{include \"part\"}}]", &ctx);
        EXPECT_EQ(r.out, "[<Tom &amp; Jerry>]");
        EXPECT_EQ(template_calls.opens, opens);
    }
}

// ---- With the serving loop ---------------------------------------------------

// page.html rendered in the server child, with the calls its render made on
// the files under templates/ after the page.
void counted_page(UrlParams *) {
    template_calls = {};
    TemplateContext page_ctx = new_context();
    char *page = render_template("page.html", &page_ctx);
    const std::string body = std::string(page != nullptr ? page : "(null)") + "|opens=" +
                             std::to_string(template_calls.opens) + " stats=" + std::to_string(template_calls.stats);
    send_response(body.c_str());
    std::free(page);
    free_context(&page_ctx);
}

void serve_counted_page() {
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    set_handler("/page", counted_page);
}

struct Served {
    std::string body, err;
};

Served get_page(const ServerProcess &server) {
    const ServerProcess::Exchange exchange = server.exchange("GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const size_t head_end = exchange.reply.find("\r\n\r\n");
    return {head_end == std::string::npos ? exchange.reply : exchange.reply.substr(head_end + 4), exchange.err};
}

// Each change is made before the next request is sent; the loop reads the
// notices that came before a request ahead of serving it.
TEST_F(TemplateWatchTest, WithTheLoopRunningAChangedFileIsServedNewAtTheNextRequest) {
    write_old("page.html", "v1 {{include \"part\"}}");
    write_old("part", "[p]");
    ServerProcess server(dir.path(), serve_counted_page);
    ASSERT_TRUE(server.started());
    const struct {
        const char *change;
        std::function<void()> make;
        std::string body;
        std::string err;
    } steps[] = {
        {"first", [] {}, "v1 [p]|opens=2 stats=0", ""},
        {"unchanged", [] {}, "v1 [p]|opens=0 stats=0", ""},
        {"written in place", [&] { dir.write("templates/part", "[q]"); }, "v1 [q]|opens=1 stats=0", ""},
        {"unchanged again", [] {}, "v1 [q]|opens=0 stats=0", ""},
        {"replaced by rename",
         [&] {
             dir.write("templates/page.html.new", "v2 {{include \"part\"}}");
             ASSERT_EQ(rename("templates/page.html.new", "templates/page.html"), 0);
         },
         "v2 [q]|opens=1 stats=0", ""},
        {"removed", [] { ASSERT_EQ(unlink("templates/part"), 0); },
         "v2 <!-- Failed to include part -->|opens=1 stats=0",
         open_failure("templates/part", "No such file or directory") + include_failed("part")},
        {"back", [&] { dir.write("templates/part", "[r]"); }, "v2 [r]|opens=1 stats=0", ""},
        {"kept", [] {}, "v2 [r]|opens=0 stats=0", ""},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.change);
        step.make();
        const Served served = get_page(server);
        EXPECT_EQ(served.body, step.body);
        EXPECT_EQ(served.err, step.err);
    }
    EXPECT_TRUE(server.alive());
}

TEST_F(TemplateWatchTest, WithTheLoopRunningAndTheWatchesRefusedFilesAreCheckedWithStat) {
    write_old("page.html", "v1 {{include \"part\"}}");
    write_old("part", "[p]");
    refused_watch = EACCES;  // the child inherits it
    ServerProcess server(dir.path(), serve_counted_page);
    ASSERT_TRUE(server.started());
    EXPECT_EQ(get_page(server).body, "v1 [p]|opens=2 stats=0");
    EXPECT_EQ(get_page(server).body, "v1 [p]|opens=0 stats=2");
    write_old("part", "[q]", 1800);
    EXPECT_EQ(get_page(server).body, "v1 [q]|opens=1 stats=2");
}

}  // namespace
