// Text: the UTF-8 check and character count behind utf8_length, and the form
// reader that hands an application a trimmed, valid, bounded text field.
#include "parvel.h"
#include "text_utf8.h"
#include "parvel_owners.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr long kNotUtf8 = -1;

// What a form field is trimmed of at both ends: the ASCII blanks, which a
// browser's text box or a careless paste leaves around a value.
constexpr std::string_view kAsciiBlanks = " \t\r\n\v\f";

// A lead byte's sequence: its length and the range its first continuation
// byte must fall in. The narrowed ranges are what keep out the overlong
// forms (E0, F0), the surrogates (ED) and the code points above U+10FFFF
// (F4); C0, C1 and F5 to FF start no sequence at all.
struct LeadByte {
    unsigned char first, last;  // the lead bytes this entry covers
    size_t length;
    unsigned char second_low, second_high;
};

constexpr LeadByte kLeadBytes[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF},
    {0xE0, 0xE0, 3, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F},
    {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF},
    {0xF4, 0xF4, 4, 0x80, 0x8F},
};

constexpr unsigned char kAsciiEnd = 0x80;
constexpr unsigned char kContinuationLow = 0x80;
constexpr unsigned char kContinuationHigh = 0xBF;

const LeadByte *find_lead(unsigned char byte) noexcept {
    for (const LeadByte &lead : kLeadBytes) {
        if (byte >= lead.first && byte <= lead.last) return &lead;
    }
    return nullptr;
}

bool within(unsigned char byte, unsigned char low, unsigned char high) noexcept {
    return byte >= low && byte <= high;
}

// The length of the well-formed sequence at the start of bytes, or 0.
size_t sequence_length(std::string_view bytes) noexcept {
    const auto lead_byte = static_cast<unsigned char>(bytes[0]);
    if (lead_byte < kAsciiEnd) return 1;
    const LeadByte *lead = find_lead(lead_byte);
    if (lead == nullptr || bytes.size() < lead->length) return 0;
    if (!within(static_cast<unsigned char>(bytes[1]), lead->second_low, lead->second_high)) return 0;
    for (size_t i = 2; i < lead->length; ++i) {
        if (!within(static_cast<unsigned char>(bytes[i]), kContinuationLow, kContinuationHigh)) return 0;
    }
    return lead->length;
}

std::string_view trimmed(std::string_view text) noexcept {
    const size_t start = text.find_first_not_of(kAsciiBlanks);
    // An all-blank text leaves the empty text at its end, never a null one.
    if (start == std::string_view::npos) return text.substr(text.size());
    const size_t end = text.find_last_not_of(kAsciiBlanks);
    return text.substr(start, end - start + 1);
}

void tell(FormTextStatus *status, FormTextStatus value) noexcept {
    if (status != nullptr) *status = value;
}

// Why get_form_value gave nothing: the body's refusal, or no such field.
FormTextStatus cause_of_no_value() noexcept {
    return get_body_status() == BODY_STATUS_OK ? FORM_TEXT_ABSENT : FORM_TEXT_BODY_REFUSED;
}

}  // namespace

namespace parvel {

std::optional<size_t> utf8_code_points(std::string_view bytes) noexcept {
    size_t count = 0;
    while (!bytes.empty()) {
        const size_t length = sequence_length(bytes);
        if (length == 0) return std::nullopt;
        bytes.remove_prefix(length);
        ++count;
    }
    return count;
}

}  // namespace parvel

extern "C" {

long utf8_length(const char *text) {
    if (text == nullptr) return kNotUtf8;
    const std::optional<size_t> count = parvel::utf8_code_points(text);
    return count ? static_cast<long>(*count) : kNotUtf8;
}

char *get_form_text(const char *name, long max_chars, FormTextStatus *status) {
    if (max_chars < 0) {
        std::fprintf(stderr, "[ERROR] get_form_text: Refused a negative max_chars (%ld).\n", max_chars);
        tell(status, FORM_TEXT_BAD_LIMIT);
        return nullptr;
    }
    parvel::HeapText value(get_form_value(name));
    if (!value) {
        tell(status, cause_of_no_value());
        return nullptr;
    }
    const std::string_view text = trimmed(value.get());
    const std::optional<size_t> count = parvel::utf8_code_points(text);
    if (!count) {
        tell(status, FORM_TEXT_INVALID_UTF8);
        return nullptr;
    }
    if (*count > static_cast<size_t>(max_chars)) {
        tell(status, FORM_TEXT_TOO_LONG);
        return nullptr;
    }
    // The trimmed text moves to the start of the value's own block, which
    // the caller then owns.
    std::memmove(value.get(), text.data(), text.size());
    value.get()[text.size()] = '\0';
    tell(status, FORM_TEXT_OK);
    return value.release();
}

}  // extern "C"
