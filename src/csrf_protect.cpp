// The CSRF protection: with it on, every unsafe request to a route or a
// handler carries a token that csrf_valid accepts, in the form field "csrf"
// or the header field "X-CSRF-Token", unless its route is exempt; and a body
// that cannot be read is answered before any handler sees it.
#include "csrf_protect.h"

#include "error_pages.h"
#include "http_multipart.h"
#include "http_request_record.h"
#include "parvel_diagnostics.h"
#include "parvel_internal.h"
#include "parvel_log_text.h"
#include "parvel_owners.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

// The methods that change state: a browser sends POST from any site's form,
// and the others from scripts.
constexpr std::string_view UNSAFE_METHODS[] = {"POST", "PUT", "PATCH", "DELETE"};
constexpr const char *TOKEN_FORM_FIELD = "csrf";
constexpr const char *TOKEN_HEADER_FIELD = "X-CSRF-Token";
constexpr std::string_view CONTENT_TYPE_FIELD = "Content-Type";
constexpr std::string_view FORM_MEDIA_TYPE = "application/x-www-form-urlencoded";
// The body refusal lines of the checks name the function that makes them.
constexpr const char *CHECK_CALLER = "request_passes_protection";

constexpr int STATUS_BAD_REQUEST = 400;
constexpr int STATUS_FORBIDDEN = 403;
constexpr int STATUS_CONTENT_TOO_LARGE = 413;
constexpr int STATUS_SERVER_ERROR = 500;

// A key as set_route stores it: the method field's width, the target's.
constexpr size_t EXEMPT_METHOD_SIZE = ROUTE_METHOD_WIDTH + 1;
constexpr size_t EXEMPT_PATTERN_SIZE = 256;

struct ExemptRoute {
    char method[EXEMPT_METHOD_SIZE];
    char pattern[EXEMPT_PATTERN_SIZE];
};

bool protection_on = false;
ExemptRoute exempt_routes[MAX_CSRF_EXEMPT_ROUTES];
int exempt_count = 0;

using parvel::HeapText;

bool is_unsafe(std::string_view method) noexcept {
    for (const std::string_view unsafe : UNSAFE_METHODS) {
        if (method == unsafe) return true;
    }
    return false;
}

bool is_exempt(const char *method, size_t method_length, const char *path) noexcept {
    for (int i = 0; i < exempt_count; ++i) {
        const ExemptRoute &route = exempt_routes[i];
        if (route_key_matches(route.method, route.pattern, method, method_length, path)) return true;
    }
    return false;
}

// The body is read before the handler runs; a body too large, malformed or
// failed to be read gets its answer here, after its one refusal line. Any
// other outcome (read, timed out, the client gone) is the handler's to see.
bool body_is_settled() {
    switch (settle_request_body(CHECK_CALLER)) {
    case BODY_STATUS_TOO_LARGE:
        send_error_page(STATUS_CONTENT_TOO_LARGE);
        return false;
    case BODY_STATUS_MALFORMED:
        send_error_page(STATUS_BAD_REQUEST);
        return false;
    case BODY_STATUS_FAILED:
        send_error_page(STATUS_SERVER_ERROR);
        return false;
    case BODY_STATUS_OK:
    case BODY_STATUS_TIMED_OUT:
    case BODY_STATUS_CLIENT_GONE:
        break;
    }
    return true;
}

HeapText copy_token(std::string_view token) {
    HeapText copy(static_cast<char *>(std::malloc(token.size() + 1)));
    if (!copy) {
        parvel::report_failure("Failed to allocate memory for the CSRF token",
                               "[ERROR] request_passes_protection: Allocation failed for the CSRF token.\n");
        return copy;
    }
    std::memcpy(copy.get(), token.data(), token.size());
    copy.get()[token.size()] = '\0';
    return copy;
}

// The form field "csrf" of a body that was read whole: decoded in a
// urlencoded form, as it is in a multipart one; nullptr without one.
HeapText form_token() {
    const char *bytes = nullptr;
    size_t length = 0;
    const parvel::RequestRecord *record = parvel::current_request();
    if (record == nullptr || !read_request_body(&bytes, &length)) return nullptr;
    const parvel::HeaderField *type_field = parvel::first_field(*record, CONTENT_TYPE_FIELD);
    if (type_field == nullptr) return nullptr;
    const std::string_view type = parvel::trim_field_blanks(type_field->value);
    const std::string_view media_type = parvel::trim_field_blanks(type.substr(0, type.find(';')));
    if (parvel::field_name_is(media_type, FORM_MEDIA_TYPE)) return HeapText(get_form_value(TOKEN_FORM_FIELD));
    if (!parvel::is_multipart_form(type)) return nullptr;
    // A malformed form has no token; its fault is the handler's to report
    // if it reads the form.
    const parvel::MultipartLookup lookup =
        parvel::find_multipart_part(type, {bytes, length}, TOKEN_FORM_FIELD, parvel::PartKind::Field);
    if (lookup.fault != nullptr || !lookup.part) return nullptr;
    return copy_token(lookup.part->data);
}

void write_refusal(std::string_view method, const char *path, bool had_token) {
    const parvel::LogText shown_method(method);
    const parvel::LogText shown_path(path);
    std::fprintf(stderr,
                 "[SECURITY] request_passes_protection: Refused method '%.*s' for path '%.*s': %s. Sending 403 "
                 "Forbidden.\n",
                 shown_method.length(), shown_method.data(), shown_path.length(), shown_path.data(),
                 had_token ? "its CSRF token is not valid"
                           : "no CSRF token (form field \"csrf\" or header field X-CSRF-Token)");
}

}  // namespace

extern "C" {

bool request_passes_protection(const char *method, size_t method_length, const char *path) {
    if (!protection_on) return true;
    const std::string_view method_view(method, method_length);
    const bool checked = is_unsafe(method_view) && !is_exempt(method, method_length, path);
    // A token in the header needs no body; without one the form is read.
    HeapText token(checked ? get_header(TOKEN_HEADER_FIELD) : nullptr);
    const parvel::RequestRecord *record = parvel::current_request();
    const bool announces_body = record != nullptr && record->framing.announced;
    if ((announces_body || (checked && !token)) && !body_is_settled()) return false;
    if (!checked) return true;
    if (!token) token = form_token();
    if (csrf_valid(token.get())) return true;
    write_refusal(method_view, path, token != nullptr);
    send_error_page(STATUS_FORBIDDEN);
    return false;
}

void parvel_set_csrf_protect(bool enabled) { protection_on = enabled; }

void set_csrf_exempt(const char *method, const char *pattern) {
    if (method == nullptr || pattern == nullptr) {
        std::fprintf(stderr, "[ERROR] set_csrf_exempt: Refused an exemption with a null %s.\n",
                     method == nullptr ? "method" : "pattern");
        return;
    }
    if (route_key_refused("set_csrf_exempt", method, pattern)) return;
    if (exempt_count >= MAX_CSRF_EXEMPT_ROUTES) {
        std::fprintf(stderr,
                     "[WARNING] set_csrf_exempt: Maximum number of exempt routes reached. Cannot exempt route '%s "
                     "%s'.\n",
                     method, pattern);
        return;
    }
    ExemptRoute &route = exempt_routes[exempt_count];
    std::snprintf(route.method, sizeof route.method, "%s", method);
    std::snprintf(route.pattern, sizeof route.pattern, "%s", pattern);
    ++exempt_count;
}

}  // extern "C"
