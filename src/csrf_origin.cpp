// The origin check of csrf_valid. A browser names the page a request comes
// from in Origin (every cross-origin POST since long) or, failing that, in
// Referer; another site can make a browser post, but not change what these
// say. Comparing them with the Host field the client sent (the proxy passes
// it on as it came) refuses a post from a sibling host or another port even
// when that site holds a valid CSRF cookie and token of its own.
#include "csrf_origin.h"
#include "parvel_log_text.h"

#include <strings.h>

#include <cstdio>
#include <optional>
#include <string_view>

namespace parvel {
namespace {

// RFC 9110's safe methods: they must not change state, so they carry no
// check. Every other method, known or not, is checked.
constexpr std::string_view kSafeMethods[] = {"GET", "HEAD", "OPTIONS", "TRACE"};

struct Scheme {
    std::string_view name;
    unsigned default_port;
};
constexpr Scheme kHttp = {"http", 80};
constexpr Scheme kHttps = {"https", 443};
constexpr std::string_view kSchemeEnd = "://";
constexpr unsigned kHighestPort = 65535;
constexpr size_t kLongestPort = 5;

// Where a URL's authority ends and its path, query or fragment begins.
constexpr std::string_view kAuthorityEnds = "/?#";

struct HostAndPort {
    std::string_view host;
    unsigned port = 0;
};

struct WebOrigin {
    const Scheme *scheme = nullptr;
    HostAndPort authority;
};

enum class Verdict { SameOrigin, OtherOrigin, NotHttps, NoHost };

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_safe_method(std::string_view method) noexcept {
    for (const std::string_view safe : kSafeMethods) {
        if (method == safe) return true;
    }
    return false;
}

std::optional<unsigned> parse_port(std::string_view digits) noexcept {
    if (digits.empty() || digits.size() > kLongestPort) return std::nullopt;
    unsigned port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > kHighestPort) return std::nullopt;
    return port;
}

// "host", "host:port", "[v6]" or "[v6]:port"; no port gives default_port.
// Anything else (user information, an empty host or port, stray text) is
// no authority a browser would write.
std::optional<HostAndPort> parse_authority(std::string_view text, unsigned default_port) noexcept {
    size_t host_end = 0;
    if (!text.empty() && text.front() == '[') {
        host_end = text.find(']');
        if (host_end == std::string_view::npos) return std::nullopt;
        ++host_end;
    } else {
        host_end = text.find(':');
        if (host_end == std::string_view::npos) host_end = text.size();
    }
    HostAndPort parsed;
    parsed.host = text.substr(0, host_end);
    if (parsed.host.empty() || parsed.host.find_first_of("@ \t") != std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(host_end);
    if (rest.empty()) {
        parsed.port = default_port;
        return parsed;
    }
    if (rest.front() != ':') return std::nullopt;
    const std::optional<unsigned> port = parse_port(rest.substr(1));
    if (!port) return std::nullopt;
    parsed.port = *port;
    return parsed;
}

// A serialized origin, "scheme://host[:port]", of the two schemes a page
// of this site can have; "null" and every other text are none.
std::optional<WebOrigin> parse_origin(std::string_view text) noexcept {
    const size_t scheme_end = text.find(kSchemeEnd);
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = text.substr(0, scheme_end);
    WebOrigin origin;
    if (equal_ignoring_case(scheme, kHttp.name)) origin.scheme = &kHttp;
    else if (equal_ignoring_case(scheme, kHttps.name)) origin.scheme = &kHttps;
    else return std::nullopt;
    const std::optional<HostAndPort> authority =
        parse_authority(text.substr(scheme_end + kSchemeEnd.size()), origin.scheme->default_port);
    if (!authority) return std::nullopt;
    origin.authority = *authority;
    return origin;
}

// The origin part of a Referer URL: up to the end of its authority (the
// path and query may carry private text, and are not logged either).
std::string_view origin_of_referer(std::string_view referer) noexcept {
    const size_t scheme_end = referer.find(kSchemeEnd);
    if (scheme_end == std::string_view::npos) return referer;
    const size_t authority = scheme_end + kSchemeEnd.size();
    return referer.substr(0, referer.find_first_of(kAuthorityEnds, authority));
}

// Without a port the Host field means the default port of the scheme the
// request came in with: https in HTTPS mode; otherwise the library cannot
// tell, and takes the page's own scheme, so that a plain server behind a
// proxy that ends TLS still matches its https pages.
Verdict compare_origin(std::string_view origin_text, std::optional<std::string_view> host_field,
                       bool https_mode) noexcept {
    const std::optional<WebOrigin> origin = parse_origin(origin_text);
    if (!origin) return host_field ? Verdict::OtherOrigin : Verdict::NoHost;
    if (https_mode && origin->scheme != &kHttps) return Verdict::NotHttps;
    if (!host_field) return Verdict::NoHost;
    const unsigned default_port = https_mode ? kHttps.default_port : origin->scheme->default_port;
    const std::optional<HostAndPort> host = parse_authority(*host_field, default_port);
    if (!host || !equal_ignoring_case(host->host, origin->authority.host) || host->port != origin->authority.port) {
        return Verdict::OtherOrigin;
    }
    return Verdict::SameOrigin;
}

// "[SECURITY] csrf_valid: Refused a POST from origin 'O': the request is
// for host 'H'." and its kin; every text from the request is escaped.
void write_refusal(const char *caller, std::string_view method, bool from_referer, std::string_view origin,
                   Verdict verdict, std::optional<std::string_view> host_field) noexcept {
    const LogText shown_method(method);
    const LogText shown_origin(origin);
    const LogText shown_host(host_field.value_or(""));
    const char *source = from_referer ? "whose Referer names origin" : "from origin";
    const char *referer_note = from_referer ? " (no Origin field)" : "";
    switch (verdict) {
    case Verdict::OtherOrigin:
        std::fprintf(stderr, "[SECURITY] %s: Refused a %.*s %s '%.*s'%s: the request is for host '%.*s'.\n", caller,
                     shown_method.length(), shown_method.data(), source, shown_origin.length(), shown_origin.data(),
                     referer_note, shown_host.length(), shown_host.data());
        return;
    case Verdict::NotHttps:
        std::fprintf(stderr, "[SECURITY] %s: Refused a %.*s %s '%.*s'%s: the HTTPS mode accepts only https origins.\n",
                     caller, shown_method.length(), shown_method.data(), source, shown_origin.length(),
                     shown_origin.data(), referer_note);
        return;
    case Verdict::NoHost:
        std::fprintf(stderr, "[SECURITY] %s: Refused a %.*s %s '%.*s'%s: the request has no Host field.\n", caller,
                     shown_method.length(), shown_method.data(), source, shown_origin.length(), shown_origin.data(),
                     referer_note);
        return;
    case Verdict::SameOrigin: return;
    }
}

std::optional<std::string_view> field_value(const RequestRecord &record, std::string_view name) noexcept {
    const HeaderField *field = first_field(record, name);
    if (field == nullptr) return std::nullopt;
    return trim_field_blanks(field->value);
}

}  // namespace

bool request_comes_from_own_origin(const RequestRecord &record, bool https_mode, const char *caller) noexcept {
    if (is_safe_method(record.method)) return true;
    std::optional<std::string_view> origin = field_value(record, "Origin");
    const bool from_referer = !origin;
    if (from_referer) {
        const std::optional<std::string_view> referer = field_value(record, "Referer");
        // Neither field: an older client or a privacy tool; the token decides.
        if (!referer) return true;
        origin = origin_of_referer(*referer);
    }
    const std::optional<std::string_view> host_field = field_value(record, "Host");
    const Verdict verdict = compare_origin(*origin, host_field, https_mode);
    if (verdict == Verdict::SameOrigin) return true;
    write_refusal(caller, record.method, from_referer, *origin, verdict, host_field);
    return false;
}

}  // namespace parvel
