// Routing: the handler table with its lookup, the route table of methods
// and exact patterns with its lookup, and the request-line parser.
#include "bounded_text.h"
#include "http_request_record.h"
#include "parvel_internal.h"
#include "parvel_log_text.h"
#include "parvel_owners.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

using parvel::METHOD_FIELD_WIDTH;
using parvel::TARGET_FIELD_WIDTH;
static_assert(ROUTE_METHOD_WIDTH == METHOD_FIELD_WIDTH, "a route's method is at most what the parser reads");

// A route pattern is at most as long as the target field it is matched
// against (a pattern with long names could still match a shorter path).
constexpr size_t ROUTE_PATTERN_WIDTH = TARGET_FIELD_WIDTH;
// A named segment's name is a key of the parameter table.
constexpr size_t PARAMETER_NAME_WIDTH = sizeof(UrlParam{}.key) - 1;
// Every named segment binds one entry, and all of them fit the table.
constexpr int MAX_NAMED_SEGMENTS = MAX_URL_PARAMS;

constexpr std::string_view ANY_METHOD = "*";
constexpr std::string_view GET_METHOD = "GET";
constexpr std::string_view HEAD_METHOD = "HEAD";
constexpr std::string_view ALLOW_SEPARATOR = ", ";
constexpr std::string_view BRACES = "{}";
// What a method may hold besides letters and digits (a token's characters).
constexpr std::string_view TOKEN_SYMBOLS = "!#$%&'*+-.^_`|~";

using parvel::HeapText;

// Copies at most N-1 bytes of text into a fixed field and zeroes the rest.
template <size_t N>
void store_cut(char (&field)[N], std::string_view text) {
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

// Stores the key=value pieces of the query string, in order, while room lasts.
void store_query_pairs(std::string_view query, UrlParams *params) {
    while (!query.empty() && params->count < MAX_URL_PARAMS) {
        const size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        const size_t eq = piece.find('=');
        if (piece.empty() || eq == std::string_view::npos) continue;
        UrlParam &entry = params->params[params->count];
        store_cut(entry.key, piece.substr(0, eq));
        store_cut(entry.value, piece.substr(eq + 1));
        ++params->count;
    }
}

// Stores every path segment after the first as param0, param1, ...
void store_path_segments(std::string_view path, UrlParams *params) {
    int position = 0;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (segment.empty()) continue;
        const int index = position++;
        if (index == 0) continue;
        if (params->count >= MAX_URL_PARAMS) {
            const parvel::LogText shown(segment);
            std::fprintf(stderr,
                         "[WARNING] parse_request_url: Max URL parameters reached. Skipping path "
                         "segment '%.*s'.\n",
                         shown.length(), shown.data());
            continue;
        }
        UrlParam &entry = params->params[params->count];
        char key[sizeof entry.key];
        std::snprintf(key, sizeof key, "param%d", index - 1);
        store_cut(entry.key, key);
        store_cut(entry.value, segment);
        ++params->count;
    }
}

// The target field of a request line, cut as the parser cuts it; nullopt
// when the line has fewer than three fields.
std::optional<std::string_view> scan_request_target(std::string_view line) {
    const parvel::RequestLineFields fields = parvel::scan_request_line(line);
    if (!fields.complete()) return std::nullopt;
    return fields.target;
}

// ---- routes ------------------------------------------------------------------

struct Route {
    char method[ROUTE_METHOD_WIDTH + 1];
    char pattern[ROUTE_PATTERN_WIDTH + 1];
    HandlerFunc handler;
    // Known at registration, so a request's lookup measures nothing: a
    // pattern without a named segment matches exactly its own text.
    size_t pattern_length;
    bool literal;
};

// In registration order; routes are never removed or replaced.
Route routes[MAX_ROUTES];
int route_count = 0;

// The pieces of a path between its "/", empty ones included: "/a/b" has
// "", "a" and "b", "/a/" has "", "a" and "".
class Segments {
public:
    explicit Segments(std::string_view path) noexcept : rest_(path) {}

    std::optional<std::string_view> next() noexcept {
        if (done_) return std::nullopt;
        const size_t slash = rest_.find('/');
        if (slash == std::string_view::npos) {
            done_ = true;
            return rest_;
        }
        const std::string_view piece = rest_.substr(0, slash);
        rest_.remove_prefix(slash + 1);
        return piece;
    }

private:
    std::string_view rest_;
    bool done_ = false;
};

enum class SegmentKind { Literal, Named, Malformed };

// A segment with a brace must be "{name}" whole, with a name of 1 to 63
// characters and no brace of its own.
SegmentKind kind_of_segment(std::string_view segment) noexcept {
    if (segment.find_first_of(BRACES) == std::string_view::npos) return SegmentKind::Literal;
    if (segment.size() < 3 || segment.front() != '{' || segment.back() != '}') return SegmentKind::Malformed;
    const std::string_view name = segment.substr(1, segment.size() - 2);
    if (name.size() > PARAMETER_NAME_WIDTH || name.find_first_of(BRACES) != std::string_view::npos) {
        return SegmentKind::Malformed;
    }
    return SegmentKind::Named;
}

// In a registered pattern every segment that starts with a brace is named.
bool is_named_segment(std::string_view segment) noexcept { return !segment.empty() && segment.front() == '{'; }

std::string_view name_of_segment(std::string_view segment) noexcept {
    return segment.substr(1, segment.size() - 2);
}

constexpr bool is_token_character(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           TOKEN_SYMBOLS.find(c) != std::string_view::npos;
}

bool is_route_method(std::string_view method) noexcept {
    if (method == ANY_METHOD) return true;
    if (method.empty() || method.size() > ROUTE_METHOD_WIDTH) return false;
    return std::all_of(method.begin(), method.end(), is_token_character);
}

// Writes the line of a refused pattern, naming caller; true when the pattern is refused.
bool refuse_pattern(const char *caller, const char *pattern) {
    const std::string_view text(pattern);
    if (!text.starts_with('/')) {
        std::fprintf(stderr, "[ERROR] %s: Refused pattern '%s': it does not start with \"/\".\n", caller,
                     pattern);
        return true;
    }
    if (text.size() > ROUTE_PATTERN_WIDTH) {
        std::fprintf(stderr, "[ERROR] %s: Refused pattern '%s': it is longer than %zu characters.\n",
                     caller, pattern, ROUTE_PATTERN_WIDTH);
        return true;
    }
    if (text.find('?') != std::string_view::npos) {
        std::fprintf(stderr,
                     "[ERROR] %s: Refused pattern '%s': it holds a \"?\", and a request path ends "
                     "before its query.\n",
                     caller, pattern);
        return true;
    }
    int named = 0;
    Segments segments(text);
    while (const std::optional<std::string_view> segment = segments.next()) {
        const SegmentKind kind = kind_of_segment(*segment);
        if (kind == SegmentKind::Malformed) {
            std::fprintf(stderr,
                         "[ERROR] %s: Refused pattern '%s': segment '%.*s' has a brace but is not "
                         "{name} with a name of 1 to %zu characters.\n",
                         caller, pattern, static_cast<int>(segment->size()), segment->data(), PARAMETER_NAME_WIDTH);
            return true;
        }
        if (kind == SegmentKind::Named) ++named;
    }
    if (named > MAX_NAMED_SEGMENTS) {
        std::fprintf(stderr, "[ERROR] %s: Refused pattern '%s': it has more than %d named segments.\n",
                     caller, pattern, MAX_NAMED_SEGMENTS);
        return true;
    }
    return false;
}

}  // namespace

extern "C" bool route_key_refused(const char *caller, const char *method, const char *pattern) {
    if (!is_route_method(method)) {
        std::fprintf(stderr,
                     "[ERROR] %s: Refused method '%s': neither \"*\" nor a token of 1 to %d "
                     "characters.\n",
                     caller, method, ROUTE_METHOD_WIDTH);
        return true;
    }
    return refuse_pattern(caller, pattern);
}

namespace {

// Writes the line of a refused call; true when it is refused.
bool refuse_route(const char *method, const char *pattern, HandlerFunc handler) {
    const char *missing = method == nullptr    ? "method"
                          : pattern == nullptr ? "pattern"
                          : handler == nullptr ? "handler"
                                               : nullptr;
    if (missing != nullptr) {
        std::fprintf(stderr, "[ERROR] set_route: Refused a route with a null %s.\n", missing);
        return true;
    }
    return route_key_refused("set_route", method, pattern);
}

// The whole path against the whole pattern, segment for segment: a literal
// equals the raw segment, a named one takes any non-empty segment.
bool pattern_matches(std::string_view pattern, std::string_view path) noexcept {
    Segments wanted(pattern);
    Segments given(path);
    for (;;) {
        const std::optional<std::string_view> want = wanted.next();
        const std::optional<std::string_view> have = given.next();
        if (!want || !have) return !want && !have;
        if (is_named_segment(*want) ? have->empty() : *want != *have) return false;
    }
}

bool route_pattern_matches(const Route &route, std::string_view path) noexcept {
    const std::string_view pattern(route.pattern, route.pattern_length);
    return route.literal ? pattern == path : pattern_matches(pattern, path);
}

// HEAD asks what GET would be told.
bool method_fits(std::string_view route_method, std::string_view method) noexcept {
    return route_method == ANY_METHOD || route_method == method ||
           (method == HEAD_METHOD && route_method == GET_METHOD);
}

// The parameters of a matched route: each named segment's value decoded,
// in pattern order, then the query pairs as parse_request_url stores them.
void fill_route_params(std::string_view pattern, std::string_view path, const RouteQuery &query,
                       UrlParams *params) {
    params->count = 0;
    Segments wanted(pattern);
    Segments given(path);
    while (const std::optional<std::string_view> want = wanted.next()) {
        const std::string_view have = given.next().value_or(std::string_view{});
        if (!is_named_segment(*want)) continue;
        UrlParam &entry = params->params[params->count++];
        store_cut(entry.key, name_of_segment(*want));
        url_decode_into_field(have.data(), have.size(), entry.value, sizeof entry.value);
    }
    if (query.present) store_query_pairs({query.text, query.length}, params);
}

// The distinct methods of the routes whose pattern matched, in registration
// order; HEAD goes beside GET, as a GET route answers it.
class AllowedMethods {
public:
    void add(std::string_view method) noexcept {
        if (!holds(method)) methods_[count_++] = method;
    }
    bool empty() const noexcept { return count_ == 0; }

    void write(char *field, size_t size) const noexcept {
        parvel::BoundedText text(field, size);
        const bool head_listed = holds(HEAD_METHOD);
        for (size_t i = 0; i < count_; ++i) {
            append(text, methods_[i]);
            if (methods_[i] == GET_METHOD && !head_listed) append(text, HEAD_METHOD);
        }
    }

private:
    bool holds(std::string_view method) const noexcept {
        return std::find(methods_, methods_ + count_, method) != methods_ + count_;
    }
    static void append(parvel::BoundedText &text, std::string_view method) noexcept {
        if (!text.text().empty()) text.append(ALLOW_SEPARATOR);
        text.append(method);
    }

    std::string_view methods_[MAX_ROUTES];
    size_t count_ = 0;
};

}  // namespace

extern "C" {

void set_route(const char *method, const char *pattern, HandlerFunc handler) {
    if (refuse_route(method, pattern, handler)) return;
    if (route_count >= MAX_ROUTES) {
        std::fprintf(stderr,
                     "[WARNING] set_route: Maximum number of routes reached. Cannot register route '%s "
                     "%s'.\n",
                     method, pattern);
        return;
    }
    Route &route = routes[route_count];
    store_cut(route.method, method);
    store_cut(route.pattern, pattern);
    route.handler = handler;
    route.pattern_length = std::strlen(route.pattern);
    route.literal = std::string_view(route.pattern).find(BRACES.front()) == std::string_view::npos;
    ++route_count;
}

bool route_key_matches(const char *route_method, const char *pattern, const char *method, size_t method_length,
                       const char *path) {
    return method_fits(route_method, std::string_view(method, method_length)) && pattern_matches(pattern, path);
}

RouteOutcome find_route(const char *method, size_t method_length, const char *path, const RouteQuery *query,
                        RouteMatch *match) {
    const std::string_view method_view(method, method_length);
    const std::string_view path_view(path);
    bool pattern_matched = false;
    for (int i = 0; i < route_count; ++i) {
        const Route &route = routes[i];
        if (!route_pattern_matches(route, path_view)) continue;
        if (method_fits(route.method, method_view)) {
            match->handler = route.handler;
            fill_route_params({route.pattern, route.pattern_length}, path_view, *query, &match->params);
            return ROUTE_MATCHED;
        }
        pattern_matched = true;
    }
    if (!pattern_matched) return ROUTE_NOT_MATCHED;
    // No route whose pattern matched takes the method: the methods they do
    // take are gathered only now, which a path that no route has never pays for.
    AllowedMethods allowed;
    for (int i = 0; i < route_count; ++i) {
        if (route_pattern_matches(routes[i], path_view)) allowed.add(routes[i].method);
    }
    allowed.write(match->allow, sizeof match->allow);
    return ROUTE_METHOD_NOT_ALLOWED;
}

void set_handler(const char *path, HandlerFunc callback) {
    if (handler_count >= MAX_HANDLERS) {
        std::fprintf(stderr,
                     "[WARNING] set_handler: Maximum number of handlers reached. Cannot register "
                     "handler for '%s'.\n",
                     path);
        return;
    }
    HandlerEntry &entry = handlers[handler_count];
    store_cut(entry.path, std::string_view(path, strnlen(path, sizeof entry.path - 1)));
    entry.callback = callback;
    ++handler_count;
}

bool request_line_parses(const char *line, size_t length) {
    return scan_request_target(std::string_view(line, length)).has_value();
}

void fill_request_params(const char *path, size_t path_length, const RouteQuery *query, UrlParams *params) {
    params->count = 0;
    if (query->present) store_query_pairs({query->text, query->length}, params);
    store_path_segments({path, path_length}, params);
}

char *parse_request_url(const char *request_line, UrlParams *params) {
    const std::optional<std::string_view> target = scan_request_target(request_line);
    if (!target) {
        const parvel::LogText shown(request_line);
        std::fprintf(stderr, "[ERROR] parse_request_url: Malformed request line: '%.*s'\n", shown.length(),
                     shown.data());
        return nullptr;
    }
    params->count = 0;

    std::string_view path = *target;
    const size_t question = path.find('?');
    if (question != std::string_view::npos) {
        store_query_pairs(path.substr(question + 1), params);
        path = path.substr(0, question);
    }

    char *result = strndup(path.data(), path.size());
    if (!result) {
        std::perror("Failed to allocate final requested path");
        return nullptr;
    }
    store_path_segments(path, params);
    return result;
}

// The longest registered path that is a prefix of path ending at a "/"
// boundary; the earliest registration wins a tie, the empty path never wins.
int find_handler_index(const char *path) {
    int best_index = -1;
    size_t best_length = 0;
    for (int i = 0; i < handler_count; ++i) {
        // Compared as far as the two agree: most registered paths differ
        // from the request's in their first characters.
        const char *registered = handlers[i].path;
        size_t length = 0;
        while (length < sizeof handlers[i].path && registered[length] != '\0' && registered[length] == path[length]) {
            ++length;
        }
        if (length == sizeof handlers[i].path || registered[length] != '\0') continue;
        if (path[length] != '\0' && path[length] != '/') continue;
        if (length > best_length) {
            best_index = i;
            best_length = length;
        }
    }
    return best_index;
}

}  // extern "C"
