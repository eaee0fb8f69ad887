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

constexpr bool byte_needs_escape(unsigned char byte, LogText::Quoting quoting) noexcept {
    if (byte == '"' && quoting == LogText::Quoting::InDoubleQuotes) return true;
    return byte < 0x20 || byte == 0x7F || byte == '\\';
}

// The same, looked up a byte at a time: one table per quoting.
struct EscapeTable {
    bool escaped[2][256];
};
constexpr EscapeTable compose_escape_table() {
    EscapeTable table{};
    for (int byte = 0; byte < 256; ++byte) {
        table.escaped[0][byte] = byte_needs_escape(static_cast<unsigned char>(byte), LogText::Quoting::None);
        table.escaped[1][byte] = byte_needs_escape(static_cast<unsigned char>(byte), LogText::Quoting::InDoubleQuotes);
    }
    return table;
}
constexpr EscapeTable ESCAPE_TABLE = compose_escape_table();
static_assert(static_cast<int>(LogText::Quoting::None) == 0 && static_cast<int>(LogText::Quoting::InDoubleQuotes) == 1,
              "the escape table has one row per quoting");

inline bool needs_escape(unsigned char byte, LogText::Quoting quoting) noexcept {
    return ESCAPE_TABLE.escaped[static_cast<int>(quoting) != 0][byte];
}

// Most texts need no escape: they are passed over once, a byte at a time,
// and only the rest of one that does is counted.
size_t escaped_length(std::string_view text, LogText::Quoting quoting) noexcept {
    size_t plain = 0;
    while (plain < text.size() && !needs_escape(static_cast<unsigned char>(text[plain]), quoting)) ++plain;
    size_t length = plain;
    for (const char c : text.substr(plain)) {
        length += needs_escape(static_cast<unsigned char>(c), quoting) ? ESCAPE_LENGTH : 1;
    }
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

LogText::~LogText() {
    if (escaped_ != nullptr) std::free(escaped_);
}

}  // namespace parvel
