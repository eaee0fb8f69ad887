// Template engine timings: render_template (file read and rendered on every
// call) and render_template_segment (text already in memory; includes still
// read their files), beside a mustache engine that parses and renders on
// every call, on equivalent templates under bench/site.
//
// Extra flags, read before the benchmark library's own:
//   --site DIR     the directory that holds templates/ and mustache/
//   --dump DIR     write each page as rendered by the library, then exit
#include <benchmark/benchmark.h>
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

// Owns a filled TemplateContext for one page.
class PageContext {
public:
    explicit PageContext(std::string_view page) : ctx_(new_context()) {
        if (page == "small") {
            context_set(&ctx_, "title", "Welcome");
            context_set(&ctx_, "name", "Ann & Bob");
            context_set(&ctx_, "message", "<em>hi</em>");
            context_set(&ctx_, "count", "3");
            context_set(&ctx_, "sender", "<admin>");
        } else if (page == "chain") {
            context_set(&ctx_, "title", "Level");
            context_set(&ctx_, "name", "Ann & Bob");
        } else {
            context_set(&ctx_, "title", "Parvel bench table");
            context_set(&ctx_, "note", "100 rows");
            set_rows();
        }
    }
    ~PageContext() { free_context(&ctx_); }
    PageContext(const PageContext &) = delete;
    PageContext &operator=(const PageContext &) = delete;
    const TemplateContext *get() const { return &ctx_; }

private:
    void set_rows() {
        const auto &cells = table_data().cells;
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
        context_set_array_of_arrays(&ctx_, "rows", row_pointers.data(), kTableRows,
                                    lengths.data());
    }
    TemplateContext ctx_;
};

struct Page {
    const char *name;  // also the file name without .html
};
constexpr Page kPages[] = {{"small"}, {"table"}, {"page"}, {"chain0"}};

std::string context_kind(std::string_view page) {
    if (page.rfind("chain", 0) == 0) return "chain";
    return std::string(page);
}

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

void render_template_bench(benchmark::State &state, std::string file, std::string kind) {
    PageContext ctx(kind);
    std::size_t bytes = 0;
    for (auto _ : state) {
        HeapText page(render_template(file.c_str(), ctx.get()));
        if (!page) {
            state.SkipWithError("render_template returned null");
            break;
        }
        bytes = std::strlen(page.get());
        benchmark::DoNotOptimize(page.get());
    }
    report_allocations(state, [&] { HeapText(render_template(file.c_str(), ctx.get())); });
    state.counters["bytes"] = static_cast<double>(bytes);
}

void render_segment_bench(benchmark::State &state, std::string file, std::string kind) {
    PageContext ctx(kind);
    const std::string text = read_whole("templates/" + file);
    for (auto _ : state) {
        HeapText page(render_template_segment(text.c_str(), ctx.get()));
        if (!page) {
            state.SkipWithError("render_template_segment returned null");
            break;
        }
        benchmark::DoNotOptimize(page.get());
    }
    report_allocations(state,
                       [&] { HeapText(render_template_segment(text.c_str(), ctx.get())); });
}

#if HAVE_MUSTACHE
namespace mst = kainjow::mustache;

mst::data mustache_data(std::string_view kind) {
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
    data.set("note", "100 rows");
    mst::data rows{mst::data::type::list};
    for (const auto &cells : table_data().cells) {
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

void mustache_bench(benchmark::State &state, std::string file, std::string kind) {
    const mst::data data = mustache_data(kind);
    const std::string text = mustache_text(file);
    auto parse_and_render = [&] {
        mst::mustache tmpl{text};
        return tmpl.render(data);
    };
    for (auto _ : state) {
        std::string page = parse_and_render();
        benchmark::DoNotOptimize(page.data());
    }
    report_allocations(state, parse_and_render);
}

std::string mustache_render_once(const std::string &file, std::string_view kind) {
    mst::mustache tmpl{mustache_text(file)};
    if (!tmpl.is_valid()) return "invalid: " + tmpl.error_message();
    return tmpl.render(mustache_data(kind));
}
#endif

std::string parvel_render_once(const std::string &file, std::string_view kind) {
    PageContext ctx(kind);
    HeapText page(render_template(file.c_str(), ctx.get()));
    return page ? std::string(page.get()) : std::string();
}

int dump_pages(const std::string &dir) {
    for (const auto &page : kPages) {
        const std::string file = std::string(page.name) + ".html";
        std::ofstream(dir + "/" + file, std::ios::binary)
            << parvel_render_once(file, context_kind(page.name));
    }
    return 0;
}

// Equal output is what makes the comparison fair; a mismatch is reported
// in the results rather than hidden.
void check_equivalence() {
#if HAVE_MUSTACHE
    for (const auto &page : kPages) {
        const std::string file = std::string(page.name) + ".html";
        const bool same = parvel_render_once(file, context_kind(page.name)) ==
                          mustache_render_once(file, context_kind(page.name));
        benchmark::AddCustomContext(std::string("same_output_mustache_") + page.name,
                                    same ? "yes" : "no");
    }
#endif
    benchmark::AddCustomContext("have_mustache", HAVE_MUSTACHE ? "yes" : "no");
}

void register_benchmarks() {
    for (const auto &page : kPages) {
        const std::string file = std::string(page.name) + ".html";
        const std::string kind = context_kind(page.name);
        const std::string label = kind;
        benchmark::RegisterBenchmark(("parvel_render_template/" + label).c_str(),
                                     render_template_bench, file, kind);
        benchmark::RegisterBenchmark(("parvel_render_segment/" + label).c_str(),
                                     render_segment_bench, file, kind);
#if HAVE_MUSTACHE
        benchmark::RegisterBenchmark(("mustache_parse_render/" + label).c_str(), mustache_bench,
                                     file, kind);
#endif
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
