// Bookshelf, the Parvel demo site.
//
// Every page is rendered from templates/ (a layout made of included partials),
// reads the theme cookie and shows the pid of the process that served it, so
// that several workers on one port can be told apart. Run it from this folder:
//
//     demo [ADDRESS [PORT]] [--workers N]
//
// With N > 1 the handlers are registered once and N worker processes are
// forked; each listens on the same address and port (the library's listening
// socket sets SO_REUSEPORT, so the kernel spreads connections over them).
#include <parvel.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *kDefaultAddress = "127.0.0.1";
constexpr int kDefaultPort = 8080;
constexpr int kMaxPort = 65535;
constexpr int kMaxWorkers = 64;
constexpr int kExitUsage = 2;
constexpr const char *kUsage = "usage: demo [ADDRESS [PORT]] [--workers N]\n";

constexpr size_t kMaxQuotedQuery = 200;

constexpr const char *kThemeCookie = "theme";
constexpr const char *kDarkTheme = "dark";
constexpr const char *kLightTheme = "light";

// Sent when a page template cannot be rendered (missing file, out of memory).
constexpr const char *kRenderFailedPage =
    "<!doctype html><title>Bookshelf</title><h1>Something went wrong</h1>"
    "<p>This page could not be rendered. Is the demo running from its own folder?</p>";

// Going home after a theme change: the library's redirects never carry
// Set-Cookie lines, so the cookie travels on a page that refreshes to "/".
constexpr const char *kRefreshHome = "<meta http-equiv=\"refresh\" content=\"0; url=/\">";

struct Book {
    const char *id;
    const char *title;
    const char *author;
    const char *year;
    const char *description;  // trusted markup, rendered with |safe
};

// The sixth title holds "<" and "&" on purpose: the templates escape it.
constexpr std::array kBooks = {
    Book{"1", "Pride and Prejudice", "Jane Austen", "1813",
         "<p>Five sisters, one entailed estate and a great deal of <em>pride</em> on both sides.</p>"},
    Book{"2", "Moby-Dick", "Herman Melville", "1851",
         "<p>A captain, a crew and a white whale that <em>will not</em> be caught.</p>"},
    Book{"3", "Frankenstein", "Mary Shelley", "1818",
         "<p>A young student builds a man from parts and learns what he <strong>owes</strong> him.</p>"},
    Book{"4", "Alice's Adventures in Wonderland", "Lewis Carroll", "1865",
         "<p>A girl follows a white rabbit down a hole where <em>nothing</em> is as it seems.</p>"},
    Book{"5", "Dracula", "Bram Stoker", "1897",
         "<p>Letters and diaries track a count who <em>never</em> casts a reflection.</p>"},
    Book{"6", "Tags <b> & Entities: Markup for the Wary", "Ada Quill", "2024",
         "<p>The title above holds a <code>&lt;</code> and an <code>&amp;</code>; the templates "
         "escape it. This description is trusted markup, rendered with <code>|safe</code>.</p>"},
};

// One row per book as the templates index it: title, author, year, id.
constexpr int kRowTitle = 0;
constexpr int kRowAuthor = 1;
constexpr int kRowYear = 2;
constexpr int kRowId = 3;
constexpr int kRowWidth = 4;
using BookRow = std::array<const char *, kRowWidth>;

BookRow row_of(const Book &book) {
    BookRow row{};
    row[kRowTitle] = book.title;
    row[kRowAuthor] = book.author;
    row[kRowYear] = book.year;
    row[kRowId] = book.id;
    return row;
}

struct FreeDeleter {
    void operator()(char *p) const noexcept { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// A TemplateContext that is always released, whichever way a handler leaves.
class PageContext {
public:
    // The partials use these on every page; a page may replace them.
    PageContext() : ctx_(new_context()) {
        set("query", "");
        set("head_extra", "");
    }
    ~PageContext() { free_context(&ctx_); }
    PageContext(const PageContext &) = delete;
    PageContext &operator=(const PageContext &) = delete;

    void set(const char *key, const char *value) { context_set(&ctx_, key, value); }
    void set(const char *key, const std::string &value) { context_set(&ctx_, key, value.c_str()); }

    void set_rows(const char *key, const std::vector<BookRow> &rows) {
        std::vector<const char *const *> row_pointers;
        std::vector<int> widths;
        for (const BookRow &row : rows) {
            row_pointers.push_back(row.data());
            widths.push_back(kRowWidth);
        }
        // The setter needs non-null arrays even for an empty list.
        static const char *const *const kNoRows[1] = {nullptr};
        static const int kNoWidths[1] = {0};
        context_set_array_of_arrays(&ctx_, key, rows.empty() ? kNoRows : row_pointers.data(),
                                    static_cast<int>(rows.size()),
                                    rows.empty() ? kNoWidths : widths.data());
    }

    const TemplateContext *get() const { return &ctx_; }

private:
    TemplateContext ctx_;
};

std::optional<std::string_view> find_param(const UrlParams &params, std::string_view key) {
    for (int i = 0; i < params.count; ++i) {
        if (key == params.params[i].key) return std::string_view(params.params[i].value);
    }
    return std::nullopt;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The library hands query values over raw, as the browser's form encoding
// wrote them: "+" for a blank and "%XX" for other bytes. A "%" without two
// hex digits stays as it is; an escaped NUL is dropped, since pages are C
// strings.
std::string decode_query_value(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            out += ' ';
            continue;
        }
        if (c == '%' && i + 2 < raw.size()) {
            const int high = hex_value(raw[i + 1]);
            const int low = hex_value(raw[i + 2]);
            if (high >= 0 && low >= 0) {
                const int byte = high * 16 + low;
                if (byte != 0) out += static_cast<char>(byte);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    for (size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
        size_t i = 0;
        while (i < needle.size() && ascii_lower(haystack[start + i]) == ascii_lower(needle[i])) ++i;
        if (i == needle.size()) return true;
    }
    return false;
}

const Book *find_book(std::string_view id) {
    for (const Book &book : kBooks) {
        if (id == book.id) return &book;
    }
    return nullptr;
}

// A query as the summary line quotes it: long ones are shortened, at a UTF-8
// character boundary, so that the line keeps its closing quote within the
// 255 characters a template string holds.
std::string quoted(std::string_view query) {
    std::string text(query);
    if (text.size() > kMaxQuotedQuery) {
        size_t cut = kMaxQuotedQuery;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        text += "\u2026";
    }
    return "\u201c" + text + "\u201d";
}

bool is_dark(std::string_view theme) { return theme == kDarkTheme; }

// The theme the client chose earlier; anything but "dark" reads as light.
const char *requested_theme() {
    HeapText cookie{get_cookie(kThemeCookie)};
    return cookie && is_dark(cookie.get()) ? kDarkTheme : kLightTheme;
}

// Fills what every page's partials use, renders templates/<name> and sends it.
void send_page(const char *template_name, const char *page_title, PageContext &ctx) {
    const char *theme = requested_theme();
    ctx.set("page_title", page_title);
    ctx.set("theme", theme);
    ctx.set("other_theme", is_dark(theme) ? kLightTheme : kDarkTheme);
    ctx.set("other_theme_label", is_dark(theme) ? "Light theme" : "Dark theme");
    ctx.set("pid", std::to_string(getpid()));
    HeapText page{render_template(template_name, ctx.get())};
    send_response(page ? page.get() : kRenderFailedPage);
}

std::vector<BookRow> all_rows() {
    std::vector<BookRow> rows;
    for (const Book &book : kBooks) rows.push_back(row_of(book));
    return rows;
}

void show_home(const UrlParams &) {
    PageContext ctx;
    ctx.set_rows("books", all_rows());
    ctx.set("shelf_summary", std::to_string(kBooks.size()) + " books on the shelf.");
    send_page("home.html", "Home", ctx);
}

// /book/<id>: the id is the path's second segment, which the library names param0.
void show_book(const UrlParams &params) {
    const std::optional<std::string_view> id = find_param(params, "param0");
    if (!id) {
        send_redirect("/");
        return;
    }
    PageContext ctx;
    const Book *book = find_book(*id);
    if (!book) {
        ctx.set("book_id", std::string(*id));
        send_page("book_missing.html", "No such book", ctx);
        return;
    }
    ctx.set("book_id", book->id);
    ctx.set("title", book->title);
    ctx.set("author", book->author);
    ctx.set("year", book->year);
    ctx.set("description", book->description);
    send_page("book.html", book->title, ctx);
}

void show_search(const UrlParams &params) {
    const std::string query = decode_query_value(find_param(params, "q").value_or(""));
    std::vector<BookRow> results;
    if (!query.empty()) {
        for (const Book &book : kBooks) {
            if (contains_ignoring_case(book.title, query) || contains_ignoring_case(book.author, query))
                results.push_back(row_of(book));
        }
    }
    std::string summary;
    if (query.empty()) {
        summary = "Type part of a title or an author.";
    } else if (results.empty()) {
        summary = "No book matches " + quoted(query) + ".";
    } else {
        summary = std::to_string(results.size()) + (results.size() == 1 ? " book matches " : " books match ") +
                  quoted(query) + ".";
    }
    PageContext ctx;
    ctx.set("query", query);
    ctx.set("summary", summary);
    ctx.set_rows("results", results);
    send_page("search.html", "Search", ctx);
}

// /theme?set=dark or light: remembered in a cookie for every later page.
void switch_theme(const UrlParams &params) {
    const std::optional<std::string_view> wanted = find_param(params, "set");
    if (!wanted || (*wanted != kDarkTheme && *wanted != kLightTheme)) {
        send_redirect("/");
        return;
    }
    const std::string theme(*wanted);
    set_cookie(kThemeCookie, theme.c_str(), nullptr, "/", true, false);
    PageContext ctx;
    ctx.set("chosen_theme", theme);
    ctx.set("head_extra", kRefreshHome);
    send_page("theme.html", "Theme", ctx);
}

void show_about(const UrlParams &) {
    PageContext ctx;
    send_page("about.html", "About", ctx);
}

// Handlers are called from the library's C code: nothing may escape them.
template <void (*Handler)(const UrlParams &)>
void guarded(UrlParams *params) noexcept {
    try {
        Handler(*params);
    } catch (...) {
        send_response(kRenderFailedPage);
    }
}

void register_routes() {
    set_handler("/", guarded<show_home>);
    set_handler("/book", guarded<show_book>);
    set_handler("/search", guarded<show_search>);
    set_handler("/theme", guarded<switch_theme>);
    set_handler("/about", guarded<show_about>);
}

struct Options {
    std::string address = kDefaultAddress;
    int port = kDefaultPort;
    int workers = 1;
};

std::optional<int> parse_int_in(std::string_view text, int low, int high) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

std::optional<Options> parse_options(int argc, char **argv) {
    Options options;
    std::vector<std::string_view> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::optional<std::string_view> workers_text;
        if (arg == "--workers") {
            if (i + 1 >= argc) {
                std::fputs("demo: --workers needs a number\n", stderr);
                return std::nullopt;
            }
            workers_text = argv[++i];
        } else if (arg.starts_with("--workers=")) {
            workers_text = arg.substr(std::strlen("--workers="));
        } else if (arg.starts_with("-")) {
            std::fprintf(stderr, "demo: unknown option '%s'\n", argv[i]);
            return std::nullopt;
        } else {
            positional.push_back(arg);
            continue;
        }
        const std::optional<int> workers = parse_int_in(*workers_text, 1, kMaxWorkers);
        if (!workers) {
            std::fprintf(stderr, "demo: the number of workers must be 1 to %d\n", kMaxWorkers);
            return std::nullopt;
        }
        options.workers = *workers;
    }
    if (positional.size() > 2) {
        std::fputs("demo: too many arguments\n", stderr);
        return std::nullopt;
    }
    if (!positional.empty()) options.address = std::string(positional[0]);
    if (positional.size() == 2) {
        const std::optional<int> port = parse_int_in(positional[1], 1, kMaxPort);
        if (!port) {
            std::fprintf(stderr, "demo: the port must be 1 to %d\n", kMaxPort);
            return std::nullopt;
        }
        options.port = *port;
    }
    return options;
}

// Stop requests and worker exits are taken synchronously with sigwaitinfo,
// so no signal handler ever races with the bookkeeping below.
sigset_t supervisor_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGCHLD);
    return set;
}

void report_worker_end(pid_t pid, int status) {
    if (WIFEXITED(status)) {
        std::fprintf(stderr, "demo: worker %d exited with status %d\n", static_cast<int>(pid), WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "demo: worker %d ended by signal %d\n", static_cast<int>(pid), WTERMSIG(status));
    }
}

// A stop request ends a single server with status 0, as it ends the supervisor
// of several workers, so that `make demo` and scripts see a stop, not a crash.
// A signal the caller ignores (a background job's SIGINT) stays ignored.
void stop_single_server(int) { _exit(0); }

void stop_quietly_on_request() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        struct sigaction stop {};
        stop.sa_handler = stop_single_server;
        sigemptyset(&stop.sa_mask);
        sigaction(sig, &stop, nullptr);
    }
}

// Forks the workers and waits for them. A stop signal is passed on to every
// worker still running; the supervisor ends once the last worker has ended.
int supervise_workers(const Options &options) {
    const sigset_t signals = supervisor_signals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &signals, &previous);

    const pid_t supervisor = getpid();
    std::vector<pid_t> workers;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < options.workers; ++i) {
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("demo: fork failed");
            break;
        }
        if (pid == 0) {
            // A worker must not outlive its supervisor, however that ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != supervisor) _exit(1);
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            _exit(parvel_run(options.address.c_str(), options.port) == 0 ? 0 : 1);
        }
        workers.push_back(pid);
    }
    std::printf("demo: %zu workers on %s:%d, pids", workers.size(), options.address.c_str(), options.port);
    for (pid_t pid : workers) std::printf(" %d", static_cast<int>(pid));
    std::printf("\n");

    // A worker that could not be forked fails the start: the others are stopped.
    const bool started_all = workers.size() == static_cast<size_t>(options.workers);
    bool stop_requested = false;
    if (!started_all) {
        for (pid_t pid : workers) kill(pid, SIGTERM);
    }
    while (!workers.empty()) {
        siginfo_t info;
        const int sig = sigwaitinfo(&signals, &info);
        if (sig < 0) continue;  // EINTR
        if (sig != SIGCHLD) {
            stop_requested = true;
            for (pid_t pid : workers) kill(pid, SIGTERM);
            continue;
        }
        for (;;) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) break;
            std::erase(workers, pid);
            if (started_all && !stop_requested) report_worker_end(pid, status);
        }
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return started_all && stop_requested ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    // Lines reach a log file or pipe as they are written, not at exit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    register_routes();
    if (options->workers == 1) {
        stop_quietly_on_request();
        return parvel_run(options->address.c_str(), options->port) == 0 ? 0 : 1;
    }
    return supervise_workers(*options);
}
