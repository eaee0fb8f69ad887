// What every page of the site shares: statuses, heap strings from the
// library, the template context, the layout's variables (the flash messages
// among them), the error page and the guard that keeps exceptions inside the
// handlers.
#pragma once

#include "shelf.h"

#include <parvel.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace site {

constexpr int kOk = 200;
constexpr int kSeeOther = 303;
constexpr int kBadRequest = 400;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kMethodNotAllowed = 405;
constexpr int kConflict = 409;
constexpr int kPayloadTooLarge = 413;
constexpr int kTooManyRequests = 429;
constexpr int kServerError = 500;

// The theme every page reads from its cookie (set by /theme).
constexpr const char *kThemeCookie = "theme";
constexpr const char *kDarkTheme = "dark";
constexpr const char *kLightTheme = "light";

struct FreeDeleter {
    void operator()(char *p) const noexcept { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// Takes a heap string from the library; nullopt for NULL.
std::optional<std::string> taken(char *heap_text);

// One row per book as the templates index it: title, author, year, id.
constexpr int kRowTitle = 0;
constexpr int kRowAuthor = 1;
constexpr int kRowYear = 2;
constexpr int kRowId = 3;
constexpr int kRowWidth = 4;
static_assert(kRowWidth <= MAX_INNER_ITEMS);
static_assert(shelf::kMaxBooks <= PARVEL_MAX_LIST_ITEMS);
using BookRow = std::array<const char *, kRowWidth>;

// The rows point into books, which must outlive them.
std::vector<BookRow> rows_of(const std::vector<shelf::Book> &books);

// A TemplateContext that is always released, whichever way a handler leaves.
class PageContext {
public:
    // The partials use these on every page; a page may replace them.
    PageContext();
    ~PageContext();
    PageContext(const PageContext &) = delete;
    PageContext &operator=(const PageContext &) = delete;

    void set(const char *key, const char *value);
    void set(const char *key, const std::string &value);
    // A flag for {{if key}}: set when on, empty when off.
    void set_flag(const char *key, bool on);
    void set_rows(const char *key, const std::vector<BookRow> &rows);
    void set_list(const char *key, const std::vector<std::string> &items);
    // The token for the page's forms, in {{csrf}}; the browser's first page
    // also gets the CSRF cookie. A page with a token is never stored by a
    // cache, which could hand it (and the token) to someone else.
    void set_form_token();
    // The flash messages waiting in the browser's session, as rows of
    // [category, text] in {{flashes}}; they are shown on this page only.
    void take_flashes();

    const TemplateContext *get() const { return &ctx_; }

private:
    TemplateContext ctx_;
};

// Fills what every page's partials use (theme, pid, whether the admin is
// signed in, the flash messages), renders templates/<name> and sends it with
// status.
void send_page(int status, const char *template_name, const char *page_title, PageContext &ctx);
// The page sent when a template cannot be rendered or a handler failed.
void send_failure_page();

// The site's page for an answer that is no page of its own (templates/error.html):
// the status, the page's title, a heading, and the reason in a sentence.
void send_error_page(int status, const char *page_title, const char *heading, const std::string &reason);
// The 403 page that tells why a request was refused.
void send_forbidden_page(const std::string &reason);

// True when PARVEL_HTTPS=1: the site is reached only through HTTPS (nginx
// in front ends TLS), so its cookies are Secure and its answers carry HSTS.
bool https_mode();

// What every answer of the site carries, queued before its handler runs.
void queue_site_headers();

// Handlers are called from the library's C code: nothing may escape them.
void report_failure(const char *what) noexcept;
template <void (*Handler)(const UrlParams &)>
void guarded(UrlParams *params) noexcept {
    try {
        queue_site_headers();
        Handler(*params);
    } catch (const std::exception &error) {
        report_failure(error.what());
    } catch (...) {
        report_failure("an unknown exception");
    }
}

}  // namespace site
