// Routing: the handler table with its lookup, and the request-line parser.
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

// Widths of the three request-line fields: method, target, version.
constexpr size_t METHOD_FIELD_WIDTH = 15;
constexpr size_t TARGET_FIELD_WIDTH = 255;
constexpr size_t VERSION_FIELD_WIDTH = 15;

using parvel::HeapText;

// Copies at most N-1 bytes of text into a fixed field and zeroes the rest.
template <size_t N>
void store_cut(char (&field)[N], std::string_view text) {
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

constexpr bool is_scan_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One "%<width>s" conversion: skip white space, then take the run of other
// characters, cut at width (the next field then starts right after the cut).
std::optional<std::string_view> scan_field(std::string_view &rest, size_t width) {
    size_t start = 0;
    while (start < rest.size() && is_scan_space(rest[start])) ++start;
    if (start == rest.size()) return std::nullopt;
    size_t end = start;
    while (end < rest.size() && end - start < width && !is_scan_space(rest[end])) ++end;
    std::string_view field = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return field;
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

}  // namespace

extern "C" {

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

char *parse_request_url(const char *request_line, UrlParams *params) {
    std::string_view rest(request_line);
    const auto method = scan_field(rest, METHOD_FIELD_WIDTH);
    const auto target = method ? scan_field(rest, TARGET_FIELD_WIDTH) : std::nullopt;
    const auto version = target ? scan_field(rest, VERSION_FIELD_WIDTH) : std::nullopt;
    if (!version) {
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
    const std::string_view path_view(path);
    int best_index = -1;
    size_t best_length = 0;
    for (int i = 0; i < handler_count; ++i) {
        const std::string_view registered(handlers[i].path);
        const size_t length = registered.size();
        if (!path_view.starts_with(registered)) continue;
        if (path_view.size() != length && path_view[length] != '/') continue;
        if (length > best_length) {
            best_index = i;
            best_length = length;
        }
    }
    return best_index;
}

}  // extern "C"
