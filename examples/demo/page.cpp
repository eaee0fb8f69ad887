#include "page.h"

#include "admin.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace site {
namespace {

// Sent when a page template cannot be rendered (missing file, out of memory)
// or a handler failed (the database, say).
constexpr std::string_view kFailurePage =
    "<!doctype html><title>Bookshelf</title><h1>Something went wrong</h1>"
    "<p>This page could not be made. Is the demo running from its own folder, with its database at hand?</p>";

constexpr const char *kHttpsVariable = "PARVEL_HTTPS";
// A year of HTTPS only, for this host.
constexpr const char *kStrictTransportSecurity = "max-age=31536000";
constexpr const char *kNoStore = "no-store";
// The rows of [category, text] that partials/header.html shows.
constexpr const char *kFlashesKey = "flashes";

// Converting to string_view compares the characters; comparing two const char pointers would
// compare addresses.
bool is_dark(std::string_view theme) { return theme == kDarkTheme; }

// The theme the client chose earlier; anything but "dark" reads as light.
const char *requested_theme() {
    const std::optional<std::string> cookie = taken(get_cookie(kThemeCookie));
    // The result is one of two constants, so the cookie's own text never reaches a template.
    return cookie && is_dark(*cookie) ? kDarkTheme : kLightTheme;
}

BookRow row_of(const shelf::Book &book) {
    BookRow row{};
    row[kRowTitle] = book.title.c_str();
    row[kRowAuthor] = book.author.c_str();
    row[kRowYear] = book.year_text.c_str();
    row[kRowId] = book.id_text.c_str();
    return row;
}

}  // namespace

std::optional<std::string> taken(char *heap_text) {
    // The owner takes the pointer before anything can throw, so the text is freed even if the copy
    // below fails. An empty string still gives a value, which lets callers tell an empty field
    // from a missing one.
    const HeapText owner{heap_text};
    if (!owner) return std::nullopt;
    return std::string(owner.get());
}

std::vector<BookRow> rows_of(const std::vector<shelf::Book> &books) {
    std::vector<BookRow> rows;
    // The reference matters: a copy in the loop variable would die each turn and leave its row's
    // pointers dangling.
    for (const shelf::Book &book : books) rows.push_back(row_of(book));
    return rows;
}

PageContext::PageContext() : ctx_(new_context()) { set("query", ""); }
PageContext::~PageContext() { free_context(&ctx_); }

void PageContext::set(const char *key, const char *value) { context_set(&ctx_, key, value); }
void PageContext::set(const char *key, const std::string &value) { context_set(&ctx_, key, value.c_str()); }
void PageContext::set_flag(const char *key, bool on) { set(key, on ? "on" : ""); }

// The setters need non-null arrays even for an empty list.
void PageContext::set_rows(const char *key, const std::vector<BookRow> &rows) {
    std::vector<const char *const *> row_pointers;
    std::vector<int> widths;
    for (const BookRow &row : rows) {
        row_pointers.push_back(row.data());
        widths.push_back(kRowWidth);
    }
    static const char *const *const kNoRows[1] = {nullptr};
    static const int kNoWidths[1] = {0};
    context_set_rows(&ctx_, key, rows.empty() ? kNoRows : row_pointers.data(), static_cast<int>(rows.size()),
                     rows.empty() ? kNoWidths : widths.data());
}

void PageContext::set_list(const char *key, const std::vector<std::string> &items) {
    std::vector<const char *> pointers;
    for (const std::string &item : items) pointers.push_back(item.c_str());
    static const char *const kNoItems[1] = {nullptr};
    context_set_list(&ctx_, key, items.empty() ? kNoItems : pointers.data(), static_cast<int>(items.size()));
}

// Without a token the form would only be refused; the secret is set before
// the first request, so this fails only when memory runs out.
void PageContext::set_form_token() {
    const std::optional<std::string> token = taken(csrf_token());
    if (!token) throw std::runtime_error("no CSRF token could be made");
    set("csrf", *token);
    add_response_header("Cache-Control", kNoStore);
}

// Taking them changes the session only when some were waiting: a page
// without messages sends no session cookie.
void PageContext::take_flashes() {
    if (context_take_flashes(&ctx_, kFlashesKey) < 0) throw std::runtime_error("the flash messages could not be read");
}

void send_page(int status, const char *template_name, const char *page_title, PageContext &ctx) {
    const char *theme = requested_theme();
    ctx.set("page_title", page_title);
    ctx.set("theme", theme);
    ctx.set("other_theme", is_dark(theme) ? kLightTheme : kDarkTheme);
    ctx.set("other_theme_label", is_dark(theme) ? "Light theme" : "Dark theme");
    ctx.set("pid", std::to_string(getpid()));
    ctx.set_flag("admin", admin::signed_in());
    ctx.take_flashes();
    const HeapText page{render_template(template_name, ctx.get())};
    if (!page) {
        send_failure_page();
        return;
    }
    send_status_response(status, nullptr, page.get(), std::strlen(page.get()));
}

bool https_mode() {
    static const bool on = [] {
        const char *value = std::getenv(kHttpsVariable);
        return value != nullptr && std::string_view(value) == "1";
    }();
    return on;
}

void queue_site_headers() {
    if (https_mode()) add_response_header("Strict-Transport-Security", kStrictTransportSecurity);
}

void send_failure_page() {
    send_status_response(kServerError, nullptr, kFailurePage.data(), kFailurePage.size());
}

void send_error_page(int status, const char *page_title, const char *heading, const std::string &reason) {
    PageContext ctx;
    ctx.set("code", std::to_string(status));
    ctx.set("heading", heading);
    ctx.set("reason", reason);
    send_page(status, "error.html", page_title, ctx);
}

void send_forbidden_page(const std::string &reason) { send_error_page(kForbidden, "Refused", "Refused", reason); }

// Runs in the catch blocks of guarded, which is noexcept too: an exception leaving here would end
// the process.
void report_failure(const char *what) noexcept {
    std::fprintf(stderr, "demo: a page failed: %s\n", what);
    send_failure_page();
}

}  // namespace site
