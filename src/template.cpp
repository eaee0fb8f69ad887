// Template engine: the variable store handed to templates, the growing render
// buffer with HTML escaping, and the renderer with its tag language
// (variables, indexed items, "|safe", loops and includes).
//
// The renderer reads and interprets the template text on every call: no parse
// tree outlives a render and nothing is cached, so an edited file shows at the
// next render. Only a loop body is split into its pieces once per loop.
#include "parvel_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string_view>

namespace {

// ---- Limits and tunables ---------------------------------------------------

constexpr size_t kKeyFieldSize = sizeof(ContextVar::key);      // 63 characters + NUL
constexpr size_t kValueFieldSize = sizeof(ContextVar::value);  // 255 characters + NUL

constexpr size_t kInitialRenderCapacity = 4096;
constexpr size_t kMinGrownCapacity = 8192;
constexpr size_t kGrowthFactor = 2;
constexpr size_t kEscapeRoomPerByte = 5;  // the longest common entity, "&amp;"
constexpr size_t kLongestEntity = 6;      // "&quot;" and "&apos;"

constexpr size_t kTemplatePathSize = 256;
constexpr char kTemplateDir[] = "templates/";

// A template that includes itself (directly or through others) stops here.
constexpr int kMaxIncludeDepth = 32;

// The loop tag's variable and list names; a longer name makes the tag malformed.
constexpr size_t kLoopNameSize = 64;
// Literal runs and tags of a loop body that are scanned once per loop; a
// body with more is scanned afresh for every item.
constexpr size_t kMaxBodyPieces = 64;

// ---- Markers of the tag language -------------------------------------------

constexpr std::string_view kTagOpen = "{{";
constexpr std::string_view kTagClose = "}}";
constexpr std::string_view kSafeMark = "|safe";
constexpr std::string_view kLoopPrefix = "for ";
constexpr std::string_view kLoopEndContent = "endfor";
constexpr std::string_view kLoopEndTag = "{{endfor}}";
constexpr std::string_view kIncludePrefix = "include ";
constexpr std::string_view kIncludeFailedOpen = "<!-- Failed to include ";
constexpr std::string_view kIncludeFailedClose = " -->";

// Tag content is trimmed of exactly these; vertical tab and form feed stay.
constexpr std::string_view kTrimSpace = " \t\n\r";
// The loop tag's pattern scan uses the full standard white-space class.
constexpr std::string_view kScanSpace = " \t\n\v\f\r";

constexpr int kNoIndex = -1;

// ---- Small owners ----------------------------------------------------------

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// A template file is read whole with one read, so no stdio stream (and none
// of its buffers) is set up for it.
class FdOwner {
public:
    explicit FdOwner(int fd) noexcept : fd_(fd) {}
    ~FdOwner() {
        if (fd_ >= 0) close(fd_);
    }
    FdOwner(const FdOwner &) = delete;
    FdOwner &operator=(const FdOwner &) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// ---- Render state shared by the nested passes of one render ----------------

// Signatures are fixed, so the nesting depth and the "buffer could not grow"
// condition travel here. The library runs on one thread; thread_local keeps
// renders on different threads apart anyway.
struct RenderState {
    int pass_depth = 0;
    int include_depth = 0;
    // Set when a render buffer could not grow: every enclosing pass then gives
    // up too, instead of treating the nested failure as a skippable item.
    bool buffer_lost = false;
};
thread_local RenderState render_state;

// Marks one rendering pass; the outermost pass starts with a clean state.
class PassScope {
public:
    PassScope() noexcept {
        if (render_state.pass_depth++ == 0) render_state.buffer_lost = false;
    }
    ~PassScope() { --render_state.pass_depth; }
    PassScope(const PassScope &) = delete;
    PassScope &operator=(const PassScope &) = delete;
};

// ---- Context helpers -------------------------------------------------------

// Copies src into a fixed text field, cut to its width and padded with NULs.
// memmove because a caller may hand a field its own text back.
template <size_t N>
void copy_cut(char (&field)[N], const char *src) noexcept {
    const size_t n = strnlen(src, N - 1);
    std::memmove(field, src, n);
    std::memset(field + n, 0, N - n);
}

void release_storage(ContextVar *var) noexcept {
    switch (var->type) {
        case VAR_STRING_ARRAY: free_string_array_var(var); break;
        case VAR_STRING_2D_ARRAY: free_string_2d_array_var(var); break;
        case VAR_STRING: break;  // inline text, simply overwritten
    }
}

void report_full_context(const char *setter, const char *kind, const char *key) noexcept {
    std::fprintf(stderr, "[WARNING] %s: TemplateContext is full. Cannot add %skey '%s'.\n", setter, kind, key);
}

// The existing variable of key with its storage released, or a new slot at
// the end; null (after the setter's full-context warning) when there is none.
// `kind` completes the warning: "" / "string array " / "array of arrays ".
ContextVar *claim_variable(TemplateContext *ctx, const char *key, const char *setter,
                           const char *kind) noexcept {
    if (ContextVar *var = find_context_var(ctx, key)) {
        release_storage(var);
        return var;
    }
    if (ctx->count >= MAX_CONTEXT_VARS) {
        report_full_context(setter, kind, key);
        return nullptr;
    }
    ContextVar *var = &ctx->vars[ctx->count];
    copy_cut(var->key, key);
    ++ctx->count;
    return var;
}

void set_empty_array(ContextVar *var) noexcept {
    var->values = nullptr;
    var->count = 0;
    if (var->type == VAR_STRING_2D_ARRAY) var->inner_counts = nullptr;
}

void free_strings(char **items, int n) noexcept {
    for (int i = 0; i < n; ++i) {
        std::free(items[i]);
        items[i] = nullptr;
    }
}

// Undoes a partly built array of arrays: rows [0, full_rows) are complete, and
// row `full_rows` (if partial_row) holds copies of entries [0, partial_entries).
void roll_back_rows(ContextVar *var, int full_rows, bool partial_row, int partial_entries) noexcept {
    char ***rows = static_cast<char ***>(var->values);
    for (int i = 0; i < full_rows; ++i) {
        if (rows[i]) free_strings(rows[i], var->inner_counts[i]);
        std::free(rows[i]);
    }
    if (partial_row) {
        if (rows[full_rows]) free_strings(rows[full_rows], partial_entries);
        std::free(rows[full_rows]);
    }
    std::free(rows);
    std::free(var->inner_counts);
    set_empty_array(var);
}

// Copies one row into var's row i. False (after the lines) when the setter must
// roll back; the rows before i are complete either way.
bool copy_row(ContextVar *var, const char *key, const char *const *src_row, int i, int n) noexcept {
    char ***rows = static_cast<char ***>(var->values);
    rows[i] = nullptr;
    if (n > 0) {
        rows[i] = static_cast<char **>(std::malloc(static_cast<size_t>(n) * sizeof(char *)));
        if (!rows[i]) {
            std::perror("Failed to allocate memory for inner string array pointers");
            std::fprintf(stderr,
                         "[ERROR] context_set_array_of_arrays: Allocation failed for inner array %d of "
                         "key '%s'.\n",
                         i, key);
            roll_back_rows(var, i, false, 0);
            return false;
        }
    }
    var->inner_counts[i] = n;
    for (int j = 0; j < n; ++j) {
        // A null row pointer with a positive length reads as a row of null entries.
        const char *entry = src_row ? src_row[j] : nullptr;
        if (!entry) {
            std::fprintf(stderr,
                         "[ERROR] context_set_array_of_arrays: NULL value at index [%d][%d] for key "
                         "'%s'. Skipping.\n",
                         i, j, key);
            rows[i][j] = nullptr;
            continue;
        }
        rows[i][j] = strdup(entry);
        if (!rows[i][j]) {
            std::perror("Failed to duplicate string for inner array context");
            std::fprintf(stderr,
                         "[ERROR] context_set_array_of_arrays: Failed to duplicate value for item "
                         "[%d][%d] of key '%s'.\n",
                         i, j, key);
            roll_back_rows(var, i, true, j);
            return false;
        }
    }
    return true;
}

// ---- Byte classes ----------------------------------------------------------

struct ByteSet {
    bool has[256] = {};
    constexpr bool operator[](char c) const noexcept { return has[static_cast<unsigned char>(c)]; }
};

constexpr ByteSet make_byte_set(std::string_view chars) noexcept {
    ByteSet set;
    for (const char c : chars) set.has[static_cast<unsigned char>(c)] = true;
    return set;
}

constexpr ByteSet kTrimSet = make_byte_set(kTrimSpace);
constexpr ByteSet kScanSpaceSet = make_byte_set(kScanSpace);
// What the index of an indexed tag skips before its number, as atoi does.
constexpr ByteSet kIndexSpaceSet = make_byte_set(kScanSpace);

std::string_view trim_tag_content(std::string_view content) noexcept {
    size_t first = 0;
    while (first < content.size() && kTrimSet[content[first]]) ++first;
    size_t last = content.size();
    while (last > first && kTrimSet[content[last - 1]]) --last;
    return content.substr(first, last - first);
}

// Tag contents are short, so a plain loop finds a byte in them sooner than a
// library call would.
constexpr size_t find_in_tag(std::string_view text, char c, size_t from = 0) noexcept {
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] == c) return i;
    }
    return std::string_view::npos;
}

constexpr size_t find_safe_mark(std::string_view content) noexcept {
    for (size_t i = find_in_tag(content, kSafeMark[0]); i != std::string_view::npos;
         i = find_in_tag(content, kSafeMark[0], i + 1)) {
        if (content.substr(i).starts_with(kSafeMark)) return i;
    }
    return std::string_view::npos;
}

// The first "}}" at or after from.
constexpr size_t find_tag_close(std::string_view text, size_t from) noexcept {
    for (size_t i = from; i + 1 < text.size(); ++i) {
        if (text[i] == '}' && text[i + 1] == '}') return i;
    }
    return std::string_view::npos;
}

// A view's length as the precision of a "%.*s" conversion.
int printable(std::string_view text) noexcept {
    return text.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
}

// ---- Render buffer ---------------------------------------------------------

// Makes room for n more bytes and a terminator by the doubling rule: when the
// capacity falls short of what is needed, it becomes twice the need, and never
// less than 8192. When the buffer cannot grow it is released and left null
// with length and capacity 0.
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
        render_state.buffer_lost = true;
        return false;
    }
    *buffer = resized;
    *capacity = grown;
    return true;
}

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

// One pass's output. It owns the text until release(); a lost buffer makes
// every further append fail. Loop items write straight into the buffer of the
// pass that holds the loop; a failed item is cut off again with truncate().
// Room for the terminator is always kept; it is written when the text is
// handed over.
class RenderBuffer {
public:
    RenderBuffer() = default;
    ~RenderBuffer() { std::free(data_); }
    RenderBuffer(const RenderBuffer &) = delete;
    RenderBuffer &operator=(const RenderBuffer &) = delete;

    bool start() noexcept {
        data_ = static_cast<char *>(std::malloc(kInitialRenderCapacity));
        if (!data_) {
            std::perror("Failed to allocate initial buffer for template segment rendering");
            std::fprintf(stderr,
                         "[ERROR] render_template_segment: Failed to allocate initial %zu bytes for "
                         "rendered_buffer.\n",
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

// The tag put back: "{{", the trimmed content, "}}", unescaped.
bool put_back(RenderBuffer &out, std::string_view content) noexcept {
    return out.append(kTagOpen) && out.append(content) && out.append(kTagClose);
}

// Appends a heap piece rendered by a nested pass and releases it.
bool append_owned(RenderBuffer &out, char *piece) noexcept {
    const bool ok = out.append(piece);
    std::free(piece);
    return ok;
}

// ---- Escaping --------------------------------------------------------------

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

// ---- Variable tags ---------------------------------------------------------

void report_null_lookup() noexcept {
    std::fprintf(stderr, "[ERROR] find_context_var: Invalid NULL input (ctx or key).\n");
}

// Whether a stored key equals key. The key holds no NUL, so the comparison
// stops at the stored key's terminator at the latest: no byte past it is read.
inline bool same_key(const char *stored, std::string_view key) noexcept {
    for (const char c : key) {
        if (*stored++ != c) return false;
    }
    return *stored == '\0';
}

// find_context_var for a key that is a view into the template text.
const ContextVar *find_var(const TemplateContext *ctx, std::string_view key) noexcept {
    if (!ctx) {
        report_null_lookup();
        return nullptr;
    }
    if (key.size() >= kKeyFieldSize) return nullptr;  // no stored key is that long
    for (int i = 0; i < ctx->count; ++i) {
        if (same_key(ctx->vars[i].key, key)) return &ctx->vars[i];
    }
    return nullptr;
}

// The index between the brackets, read as atoi reads it: white space, a sign,
// then digits up to the first other character; out-of-range numbers are held
// at the int limits.
int read_index(std::string_view text) noexcept {
    constexpr size_t kShortIndex = 4;  // digits that cannot overflow
    if (!text.empty() && text.size() <= kShortIndex &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        int value = 0;
        for (const char c : text) value = value * 10 + (c - '0');
        return value;
    }
    size_t i = 0;
    while (i < text.size() && kIndexSpaceSet[text[i]]) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = std::min(kLimit, value * 10 + (text[i] - '0'));
    }
    if (negative) return static_cast<int>(-value);
    return static_cast<int>(std::min(value, static_cast<long long>(INT_MAX)));
}

// A variable tag's key and index, split as parse_indexed_tag splits them.
struct KeyIndex {
    std::string_view key;
    int index = kNoIndex;
};

// False when a "[" has no "]" after it, which parse_indexed_tag reports.
bool try_split_key_and_index(std::string_view text, KeyIndex &tag) noexcept {
    tag = {text};
    const size_t open = find_in_tag(text, '[');
    if (open == std::string_view::npos) return true;
    const size_t close = find_in_tag(text, ']', open + 1);
    if (close == std::string_view::npos) return false;
    tag = {text.substr(0, open), read_index(text.substr(open + 1, close - open - 1))};
    return true;
}

KeyIndex split_key_and_index(std::string_view text) noexcept {
    KeyIndex tag;
    if (!try_split_key_and_index(text, tag)) {
        std::fprintf(stderr, "[ERROR] parse_indexed_tag: Unclosed bracket in tag '%.*s'. Returning raw tag content.\n",
                     printable(text), text.data());
    }
    return tag;
}

// What a variable tag outputs: a borrowed value, nothing, or the tag put back.
struct Lookup {
    enum Kind { kValue, kNothing, kPutBack } kind;
    const char *value = nullptr;
};

// What the variable found under key (null: none) gives for the tag.
Lookup look_up_value(const ContextVar *var, std::string_view key, int index) noexcept {
    const int k = printable(key);
    if (!var) {
        std::fprintf(stderr,
                     "[WARNING] render_template_segment: Key '%.*s' not found in context. Appending tag "
                     "as-is.\n",
                     k, key.data());
        return {Lookup::kPutBack};
    }
    const int type = static_cast<int>(var->type);
    if (index == kNoIndex) {
        if (var->type == VAR_STRING) return {Lookup::kValue, var->value};
        std::fprintf(stderr,
                     "[WARNING] render_template_segment: Variable '%.*s' is not a simple string (type %d). "
                     "Not rendering as simple string.\n",
                     k, key.data(), type);
        return {Lookup::kPutBack};
    }
    if (var->type != VAR_STRING_ARRAY) {
        std::fprintf(stderr,
                     "[ERROR] render_template_segment: Variable '%.*s' (type %d) is not a string array for "
                     "indexed access. Appending tag as-is.\n",
                     k, key.data(), type);
        return {Lookup::kPutBack};
    }
    if (index < 0 || index >= var->count) {
        std::fprintf(stderr,
                     "[ERROR] render_template_segment: Index %d out of bounds for '%.*s' (count %d). "
                     "Appending tag as-is.\n",
                     index, k, key.data(), var->count);
        return {Lookup::kPutBack};
    }
    const char *item = var->values ? static_cast<char *const *>(var->values)[index] : nullptr;
    return item ? Lookup{Lookup::kValue, item} : Lookup{Lookup::kNothing};
}

// A variable tag as scanned: its trimmed content (put back when the value
// cannot be output), the key and index, and whether "|safe" marks it.
struct VariableTag {
    VariableTag() = default;
    explicit VariableTag(std::string_view text) noexcept : content(text) {}

    std::string_view content;
    KeyIndex key_index;
    bool safe = false;
};

std::string_view strip_safe_mark(std::string_view content, bool &safe) noexcept {
    const size_t mark = find_safe_mark(content);
    safe = mark != std::string_view::npos;
    return safe ? content.substr(0, mark) : content;
}

// False when the pass must give up, which now only a buffer that cannot grow
// makes happen: the value is escaped straight into the buffer.
bool output_variable(RenderBuffer &out, const ContextVar *var, const VariableTag &tag) noexcept {
    const Lookup found = look_up_value(var, tag.key_index.key, tag.key_index.index);
    switch (found.kind) {
        case Lookup::kValue: return tag.safe ? out.append(found.value) : append_escaped(out, found.value);
        case Lookup::kNothing: return true;
        case Lookup::kPutBack: return put_back(out, tag.content);
    }
    return true;
}

bool render_variable_tag(RenderBuffer &out, const TemplateContext *ctx, std::string_view content) noexcept {
    VariableTag tag(content);
    tag.key_index = split_key_and_index(strip_safe_mark(content, tag.safe));
    return output_variable(out, find_var(ctx, tag.key_index.key), tag);
}

bool render_text(RenderBuffer &out, std::string_view text, const TemplateContext *ctx) noexcept;
bool render_include_tag(RenderBuffer &out, const TemplateContext *ctx, std::string_view content) noexcept;

// ---- Loop tags -------------------------------------------------------------

// Formatted-input scan of "for %s in %s": letters match one for one, a blank
// matches any run of white space (empty included), %s skips white space and
// takes the following non-white run.
class PatternScan {
public:
    explicit PatternScan(std::string_view text) : rest_(text) {}

    void blank() noexcept {
        size_t n = 0;
        while (n < rest_.size() && kScanSpaceSet[rest_[n]]) ++n;
        rest_.remove_prefix(n);
    }
    bool word(std::string_view letters) noexcept {
        if (!rest_.starts_with(letters)) return false;
        rest_.remove_prefix(letters.size());
        return true;
    }
    bool name(std::string_view &taken) noexcept {
        blank();
        size_t n = 0;
        while (n < rest_.size() && !kScanSpaceSet[rest_[n]]) ++n;
        if (n == 0) return false;
        taken = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return true;
    }

private:
    std::string_view rest_;
};

bool fill_name(char (&field)[kLoopNameSize], std::string_view name) noexcept {
    if (name.size() >= kLoopNameSize) return false;
    std::memcpy(field, name.data(), name.size());
    field[name.size()] = '\0';
    return true;
}

// The two names of a loop tag; false when it does not yield two names that
// fit their buffers.
bool scan_loop_names(std::string_view content, char (&var_name)[kLoopNameSize],
                     char (&list_name)[kLoopNameSize]) noexcept {
    PatternScan scan(content);
    std::string_view var;
    std::string_view list;
    if (!scan.word("for")) return false;
    scan.blank();
    if (!scan.name(var)) return false;
    scan.blank();
    if (!scan.word("in")) return false;
    scan.blank();
    if (!scan.name(list)) return false;
    return fill_name(var_name, var) && fill_name(list_name, list);
}

// Gives the fresh iteration context what context_set of each string of ctx,
// in slot order, gives. A stored key shorter than 63 characters is unique in
// ctx (setters only add a key they cannot find), so its slot is copied as is
// without a key search; a 63-character key may repeat (longer keys are cut
// to it), so it goes through context_set, which keeps one slot per key.
void copy_string_variables(const TemplateContext *ctx, TemplateContext *iteration) noexcept {
    for (int i = 0; i < ctx->count; ++i) {
        const ContextVar &var = ctx->vars[i];
        if (var.type != VAR_STRING) continue;
        const size_t key_length = strnlen(var.key, kKeyFieldSize);
        if (key_length < kKeyFieldSize - 1 && iteration->count < MAX_CONTEXT_VARS) {
            // Only the texts up to their terminators: nothing reads past them.
            ContextVar &slot = iteration->vars[iteration->count++];
            std::memcpy(slot.key, var.key, key_length + 1);
            slot.type = VAR_STRING;
            std::memcpy(slot.value, var.value, strnlen(var.value, kValueFieldSize - 1) + 1);
            slot.value[kValueFieldSize - 1] = '\0';
        } else {
            context_set(iteration, var.key, var.value);
        }
    }
}

// The loop variable's place in the iteration context. The strings of ctx are
// copied once per loop; before each item, what the previous item's binding
// changed (a new slot after the copies, or the copied string of the same
// name) is put back, so every item starts from the context that copying ctx
// gives. The slot is found once, and each binding writes the lines that
// context_set or context_set_string_array would write for it.
class LoopBinding {
public:
    LoopBinding(TemplateContext *iteration, const char *name) noexcept
        : iteration_(iteration), name_(name), copied_(iteration->count) {
        shadowed_ = find_context_var(iteration, name);
        if (shadowed_) {
            std::memcpy(&shadowed_string_, shadowed_, sizeof shadowed_string_);
            slot_ = shadowed_;
        } else if (copied_ < MAX_CONTEXT_VARS) {
            slot_ = &iteration->vars[copied_];
            copy_cut(slot_->key, name);
        }
    }

    // The most variables an item's context holds: the copies and, unless the
    // loop variable replaces one of them, its own slot.
    int most_vars() const noexcept { return slot_ && slot_ != shadowed_ ? copied_ + 1 : copied_; }

    void start_item() noexcept {
        iteration_->count = copied_;
        if (shadowed_) std::memcpy(shadowed_, &shadowed_string_, sizeof shadowed_string_);
    }

    // Item i of a string-array list, as context_set binds it.
    void bind_item(const char *item) noexcept {
        if (!item) {
            std::fprintf(stderr, "[ERROR] context_set: Invalid NULL input (ctx, key, or value).\n");
            return;
        }
        ContextVar *var = take_slot("context_set", "");
        if (!var) return;
        const size_t n = strnlen(item, kValueFieldSize - 1);
        std::memcpy(var->value, item, n);
        var->value[n] = '\0';
        var->type = VAR_STRING;
    }

    // Row i of an array-of-arrays list, as context_set_string_array binds a
    // copy of it, but borrowing the row. Returns the slot that borrows it
    // (to be let go before the iteration context is emptied), or null.
    ContextVar *bind_row(const ContextVar &list, int i) noexcept {
        const int n = list.inner_counts ? list.inner_counts[i] : 0;
        if (n < 0 || n > MAX_ARRAY_ITEMS) {
            std::fprintf(stderr,
                         "[ERROR] context_set_string_array: Invalid count %d for string array context '%s'. "
                         "Max %d allowed.\n",
                         n, name_, MAX_ARRAY_ITEMS);
            return nullptr;
        }
        ContextVar *var = take_slot("context_set_string_array", "string array ");
        if (!var) return nullptr;
        var->type = VAR_STRING_ARRAY;
        set_empty_array(var);
        char **row = static_cast<char **const *>(list.values)[i];
        for (int j = 0; j < n; ++j) {
            if (row && row[j]) continue;
            std::fprintf(stderr,
                         "[ERROR] context_set_string_array: NULL value at index %d for key '%s'. Skipping.\n", j,
                         name_);
        }
        if (n == 0 || !row) return nullptr;  // an empty array: nothing to borrow
        var->values = row;
        var->count = n;
        return var;
    }

private:
    ContextVar *take_slot(const char *setter, const char *kind) noexcept {
        if (!slot_) {
            report_full_context(setter, kind, name_);
            return nullptr;
        }
        if (slot_ != shadowed_) iteration_->count = copied_ + 1;
        return slot_;
    }

    TemplateContext *iteration_;
    const char *name_;
    int copied_;
    ContextVar *shadowed_ = nullptr;
    ContextVar shadowed_string_;
    ContextVar *slot_ = nullptr;
};

// ---- Loop bodies -----------------------------------------------------------

// A loop body is scanned once per loop into its literal runs and tags, and
// every item then goes through that list instead of scanning the body again.
// The list lives only while the loop runs: nothing is kept between renders.
// Only a body whose scan writes no message is split: one with an unclosed
// tag, an unclosed bracket, a loop tag or a loop end tag in it, or with more
// pieces than the list holds, is scanned afresh for each item.
class SplitBody {
public:
    bool split(std::string_view body) noexcept;
    void find_slots(const TemplateContext &iteration, int most_vars) noexcept;
    bool render(RenderBuffer &out, const TemplateContext *ctx) const noexcept;

private:
    struct Piece {
        enum Kind : unsigned char { kLiteral, kVariable, kInclude } kind;
        VariableTag tag;  // a literal's text, or an include's content, is tag.content
        int slot = kNoSlot;
    };
    static constexpr int kNoSlot = -1;

    bool add(Piece::Kind kind, const VariableTag &tag) noexcept {
        if (count_ == kMaxBodyPieces) return false;
        pieces_[count_++] = {kind, tag};
        return true;
    }

    Piece pieces_[kMaxBodyPieces];
    size_t count_ = 0;
};

// The same scan as render_text's, stopping where render_text would write a
// message or meet a tag that moves its scan position.
bool SplitBody::split(std::string_view body) noexcept {
    size_t pos = 0;
    for (;;) {
        const size_t open = body.find(kTagOpen, pos);
        if (open == std::string_view::npos) {
            return pos == body.size() || add(Piece::kLiteral, VariableTag(body.substr(pos)));
        }
        if (open > pos && !add(Piece::kLiteral, VariableTag(body.substr(pos, open - pos)))) return false;
        const size_t inner = open + kTagOpen.size();
        const size_t close = find_tag_close(body, inner);
        if (close == std::string_view::npos) return false;
        const std::string_view content = trim_tag_content(body.substr(inner, close - inner));
        pos = close + kTagClose.size();
        if (content.empty()) continue;
        if (content.starts_with(kLoopPrefix) || content == kLoopEndContent) return false;
        if (content.starts_with(kIncludePrefix)) {
            if (!add(Piece::kInclude, VariableTag(content))) return false;
            continue;
        }
        VariableTag tag(content);
        if (!try_split_key_and_index(strip_safe_mark(content, tag.safe), tag.key_index)) return false;
        if (!add(Piece::kVariable, tag)) return false;
    }
}

// Looks every variable tag's key up once per loop. The keys of the first
// most_vars slots of the iteration context stay the same for the whole loop
// and an item only ever holds fewer or as many variables, so the first slot
// whose key matches, if it lies below the item's count, is what a search of
// the item's context would find; otherwise that search finds nothing.
void SplitBody::find_slots(const TemplateContext &iteration, int most_vars) noexcept {
    for (size_t i = 0; i < count_; ++i) {
        Piece &piece = pieces_[i];
        if (piece.kind != Piece::kVariable) continue;
        const std::string_view key = piece.tag.key_index.key;
        if (key.size() >= kKeyFieldSize) continue;  // no stored key is that long
        for (int v = 0; v < most_vars; ++v) {
            if (same_key(iteration.vars[v].key, key)) {
                piece.slot = v;
                break;
            }
        }
    }
}

// One item: false when render_text would have returned false for it.
bool SplitBody::render(RenderBuffer &out, const TemplateContext *ctx) const noexcept {
    for (size_t i = 0; i < count_; ++i) {
        const Piece &piece = pieces_[i];
        bool ok = true;
        switch (piece.kind) {
            case Piece::kLiteral: ok = out.append(piece.tag.content); break;
            case Piece::kVariable: {
                const bool found = piece.slot != kNoSlot && piece.slot < ctx->count;
                ok = output_variable(out, found ? &ctx->vars[piece.slot] : nullptr, piece.tag);
                break;
            }
            case Piece::kInclude: ok = render_include_tag(out, ctx, piece.tag.content); break;
        }
        if (!ok) return false;
    }
    return true;
}

// Renders the body once per item into out, each against a fresh iteration
// context: the strings of ctx and the item under the loop variable's name.
// An item that fails is cut off again, so it adds nothing; a buffer that
// cannot grow ends the whole loop.
bool render_loop_items(RenderBuffer &out, const TemplateContext *ctx, const ContextVar &list,
                       const char *var_name, std::string_view body) noexcept {
    TemplateContext iteration;  // made empty as new_context leaves it
    iteration.count = 0;
    copy_string_variables(ctx, &iteration);
    LoopBinding binding(&iteration, var_name);
    SplitBody pieces;
    const bool split = pieces.split(body);
    if (split) pieces.find_slots(iteration, binding.most_vars());
    bool ok = true;
    for (int i = 0; i < list.count && ok; ++i) {
        binding.start_item();
        ContextVar *borrowed = nullptr;
        if (list.type == VAR_STRING_ARRAY) {
            binding.bind_item(static_cast<char *const *>(list.values)[i]);
        } else {
            borrowed = binding.bind_row(list, i);
        }
        const size_t item_start = out.length();
        const bool rendered = split ? pieces.render(out, &iteration) : render_text(out, body, &iteration);
        if (!rendered) {
            if (render_state.buffer_lost) ok = false;
            out.truncate(item_start);
        }
        if (borrowed) set_empty_array(borrowed);  // the row belongs to ctx
    }
    free_context(&iteration);  // holds nothing of its own: only strings are left
    return ok;
}

// Handles a loop tag whose "}}" ends at after_tag; sets where scanning resumes.
bool render_loop_tag(RenderBuffer &out, const TemplateContext *ctx, std::string_view text,
                     std::string_view content, size_t after_tag, size_t &resume) noexcept {
    resume = after_tag;
    char var_name[kLoopNameSize];
    char list_name[kLoopNameSize];
    if (!scan_loop_names(content, var_name, list_name)) {
        std::fprintf(stderr,
                     "[ERROR] render_template_segment: Malformed 'for' loop tag: '%.*s'. Expected 'for var "
                     "in list'. Appending loop tag as-is.\n",
                     printable(content), content.data());
        return put_back(out, content);
    }
    const ContextVar *list = find_context_var(ctx, list_name);
    const size_t end = text.find(kLoopEndTag, after_tag);
    if (end == std::string_view::npos) return out.append(content);
    resume = end + kLoopEndTag.size();
    if (!list) {
        std::fprintf(stderr,
                     "[IGNORE] [ERROR] render_template_segment: List variable '%s' not found for 'for' "
                     "loop. Skipping loop block.\n",
                     list_name);
        return true;
    }
    if (list->type == VAR_STRING || list->count <= 0 || !list->values) return true;
    HeapText body(strndup(text.data() + after_tag, end - after_tag));
    if (!body) {
        std::perror("Failed to allocate memory for loop_inner_template");
        std::fprintf(stderr, "[ERROR] render_template_segment: Allocation failed for loop_inner_template.\n");
        return false;
    }
    return render_loop_items(out, ctx, *list, var_name, {body.get(), end - after_tag});
}

// ---- Include tags ----------------------------------------------------------

bool append_include_failure(RenderBuffer &out, const char *name) noexcept {
    std::fprintf(stderr, "[WARNING] render_template_segment: Failed to render included template '%s'.\n",
                 name);
    return out.append(kIncludeFailedOpen) && out.append(name) && out.append(kIncludeFailedClose);
}

bool render_include_tag(RenderBuffer &out, const TemplateContext *ctx, std::string_view content) noexcept {
    std::string_view quoted = content.substr(kIncludePrefix.size());
    if (!quoted.starts_with('"')) {
        std::fprintf(stderr,
                     "[ERROR] render_template_segment: Malformed include tag '%.*s'. Expected quoted "
                     "filename.\n",
                     printable(content), content.data());
        return put_back(out, content);
    }
    const size_t close = quoted.find('"', 1);
    if (close == std::string_view::npos) {
        std::fprintf(stderr,
                     "[ERROR] render_template_segment: Malformed include tag '%.*s'. Missing closing "
                     "quote.\n",
                     printable(content), content.data());
        return put_back(out, content);
    }
    HeapText name(strndup(quoted.data() + 1, close - 1));
    if (!name) {
        std::perror("Failed to allocate memory for included filename");
        std::fprintf(stderr, "[ERROR] render_template_segment: Allocation failed for included_filename.\n");
        return false;
    }
    if (render_state.include_depth >= kMaxIncludeDepth) {
        std::fprintf(stderr, "[ERROR] render_template_segment: Include depth limit (%d) reached for '%s'.\n",
                     kMaxIncludeDepth, name.get());
        return append_include_failure(out, name.get());
    }
    ++render_state.include_depth;
    char *page = render_template(name.get(), ctx);
    --render_state.include_depth;
    if (page) return append_owned(out, page);
    if (render_state.buffer_lost) return false;
    return append_include_failure(out, name.get());
}

// ---- The scanner -----------------------------------------------------------

// Renders text into out; false when the pass must return null. Literal runs
// go from the text to the buffer directly, and each tag is looked at in place.
bool render_text(RenderBuffer &out, std::string_view text, const TemplateContext *ctx) noexcept {
    size_t pos = 0;
    for (;;) {
        const size_t open = text.find(kTagOpen, pos);
        if (open == std::string_view::npos) return out.append(text.substr(pos));
        if (open > pos && !out.append(text.substr(pos, open - pos))) return false;
        const size_t inner = open + kTagOpen.size();
        const size_t close = find_tag_close(text, inner);
        if (close == std::string_view::npos) {
            std::fprintf(stderr,
                         "[ERROR] render_template_segment: Unclosed '{{' tag. Appending remaining template "
                         "content as-is.\n");
            return out.append(text.substr(open));
        }
        const size_t after_tag = close + kTagClose.size();
        const std::string_view content = trim_tag_content(text.substr(inner, close - inner));
        pos = after_tag;
        if (content.empty()) continue;  // an empty tag produces nothing

        bool ok = true;
        if (content.starts_with(kLoopPrefix)) {
            ok = render_loop_tag(out, ctx, text, content, after_tag, pos);
        } else if (content == kLoopEndContent) {
            std::fprintf(stderr,
                         "[WARNING] render_template_segment: '{{endfor}}' without matching '{{for}}'. "
                         "Appending endfor tag as-is.\n");
            ok = put_back(out, content);
        } else if (content.starts_with(kIncludePrefix)) {
            ok = render_include_tag(out, ctx, content);
        } else {
            ok = render_variable_tag(out, ctx, content);
        }
        if (!ok) return false;
    }
}

// The size of an open template file, from its descriptor.
bool file_size(int fd, size_t &size) noexcept {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (st.st_size < 0 || st.st_size >= LONG_MAX) {
        errno = EFBIG;
        return false;
    }
    size = static_cast<size_t>(st.st_size);
    return true;
}

void report_open_failure(const char *path) noexcept {
    const int err = errno;
    std::perror("Error opening template file");
    std::fprintf(stderr, "[ERROR] render_template: Could not open template '%s'. %s\n", path,
                 std::strerror(err));
}

// "templates/" and the name, cut to the path buffer as "%s%s" would be.
void format_template_path(char (&path)[kTemplatePathSize], const char *name) noexcept {
    constexpr size_t kDirLength = sizeof kTemplateDir - 1;
    static_assert(kDirLength < kTemplatePathSize);
    std::memcpy(path, kTemplateDir, kDirLength);
    const size_t n = strnlen(name, kTemplatePathSize - 1 - kDirLength);
    std::memcpy(path + kDirLength, name, n);
    path[kDirLength + n] = '\0';
}

// Reads up to size bytes; the count that arrived, or -1 on a read error.
ssize_t read_up_to(int fd, char *into, size_t size) noexcept {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, into + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The file's text as a terminated heap string, or null after the lines. Only
// bytes that were actually read become text: a file that shrank renders what
// arrived; a read error fails like an open failure.
char *read_template_file(const char *path) noexcept {
    const FdOwner file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        report_open_failure(path);
        return nullptr;
    }
    size_t size = 0;
    if (!file_size(file.get(), size)) {
        report_open_failure(path);
        return nullptr;
    }
    HeapText text(static_cast<char *>(std::malloc(size + 1)));
    if (!text) {
        std::perror("Error allocating memory for template content");
        std::fprintf(stderr, "[ERROR] render_template: Failed to allocate %zu bytes for template content.\n",
                     size + 1);
        return nullptr;
    }
    const ssize_t got = read_up_to(file.get(), text.get(), size);
    if (got < 0) {
        report_open_failure(path);
        return nullptr;
    }
    text.get()[got] = '\0';
    return text.release();
}

}  // namespace

extern "C" {

// ---- Template context ------------------------------------------------------

TemplateContext new_context(void) {
    TemplateContext ctx;  // the slots mean nothing until a setter fills them
    ctx.count = 0;
    return ctx;
}

ContextVar *find_context_var(const TemplateContext *ctx, const char *key) {
    if (!ctx || !key) {
        std::fprintf(stderr, "[ERROR] find_context_var: Invalid NULL input (ctx or key).\n");
        return nullptr;
    }
    for (int i = 0; i < ctx->count; ++i) {
        const char *stored = ctx->vars[i].key;
        if (stored[0] == key[0] && std::strcmp(stored, key) == 0) return const_cast<ContextVar *>(&ctx->vars[i]);
    }
    return nullptr;
}

void context_set(TemplateContext *ctx, const char *key, const char *value) {
    if (!ctx || !key || !value) {
        std::fprintf(stderr, "[ERROR] context_set: Invalid NULL input (ctx, key, or value).\n");
        return;
    }
    ContextVar *var = claim_variable(ctx, key, "context_set", "");
    if (!var) return;
    copy_cut(var->value, value);
    var->type = VAR_STRING;
}

void context_set_string_array(TemplateContext *ctx, const char *key, const char *const *values, int count) {
    if (!ctx || !key || !values) {
        std::fprintf(stderr, "[ERROR] context_set_string_array: Invalid NULL input (ctx, key, or values).\n");
        return;
    }
    if (count < 0 || count > MAX_ARRAY_ITEMS) {
        std::fprintf(stderr,
                     "[ERROR] context_set_string_array: Invalid count %d for string array context '%s'. Max "
                     "%d allowed.\n",
                     count, key, MAX_ARRAY_ITEMS);
        return;
    }
    ContextVar *var = claim_variable(ctx, key, "context_set_string_array", "string array ");
    if (!var) return;
    var->type = VAR_STRING_ARRAY;
    set_empty_array(var);
    if (count == 0) return;  // an empty array holds no block

    char **items = static_cast<char **>(std::malloc(static_cast<size_t>(count) * sizeof(char *)));
    if (!items) {
        std::perror("Failed to allocate memory for string array pointers");
        std::fprintf(stderr, "[ERROR] context_set_string_array: Allocation failed for values for key '%s'.\n",
                     key);
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (!values[i]) {
            std::fprintf(stderr,
                         "[ERROR] context_set_string_array: NULL value at index %d for key '%s'. Skipping.\n",
                         i, key);
            items[i] = nullptr;
            continue;
        }
        items[i] = strdup(values[i]);
        if (!items[i]) {
            std::perror("Failed to duplicate string for string array context");
            std::fprintf(stderr,
                         "[ERROR] context_set_string_array: Failed to duplicate value for item %d of key "
                         "'%s'.\n",
                         i, key);
            free_strings(items, i);
            std::free(items);
            return;
        }
    }
    var->values = items;
    var->count = count;
}

void context_set_array_of_arrays(TemplateContext *ctx, const char *key, const char *const *const *values_2d,
                                 int count, const int *inner_counts) {
    if (!ctx || !key || !values_2d || !inner_counts) {
        std::fprintf(stderr,
                     "[ERROR] context_set_array_of_arrays: Invalid NULL input (ctx, key, values_2d, or "
                     "inner_counts).\n");
        return;
    }
    if (count < 0 || count > MAX_ARRAY_ITEMS) {
        std::fprintf(stderr,
                     "[ERROR] context_set_array_of_arrays: Invalid outer count %d for array of arrays "
                     "context '%s'. Max %d allowed.\n",
                     count, key, MAX_ARRAY_ITEMS);
        return;
    }
    ContextVar *var = claim_variable(ctx, key, "context_set_array_of_arrays", "array of arrays ");
    if (!var) return;
    var->type = VAR_STRING_2D_ARRAY;
    set_empty_array(var);
    if (count == 0) return;  // an empty array holds no block

    // Both blocks are requested before either is tested.
    const size_t n = static_cast<size_t>(count);
    void *rows = std::malloc(n * sizeof(char **));
    void *lengths = std::malloc(n * sizeof(int));
    if (!rows || !lengths) {
        std::perror("Failed to allocate memory for 2D string array pointers or counts");
        std::fprintf(stderr, "[ERROR] context_set_array_of_arrays: Allocation failed for key '%s'.\n", key);
        std::free(rows);
        std::free(lengths);
        return;
    }
    var->values = rows;
    var->inner_counts = static_cast<int *>(lengths);
    var->count = count;
    for (int i = 0; i < count; ++i) {
        const int inner = inner_counts[i];
        if (inner < 0 || inner > MAX_INNER_ITEMS) {
            std::fprintf(stderr,
                         "[ERROR] context_set_array_of_arrays: Invalid inner count %d for item %d in 2D array "
                         "'%s'. Max %d allowed.\n",
                         inner, i, key, MAX_INNER_ITEMS);
            roll_back_rows(var, i, false, 0);
            return;
        }
        if (!copy_row(var, key, values_2d[i], i, inner)) return;
    }
}

void free_string_array_var(ContextVar *var) {
    if (!var || !var->values) return;
    char **items = static_cast<char **>(var->values);
    free_strings(items, var->count);
    std::free(items);
    var->values = nullptr;
    var->count = 0;
}

void free_string_2d_array_var(ContextVar *var) {
    if (!var || !var->values) return;
    char ***rows = static_cast<char ***>(var->values);
    for (int i = 0; i < var->count; ++i) {
        if (!rows[i]) continue;
        if (var->inner_counts) free_strings(rows[i], var->inner_counts[i]);
        std::free(rows[i]);
        rows[i] = nullptr;
    }
    std::free(rows);
    var->values = nullptr;
    std::free(var->inner_counts);
    var->inner_counts = nullptr;
    var->count = 0;
}

void free_context(TemplateContext *ctx) {
    if (!ctx) return;
    for (int i = 0; i < ctx->count; ++i) release_storage(&ctx->vars[i]);
    ctx->count = 0;
}

// ---- Render buffer and escaping --------------------------------------------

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

// ---- Rendering -------------------------------------------------------------

char *parse_indexed_tag(const char *tag_content, int *index) {
    int ignored = kNoIndex;
    if (!index) index = &ignored;
    *index = kNoIndex;
    if (!tag_content) return nullptr;
    const std::string_view text(tag_content);
    const size_t open = text.find('[');
    if (open == std::string_view::npos) {
        char *key = strdup(tag_content);
        if (!key) {
            std::perror("Failed to duplicate tag content for simple key");
            std::fprintf(stderr, "[ERROR] parse_indexed_tag: strdup failed for '%s'.\n", tag_content);
        }
        return key;
    }
    const size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) {
        std::fprintf(stderr, "[ERROR] parse_indexed_tag: Unclosed bracket in tag '%s'. Returning raw tag content.\n",
                     tag_content);
        char *key = strdup(tag_content);
        if (!key) std::perror("Failed to duplicate malformed tag content");
        return key;
    }
    char *key = strndup(tag_content, open);
    if (!key) {
        std::perror("Failed to allocate memory for key_name in parse_indexed_tag");
        std::fprintf(stderr, "[ERROR] parse_indexed_tag: Allocation failed for key_name.\n");
        return nullptr;
    }
    HeapText index_str(strndup(tag_content + open + 1, close - open - 1));
    if (!index_str) {
        std::perror("Failed to allocate memory for index_str in parse_indexed_tag");
        std::fprintf(stderr, "[ERROR] parse_indexed_tag: Allocation failed for index_str.\n");
        std::free(key);
        return nullptr;
    }
    *index = read_index(index_str.get());
    return key;
}

char *render_template_segment(const char *template_text, const TemplateContext *ctx) {
    if (!template_text) {
        std::fprintf(stderr, "[ERROR] render_template_segment: Invalid NULL template text.\n");
        return nullptr;
    }
    PassScope pass;
    RenderBuffer out;
    if (!out.start()) return nullptr;
    if (!render_text(out, template_text, ctx)) return nullptr;
    return out.release();
}

char *render_template(const char *template_name, const TemplateContext *ctx) {
    if (!template_name) {
        std::fprintf(stderr, "[ERROR] render_template: Invalid NULL template name.\n");
        return nullptr;
    }
    char path[kTemplatePathSize];
    format_template_path(path, template_name);
    HeapText text(read_template_file(path));
    if (!text) return nullptr;
    return render_template_segment(text.get(), ctx);
}

}  // extern "C"
