// UTF-8 checks and character counts, shared by utf8_length and the form
// text reader. Internal to the library (C++ only).
#ifndef PARVEL_TEXT_UTF8_H
#define PARVEL_TEXT_UTF8_H

#include <cstddef>
#include <optional>
#include <string_view>

namespace parvel {

// The number of code points of bytes when they are well-formed UTF-8 (the
// shortest form of each code point, no surrogates, nothing above U+10FFFF,
// no cut or stray sequence); nullopt otherwise.
std::optional<size_t> utf8_code_points(std::string_view bytes) noexcept;

}  // namespace parvel

#endif  // PARVEL_TEXT_UTF8_H
