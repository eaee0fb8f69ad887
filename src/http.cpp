// Responses and cookies: the HTML page and redirect senders, the queue of
// outgoing cookies that the next page carries, and the lookup of the cookies
// the client sent in its request.
#include "parvel.h"
#include "parvel_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace {

// The longest cookie line the field widths allow is 686 characters
// ("Set-Cookie: " 12 + name 63 + "=" 1 + value 255, "; Expires=" 10 + 255,
// "; Path=" 7 + 63, "; HttpOnly" 10, "; Secure" 8, CR LF 2), so a line is
// never cut before the block limit.
constexpr size_t kCookieLineSize = 687;
constexpr size_t kCookieBlockSize = 4096;
constexpr size_t kResponseHeaderSize = 8192;
constexpr size_t kRedirectBufferSize = 4096;

constexpr int kNoClientSocket = -1;

constexpr std::string_view kCookieHeaderStart = "\r\nCookie: ";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kRedirectRefusedAnswer =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

// Characters that would let outside text end a header line or start a new
// cookie attribute.
constexpr std::string_view kHeaderLineBreaks = "\r\n";
constexpr std::string_view kCookieFieldBreaks = "\r\n;";

struct FreeDeleter {
    void operator()(char *p) const noexcept { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

void write_error_line(std::string_view line) noexcept {
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// more_follows: a body follows this header, so the two may leave together.
bool send_to_client(std::string_view data, bool more_follows = false) noexcept {
    return send_answer_bytes(data.data(), data.size(), more_follows);
}

bool holds_any_of(const char *text, std::string_view forbidden) noexcept {
    return text != nullptr && std::string_view(text).find_first_of(forbidden) != std::string_view::npos;
}

// The text of a fixed-width field; its last byte always ends it, even when
// an application wrote the exported table directly.
template <size_t N>
std::string_view field_text(const char (&field)[N]) noexcept {
    return {field, strnlen(field, N - 1)};
}

// Copies at most N-1 characters of src and terminates the field; null or
// empty input leaves it empty.
template <size_t N>
void store_field(char (&field)[N], const char *src) noexcept {
    const size_t length = src != nullptr ? strnlen(src, N - 1) : 0;
    std::memcpy(field, src != nullptr ? src : "", length);
    field[length] = '\0';
}

// Appends to a fixed buffer, taking only what fits before its terminator.
class BoundedText {
public:
    BoundedText(char *buffer, size_t size) noexcept : buffer_(buffer), size_(size) {
        buffer_[0] = '\0';
    }

    void append(std::string_view piece) noexcept {
        const size_t room = size_ - 1 - length_;
        const size_t taken = piece.size() < room ? piece.size() : room;
        std::memcpy(buffer_ + length_, piece.data(), taken);
        length_ += taken;
        buffer_[length_] = '\0';
    }

    std::string_view text() const noexcept { return {buffer_, length_}; }

private:
    char *buffer_;
    size_t size_;
    size_t length_ = 0;
};

// How much of a snprintf result is in its buffer: a text too long for the
// buffer was cut at size - 1 characters.
size_t formatted_length(int formatted, size_t buffer_size) noexcept {
    if (formatted < 0) return 0;
    const auto length = static_cast<size_t>(formatted);
    return length < buffer_size ? length : buffer_size - 1;
}

void build_cookie_line(const PendingCookie &cookie, BoundedText &line) noexcept {
    line.append("Set-Cookie: ");
    line.append(field_text(cookie.name));
    line.append("=");
    line.append(field_text(cookie.value));
    if (!field_text(cookie.expires).empty()) {
        line.append("; Expires=");
        line.append(field_text(cookie.expires));
    }
    if (!field_text(cookie.path).empty()) {
        line.append("; Path=");
        line.append(field_text(cookie.path));
    }
    if (cookie.http_only) line.append("; HttpOnly");
    if (cookie.secure) line.append("; Secure");
    line.append(kLineEnd);
}

// The first of name, value, expires and path that holds a character which
// would break the Set-Cookie line, or nullptr when all are clean.
const char *refused_cookie_field(const char *name, const char *value, const char *expires,
                                 const char *path) noexcept {
    if (holds_any_of(name, kCookieFieldBreaks)) return "name";
    if (holds_any_of(value, kCookieFieldBreaks)) return "value";
    if (holds_any_of(expires, kCookieFieldBreaks)) return "expires";
    if (holds_any_of(path, kCookieFieldBreaks)) return "path";
    return nullptr;
}

// The value of the first Cookie header line, up to the end of that line or
// of the text.
std::optional<std::string_view> find_cookie_header_value(std::string_view request) noexcept {
    const size_t start = request.find(kCookieHeaderStart);
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view value = request.substr(start + kCookieHeaderStart.size());
    const size_t end = value.find(kLineEnd);
    if (end != std::string_view::npos) value = value.substr(0, end);
    return value;
}

// The value of the first "name=value" piece whose name matches. Pieces are separated by ";"; empty pieces and pieces without "=" are
// passed over, leading blanks (spaces only) are skipped.
std::optional<std::string_view> find_cookie_value(std::string_view cookies,
                                                  std::string_view name) noexcept {
    while (!cookies.empty()) {
        const size_t separator = cookies.find(';');
        std::string_view piece = cookies.substr(0, separator);
        cookies = separator == std::string_view::npos ? std::string_view{} : cookies.substr(separator + 1);

        const size_t first_non_blank = piece.find_first_not_of(' ');
        if (first_non_blank == std::string_view::npos) continue;
        piece.remove_prefix(first_non_blank);
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        if (piece.substr(0, equals) == name) return piece.substr(equals + 1);
    }
    return std::nullopt;
}

}  // namespace

extern "C" {

void set_cookie(const char *name, const char *value, const char *expires, const char *path,
                bool http_only, bool secure) {
    // Checked before the full-queue warning, which echoes the name.
    if (const char *field = refused_cookie_field(name, value, expires, path)) {
        std::fprintf(stderr,
                     "[SECURITY] set_cookie: Refused cookie: its %s holds a CR, LF or ';' character.\n",
                     field);
        return;
    }
    if (cookies_to_set_count > MAX_COOKIES - 1) {
        std::fprintf(stderr,
                     "[WARNING] set_cookie: Maximum number of cookies to set reached. Cannot set cookie '%s'.\n",
                     name);
        return;
    }
    PendingCookie &cookie = cookies_to_set[cookies_to_set_count];
    store_field(cookie.name, name);
    store_field(cookie.value, value);
    store_field(cookie.expires, expires);
    store_field(cookie.path, path);
    cookie.http_only = http_only;
    cookie.secure = secure;
    ++cookies_to_set_count;
}

void build_cookie_headers(char *cookie_headers, size_t cookie_headers_size) {
    if (cookie_headers == nullptr || cookie_headers_size == 0) return;
    BoundedText block(cookie_headers, cookie_headers_size);
    for (int i = 0; i < cookies_to_set_count; ++i) {
        char line_buffer[kCookieLineSize];
        BoundedText line(line_buffer, sizeof line_buffer);
        build_cookie_line(cookies_to_set[i], line);
        block.append(line.text());
    }
}

void send_response(const char *html) {
    if (current_client_socket == kNoClientSocket) {
        write_error_line("[ERROR] send_response: No client socket set. Cannot send response.\n");
        return;
    }
    const std::string_view body(html);

    char cookie_block[kCookieBlockSize];
    build_cookie_headers(cookie_block, sizeof cookie_block);

    char header[kResponseHeaderSize];
    const int formatted = std::snprintf(header, sizeof header,
                                        "HTTP/1.1 200 OK\r\n"
                                        "Content-Type: text/html; charset=UTF-8\r\n"
                                        "Content-Length: %zu\r\n"
                                        "%s"
                                        "Connection: close\r\n"
                                        "\r\n",
                                        body.size(), cookie_block);
    // 96 fixed characters, 20 digits at most and a 4095-character block
    // always fit the header buffer.
    const size_t header_length = formatted_length(formatted, sizeof header);

    if (!send_to_client({header, header_length}, !body.empty())) {
        std::perror("Error sending HTTP header");
        write_error_line("[ERROR] send_response: Failed to send HTTP header.\n");
        return;
    }
    if (!send_to_client(body)) {
        std::perror("Error sending HTML body");
        write_error_line("[ERROR] send_response: Failed to send HTML body.\n");
        return;
    }
    cookies_to_set_count = 0;
}

void send_redirect(const char *url) {
    if (current_client_socket == kNoClientSocket) {
        write_error_line("[ERROR] send_redirect: No client socket set. Cannot send redirect.\n");
        return;
    }
    // A line break in the target would let it add header lines of its own.
    if (holds_any_of(url, kHeaderLineBreaks)) {
        write_error_line(
            "[SECURITY] send_redirect: Refused a redirect target that holds a CR or LF character. "
            "Sending 500 Internal Server Error.\n");
        send_to_client(kRedirectRefusedAnswer);
        return;
    }

    char answer[kRedirectBufferSize];
    const int formatted = std::snprintf(answer, sizeof answer,
                                        "HTTP/1.1 302 Found\r\n"
                                        "Location: %s\r\n"
                                        "Connection: close\r\n"
                                        "\r\n",
                                        url);
    // A target too long for the buffer is sent cut at 4095 characters.
    const size_t answer_length = formatted_length(formatted, sizeof answer);

    if (!send_to_client({answer, answer_length})) {
        std::perror("Error sending redirect header");
        write_error_line("[ERROR] send_redirect: Failed to send redirect header.\n");
        return;
    }
    cookies_to_set_count = 0;
}

char *get_cookie(const char *name) {
    const std::string_view request(current_request_buffer, strnlen(current_request_buffer, REQUEST_BUFFER_SIZE));
    const std::optional<std::string_view> found_header = find_cookie_header_value(request);
    if (!found_header) return nullptr;
    const std::string_view header_value = *found_header;

    HeapText cookie_str(static_cast<char *>(std::malloc(header_value.size() + 1)));
    if (!cookie_str) {
        std::perror("Failed to allocate memory for raw cookie string");
        write_error_line("[ERROR] get_cookie: Allocation failed for cookie_str.\n");
        return nullptr;
    }
    std::memcpy(cookie_str.get(), header_value.data(), header_value.size());
    cookie_str.get()[header_value.size()] = '\0';

    // The pieces are read from this private copy, never from the request.
    HeapText cookie_str_copy(strdup(cookie_str.get()));
    if (!cookie_str_copy) {
        std::perror("Failed to duplicate cookie string for strtok_r");
        write_error_line("[ERROR] get_cookie: Duplication failed for cookie_str_copy.\n");
        return nullptr;
    }

    const std::optional<std::string_view> value =
        find_cookie_value({cookie_str_copy.get(), header_value.size()}, name);
    if (!value) return nullptr;

    char *cookie_value = strndup(value->data(), value->size());
    if (cookie_value == nullptr) {
        std::perror("Failed to duplicate cookie value");
        write_error_line("[ERROR] get_cookie: Allocation failed for cookie_value.\n");
        return nullptr;
    }
    return cookie_value;
}

}  // extern "C"
