// Cookies: the queue of outgoing cookies that the next answer carries (with
// the attributes beyond the exported queue's fields) and its Set-Cookie
// block, and the lookup of the cookies the client sent in its request.
#include "parvel.h"
#include "http_request_record.h"
#include "parvel_internal.h"
#include "bounded_text.h"
#include "parvel_diagnostics.h"
#include "parvel_owners.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace {

// Widths of the attributes kept beside the exported queue.
constexpr size_t kCookieDomainSize = 256;  // at most 255 characters
// The widest Max-Age value: INT64_MAX, 19 digits (a negative one is sent as 0).
constexpr size_t kMaxAgeDigits = 19;
static_assert(std::numeric_limits<long long>::digits10 + 1 == kMaxAgeDigits, "Max-Age digits");

// The longest cookie line the field widths allow, so a line is never cut
// before the block limit: "Set-Cookie: " 12 + name 63 + "=" 1 + value 255,
// "; Expires=" 10 + 255, "; Max-Age=" 10 + 19, "; Domain=" 9 + 255,
// "; Path=" 7 + 63, "; HttpOnly" 10, "; Secure" 8, "; SameSite=Strict" 17,
// CR LF 2: 996 characters. A line of set_cookie alone is at most 686.
constexpr size_t kLongestCookieLine = 12 + (sizeof PendingCookie::name - 1) + 1 +
                                      (sizeof PendingCookie::value - 1) + 10 +
                                      (sizeof PendingCookie::expires - 1) + 10 + kMaxAgeDigits + 9 +
                                      (kCookieDomainSize - 1) + 7 + (sizeof PendingCookie::path - 1) +
                                      10 + 8 + 17 + 2;
static_assert(kLongestCookieLine == 996, "the widest cookie line is 996 characters");
constexpr size_t kCookieLineSize = kLongestCookieLine + 1;

constexpr std::string_view kLineEnd = "\r\n";

// What delete_cookie sends: an Expires long past and a Max-Age of 0, for
// browsers that know either.
constexpr const char *kPastExpires = "Thu, 01 Jan 1970 00:00:00 GMT";
// Cookies with these name prefixes are dropped by browsers unless they
// carry Secure, so the cookie that deletes one carries it too.
constexpr std::string_view kSecureOnlyPrefixes[] = {"__Secure-", "__Host-"};

// Characters that would let outside text end a header line or start a new
// cookie attribute; the other control characters are refused as well.
constexpr std::string_view kCookieFieldBreaks = "\r\n;";

using parvel::BoundedText;
using parvel::HeapText;

bool holds_any_of(const char *text, std::string_view forbidden) noexcept {
    return text != nullptr && std::string_view(text).find_first_of(forbidden) != std::string_view::npos;
}

bool holds_control_byte(const char *text) noexcept {
    return text != nullptr && holds_control_character(text, std::strlen(text));
}

// The text of a fixed-width field; its last byte always ends it, even when
// an application wrote the exported table directly.
template <size_t N>
std::string_view field_text(const char (&field)[N]) noexcept {
    return {field, strnlen(field, N - 1)};
}

// Copies at most N-1 characters of src and terminates the field; null or
// empty input leaves it empty.
template <size_t N>
void store_field(char (&field)[N], const char *src) noexcept {
    const size_t length = src != nullptr ? strnlen(src, N - 1) : 0;
    std::memcpy(field, src != nullptr ? src : "", length);
    field[length] = '\0';
}

// The attributes of a queued cookie that its exported PendingCookie has no
// field for, in the slot of the same index. set_cookie clears its slot and
// set_cookie_with_options writes all of it, so an entry below
// cookies_to_set_count never shows attributes of an earlier cookie and
// setting the count to 0 is enough to release them with the queue; a sent
// answer and the end of a connection clear them as well, so that not even
// an entry written straight into the exported table can pick up stale ones.
struct CookieAttributes {
    char domain[kCookieDomainSize];  // empty: no Domain attribute
    long long max_age;               // never negative
    bool has_max_age;
    CookieSameSite same_site;
};
CookieAttributes cookie_attributes[MAX_COOKIES] = {};
// The slots below it may hold attributes; the ones from it on are all zero,
// so clearing the queue clears only those (most answers set no cookie).
int attribute_slots_written = 0;

std::string_view same_site_text(CookieSameSite same_site) noexcept {
    switch (same_site) {
    case COOKIE_SAME_SITE_LAX: return "Lax";
    case COOKIE_SAME_SITE_STRICT: return "Strict";
    case COOKIE_SAME_SITE_NONE: return "None";
    case COOKIE_SAME_SITE_UNSET: break;
    }
    return {};
}

// The old attributes keep their relative order (Expires, Path, HttpOnly,
// Secure), so a set_cookie line reads as it always did.
void build_cookie_line(const PendingCookie &cookie, const CookieAttributes &attributes,
                       BoundedText &line) noexcept {
    line.append("Set-Cookie: ");
    line.append(field_text(cookie.name));
    line.append("=");
    line.append(field_text(cookie.value));
    if (!field_text(cookie.expires).empty()) {
        line.append("; Expires=");
        line.append(field_text(cookie.expires));
    }
    if (attributes.has_max_age) {
        line.append("; Max-Age=");
        line.append_decimal(static_cast<unsigned long long>(attributes.max_age));
    }
    if (!field_text(attributes.domain).empty()) {
        line.append("; Domain=");
        line.append(field_text(attributes.domain));
    }
    if (!field_text(cookie.path).empty()) {
        line.append("; Path=");
        line.append(field_text(cookie.path));
    }
    if (cookie.http_only) line.append("; HttpOnly");
    if (cookie.secure) line.append("; Secure");
    const std::string_view same_site = same_site_text(attributes.same_site);
    if (!same_site.empty()) {
        line.append("; SameSite=");
        line.append(same_site);
    }
    line.append(kLineEnd);
}

// The texts of a cookie that go into its Set-Cookie line; null ones are absent.
struct CookieTexts {
    const char *name;
    const char *value;
    const char *expires;
    const char *path;
    const char *domain;
};

enum class CookieTextFault { None, BreakOrSemicolon, ControlCharacter };

struct RefusedCookieText {
    CookieTextFault fault;
    const char *field;  // as the refusal line names it
};

// The first text, in the order name, value, expires, path, domain, that holds
// a CR, LF or ';'; failing that, the first that holds another control
// character. A cookie with a line break anywhere is thus always named for
// its line break.
RefusedCookieText find_refused_text(const CookieTexts &texts) noexcept {
    const struct {
        const char *field;
        const char *text;
    } named[] = {{"name", texts.name},
                 {"value", texts.value},
                 {"expires", texts.expires},
                 {"path", texts.path},
                 {"domain", texts.domain}};
    for (const auto &entry : named) {
        if (holds_any_of(entry.text, kCookieFieldBreaks)) return {CookieTextFault::BreakOrSemicolon, entry.field};
    }
    for (const auto &entry : named) {
        if (holds_control_byte(entry.text)) return {CookieTextFault::ControlCharacter, entry.field};
    }
    return {CookieTextFault::None, nullptr};
}

// Writes the refusal line of a cookie whose texts are refused; false when
// they are clean.
bool refuse_faulty_texts(const char *caller, const CookieTexts &texts) noexcept {
    const RefusedCookieText refused = find_refused_text(texts);
    if (refused.fault == CookieTextFault::None) return false;
    std::fprintf(stderr, "[SECURITY] %s: Refused cookie: its %s holds %s.\n", caller, refused.field,
                 refused.fault == CookieTextFault::BreakOrSemicolon ? "a CR, LF or ';' character"
                                                                    : "a control character");
    return true;
}

// Writes one queued cookie at the end of the queue; the caller has checked
// that there is room.
void store_cookie(const char *name, const char *value, const char *expires, const char *path,
                  bool http_only, bool secure, const CookieAttributes &attributes) noexcept {
    PendingCookie &cookie = cookies_to_set[cookies_to_set_count];
    store_field(cookie.name, name);
    store_field(cookie.value, value);
    store_field(cookie.expires, expires);
    store_field(cookie.path, path);
    cookie.http_only = http_only;
    cookie.secure = secure;
    cookie_attributes[cookies_to_set_count] = attributes;
    ++cookies_to_set_count;
    attribute_slots_written = std::max(attribute_slots_written, cookies_to_set_count);
}

// The SameSite setting as stored, read without assuming it is one of the
// enumerators: a C caller may have stored any number there.
std::underlying_type_t<CookieSameSite> raw_same_site(const CookieOptions &options) noexcept {
    std::underlying_type_t<CookieSameSite> raw;
    static_assert(sizeof raw == sizeof options.same_site);
    std::memcpy(&raw, &options.same_site, sizeof raw);
    return raw;
}

// set_cookie_with_options and delete_cookie; caller names the function in
// the lines. Every text is checked whole, before the full-queue warning that
// echoes the name.
void queue_cookie_with_options(const char *caller, const char *name, const char *value,
                               const CookieOptions *given) noexcept {
    const CookieOptions none{};
    const CookieOptions &options = given != nullptr ? *given : none;
    if (name == nullptr) {
        std::fprintf(stderr, "[ERROR] %s: Refused a cookie without a name.\n", caller);
        return;
    }
    if (refuse_faulty_texts(caller, {name, value, options.expires, options.path, options.domain})) return;
    const auto same_site = raw_same_site(options);
    if (same_site > COOKIE_SAME_SITE_NONE) {
        std::fprintf(stderr, "[ERROR] %s: Refused cookie '%s': unknown SameSite setting %u.\n", caller,
                     name, static_cast<unsigned>(same_site));
        return;
    }
    // Browsers drop such a cookie without a word; saying so here is kinder.
    if (same_site == COOKIE_SAME_SITE_NONE && !options.secure) {
        std::fprintf(stderr, "[ERROR] %s: Refused cookie '%s': SameSite=None requires secure.\n",
                     caller, name);
        return;
    }
    if (cookies_to_set_count > MAX_COOKIES - 1) {
        std::fprintf(stderr,
                     "[WARNING] %s: Maximum number of cookies to set reached. Cannot set cookie '%s'.\n",
                     caller, name);
        return;
    }
    CookieAttributes attributes{};
    store_field(attributes.domain, options.domain);
    attributes.has_max_age = options.has_max_age;
    attributes.max_age = options.max_age > 0 ? options.max_age : 0;
    attributes.same_site = static_cast<CookieSameSite>(same_site);
    store_cookie(name, value, options.expires, options.path, options.http_only, options.secure,
                 attributes);
}

// Browsers match these prefixes without regard to case.
bool is_secure_only_name(std::string_view name) noexcept {
    for (std::string_view prefix : kSecureOnlyPrefixes) {
        if (name.size() >= prefix.size() && strncasecmp(name.data(), prefix.data(), prefix.size()) == 0) {
            return true;
        }
    }
    return false;
}

// ---- The client's cookies -------------------------------------------------

// Calls visit(name, value) for each "name=value" piece in order, until it
// returns true. Pieces are separated by ";"; empty pieces and pieces without
// "=" are passed over, leading blanks (spaces only) are skipped.
template <typename Visit>
void visit_cookie_pieces(std::string_view cookies, Visit visit) noexcept {
    while (!cookies.empty()) {
        const size_t separator = cookies.find(';');
        std::string_view piece = cookies.substr(0, separator);
        cookies = separator == std::string_view::npos ? std::string_view{} : cookies.substr(separator + 1);

        const size_t first_non_blank = piece.find_first_not_of(' ');
        if (first_non_blank == std::string_view::npos) continue;
        piece.remove_prefix(first_non_blank);
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        if (visit(piece.substr(0, equals), piece.substr(equals + 1))) return;
    }
}

// The value of the first piece whose name matches.
std::optional<std::string_view> find_cookie_value(std::string_view cookies,
                                                  std::string_view name) noexcept {
    std::optional<std::string_view> found;
    visit_cookie_pieces(cookies, [&](std::string_view piece_name, std::string_view value) {
        if (piece_name != name) return false;
        found = value;
        return true;
    });
    return found;
}

}  // namespace

extern "C" {

void empty_cookie_queue(void) {
    cookies_to_set_count = 0;
    if (attribute_slots_written == 0) return;
    std::memset(cookie_attributes, 0, sizeof cookie_attributes[0] * static_cast<size_t>(attribute_slots_written));
    attribute_slots_written = 0;
}

void set_cookie(const char *name, const char *value, const char *expires, const char *path,
                bool http_only, bool secure) {
    // Checked before the full-queue warning, which echoes the name.
    if (refuse_faulty_texts("set_cookie", {name, value, expires, path, nullptr})) return;
    if (cookies_to_set_count > MAX_COOKIES - 1) {
        std::fprintf(stderr,
                     "[WARNING] set_cookie: Maximum number of cookies to set reached. Cannot set cookie '%s'.\n",
                     name);
        return;
    }
    // No attribute of an earlier set_cookie_with_options in this slot.
    store_cookie(name, value, expires, path, http_only, secure, CookieAttributes{});
}

void build_cookie_headers(char *cookie_headers, size_t cookie_headers_size) {
    if (cookie_headers == nullptr || cookie_headers_size == 0) return;
    BoundedText block(cookie_headers, cookie_headers_size);
    for (int i = 0; i < cookies_to_set_count; ++i) {
        char line_buffer[kCookieLineSize];
        BoundedText line(line_buffer, sizeof line_buffer);
        build_cookie_line(cookies_to_set[i], cookie_attributes[i], line);
        block.append(line.text());
    }
}

void set_cookie_with_options(const char *name, const char *value, const CookieOptions *options) {
    queue_cookie_with_options("set_cookie_with_options", name, value, options);
}

void delete_cookie(const char *name, const char *path) {
    CookieOptions options{};
    options.path = path;
    options.expires = kPastExpires;
    options.has_max_age = true;
    options.max_age = 0;
    options.secure = name != nullptr && is_secure_only_name(name);
    queue_cookie_with_options("delete_cookie", name, "", &options);
}

char *get_cookie(const char *name) {
    const std::optional<std::string_view> found_header = parvel::request_cookie_field();
    if (!found_header) return nullptr;
    const std::string_view header_value = *found_header;

    HeapText cookie_str(static_cast<char *>(std::malloc(header_value.size() + 1)));
    if (!cookie_str) {
        parvel::report_failure("Failed to allocate memory for raw cookie string",
                               "[ERROR] get_cookie: Allocation failed for cookie_str.\n");
        return nullptr;
    }
    std::memcpy(cookie_str.get(), header_value.data(), header_value.size());
    cookie_str.get()[header_value.size()] = '\0';

    // The pieces are read from this private copy, never from the request.
    const std::optional<std::string_view> value =
        find_cookie_value({cookie_str.get(), header_value.size()}, name);
    if (!value) return nullptr;

    char *cookie_value = strndup(value->data(), value->size());
    if (cookie_value == nullptr) {
        parvel::report_failure("Failed to duplicate cookie value",
                               "[ERROR] get_cookie: Allocation failed for cookie_value.\n");
        return nullptr;
    }
    return cookie_value;
}

int count_request_cookies(const char *name) {
    const std::optional<std::string_view> field = parvel::request_cookie_field();
    if (!field || name == nullptr) return 0;
    int count = 0;
    visit_cookie_pieces(*field, [&](std::string_view piece_name, std::string_view) {
        if (piece_name == name) ++count;
        return false;
    });
    return count;
}

}  // extern "C"
