// Template engine timings: render_template (file read and rendered on every
// call), render_template with the template cache on (checked on every render,
// with its change notices read by each render as outside a server or by a
// serving loop, or once a second), and render_template_segment (text already in
// memory; includes still read their files), beside a mustache engine that
// parses and renders on every call and one whose template is parsed once, on
// equivalent templates under bench/site.
//
// Extra flags, read before the benchmark library's own:
//   --site DIR     the directory that holds templates/ and mustache/
//   --dump DIR     write each page as rendered by the library, then exit
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "counting_alloc.h"
#include "loop_watchers.h"
#include "parvel_internal.h"

#if __has_include(<kainjow/mustache.hpp>)
#include <kainjow/mustache.hpp>
#define HAVE_MUSTACHE 1
#else
#define HAVE_MUSTACHE 0
#endif

#ifndef BENCH_SITE_DIR
#define BENCH_SITE_DIR "site"
#endif

namespace {

constexpr int kTableRows = 100;  // MAX_ARRAY_ITEMS
constexpr int kTableColumns = 3;
constexpr int kChainDepth = 10;
// The cache's interval in its second setting: files looked at once a second.
constexpr int kCheckIntervalMs = 1000;

struct FreeDeleter {
    void operator()(char *text) const { std::free(text); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

std::string read_whole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The table's cells, shared by every engine: an ampersand and angle brackets
// in each name make every row go through the escaper.
struct TableData {
    std::vector<std::vector<std::string>> cells;
    TableData() {
        for (int row = 0; row < kTableRows; row++) {
            char price[32];
            std::snprintf(price, sizeof price, "%d.%02d", (row * 37) % 1000, (row * 13) % 100);
            cells.push_back({std::to_string(row + 1),
                             "Item " + std::to_string(row + 1) + " & Sons <ltd>", price});
        }
    }
};

const TableData &table_data() {
    static const TableData data;
    return data;
}

// One page of the engine table: its file (the same name under templates/,
// mustache/ and jinja/), the context it is rendered against, and the rows of
// that context's table.
struct Page {
    const char *label;  // the benchmark's name after the slash
    const char *file;
    const char *kind;   // small, table or chain
    int rows;
};
constexpr Page kPages[] = {
    {"small", "small.html", "small", 0},    {"table10", "table.html", "table", 10},
    {"table", "table.html", "table", 100}, {"page", "page.html", "table", kTableRows},
    {"chain", "chain0.html", "chain", 0},
};

// Owns a filled TemplateContext for one page.
class PageContext {
public:
    explicit PageContext(const Page &page) : ctx_(new_context()) {
        const std::string_view kind = page.kind;
        if (kind == "small") {
            context_set(&ctx_, "title", "Welcome");
            context_set(&ctx_, "name", "Ann & Bob");
            context_set(&ctx_, "message", "<em>hi</em>");
            context_set(&ctx_, "count", "3");
            context_set(&ctx_, "sender", "<admin>");
        } else if (kind == "chain") {
            context_set(&ctx_, "title", "Level");
            context_set(&ctx_, "name", "Ann & Bob");
        } else {
            context_set(&ctx_, "title", "Parvel bench table");
            context_set(&ctx_, "note", (std::to_string(page.rows) + " rows").c_str());
            set_rows(page.rows);
        }
    }
    ~PageContext() { free_context(&ctx_); }
    PageContext(const PageContext &) = delete;
    PageContext &operator=(const PageContext &) = delete;
    const TemplateContext *get() const { return &ctx_; }

private:
    void set_rows(int count) {
        const std::vector<std::vector<std::string>> cells(table_data().cells.begin(),
                                                          table_data().cells.begin() + count);
        std::vector<std::vector<const char *>> rows;
        std::vector<const char *const *> row_pointers;
        std::vector<int> lengths;
        for (const auto &row : cells) {
            rows.emplace_back();
            for (const auto &cell : row) rows.back().push_back(cell.c_str());
        }
        for (const auto &row : rows) {
            row_pointers.push_back(row.data());
            lengths.push_back(kTableColumns);
        }
        context_set_array_of_arrays(&ctx_, "rows", row_pointers.data(), count, lengths.data());
    }
    TemplateContext ctx_;
};

// Allocator calls of one render, counted outside the timed loop so that the
// timings carry no bookkeeping.
template <typename Render>
void report_allocations(benchmark::State &state, Render render) {
    if (!counting_alloc_enabled()) return;
    const std::size_t before = counting_alloc_totals().calls;
    counting_alloc_set_active(1);
    render();
    counting_alloc_set_active(0);
    state.counters["allocs"] =
        static_cast<double>(counting_alloc_totals().calls - before);
}

void render_template_bench(benchmark::State &state, Page page) {
    PageContext ctx(page);
    const std::string file = page.file;
    std::size_t bytes = 0;
    for (auto _ : state) {
        HeapText out(render_template(file.c_str(), ctx.get()));
        if (!out) {
            state.SkipWithError("render_template returned null");
            break;
        }
        bytes = std::strlen(out.get());
        benchmark::DoNotOptimize(out.get());
    }
    report_allocations(state, [&] { HeapText(render_template(file.c_str(), ctx.get())); });
    state.counters["bytes"] = static_cast<double>(bytes);
}

// The same with the template cache on for the benchmark's runs only (the
// first render of a run reads the files).
void render_cached_bench(benchmark::State &state, Page page, int check_interval_ms) {
    parvel_set_template_cache(true, check_interval_ms);
    render_template_bench(state, page);
    parvel_set_template_cache(false, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
}

// Checked on every render as in a server: a serving loop's readiness set
// has the cache's change notices, so a render reads none of them itself.
// Run after the benchmarks without a loop (the set stays for the process).
void render_cached_in_loop_bench(benchmark::State &state, Page page) {
    static const int loop_set = epoll_create1(EPOLL_CLOEXEC);
    parvel::join_loop_watchers(loop_set);
    render_cached_bench(state, page, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
}

void render_segment_bench(benchmark::State &state, Page page) {
    PageContext ctx(page);
    const std::string text = read_whole(std::string("templates/") + page.file);
    for (auto _ : state) {
        HeapText out(render_template_segment(text.c_str(), ctx.get()));
        if (!out) {
            state.SkipWithError("render_template_segment returned null");
            break;
        }
        benchmark::DoNotOptimize(out.get());
    }
    report_allocations(state,
                       [&] { HeapText(render_template_segment(text.c_str(), ctx.get())); });
}

#if HAVE_MUSTACHE
namespace mst = kainjow::mustache;

mst::data mustache_data(const Page &page) {
    const std::string_view kind = page.kind;
    mst::data data;
    if (kind == "small") {
        data.set("title", "Welcome");
        data.set("name", "Ann & Bob");
        data.set("message", "<em>hi</em>");
        data.set("count", "3");
        data.set("sender", "<admin>");
        return data;
    }
    if (kind == "chain") {
        data.set("title", "Level");
        data.set("name", "Ann & Bob");
        for (int level = 1; level < kChainDepth; level++) {
            const std::string name = "chain" + std::to_string(level);
            const std::string text = read_whole("mustache/" + name + ".html");
            data.set(name, mst::partial([text] { return text; }));
        }
        return data;
    }
    data.set("title", "Parvel bench table");
    data.set("note", std::to_string(page.rows) + " rows");
    mst::data rows{mst::data::type::list};
    for (int i = 0; i < page.rows; i++) {
        const auto &cells = table_data().cells[static_cast<std::size_t>(i)];
        mst::data row;
        row.set("id", cells[0]);
        row.set("name", cells[1]);
        row.set("price", cells[2]);
        rows.push_back(row);
    }
    data.set("rows", rows);
    const std::string header = read_whole("mustache/header.html");
    const std::string footer = read_whole("mustache/footer.html");
    data.set("header", mst::partial([header] { return header; }));
    data.set("footer", mst::partial([footer] { return footer; }));
    return data;
}

std::string mustache_text(const std::string &file) {
    return read_whole("mustache/" + file);
}

void mustache_bench(benchmark::State &state, Page page) {
    const mst::data data = mustache_data(page);
    const std::string text = mustache_text(page.file);
    auto parse_and_render = [&] {
        mst::mustache tmpl{text};
        return tmpl.render(data);
    };
    for (auto _ : state) {
        std::string out = parse_and_render();
        benchmark::DoNotOptimize(out.data());
    }
    report_allocations(state, parse_and_render);
}

// The template parsed once, outside the timed loop: only rendering counts.
void mustache_parsed_once_bench(benchmark::State &state, Page page) {
    const mst::data data = mustache_data(page);
    mst::mustache tmpl{mustache_text(page.file)};
    auto render = [&] { return tmpl.render(data); };
    for (auto _ : state) {
        std::string out = render();
        benchmark::DoNotOptimize(out.data());
    }
    report_allocations(state, render);
}

std::string mustache_render_once(const Page &page) {
    mst::mustache tmpl{mustache_text(page.file)};
    if (!tmpl.is_valid()) return "invalid: " + tmpl.error_message();
    return tmpl.render(mustache_data(page));
}
#endif

std::string parvel_render_once(const Page &page) {
    PageContext ctx(page);
    HeapText out(render_template(page.file, ctx.get()));
    return out ? std::string(out.get()) : std::string();
}

// Each page as LABEL.html, for jinja_bench.py's comparison.
int dump_pages(const std::string &dir) {
    for (const auto &page : kPages) {
        std::ofstream(dir + "/" + page.label + ".html", std::ios::binary) << parvel_render_once(page);
    }
    return 0;
}

// Equal output is what makes the comparison fair; a mismatch is reported
// in the results rather than hidden.
void check_equivalence() {
    for (const auto &page : kPages) {
        const std::string parvel = parvel_render_once(page);
#if HAVE_MUSTACHE
        benchmark::AddCustomContext(std::string("same_output_mustache_") + page.label,
                                    parvel == mustache_render_once(page) ? "yes" : "no");
#endif
        parvel_set_template_cache(true, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
        const bool same_cached = parvel_render_once(page) == parvel && parvel_render_once(page) == parvel;
        parvel_set_template_cache(false, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
        benchmark::AddCustomContext(std::string("same_output_cached_") + page.label,
                                    same_cached ? "yes" : "no");
    }
    benchmark::AddCustomContext("have_mustache", HAVE_MUSTACHE ? "yes" : "no");
}

void register_benchmarks() {
    for (const auto &page : kPages) {
        const std::string label = page.label;
        benchmark::RegisterBenchmark(("parvel_render_template/" + label).c_str(),
                                     render_template_bench, page);
        benchmark::RegisterBenchmark(("parvel_render_cached/" + label).c_str(),
                                     render_cached_bench, page, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
        benchmark::RegisterBenchmark(("parvel_render_cached_interval/" + label).c_str(),
                                     render_cached_bench, page, kCheckIntervalMs);
        benchmark::RegisterBenchmark(("parvel_render_segment/" + label).c_str(),
                                     render_segment_bench, page);
#if HAVE_MUSTACHE
        benchmark::RegisterBenchmark(("mustache_parse_render/" + label).c_str(), mustache_bench,
                                     page);
        benchmark::RegisterBenchmark(("mustache_parsed_once/" + label).c_str(),
                                     mustache_parsed_once_bench, page);
#endif
    }
    for (const auto &page : kPages) {
        benchmark::RegisterBenchmark((std::string("parvel_render_cached_in_loop/") + page.label).c_str(),
                                     render_cached_in_loop_bench, page);
    }
}

// Takes our own flags out of argv, leaving the benchmark library's.
struct Options {
    std::string site = BENCH_SITE_DIR;
    std::string dump;
};

Options take_options(int &argc, char **argv) {
    Options options;
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        if ((arg == "--site" || arg == "--dump") && i + 1 < argc) {
            (arg == "--site" ? options.site : options.dump) = argv[++i];
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return options;
}

}  // namespace

int main(int argc, char **argv) {
    counting_alloc_set_active(0);
    const Options options = take_options(argc, argv);
    if (::chdir(options.site.c_str()) != 0) {
        std::perror(options.site.c_str());
        return 1;
    }
    if (!options.dump.empty()) return dump_pages(options.dump);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    check_equivalence();
    register_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
