// Template renderer: the tag language (variables, indexed items, "|safe",
// loops, conditionals and includes) over a template text or file.
//
// One scanner cuts a text into pieces (literal runs, tags, and the malformed
// forms with the lines they owe) and the renderer works only from pieces. A
// conditional is one piece holding its two branches; the branch it takes is
// rendered like a text of its own, into the same buffer and scope. A
// text is rendered piece by piece as it is scanned, so it needs no memory for
// its pieces; a loop body is scanned once per loop into a list of its own,
// which every item then renders. Lookups from a
// loop item go through a scope (the loop variable, then the strings of the
// enclosing scope) instead of a copied context. Included files render
// straight into the same buffer. Without the template cache every piece of
// state lives in the call and a file is read afresh at every render.
//
// With the cache on (template_cache.cpp), a file is read once and scanned
// once into all of its pieces: its own, each loop body's and each branch's,
// each scanned as a text of its own exactly as a render would scan it. A
// render then walks those pieces: a loop copies its body's pieces (to note
// what their keys find) instead of scanning the body, a conditional renders
// its branch's pieces instead of scanning the branch. The pieces and the
// lines they give are the same, so the pages are too.
#include "parvel_diagnostics.h"
#include "parvel_internal.h"
#include "parvel_log_text.h"
#include "parvel_owners.h"
#include "template_buffer.h"
#include "template_cache.h"
#include "template_missing.h"
#include "template_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

using parvel_template::ByteSet;
using parvel_template::make_byte_set;
using parvel_template::RenderBuffer;

namespace {

// ---- Limits and tunables ---------------------------------------------------

constexpr size_t kKeyFieldSize = sizeof(ContextVar::key);  // 63 characters + NUL

constexpr size_t kTemplatePathSize = 256;
constexpr char kTemplateDir[] = "templates/";
constexpr size_t kTemplateDirLength = sizeof kTemplateDir - 1;

// A template that includes itself (directly or through others) stops here.
constexpr int kMaxIncludeDepth = 32;

// The loop tag's variable and list names; a longer name makes the tag malformed.
constexpr size_t kLoopNameSize = 64;

// Pieces a loop body holds without a heap block; a longer body's list grows.
constexpr size_t kInlineBodyPieces = 32;

// Conditionals nested deeper than this (within a text and the files it
// includes) are left out: each level is a pass on the stack.
constexpr int kMaxIfDepth = 32;

// A file the template cache keeps with more pieces than this (its own, its
// bodies' and its branches' together) is kept as text only, scanned as it
// renders. The first room for a file's pieces, which then doubles.
constexpr uint32_t kMaxCompiledPieces = 8192;
constexpr uint32_t kFirstCompiledRoom = 64;

// ---- Markers of the tag language -------------------------------------------

constexpr std::string_view kTagOpen = "{{";
constexpr std::string_view kTagClose = "}}";
constexpr std::string_view kSafeMark = "|safe";
constexpr std::string_view kLoopPrefix = "for ";
constexpr std::string_view kLoopEndContent = "endfor";
constexpr std::string_view kLoopEndTag = "{{endfor}}";
constexpr std::string_view kIncludePrefix = "include ";
constexpr std::string_view kIfPrefix = "if ";
constexpr std::string_view kElseContent = "else";
constexpr std::string_view kIfEndContent = "endif";
constexpr std::string_view kIncludeFailedOpen = "<!-- Failed to include ";
constexpr std::string_view kIncludeFailedClose = " -->";

// Tag content is trimmed of exactly these; vertical tab and form feed stay.
constexpr std::string_view kTrimSpace = " \t\n\r";
// The loop tag's pattern scan uses the full standard white-space class.
constexpr std::string_view kScanSpace = " \t\n\v\f\r";

constexpr int kNoIndex = -1;

// The template name of a text rendered from memory, of no file.
constexpr std::string_view kNoTemplateName = "";

constexpr ByteSet kTrimSet = make_byte_set(kTrimSpace);
constexpr ByteSet kScanSpaceSet = make_byte_set(kScanSpace);
// What the index of an indexed tag skips before its number, as atoi does.
constexpr ByteSet kIndexSpaceSet = make_byte_set(kScanSpace);

// ---- Text helpers ----------------------------------------------------------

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

// False when a "[" has no "]" after it, which parse_indexed_tag reports; the
// whole text is then the key.
bool split_key_and_index(std::string_view text, std::string_view &key, int &index) noexcept {
    key = text;
    index = kNoIndex;
    const size_t open = find_in_tag(text, '[');
    if (open == std::string_view::npos) return true;
    const size_t close = find_in_tag(text, ']', open + 1);
    if (close == std::string_view::npos) return false;
    key = text.substr(0, open);
    index = read_index(text.substr(open + 1, close - open - 1));
    return true;
}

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

// The two names of a loop tag; false when it does not yield two names that
// fit their buffers.
bool scan_loop_names(std::string_view content, std::string_view &var, std::string_view &list) noexcept {
    PatternScan scan(content);
    if (!scan.word("for")) return false;
    scan.blank();
    if (!scan.name(var)) return false;
    scan.blank();
    if (!scan.word("in")) return false;
    scan.blank();
    if (!scan.name(list)) return false;
    return var.size() < kLoopNameSize && list.size() < kLoopNameSize;
}

// The name of a conditional: what follows "if " and white space, which must
// hold no white space itself; false when it does.
bool scan_if_name(std::string_view content, std::string_view &name) noexcept {
    name = content.substr(kIfPrefix.size());
    size_t first = 0;
    while (first < name.size() && kTrimSet[name[first]]) ++first;
    name.remove_prefix(first);
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) { return kScanSpaceSet[c]; });
}

// Whether a trimmed, non-empty tag content is one of the statement forms
// rather than a variable tag. The first byte settles most variable tags.
bool is_statement(std::string_view content) noexcept {
    switch (content[0]) {
        case 'f': return content.starts_with(kLoopPrefix);
        case 'e': return content == kLoopEndContent || content == kElseContent || content == kIfEndContent;
        case 'i': return content.starts_with(kIncludePrefix) || content.starts_with(kIfPrefix);
        default: return false;
    }
}

// ---- Pieces ----------------------------------------------------------------

// One piece of a scanned text. `text` is a literal run, the rest of the text
// after an unclosed "{{", or a tag's trimmed content (what is put back).
struct Piece {
    enum Kind : unsigned char {
        kLiteral,
        kUnclosedTag,       // the unclosed-tag line, then the rest as it is
        kVariable,          // key, index, safe; the unclosed-bracket line first if bracket_open
        kLoop,              // names; the body, when a "{{endfor}}" ends it
        kMalformedLoop,     // the malformed-loop line, the tag put back
        kStrayLoopEnd,      // the loop-end line, the tag put back
        kInclude,           // the file name
        kIncludeUnquoted,   // the expected-quoted-filename line, the tag put back
        kIncludeUnclosed,   // the missing-closing-quote line, the tag put back
        kIf,                // the name; the two branches up to its "{{endif}}"
        kUnclosedIf,        // the unclosed-if line, the tag put back
        kMalformedIf,       // the malformed-if line, the tag put back
        kStrayElse,         // the else line, the tag put back
        kStrayIfEnd,        // the endif line, the tag put back
    };
    // No member initialisers: a loop's list of pieces is set up without
    // clearing it. The scanner writes the fields of a piece's kind and leaves
    // the others as they were in the piece it fills, which starts cleared.
    Kind kind;
    bool safe;
    bool bracket_open;
    bool has_end;         // kLoop: a "{{endfor}}" closes the body
    bool names_loop_var;  // in a loop body: the key is the loop variable's
    int index;
    // In a compiled text, for a loop with its end and for a conditional: the
    // range of its body (a conditional's two branches: that range and the
    // next) among the compiled template's ranges; 0 in a scanned text.
    uint32_t branches;
    std::string_view text;
    std::string_view key;       // variable key; loop variable; included file name; if: the name
    std::string_view list;      // loop: the list name
    std::string_view body;      // loop: the body; if: the branch taken when true
    std::string_view otherwise; // if: the branch after its "{{else}}" (may be empty)
    const ContextVar *outer;    // in a loop body: what the key finds outside the loop
};

// The one scanner: where "{{" and "}}" stand, what a tag's content means,
// and where scanning resumes (past the tag, or past a loop's "{{endfor}}").
class Scanner {
public:
    explicit Scanner(std::string_view text) noexcept : text_(text) {}

    // Inlined into the two loops that drive it: it runs once per piece.
    [[gnu::always_inline]] bool next(Piece &piece) noexcept {
        while (!done_) {
            const size_t open = tag_ahead_ != std::string_view::npos ? tag_ahead_ : text_.find(kTagOpen, pos_);
            tag_ahead_ = std::string_view::npos;
            if (open == std::string_view::npos) {
                done_ = true;
                if (pos_ == text_.size()) return false;
                set_literal(piece, text_.substr(pos_));
                return true;
            }
            if (open > pos_) {
                set_literal(piece, text_.substr(pos_, open - pos_));
                pos_ = open;
                tag_ahead_ = open;  // the tag that ends the run comes next
                return true;
            }
            const size_t inner = open + kTagOpen.size();
            const size_t close = find_tag_close(text_, inner);
            if (close == std::string_view::npos) {
                done_ = true;
                piece = Piece{};
                piece.kind = Piece::kUnclosedTag;
                piece.text = text_.substr(open);
                return true;
            }
            pos_ = close + kTagClose.size();
            const std::string_view content = trim_tag_content(text_.substr(inner, close - inner));
            if (content.empty()) continue;  // an empty tag produces nothing
            read_tag(content, piece);
            return true;
        }
        return false;
    }

private:
    static void set_literal(Piece &piece, std::string_view text) noexcept {
        piece.kind = Piece::kLiteral;
        piece.text = text;
    }

    void read_tag(std::string_view content, Piece &piece) noexcept {
        if (!is_statement(content)) {
            piece.kind = Piece::kVariable;
            piece.text = content;
            std::string_view key = content;
            const size_t mark = find_safe_mark(content);
            piece.safe = mark != std::string_view::npos;
            if (piece.safe) key = content.substr(0, mark);
            piece.bracket_open = !split_key_and_index(key, piece.key, piece.index);
            return;
        }
        piece = Piece{};
        piece.index = kNoIndex;
        piece.text = content;
        if (content.starts_with(kLoopPrefix)) {
            read_loop(piece);
        } else if (content == kLoopEndContent) {
            piece.kind = Piece::kStrayLoopEnd;
        } else if (content.starts_with(kIncludePrefix)) {
            read_include(piece);
        } else if (content.starts_with(kIfPrefix)) {
            read_if(piece);
        } else {
            piece.kind = content == kElseContent ? Piece::kStrayElse : Piece::kStrayIfEnd;
        }
    }

    void read_loop(Piece &piece) noexcept {
        if (!scan_loop_names(piece.text, piece.key, piece.list)) {
            piece.kind = Piece::kMalformedLoop;
            return;
        }
        piece.kind = Piece::kLoop;
        const size_t end = find_loop_end(pos_);
        if (end == std::string_view::npos) return;
        piece.has_end = true;
        piece.body = text_.substr(pos_, end - pos_);
        pos_ = end + kLoopEndTag.size();
    }

    // The first "{{endfor}}" at or after from. Once none is found, none is
    // looked for again after that point: texts with many loops that never
    // end, or conditionals that look past such loops, are scanned once.
    size_t find_loop_end(size_t from) noexcept {
        if (from >= no_loop_end_from_) return std::string_view::npos;
        const size_t end = text_.find(kLoopEndTag, from);
        if (end == std::string_view::npos) no_loop_end_from_ = from;
        return end;
    }

    void read_if(Piece &piece) noexcept {
        if (!scan_if_name(piece.text, piece.key)) {
            piece.kind = Piece::kMalformedIf;
            return;
        }
        // name[i] asks for an item, read as a variable tag's index is; a "["
        // without a "]" stays part of the name.
        std::string_view key;
        int index = kNoIndex;
        if (split_key_and_index(piece.key, key, index)) {
            piece.key = key;
            piece.index = index;
        }
        const IfEnd end = find_if_end(pos_);
        if (!end.found) {
            piece.kind = Piece::kUnclosedIf;
            return;
        }
        piece.kind = Piece::kIf;
        const size_t then_end = end.else_open != std::string_view::npos ? end.else_open : end.endif_open;
        piece.body = text_.substr(pos_, then_end - pos_);
        if (end.else_open != std::string_view::npos) {
            piece.otherwise = text_.substr(end.else_close, end.endif_open - end.else_close);
        }
        pos_ = end.endif_close;
    }

    // Where a conditional's "{{else}}" (if any) and "{{endif}}" stand:
    // "open" is a tag's "{{", "close" the position just past its "}}".
    struct IfEnd {
        bool found = false;
        size_t else_open = std::string_view::npos;
        size_t else_close = 0;
        size_t endif_open = 0;
        size_t endif_close = 0;
    };

    // The end of a conditional whose tag ends at from: the tags after it are
    // read as this scanner reads them, each conditional among them opening a
    // level and each endif closing one; the endif that closes the level of
    // the conditional itself ends it, and the first else on that level
    // divides it. A loop that finds its "{{endfor}}" is passed over whole, so
    // a conditional never ends inside a loop's body. Malformed tags open and
    // close nothing.
    IfEnd find_if_end(size_t from) noexcept {
        IfEnd end;
        size_t depth = 0;
        size_t pos = from;
        for (;;) {
            const size_t open = text_.find(kTagOpen, pos);
            if (open == std::string_view::npos) return end;
            const size_t inner = open + kTagOpen.size();
            const size_t close = find_tag_close(text_, inner);
            if (close == std::string_view::npos) return end;
            pos = close + kTagClose.size();
            const std::string_view content = trim_tag_content(text_.substr(inner, close - inner));
            if (content.empty() || !is_statement(content)) continue;
            if (content == kIfEndContent) {
                if (depth == 0) {
                    end.found = true;
                    end.endif_open = open;
                    end.endif_close = pos;
                    return end;
                }
                --depth;
            } else if (content == kElseContent) {
                if (depth == 0 && end.else_open == std::string_view::npos) {
                    end.else_open = open;
                    end.else_close = pos;
                }
            } else if (content.starts_with(kIfPrefix)) {
                std::string_view name;
                if (scan_if_name(content, name)) ++depth;
            } else if (content.starts_with(kLoopPrefix)) {
                std::string_view var, list;
                if (!scan_loop_names(content, var, list)) continue;
                const size_t loop_end = find_loop_end(pos);
                if (loop_end != std::string_view::npos) pos = loop_end + kLoopEndTag.size();
            }
        }
    }

    static void read_include(Piece &piece) noexcept {
        const std::string_view quoted = piece.text.substr(kIncludePrefix.size());
        if (!quoted.starts_with('"')) {
            piece.kind = Piece::kIncludeUnquoted;
            return;
        }
        const size_t close = quoted.find('"', 1);
        if (close == std::string_view::npos) {
            piece.kind = Piece::kIncludeUnclosed;
            return;
        }
        piece.kind = Piece::kInclude;
        piece.key = quoted.substr(1, close - 1);
    }

    std::string_view text_;
    size_t pos_ = 0;
    size_t tag_ahead_ = std::string_view::npos;  // a "{{" found at pos_ already
    size_t no_loop_end_from_ = std::string_view::npos;  // no "{{endfor}}" at or after this
    bool done_ = false;
};

// A loop body's pieces, made once per loop. Short bodies fit inline; a
// longer one moves to a heap block that grows by doubling.
class PieceList {
public:
    PieceList() = default;
    ~PieceList() {
        if (pieces_ != inline_) std::free(pieces_);
    }
    PieceList(const PieceList &) = delete;
    PieceList &operator=(const PieceList &) = delete;

    // False (after the lines) when the list cannot grow to hold the body.
    bool scan(std::string_view body) noexcept {
        Scanner scanner(body);
        Piece piece{};
        while (scanner.next(piece)) {
            if (count_ == capacity_ && !grow()) return false;
            pieces_[count_++] = piece;
        }
        return true;
    }

    // A compiled body's pieces, copied so that the loop can note what their
    // keys find; the same room and lines as a scan of the body.
    bool copy(const Piece *pieces, size_t count) noexcept {
        while (capacity_ < count) {
            if (!grow()) return false;
        }
        std::memcpy(static_cast<void *>(pieces_), pieces, count * sizeof(Piece));
        count_ = count;
        return true;
    }

    Piece *begin() noexcept { return pieces_; }
    Piece *end() noexcept { return pieces_ + count_; }
    const Piece *data() const noexcept { return pieces_; }
    size_t size() const noexcept { return count_; }

private:
    bool grow() noexcept {
        const size_t capacity = 2 * capacity_;
        void *block = pieces_ == inline_ ? std::malloc(capacity * sizeof(Piece))
                                         : std::realloc(pieces_, capacity * sizeof(Piece));
        if (!block) {
            parvel::report_failure("Failed to allocate memory for loop_inner_template",
                                   "[ERROR] render_template_segment: Allocation failed for loop_inner_template.\n");
            return false;
        }
        if (pieces_ == inline_) std::memcpy(block, inline_, sizeof inline_);
        pieces_ = static_cast<Piece *>(block);
        capacity_ = capacity;
        return true;
    }

    Piece inline_[kInlineBodyPieces];
    Piece *pieces_ = inline_;
    size_t count_ = 0;
    size_t capacity_ = kInlineBodyPieces;
};

}  // namespace

// ---- Compiled templates ----------------------------------------------------

namespace parvel_template {

// The pieces of one text of a compiled template, and the conditionals that
// stand around that text within the file.
struct PieceRange {
    uint32_t begin;
    uint32_t count;
    int if_depth;
};

struct CompiledTemplate {
    int holders;
    char *text;          // the file's text, terminated; the pieces view it
    Piece *pieces;       // null: rendered from the text as it is scanned
    PieceRange *ranges;  // [0] the whole text, then the bodies and branches
};

}  // namespace parvel_template

namespace {

using parvel_template::CompiledTemplate;
using parvel_template::PieceRange;

const Piece *compiled_pieces(const CompiledTemplate &tree, uint32_t range) noexcept {
    return tree.pieces + tree.ranges[range].begin;
}
size_t compiled_count(const CompiledTemplate &tree, uint32_t range) noexcept { return tree.ranges[range].count; }

// Grows a malloc()ed array to room for one more item; false when it cannot.
template <typename T>
bool make_room(T *&items, uint32_t count, uint32_t &room) noexcept {
    if (count < room) return true;
    const uint32_t grown = room == 0 ? kFirstCompiledRoom : 2 * room;
    void *block = std::realloc(static_cast<void *>(items), static_cast<size_t>(grown) * sizeof(T));
    if (!block) return false;
    items = static_cast<T *>(block);
    room = grown;
    return true;
}

// A text scanned once into all of its pieces: its own, each loop body's and
// each conditional branch's, each scanned as a text of its own as a render
// would scan it, one range per text. Texts are added after the text that
// holds them, so one pass over the growing list of ranges reaches them all.
class PieceTree {
public:
    PieceTree() = default;
    ~PieceTree() {
        std::free(pieces_);
        std::free(ranges_);
    }
    PieceTree(const PieceTree &) = delete;
    PieceTree &operator=(const PieceTree &) = delete;

    // False when memory or the piece limit runs out.
    bool build(std::string_view text) noexcept {
        uint32_t top = 0;
        if (!add_text(text, 0, top)) return false;
        for (uint32_t r = 0; r < range_count_; ++r) {
            const PieceRange range = ranges_[r];
            for (uint32_t i = range.begin; i < range.begin + range.count; ++i) {
                if (!add_branches(i, range.if_depth)) return false;
            }
        }
        return true;
    }

    // Hands the two arrays over, trimmed to what they hold.
    void release_into(CompiledTemplate &compiled) noexcept {
        compiled.pieces = trimmed(pieces_, piece_count_);
        compiled.ranges = trimmed(ranges_, range_count_);
        pieces_ = nullptr;
        ranges_ = nullptr;
    }

private:
    template <typename T>
    static T *trimmed(T *items, uint32_t count) noexcept {
        if (count == 0) {
            std::free(items);
            return nullptr;
        }
        void *block = std::realloc(static_cast<void *>(items), static_cast<size_t>(count) * sizeof(T));
        return block ? static_cast<T *>(block) : items;
    }

    bool add_text(std::string_view text, int if_depth, uint32_t &range) noexcept {
        if (!make_room(ranges_, range_count_, range_room_)) return false;
        range = range_count_++;
        ranges_[range] = {piece_count_, 0, if_depth};
        Scanner scanner(text);
        Piece piece{};
        while (scanner.next(piece)) {
            if (piece_count_ == kMaxCompiledPieces || !make_room(pieces_, piece_count_, piece_room_)) return false;
            pieces_[piece_count_++] = piece;
        }
        ranges_[range].count = piece_count_ - ranges_[range].begin;
        return true;
    }

    // A loop's body, or a conditional's two branches (consecutive ranges).
    // A conditional with 32 around it within its file is never rendered, so
    // its branches are not scanned.
    bool add_branches(uint32_t i, int if_depth) noexcept {
        const Piece::Kind kind = pieces_[i].kind;
        uint32_t first = 0;
        uint32_t second = 0;
        if (kind == Piece::kLoop && pieces_[i].has_end) {
            if (!add_text(pieces_[i].body, if_depth, first)) return false;
        } else if (kind == Piece::kIf && if_depth < kMaxIfDepth) {
            const std::string_view otherwise = pieces_[i].otherwise;
            if (!add_text(pieces_[i].body, if_depth + 1, first)) return false;
            if (!add_text(otherwise, if_depth + 1, second)) return false;
        } else {
            return true;
        }
        pieces_[i].branches = first;
        return true;
    }

    Piece *pieces_ = nullptr;
    uint32_t piece_count_ = 0;
    uint32_t piece_room_ = 0;
    PieceRange *ranges_ = nullptr;
    uint32_t range_count_ = 0;
    uint32_t range_room_ = 0;
};

void free_pieces(CompiledTemplate &compiled) noexcept {
    std::free(compiled.pieces);
    std::free(compiled.ranges);
    compiled.pieces = nullptr;
    compiled.ranges = nullptr;
}

void compile_pieces(CompiledTemplate &compiled) noexcept {
    PieceTree tree;
    if (tree.build(compiled.text)) tree.release_into(compiled);
}

// ---- Scopes ----------------------------------------------------------------

// What a pass's tags see. At the top, every variable of ctx. For a loop
// item, what its iteration context would hold: the loop variable when it is
// bound, else the strings and long texts of the enclosing scope (arrays are
// never carried into a loop).
struct Scope {
    const TemplateContext *ctx = nullptr;
    const Scope *parent = nullptr;
    std::string_view loop_name;
    const ContextVar *bound = nullptr;
};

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

// The variables a loop carries into its items.
constexpr bool is_string_var(VarType type) noexcept { return type == VAR_STRING || type == VAR_TEXT; }

// The string of ctx that a copy of its strings in slot order, one slot per
// key, leaves under key: the last one. Only a 63-character key can repeat
// (longer keys are cut to it), so every other key finds its only string.
const ContextVar *find_last_string(const TemplateContext *ctx, std::string_view key) noexcept {
    if (!ctx || key.size() >= kKeyFieldSize) return nullptr;
    for (int i = ctx->count; i-- > 0;) {
        const ContextVar &var = ctx->vars[i];
        if (is_string_var(var.type) && same_key(var.key, key)) return &var;
    }
    return nullptr;
}

// What key finds in scope; strings_only for what a loop inside it sees.
const ContextVar *find_in_scope(const Scope &scope, std::string_view key, bool strings_only = false) noexcept {
    if (!scope.parent) return strings_only ? find_last_string(scope.ctx, key) : find_var(scope.ctx, key);
    if (scope.bound && key == scope.loop_name) {
        return !strings_only || scope.bound->type == VAR_STRING ? scope.bound : nullptr;
    }
    return find_in_scope(*scope.parent, key, true);
}

// ---- Rendering -------------------------------------------------------------

// How a pass ended. A failed pass gives no result: a loop item then adds
// nothing, an include gives its failure comment, and the top returns null.
// A lost buffer ends every pass around it.
enum class Status { kOk, kFailed, kNoMemory };

struct Pass {
    RenderBuffer &out;
    const Scope &scope;
    int include_depth;
    int if_depth;  // conditionals around this pass, through includes too
    const CompiledTemplate *tree;  // what the pieces' branches index; null for a scanned text
    std::string_view name;  // the template file whose text this is, as its render or include names it
};

Status appended(bool ok) noexcept { return ok ? Status::kOk : Status::kNoMemory; }

// The tag put back: "{{", the trimmed content, "}}", unescaped.
Status put_back(RenderBuffer &out, std::string_view content) noexcept {
    return appended(out.append(kTagOpen) && out.append(content) && out.append(kTagClose));
}

Status render_text(const Pass &pass, std::string_view text) noexcept;

// What a variable tag outputs: a borrowed value, nothing, the tag put back,
// or what a missing key or item gives (render_missing).
struct Lookup {
    enum Kind { kValue, kNothing, kPutBack, kMissing } kind;
    const char *value = nullptr;
};

// What the variable found under key (null: none) gives for the tag.
Lookup look_up_value(const ContextVar *var, std::string_view key, int index) noexcept {
    if (!var) return {Lookup::kMissing};
    const int k = printable(key);
    const int type = static_cast<int>(var->type);
    if (index == kNoIndex) {
        if (var->type == VAR_STRING) return {Lookup::kValue, var->value};
        if (var->type == VAR_TEXT) {
            const char *text = static_cast<const char *>(var->values);
            return text ? Lookup{Lookup::kValue, text} : Lookup{Lookup::kNothing};
        }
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
    if (index < 0 || index >= var->count) return {Lookup::kMissing};
    const char *item = var->values ? static_cast<char *const *>(var->values)[index] : nullptr;
    return item ? Lookup{Lookup::kValue, item} : Lookup{Lookup::kNothing};
}

// A key not found (var null) or an index outside the array: the tag put back
// with its line, or, with missing keys rendered empty, nothing and the
// pair's one warning. Kept out of the way of the tags that render.
[[gnu::cold, gnu::noinline]] Status render_missing(const Pass &pass, const ContextVar *var,
                                                   const Piece &piece) noexcept {
    const int index = var ? piece.index : kNoIndex;
    if (parvel_template::missing_keys_empty()) {
        parvel_template::note_missing_key(pass.name, piece.key, index);
        return Status::kOk;
    }
    const int k = printable(piece.key);
    if (!var) {
        std::fprintf(stderr,
                     "[WARNING] render_template_segment: Key '%.*s' not found in context. Appending tag "
                     "as-is.\n",
                     k, piece.key.data());
    } else {
        std::fprintf(stderr,
                     "[ERROR] render_template_segment: Index %d out of bounds for '%.*s' (count %d). "
                     "Appending tag as-is.\n",
                     index, k, piece.key.data(), var->count);
    }
    return put_back(pass.out, piece.text);
}

inline Status render_variable(const Pass &pass, const ContextVar *var, const Piece &piece) noexcept {
    RenderBuffer &out = pass.out;
    const Lookup found = look_up_value(var, piece.key, piece.index);
    switch (found.kind) {
        case Lookup::kValue:
            return appended(piece.safe ? out.append(found.value) : append_escaped(out, found.value));
        case Lookup::kNothing: return Status::kOk;
        case Lookup::kPutBack: return put_back(out, piece.text);
        case Lookup::kMissing: return render_missing(pass, var, piece);
    }
    return Status::kOk;
}

// Binds the loop variable for item i of list; false when the setter that
// binds it would refuse it (its lines are written), leaving it unbound.
bool bind_item(ContextVar &var, const ContextVar &list, int i) noexcept {
    if (list.type == VAR_STRING_ARRAY) return bind_string_var(&var, static_cast<char *const *>(list.values)[i]);
    const int n = list.inner_counts ? list.inner_counts[i] : 0;
    return bind_string_array_view(&var, static_cast<char **const *>(list.values)[i], n);
}

Status render_pieces(const Pass &pass, const Piece *pieces, size_t count, bool in_loop_body) noexcept;

Status render_loop(const Pass &pass, const Piece &loop) noexcept {
    const ContextVar *list = find_in_scope(pass.scope, loop.list);
    if (!loop.has_end) return appended(pass.out.append(loop.text));
    if (!list) {
        std::fprintf(stderr,
                     "[IGNORE] [ERROR] render_template_segment: List variable '%.*s' not found for 'for' "
                     "loop. Skipping loop block.\n",
                     printable(loop.list), loop.list.data());
        return Status::kOk;
    }
    if (is_string_var(list->type) || list->count <= 0 || !list->values) return Status::kOk;

    PieceList body;
    const bool listed = pass.tree && loop.branches ? body.copy(compiled_pieces(*pass.tree, loop.branches),
                                                               compiled_count(*pass.tree, loop.branches))
                                                   : body.scan(loop.body);
    if (!listed) return Status::kFailed;
    Scope item;
    item.parent = &pass.scope;
    item.loop_name = loop.key;
    // What the body's keys find outside the loop stays the same for every item.
    for (Piece &piece : body) {
        if (piece.kind != Piece::kVariable) continue;
        piece.names_loop_var = piece.key == loop.key;
        piece.outer = find_in_scope(pass.scope, piece.key, true);
    }
    ContextVar var;
    std::memcpy(var.key, loop.key.data(), loop.key.size());
    var.key[loop.key.size()] = '\0';
    const Pass item_pass{pass.out, item, pass.include_depth, pass.if_depth, pass.tree, pass.name};
    for (int i = 0; i < list->count; ++i) {
        item.bound = bind_item(var, *list, i) ? &var : nullptr;
        const size_t item_start = pass.out.length();
        const Status status = render_pieces(item_pass, body.data(), body.size(), true);
        if (status == Status::kNoMemory) return status;
        if (status == Status::kFailed) pass.out.truncate(item_start);
    }
    return Status::kOk;
}

Status include_failed(RenderBuffer &out, std::string_view name) noexcept {
    std::fprintf(stderr, "[WARNING] render_template_segment: Failed to render included template '%.*s'.\n",
                 printable(name), name.data());
    return appended(out.append(kIncludeFailedOpen) && out.append(name) && out.append(kIncludeFailedClose));
}

char *read_template_file(const char *path, struct stat *info = nullptr) noexcept;
void format_template_path(char (&path)[kTemplatePathSize], std::string_view name) noexcept;
bool name_refused(std::string_view name, const char (&path)[kTemplatePathSize]) noexcept;

// A compiled template's whole text with the pass's buffer, scope and
// depths: from its pieces, or from its text when it has none.
Status render_compiled(const Pass &pass, const CompiledTemplate &compiled) noexcept {
    if (compiled.pieces) {
        const Pass walk{pass.out, pass.scope, pass.include_depth, pass.if_depth, &compiled, pass.name};
        return render_pieces(walk, compiled_pieces(compiled, 0), compiled_count(compiled, 0), false);
    }
    const Pass scan{pass.out, pass.scope, pass.include_depth, pass.if_depth, nullptr, pass.name};
    return render_text(scan, compiled.text);
}

// A template file while the cache is on, as a render walks it: held from the
// cache, or, when the cache has no room for its record, its text read as
// without the cache.
class TemplateFile {
public:
    TemplateFile() = default;
    ~TemplateFile() {
        if (compiled_) parvel_template::release_compiled(compiled_);
    }
    TemplateFile(const TemplateFile &) = delete;
    TemplateFile &operator=(const TemplateFile &) = delete;

    // False after the lines of a read that failed.
    bool open(const char *path) noexcept {
        using parvel_template::ReadResult;
        const ReadResult read = parvel_template::hold_template(path, compiled_);
        if (read == ReadResult::kRead) return true;
        compiled_ = nullptr;
        if (read == ReadResult::kFailed) return false;
        text_.reset(read_template_file(path));
        return text_ != nullptr;
    }

    // Renders the whole file with the pass's buffer, scope and depths.
    Status render(const Pass &pass) const noexcept {
        if (compiled_) return render_compiled(pass, *compiled_);
        return render_text({pass.out, pass.scope, pass.include_depth, pass.if_depth, nullptr, pass.name}, text_.get());
    }

private:
    CompiledTemplate *compiled_ = nullptr;
    parvel::HeapText text_;
};

// An include while the cache is on: the lines and the failure comment of an
// uncached include, the file's pieces instead of its text.
Status render_cached_include(const Pass &pass, std::string_view name, const char *path) noexcept {
    TemplateFile file;
    if (!file.open(path)) return include_failed(pass.out, name);
    const size_t start = pass.out.length();
    const Status status =
        file.render({pass.out, pass.scope, pass.include_depth + 1, pass.if_depth, nullptr, name});
    if (status != Status::kFailed) return status;
    pass.out.truncate(start);
    return include_failed(pass.out, name);
}

// The named file rendered straight into the pass's buffer, against the same
// scope; what a failed render wrote is cut off again.
Status render_include(const Pass &pass, std::string_view name) noexcept {
    if (pass.include_depth >= kMaxIncludeDepth) {
        std::fprintf(stderr, "[ERROR] render_template_segment: Include depth limit (%d) reached for '%.*s'.\n",
                     kMaxIncludeDepth, printable(name), name.data());
        return include_failed(pass.out, name);
    }
    char path[kTemplatePathSize];
    format_template_path(path, name);
    if (name_refused(name, path)) return include_failed(pass.out, name);
    if (parvel_template::template_cache_on()) return render_cached_include(pass, name, path);
    const parvel::HeapText text(read_template_file(path));
    if (!text) return include_failed(pass.out, name);
    const size_t start = pass.out.length();
    const Status status =
        render_text({pass.out, pass.scope, pass.include_depth + 1, pass.if_depth, nullptr, name}, text.get());
    if (status != Status::kFailed) return status;
    pass.out.truncate(start);
    return include_failed(pass.out, name);
}

// Whether a conditional's name holds: a string or long text that is not
// empty, or a list with an item; a name not found is false. With an index:
// the item of a string array exists and is not empty, or the row of an
// array of arrays exists and has an entry; any other variable is false.
bool holds(const ContextVar *var, int index) noexcept {
    if (!var) return false;
    if (index == kNoIndex) {
        if (var->type == VAR_STRING) return var->value[0] != '\0';
        return var->count > 0;
    }
    const bool is_list = var->type == VAR_STRING_ARRAY || var->type == VAR_STRING_2D_ARRAY;
    if (!is_list || index < 0 || index >= var->count || !var->values) return false;
    if (var->type == VAR_STRING_2D_ARRAY) return var->inner_counts && var->inner_counts[index] > 0;
    const char *item = static_cast<char *const *>(var->values)[index];
    return item && item[0] != '\0';
}

// The branch that the name selects, rendered into the same buffer against
// the same scope, as a text of its own.
Status render_if(const Pass &pass, const Piece &piece) noexcept {
    if (pass.if_depth >= kMaxIfDepth) {
        std::fprintf(stderr,
                     "[ERROR] render_template_segment: Conditional depth limit (%d) reached for '%.*s'. "
                     "Skipping if block.\n",
                     kMaxIfDepth, printable(piece.text), piece.text.data());
        return Status::kOk;
    }
    const bool taken = holds(find_in_scope(pass.scope, piece.key), piece.index);
    const Pass branch{pass.out, pass.scope, pass.include_depth, pass.if_depth + 1, pass.tree, pass.name};
    if (pass.tree && piece.branches) {
        const uint32_t range = taken ? piece.branches : piece.branches + 1;
        return render_pieces(branch, compiled_pieces(*pass.tree, range), compiled_count(*pass.tree, range), false);
    }
    return render_text(branch, taken ? piece.body : piece.otherwise);
}

Status render_piece(const Pass &pass, const Piece &piece, bool in_loop_body) noexcept {
    RenderBuffer &out = pass.out;
    const int n = printable(piece.text);  // for the lines that quote the content
    switch (piece.kind) {
        case Piece::kLiteral: return appended(out.append(piece.text));
        case Piece::kUnclosedTag:
            std::fprintf(stderr,
                         "[ERROR] render_template_segment: Unclosed '{{' tag. Appending remaining template "
                         "content as-is.\n");
            return appended(out.append(piece.text));
        case Piece::kVariable: {
            if (piece.bracket_open) {
                std::fprintf(stderr,
                             "[ERROR] parse_indexed_tag: Unclosed bracket in tag '%.*s'. Returning raw tag "
                             "content.\n",
                             printable(piece.key), piece.key.data());
            }
            const ContextVar *var = in_loop_body ? (piece.names_loop_var && pass.scope.bound ? pass.scope.bound : piece.outer)
                                                 : find_in_scope(pass.scope, piece.key);
            return render_variable(pass, var, piece);
        }
        case Piece::kLoop: return render_loop(pass, piece);
        case Piece::kMalformedLoop:
            std::fprintf(stderr,
                         "[ERROR] render_template_segment: Malformed 'for' loop tag: '%.*s'. Expected 'for var "
                         "in list'. Appending loop tag as-is.\n",
                         n, piece.text.data());
            return put_back(out, piece.text);
        case Piece::kStrayLoopEnd:
            std::fprintf(stderr,
                         "[WARNING] render_template_segment: '{{endfor}}' without matching '{{for}}'. "
                         "Appending endfor tag as-is.\n");
            return put_back(out, piece.text);
        case Piece::kInclude: return render_include(pass, piece.key);
        case Piece::kIncludeUnquoted:
            std::fprintf(stderr,
                         "[ERROR] render_template_segment: Malformed include tag '%.*s'. Expected quoted "
                         "filename.\n",
                         n, piece.text.data());
            return put_back(out, piece.text);
        case Piece::kIncludeUnclosed:
            std::fprintf(stderr,
                         "[ERROR] render_template_segment: Malformed include tag '%.*s'. Missing closing "
                         "quote.\n",
                         n, piece.text.data());
            return put_back(out, piece.text);
        case Piece::kIf: return render_if(pass, piece);
        case Piece::kUnclosedIf:
            std::fprintf(stderr,
                         "[WARNING] render_template_segment: '{{if}}' without matching '{{endif}}'. Appending "
                         "if tag as-is.\n");
            return put_back(out, piece.text);
        case Piece::kMalformedIf:
            std::fprintf(stderr,
                         "[ERROR] render_template_segment: Malformed 'if' tag: '%.*s'. Expected 'if name'. "
                         "Appending if tag as-is.\n",
                         n, piece.text.data());
            return put_back(out, piece.text);
        case Piece::kStrayElse:
            std::fprintf(stderr,
                         "[WARNING] render_template_segment: '{{else}}' without matching '{{if}}'. Appending "
                         "else tag as-is.\n");
            return put_back(out, piece.text);
        case Piece::kStrayIfEnd:
            std::fprintf(stderr,
                         "[WARNING] render_template_segment: '{{endif}}' without matching '{{if}}'. Appending "
                         "endif tag as-is.\n");
            return put_back(out, piece.text);
    }
    return Status::kOk;
}

// Literal runs and variable tags, which are most of what a page holds, are
// handled here; everything else goes to render_piece.
inline Status render_one(const Pass &pass, const Piece &piece, bool in_loop_body) noexcept {
    if (piece.kind == Piece::kLiteral) return appended(pass.out.append(piece.text));
    if (piece.kind != Piece::kVariable || piece.bracket_open) return render_piece(pass, piece, in_loop_body);
    const ContextVar *var = nullptr;
    if (in_loop_body) {
        var = piece.names_loop_var && pass.scope.bound ? pass.scope.bound : piece.outer;
    } else {
        // Outside any loop the scope is ctx itself.
        var = pass.scope.parent ? find_in_scope(pass.scope, piece.key) : find_var(pass.scope.ctx, piece.key);
    }
    return render_variable(pass, var, piece);
}

Status render_pieces(const Pass &pass, const Piece *pieces, size_t count, bool in_loop_body) noexcept {
    for (size_t i = 0; i < count; ++i) {
        const Status status = render_one(pass, pieces[i], in_loop_body);
        if (status != Status::kOk) return status;
    }
    return Status::kOk;
}

// Renders each piece of a text as the scanner hands it out.
Status render_text(const Pass &pass, std::string_view text) noexcept {
    Scanner scanner(text);
    Piece piece{};
    while (scanner.next(piece)) {
        const Status status = render_one(pass, piece, false);
        if (status != Status::kOk) return status;
    }
    return Status::kOk;
}

// ---- Template files --------------------------------------------------------

// The size of an open template file, from its descriptor, which st describes.
bool file_size(int fd, size_t &size, struct stat &st) noexcept {
    if (fstat(fd, &st) != 0) return false;
    if (st.st_size < 0 || st.st_size >= LONG_MAX) {
        errno = EFBIG;
        return false;
    }
    size = static_cast<size_t>(st.st_size);
    return true;
}

void report_open_failure(const char *path) noexcept {
    // The shown path and the reason are made first, so errno is put back
    // as open left it for the perror line.
    const int err = errno;
    const parvel::LogText shown(path);
    const char *reason = std::strerror(err);
    errno = err;
    parvel::report_failure_formatted("Error opening template file",
                                     "[ERROR] render_template: Could not open template '%.*s'. %s\n", shown.length(),
                                     shown.data(), reason);
}

// "templates/" and the name, cut to the path buffer as "%s%s" would be.
void format_template_path(char (&path)[kTemplatePathSize], std::string_view name) noexcept {
    static_assert(kTemplateDirLength < kTemplatePathSize);
    std::memcpy(path, kTemplateDir, kTemplateDirLength);
    const size_t n = std::min(name.size(), kTemplatePathSize - 1 - kTemplateDirLength);
    std::memcpy(path + kTemplateDirLength, name.data(), n);
    path[kTemplateDirLength + n] = '\0';
}

// A name that leaves templates/, whole or as cut to the path buffer (which
// may end it on ".."), gets its line; nothing is opened for it.
bool name_refused(std::string_view name, const char (&path)[kTemplatePathSize]) noexcept {
    if (parvel_template::name_stays_in_templates(name) &&
        parvel_template::name_stays_in_templates(path + kTemplateDirLength))
        return false;
    parvel_template::report_refused_name(name);
    return true;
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
// arrived; a read error fails like an open failure. info, when given, gets
// what the descriptor's fstat gave.
char *read_template_file(const char *path, struct stat *info) noexcept {
    const parvel::FdOwner file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        report_open_failure(path);
        return nullptr;
    }
    size_t size = 0;
    struct stat st {};
    if (!file_size(file.get(), size, st)) {
        report_open_failure(path);
        return nullptr;
    }
    parvel::HeapText text(static_cast<char *>(std::malloc(size + 1)));
    if (!text) {
        parvel::report_failure_formatted("Error allocating memory for template content",
                                         "[ERROR] render_template: Failed to allocate %zu bytes for template "
                                         "content.\n",
                                         size + 1);
        return nullptr;
    }
    const ssize_t got = read_up_to(file.get(), text.get(), size);
    if (got < 0) {
        report_open_failure(path);
        return nullptr;
    }
    text.get()[got] = '\0';
    if (info) *info = st;
    return text.release();
}

// The whole text, as render_template_segment renders it, from its pieces.
char *render_from_pieces(const CompiledTemplate &compiled, const TemplateContext *ctx) noexcept {
    RenderBuffer out;
    if (!out.start()) return nullptr;
    Scope top;
    top.ctx = ctx;
    if (render_compiled({out, top, 0, 0, nullptr, kNoTemplateName}, compiled) != Status::kOk) return nullptr;
    return out.release();
}

// A text in memory rendered as the file called name (empty for a text of no
// file); the lines that name a template name it.
char *render_named_text(const char *text, const TemplateContext *ctx, std::string_view name) noexcept {
    if (parvel_template::template_cache_on()) parvel_template::begin_cached_render();
    RenderBuffer out;
    if (!out.start()) return nullptr;
    Scope top;
    top.ctx = ctx;
    if (render_text({out, top, 0, 0, nullptr, name}, text) != Status::kOk) return nullptr;
    return out.release();
}

// render_template while the cache is on: the same lines, in the same order
// (the file's, then the render's), and the same page.
char *render_cached_template(const char *path, std::string_view name, const TemplateContext *ctx) noexcept {
    parvel_template::begin_cached_render();
    TemplateFile file;
    if (!file.open(path)) return nullptr;
    RenderBuffer out;
    if (!out.start()) return nullptr;
    Scope top;
    top.ctx = ctx;
    if (file.render({out, top, 0, 0, nullptr, name}) != Status::kOk) return nullptr;
    return out.release();
}

}  // namespace

namespace parvel_template {

void hold_compiled(CompiledTemplate *compiled) noexcept { ++compiled->holders; }

void release_compiled(CompiledTemplate *compiled) noexcept {
    if (--compiled->holders > 0) return;
    free_pieces(*compiled);
    std::free(compiled->text);
    std::free(compiled);
}

ReadResult read_compiled(const char *path, FileIdentity &identity, CompiledTemplate *&compiled) noexcept {
    compiled = static_cast<CompiledTemplate *>(std::malloc(sizeof(CompiledTemplate)));
    if (!compiled) return ReadResult::kUncached;
    struct stat st {};
    char *text = read_template_file(path, &st);
    if (!text) {
        std::free(compiled);
        compiled = nullptr;
        return ReadResult::kFailed;
    }
    *compiled = {1, text, nullptr, nullptr};
    identity = identity_of(st);
    return ReadResult::kRead;
}

void scan_into_pieces(CompiledTemplate *compiled) noexcept { compile_pieces(*compiled); }

}  // namespace parvel_template

extern "C" {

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
            parvel::report_failure_formatted("Failed to duplicate tag content for simple key",
                                             "[ERROR] parse_indexed_tag: strdup failed for '%s'.\n", tag_content);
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
        parvel::report_failure("Failed to allocate memory for key_name in parse_indexed_tag",
                               "[ERROR] parse_indexed_tag: Allocation failed for key_name.\n");
        return nullptr;
    }
    parvel::HeapText index_str(strndup(tag_content + open + 1, close - open - 1));
    if (!index_str) {
        parvel::report_failure("Failed to allocate memory for index_str in parse_indexed_tag",
                               "[ERROR] parse_indexed_tag: Allocation failed for index_str.\n");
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
    return render_named_text(template_text, ctx, kNoTemplateName);
}

char *render_template(const char *template_name, const TemplateContext *ctx) {
    if (!template_name) {
        std::fprintf(stderr, "[ERROR] render_template: Invalid NULL template name.\n");
        return nullptr;
    }
    char path[kTemplatePathSize];
    format_template_path(path, template_name);
    if (name_refused(template_name, path)) return nullptr;
    if (parvel_template::template_cache_on()) return render_cached_template(path, template_name, ctx);
    const parvel::HeapText text(read_template_file(path));
    if (!text) return nullptr;
    return render_named_text(text.get(), ctx, template_name);
}

char *render_template_pieces(const char *template_text, const TemplateContext *ctx) {
    if (!template_text) {
        std::fprintf(stderr, "[ERROR] render_template_segment: Invalid NULL template text.\n");
        return nullptr;
    }
    if (parvel_template::template_cache_on()) parvel_template::begin_cached_render();
    // The text stays the caller's: only the pieces are released here.
    CompiledTemplate compiled{1, const_cast<char *>(template_text), nullptr, nullptr};
    compile_pieces(compiled);
    char *page = render_from_pieces(compiled, ctx);
    free_pieces(compiled);
    return page;
}

}  // extern "C"
