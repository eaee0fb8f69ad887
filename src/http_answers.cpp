// Answers: the header builder and the send step that every answer of the
// library goes through, the page, status and redirect senders of the
// handlers, and the fixed answers of the server and of the static files.
#include "parvel.h"
#include "http_request_record.h"
#include "parvel_internal.h"
#include "http_answer_builder.h"
#include "http_response_headers.h"
#include "http_session.h"
#include "access_log.h"
#include "parvel_diagnostics.h"
#include "server_graceful.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

constexpr size_t kCookieBlockSize = 4096;  // at most 4095 characters of Set-Cookie lines
// Every header that carries the added fields has their widest block on top
// of the room it had without them.
constexpr size_t kAddedFieldsRoom = parvel::MAX_RESPONSE_HEADER_BLOCK_LENGTH;
// The session's cookie line comes after the queue's block, with its own room.
constexpr size_t kSessionLineRoom = SESSION_COOKIE_LINE_SIZE;
constexpr size_t kResponseHeaderSize = 8192 + kAddedFieldsRoom + kSessionLineRoom;
// send_redirect cuts its text at 4095 characters, the added fields not counted.
constexpr size_t kRedirectBufferSize = 4096;
// The fixed answers and the refusals, the 404 page's header the widest (105).
constexpr size_t kFixedHeaderSize = 128;
// The 405: the 404 page's fields beside an Allow field of every route's method.
constexpr size_t kMethodNotAllowedHeaderSize = kFixedHeaderSize + ROUTE_ALLOW_SIZE;
// The 404 page carries the added fields; the refusals do not.
constexpr size_t kNotFoundHeaderSize = kFixedHeaderSize + kAddedFieldsRoom;

// Texts of the status and redirect answers beyond which they are refused
// rather than cut: with the widest status line and a full cookie block both
// headers stay within kResponseHeaderSize.
constexpr size_t kMaxContentTypeLength = 255;
constexpr size_t kMaxRedirectTargetLength = 4000;

constexpr int kNoClientSocket = -1;

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kDefaultContentType = "text/html; charset=UTF-8";
constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";
// With it a browser takes a JSON answer for what it says it is, never for a
// page or a script it guessed.
constexpr std::string_view kNoSniffName = "X-Content-Type-Options";
constexpr std::string_view kNoSniffValue = "nosniff";
constexpr std::string_view kLocationName = "Location";
constexpr std::string_view kNotFoundBody =
    "<h1>404 Not Found</h1><p>The requested URL was not located on this server.</p>";
static_assert(kNotFoundBody.size() == 78, "the Content-Length of the 404 page is 78");
// A browser shows this page, not one of its own, for a method a route refuses.
constexpr std::string_view kMethodNotAllowedBody =
    "<h1>405 Method Not Allowed</h1><p>The requested method is not allowed for this URL.</p>";
static_assert(kMethodNotAllowedBody.size() == 87, "the Content-Length of the 405 page is 87");

// The method of the request record that asks for the header alone.
constexpr std::string_view kHeadMethod = "HEAD";

// Characters that would let outside text end a header line.
constexpr std::string_view kHeaderLineBreaks = "\r\n";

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

// Every status line of the table, "HTTP/1.1 200 OK\r\n", composed once at
// compile time: an answer copies its line whole.
constexpr std::string_view kStatusLineStart = "HTTP/1.1 ";
constexpr size_t kStatusCodeDigits = 3;
constexpr size_t kStatusLineRoom = kStatusLineStart.size() + kStatusCodeDigits + 1 + longest_reason() + kLineEnd.size();

struct StatusLineText {
    char text[kStatusLineRoom];
    size_t length;
    constexpr std::string_view view() const noexcept { return {text, length}; }
};

constexpr StatusLineText compose_status_line(const StatusEntry &entry) {
    StatusLineText line{};
    const auto put = [&line](std::string_view piece) {
        for (const char c : piece) line.text[line.length++] = c;
    };
    put(kStatusLineStart);
    const char digits[kStatusCodeDigits] = {static_cast<char>('0' + entry.code / 100),
                                            static_cast<char>('0' + entry.code / 10 % 10),
                                            static_cast<char>('0' + entry.code % 10)};
    put({digits, kStatusCodeDigits});
    put(" ");
    put(entry.reason);
    put(kLineEnd);
    return line;
}

constexpr auto compose_status_lines() {
    std::array<StatusLineText, std::size(kStatusTable)> lines{};
    for (size_t i = 0; i < std::size(kStatusTable); ++i) lines[i] = compose_status_line(kStatusTable[i]);
    return lines;
}
constexpr auto kStatusLines = compose_status_lines();
static_assert(kStatusLines[0].view() == "HTTP/1.1 200 OK\r\n", "a status line is its code and reason");

// The widest header of send_status_response: status line, Content-Type at
// its limit, a 20-digit Content-Length, a full cookie block, the widest
// block of added fields and the end.
static_assert(9 + 3 + 1 + longest_reason() + 2 + 14 + kMaxContentTypeLength + 2 + 16 + 20 + 2 +
                      (kCookieBlockSize - 1) + kAddedFieldsRoom + 21 <
                  kResponseHeaderSize,
              "a status answer's header always fits its buffer");

constexpr int kRedirectCodes[] = {301, 302, 303, 307, 308};

// The widest header of send_redirect_status: status line, Location at its
// limit, a full cookie block, the widest block of added fields,
// Content-Length and the end.
static_assert(9 + 3 + 1 + 18 + 2 + 10 + kMaxRedirectTargetLength + 2 + (kCookieBlockSize - 1) +
                      kAddedFieldsRoom + 19 + 21 <
                  kResponseHeaderSize,
              "a redirect's header always fits its buffer");

// The widest fixed header, the 404 page's: 24 + 40 + 20 + 19 + 2 characters,
// and with the added fields the widest block more.
static_assert(24 + 14 + kDefaultContentType.size() + 2 + 20 + 19 + 2 == 105 && 105 < kFixedHeaderSize,
              "the fixed answers' headers fit their buffer");
static_assert(105 + kAddedFieldsRoom < kNotFoundHeaderSize, "the 404 page's header fits its buffer");
// The 405 page's: 33 + 9 + 40 + 20 + 24 + 2 characters and the Allow text.
static_assert(33 + 9 + 14 + kDefaultContentType.size() + 2 + 20 + 24 + 2 + (ROUTE_ALLOW_SIZE - 1) <
                  kMethodNotAllowedHeaderSize,
              "the 405 page's header fits its buffer");

using parvel::AnswerBody;
using parvel::AnswerHeader;
using parvel::AnswerSendResult;
using parvel::note_answer_sent;
using parvel::send_answer;

void write_error_line(std::string_view line) noexcept {
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool send_bytes(std::string_view bytes, bool more_follows) noexcept {
    return send_answer_bytes(bytes.data(), bytes.size(), more_follows);
}

bool send_body_in_memory(const void *source) noexcept {
    return send_bytes(*static_cast<const std::string_view *>(source), false);
}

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

enum class AfterAnswer { MayKeep, Closes };

// A status answer whose fields are "Content-Length: 0" and the Connection
// line: one that may keep its connection, or "close" for the fixed answers.
void send_empty_answer(int code, AfterAnswer after) noexcept {
    char buffer[kFixedHeaderSize];
    AnswerHeader header(buffer, sizeof buffer);
    header.status_line(code);
    header.content_length(0);
    if (after == AfterAnswer::MayKeep) {
        header.connection_close();
    } else {
        header.connection_close_always();
    }
    header.end();
    send_answer(header);
}

// The page of a request that nothing answered; it carries the fields a
// not-found handler added before it gave up, as any answer would.
void send_not_found_page() noexcept {
    char buffer[kNotFoundHeaderSize];
    AnswerHeader header(buffer, sizeof buffer);
    header.status_line(404);
    header.field("Content-Type", kDefaultContentType);
    header.content_length(kNotFoundBody.size());
    header.response_header_lines();
    header.connection_close();
    header.end();
    if (send_answer(header, kNotFoundBody) == AnswerSendResult::Sent) empty_response_header_queue();
}

// The answer to a 1.1 call (send_status_response, send_redirect_status) that
// the library refuses to carry out; its send is not examined.
void send_refusal_answer() noexcept { send_empty_answer(500, AfterAnswer::MayKeep); }

// The refusal of a 1.1 call: its line, then the 500 answer. The queue is kept.
void refuse_with_500(std::string_view line) noexcept {
    write_error_line(line);
    send_refusal_answer();
}

enum class TargetFault { None, LineBreak, ControlCharacter };

// A line break in a redirect target would let it add header lines of its
// own; the other control characters confuse the parsers that read it.
TargetFault find_target_fault(const char *url) noexcept {
    const std::string_view target(url);
    if (target.find_first_of(kHeaderLineBreaks) != std::string_view::npos) return TargetFault::LineBreak;
    if (holds_control_character(target.data(), target.size())) return TargetFault::ControlCharacter;
    return TargetFault::None;
}

void write_refused_target_line(const char *caller, TargetFault fault) noexcept {
    std::fprintf(stderr,
                 "[SECURITY] %s: Refused a redirect target that holds %s. Sending 500 Internal Server "
                 "Error.\n",
                 caller, fault == TargetFault::LineBreak ? "a CR or LF character" : "a control character");
}

using parvel::AnswerReports;
using parvel::SendFailureReport;

constexpr AnswerReports kSendResponseReports{
    {"Error sending HTTP header", "[ERROR] send_response: Failed to send HTTP header.\n", {}, {}},
    {"Error sending HTML body", "[ERROR] send_response: Failed to send HTML body.\n", {}, {}}};
constexpr AnswerReports kSendRedirectReports{
    {"Error sending redirect header", "[ERROR] send_redirect: Failed to send redirect header.\n", {}, {}}, {}};
constexpr AnswerReports kSendStatusResponseReports{
    {"Error sending HTTP header", "[ERROR] send_status_response: Failed to send HTTP header.\n", {}, {}},
    {"Error sending response body", "[ERROR] send_status_response: Failed to send response body.\n", {}, {}}};
constexpr AnswerReports kSendJsonReports{
    {"Error sending HTTP header", "[ERROR] send_json: Failed to send HTTP header.\n", {}, {}},
    {"Error sending response body", "[ERROR] send_json: Failed to send response body.\n", {}, {}}};
constexpr AnswerReports kSendRedirectStatusReports{
    {"Error sending redirect header", "[ERROR] send_redirect_status: Failed to send redirect header.\n", {}, {}},
    {}};

// After a sent answer the queues are empty; after a failed one they are
// kept for a later answer, and the failure is reported.
void conclude_answer(AnswerSendResult result, const AnswerReports &reports) noexcept {
    if (!parvel::sent_or_reported(result, reports)) return;
    empty_cookie_queue();
    empty_response_header_queue();
    session_cookie_sent();
}

// The report that goes with the bytes sent while it lives.
class SendReportScope {
public:
    explicit SendReportScope(const SendFailureReport *report) noexcept : saved_(parvel::served_request().send_report) {
        parvel::served_request().send_report = report;
    }
    ~SendReportScope() { parvel::served_request().send_report = saved_; }
    SendReportScope(const SendReportScope &) = delete;
    SendReportScope &operator=(const SendReportScope &) = delete;

private:
    const SendFailureReport *saved_;
};

// A sender of status answers: the name its lines carry, its send reports and
// the field it writes beside its Content-Type (empty: none).
struct StatusSender {
    const char *name;
    const AnswerReports &reports;
    std::string_view own_field_name;
    std::string_view own_field_value;
};

// The checks every status sender makes first, each with its line; false when
// the call is refused (with the 500 answer once there is a connection).
bool has_client_socket(const char *caller) noexcept {
    if (current_client_socket != kNoClientSocket) return true;
    std::fprintf(stderr, "[ERROR] %s: No client socket set. Cannot send response.\n", caller);
    return false;
}

bool status_is_registered(const char *caller, int status) noexcept {
    if (find_status(status) != nullptr) return true;
    std::fprintf(stderr,
                 "[ERROR] %s: Refused status code %d: not a registered status code from 200 to 599. Sending 500 "
                 "Internal Server Error.\n",
                 caller, status);
    send_refusal_answer();
    return false;
}

// The answer of a status sender whose arguments passed its checks.
void send_status_answer(const StatusSender &sender, int status, std::string_view type, std::string_view body) noexcept {
    // 204 and 304 have no content, hence no line that describes one; 205
    // has none either, and says so with a length of 0.
    const bool no_content = status == 204 || status == 304;
    const bool reset_content = status == 205;
    const bool has_content = !no_content && !reset_content;
    const std::string_view content = has_content ? body : std::string_view{};
    // An empty type asks for no Content-Type line at all.
    const bool typed = has_content && !type.empty();
    const bool own_field = typed && !sender.own_field_name.empty();

    char buffer[kResponseHeaderSize];
    AnswerHeader header(buffer, sizeof buffer);
    header.status_line(status);
    if (typed) header.field("Content-Type", type);
    if (own_field) header.field(sender.own_field_name, sender.own_field_value);
    if (!no_content) header.content_length(content.size());
    header.cookie_block();
    header.response_header_lines(own_field ? sender.own_field_name : std::string_view{});
    header.connection_close();
    header.end();

    conclude_answer(send_answer(header, content, &sender.reports), sender.reports);
}

// A JSON answer's type and its field beside it take no more room than the
// widest content type the static_assert on status answers counts.
static_assert(kJsonContentType.size() + kLineEnd.size() + kNoSniffName.size() + 2 + kNoSniffValue.size() <=
                  kMaxContentTypeLength,
              "a JSON answer's header always fits its buffer");

constexpr StatusSender kStatusResponseSender{"send_status_response", kSendStatusResponseReports, {}, {}};
constexpr StatusSender kJsonSender{"send_json", kSendJsonReports, kNoSniffName, kNoSniffValue};

// A redirect writes its own Location, so a queued one stays out, with a
// line: the application meant it for some answer, and this is not it.
std::string_view left_out_location(const char *caller) noexcept {
    if (parvel::response_header_is_queued(kLocationName)) {
        std::fprintf(stderr,
                     "[WARNING] %s: Left out the queued Location field: a redirect sends its own target.\n",
                     caller);
    }
    return kLocationName;
}

}  // namespace

// ---- The builder and the send step ----------------------------------------

namespace parvel {

void AnswerHeader::status_line(int code) noexcept {
    status_ = code;
    const StatusEntry *entry = find_status(code);
    if (entry != nullptr) {
        text_.append(kStatusLines[static_cast<size_t>(entry - kStatusTable)].view());
        return;
    }
    text_.append(kStatusLineStart);
    text_.append_decimal(static_cast<unsigned long long>(code));
    text_.append(" ");
    text_.append(kLineEnd);
}

void AnswerHeader::content_length(unsigned long long length) noexcept {
    framed_ = true;
    // The line is composed whole and appended in one piece.
    constexpr std::string_view name = "Content-Length: ";
    constexpr size_t most_digits = 20;
    char line[name.size() + most_digits + kLineEnd.size()];
    char *const end = line + sizeof line;
    char *at = end - kLineEnd.size();
    std::memcpy(at, kLineEnd.data(), kLineEnd.size());
    do {
        *--at = static_cast<char>('0' + length % 10);
        length /= 10;
    } while (length != 0);
    at -= name.size();
    std::memcpy(at, name.data(), name.size());
    text_.append({at, static_cast<size_t>(end - at)});
}

void AnswerHeader::cookie_block() noexcept {
    // Most answers carry no queued cookie: nothing to build then.
    if (cookies_to_set_count > 0) {
        char block[kCookieBlockSize];
        build_cookie_headers(block, sizeof block);
        text_.append({block, strnlen(block, sizeof block - 1)});
    }
    char session_line[kSessionLineRoom];
    lines({session_line, build_session_cookie_line(session_line, sizeof session_line)});
}


void AnswerHeader::response_header_lines(std::string_view left_out) noexcept {
    append_response_header_lines(text_, left_out);
}

void AnswerHeader::connection_close() noexcept {
    if (framed_ && parvel::served_request().connection_may_stay && !parvel::served_request().answer_kept_alive &&
        !parvel::stop_is_pending()) {
        parvel::served_request().answer_kept_alive = true;
        text_.append("Connection: keep-alive\r\n");
        return;
    }
    parvel::served_request().connection_may_stay = false;
    text_.append("Connection: close\r\n");
}

void AnswerHeader::connection_close_always() noexcept {
    parvel::served_request().connection_may_stay = false;
    text_.append("Connection: close\r\n");
}


// A failed send ends the connection, whatever its answer said.
AnswerSendResult concluded(AnswerSendResult result) noexcept {
    if (result != AnswerSendResult::Sent) parvel::served_request().connection_may_stay = false;
    return result;
}

AnswerSendResult send_answer(const AnswerHeader &answer_header, const AnswerBody &body,
                             const AnswerReports *reports) noexcept {
    const std::string_view header = answer_header.text();
    // A HEAD request is told what a GET would be told, Content-Length
    // included, and is sent no body.
    const bool body_goes_out = body.send != nullptr && !request_is_head();
    // A body in memory leaves with its header in one call.
    if (body_goes_out && body.send == send_body_in_memory && body.length > 0) {
        const std::string_view in_memory = *static_cast<const std::string_view *>(body.source);
        const unsigned long long sent_before = parvel::served_request().answer_bytes_sent;
        bool header_went = false;
        const bool sent = parvel::send_answer_pair(header, in_memory, reports != nullptr ? &reports->header : nullptr,
                                                   reports != nullptr ? &reports->body : nullptr, header_went);
        if (!header_went) return concluded(AnswerSendResult::HeaderFailed);
        note_answer_sent(answer_header.status(), sent_before + header.size(), parvel::served_request().answer_bytes_sent);
        return concluded(sent ? AnswerSendResult::Sent : AnswerSendResult::BodyFailed);
    }
    {
        const SendReportScope header_report(reports != nullptr ? &reports->header : nullptr);
        // The header waits for a body that follows, so the two may leave together.
        if (!send_bytes(header, body_goes_out && body.length > 0)) return concluded(AnswerSendResult::HeaderFailed);
    }
    const unsigned long long sent_before_body = parvel::served_request().answer_bytes_sent;
    bool body_sent = true;
    if (body_goes_out) {
        const SendReportScope body_report(reports != nullptr ? &reports->body : nullptr);
        body_sent = body.send(body.source);
    }
    // Counted from what went out (or was kept to go out), so a body cut
    // short by a failed send or a file that ended early is logged as it was
    // sent. errno stays as the failed send left it.
    note_answer_sent(answer_header.status(), sent_before_body, parvel::served_request().answer_bytes_sent);
    return concluded(body_sent ? AnswerSendResult::Sent : AnswerSendResult::BodyFailed);
}

bool sent_or_reported(AnswerSendResult result, const AnswerReports &reports) noexcept {
    switch (result) {
    case AnswerSendResult::Sent:
        return true;
    case AnswerSendResult::HeaderFailed:
        write_send_failure(reports.header);
        break;
    case AnswerSendResult::BodyFailed:
        write_send_failure(reports.body);
        break;
    }
    return false;
}

AnswerSendResult send_answer(const AnswerHeader &header, std::string_view body, const AnswerReports *reports) noexcept {
    const AnswerBody in_memory{body.size(), send_body_in_memory, &body};
    return send_answer(header, in_memory, reports);
}

}  // namespace parvel

extern "C" {

bool request_is_head(void) {
    const parvel::RequestRecord *record = parvel::current_request();
    return record != nullptr && record->method == kHeadMethod;
}

bool holds_control_character(const char *text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

void send_fixed_answer(FixedAnswer answer) {
    switch (answer) {
    case FIXED_ANSWER_BAD_REQUEST:
        send_empty_answer(400, AfterAnswer::Closes);
        return;
    case FIXED_ANSWER_FORBIDDEN:
        send_empty_answer(403, AfterAnswer::Closes);
        return;
    case FIXED_ANSWER_NOT_FOUND:
        send_not_found_page();
        return;
    case FIXED_ANSWER_SERVER_ERROR:
        send_empty_answer(500, AfterAnswer::Closes);
        return;
    case FIXED_ANSWER_CONTENT_TOO_LARGE:
        send_empty_answer(413, AfterAnswer::Closes);
        return;
    }
}

void send_method_not_allowed(const char *allow) {
    char buffer[kMethodNotAllowedHeaderSize];
    AnswerHeader header(buffer, sizeof buffer);
    header.status_line(405);
    header.field("Allow", allow);
    header.field("Content-Type", kDefaultContentType);
    header.content_length(kMethodNotAllowedBody.size());
    header.connection_close();
    header.end();
    send_answer(header, kMethodNotAllowedBody);
}

void send_response(const char *html) {
    if (current_client_socket == kNoClientSocket) {
        write_error_line("[ERROR] send_response: No client socket set. Cannot send response.\n");
        return;
    }
    const std::string_view body(html);

    // 96 fixed characters, 20 digits at most, a 4095-character cookie block,
    // the session's line and the widest block of added fields always fit
    // the header buffer.
    char buffer[kResponseHeaderSize];
    AnswerHeader header(buffer, sizeof buffer);
    header.status_line(200);
    header.field("Content-Type", kDefaultContentType);
    header.content_length(body.size());
    header.cookie_block();
    header.response_header_lines();
    header.connection_close();
    header.end();

    conclude_answer(send_answer(header, body, &kSendResponseReports), kSendResponseReports);
}

void send_redirect(const char *url) {
    if (current_client_socket == kNoClientSocket) {
        write_error_line("[ERROR] send_redirect: No client socket set. Cannot send redirect.\n");
        return;
    }
    // A null target has always been written as "(null)"; it still is.
    const char *target = url != nullptr ? url : "(null)";
    const TargetFault fault = find_target_fault(target);
    if (fault != TargetFault::None) {
        write_refused_target_line("send_redirect", fault);
        send_fixed_answer(FIXED_ANSWER_SERVER_ERROR);
        return;
    }

    // A target too long for the buffer is sent cut at 4095 characters; the
    // added fields and the session's cookie bring their own room, so a
    // redirect without them keeps the bytes it always had and one with them
    // is cut no sooner. The queued cookies stay out, as they always have;
    // the session's line is the one cookie it carries.
    const std::string_view left_out = left_out_location("send_redirect");
    char session_line[kSessionLineRoom];
    const size_t session_line_length = build_session_cookie_line(session_line, sizeof session_line);
    char buffer[kRedirectBufferSize + kAddedFieldsRoom + kSessionLineRoom];
    AnswerHeader header(buffer, kRedirectBufferSize + parvel::response_header_lines_length(left_out) +
                                    session_line_length);
    header.status_line(302);
    header.field(kLocationName, target);
    header.lines({session_line, session_line_length});
    header.response_header_lines(left_out);
    header.connection_close();
    header.end();

    conclude_answer(send_answer(header, std::string_view{}, &kSendRedirectReports), kSendRedirectReports);
}

void send_status_response(int status, const char *content_type, const char *body,
                          size_t body_length) {
    const char *caller = kStatusResponseSender.name;
    if (!has_client_socket(caller) || !status_is_registered(caller, status)) return;
    const std::string_view type = content_type != nullptr ? content_type : kDefaultContentType;
    if (holds_control_character(type.data(), type.size())) {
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
    send_status_answer(kStatusResponseSender, status, type, std::string_view(body, body_length));
}

void send_json(int status, const char *json_text) {
    const char *caller = kJsonSender.name;
    if (!has_client_socket(caller) || !status_is_registered(caller, status)) return;
    if (json_text == nullptr) {
        refuse_with_500("[ERROR] send_json: Refused a null JSON text. Sending 500 Internal Server Error.\n");
        return;
    }
    send_status_answer(kJsonSender, status, kJsonContentType, json_text);
}

void send_redirect_status(int status, const char *url) {
    if (current_client_socket == kNoClientSocket) {
        write_error_line("[ERROR] send_redirect_status: No client socket set. Cannot send redirect.\n");
        return;
    }
    if (!is_redirect_code(status)) {
        std::fprintf(stderr,
                     "[ERROR] send_redirect_status: Refused status code %d: not a redirect status "
                     "code (301, 302, 303, 307 or 308). Sending 500 Internal Server Error.\n",
                     status);
        send_refusal_answer();
        return;
    }
    if (url == nullptr) {
        refuse_with_500(
            "[ERROR] send_redirect_status: Refused a null redirect target. Sending 500 Internal "
            "Server Error.\n");
        return;
    }
    const TargetFault fault = find_target_fault(url);
    if (fault != TargetFault::None) {
        write_refused_target_line("send_redirect_status", fault);
        send_refusal_answer();
        return;
    }
    const std::string_view target(url);
    if (target.size() > kMaxRedirectTargetLength) {
        refuse_with_500(
            "[ERROR] send_redirect_status: Refused a redirect target longer than 4000 characters. "
            "Sending 500 Internal Server Error.\n");
        return;
    }

    const std::string_view left_out = left_out_location("send_redirect_status");
    char buffer[kResponseHeaderSize];
    AnswerHeader header(buffer, sizeof buffer);
    header.status_line(status);
    header.field(kLocationName, target);
    header.cookie_block();
    header.response_header_lines(left_out);
    header.content_length(0);
    header.connection_close();
    header.end();

    conclude_answer(send_answer(header, std::string_view{}, &kSendRedirectStatusReports), kSendRedirectStatusReports);
}

}  // extern "C"
