// Render buffer and HTML escaping: the growing output of a render, the
// escaping of values straight into it, and the two internal calls that
// expose the same rules on their own (append_to_buffer, html_escape).
#include "parvel_diagnostics.h"
#include "parvel_internal.h"
#include "template_buffer.h"

#include <cerrno>
#include <cstdint>

namespace parvel_template {
namespace {

constexpr size_t kMinGrownCapacity = 8192;
constexpr size_t kGrowthFactor = 2;
constexpr size_t kEscapeRoomPerByte = 5;  // the longest common entity, "&amp;"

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

}  // namespace

bool append_escaped_rest(RenderBuffer &out, size_t written, const char *rest) noexcept {
    const std::string_view text(rest);
    if (!out.reserve(written + escaped_length(text))) return false;
    char *const dst = write_escaped(out.tail() + written, text.data(), text.size());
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
        parvel::report_failure_formatted("Failed to reallocate buffer for template rendering",
                                         "[ERROR] append_to_buffer: Reallocation failed (requested %zu bytes).\n",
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
