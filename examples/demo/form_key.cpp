/*
 * Makes the random key a page puts in its form and checks the one that comes back. The reader
 * accepts only the shape the maker writes, so both rest on the same digit count.
 */
#include "form_key.h"

#include "page.h"

#include <sodium.h>

#include <array>

namespace site {
namespace {

constexpr size_t kKeyBytes = 16;
constexpr size_t kKeyDigits = kKeyBytes * 2;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string new_form_key() {
    std::array<unsigned char, kKeyBytes> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // Holds 32 digits and the closing NUL that sodium_bin2hex writes; the returned string leaves
    // the NUL out.
    std::array<char, kKeyDigits + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    return std::string(hex.data(), kKeyDigits);
}

std::optional<std::string> submitted_form_key() {
    FormTextStatus status = FORM_TEXT_ABSENT;
    const HeapText text{get_form_text(kFormKeyField, kKeyDigits, &status)};
    if (status == FORM_TEXT_ABSENT) return std::string();
    if (status != FORM_TEXT_OK) return std::nullopt;
    const std::string key(text.get());
    if (key.size() != kKeyDigits) return std::nullopt;
    for (const char c : key) {
        if (!is_lower_hex(c)) return std::nullopt;
    }
    return key;
}

}  // namespace site
