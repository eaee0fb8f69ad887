#include "error_pages.h"

#include "page.h"

#include <parvel.h>

#include <optional>
#include <string>
#include <string_view>

namespace site {
namespace {

constexpr std::string_view kStaticPrefix = "/static/";

const char *const kFormTokenRefused =
    "The form did not carry this site's token, or an old one: it may have come from another site, or from a "
    "page older than your browser's cookie. Go back, reload the page and send the form again.";
const char *const kPathRefused = "This address is not served.";

// The library reads a form's body before the handler, so a body it refused
// never reaches the form's own page.
void show_bad_request(const UrlParams &) {
    send_error_page(kBadRequest, "Bad request", "Bad request", "The form could not be read.");
}

void show_too_large(const UrlParams &) {
    send_error_page(kPayloadTooLarge, "Too large", "Too large", "The form is larger than the site reads (1 MiB).");
}

void show_server_error(const UrlParams &) {
    send_error_page(kServerError, "Something went wrong", "Something went wrong",
                    "This page could not be made. Try again in a moment.");
}

// The CSRF protection's refusal, or a static path that climbs out of static/.
void show_forbidden(const UrlParams &) {
    const std::string path = taken(get_request_path()).value_or("");
    send_forbidden_page(path.starts_with(kStaticPrefix) ? kPathRefused : kFormTokenRefused);
}

void show_not_found(const UrlParams &) {
    send_error_page(kNotFound, "Not found", "Page not found", "Nothing on this shelf lives at this address.");
}

// The library has queued the Allow field already.
void show_method_not_allowed(const UrlParams &) {
    const std::string allowed = taken(get_allowed_methods()).value_or("");
    send_error_page(kMethodNotAllowed, "Not allowed", "Method not allowed",
                    "This address takes " + allowed + " requests only.");
}

}  // namespace

void register_error_pages() {
    set_error_handler(kBadRequest, guarded<show_bad_request>);
    set_error_handler(kForbidden, guarded<show_forbidden>);
    set_error_handler(kNotFound, guarded<show_not_found>);
    set_error_handler(kMethodNotAllowed, guarded<show_method_not_allowed>);
    set_error_handler(kPayloadTooLarge, guarded<show_too_large>);
    set_error_handler(kServerError, guarded<show_server_error>);
    parvel_set_csrf_protect(true);
}

}  // namespace site
