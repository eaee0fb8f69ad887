// Fuzzes get_cookie through current_request_buffer against a model of the
// Cookie header lookup. Input: one byte giving the name's length, the name,
// then the request text.
#include "fuzz_common.h"
#include "parvel.h"

#include <optional>

namespace {

constexpr std::string_view kCookieHeader = "\r\nCookie: ";
constexpr size_t kNameLengthMask = 0x1f;

void store_request(const std::string &text) {
    std::memset(current_request_buffer, 0, sizeof current_request_buffer);
    std::memcpy(current_request_buffer, text.data(), std::min(text.size(), sizeof current_request_buffer - 1));
}

std::optional<std::string> model_get_cookie(const std::string &name) {
    std::string_view stored(current_request_buffer);
    size_t header = stored.find(kCookieHeader);
    if (header == std::string_view::npos) return std::nullopt;
    std::string_view value = stored.substr(header + kCookieHeader.size());
    value = value.substr(0, value.find("\r\n"));
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = std::min(value.find(';', start), value.size());
        std::string_view piece = value.substr(start, end - start);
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
