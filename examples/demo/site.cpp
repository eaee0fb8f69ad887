// The shelf's pages: every page is rendered from templates/ (a layout made
// of included partials), reads the theme cookie and shows the pid of the
// process that served it, so that several workers on one port can be told
// apart. Each page is a route for its methods: another method gets 405.
// The library checks the CSRF token of every form before its handler runs
// (error_pages.cpp turns that on), so no handler here looks for it.
#include "site.h"

#include "admin.h"
#include "error_pages.h"
#include "form_key.h"
#include "page.h"
#include "shelf.h"

#include <parvel.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace site {
namespace {

constexpr long long kThemeCookieMaxAgeSeconds = 365LL * 24 * 60 * 60;

// A query as the search box shows it back: a template string holds 255 bytes.
constexpr size_t kMaxQueryBytes = shelf::kTemplateStringBytes;
// A query as the summary line quotes it, so the line keeps its closing quote.
constexpr size_t kMaxQuotedQueryBytes = 200;

constexpr const char *kSuggestionSaved = "Thank you: your suggestion is on the shelf.";
constexpr const char *kUnknownFormKey = "This form is out of date: reload the page and send it again.";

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
    ctx.set_form_token();
    ctx.set("form_key", new_form_key());
}

void show_home(const UrlParams &) {
    const std::vector<shelf::Book> books = shelf::books();
    PageContext ctx;
    ctx.set_rows("books", rows_of(books));
    ctx.set("shelf_summary", shelf::summary());
    set_form(ctx, {});
    send_page(kOk, "home.html", "Home", ctx);
}

// /book and /book/ name no book: the shelf is the nearest page.
void go_home(const UrlParams &) { send_redirect("/"); }

// /book/{id}: the library hands the id over percent-decoded. A suggested
// book shows the admin a button that removes it.
void show_book(const UrlParams &params) {
    std::string id(find_param(params, "id").value_or(""));
    PageContext ctx;
    const std::optional<shelf::Book> book = shelf::find(id);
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
    const bool removable = book->suggested && admin::signed_in();
    ctx.set_flag("removable", removable);
    if (removable) {
        ctx.set_form_token();
        ctx.set("form_key", new_form_key());
    }
    send_page(kOk, "book.html", book->title.c_str(), ctx);
}

void show_search(const UrlParams &) {
    std::string query = taken(get_query_value("q")).value_or("");
    cut_at_character(query, kMaxQueryBytes);
    std::vector<shelf::Book> results;
    if (!query.empty()) {
        for (shelf::Book &book : shelf::books()) {
            if (contains_ignoring_case(book.title, query) || contains_ignoring_case(book.author, query))
                results.push_back(std::move(book));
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
    ctx.set_rows("results", rows_of(results));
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
    options.secure = https_mode();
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
    ctx.set("shelf_summary", shelf::summary());
    send_page(status, "suggest.html", "Suggest a book", ctx);
}

void show_suggest_form(const UrlParams &) { send_suggest_page(kOk, {}); }

std::string shelf_full_message() {
    return "The shelf is full: it holds at most " + std::to_string(shelf::kMaxBooks) + " books.";
}

// A form field trimmed, checked as UTF-8 and bounded by the library.
shelf::FieldCheck read_field(const shelf::Field &field) {
    FormTextStatus status = FORM_TEXT_ABSENT;
    const HeapText text{get_form_text(field.name, field.max_characters, &status)};
    return shelf::check_field(field, status, text.get());
}

// Adds the book and sends the browser back to the shelf (post, redirect,
// get) with a message for its next page, or answers the form again with
// what was wrong.
void add_suggestion(const UrlParams &) {
    if (shelf::is_full()) {
        send_suggest_page(kConflict, {"", "", {shelf_full_message()}});
        return;
    }
    const shelf::FieldCheck title = read_field(shelf::kTitle);
    const shelf::FieldCheck author = read_field(shelf::kAuthor);
    if (title.problem || author.problem) {
        FormState form{title.value, author.value, {}};
        if (title.problem) form.errors.push_back(*title.problem);
        if (author.problem) form.errors.push_back(*author.problem);
        send_suggest_page(kBadRequest, form);
        return;
    }
    const std::optional<std::string> form_key = submitted_form_key();
    if (!form_key) {
        send_suggest_page(kBadRequest, {title.value, author.value, {kUnknownFormKey}});
        return;
    }
    // Another worker may have filled the last place meanwhile. A form sent
    // again finds the row it stored and is answered as the first time.
    if (shelf::add(title.value, author.value, *form_key) == store::AddOutcome::full) {
        send_suggest_page(kConflict, {"", "", {shelf_full_message()}});
        return;
    }
    // A client that never follows the redirect may pile up more messages
    // than a session keeps: the library refuses those with its line, and
    // the book is on the shelf all the same.
    flash("success", kSuggestionSaved);
    send_redirect_status(kSeeOther, "/");
}

void list_books_as_json(const UrlParams &) { send_json(kOk, shelf::to_json().c_str()); }

}  // namespace

void register_routes() {
    set_route("GET", "/", guarded<show_home>);
    set_route("GET", "/book", guarded<go_home>);
    set_route("GET", "/book/", guarded<go_home>);
    set_route("GET", "/book/{id}", guarded<show_book>);
    set_route("GET", "/search", guarded<show_search>);
    set_route("GET", "/theme", guarded<switch_theme>);
    set_route("GET", "/about", guarded<show_about>);
    set_route("GET", "/suggest", guarded<show_suggest_form>);
    set_route("POST", "/suggest", guarded<add_suggestion>);
    set_route("GET", "/api/books", guarded<list_books_as_json>);
    admin::register_routes();
    register_error_pages();
}

}  // namespace site
