// The dispatch of one request: its head checks, then a static file, a route,
// a handler or the 404 page, with the CSRF protection before any handler.
#include "server_dispatch.h"

#include "access_log.h"
#include "csrf_protect.h"
#include "error_pages.h"
#include "parvel_internal.h"
#include "parvel_log_text.h"
#include "parvel_owners.h"
#include "server_send.h"

#include <cstdio>
#include <cstring>
#include <optional>

namespace {

constexpr size_t REQUEST_LINE_SIZE = 320;
constexpr std::string_view STATIC_PREFIX = "/static/";
constexpr std::string_view LINE_END = "\r\n";
constexpr std::string_view HEAD_END = "\r\n\r\n";
constexpr std::string_view ACCESSING_PREFIX = "Accessing: ";
// Room for the line of a path of plain characters; a path with bytes the
// log escapes may need more, and is printed in pieces.
constexpr size_t ACCESSING_LINE_SIZE = 320;

using parvel::HeapText;

// Application code runs with the application's own signal mask and a
// blocking socket (see ApplicationCodeScope).
void call_application(HandlerFunc callback, UrlParams *params) {
    UrlParams *const answering = set_library_answer_params(nullptr);
    const parvel::ApplicationCodeScope application;
    callback(params);
    set_library_answer_params(answering);
}

// While it lives, the library's own answers go to the error handlers with params.
class LibraryAnswers {
public:
    explicit LibraryAnswers(UrlParams *params) noexcept : previous_(set_library_answer_params(params)) {}
    ~LibraryAnswers() { set_library_answer_params(previous_); }
    LibraryAnswers(const LibraryAnswers &) = delete;
    LibraryAnswers &operator=(const LibraryAnswers &) = delete;

private:
    UrlParams *previous_;
};

// The handler of a route or of the table runs once the protection's checks
// pass; a refusal is answered with the parameters it would have had.
void call_protected(std::string_view method, const char *path, HandlerFunc callback, UrlParams *params) {
    bool passes;
    {
        const LibraryAnswers answers(params);
        passes = request_passes_protection(method.data(), method.size(), path);
    }
    if (passes) call_application(callback, params);
}

// The routes by method and exact pattern; false when no route's pattern
// matches the path.
bool dispatch_route(std::string_view method, const RouteQuery &query, const char *path) {
    RouteMatch match;
    switch (find_route(method.data(), method.size(), path, &query, &match)) {
    case ROUTE_NOT_MATCHED:
        return false;
    case ROUTE_MATCHED:
        call_protected(method, path, match.handler, &match.params);
        return true;
    case ROUTE_METHOD_NOT_ALLOWED:
        break;
    }
    const parvel::LogText shown_method(method);
    const parvel::LogText shown_path(path);
    std::fprintf(stderr,
                 "[WARNING] handle_client_connection: Method '%.*s' not allowed for path '%.*s'. Sending 405 "
                 "Method Not Allowed.\n",
                 shown_method.length(), shown_method.data(), shown_path.length(), shown_path.data());
    send_method_not_allowed_page(match.allow);
    return true;
}

// Static file first, then the routes, then the handler table, then the 404 page.
void dispatch(std::string_view method, const RouteQuery &query, const char *path, UrlParams *params) {
    const LibraryAnswers answers(params);
    const std::string_view path_view(path);
    if (path_view.starts_with(STATIC_PREFIX) && serve_static_file(path + STATIC_PREFIX.size())) {
        return;
    }
    if (dispatch_route(method, query, path)) return;
    const int index = find_handler_index(path);
    if (index >= 0) {
        call_protected(method, path, handlers[index].callback, params);
        return;
    }
    const parvel::LogText shown_path(path);
    std::fprintf(stderr,
                 "[WARNING] handle_client_connection: No handler or static file found for path "
                 "'%.*s'. Sending 404 Not Found.\n",
                 shown_path.length(), shown_path.data());
    send_error_page(404);
}

// A line the router cannot parse is named by parse_request_url's line, as
// the parser sees it: an absolute-form target ("GET http://host:port/p")
// in origin form ("GET /p").
void report_unparsed_line(const parvel::RequestRecord &record) {
    char line[REQUEST_LINE_SIZE];
    size_t length = record.line.size();
    std::memcpy(line, record.line.data(), length);
    line[length] = '\0';
    const std::optional<std::string_view> origin = parvel::origin_form_of(record.target);
    if (origin && record.method.size() <= parvel::METHOD_FIELD_WIDTH) {
        const auto target_start = static_cast<size_t>(record.target.data() - record.line.data());
        const auto origin_start = static_cast<size_t>(origin->data() - record.line.data());
        size_t kept = target_start;
        // An authority with nothing after it, or only a query, names the root.
        if (origin->empty() || origin->front() == '?') line[kept++] = '/';
        std::memmove(line + kept, line + origin_start, length - origin_start);
        kept += length - origin_start;
        line[kept] = '\0';
    }
    UrlParams unused;
    HeapText none(parse_request_url(line, &unused));
}

// The line of a head refused for its field lines (serve_request writes
// it), or nullptr; the fault was found when the head was parsed.
const char *head_fault_line(const parvel::RequestRecord &record) {
    switch (record.head_fault) {
    case parvel::HeadFault::None:
        break;
    case parvel::HeadFault::ZeroByte:
        return "[ERROR] serve_request: Invalid HTTP request: Zero byte in the header block.\n";
    case parvel::HeadFault::BlankBeforeColon:
        return "[ERROR] serve_request: Invalid HTTP request: Blank or tab before the colon of a header field.\n";
    }
    return nullptr;
}


// False once a line without its CR LF or too long for the parser is answered.
bool take_request_line(const parvel::RequestRecord &record) {
    // The text ends at the first zero byte, as current_request_buffer does.
    if (!record.has_line || record.line.size() + LINE_END.size() > record.text.size()) {
        std::fprintf(stderr, "[ERROR] handle_client_connection: Invalid HTTP request: No CRLF found.\n");
        send_fixed_answer(FIXED_ANSWER_BAD_REQUEST);
        return false;
    }
    if (record.line.size() > REQUEST_LINE_SIZE - 1) {
        std::fprintf(stderr, "[ERROR] handle_client_connection: Request line too long.\n");
        send_fixed_answer(FIXED_ANSWER_BAD_REQUEST);
        return false;
    }
    return true;
}

// The routed path as the C text dispatch wants (no zero byte: the line ends
// before the first one); a line the router cannot parse has none. The
// server's one allocation of a request: when it fails, the request gets the
// 400 with the path copy's out-of-memory line.
HeapText routed_path_of(const parvel::RequestRecord &record) {
    HeapText path;
    if (record.routable) {
        path.reset(strndup(record.routed_path.data(), record.routed_path.size()));
        if (!path) std::perror("Failed to allocate final requested path");
    } else {
        report_unparsed_line(record);
    }
    return path;
}

// "Accessing: PATH" and its line feed in one write to the buffered output.
void write_accessing_line(std::string_view routed_path) {
    const parvel::LogText shown_path(routed_path);
    char line[ACCESSING_LINE_SIZE];
    const auto shown = static_cast<size_t>(shown_path.length());
    if (ACCESSING_PREFIX.size() + shown + 1 > sizeof line) {
        std::printf("Accessing: %.*s\n", shown_path.length(), shown_path.data());
        return;
    }
    std::memcpy(line, ACCESSING_PREFIX.data(), ACCESSING_PREFIX.size());
    std::memcpy(line + ACCESSING_PREFIX.size(), shown_path.data(), shown);
    line[ACCESSING_PREFIX.size() + shown] = '\n';
    std::fwrite(line, 1, ACCESSING_PREFIX.size() + shown + 1, stdout);
}

// A head that has not ended yet holds a byte no head may hold: a zero byte,
// or a line feed without the carriage return before it in a request line
// whose CR LF has not come.
bool partial_head_is_refused(std::string_view bytes, size_t line_end) {
    if (bytes.find('\0') != std::string_view::npos) return true;
    if (line_end == std::string_view::npos) return bytes.find('\n') != std::string_view::npos;
    return false;
}

}  // namespace

namespace parvel {

// Everything between the read and the close: parse, log, dispatch.
void serve_request(const RequestRecord &record) {
    if (!take_request_line(record)) return;
    HeapText path = routed_path_of(record);
    if (!path) {
        std::fprintf(stderr,
                     "[ERROR] handle_client_connection: Could not parse request path. Sending 400 "
                     "Bad Request.\n");
        send_fixed_answer(FIXED_ANSWER_BAD_REQUEST);
        return;
    }
    const RouteQuery query{record.routed_query.data(), record.routed_query.size(), record.routed_has_query};
    // Filled for the handler call only.
    UrlParams params;
    fill_request_params(path.get(), record.routed_path.size(), &query, &params);
    if (const char *fault_line = head_fault_line(record)) {
        std::fputs(fault_line, stderr);
        send_fixed_answer(FIXED_ANSWER_BAD_REQUEST);
        return;
    }
    // Buffered: flushed when the connection ends and whenever the loop is
    // about to wait.
    if (parvel::access_log_writes_accessing_line()) write_accessing_line(record.routed_path);
    dispatch(record.method, query, path.get(), &params);
}

// The head is served once it is whole, or once no more of it can be kept:
// the buffer is full, or what arrived is already refused (a request line
// too long for the parser or one it cannot parse, a byte no head may hold,
// a field whose name ends in a blank). Anything else, a request line cut
// before its CR LF included, waits for the rest.
bool head_is_ready(std::string_view bytes) {
    // A whole head is the common case: decided by one search, with no look
    // at its request line, which serving it parses anyway.
    if (bytes.size() >= REQUEST_BUFFER_SIZE - 1 || bytes.find(HEAD_END) != std::string_view::npos) return true;
    const size_t line_end = bytes.find(LINE_END);
    if (partial_head_is_refused(bytes, line_end)) return true;
    if (line_end == std::string_view::npos) return bytes.size() > REQUEST_LINE_SIZE - 1;
    if (line_end > REQUEST_LINE_SIZE - 1 || !request_line_parses(bytes.data(), line_end)) return true;
    return parvel::field_lines_fault(bytes.substr(line_end + LINE_END.size())) != parvel::HeadFault::None;
}

}  // namespace parvel
