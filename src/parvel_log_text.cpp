// Escaping request text for the log lines.
#include "parvel_log_text.h"

#include <cstdlib>
#include <limits>

namespace parvel {
namespace {

// "\x" and two hex digits in place of one byte.
constexpr size_t ESCAPE_LENGTH = 4;
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
// Shown in place of a text whose escaped copy cannot be had.
constexpr std::string_view UNSHOWN_TEXT = "(text not shown: out of memory)";

constexpr bool needs_escape(unsigned char byte, LogText::Quoting quoting) noexcept {
    if (byte == '"' && quoting == LogText::Quoting::InDoubleQuotes) return true;
    return byte < 0x20 || byte == 0x7F || byte == '\\';
}

size_t escaped_length(std::string_view text, LogText::Quoting quoting) noexcept {
    size_t length = 0;
    for (const char c : text) length += needs_escape(static_cast<unsigned char>(c), quoting) ? ESCAPE_LENGTH : 1;
    return length;
}

}  // namespace

LogText::LogText(std::string_view text, Quoting quoting) noexcept : shown_(text) {
    const size_t length = escaped_length(text, quoting);
    if (length == text.size()) return;
    // A line is printed with an int length.
    if (length > static_cast<size_t>(std::numeric_limits<int>::max()) ||
        (escaped_ = static_cast<char *>(std::malloc(length))) == nullptr) {
        shown_ = UNSHOWN_TEXT;
        return;
    }
    size_t at = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!needs_escape(byte, quoting)) {
            escaped_[at++] = c;
            continue;
        }
        escaped_[at++] = '\\';
        escaped_[at++] = 'x';
        escaped_[at++] = HEX_DIGITS[byte >> 4];
        escaped_[at++] = HEX_DIGITS[byte & 0xF];
    }
    shown_ = {escaped_, length};
}

LogText::LogText(const char *text) noexcept : LogText(std::string_view(text != nullptr ? text : "")) {}

LogText::~LogText() { std::free(escaped_); }

}  // namespace parvel
