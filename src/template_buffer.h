// The render buffer of one render and the escaping of values into it, shared
// by the renderer's passes. Internal to the library (C++ only).
#ifndef PARVEL_TEMPLATE_BUFFER_H
#define PARVEL_TEMPLATE_BUFFER_H

#include "parvel_diagnostics.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace parvel_template {

constexpr size_t kInitialRenderCapacity = 4096;

// A class of bytes, for the scans of template text and values.
struct ByteSet {
    bool has[256] = {};
    constexpr bool operator[](char c) const noexcept { return has[static_cast<unsigned char>(c)]; }
};

constexpr ByteSet make_byte_set(std::string_view chars) noexcept {
    ByteSet set;
    for (const char c : chars) set.has[static_cast<unsigned char>(c)] = true;
    return set;
}

// Makes room for needed bytes (text and terminator) by the doubling rule.
// When the buffer cannot grow it writes the lines, releases the buffer and
// leaves it null with length and capacity 0.
bool grow(char **buffer, size_t *length, size_t *capacity, size_t needed) noexcept;

// Copies n bytes; short runs, which most literal runs and values are, go
// over in two overlapping word moves instead of a library call.
inline void copy_bytes(char *dst, const char *src, size_t n) noexcept {
    constexpr size_t kWord = 8;
    constexpr size_t kHalf = 4;
    if (n >= kWord && n <= 2 * kWord) {
        std::memcpy(dst, src, kWord);
        std::memcpy(dst + n - kWord, src + n - kWord, kWord);
    } else if (n >= kHalf && n < kWord) {
        std::memcpy(dst, src, kHalf);
        std::memcpy(dst + n - kHalf, src + n - kHalf, kHalf);
    } else if (n < kHalf) {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    } else {
        std::memcpy(dst, src, n);
    }
}

// A render's output. It owns the text until release(); a lost buffer makes
// every further append fail. Loop items and included files write straight
// into it; one that fails is cut off again with truncate(). Room for the
// terminator is always kept; it is written when the text is handed over.
class RenderBuffer {
public:
    RenderBuffer() = default;
    ~RenderBuffer() { std::free(data_); }
    RenderBuffer(const RenderBuffer &) = delete;
    RenderBuffer &operator=(const RenderBuffer &) = delete;

    bool start() noexcept {
        data_ = static_cast<char *>(std::malloc(kInitialRenderCapacity));
        if (!data_) {
            parvel::report_failure_formatted("Failed to allocate initial buffer for template segment rendering",
                                             "[ERROR] render_template_segment: Failed to allocate initial %zu bytes "
                                             "for rendered_buffer.\n",
                                             kInitialRenderCapacity);
            return false;
        }
        length_ = 0;
        capacity_ = kInitialRenderCapacity;
        return true;
    }

    bool append(std::string_view text) noexcept {
        if (!reserve(text.size())) return false;
        copy_bytes(data_ + length_, text.data(), text.size());
        length_ += text.size();
        return true;
    }

    // Room for n more bytes at tail(), to be filled and then committed. A
    // lost buffer has capacity 0, so it never has room.
    bool reserve(size_t n) noexcept {
        return capacity_ - length_ > n || (data_ && grow(&data_, &length_, &capacity_, length_ + n + 1));
    }
    char *tail() noexcept { return data_ + length_; }
    void commit(size_t n) noexcept { length_ += n; }

    size_t length() const noexcept { return length_; }
    // Bytes that fit at tail() before the terminator without growing.
    size_t room() const noexcept { return capacity_ - length_ - (capacity_ != 0 ? 1 : 0); }
    void truncate(size_t length) noexcept {
        if (length <= length_) length_ = length;
    }

    char *release() noexcept {
        char *text = data_;
        if (text) text[length_] = '\0';
        data_ = nullptr;
        return text;
    }

private:
    char *data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

constexpr size_t kLongestEntity = 6;  // "&quot;" and "&apos;"

constexpr std::string_view entity_for(char c) noexcept {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        case '\'': return "&apos;";
        default: return {};
    }
}

// Every byte's escaped form: itself, or its entity.
struct EscapeTable {
    unsigned char length[256] = {};
    char text[256][kLongestEntity] = {};
};

constexpr EscapeTable make_escape_table() noexcept {
    EscapeTable table;
    for (int c = 0; c < 256; ++c) {
        const std::string_view entity = entity_for(static_cast<char>(c));
        if (entity.empty()) {
            table.length[c] = 1;
            table.text[c][0] = static_cast<char>(c);
            continue;
        }
        table.length[c] = static_cast<unsigned char>(entity.size());
        for (size_t k = 0; k < entity.size(); ++k) table.text[c][k] = entity[k];
    }
    return table;
}

inline constexpr EscapeTable kEscapeTable = make_escape_table();

// Where a run of bytes copied as they are ends: an entity's byte or the terminator.
inline constexpr ByteSet kEscapeStops = make_byte_set(std::string_view("&<>\"'\0", 6));

// The escaping of what is left of a value once the room in the buffer runs
// short: measured, the buffer grown once for all of it, then written.
bool append_escaped_rest(RenderBuffer &out, size_t written, const char *rest) noexcept;

// Escapes a terminated value straight into the buffer, a run of bytes that
// need no escaping at a time, while the room left holds the run and any
// entity after it. Whatever is left then is measured and the buffer grown
// once for all of it, just as an append of the escaped text would grow it.
inline bool append_escaped(RenderBuffer &out, const char *value) noexcept {
    const char *p = value;
    char *const start = out.tail();
    char *dst = start;
    size_t room = out.room();
    for (;;) {
        const char *const run = p;
        while (!kEscapeStops[*p]) ++p;
        const size_t n = static_cast<size_t>(p - run);
        if (room < n + kLongestEntity) {
            p = run;
            break;
        }
        copy_bytes(dst, run, n);
        dst += n;
        if (*p == '\0') {
            out.commit(static_cast<size_t>(dst - start));
            return true;
        }
        const unsigned char c = static_cast<unsigned char>(*p++);
        std::memcpy(dst, kEscapeTable.text[c], kLongestEntity);  // the room holds any entity
        dst += kEscapeTable.length[c];
        room -= n + kEscapeTable.length[c];
    }
    return append_escaped_rest(out, static_cast<size_t>(dst - start), p);
}

}  // namespace parvel_template

#endif  // PARVEL_TEMPLATE_BUFFER_H
