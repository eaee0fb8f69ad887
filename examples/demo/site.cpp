// Every page is rendered from templates/ (a layout made of included partials),
// reads the theme cookie and shows the pid of the process that served it, so
// that several workers on one port can be told apart.
#include "site.h"

#include "shelf.h"

#include <parvel.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace site {
namespace {

constexpr const char *kThemeCookie = "theme";
constexpr const char *kDarkTheme = "dark";
constexpr const char *kLightTheme = "light";
constexpr long long kThemeCookieMaxAgeSeconds = 365LL * 24 * 60 * 60;

// A query as the search box shows it back: a template string holds 255 bytes.
constexpr size_t kMaxQueryBytes = shelf::kTemplateStringBytes;
// A query as the summary line quotes it, so the line keeps its closing quote.
constexpr size_t kMaxQuotedQueryBytes = 200;

constexpr const char *kJsonType = "application/json";
constexpr int kOk = 200;
constexpr int kSeeOther = 303;
constexpr int kBadRequest = 400;
constexpr int kNotFound = 404;
constexpr int kConflict = 409;
constexpr int kServerError = 500;

// Sent when a page template cannot be rendered (missing file, out of memory).
constexpr std::string_view kRenderFailedPage =
    "<!doctype html><title>Bookshelf</title><h1>Something went wrong</h1>"
    "<p>This page could not be rendered. Is the demo running from its own folder?</p>";

// One row per book as the templates index it: title, author, year, id.
constexpr int kRowTitle = 0;
constexpr int kRowAuthor = 1;
constexpr int kRowYear = 2;
constexpr int kRowId = 3;
constexpr int kRowWidth = 4;
static_assert(kRowWidth <= MAX_INNER_ITEMS);
static_assert(shelf::kMaxBooks <= MAX_ARRAY_ITEMS);
using BookRow = std::array<const char *, kRowWidth>;

BookRow row_of(const shelf::Book &book) {
    BookRow row{};
    row[kRowTitle] = book.title.c_str();
    row[kRowAuthor] = book.author.c_str();
    row[kRowYear] = book.year_text.c_str();
    row[kRowId] = book.id_text.c_str();
    return row;
}

struct FreeDeleter {
    void operator()(char *p) const noexcept { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

std::optional<std::string> taken(char *heap_text) {
    const HeapText owner{heap_text};
    if (!owner) return std::nullopt;
    return std::string(owner.get());
}

// A TemplateContext that is always released, whichever way a handler leaves.
class PageContext {
public:
    // The partials use these on every page; a page may replace them.
    PageContext() : ctx_(new_context()) { set("query", ""); }
    ~PageContext() { free_context(&ctx_); }
    PageContext(const PageContext &) = delete;
    PageContext &operator=(const PageContext &) = delete;

    void set(const char *key, const char *value) { context_set(&ctx_, key, value); }
    void set(const char *key, const std::string &value) { context_set(&ctx_, key, value.c_str()); }

    // The setters need non-null arrays even for an empty list.
    void set_rows(const char *key, const std::vector<BookRow> &rows) {
        std::vector<const char *const *> row_pointers;
        std::vector<int> widths;
        for (const BookRow &row : rows) {
            row_pointers.push_back(row.data());
            widths.push_back(kRowWidth);
        }
        static const char *const *const kNoRows[1] = {nullptr};
        static const int kNoWidths[1] = {0};
        context_set_array_of_arrays(&ctx_, key, rows.empty() ? kNoRows : row_pointers.data(),
                                    static_cast<int>(rows.size()), rows.empty() ? kNoWidths : widths.data());
    }

    void set_list(const char *key, const std::vector<std::string> &items) {
        std::vector<const char *> pointers;
        for (const std::string &item : items) pointers.push_back(item.c_str());
        static const char *const kNoItems[1] = {nullptr};
        context_set_string_array(&ctx_, key, items.empty() ? kNoItems : pointers.data(),
                                 static_cast<int>(items.size()));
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

// Cuts text to at most max_bytes without splitting a UTF-8 character; true if it cut.
bool cut_at_character(std::string &text, size_t max_bytes) {
    if (text.size() <= max_bytes) return false;
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return true;
}

std::string quoted(std::string text) {
    if (cut_at_character(text, kMaxQuotedQueryBytes)) text += "\u2026";
    return "\u201c" + text + "\u201d";
}

bool is_dark(std::string_view theme) { return theme == kDarkTheme; }

// The theme the client chose earlier; anything but "dark" reads as light.
const char *requested_theme() {
    const std::optional<std::string> cookie = taken(get_cookie(kThemeCookie));
    return cookie && is_dark(*cookie) ? kDarkTheme : kLightTheme;
}

// Fills what every page's partials use, renders templates/<name> and sends it.
void send_page(int status, const char *template_name, const char *page_title, PageContext &ctx) {
    const char *theme = requested_theme();
    ctx.set("page_title", page_title);
    ctx.set("theme", theme);
    ctx.set("other_theme", is_dark(theme) ? kLightTheme : kDarkTheme);
    ctx.set("other_theme_label", is_dark(theme) ? "Light theme" : "Dark theme");
    ctx.set("pid", std::to_string(getpid()));
    const HeapText page{render_template(template_name, ctx.get())};
    if (!page) {
        send_status_response(kServerError, nullptr, kRenderFailedPage.data(), kRenderFailedPage.size());
        return;
    }
    send_status_response(status, nullptr, page.get(), std::strlen(page.get()));
}

std::vector<BookRow> all_rows() {
    std::vector<BookRow> rows;
    for (const shelf::Book &book : shelf::books()) rows.push_back(row_of(book));
    return rows;
}

// What the suggestion form shows: the values typed so far and what was wrong.
struct FormState {
    std::string title;
    std::string author;
    std::vector<std::string> errors;
};

void set_form(PageContext &ctx, const FormState &form) {
    ctx.set("title_value", form.title);
    ctx.set("author_value", form.author);
    ctx.set("title_max", std::to_string(shelf::kTitle.max_characters));
    ctx.set("author_max", std::to_string(shelf::kAuthor.max_characters));
    ctx.set_list("errors", form.errors);
}

std::string shelf_summary() {
    std::string summary = std::to_string(shelf::books().size()) + " books on the shelf.";
    if (shelf::is_full()) summary += " The shelf is full.";
    return summary;
}

void show_home(const UrlParams &) {
    PageContext ctx;
    ctx.set_rows("books", all_rows());
    ctx.set("shelf_summary", shelf_summary());
    set_form(ctx, {});
    send_page(kOk, "home.html", "Home", ctx);
}

// /book/<id>: the id is the path's second segment, which the library names
// param0 and hands over as the client wrote it.
void show_book(const UrlParams &params) {
    const std::optional<std::string_view> raw_id = find_param(params, "param0");
    if (!raw_id) {
        send_redirect("/");
        return;
    }
    const std::string raw(*raw_id);
    std::string id = taken(url_decode(raw.c_str())).value_or(raw);
    PageContext ctx;
    const shelf::Book *book = shelf::find(id);
    if (!book) {
        cut_at_character(id, shelf::kTemplateStringBytes);
        ctx.set("book_id", id);
        send_page(kNotFound, "book_missing.html", "No such book", ctx);
        return;
    }
    ctx.set("book_id", book->id_text);
    ctx.set("title", book->title);
    ctx.set("author", book->author);
    ctx.set("year", book->year_text);
    ctx.set("description", book->description);
    send_page(kOk, "book.html", book->title.c_str(), ctx);
}

void show_search(const UrlParams &) {
    std::string query = taken(get_query_value("q")).value_or("");
    cut_at_character(query, kMaxQueryBytes);
    std::vector<BookRow> results;
    if (!query.empty()) {
        for (const shelf::Book &book : shelf::books()) {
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
    send_page(kOk, "search.html", "Search", ctx);
}

// /theme?set=dark or light: remembered in a cookie for a year, then home with
// a 303 that carries the cookie.
void switch_theme(const UrlParams &) {
    const std::optional<std::string> wanted = taken(get_query_value("set"));
    if (!wanted || (*wanted != kDarkTheme && *wanted != kLightTheme)) {
        send_redirect("/");
        return;
    }
    CookieOptions options{};
    options.path = "/";
    options.max_age = kThemeCookieMaxAgeSeconds;
    options.has_max_age = true;
    options.http_only = true;
    options.same_site = COOKIE_SAME_SITE_LAX;
    set_cookie_with_options(kThemeCookie, wanted->c_str(), &options);
    send_redirect_status(kSeeOther, "/");
}

void show_about(const UrlParams &) {
    PageContext ctx;
    send_page(kOk, "about.html", "About", ctx);
}

void send_suggest_page(int status, const FormState &form) {
    PageContext ctx;
    set_form(ctx, form);
    ctx.set("shelf_summary", shelf_summary());
    send_page(status, "suggest.html", "Suggest a book", ctx);
}

bool is_post() {
    const std::optional<std::string> method = taken(get_request_method());
    return method && *method == "POST";
}

// GET shows the form; POST adds the book and sends the browser back to the
// shelf (post, redirect, get), or answers the form again with what was wrong.
void suggest_book(const UrlParams &) {
    if (!is_post()) {
        send_suggest_page(kOk, {});
        return;
    }
    // The body is read before any refusal: a connection closed on unread
    // bytes is reset, and the browser might lose the answer.
    size_t body_length = 0;
    const HeapText body{get_body(&body_length)};
    if (!body) {
        send_suggest_page(kBadRequest, {"", "", {"The form could not be read."}});
        return;
    }
    if (shelf::is_full()) {
        send_suggest_page(kConflict, {"", "", {"The shelf is full: it holds at most " +
                                                 std::to_string(shelf::kMaxBooks) + " books."}});
        return;
    }
    const std::optional<std::string> title_text = taken(get_form_value("title"));
    const std::optional<std::string> author_text = taken(get_form_value("author"));
    shelf::FieldCheck title = shelf::check_field(shelf::kTitle, title_text);
    shelf::FieldCheck author = shelf::check_field(shelf::kAuthor, author_text);
    if (title.problem || author.problem) {
        FormState form{title.value, author.value, {}};
        if (title.problem) form.errors.push_back(*title.problem);
        if (author.problem) form.errors.push_back(*author.problem);
        send_suggest_page(kBadRequest, form);
        return;
    }
    shelf::add(std::move(title.value), std::move(author.value));
    send_redirect_status(kSeeOther, "/");
}

void list_books_as_json(const UrlParams &) {
    const std::string json = shelf::to_json();
    send_status_response(kOk, kJsonType, json.data(), json.size());
}

void show_not_found(const UrlParams &) {
    PageContext ctx;
    send_page(kNotFound, "not_found.html", "Not found", ctx);
}

// Handlers are called from the library's C code: nothing may escape them.
template <void (*Handler)(const UrlParams &)>
void guarded(UrlParams *params) noexcept {
    try {
        Handler(*params);
    } catch (...) {
        send_status_response(kServerError, nullptr, kRenderFailedPage.data(), kRenderFailedPage.size());
    }
}

}  // namespace

void register_routes() {
    set_handler("/", guarded<show_home>);
    set_handler("/book", guarded<show_book>);
    set_handler("/search", guarded<show_search>);
    set_handler("/theme", guarded<switch_theme>);
    set_handler("/about", guarded<show_about>);
    set_handler("/suggest", guarded<suggest_book>);
    set_handler("/api/books", guarded<list_books_as_json>);
    set_not_found_handler(guarded<show_not_found>);
}

}  // namespace site
