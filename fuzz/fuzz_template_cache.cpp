// Fuzzes the template cache's renders: a text scanned once into all of its
// pieces must render to the page that scanning it as it renders gives, and a
// template file must render the same with the cache off, with the cache on
// when it is read, and from what the cache then holds. The text is also a
// file under templates/, which may include the site's files but never itself:
// its name holds a quotation mark, which no include tag can name (a file that
// includes itself twice would render 2^32 times before the depth limit).
#include "fuzz_common.h"
#include "loop_model.h"
#include "parvel.h"
#include "parvel_internal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

namespace {

constexpr size_t kMaxTextBytes = 1 << 13;
constexpr const char *kFile = "fuzzed\"text";
constexpr const char *kPath = "templates/fuzzed\"text";
// The files' modification times lie this far back, so that the cache keeps
// them: a file modified within the last 2 s is read again at every check.
constexpr time_t kAgeSeconds = 3600;

void set_modified(const char *path, time_t when, long nanoseconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {when, nanoseconds}};
    parvel_fuzz::check(utimensat(AT_FDCWD, path, times, 0) == 0, "utimensat", path);
}

struct Site {
    TemplateContext ctx = new_context();
    time_t old = 0;
    long writes = 0;
    Site() {
        parvel_fuzz::enter_site_directory();
        parvel_loop_model::fill_context(ctx);
        old = std::time(nullptr) - kAgeSeconds;
        for (const auto &[rel, text] : parvel_fuzz::site_files()) {
            if (rel.rfind("templates/", 0) == 0) set_modified(rel.c_str(), old, 0);
        }
    }
    // Each text gets modification times of its own, so that the cache sees
    // every new text as a change even when its size is the same.
    void write(const std::string &text) {
        std::ofstream(kPath, std::ios::binary | std::ios::trunc) << text;
        ++writes;
        set_modified(kPath, old, writes % 1000000000);
    }
};

std::string owned(char *page) {
    parvel_fuzz::check(page != nullptr, "render returned null without an allocation failure");
    std::string text = page;
    std::free(page);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Site site;
    const std::string text = parvel_fuzz::as_c_text(data, size, kMaxTextBytes);
    const std::string scanned = owned(render_template_segment(text.c_str(), &site.ctx));
    parvel_fuzz::check(owned(render_template_pieces(text.c_str(), &site.ctx)) == scanned,
                       "the text's pieces render another page than its scan", text);

    site.write(text);
    const std::string uncached = owned(render_template(kFile, &site.ctx));
    parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    const std::string read = owned(render_template(kFile, &site.ctx));
    const std::string held = owned(render_template(kFile, &site.ctx));
    // Off for the next input's uncached render; the files the cache held are dropped.
    parvel_set_template_cache(false, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
    parvel_fuzz::check(read == uncached, "the cache's first render differs from an uncached one", text);
    parvel_fuzz::check(held == uncached, "a render from the cache differs from an uncached one", text);
    return 0;
}
