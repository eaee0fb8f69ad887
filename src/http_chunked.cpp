// The chunked body decoder: a state machine that takes the framing one byte
// at a time and the chunk data in runs, so a body split anywhere decodes
// exactly as it does in one piece.
#include "http_chunked.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace parvel {

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';
constexpr char SP = ' ';
constexpr char HTAB = '\t';
constexpr char DEL = '\x7f';
constexpr char EXTENSION_START = ';';
constexpr char FIELD_NAME_END = ':';
constexpr unsigned HEX_DIGIT_BITS = 4;
// A size above this gains a fifth hex digit only by overflowing.
constexpr uint64_t LARGEST_SHIFTABLE_SIZE = UINT64_MAX >> HEX_DIGIT_BITS;

constexpr const char *INVALID_CHUNK_SIZE = "Malformed chunked body: invalid chunk size.";
constexpr const char *CHUNK_SIZE_OVERFLOW = "Malformed chunked body: chunk size is too large (overflow).";
constexpr const char *BAD_EXTENSION = "Malformed chunked body: control character in a chunk extension.";
constexpr const char *NO_CRLF_AFTER_DATA = "Malformed chunked body: chunk data is not followed by CRLF.";
constexpr const char *LINE_NOT_ENDED_BY_CRLF = "Malformed chunked body: a framing line does not end in CRLF.";
constexpr const char *BAD_TRAILER_LINE = "Malformed chunked body: trailer line is not a field line (name: value).";

int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) noexcept { return c == SP || c == HTAB; }

// Control characters other than HTAB, which no extension or field value holds.
bool is_forbidden_control(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != HTAB) || c == DEL;
}

// The characters of a token, which a field name is.
bool is_token_char(char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_line_end(char c) noexcept { return c == CR || c == LF; }

}  // namespace

ChunkedDecoder::ChunkedDecoder(size_t limit) noexcept : limit_(limit) {}

size_t ChunkedDecoder::feed(std::string_view input, char *out, size_t *out_length) noexcept {
    size_t used = 0;
    while (used < input.size() && status_ == ChunkedStatus::NeedMore) {
        if (part_ == Part::Data) {
            used += copy_data(input.substr(used), out, out_length);
            continue;
        }
        if (!take(input[used])) break;
        ++used;
    }
    return used;
}

size_t ChunkedDecoder::copy_data(std::string_view input, char *out, size_t *out_length) noexcept {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_left_, input.size()));
    std::memcpy(out + *out_length, input.data(), n);
    *out_length += n;
    decoded_ += n;
    chunk_left_ -= n;
    if (chunk_left_ == 0) part_ = Part::DataCr;
    return n;
}

// One byte of framing; false when it is refused (and not consumed).
bool ChunkedDecoder::take(char c) noexcept {
    switch (part_) {
    case Part::SizeDigits:
        return take_size_digit(c);
    case Part::SizeBlanks:
        return take_size_blank(c);
    case Part::Extension:
        return take_extension(c);
    case Part::SizeLineLf:
        if (c != LF) return refuse(ChunkedStatus::Malformed, "%s", LINE_NOT_ENDED_BY_CRLF);
        return end_size_line();
    case Part::DataCr:
        if (c != CR) return refuse(ChunkedStatus::Malformed, "%s", NO_CRLF_AFTER_DATA);
        part_ = Part::DataLf;
        return true;
    case Part::DataLf:
        if (c != LF) return refuse(ChunkedStatus::Malformed, "%s", NO_CRLF_AFTER_DATA);
        part_ = Part::SizeDigits;
        return true;
    case Part::TrailerStart:
        return take_trailer_start(c);
    case Part::TrailerName:
        return count_trailer_byte() && take_trailer_name(c);
    case Part::TrailerValue:
        return count_trailer_byte() && take_trailer_value(c);
    case Part::TrailerLineLf:
        if (!count_trailer_byte()) return false;
        if (c != LF) return refuse(ChunkedStatus::Malformed, "%s", LINE_NOT_ENDED_BY_CRLF);
        part_ = Part::TrailerStart;
        return true;
    case Part::EndLf:
        if (c != LF) return refuse(ChunkedStatus::Malformed, "%s", LINE_NOT_ENDED_BY_CRLF);
        part_ = Part::Finished;
        status_ = ChunkedStatus::Done;
        return true;
    case Part::Data:
    case Part::Finished:
        break;
    }
    return false;
}

bool ChunkedDecoder::take_size_digit(char c) noexcept {
    if (!is_line_end(c) && !count_size_line_byte()) return false;
    const int digit = hex_digit_value(c);
    if (digit < 0) return take_size_end(c);
    if (chunk_size_ > LARGEST_SHIFTABLE_SIZE) return refuse(ChunkedStatus::Malformed, "%s", CHUNK_SIZE_OVERFLOW);
    chunk_size_ = (chunk_size_ << HEX_DIGIT_BITS) | static_cast<uint64_t>(digit);
    ++size_digits_;
    return true;
}

// The first byte after the size's digits: the size is known, so a chunk that
// would not fit is refused here, before any of its data is read.
bool ChunkedDecoder::take_size_end(char c) noexcept {
    if (size_digits_ == 0) return refuse(ChunkedStatus::Malformed, "%s", INVALID_CHUNK_SIZE);
    if (chunk_size_ > limit_ - decoded_) {
        return refuse(ChunkedStatus::TooLarge, "Chunked body exceeds the limit of %zu bytes.", limit_);
    }
    if (c == CR) {
        part_ = Part::SizeLineLf;
        return true;
    }
    if (c == LF) return refuse(ChunkedStatus::Malformed, "%s", LINE_NOT_ENDED_BY_CRLF);
    if (c == EXTENSION_START) {
        part_ = Part::Extension;
        return true;
    }
    if (is_blank(c)) {
        part_ = Part::SizeBlanks;
        return true;
    }
    return refuse(ChunkedStatus::Malformed, "%s", INVALID_CHUNK_SIZE);
}

// Blanks after the size are allowed only before an extension.
bool ChunkedDecoder::take_size_blank(char c) noexcept {
    if (!is_line_end(c) && !count_size_line_byte()) return false;
    if (c == LF) return refuse(ChunkedStatus::Malformed, "%s", LINE_NOT_ENDED_BY_CRLF);
    if (c == EXTENSION_START) {
        part_ = Part::Extension;
        return true;
    }
    if (is_blank(c)) return true;
    return refuse(ChunkedStatus::Malformed, "%s", INVALID_CHUNK_SIZE);
}

// Extensions mean nothing to the server and are skipped up to the line's CR;
// no extension name, token or quoted string holds a control character.
bool ChunkedDecoder::take_extension(char c) noexcept {
    if (!is_line_end(c) && !count_size_line_byte()) return false;
    if (c == CR) {
        part_ = Part::SizeLineLf;
        return true;
    }
    if (c == LF) return refuse(ChunkedStatus::Malformed, "%s", LINE_NOT_ENDED_BY_CRLF);
    if (is_forbidden_control(c)) return refuse(ChunkedStatus::Malformed, "%s", BAD_EXTENSION);
    return true;
}

// The LF of a chunk-size line: data follows, or, after the last chunk, the
// trailer section.
bool ChunkedDecoder::end_size_line() noexcept {
    chunk_left_ = chunk_size_;
    part_ = chunk_size_ == 0 ? Part::TrailerStart : Part::Data;
    chunk_size_ = 0;
    size_digits_ = 0;
    line_bytes_ = 0;
    return true;
}

bool ChunkedDecoder::take_trailer_start(char c) noexcept {
    if (c == CR) {
        part_ = Part::EndLf;
        return true;
    }
    if (c == LF) return refuse(ChunkedStatus::Malformed, "%s", LINE_NOT_ENDED_BY_CRLF);
    if (!count_trailer_byte()) return false;
    // A field line begins with its name: not a colon, and no blank (a folded
    // continuation line is refused too).
    if (!is_token_char(c)) return refuse(ChunkedStatus::Malformed, "%s", BAD_TRAILER_LINE);
    part_ = Part::TrailerName;
    return true;
}

bool ChunkedDecoder::take_trailer_name(char c) noexcept {
    if (c == FIELD_NAME_END) {
        part_ = Part::TrailerValue;
        return true;
    }
    if (c == LF) return refuse(ChunkedStatus::Malformed, "%s", LINE_NOT_ENDED_BY_CRLF);
    // A CR here ends a line without a colon; a blank before the colon is
    // refused as a request's header field would be.
    if (!is_token_char(c)) return refuse(ChunkedStatus::Malformed, "%s", BAD_TRAILER_LINE);
    return true;
}

// Trailer fields are dropped, so their values are only checked for bytes that
// no field value holds.
bool ChunkedDecoder::take_trailer_value(char c) noexcept {
    if (c == CR) {
        part_ = Part::TrailerLineLf;
        return true;
    }
    if (c == LF) return refuse(ChunkedStatus::Malformed, "%s", LINE_NOT_ENDED_BY_CRLF);
    if (is_forbidden_control(c)) return refuse(ChunkedStatus::Malformed, "%s", BAD_TRAILER_LINE);
    return true;
}

bool ChunkedDecoder::count_size_line_byte() noexcept {
    if (++line_bytes_ <= MAX_CHUNK_SIZE_LINE_BYTES) return true;
    return refuse(ChunkedStatus::Malformed, "Malformed chunked body: chunk-size line longer than %zu bytes.",
                  MAX_CHUNK_SIZE_LINE_BYTES);
}

bool ChunkedDecoder::count_trailer_byte() noexcept {
    if (++trailer_bytes_ <= MAX_TRAILER_SECTION_BYTES) return true;
    return refuse(ChunkedStatus::Malformed, "Malformed chunked body: trailer section longer than %zu bytes.",
                  MAX_TRAILER_SECTION_BYTES);
}

// Ends decoding with status and its text; always false, the refused byte's
// answer to take().
bool ChunkedDecoder::refuse(ChunkedStatus status, const char *format, ...) noexcept {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(problem_text_, sizeof problem_text_, format, arguments);
    va_end(arguments);
    status_ = status;
    part_ = Part::Finished;
    return false;
}

}  // namespace parvel
