// Reading the request: method, header fields, query and form values, the
// body (read from the connection as far as Content-Length asks) and
// percent-decoding.
//
// Everything is read from the bytes of the connection's one read (zero bytes
// included), never from current_request_buffer, which ends at the first zero
// byte. Only the body reader reads from the connection, and only when asked.
#include "parvel_internal.h"
#include "parvel_owners.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

// The largest body get_body accepts; a longer Content-Length is refused
// before anything more is read.
constexpr size_t MAX_BODY_BYTES = 1048576;
// Each wait for more body bytes; the same bound as the server's receive
// time-out for a client, so a stalled body costs no more than a stalled
// request.
constexpr int BODY_WAIT_SECONDS = 10;
// The whole body, however slowly it trickles in: a client that sends one byte
// every few seconds cannot hold the single serving thread for long.
constexpr int BODY_DEADLINE_SECONDS = 30;
// Room for one remembered refusal text (the longest is under 100 characters).
constexpr size_t REFUSAL_TEXT_SIZE = 160;

constexpr std::string_view LINE_END = "\r\n";
constexpr std::string_view FIELD_BLANKS = " \t";
// The separators of the request line's fields, as the request-line parser
// scans them.
constexpr std::string_view REQUEST_LINE_BLANKS = " \t\n\v\f\r";
constexpr std::string_view CONTENT_LENGTH_FIELD = "Content-Length";
constexpr std::string_view TRANSFER_ENCODING_FIELD = "Transfer-Encoding";
constexpr std::string_view CONTENT_TYPE_FIELD = "Content-Type";
constexpr std::string_view FORM_MEDIA_TYPE = "application/x-www-form-urlencoded";

constexpr int NO_CLIENT_SOCKET = -1;

using parvel::HeapText;

// ---- the received request --------------------------------------------------

// The bytes of the connection's one read, or nothing outside a request.
std::optional<std::string_view> received_request() noexcept {
    if (current_received_request.bytes == nullptr || current_client_socket == NO_CLIENT_SOCKET) {
        return std::nullopt;
    }
    return std::string_view(current_received_request.bytes, current_received_request.length);
}

struct RequestText {
    std::string_view line;  // the request line, without its CRLF
    std::string_view rest;  // everything after that CRLF
};

std::optional<RequestText> split_request_line(std::string_view request) noexcept {
    const size_t end = request.find(LINE_END);
    if (end == std::string_view::npos) return std::nullopt;
    return RequestText{request.substr(0, end), request.substr(end + LINE_END.size())};
}

// The next blank-separated field of a request line, or "" when none is left.
std::string_view next_line_field(std::string_view &rest) noexcept {
    const size_t start = rest.find_first_not_of(REQUEST_LINE_BLANKS);
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(REQUEST_LINE_BLANKS), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

struct HeaderBlock {
    std::string_view lines;  // the complete field lines, each ended by its CRLF
    bool complete;           // the empty line that ends the block was received
    std::string_view after;  // what follows that empty line: the body's start
};

// The header block after a request's line. Lines that were cut off by the
// end of the read are not part of it.
HeaderBlock header_block_of(std::string_view request) noexcept {
    const std::optional<RequestText> text = split_request_line(request);
    if (!text) return HeaderBlock{{}, false, {}};
    const std::string_view rest = text->rest;
    size_t position = 0;
    for (;;) {
        const size_t end = rest.find(LINE_END, position);
        if (end == std::string_view::npos) return HeaderBlock{rest.substr(0, position), false, {}};
        if (end == position) {
            return HeaderBlock{rest.substr(0, position), true, rest.substr(position + LINE_END.size())};
        }
        position = end + LINE_END.size();
    }
}

// The header block of the connection being served, or nothing outside a request.
std::optional<HeaderBlock> received_header_block() noexcept {
    const std::optional<std::string_view> request = received_request();
    if (!request) return std::nullopt;
    return header_block_of(*request);
}

std::string_view trim_field_blanks(std::string_view text) noexcept {
    const size_t start = text.find_first_not_of(FIELD_BLANKS);
    if (start == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(FIELD_BLANKS);
    return text.substr(start, end - start + 1);
}

constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Calls visit(value) with every field named name (any case), in order, its
// value without surrounding blanks, until visit returns false. A line without
// a colon is no field.
template <typename Visit>
void visit_fields(std::string_view lines, std::string_view name, Visit visit) {
    while (!lines.empty()) {
        const size_t end = lines.find(LINE_END);
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end + LINE_END.size());
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!equals_ignoring_case(line.substr(0, colon), name)) continue;
        if (!visit(trim_field_blanks(line.substr(colon + 1)))) return;
    }
}

std::optional<std::string_view> first_field(std::string_view lines, std::string_view name) {
    std::optional<std::string_view> found;
    visit_fields(lines, name, [&](std::string_view value) {
        found = value;
        return false;
    });
    return found;
}

// ---- results ---------------------------------------------------------------

// Room for a result of size bytes and its terminator, or nullptr after the
// allocation failure's two lines.
char *allocate_result(size_t size, const char *caller) noexcept {
    char *result = static_cast<char *>(std::malloc(size + 1));
    if (result == nullptr) {
        std::perror("Failed to allocate memory for the result");
        std::fprintf(stderr, "[ERROR] %s: Allocation failed for the result.\n", caller);
    }
    return result;
}

char *copy_result(std::string_view bytes, const char *caller) noexcept {
    char *copy = allocate_result(bytes.size(), caller);
    if (copy == nullptr) return nullptr;
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    copy[bytes.size()] = '\0';
    return copy;
}

// ---- percent-decoding: the one core every decoder uses ---------------------

constexpr std::array<signed char, 256> HEX_DIGIT_VALUES = [] {
    std::array<signed char, 256> table{};
    table.fill(-1);
    for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table[static_cast<size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) table[static_cast<size_t>(c)] = static_cast<signed char>(c - 'A' + 10);
    return table;
}();

enum class PlusSign { Stays, IsSpace };

int hex_digit_value(char c) noexcept { return HEX_DIGIT_VALUES[static_cast<unsigned char>(c)]; }

// One decoded byte of text at position, which it moves past what it used. An
// escape that is malformed, or that would give a zero byte, is no escape: its
// "%" comes out as written and decoding goes on right after it.
char decode_next(std::string_view text, size_t &position, PlusSign plus) noexcept {
    const char c = text[position];
    if (c == '+' && plus == PlusSign::IsSpace) {
        ++position;
        return ' ';
    }
    if (c == '%' && position + 2 < text.size()) {
        const int high = hex_digit_value(text[position + 1]);
        const int low = hex_digit_value(text[position + 2]);
        if (high >= 0 && low >= 0 && (high | low) != 0) {
            position += 3;
            return static_cast<char>(high * 16 + low);
        }
    }
    ++position;
    return c;
}

bool decodes_to(std::string_view text, std::string_view wanted, PlusSign plus) noexcept {
    size_t position = 0;
    size_t matched = 0;
    while (position < text.size()) {
        if (matched == wanted.size() || decode_next(text, position, plus) != wanted[matched]) return false;
        ++matched;
    }
    return matched == wanted.size();
}

// Decoding never lengthens a text, so the result fits the text's own size.
char *decode_result(std::string_view text, PlusSign plus, const char *caller) noexcept {
    char *result = allocate_result(text.size(), caller);
    if (result == nullptr) return nullptr;
    size_t position = 0;
    size_t length = 0;
    while (position < text.size()) result[length++] = decode_next(text, position, plus);
    result[length] = '\0';
    return result;
}

// The raw value of the first "key=value" piece (pieces separated by "&")
// whose decoded key is name; a piece without "=" has the empty value. Empty
// pieces are passed over.
std::optional<std::string_view> find_pair_value(std::string_view pairs, std::string_view name) noexcept {
    while (!pairs.empty()) {
        const size_t ampersand = pairs.find('&');
        const std::string_view piece = pairs.substr(0, ampersand);
        pairs.remove_prefix(ampersand == std::string_view::npos ? pairs.size() : ampersand + 1);
        if (piece.empty()) continue;
        const size_t equals = piece.find('=');
        const std::string_view key = piece.substr(0, equals);
        if (!decodes_to(key, name, PlusSign::IsSpace)) continue;
        return equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
    }
    return std::nullopt;
}

// ---- the body ----------------------------------------------------------------

enum class BodyState { NotRead, Kept, Refused };

// What get_body found for the connection being served: read once, kept (or
// its refusal remembered) until reset_request_readers.
struct ConnectionBody {
    BodyState state = BodyState::NotRead;
    HeapText bytes;
    size_t length = 0;
    char refusal[REFUSAL_TEXT_SIZE] = {};
};
ConnectionBody connection_body;

void write_refusal(const char *caller) noexcept {
    std::fprintf(stderr, "[ERROR] %s: %s\n", caller, connection_body.refusal);
}

// Remembers why the body cannot be had, so a later call answers the same
// without reading again, and writes the line.
[[gnu::format(printf, 2, 3)]] void refuse_body(const char *caller, const char *format, ...) noexcept {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(connection_body.refusal, sizeof connection_body.refusal, format, arguments);
    va_end(arguments);
    connection_body.state = BodyState::Refused;
    connection_body.bytes.reset();
    connection_body.length = 0;
    write_refusal(caller);
}

// The reason a Content-Length value is refused, or nullptr with its value.
const char *parse_content_length(std::string_view text, size_t &value) noexcept {
    if (text.empty()) return "Content-Length has no value.";
    if (text.front() == '-') return "Content-Length is negative.";
    size_t parsed = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return "Content-Length is not a decimal number.";
        const auto digit = static_cast<size_t>(c - '0');
        if (parsed > (SIZE_MAX - digit) / 10) return "Content-Length is too large (overflow).";
        parsed = parsed * 10 + digit;
    }
    value = parsed;
    return nullptr;
}

struct BodyLength {
    bool refused = false;
    size_t length = 0;  // 0 also without any Content-Length field
};

// Every Content-Length field must be a plain decimal number, and all of them
// the same number.
BodyLength find_body_length(std::string_view lines, const char *caller) {
    BodyLength result;
    bool seen = false;
    visit_fields(lines, CONTENT_LENGTH_FIELD, [&](std::string_view text) {
        size_t value = 0;
        if (const char *problem = parse_content_length(text, value)) {
            refuse_body(caller, "%s", problem);
            result.refused = true;
            return false;
        }
        if (seen && value != result.length) {
            refuse_body(caller, "Repeated Content-Length fields differ.");
            result.refused = true;
            return false;
        }
        seen = true;
        result.length = value;
        return true;
    });
    return result;
}

int poll_timeout_ms(std::chrono::steady_clock::duration wait) noexcept {
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

// Reads from the connection until buffer holds length bytes; false once the
// body is refused (the refusal then written and remembered). Each wait for
// readiness is bounded, and so is the whole.
bool read_rest_of_body(char *buffer, size_t have, size_t length, const char *caller) {
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + std::chrono::seconds(BODY_DEADLINE_SECONDS);
    const auto longest_wait = std::chrono::seconds(BODY_WAIT_SECONDS);
    while (have < length) {
        const auto left = deadline - steady_clock::now();
        if (left <= steady_clock::duration::zero()) {
            refuse_body(caller, "Body not complete within %d seconds (%zu of %zu bytes received).",
                        BODY_DEADLINE_SECONDS, have, length);
            return false;
        }
        const bool deadline_bounds_wait = left <= longest_wait;
        pollfd ready{current_client_socket, POLLIN, 0};
        const int polled = poll(&ready, 1, poll_timeout_ms(deadline_bounds_wait ? left : longest_wait));
        if (polled < 0) {
            if (errno == EINTR) continue;
            std::perror("poll failed");
            refuse_body(caller, "Failed to wait for body bytes (%zu of %zu bytes received).", have, length);
            return false;
        }
        if (polled == 0) {
            if (deadline_bounds_wait) continue;  // the check above words it
            refuse_body(caller, "Client sent no body bytes for %d seconds (%zu of %zu bytes received).",
                        BODY_WAIT_SECONDS, have, length);
            return false;
        }
        // Never more than the body: bytes after it are not this request's.
        const ssize_t got = recv(current_client_socket, buffer + have, length - have, MSG_DONTWAIT);
        if (got > 0) {
            have += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // A reset is the client going away, as a close is; any other error is
        // the system's.
        if (got == 0 || errno == ECONNRESET) {
            refuse_body(caller, "Client closed the connection after %zu of %zu body bytes.", have, length);
            return false;
        }
        std::perror("recv failed");
        refuse_body(caller, "Failed to read body bytes (%zu of %zu bytes received).", have, length);
        return false;
    }
    return true;
}

// The connection's body, read on the first call and kept; nullopt when there
// is no request (silently) or the body is refused (with one line).
std::optional<std::string_view> read_body(const char *caller) {
    const std::optional<HeaderBlock> block = received_header_block();
    if (!block) return std::nullopt;
    if (connection_body.state == BodyState::Kept) {
        return std::string_view(connection_body.bytes.get(), connection_body.length);
    }
    if (connection_body.state == BodyState::Refused) {
        write_refusal(caller);
        return std::nullopt;
    }
    // Fields beyond the first read could say anything about the body.
    if (!block->complete) {
        refuse_body(caller, "The header block does not end within the first read (%d bytes at most).",
                    REQUEST_BUFFER_SIZE - 1);
        return std::nullopt;
    }
    if (first_field(block->lines, TRANSFER_ENCODING_FIELD)) {
        refuse_body(caller, "Transfer-Encoding is not supported (chunked bodies are refused).");
        return std::nullopt;
    }
    const BodyLength body_length = find_body_length(block->lines, caller);
    if (body_length.refused) return std::nullopt;
    const size_t length = body_length.length;
    if (length > MAX_BODY_BYTES) {
        refuse_body(caller, "Body of %zu bytes exceeds the limit of %zu bytes.", length, MAX_BODY_BYTES);
        return std::nullopt;
    }

    // Nothing has been read yet, so an allocation failure is not remembered:
    // a later call may try again.
    HeapText bytes(static_cast<char *>(std::malloc(length + 1)));
    if (!bytes) {
        std::perror("Failed to allocate memory for the request body");
        std::fprintf(stderr, "[ERROR] %s: Allocation failed for the body.\n", caller);
        return std::nullopt;
    }
    const size_t have = std::min(block->after.size(), length);
    if (have > 0) std::memcpy(bytes.get(), block->after.data(), have);
    if (!read_rest_of_body(bytes.get(), have, length, caller)) return std::nullopt;
    bytes.get()[length] = '\0';

    connection_body.bytes = std::move(bytes);
    connection_body.length = length;
    connection_body.state = BodyState::Kept;
    return std::string_view(connection_body.bytes.get(), length);
}

// The body is a form when the first Content-Type field's media type (before
// any parameter) is the form type, in any case.
bool declares_form(std::string_view lines) {
    const std::optional<std::string_view> type = first_field(lines, CONTENT_TYPE_FIELD);
    if (!type) return false;
    return equals_ignoring_case(trim_field_blanks(type->substr(0, type->find(';'))), FORM_MEDIA_TYPE);
}

}  // namespace

extern "C" {

char *get_request_method(void) {
    const std::optional<std::string_view> request = received_request();
    if (!request) return nullptr;
    const std::optional<RequestText> text = split_request_line(*request);
    if (!text) return nullptr;
    std::string_view line = text->line;
    const std::string_view method = next_line_field(line);
    if (method.empty()) return nullptr;
    return copy_result(method, "get_request_method");
}

char *get_header(const char *name) {
    if (name == nullptr) return nullptr;
    const std::optional<HeaderBlock> block = received_header_block();
    if (!block) return nullptr;
    const std::optional<std::string_view> value = first_field(block->lines, name);
    if (!value) return nullptr;
    return copy_result(*value, "get_header");
}

char *get_query_value(const char *name) {
    if (name == nullptr) return nullptr;
    const std::optional<std::string_view> request = received_request();
    if (!request) return nullptr;
    const std::optional<RequestText> text = split_request_line(*request);
    if (!text) return nullptr;
    std::string_view line = text->line;
    next_line_field(line);  // the method
    const std::string_view target = next_line_field(line);
    const size_t question = target.find('?');
    if (question == std::string_view::npos) return nullptr;
    const std::optional<std::string_view> value = find_pair_value(target.substr(question + 1), name);
    if (!value) return nullptr;
    return decode_result(*value, PlusSign::IsSpace, "get_query_value");
}

char *get_body(size_t *length) {
    if (length != nullptr) *length = 0;
    const std::optional<std::string_view> body = read_body("get_body");
    if (!body) return nullptr;
    char *copy = copy_result(*body, "get_body");
    if (copy != nullptr && length != nullptr) *length = body->size();
    return copy;
}

char *get_form_value(const char *name) {
    if (name == nullptr) return nullptr;
    const std::optional<HeaderBlock> block = received_header_block();
    if (!block || !declares_form(block->lines)) return nullptr;
    const std::optional<std::string_view> body = read_body("get_form_value");
    if (!body) return nullptr;
    const std::optional<std::string_view> value = find_pair_value(*body, name);
    if (!value) return nullptr;
    return decode_result(*value, PlusSign::IsSpace, "get_form_value");
}

char *url_decode(const char *text) {
    if (text == nullptr) return nullptr;
    return decode_result(text, PlusSign::Stays, "url_decode");
}

bool request_leaves_unread_bytes(const char *bytes, size_t length) {
    if (length == 0) return false;  // the client has closed its side
    if (length >= REQUEST_BUFFER_SIZE - 1) return true;
    const HeaderBlock block = header_block_of({bytes, length});
    if (!block.complete) return true;
    if (first_field(block.lines, TRANSFER_ENCODING_FIELD)) return true;
    bool unread = false;
    visit_fields(block.lines, CONTENT_LENGTH_FIELD, [&](std::string_view text) {
        size_t announced = 0;
        // A length that cannot be read may announce anything.
        unread = parse_content_length(text, announced) != nullptr || announced > block.after.size();
        return !unread;
    });
    return unread;
}

void reset_request_readers(void) {
    connection_body.bytes.reset();
    connection_body.length = 0;
    connection_body.state = BodyState::NotRead;
    connection_body.refusal[0] = '\0';
}

}  // extern "C"
