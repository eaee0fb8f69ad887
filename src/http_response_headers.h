// The queue of header fields the application adds to its next answer
// (add_response_header), and the lines the answer builder writes from it.
// Internal to the library (C++ only).
#ifndef PARVEL_HTTP_RESPONSE_HEADERS_H
#define PARVEL_HTTP_RESPONSE_HEADERS_H

#include "parvel.h"
#include "bounded_text.h"

#include <cstddef>
#include <string_view>

namespace parvel {

// Longer names and values are refused, never cut: a cut value could change
// what a field means (a Content-Security-Policy without its last source).
constexpr size_t MAX_RESPONSE_HEADER_NAME_LENGTH = 63;
constexpr size_t MAX_RESPONSE_HEADER_VALUE_LENGTH = 1023;

// The widest block of queued lines: every entry at full width, each written
// as "Name: value\r\n". Every answer that carries the block leaves this much
// room for it in its header buffer.
constexpr size_t MAX_RESPONSE_HEADER_BLOCK_LENGTH =
    MAX_RESPONSE_HEADERS * (MAX_RESPONSE_HEADER_NAME_LENGTH + 2 + MAX_RESPONSE_HEADER_VALUE_LENGTH + 2);
static_assert(MAX_RESPONSE_HEADER_BLOCK_LENGTH == 17440, "16 lines of 1090 characters at most");

// Appends the "Name: value\r\n" lines of the queued fields, in call order,
// but those named left_out (any case): a field the answer writes itself.
void append_response_header_lines(BoundedText &text, std::string_view left_out = {}) noexcept;
// The length of those lines together.
size_t response_header_lines_length(std::string_view left_out = {}) noexcept;
// Whether a field of that name (any case) is queued.
bool response_header_is_queued(std::string_view name) noexcept;
// How many fields are queued.
int queued_response_header_count() noexcept;

}  // namespace parvel

#endif  // PARVEL_HTTP_RESPONSE_HEADERS_H
