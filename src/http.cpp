// Responses and cookies: the page, status and redirect senders, the queue of
// outgoing cookies that the next answer carries (with the attributes beyond
// the exported queue's fields), and the lookup of the cookies the client sent
// in its request.
#include "http_request_record.h"
#include "parvel.h"
#include "parvel_internal.h"
#include "parvel_owners.h"

#include <strings.h>

#include <type_traits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace {

// Widths of the attributes kept beside the exported queue.
constexpr size_t kCookieDomainSize = 256;  // at most 255 characters
// The widest Max-Age value: INT64_MAX, 19 digits (a negative one is sent as 0).
constexpr size_t kMaxAgeDigits = 19;
static_assert(std::numeric_limits<long long>::digits10 + 1 == kMaxAgeDigits, "Max-Age digits");

// The longest cookie line the field widths allow, so a line is never cut
// before the block limit: "Set-Cookie: " 12 + name 63 + "=" 1 + value 255,
// "; Expires=" 10 + 255, "; Max-Age=" 10 + 19, "; Domain=" 9 + 255,
// "; Path=" 7 + 63, "; HttpOnly" 10, "; Secure" 8, "; SameSite=Strict" 17,
// CR LF 2: 996 characters. A line of set_cookie alone is at most 686.
constexpr size_t kLongestCookieLine = 12 + (sizeof PendingCookie::name - 1) + 1 +
                                      (sizeof PendingCookie::value - 1) + 10 +
                                      (sizeof PendingCookie::expires - 1) + 10 + kMaxAgeDigits + 9 +
                                      (kCookieDomainSize - 1) + 7 + (sizeof PendingCookie::path - 1) +
                                      10 + 8 + 17 + 2;
static_assert(kLongestCookieLine == 996, "the widest cookie line is 996 characters");
constexpr size_t kCookieLineSize = kLongestCookieLine + 1;
constexpr size_t kCookieBlockSize = 4096;
constexpr size_t kResponseHeaderSize = 8192;
constexpr size_t kRedirectBufferSize = 4096;

// Texts of the status and redirect answers beyond which they are refused
// rather than cut: with the widest status line and a full cookie block both
// headers stay within kResponseHeaderSize.
constexpr size_t kMaxContentTypeLength = 255;
constexpr size_t kMaxRedirectTargetLength = 4000;

constexpr int kNoClientSocket = -1;

constexpr std::string_view kLineEnd = "\r\n";
// The answer to a call that the library refuses to carry out.
constexpr std::string_view kRefusedAnswer =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kDefaultContentType = "text/html; charset=UTF-8";
constexpr std::string_view kHeadMethod = "HEAD";

// What delete_cookie sends: an Expires long past and a Max-Age of 0, for
// browsers that know either.
constexpr const char *kPastExpires = "Thu, 01 Jan 1970 00:00:00 GMT";
// Cookies with these name prefixes are dropped by browsers unless they
// carry Secure, so the cookie that deletes one carries it too.
constexpr std::string_view kSecureOnlyPrefixes[] = {"__Secure-", "__Host-"};

struct StatusEntry {
    int code;
    std::string_view reason;
};

// The registered status codes from 200 to 599 with their reason phrases, in
// ascending order. 306 and 418 are registered as unused and have no phrase.
constexpr StatusEntry kStatusTable[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

constexpr bool status_table_is_ascending() {
    for (size_t i = 1; i < std::size(kStatusTable); ++i) {
        if (kStatusTable[i - 1].code >= kStatusTable[i].code) return false;
    }
    return true;
}
static_assert(status_table_is_ascending(), "the status table is sorted and holds each code once");
static_assert(kStatusTable[0].code >= 200 && kStatusTable[std::size(kStatusTable) - 1].code <= 599,
              "the status table holds codes from 200 to 599 only");

constexpr size_t longest_reason() {
    size_t longest = 0;
    for (const StatusEntry &entry : kStatusTable) {
        if (entry.reason.size() > longest) longest = entry.reason.size();
    }
    return longest;
}

// The widest header of send_status_response: status line, Content-Type at
// its limit, a 20-digit Content-Length, a full cookie block and the end.
static_assert(9 + 3 + 1 + longest_reason() + 2 + 14 + kMaxContentTypeLength + 2 + 16 + 20 + 2 +
                      (kCookieBlockSize - 1) + 21 <
                  kResponseHeaderSize,
              "a status answer's header always fits its buffer");

constexpr int kRedirectCodes[] = {301, 302, 303, 307, 308};

// The widest header of send_redirect_status: status line, Location at its
// limit, a full cookie block, Content-Length and the end.
static_assert(9 + 3 + 1 + 18 + 2 + 10 + kMaxRedirectTargetLength + 2 + (kCookieBlockSize - 1) + 19 + 21 <
                  kResponseHeaderSize,
              "a redirect's header always fits its buffer");

// Characters that would let outside text end a header line or start a new
// cookie attribute.
constexpr std::string_view kHeaderLineBreaks = "\r\n";
constexpr std::string_view kCookieFieldBreaks = "\r\n;";

using parvel::HeapText;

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

// The decimal digits of a number. Written by hand: the standard library's
// converters are templates whose instantiations a debug build would export
// from the library.
void append_number(BoundedText &text, unsigned long long number) noexcept {
    char digits[24];
    size_t start = sizeof digits;
    do {
        digits[--start] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    text.append({digits + start, sizeof digits - start});
}

// How much of a snprintf result is in its buffer: a text too long for the
// buffer was cut at size - 1 characters.
size_t formatted_length(int formatted, size_t buffer_size) noexcept {
    if (formatted < 0) return 0;
    const auto length = static_cast<size_t>(formatted);
    return length < buffer_size ? length : buffer_size - 1;
}

// The attributes of a queued cookie that its exported PendingCookie has no
// field for, in the slot of the same index. set_cookie clears its slot and
// set_cookie_with_options writes all of it, so an entry below
// cookies_to_set_count never shows attributes of an earlier cookie and
// setting the count to 0 is enough to release them with the queue; a sent
// answer and the end of a connection clear them as well, so that not even
// an entry written straight into the exported table can pick up stale ones.
struct CookieAttributes {
    char domain[kCookieDomainSize];  // empty: no Domain attribute
    long long max_age;               // never negative
    bool has_max_age;
    CookieSameSite same_site;
};
CookieAttributes cookie_attributes[MAX_COOKIES] = {};

std::string_view same_site_text(CookieSameSite same_site) noexcept {
    switch (same_site) {
    case COOKIE_SAME_SITE_LAX: return "Lax";
    case COOKIE_SAME_SITE_STRICT: return "Strict";
    case COOKIE_SAME_SITE_NONE: return "None";
    case COOKIE_SAME_SITE_UNSET: break;
    }
    return {};
}

// The old attributes keep their relative order (Expires, Path, HttpOnly,
// Secure), so a set_cookie line reads as it always did.
void build_cookie_line(const PendingCookie &cookie, const CookieAttributes &attributes,
                       BoundedText &line) noexcept {
    line.append("Set-Cookie: ");
    line.append(field_text(cookie.name));
    line.append("=");
    line.append(field_text(cookie.value));
    if (!field_text(cookie.expires).empty()) {
        line.append("; Expires=");
        line.append(field_text(cookie.expires));
    }
    if (attributes.has_max_age) {
        line.append("; Max-Age=");
        append_number(line, static_cast<unsigned long long>(attributes.max_age));
    }
    if (!field_text(attributes.domain).empty()) {
        line.append("; Domain=");
        line.append(field_text(attributes.domain));
    }
    if (!field_text(cookie.path).empty()) {
        line.append("; Path=");
        line.append(field_text(cookie.path));
    }
    if (cookie.http_only) line.append("; HttpOnly");
    if (cookie.secure) line.append("; Secure");
    const std::string_view same_site = same_site_text(attributes.same_site);
    if (!same_site.empty()) {
        line.append("; SameSite=");
        line.append(same_site);
    }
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

// Writes one queued cookie at the end of the queue; the caller has checked
// that there is room.
void store_cookie(const char *name, const char *value, const char *expires, const char *path,
                  bool http_only, bool secure, const CookieAttributes &attributes) noexcept {
    PendingCookie &cookie = cookies_to_set[cookies_to_set_count];
    store_field(cookie.name, name);
    store_field(cookie.value, value);
    store_field(cookie.expires, expires);
    store_field(cookie.path, path);
    cookie.http_only = http_only;
    cookie.secure = secure;
    cookie_attributes[cookies_to_set_count] = attributes;
    ++cookies_to_set_count;
}

// The SameSite setting as stored, read without assuming it is one of the
// enumerators: a C caller may have stored any number there.
std::underlying_type_t<CookieSameSite> raw_same_site(const CookieOptions &options) noexcept {
    std::underlying_type_t<CookieSameSite> raw;
    static_assert(sizeof raw == sizeof options.same_site);
    std::memcpy(&raw, &options.same_site, sizeof raw);
    return raw;
}

// set_cookie_with_options and delete_cookie; caller names the function in
// the lines. Every text is checked whole, before the full-queue warning that
// echoes the name.
void queue_cookie_with_options(const char *caller, const char *name, const char *value,
                               const CookieOptions *given) noexcept {
    const CookieOptions none{};
    const CookieOptions &options = given != nullptr ? *given : none;
    if (name == nullptr) {
        std::fprintf(stderr, "[ERROR] %s: Refused a cookie without a name.\n", caller);
        return;
    }
    const char *field = refused_cookie_field(name, value, options.expires, options.path);
    if (field == nullptr && holds_any_of(options.domain, kCookieFieldBreaks)) field = "domain";
    if (field != nullptr) {
        std::fprintf(stderr, "[SECURITY] %s: Refused cookie: its %s holds a CR, LF or ';' character.\n",
                     caller, field);
        return;
    }
    const auto same_site = raw_same_site(options);
    if (same_site > COOKIE_SAME_SITE_NONE) {
        std::fprintf(stderr, "[ERROR] %s: Refused cookie '%s': unknown SameSite setting %u.\n", caller,
                     name, static_cast<unsigned>(same_site));
        return;
    }
    // Browsers drop such a cookie without a word; saying so here is kinder.
    if (same_site == COOKIE_SAME_SITE_NONE && !options.secure) {
        std::fprintf(stderr, "[ERROR] %s: Refused cookie '%s': SameSite=None requires secure.\n",
                     caller, name);
        return;
    }
    if (cookies_to_set_count > MAX_COOKIES - 1) {
        std::fprintf(stderr,
                     "[WARNING] %s: Maximum number of cookies to set reached. Cannot set cookie '%s'.\n",
                     caller, name);
        return;
    }
    CookieAttributes attributes{};
    store_field(attributes.domain, options.domain);
    attributes.has_max_age = options.has_max_age;
    attributes.max_age = options.max_age > 0 ? options.max_age : 0;
    attributes.same_site = static_cast<CookieSameSite>(same_site);
    store_cookie(name, value, options.expires, options.path, options.http_only, options.secure,
                 attributes);
}

// Browsers match these prefixes without regard to case.
bool is_secure_only_name(std::string_view name) noexcept {
    for (std::string_view prefix : kSecureOnlyPrefixes) {
        if (name.size() >= prefix.size() && strncasecmp(name.data(), prefix.data(), prefix.size()) == 0) {
            return true;
        }
    }
    return false;
}

// ---- Status answers -------------------------------------------------------

const StatusEntry *find_status(int code) noexcept {
    for (const StatusEntry &entry : kStatusTable) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

bool is_redirect_code(int code) noexcept {
    for (int redirect : kRedirectCodes) {
        if (redirect == code) return true;
    }
    return false;
}

// A control character in a header value would end the line or confuse the
// parsers that read it.
bool holds_control_character(std::string_view text) noexcept {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// A HEAD request gets the header of the answer only.
bool serving_a_head_request() noexcept {
    const parvel::RequestRecord *record = parvel::current_request();
    return record != nullptr && record->method == kHeadMethod;
}

// The refusal of a call the library will not carry out: its line, then the
// 500 answer, whose send is not examined. The queue is kept.
void refuse_with_500(std::string_view line) noexcept {
    write_error_line(line);
    send_to_client(kRefusedAnswer);
}


void append_status_line(BoundedText &header, const StatusEntry &status) noexcept {
    header.append("HTTP/1.1 ");
    append_number(header, status.code);
    header.append(" ");
    header.append(status.reason);
    header.append(kLineEnd);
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

void empty_cookie_queue(void) {
    cookies_to_set_count = 0;
    std::memset(cookie_attributes, 0, sizeof cookie_attributes);
}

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
    // No attribute of an earlier set_cookie_with_options in this slot.
    store_cookie(name, value, expires, path, http_only, secure, CookieAttributes{});
}

void build_cookie_headers(char *cookie_headers, size_t cookie_headers_size) {
    if (cookie_headers == nullptr || cookie_headers_size == 0) return;
    BoundedText block(cookie_headers, cookie_headers_size);
    for (int i = 0; i < cookies_to_set_count; ++i) {
        char line_buffer[kCookieLineSize];
        BoundedText line(line_buffer, sizeof line_buffer);
        build_cookie_line(cookies_to_set[i], cookie_attributes[i], line);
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
    empty_cookie_queue();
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
        send_to_client(kRefusedAnswer);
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
    empty_cookie_queue();
}

void send_status_response(int status, const char *content_type, const char *body,
                          size_t body_length) {
    if (current_client_socket == kNoClientSocket) {
        write_error_line("[ERROR] send_status_response: No client socket set. Cannot send response.\n");
        return;
    }
    const StatusEntry *entry = find_status(status);
    if (entry == nullptr) {
        std::fprintf(stderr,
                     "[ERROR] send_status_response: Refused status code %d: not a registered status "
                     "code from 200 to 599. Sending 500 Internal Server Error.\n",
                     status);
        send_to_client(kRefusedAnswer);
        return;
    }
    const std::string_view type = content_type != nullptr ? content_type : kDefaultContentType;
    if (holds_control_character(type)) {
        refuse_with_500(
            "[SECURITY] send_status_response: Refused a content type that holds a CR, LF or other "
            "control character. Sending 500 Internal Server Error.\n");
        return;
    }
    if (type.size() > kMaxContentTypeLength) {
        refuse_with_500(
            "[ERROR] send_status_response: Refused a content type longer than 255 characters. "
            "Sending 500 Internal Server Error.\n");
        return;
    }
    if (body == nullptr && body_length != 0) {
        refuse_with_500(
            "[ERROR] send_status_response: Refused a null body with a length other than 0. "
            "Sending 500 Internal Server Error.\n");
        return;
    }

    // 204 and 304 have no content, hence no line that describes one.
    const bool no_content = status == 204 || status == 304;
    const bool send_body = !no_content && body_length != 0 && !serving_a_head_request();

    char cookie_block[kCookieBlockSize];
    build_cookie_headers(cookie_block, sizeof cookie_block);

    char header_buffer[kResponseHeaderSize];
    BoundedText header(header_buffer, sizeof header_buffer);
    append_status_line(header, *entry);
    if (!no_content) {
        // An empty type asks for no Content-Type line at all.
        if (!type.empty()) {
            header.append("Content-Type: ");
            header.append(type);
            header.append(kLineEnd);
        }
        // A HEAD request is told the length the body would have.
        header.append("Content-Length: ");
        append_number(header, body_length);
        header.append(kLineEnd);
    }
    header.append(field_text(cookie_block));
    header.append("Connection: close\r\n\r\n");

    if (!send_to_client(header.text(), send_body)) {
        std::perror("Error sending HTTP header");
        write_error_line("[ERROR] send_status_response: Failed to send HTTP header.\n");
        return;
    }
    if (send_body && !send_to_client({body, body_length})) {
        std::perror("Error sending response body");
        write_error_line("[ERROR] send_status_response: Failed to send response body.\n");
        return;
    }
    empty_cookie_queue();
}

void send_redirect_status(int status, const char *url) {
    if (current_client_socket == kNoClientSocket) {
        write_error_line("[ERROR] send_redirect_status: No client socket set. Cannot send redirect.\n");
        return;
    }
    const StatusEntry *entry = is_redirect_code(status) ? find_status(status) : nullptr;
    if (entry == nullptr) {
        std::fprintf(stderr,
                     "[ERROR] send_redirect_status: Refused status code %d: not a redirect status "
                     "code (301, 302, 303, 307 or 308). Sending 500 Internal Server Error.\n",
                     status);
        send_to_client(kRefusedAnswer);
        return;
    }
    if (url == nullptr) {
        refuse_with_500(
            "[ERROR] send_redirect_status: Refused a null redirect target. Sending 500 Internal "
            "Server Error.\n");
        return;
    }
    // A line break in the target would let it add header lines of its own.
    if (holds_any_of(url, kHeaderLineBreaks)) {
        refuse_with_500(
            "[SECURITY] send_redirect_status: Refused a redirect target that holds a CR or LF "
            "character. Sending 500 Internal Server Error.\n");
        return;
    }
    const std::string_view target(url);
    if (target.size() > kMaxRedirectTargetLength) {
        refuse_with_500(
            "[ERROR] send_redirect_status: Refused a redirect target longer than 4000 characters. "
            "Sending 500 Internal Server Error.\n");
        return;
    }

    char cookie_block[kCookieBlockSize];
    build_cookie_headers(cookie_block, sizeof cookie_block);

    char header_buffer[kResponseHeaderSize];
    BoundedText header(header_buffer, sizeof header_buffer);
    append_status_line(header, *entry);
    header.append("Location: ");
    header.append(target);
    header.append(kLineEnd);
    header.append(field_text(cookie_block));
    header.append("Content-Length: 0\r\nConnection: close\r\n\r\n");

    if (!send_to_client(header.text())) {
        std::perror("Error sending redirect header");
        write_error_line("[ERROR] send_redirect_status: Failed to send redirect header.\n");
        return;
    }
    empty_cookie_queue();
}

void set_cookie_with_options(const char *name, const char *value, const CookieOptions *options) {
    queue_cookie_with_options("set_cookie_with_options", name, value, options);
}

void delete_cookie(const char *name, const char *path) {
    CookieOptions options{};
    options.path = path;
    options.expires = kPastExpires;
    options.has_max_age = true;
    options.max_age = 0;
    options.secure = name != nullptr && is_secure_only_name(name);
    queue_cookie_with_options("delete_cookie", name, "", &options);
}

char *get_cookie(const char *name) {
    const std::optional<std::string_view> found_header = parvel::request_cookie_field();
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
    const std::optional<std::string_view> value =
        find_cookie_value({cookie_str.get(), header_value.size()}, name);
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
