// Multipart fields: the parts of a multipart/form-data body are found by
// their delimiter line ("--" and the boundary of the Content-Type field), and
// a part by the name in its Content-Disposition.
#include "http_multipart_field.h"

#include "http_request_record.h"

namespace {

constexpr std::string_view MULTIPART_FORM_TYPE = "multipart/form-data";
constexpr std::string_view BOUNDARY_PARAMETER = "boundary";
constexpr std::string_view DISPOSITION_FIELD = "Content-Disposition";
constexpr std::string_view FORM_DATA_DISPOSITION = "form-data";
constexpr std::string_view NAME_PARAMETER = "name";
constexpr std::string_view DASHES = "--";
constexpr std::string_view LINE_END = "\r\n";
constexpr std::string_view HEAD_END = "\r\n\r\n";
// RFC 2046: a boundary has 1 to 70 characters.
constexpr size_t MAX_BOUNDARY_LENGTH = 70;

using parvel::field_name_is;
using parvel::trim_field_blanks;

// The next ";"-separated piece of rest, taken off it; a quoted string may
// hold ";".
std::string_view next_parameter(std::string_view &rest) noexcept {
    bool quoted = false;
    size_t end = 0;
    for (; end < rest.size(); ++end) {
        const char c = rest[end];
        if (c == '"') quoted = !quoted;
        if (c == '\\' && quoted) ++end;
        if (c == ';' && !quoted) break;
    }
    const std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : rest.size());
    return trim_field_blanks(piece);
}

// A parameter's value without its quotes (no escape in it is undone: a
// boundary or a field name that needs one is not looked for).
std::string_view unquoted(std::string_view value) noexcept {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
    return value;
}

// The value of the parameter key (any case) in the pieces after a field
// value's first piece, or nullopt.
std::optional<std::string_view> parameter_of(std::string_view parameters, std::string_view key) noexcept {
    while (!parameters.empty()) {
        const std::string_view piece = next_parameter(parameters);
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        if (field_name_is(trim_field_blanks(piece.substr(0, equals)), key)) {
            return unquoted(trim_field_blanks(piece.substr(equals + 1)));
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> boundary_of(std::string_view content_type) noexcept {
    std::string_view rest = content_type;
    if (!field_name_is(next_parameter(rest), MULTIPART_FORM_TYPE)) return std::nullopt;
    const std::optional<std::string_view> boundary = parameter_of(rest, BOUNDARY_PARAMETER);
    if (!boundary || boundary->empty() || boundary->size() > MAX_BOUNDARY_LENGTH) return std::nullopt;
    return boundary;
}

// Whether a part's header lines name it: "Content-Disposition: form-data;
// name="csrf"" in any case of the field's and the parameter's names.
bool part_is_named(std::string_view head, std::string_view name) noexcept {
    while (!head.empty()) {
        const size_t end = head.find(LINE_END);
        const std::string_view line = head.substr(0, end);
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + LINE_END.size());
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !field_name_is(line.substr(0, colon), DISPOSITION_FIELD)) continue;
        std::string_view value = line.substr(colon + 1);
        if (!field_name_is(next_parameter(value), FORM_DATA_DISPOSITION)) return false;
        const std::optional<std::string_view> given = parameter_of(value, NAME_PARAMETER);
        return given && *given == name;
    }
    return false;
}

}  // namespace

namespace parvel {

std::optional<std::string_view> multipart_field(std::string_view content_type, std::string_view body,
                                                std::string_view name) noexcept {
    const std::optional<std::string_view> boundary = boundary_of(content_type);
    if (!boundary) return std::nullopt;
    // Every delimiter but a first one at the very start follows a CR LF,
    // which belongs to it, not to the part before.
    const auto is_delimiter_at = [&](size_t at) {
        return body.substr(at, DASHES.size()) == DASHES && body.substr(at + DASHES.size(), boundary->size()) == *boundary;
    };
    size_t at = 0;
    if (!is_delimiter_at(0)) {
        for (at = body.find(LINE_END); at != std::string_view::npos; at = body.find(LINE_END, at + 1)) {
            if (is_delimiter_at(at + LINE_END.size())) break;
        }
        if (at == std::string_view::npos) return std::nullopt;
        at += LINE_END.size();
    }
    for (;;) {
        at += DASHES.size() + boundary->size();
        // The close delimiter ends the body; transport padding may follow
        // any delimiter before its CR LF.
        if (body.substr(at, DASHES.size()) == DASHES) return std::nullopt;
        const size_t line_end = body.find(LINE_END, at);
        if (line_end == std::string_view::npos) return std::nullopt;
        const size_t head_start = line_end + LINE_END.size();
        const bool empty_head = body.substr(head_start, LINE_END.size()) == LINE_END;
        const size_t head_end = empty_head ? head_start : body.find(HEAD_END, head_start);
        if (head_end == std::string_view::npos) return std::nullopt;
        const size_t content_start = head_end + (empty_head ? LINE_END.size() : HEAD_END.size());
        size_t content_end = body.find(LINE_END, content_start);
        while (content_end != std::string_view::npos && !is_delimiter_at(content_end + LINE_END.size())) {
            content_end = body.find(LINE_END, content_end + 1);
        }
        if (content_end == std::string_view::npos) return std::nullopt;
        if (part_is_named(body.substr(head_start, head_end - head_start), name)) {
            return body.substr(content_start, content_end - content_start);
        }
        at = content_end + LINE_END.size();
    }
}

}  // namespace parvel
