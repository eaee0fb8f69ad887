// Fuzzes get_cookie through current_request_buffer against a model of the
// Cookie field lookup (the first Cookie field of the head, in any case). Input: one byte giving the name's length, the name,
// then the request text.
#include "fuzz_common.h"
#include "parvel.h"

#include <cctype>
#include <optional>

namespace {

// Kept in lower case because is_cookie_name lowers only the name it is given; a capital here would
// never match.
constexpr std::string_view kCookieField = "cookie";
// Keeps the low five bits of the first byte, so a name has 0 to 31 bytes; 0x25 gives 5.
constexpr size_t kNameLengthMask = 0x1f;

// Clears the whole buffer first so nothing of an earlier input stays behind the new text. At most
// size minus one bytes are copied, which leaves the last byte zero as the terminator.
void store_request(const std::string &text) {
    std::memset(current_request_buffer, 0, sizeof current_request_buffer);
    std::memcpy(current_request_buffer, text.data(), std::min(text.size(), sizeof current_request_buffer - 1));
}

// The whole name must match, so "Cookie " with a blank before the colon does not. The cast to
// unsigned char is needed because std::tolower is undefined for negative values other than EOF.
bool is_cookie_name(std::string_view name) {
    if (name.size() != kCookieField.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != kCookieField[i]) return false;
    }
    return true;
}

// The value of the first Cookie field of the head (the lines after the
// request line up to the empty one), the blanks after its colon skipped.
std::optional<std::string_view> model_cookie_field(std::string_view stored) {
    size_t line_start = stored.find("\r\n");
    if (line_start == std::string_view::npos) return std::nullopt;
    line_start += 2;
    while (line_start <= stored.size()) {
        const size_t line_end = std::min(stored.find("\r\n", line_start), stored.size());
        const std::string_view line = stored.substr(line_start, line_end - line_start);
        // An empty line at the very end of the text is not caught here but by the size test below;
        // both give no field.
        if (line.empty() && line_end < stored.size()) return std::nullopt;  // the head ended
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && is_cookie_name(line.substr(0, colon))) {
            std::string_view value = line.substr(colon + 1);
            // A value of blanks alone makes the search return npos; the min turns that into the
            // full length, so the value becomes empty.
            value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
            return value;
        }
        if (line_end == stored.size()) return std::nullopt;
        line_start = line_end + 2;
    }
    return std::nullopt;
}

// The first matching pair wins and names compare case-sensitively. For "a=1; b=2" and the name
// "b", the second piece " b=2" loses its space, the equals sign is at 1 and "2" is returned. Later
// equals signs stay in the value.
std::optional<std::string> model_get_cookie(const std::string &name) {
    const std::optional<std::string_view> field = model_cookie_field(current_request_buffer);
    if (!field) return std::nullopt;
    const std::string_view value = *field;
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = std::min(value.find(';', start), value.size());
        std::string_view piece = value.substr(start, end - start);
        // Advanced before the skips below, so a skipped piece cannot stall the loop; after the
        // last piece it exceeds the size and ends it.
        start = end + 1;
        if (piece.empty()) continue;
        piece.remove_prefix(std::min(piece.find_first_not_of(' '), piece.size()));
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        if (piece.substr(0, eq) == name) return std::string(piece.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // Capped by the bytes that remain: 0x25 with a size of 4 gives a three-byte name and an empty
    // request.
    const size_t name_length = std::min<size_t>(data[0] & kNameLengthMask, size - 1);
    const std::string name = parvel_fuzz::as_c_text(data + 1, name_length, name_length);
    const size_t rest = 1 + name_length;
    store_request(parvel_fuzz::as_c_text(data + rest, size - rest, sizeof current_request_buffer - 1));

    char before[sizeof current_request_buffer];
    std::memcpy(before, current_request_buffer, sizeof before);

    char *got = get_cookie(name.c_str());
    const std::optional<std::string> expected = model_get_cookie(name);
    const std::string request(current_request_buffer);

    parvel_fuzz::check(std::memcmp(before, current_request_buffer, sizeof before) == 0,
                       "get_cookie changed current_request_buffer", request);
    if (!expected) {
        parvel_fuzz::check(got == nullptr, "cookie found where none matches", request);
    } else {
        parvel_fuzz::check(got != nullptr, "matching cookie not found", request);
        parvel_fuzz::check(*expected == got, "cookie value differs from the model", request);
    }
    std::free(got);
    return 0;
}
