// Render buffer and HTML escaping: the growing output of a render, the
// escaping of values straight into it, and the two internal calls that
// expose the same rules on their own (append_to_buffer, html_escape).
#include "parvel_internal.h"
#include "template_buffer.h"

#include <cerrno>
#include <cstdint>

namespace parvel_template {
namespace {

constexpr size_t kMinGrownCapacity = 8192;
constexpr size_t kGrowthFactor = 2;
constexpr size_t kEscapeRoomPerByte = 5;  // the longest common entity, "&amp;"
constexpr size_t kLongestEntity = 6;      // "&quot;" and "&apos;"

inline bool grow_for(char **buffer, size_t *length, size_t *capacity, size_t n) noexcept {
    const size_t needed = *length + n + 1;
    return *capacity >= needed || grow(buffer, length, capacity, needed);
}

void grow_and_append(char **buffer, size_t *length, size_t *capacity, const char *text, size_t n) noexcept {
    if (!grow_for(buffer, length, capacity, n)) return;
    std::memcpy(*buffer + *length, text, n);
    *length += n;
    (*buffer)[*length] = '\0';
}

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

constexpr EscapeTable kEscapeTable = make_escape_table();

// Where a run of bytes copied as they are ends: an entity's byte or the terminator.
constexpr ByteSet kEscapeStops = make_byte_set(std::string_view("&<>\"'\0", 6));

size_t escaped_length(std::string_view value) noexcept {
    size_t n = 0;
    for (const char c : value) n += kEscapeTable.length[static_cast<unsigned char>(c)];
    return n;
}

// Writes the escaped text of the n bytes at value to dst, which has room
// for exactly their escaped length; returns the end.
char *write_escaped(char *dst, const char *value, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        const size_t length = kEscapeTable.length[c];
        if (length == 1) {
            *dst++ = static_cast<char>(c);
        } else {
            std::memcpy(dst, kEscapeTable.text[c], length);
            dst += length;
        }
    }
    return dst;
}

// Escapes a terminated value straight into the buffer, a run of bytes that
// need no escaping at a time, while the room left holds the run and any
// entity after it. Whatever is left then is measured and the buffer grown
// once for all of it, just as an append of the escaped text would grow it.
}  // namespace

bool append_escaped(RenderBuffer &out, const char *value) noexcept {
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
    const size_t written = static_cast<size_t>(dst - start);
    const std::string_view rest(p);
    if (!out.reserve(written + escaped_length(rest))) return false;
    dst = write_escaped(out.tail() + written, rest.data(), rest.size());
    out.commit(static_cast<size_t>(dst - out.tail()));
    return true;
}

// When the capacity falls short of what is needed, it becomes twice the need,
// and never less than 8192. Kept out of line: the appends that call it are
// inlined into the renderer's inner loops.
__attribute__((noinline)) bool grow(char **buffer, size_t *length, size_t *capacity, size_t needed) noexcept {
    size_t grown = needed <= SIZE_MAX / kGrowthFactor ? kGrowthFactor * needed : 0;
    if (grown != 0 && grown < kMinGrownCapacity) grown = kMinGrownCapacity;
    char *resized = grown != 0 ? static_cast<char *>(std::realloc(*buffer, grown)) : nullptr;
    if (!resized) {
        if (grown == 0) errno = ENOMEM;
        std::perror("Failed to reallocate buffer for template rendering");
        std::fprintf(stderr, "[ERROR] append_to_buffer: Reallocation failed (requested %zu bytes).\n",
                     grown != 0 ? grown : SIZE_MAX);
        std::free(*buffer);
        *buffer = nullptr;
        *length = 0;
        *capacity = 0;
        return false;
    }
    *buffer = resized;
    *capacity = grown;
    return true;
}

}  // namespace parvel_template

using namespace parvel_template;

extern "C" {

void append_to_buffer(char **buffer, size_t *length, size_t *capacity, const char *text) {
    if (!text) {
        std::fprintf(stderr, "[WARNING] append_to_buffer: Attempted to append NULL string. Skipping.\n");
        return;
    }
    grow_and_append(buffer, length, capacity, text, std::strlen(text));
}

char *html_escape(const char *input) {
    if (!input) return strdup("");
    const size_t in_len = std::strlen(input);
    size_t room = in_len <= (SIZE_MAX - 1) / kEscapeRoomPerByte ? kEscapeRoomPerByte * in_len + 1 : 0;
    char *out = room != 0 ? static_cast<char *>(std::malloc(room)) : nullptr;
    if (!out) {
        if (room == 0) errno = ENOMEM;
        std::perror("Failed to allocate memory for HTML escape output");
        return nullptr;
    }
    size_t len = 0;
    out[0] = '\0';
    for (size_t i = 0; i < in_len; ++i) {
        const std::string_view entity = entity_for(input[i]);
        const size_t add = entity.empty() ? 1 : entity.size();
        if (room < len + add + 1) {
            room = kGrowthFactor * (len + add + 1);
            char *resized = static_cast<char *>(std::realloc(out, room));
            if (!resized) {
                std::perror("Failed to reallocate memory for HTML escape output");
                std::free(out);
                return nullptr;
            }
            out = resized;
        }
        if (entity.empty()) {
            out[len] = input[i];
        } else {
            std::memcpy(out + len, entity.data(), add);
        }
        len += add;
        out[len] = '\0';
    }
    return out;
}

}  // extern "C"
