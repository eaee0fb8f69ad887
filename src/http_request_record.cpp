// The request record: the head parsed once into views over the received
// bytes, and the scope that publishes the request being served.
#include "http_request_record.h"
#include "time_units.h"

#include "access_log.h"
#include "http_session.h"
#include "parvel_internal.h"

#include <algorithm>
#include <cstring>

namespace parvel {
namespace {

constexpr std::string_view LINE_END = "\r\n";
constexpr std::string_view FIELD_BLANKS = " \t";
// The separators of the request line's fields, as the request-line parser
// scans them.
constexpr std::string_view REQUEST_LINE_BLANKS = " \t\n\v\f\r";
constexpr std::string_view ORIGIN_FORM_ROOT = "/";
constexpr std::string_view ABSOLUTE_FORM_SCHEMES[] = {"http://", "https://"};
static_assert(ABSOLUTE_FORM_SCHEMES[0].front() == 'h' && ABSOLUTE_FORM_SCHEMES[1].front() == 'h',
              "origin_form_of rejects a target by the schemes' one first letter");


constexpr int NO_CLIENT_SOCKET = -1;

// Folds A to Z alone and ignores the locale, so bytes above 127 compare exactly.
constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && field_name_is(text.substr(0, prefix.size()), prefix);
}

// The bytes of REQUEST_LINE_BLANKS in a table of all 256 byte values, one
// look-up for each byte of the line: find_first_of over the set would
// search it once for every byte.
struct LineBlankTable {
    bool blank[256];
};
constexpr LineBlankTable compose_line_blanks() {
    LineBlankTable table{};
    for (const char c : REQUEST_LINE_BLANKS) table.blank[static_cast<unsigned char>(c)] = true;
    return table;
}
constexpr LineBlankTable LINE_BLANKS = compose_line_blanks();
static_assert(LINE_BLANKS.blank[' '] && LINE_BLANKS.blank['\t'] && LINE_BLANKS.blank['\r'] && !LINE_BLANKS.blank['/'],
              "the table holds the blanks of the request line");

constexpr bool is_line_blank(char c) noexcept { return LINE_BLANKS.blank[static_cast<unsigned char>(c)]; }

size_t first_line_blank(std::string_view text, size_t limit) noexcept {
    size_t at = 0;
    while (at < limit && !is_line_blank(text[at])) ++at;
    return at;
}

// The next blank-separated field of a request line, or "" when none is left.
// Walked with pointers: it runs three times for every request.
std::string_view next_line_field(std::string_view &rest) noexcept {
    const char *at = rest.data();
    const char *const end = at + rest.size();
    while (at != end && is_line_blank(*at)) ++at;
    if (at == end) {
        rest = {};
        return {};
    }
    const char *const start = at;
    while (at != end && !is_line_blank(*at)) ++at;
    rest = std::string_view(at, static_cast<size_t>(end - at));
    return {start, static_cast<size_t>(at - start)};
}

// One field of the router's scan: skip white space, then take the run of
// other characters, cut at width.

std::string_view scan_field(std::string_view &rest, size_t width) noexcept {
    size_t start = 0;
    while (start < rest.size() && is_line_blank(rest[start])) ++start;
    rest.remove_prefix(start);
    const size_t end = first_line_blank(rest, std::min(rest.size(), width));
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

// The routed target's path and query; a root put in front of an absolute
// form's empty or query-only origin is the ORIGIN_FORM_ROOT text.
void set_routed_target(RequestRecord &record, std::string_view target, bool root_in_front) noexcept {
    const size_t question = target.find('?');
    record.routed_has_query = question != std::string_view::npos;
    if (record.routed_has_query) record.routed_query = target.substr(question + 1);
    record.routed_path = root_in_front ? ORIGIN_FORM_ROOT : target.substr(0, question);
}

// The routed line of an absolute-form target: the method is whole (a longer
// one keeps the line as sent), the origin takes the target's place, so its
// cut at the target width counts the root in front of it, and what is cut
// off starts the version field.
bool route_origin_form(RequestRecord &record, const std::optional<std::string_view> &origin) noexcept {
    if (!origin || record.method.size() > METHOD_FIELD_WIDTH) return false;
    const bool root_in_front = origin->empty() || origin->front() == '?';
    const size_t room = TARGET_FIELD_WIDTH - (root_in_front ? ORIGIN_FORM_ROOT.size() : 0);
    set_routed_target(record, origin->substr(0, room), root_in_front);
    record.routable = origin->size() > room || !record.version.empty();
    return true;
}

// Fields within their widths are what the router's scan would cut: the
// line is scanned again only when one of them is wider.
RequestLineFields routed_fields(const RequestRecord &record) noexcept {
    if (record.method.size() <= METHOD_FIELD_WIDTH && record.target.size() <= TARGET_FIELD_WIDTH &&
        record.version.size() <= VERSION_FIELD_WIDTH) {
        return {record.method, record.target, record.version};
    }
    return scan_request_line(record.line);
}

void route_request_line(RequestRecord &record, const std::optional<std::string_view> &origin) noexcept {
    if (route_origin_form(record, origin)) return;
    const RequestLineFields fields = routed_fields(record);
    set_routed_target(record, fields.target, false);
    record.routable = fields.complete();
}

// Splits at the first colon only: "Host: a:80" gives the name "Host" and the value " a:80", with
// the blank kept for the readers to trim.
std::optional<HeaderField> field_of_line(std::string_view line) noexcept {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return HeaderField{line.substr(0, colon), line.substr(colon + 1)};
}

void parse_request_line(RequestRecord &record) noexcept {
    std::string_view rest = record.line;
    record.method = next_line_field(rest);
    record.target = next_line_field(rest);
    record.version = next_line_field(rest);
    const std::optional<std::string_view> origin = origin_form_of(record.target);
    const std::string_view target = origin ? *origin : record.target;
    const size_t question = target.find('?');
    record.has_query = question != std::string_view::npos;
    record.path = target.substr(0, question);
    if (record.has_query) record.query = target.substr(question + 1);
    // "http://host?q" names the root.
    if (record.path.empty() && target.data() != record.target.data()) record.path = ORIGIN_FORM_ROOT;
    route_request_line(record, origin);
}

// Calls visit(field, cut) for every field line after the request line, up
// to the empty line that ends the head or the end of the bytes (where the
// last line may be cut off, without its CR LF); visit returns false to stop.
// Returns where the body starts, or npos when the head did not end.
template <typename Visit>
size_t visit_head_fields(std::string_view head, size_t offset, Visit visit) {
    size_t position = offset;
    for (;;) {
        const size_t end = head.find(LINE_END, position);
        if (end == std::string_view::npos) {
            if (const std::optional<HeaderField> field = field_of_line(head.substr(position))) visit(*field, true);
            return std::string_view::npos;
        }
        // A CR LF right at the start of a line is the empty line. For "GET / HTTP/1.1" followed by
        // two CR LF pairs, offset and end are both 16, so the body starts at 18.
        if (end == position) return position + LINE_END.size();
        const std::optional<HeaderField> field = field_of_line(head.substr(position, end - position));
        // A stopped visit returns npos too, so the result tells whether the head ended only for a
        // visitor that never returns false.
        if (field && !visit(*field, false)) return std::string_view::npos;
        position = end + LINE_END.size();
    }
}

void parse_fields(std::string_view head, size_t offset, HeaderField *storage, RequestRecord &record) noexcept {
    bool blank_before_colon = false;
    const size_t body_offset = visit_head_fields(head, offset, [&](const HeaderField &field, bool cut) {
        if (!blank_before_colon && !field.name.empty() &&
            FIELD_BLANKS.find(field.name.back()) != std::string_view::npos) {
            blank_before_colon = true;
        }
        if (cut) {
            record.cut_field = field;
        } else if (record.field_count < MAX_HEADER_FIELDS) {
            storage[record.field_count++] = field;
        }
        return true;
    });
    record.head_complete = body_offset != std::string_view::npos;
    if (record.head_complete) record.body_offset = body_offset;
    // The text ends at the first zero byte: one among the field lines is a
    // zero byte in the header block, and comes before a blank's fault.
    const size_t fields_end = record.head_complete ? record.body_offset : head.size();
    if (record.text.size() >= offset && record.text.size() < fields_end) {
        record.head_fault = HeadFault::ZeroByte;
    } else if (blank_before_colon) {
        record.head_fault = HeadFault::BlankBeforeColon;
    }
}

// The value of a Cookie field as the lookup reads it: after the colon and
// the blanks that follow it, up to the line's end or the end of text.
std::optional<std::string_view> cookie_value_within(const HeaderField &field, std::string_view text) noexcept {
    // The pointer comparison needs field and text to view the same array. It matters when a zero
    // byte ends text before the field does: a value starting beyond that end gives nullopt, one
    // crossing it is cut there, and one starting exactly at it is empty.
    const char *text_end = text.data() + text.size();
    if (field.value.data() > text_end) return std::nullopt;
    std::string_view value = field.value.substr(0, static_cast<size_t>(text_end - field.value.data()));
    // A value of blanks alone yields npos, which the minimum turns into its full length, leaving
    // an empty value rather than nullopt.
    value.remove_prefix(std::min(value.find_first_not_of(FIELD_BLANKS), value.size()));
    return value;
}

constexpr std::string_view COOKIE_FIELD = "Cookie";

}  // namespace

RequestLineFields scan_request_line(std::string_view line) noexcept {
    RequestLineFields fields;
    fields.method = scan_field(line, METHOD_FIELD_WIDTH);
    fields.target = scan_field(line, TARGET_FIELD_WIDTH);
    fields.version = scan_field(line, VERSION_FIELD_WIDTH);
    return fields;
}

bool field_name_is(std::string_view name, std::string_view wanted) noexcept {
    if (name.size() != wanted.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (ascii_lower(name[i]) != ascii_lower(wanted[i])) return false;
    }
    return true;
}

// Searches the table of complete lines only; a field in cut_field has to be looked up separately.
// The pointer returned leads into the record's field storage.
const HeaderField *first_field(const RequestRecord &record, std::string_view name) noexcept {
    for (size_t i = 0; i < record.field_count; ++i) {
        if (field_name_is(record.fields[i].name, name)) return &record.fields[i];
    }
    return nullptr;
}

std::string_view trim_field_blanks(std::string_view value) noexcept {
    const size_t start = value.find_first_not_of(FIELD_BLANKS);
    if (start == std::string_view::npos) return {};
    const size_t end = value.find_last_not_of(FIELD_BLANKS);
    return value.substr(start, end - start + 1);
}

HeadFault field_lines_fault(std::string_view field_lines) noexcept {
    if (field_lines.find('\0') != std::string_view::npos) return HeadFault::ZeroByte;
    size_t position = 0;
    while (position < field_lines.size()) {
        const size_t end = field_lines.find(LINE_END, position);
        const std::string_view line =
            field_lines.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position);
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0 && FIELD_BLANKS.find(line[colon - 1]) != std::string_view::npos) {
            return HeadFault::BlankBeforeColon;
        }
        if (end == std::string_view::npos) break;
        position = end + LINE_END.size();
    }
    return HeadFault::None;
}

std::optional<std::string_view> origin_form_of(std::string_view target) noexcept {
    // Most targets start with "/", which no scheme does.
    if (target.empty() || ascii_lower(target.front()) != ABSOLUTE_FORM_SCHEMES[0].front()) return std::nullopt;
    for (const std::string_view scheme : ABSOLUTE_FORM_SCHEMES) {
        if (!starts_with_ignoring_case(target, scheme)) continue;
        const std::string_view authority_on = target.substr(scheme.size());
        const size_t authority_end = authority_on.find_first_of("/?");
        // Empty, but where the target ends, so its place is known.
        if (authority_end == std::string_view::npos) return authority_on.substr(authority_on.size());
        return authority_on.substr(authority_end);
    }
    return std::nullopt;
}

void parse_request_record(std::string_view bytes, HeaderField *field_storage, RequestRecord *record) noexcept {
    *record = RequestRecord{};
    record->bytes = bytes;
    record->text = bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
    record->fields = field_storage;
    const size_t line_end = bytes.find(LINE_END);
    if (line_end != std::string_view::npos) {
        record->has_line = true;
        record->line = bytes.substr(0, line_end);
        parse_request_line(*record);
        parse_fields(bytes, line_end + LINE_END.size(), field_storage, *record);
    }
    record->framing = frame_body(*record);
}

std::optional<std::string_view> request_cookie_field() noexcept {
    if (const RequestRecord *record = current_request()) {
        if (const HeaderField *field = first_field(*record, COOKIE_FIELD)) {
            return cookie_value_within(*field, record->text);
        }
        // Comes after the table because a cut line is the last one received, so a complete Cookie
        // field before it is the first.
        if (record->cut_field && field_name_is(record->cut_field->name, COOKIE_FIELD)) {
            return cookie_value_within(*record->cut_field, record->text);
        }
        // A served request without the field ends here and does not fall back to
        // current_request_buffer.
        return std::nullopt;
    }
    // Outside a served request: the same lookup over the text a caller put
    // into current_request_buffer.
    const std::string_view text(current_request_buffer, strnlen(current_request_buffer, REQUEST_BUFFER_SIZE - 1));
    const size_t line_end = text.find(LINE_END);
    if (line_end == std::string_view::npos) return std::nullopt;
    std::optional<std::string_view> found;
    visit_head_fields(text, line_end + LINE_END.size(), [&](const HeaderField &field, bool) {
        if (!field_name_is(field.name, COOKIE_FIELD)) return true;
        found = cookie_value_within(field, text);
        // Stops the walk, so a later Cookie field cannot replace the first.
        return false;
    });
    return found;
}

namespace {

constexpr std::string_view CONNECTION_FIELD = "Connection";
constexpr std::string_view CLOSE_TOKEN = "close";
constexpr std::string_view KEEP_ALIVE_TOKEN = "keep-alive";
constexpr std::string_view VERSION_1_1 = "HTTP/1.1";
constexpr std::string_view VERSION_1_0 = "HTTP/1.0";

// Compares whole list items, across all Connection fields: "keep-alive, Close" holds "close",
// while "closed" does not.
bool connection_fields_hold(const RequestRecord &record, std::string_view token) noexcept {
    for (size_t i = 0; i < record.field_count; ++i) {
        if (!field_name_is(record.fields[i].name, CONNECTION_FIELD)) continue;
        std::string_view list = record.fields[i].value;
        while (!list.empty()) {
            const size_t comma = list.find(',');
            if (field_name_is(trim_field_blanks(list.substr(0, comma)), token)) return true;
            // Removes the item and its comma; the last item removes everything left, which ends
            // the loop.
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        }
    }
    return false;
}

}  // namespace

// The version must match exactly, case included. Any other version, or an absent one, gives false
// whatever the Connection fields say.
bool request_asks_to_keep_connection(const RequestRecord &record) noexcept {
    if (record.version == VERSION_1_1) return !connection_fields_hold(record, CLOSE_TOKEN);
    if (record.version == VERSION_1_0) return connection_fields_hold(record, KEEP_ALIVE_TOKEN);
    return false;
}

namespace {

// The request being served: its record (over its field table) and the
// state its answers leave.
struct PublishedRequest {
    HeaderField fields[MAX_HEADER_FIELDS];
    RequestRecord record;
    bool published = false;
    ServedRequest served;
};
PublishedRequest published;

// How far the text last copied into current_request_buffer reached: every
// byte from there on is zero, unless a caller wrote a text of its own in,
// which ends at its first zero byte. The whole array once application code
// has had it.
size_t request_text_extent = 0;

// current_request_buffer holds text and zeroes after it up to its end; only
// the bytes of the text before it that the new one does not cover are cleared.
void publish_request_text(std::string_view text) noexcept {
    const size_t written = std::max(request_text_extent, strnlen(current_request_buffer, REQUEST_BUFFER_SIZE));
    std::memmove(current_request_buffer, text.data(), text.size());
    if (written > text.size()) std::memset(current_request_buffer + text.size(), 0, written - text.size());
    request_text_extent = text.size();
}

// The one place that forgets a request: the socket back to -1, the cookie
// queue and the added header fields emptied, the session read for the
// request forgotten, the body the readers kept (and its status) released,
// the record of the first answer, the answer state and the record of the
// request gone.
void clear_served_request() noexcept {
    current_client_socket = NO_CLIENT_SOCKET;
    empty_cookie_queue();
    empty_response_header_queue();
    forget_answer_record();
    reset_request_readers();
    forget_request_session();
    published.published = false;
    published.record = RequestRecord{};
    published.served = ServedRequest{};
}

}  // namespace

void request_text_handed_out() noexcept { request_text_extent = REQUEST_BUFFER_SIZE; }

const RequestRecord *current_request() noexcept {
    if (!published.published || current_client_socket == NO_CLIENT_SOCKET) return nullptr;
    return &published.record;
}

ServedRequest &served_request() noexcept { return published.served; }

RequestScope::RequestScope(int client_socket, std::string_view bytes, long long deadline_ns) noexcept {
    // What the end of the last request left is already cleared; the record
    // of the first answer and the session are forgotten again in case a
    // caller outside a served request set them.
    forget_answer_record();
    forget_request_session();
    published.served = ServedRequest{};
    current_client_socket = client_socket;
    // The record's text is the bytes up to the first zero byte, at most 4095:
    // what current_request_buffer is to hold. Nothing reads either before both are set.
    parse_request_record(bytes.substr(0, std::min(bytes.size(), size_t{REQUEST_BUFFER_SIZE - 1})),
                         published.fields, &published.record);
    publish_request_text(published.record.text);
    published.published = true;
    published.served.deadline_ns = deadline_ns;
    published.served.send_timeout_ns = server_tuning.client_timeout_ms * NANOSECONDS_PER_MILLISECOND;
}

RequestScope::~RequestScope() { clear_served_request(); }

}  // namespace parvel
