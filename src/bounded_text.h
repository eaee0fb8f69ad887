// Text appended to a fixed buffer, taking only what fits before its
// terminator: the answer headers and the cookie lines are built this way, so
// no write ever passes a buffer and an overlong piece is cut at its bound.
// Internal to the library (C++ only).
#ifndef PARVEL_BOUNDED_TEXT_H
#define PARVEL_BOUNDED_TEXT_H

#include <cstddef>
#include <cstring>
#include <string_view>

namespace parvel {

// Room for the decimal digits of any unsigned long long.
using DecimalRoom = char[24];

// The decimal digits of a number, written at the end of room. Written by
// hand: the standard library's converters are templates whose
// instantiations a debug build would export from the library.
inline std::string_view decimal_digits(unsigned long long number, DecimalRoom &room) noexcept {
    size_t start = sizeof room;
    do {
        room[--start] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    return {room + start, sizeof room - start};
}

class BoundedText {
public:
    // size counts the terminator and is at least 1.
    BoundedText(char *buffer, size_t size) noexcept : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }

    void append(std::string_view piece) noexcept {
        const size_t room = size_ - 1 - length_;
        // A piece that fits is copied at its own length, which a constant
        // piece makes known to the compiler: no call for the copy then.
        const size_t taken = piece.size() <= room ? piece.size() : room;
        if (piece.size() <= room) {
            std::memcpy(buffer_ + length_, piece.data(), piece.size());
        } else {
            std::memcpy(buffer_ + length_, piece.data(), taken);
        }
        length_ += taken;
        buffer_[length_] = '\0';
    }

    void append_decimal(unsigned long long number) noexcept {
        DecimalRoom room;
        append(decimal_digits(number, room));
    }

    std::string_view text() const noexcept { return {buffer_, length_}; }

private:
    char *buffer_;
    size_t size_;
    size_t length_ = 0;
};

}  // namespace parvel

#endif  // PARVEL_BOUNDED_TEXT_H
