// Response headers: the queue of header fields that the next answer carries
// after its cookie lines, with the checks that keep a queued field from
// breaking the header it goes into or overriding a field the library writes.
#include "http_response_headers.h"

#include "parvel_internal.h"
#include "parvel_log_text.h"
#include "http_request_record.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr size_t kNameSize = parvel::MAX_RESPONSE_HEADER_NAME_LENGTH + 1;
constexpr size_t kValueSize = parvel::MAX_RESPONSE_HEADER_VALUE_LENGTH + 1;

// The fields every answer's own framing depends on: written by the library
// alone, so an added one can neither contradict nor duplicate them. Location
// is not among them: a 201 or a 202 carries one the application gives, and
// the redirect senders, which write their own, leave a queued one out.
constexpr std::string_view kOwnedFields[] = {"Content-Length", "Content-Type", "Connection", "Set-Cookie",
                                             "Transfer-Encoding"};

constexpr std::string_view kFieldSeparator = ": ";
constexpr std::string_view kLineEnd = "\r\n";

struct QueuedHeader {
    char name[kNameSize];
    char value[kValueSize];
    size_t name_length;
    size_t value_length;
};

QueuedHeader queued_headers[MAX_RESPONSE_HEADERS];
int queued_count = 0;

// tchar of RFC 9110: letters, digits and !#$%&'*+-.^_`|~.
constexpr bool is_token_character(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (const char c : name) {
        if (!is_token_character(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool is_owned_field(std::string_view name) noexcept {
    for (const std::string_view owned : kOwnedFields) {
        if (parvel::field_name_is(name, owned)) return true;
    }
    return false;
}

void write_line(const char *line) noexcept { std::fputs(line, stderr); }

// The name's checks, each with its line; false when the name is refused. A
// refused name is echoed only once it is known to be short, and escaped.
bool name_is_accepted(const char *name) noexcept {
    if (name == nullptr) {
        write_line("[ERROR] add_response_header: Refused a header without a name.\n");
        return false;
    }
    const std::string_view text(name);
    if (text.size() > parvel::MAX_RESPONSE_HEADER_NAME_LENGTH) {
        write_line("[ERROR] add_response_header: Refused a header name longer than 63 characters.\n");
        return false;
    }
    if (!is_token(text)) {
        const parvel::LogText shown(text);
        std::fprintf(stderr, "[ERROR] add_response_header: Refused header name '%.*s': not a token.\n",
                     shown.length(), shown.data());
        return false;
    }
    if (is_owned_field(text)) {
        std::fprintf(stderr, "[ERROR] add_response_header: Refused header '%s': the library writes it.\n", name);
        return false;
    }
    return true;
}

// The value's checks for an accepted name, which the lines name.
bool value_is_accepted(const char *name, const char *value) noexcept {
    if (value == nullptr) {
        std::fprintf(stderr, "[ERROR] add_response_header: Refused header '%s' without a value.\n", name);
        return false;
    }
    const std::string_view text(value);
    // A CR or LF would end the line and start one of the client's choosing;
    // the other control characters confuse the parsers that read it.
    if (holds_control_character(text.data(), text.size())) {
        std::fprintf(stderr,
                     "[SECURITY] add_response_header: Refused a value for '%s' that holds a control "
                     "character.\n",
                     name);
        return false;
    }
    if (text.size() > parvel::MAX_RESPONSE_HEADER_VALUE_LENGTH) {
        std::fprintf(stderr,
                     "[ERROR] add_response_header: Refused a value for '%s' longer than 1023 characters.\n",
                     name);
        return false;
    }
    return true;
}

// An empty name leaves nothing out: no queued field has one.
bool is_left_out(const QueuedHeader &header, std::string_view left_out) noexcept {
    return !left_out.empty() && parvel::field_name_is({header.name, header.name_length}, left_out);
}

void store_text(char *field, size_t &field_length, std::string_view text) noexcept {
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    field_length = text.size();
}

}  // namespace

namespace parvel {

void append_response_header_lines(BoundedText &text, std::string_view left_out) noexcept {
    for (int i = 0; i < queued_count; ++i) {
        const QueuedHeader &header = queued_headers[i];
        if (is_left_out(header, left_out)) continue;
        text.append({header.name, header.name_length});
        text.append(kFieldSeparator);
        text.append({header.value, header.value_length});
        text.append(kLineEnd);
    }
}

size_t response_header_lines_length(std::string_view left_out) noexcept {
    size_t length = 0;
    for (int i = 0; i < queued_count; ++i) {
        const QueuedHeader &header = queued_headers[i];
        if (is_left_out(header, left_out)) continue;
        length += header.name_length + kFieldSeparator.size() + header.value_length + kLineEnd.size();
    }
    return length;
}

bool response_header_is_queued(std::string_view name) noexcept {
    for (int i = 0; i < queued_count; ++i) {
        if (is_left_out(queued_headers[i], name)) return true;
    }
    return false;
}

int queued_response_header_count() noexcept { return queued_count; }

}  // namespace parvel

extern "C" {

void empty_response_header_queue(void) { queued_count = 0; }

void add_response_header(const char *name, const char *value) {
    if (!name_is_accepted(name) || !value_is_accepted(name, value)) return;
    if (queued_count > MAX_RESPONSE_HEADERS - 1) {
        std::fprintf(stderr,
                     "[WARNING] add_response_header: Maximum number of response headers reached. Cannot add "
                     "header '%s'.\n",
                     name);
        return;
    }
    QueuedHeader &header = queued_headers[queued_count];
    store_text(header.name, header.name_length, name);
    store_text(header.value, header.value_length, value);
    ++queued_count;
}

}  // extern "C"
