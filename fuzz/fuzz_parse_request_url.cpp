// Fuzzes parse_request_url against an independent model of the request-line
// grammar: three scanned fields, query pairs first, then path parameters.
#include "fuzz_common.h"
#include "parvel.h"

#include <cstdio>
#include <optional>

namespace {

constexpr size_t kMaxLineBytes = 1024;  // the server never passes more than 319
// Longer keys and values are cut to these lengths, not refused.
constexpr size_t kKeyMax = 63;
constexpr size_t kValueMax = 255;

struct Parsed {
    std::string path;
    std::vector<std::pair<std::string, std::string>> entries;
};

// Pieces of text between separators, empty pieces skipped.
std::vector<std::string> split_skip_empty(const std::string &text, char sep) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // A separator at the end leaves start equal to the size, which gives one empty, skipped piece;
    // "a&&b&" yields "a" and "b".
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// For "GET /a/b?x=1 HTTP/1.1" the path is "/a/b" and the entries are x=1, then param0=b. Nothing
// is percent-decoded.
std::optional<Parsed> model_parse(const std::string &line) {
    char method[16], target[256], version[16];
    // Each width leaves room for the terminator. An overlong field is not refused: its remaining
    // characters are read as the next field, so a 300-character target can supply the version
    // itself. An empty line gives EOF, which is also below 3.
    if (std::sscanf(line.c_str(), "%15s %255s %15s", method, target, version) < 3) return std::nullopt;
    Parsed out;
    std::string whole(target);
    size_t q = whole.find('?');
    out.path = q == std::string::npos ? whole : whole.substr(0, q);
    if (q != std::string::npos) {
        for (const std::string &piece : split_skip_empty(whole.substr(q + 1), '&')) {
            // Counts stored entries, so pieces without an equals sign use up no slot.
            if (out.entries.size() >= MAX_URL_PARAMS) break;
            size_t eq = piece.find('=');
            if (eq == std::string::npos) continue;
            // Splits at the first equals sign: "a=b=c" gives the key "a" and the value "b=c", and
            // "=x" is kept with an empty key.
            out.entries.emplace_back(piece.substr(0, eq).substr(0, kKeyMax),
                                     piece.substr(eq + 1).substr(0, kValueMax));
        }
    }
    int position = 0;
    for (const std::string &segment : split_skip_empty(out.path, '/')) {
        // The first segment never becomes a parameter. Query pairs have taken their slots by now,
        // so path parameters are dropped once the limit is reached.
        if (position > 0 && out.entries.size() < MAX_URL_PARAMS)
            out.entries.emplace_back("param" + std::to_string(position - 1), segment.substr(0, kValueMax));
        ++position;
    }
    return out;
}

// The search is bounded by the field's width, so a missing terminator is found without reading
// past the field.
bool terminated(const char *field, size_t width) { return std::memchr(field, 0, width) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using parvel_fuzz::check;
    const std::string line = parvel_fuzz::as_c_text(data, size, kMaxLineBytes);

    UrlParams params;
    std::memset(&params, 0xA5, sizeof params);  // a sentinel the parser must not touch on refusal
    UrlParams sentinel = params;

    char *path = parse_request_url(line.c_str(), &params);
    const std::optional<Parsed> expected = model_parse(line);

    if (!expected) {
        check(path == nullptr, "malformed line parsed", line);
        check(std::memcmp(&params, &sentinel, sizeof params) == 0, "params touched on refusal", line);
        return 0;
    }
    check(path != nullptr, "well-formed line refused", line);
    check(expected->path == path, "path differs from the model", line);
    std::free(path);

    // Compared before the loop, because the loop uses params.count to index the model's entries.
    check(params.count == static_cast<int>(expected->entries.size()), "parameter count differs", line);
    for (int i = 0; i < params.count; ++i) {
        const UrlParam &p = params.params[i];
        // Checked ahead of the comparisons below, which read both fields up to a zero byte.
        check(terminated(p.key, sizeof p.key) && terminated(p.value, sizeof p.value), "unterminated field", line);
        check(expected->entries[static_cast<size_t>(i)].first == p.key, "parameter key differs", line);
        check(expected->entries[static_cast<size_t>(i)].second == p.value, "parameter value differs", line);
    }
    return 0;
}
