// The HTTPS mode: whether the site is reached over HTTPS, which the library
// cannot see behind the proxy that ends TLS, so the application says it
// (parvel_set_https, or PARVEL_HTTPS=1). The library's own cookies and the
// CSRF origin check follow it; every cookie of the library takes its name
// and attributes from library_cookie, so they all follow it alike.
#include "https_mode.h"
#include "parvel_log_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr const char *kHttpsVariable = "PARVEL_HTTPS";
constexpr std::string_view kOn = "1";
constexpr std::string_view kOff = "0";
constexpr std::string_view kHostPrefix = LIBRARY_COOKIE_HOST_PREFIX;
constexpr const char *kLibraryCookiePath = "/";

static_assert(sizeof LibraryCookie::name == sizeof PendingCookie::name, "a library cookie's name fits the queue");
constexpr size_t kNameCapacity = sizeof LibraryCookie::name - 1;
static_assert(kNameCapacity - kHostPrefix.size() == 56, "a base name of 56 characters fits with the prefix");

struct HttpsMode {
    bool on;
    bool decided;  // by a call, or by reading the variable
};
HttpsMode https_mode = {};

// PARVEL_HTTPS: "1" is on; unset, empty or "0" is off; anything else is
// off too, but said, since "true" or "yes" would otherwise leave a site
// that meant to be strict quietly lenient.
bool read_https_variable(const char *caller) noexcept {
    const char *value = secure_getenv(kHttpsVariable);
    if (value == nullptr || *value == '\0' || value == kOff) return false;
    if (value == kOn) return true;
    const parvel::LogText shown(value);
    std::fprintf(stderr,
                 "[WARNING] %s: Ignored PARVEL_HTTPS='%.*s': 1 turns the HTTPS mode on, 0 leaves it off; it stays "
                 "off.\n",
                 caller, shown.length(), shown.data());
    return false;
}

}  // namespace

extern "C" {

void parvel_set_https(bool enabled) {
    https_mode.on = enabled;
    https_mode.decided = true;
}

bool https_mode_on(const char *caller) {
    if (!https_mode.decided) {
        https_mode.on = read_https_variable(caller);
        https_mode.decided = true;
    }
    return https_mode.on;
}

LibraryCookie library_cookie(const char *base_name, long long max_age, const char *caller) {
    LibraryCookie cookie{};
    const bool https = https_mode_on(caller);
    const std::string_view prefix = https ? kHostPrefix : "";
    const size_t base_length = strnlen(base_name, kNameCapacity - prefix.size());
    std::memcpy(cookie.name, prefix.data(), prefix.size());
    std::memcpy(cookie.name + prefix.size(), base_name, base_length);
    cookie.name[prefix.size() + base_length] = '\0';
    cookie.options.path = kLibraryCookiePath;
    cookie.options.http_only = true;
    cookie.options.secure = https;
    cookie.options.same_site = COOKIE_SAME_SITE_LAX;
    cookie.options.has_max_age = true;
    cookie.options.max_age = max_age;
    return cookie;
}

void forget_https_mode(void) { https_mode = {}; }

}  // extern "C"
