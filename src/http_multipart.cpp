// multipart/form-data bodies, as browsers send a form with a file input: the
// boundary from the Content-Type field's parameter, then parts that each
// start after a boundary line, carry a header block (Content-Disposition:
// form-data with a name, and for a file a filename; an optional
// Content-Type) and end at the next boundary line, until the closing
// "--boundary--". Lines end in CR LF. The body is scanned in place; what a
// lookup finds are views into it, and only get_form_file's record is a copy.
#include "http_multipart.h"

#include "http_request_record.h"
#include "parvel_diagnostics.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr std::string_view MULTIPART_MEDIA_TYPE = "multipart/form-data";
constexpr std::string_view BOUNDARY_PARAMETER = "boundary";
constexpr std::string_view DISPOSITION_FIELD = "Content-Disposition";
constexpr std::string_view CONTENT_TYPE_FIELD = "Content-Type";
constexpr std::string_view FORM_DATA_DISPOSITION = "form-data";
constexpr std::string_view NAME_PARAMETER = "name";
constexpr std::string_view FILENAME_PARAMETER = "filename";
constexpr std::string_view FIELD_DEFAULT_TYPE = "text/plain";
constexpr std::string_view FILE_DEFAULT_TYPE = "application/octet-stream";
constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view DASHES = "--";
// CR LF, the dashes and the boundary: the text that ends a part's data.
constexpr size_t DELIMITER_MAX = CRLF.size() + DASHES.size() + parvel::MULTIPART_BOUNDARY_MAX;

// Why a body is refused; the texts name the limits above.
static_assert(parvel::MULTIPART_BOUNDARY_MAX == 70 && parvel::MULTIPART_HEADER_BLOCK_MAX == 8192 &&
              parvel::MULTIPART_PARTS_MAX == 1000);
constexpr const char *NO_BOUNDARY = "Content-Type has no boundary parameter.";
constexpr const char *EMPTY_BOUNDARY = "the boundary is empty.";
constexpr const char *LONG_BOUNDARY = "the boundary is longer than 70 characters.";
constexpr const char *BOUNDARY_CHARACTER = "the boundary has a character that is not allowed.";
constexpr const char *UNTERMINATED_QUOTE = "a quoted parameter value has no closing quote.";
constexpr const char *NO_OPENING_LINE = "the body has no opening boundary line.";
constexpr const char *BOUNDARY_LINE_END = "a boundary line does not end in CRLF.";
constexpr const char *NO_CLOSING_LINE = "the closing boundary line is missing.";
constexpr const char *TOO_MANY_PARTS = "the body has more than 1000 parts.";
constexpr const char *NO_BLANK_LINE = "a part's header block has no blank line after it.";
constexpr const char *LONG_HEADER_BLOCK = "a part's header block is longer than 8192 bytes.";
constexpr const char *CONTROL_CHARACTER = "a part's header line holds a control character.";
constexpr const char *NOT_A_FIELD_LINE = "a part's header line is not a field line (name: value).";
constexpr const char *NO_DISPOSITION = "a part has no Content-Disposition field.";
constexpr const char *NOT_FORM_DATA = "a part's Content-Disposition is not form-data.";
constexpr const char *NO_NAME = "a part's Content-Disposition has no name parameter.";

// The characters a boundary may hold: digits, letters, "'()+_,-./:=?" and
// the space, which may not end it.
constexpr std::array<bool, 256> BOUNDARY_CHARACTERS = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<size_t>(c)] = true;
    for (const char c : std::string_view("'()+_,-./:=? ")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

using parvel::field_name_is;
using parvel::trim_field_blanks;

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// A byte below 0x20 but the tab, or 0x7F: never in a header line, and a zero
// byte would cut the texts handed over.
bool has_control_character(std::string_view line) noexcept {
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) return true;
    }
    return false;
}

// Calls visit(name, value) for every "name=value" of the parameters after a
// field's first ";", the value quoted (up to the next double quote, nothing
// unescaped: browsers write a double quote in a name as %22 and keep a
// backslash as it is) or not (up to the next ";", without blanks around).
// Pieces without "=" are passed over. False at a quote that is not closed.
template <typename Visit>
bool scan_parameters(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const size_t name_end = text.find_first_of("=;");
        if (name_end == std::string_view::npos) return true;
        const std::string_view name = trim_field_blanks(text.substr(0, name_end));
        const bool has_value = text[name_end] == '=';
        text.remove_prefix(name_end + 1);
        if (!has_value) continue;
        while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
        const bool quoted = !text.empty() && text.front() == '"';
        std::string_view value;
        if (quoted) {
            const size_t quote = text.find('"', 1);
            if (quote == std::string_view::npos) return false;
            value = text.substr(1, quote - 1);
            text.remove_prefix(quote + 1);
        }
        // Anything between a closing quote and the next ";" is passed over.
        const size_t semicolon = text.find(';');
        if (!quoted) value = trim_field_blanks(text.substr(0, semicolon));
        text.remove_prefix(semicolon == std::string_view::npos ? text.size() : semicolon + 1);
        visit(name, value);
    }
    return true;
}

// The boundary parameter's value (its first one), checked; the fault or nullptr.
const char *find_boundary(std::string_view content_type, std::string_view &boundary) noexcept {
    const size_t semicolon = content_type.find(';');
    std::optional<std::string_view> found;
    if (semicolon != std::string_view::npos) {
        const bool readable = scan_parameters(content_type.substr(semicolon + 1), [&](auto name, auto value) {
            if (!found && field_name_is(name, BOUNDARY_PARAMETER)) found = value;
        });
        if (!readable) return UNTERMINATED_QUOTE;
    }
    if (!found) return NO_BOUNDARY;
    if (found->empty()) return EMPTY_BOUNDARY;
    if (found->size() > parvel::MULTIPART_BOUNDARY_MAX) return LONG_BOUNDARY;
    for (const char c : *found) {
        if (!BOUNDARY_CHARACTERS[static_cast<unsigned char>(c)]) return BOUNDARY_CHARACTER;
    }
    if (found->back() == ' ') return BOUNDARY_CHARACTER;
    boundary = *found;
    return nullptr;
}

// Walks the parts of a body from boundary line to boundary line. Every step
// gives a fault or nullptr.
class PartScanner {
public:
    PartScanner(std::string_view body, std::string_view boundary) noexcept : body_(body) {
        std::memcpy(delimiter_.data(), CRLF.data(), CRLF.size());
        std::memcpy(delimiter_.data() + CRLF.size(), DASHES.data(), DASHES.size());
        std::memcpy(delimiter_.data() + CRLF.size() + DASHES.size(), boundary.data(), boundary.size());
        delimiter_length_ = CRLF.size() + DASHES.size() + boundary.size();
    }

    // The first boundary line starts the body, or follows a preamble (which
    // is passed over) and its CR LF.
    const char *open() noexcept {
        if (body_.starts_with(dash_boundary())) {
            rest_ = body_.substr(dash_boundary().size());
            return nullptr;
        }
        const size_t found = body_.find(delimiter());
        if (found == std::string_view::npos) return NO_OPENING_LINE;
        rest_ = body_.substr(found + delimiter().size());
        return nullptr;
    }

    // After a boundary: "--" closes the body (what follows is passed over);
    // otherwise blanks may pad the line up to its CR LF, and a part follows.
    const char *end_boundary_line(bool &closed) noexcept {
        closed = rest_.starts_with(DASHES);
        if (closed) return nullptr;
        size_t padding = 0;
        while (padding < rest_.size() && is_blank(rest_[padding])) ++padding;
        const std::string_view line_end = rest_.substr(padding);
        if (line_end.starts_with(CRLF)) {
            rest_.remove_prefix(padding + CRLF.size());
            return nullptr;
        }
        // A body cut off within the line has no closing line either.
        return CRLF.starts_with(line_end) ? NO_CLOSING_LINE : BOUNDARY_LINE_END;
    }

    const char *read_part(parvel::MultipartPart &part) noexcept {
        std::optional<std::string_view> disposition;
        std::optional<std::string_view> type;
        if (const char *fault = read_header_block(disposition, type)) return fault;
        if (const char *fault = read_disposition(disposition, part)) return fault;
        if (type && !type->empty()) {
            part.content_type = *type;
        } else {
            part.content_type = part.has_filename ? FILE_DEFAULT_TYPE : FIELD_DEFAULT_TYPE;
        }
        const size_t found = rest_.find(delimiter());
        if (found == std::string_view::npos) return NO_CLOSING_LINE;
        part.data = rest_.substr(0, found);
        rest_.remove_prefix(found + delimiter().size());
        return nullptr;
    }

private:
    std::string_view delimiter() const noexcept { return {delimiter_.data(), delimiter_length_}; }
    std::string_view dash_boundary() const noexcept { return delimiter().substr(CRLF.size()); }

    // The field lines up to the blank line; of the fields only the first
    // Content-Disposition and the first Content-Type count.
    const char *read_header_block(std::optional<std::string_view> &disposition,
                                  std::optional<std::string_view> &type) noexcept {
        size_t block = 0;
        for (;;) {
            const size_t end = rest_.find(CRLF);
            const std::string_view line = rest_.substr(0, end);
            if (line.starts_with(dash_boundary())) return NO_BLANK_LINE;
            if (end == std::string_view::npos) return NO_CLOSING_LINE;
            block += line.size() + CRLF.size();
            if (block > parvel::MULTIPART_HEADER_BLOCK_MAX) return LONG_HEADER_BLOCK;
            rest_.remove_prefix(end + CRLF.size());
            if (line.empty()) return nullptr;
            if (has_control_character(line)) return CONTROL_CHARACTER;
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) return NOT_A_FIELD_LINE;
            const std::string_view name = line.substr(0, colon);
            const std::string_view value = trim_field_blanks(line.substr(colon + 1));
            if (!disposition && field_name_is(name, DISPOSITION_FIELD)) disposition = value;
            if (!type && field_name_is(name, CONTENT_TYPE_FIELD)) type = value;
        }
    }

    static const char *read_disposition(const std::optional<std::string_view> &disposition,
                                        parvel::MultipartPart &part) noexcept {
        if (!disposition) return NO_DISPOSITION;
        const size_t semicolon = disposition->find(';');
        if (!field_name_is(trim_field_blanks(disposition->substr(0, semicolon)), FORM_DATA_DISPOSITION)) {
            return NOT_FORM_DATA;
        }
        if (semicolon == std::string_view::npos) return NO_NAME;
        bool has_name = false;
        const bool readable = scan_parameters(disposition->substr(semicolon + 1), [&](auto name, auto value) {
            if (!has_name && field_name_is(name, NAME_PARAMETER)) {
                has_name = true;
                part.name = value;
            } else if (!part.has_filename && field_name_is(name, FILENAME_PARAMETER)) {
                part.has_filename = true;
                part.filename = value;
            }
        });
        if (!readable) return UNTERMINATED_QUOTE;
        return has_name ? nullptr : NO_NAME;
    }

    std::string_view body_;
    std::string_view rest_;  // what follows the last boundary or line read
    std::array<char, DELIMITER_MAX> delimiter_{};
    size_t delimiter_length_ = 0;
};

bool part_matches(const parvel::MultipartPart &part, std::string_view name, parvel::PartKind kind) noexcept {
    if (part.name != name) return false;
    if (kind == parvel::PartKind::Field) return !part.has_filename;
    // A file input left empty sends a part without a file name or bytes.
    return part.has_filename && !(part.filename.empty() && part.data.empty());
}

// Copies text and its terminator to cursor, which it moves past them.
const char *place_text(char *&cursor, std::string_view text) noexcept {
    char *start = cursor;
    if (!text.empty()) std::memcpy(start, text.data(), text.size());
    start[text.size()] = '\0';
    cursor += text.size() + 1;
    return start;
}

}  // namespace

namespace parvel {

bool is_multipart_form(std::string_view content_type) noexcept {
    return field_name_is(trim_field_blanks(content_type.substr(0, content_type.find(';'))), MULTIPART_MEDIA_TYPE);
}

MultipartLookup find_multipart_part(std::string_view content_type, std::string_view body, std::string_view name,
                                    PartKind kind) noexcept {
    MultipartLookup result;
    std::string_view boundary;
    if ((result.fault = find_boundary(content_type, boundary)) != nullptr) return result;
    PartScanner scanner(body, boundary);
    if ((result.fault = scanner.open()) != nullptr) return result;
    size_t parts = 0;
    for (;;) {
        bool closed = false;
        if ((result.fault = scanner.end_boundary_line(closed)) != nullptr || closed) break;
        if (++parts > MULTIPART_PARTS_MAX) {
            result.fault = TOO_MANY_PARTS;
            break;
        }
        MultipartPart part;
        if ((result.fault = scanner.read_part(part)) != nullptr) break;
        if (!result.part && part_matches(part, name, kind)) result.part = part;
    }
    if (result.fault != nullptr) result.part.reset();
    return result;
}

std::string_view last_path_segment(std::string_view filename) noexcept {
    const size_t separator = filename.find_last_of("/\\");
    const std::string_view segment = separator == std::string_view::npos ? filename : filename.substr(separator + 1);
    if (segment == "." || segment == "..") return {};
    return segment;
}

FormFile *copy_form_file(const MultipartPart &part, const char *caller) noexcept {
    const std::string_view filename = last_path_segment(part.filename);
    // Bounded by the body's limit, so the sum cannot overflow.
    const size_t size = sizeof(FormFile) + part.data.size() + filename.size() + part.content_type.size() + 3;
    void *block = std::malloc(size);
    if (block == nullptr) {
        report_failure_formatted("Failed to allocate memory for the result",
                                 "[ERROR] %s: Allocation failed for the result.\n", caller);
        return nullptr;
    }
    auto *file = new (block) FormFile{};
    char *cursor = static_cast<char *>(block) + sizeof(FormFile);
    file->data = place_text(cursor, part.data);
    file->length = part.data.size();
    file->filename = place_text(cursor, filename);
    file->content_type = place_text(cursor, part.content_type);
    return file;
}

}  // namespace parvel
