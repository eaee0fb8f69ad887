// The request record: the head of the request being served, parsed once into
// views over the received bytes (scan in place, nothing copied), and the one
// scope that publishes a request to the handler, the readers and the senders
// and forgets it again. Internal to the library (C++ only).
#ifndef PARVEL_HTTP_REQUEST_RECORD_H
#define PARVEL_HTTP_REQUEST_RECORD_H

#include "http_body_framing.h"
#include "parvel.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace parvel {

// The shortest field line is a colon and its CR LF, so a head that fits the
// receive buffer never holds more fields than this.
constexpr size_t MAX_HEADER_FIELDS = REQUEST_BUFFER_SIZE / 3;

struct HeaderField {
    std::string_view name;   // the text before the first colon, as sent
    std::string_view value;  // everything after that colon up to the line's CR LF, untrimmed
};

// What makes a head refused at once, whatever else it holds: a zero byte
// anywhere in it, or a field name that ends in a blank or tab before its
// colon (a name some readers trim and others keep, so they would read
// different requests out of the same bytes).
enum class HeadFault { None, ZeroByte, BlankBeforeColon };

struct RequestRecord {
    std::string_view bytes;  // what was received for the request, zero bytes included
    std::string_view text;   // the same up to the first zero byte (current_request_buffer's text)
    bool has_line = false;   // a CR LF ends the request line
    std::string_view line;   // the request line without its CR LF
    // The blank-separated fields of the line, uncut; empty when absent.
    std::string_view method;
    std::string_view target;
    std::string_view version;
    // The target in origin form: an absolute-form target ("http://host/p")
    // gives its path; path ends at the first "?", query follows it.
    std::string_view path;
    std::string_view query;
    bool has_query = false;
    // The line as the router reads it: an absolute-form target in origin
    // form ("GET http://host/p?q HTTP/1.1" as "GET /p?q HTTP/1.1", a bare
    // authority or one with only a query naming "/"), then the fields scanned
    // at their widths (see scan_request_line). routed_path is the target up
    // to its "?", at most 255 characters: the path that dispatch, the
    // "Accessing:" line and get_request_path read.
    bool routable = false;  // the routed line has its three fields
    std::string_view routed_path;
    std::string_view routed_query;
    bool routed_has_query = false;
    // The field lines that end in CR LF; a line without a colon is no field.
    const HeaderField *fields = nullptr;
    size_t field_count = 0;
    // A field line cut off by the end of the bytes (no CR LF), when the head
    // did not end: only the cookie lookup reads it.
    std::optional<HeaderField> cut_field;
    bool head_complete = false;  // the empty line that ends the head was received
    size_t body_offset = 0;      // where the body starts in bytes, when head_complete
    std::string_view body_start() const { return head_complete ? bytes.substr(body_offset) : std::string_view{}; }
    // How the body is framed, read from the fields once when they are parsed.
    BodyFraming framing;
    // The fault of the field lines of a head whose request line ended,
    // found while they are split into fields.
    HeadFault head_fault = HeadFault::None;
};

// The widths of the request line's fields as the router scans them.
constexpr size_t METHOD_FIELD_WIDTH = 15;
constexpr size_t TARGET_FIELD_WIDTH = 255;
constexpr size_t VERSION_FIELD_WIDTH = 15;

// The three fields of a request line as parse_request_url reads it: each the
// next run of characters other than white space, cut at its width (the next
// field then starts right after the cut). A field not found is empty.
struct RequestLineFields {
    std::string_view method;
    std::string_view target;
    std::string_view version;
    bool complete() const noexcept { return !version.empty(); }
};
RequestLineFields scan_request_line(std::string_view line) noexcept;

// Field names compare without regard to case.
bool field_name_is(std::string_view name, std::string_view wanted) noexcept;
// The first field of that name, or nullptr.
const HeaderField *first_field(const RequestRecord &record, std::string_view name) noexcept;
// A field value without the blanks (space, tab) around it.
std::string_view trim_field_blanks(std::string_view value) noexcept;

// Parses bytes into the record, whose field table is storage of the caller
// (at least MAX_HEADER_FIELDS entries).
void parse_request_record(std::string_view bytes, HeaderField *field_storage, RequestRecord *record) noexcept;


// The fault of a head's field lines: the bytes after the request line's
// CR LF, up to the empty line that ends the head or the end of what arrived
// (a line cut off there counts as far as it came).
HeadFault field_lines_fault(std::string_view field_lines) noexcept;

// Where the origin-form target starts inside an absolute-form one
// ("http://host:port/p?q" gives "/p?q"; "http://host?q" gives "?q", whose
// path is "/"). nullopt for a target of any other form.
std::optional<std::string_view> origin_form_of(std::string_view target) noexcept;

// The value of the request's first Cookie field, with the blanks after its
// colon skipped, up to its line's end; nullopt without one. Only the head is
// searched, never the body. In a served request it is read from the record;
// outside one, from the head of the text in current_request_buffer.
std::optional<std::string_view> request_cookie_field() noexcept;

// Whether the client asks to keep its connection after this request:
// HTTP/1.1 without a "close" token in its Connection fields, HTTP/1.0 with
// a "keep-alive" token (tokens in any case, in comma-separated lists).
bool request_asks_to_keep_connection(const RequestRecord &record) noexcept;

// The request being served, or nullptr outside one.
const RequestRecord *current_request() noexcept;

class PendingAnswer;
struct SendFailureReport;

// What one served request's answers leave for the loop, the senders and the
// access log. Only RequestScope clears it (clear); between requests it holds
// nothing but zeroes, so a caller that sends outside a served request (a
// test that sets current_client_socket by hand) starts from the same state.
// Who writes which member:
struct ServedRequest {
    // The senders: set by every send of an answer, so the loop knows
    // whether the not-found handler answered.
    bool answer_started = false;
    // The senders: the bytes of answers sent (an interim 100 Continue not
    // counted), so the access log knows what a body sent.
    unsigned long long answer_bytes_sent = 0;
    // The loop sets it before the handler runs (keep-alive is on, the
    // request asks for it, its body was read whole, it has requests left
    // and the table is not under pressure); an answer that cannot say
    // keep-alive, and a failed send, clear it.
    bool connection_may_stay = false;
    // The answer builder: an answer said "Connection: keep-alive".
    bool answer_kept_alive = false;
    // The loop: the connection's answer while the handler runs; nullptr
    // outside the loop, where every send blocks until it is done.
    PendingAnswer *pending_answer = nullptr;
    // The answer's sender: the report of the part being sent now, so bytes
    // that are kept carry it with them.
    const SendFailureReport *send_report = nullptr;
    // The connection's deadline on the monotonic clock in nanoseconds (0:
    // none, outside the loop), and the send time-out its socket has now,
    // shortened by the senders near the deadline.
    long long deadline_ns = 0;
    long long send_timeout_ns = 0;

    // What the loop asks once the handler has returned: an answer said
    // keep-alive and nothing since took it back.
    bool connection_stays() const noexcept { return connection_may_stay && answer_kept_alive; }
};

// The one owner of the answer state of the request being served.
ServedRequest &served_request() noexcept;

// Application code is about to run: it may write anywhere in
// current_request_buffer, so the next request clears the whole array after
// its text instead of only what the last text covered.
void request_text_handed_out() noexcept;

// Publishes one request for the time of the scope: current_client_socket,
// current_request_buffer (the text up to the first zero byte, the rest of the
// array zero), the record, the connection's deadline (0: none) and send
// time-out, with a cleared ServedRequest. Its end forgets all of it
// whatever path the request took (see clear_served_request).
class RequestScope {
public:
    RequestScope(int client_socket, std::string_view bytes, long long deadline_ns = 0) noexcept;
    ~RequestScope();
    RequestScope(const RequestScope &) = delete;
    RequestScope &operator=(const RequestScope &) = delete;
};

}  // namespace parvel

#endif  // PARVEL_HTTP_REQUEST_RECORD_H
