// Error pages: the application's handlers for the answers the library makes
// itself, by status, and the fixed answers they fall back on.
#include "error_pages.h"

#include "http_request_record.h"
#include "http_response_headers.h"
#include "parvel_diagnostics.h"
#include "parvel_internal.h"
#include "server_send.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

constexpr int STATUS_BAD_REQUEST = 400;
constexpr int STATUS_FORBIDDEN = 403;
constexpr int STATUS_NOT_FOUND = 404;
constexpr int STATUS_METHOD_NOT_ALLOWED = 405;
constexpr int STATUS_CONTENT_TOO_LARGE = 413;
constexpr int STATUS_SERVER_ERROR = 500;

// The statuses that have an error page, in the order of the handler slots.
constexpr int ERROR_PAGE_STATUSES[] = {STATUS_BAD_REQUEST,       STATUS_FORBIDDEN,         STATUS_NOT_FOUND,
                                       STATUS_METHOD_NOT_ALLOWED, STATUS_CONTENT_TOO_LARGE, STATUS_SERVER_ERROR};
constexpr size_t ERROR_PAGE_COUNT = std::size(ERROR_PAGE_STATUSES);

constexpr std::string_view ALLOW_FIELD = "Allow";

HandlerFunc error_handlers[ERROR_PAGE_COUNT] = {};
// Set while the dispatcher answers; see set_library_answer_params.
UrlParams *library_answer_params = nullptr;
// The Allow value while the handler for 405 runs.
const char *allowed_methods = nullptr;

// The handler slot of status, or -1 when it has no error page.
int slot_of(int status) noexcept {
    for (size_t i = 0; i < ERROR_PAGE_COUNT; ++i) {
        if (ERROR_PAGE_STATUSES[i] == status) return static_cast<int>(i);
    }
    return -1;
}

// Calls the handler registered for status while the dispatcher answers;
// true when it sent an answer. It runs as application code: the answers of
// the library that it causes are fixed ones.
bool handler_answered(int status) {
    const int slot = slot_of(status);
    UrlParams *params = library_answer_params;
    if (slot < 0 || params == nullptr || error_handlers[slot] == nullptr) return false;
    library_answer_params = nullptr;
    parvel::served_request().answer_started = false;
    {
        const parvel::ApplicationCodeScope application;
        error_handlers[slot](params);
    }
    library_answer_params = params;
    return parvel::served_request().answer_started;
}

FixedAnswer fixed_answer_of(int status) noexcept {
    switch (status) {
    case STATUS_BAD_REQUEST:
        return FIXED_ANSWER_BAD_REQUEST;
    case STATUS_FORBIDDEN:
        return FIXED_ANSWER_FORBIDDEN;
    case STATUS_NOT_FOUND:
        return FIXED_ANSWER_NOT_FOUND;
    case STATUS_CONTENT_TOO_LARGE:
        return FIXED_ANSWER_CONTENT_TOO_LARGE;
    default:
        return FIXED_ANSWER_SERVER_ERROR;
    }
}

}  // namespace

extern "C" {

UrlParams *set_library_answer_params(UrlParams *params) {
    UrlParams *previous = library_answer_params;
    library_answer_params = params;
    return previous;
}

void send_error_page(int status) {
    if (handler_answered(status)) return;
    send_fixed_answer(fixed_answer_of(status));
}

void send_method_not_allowed_page(const char *allow) {
    // A longer value (dozens of methods on one pattern) would be refused by
    // the queue with a line; the handler still has it whole.
    if (library_answer_params != nullptr && error_handlers[slot_of(STATUS_METHOD_NOT_ALLOWED)] != nullptr &&
        std::strlen(allow) <= parvel::MAX_RESPONSE_HEADER_VALUE_LENGTH) {
        add_response_header(ALLOW_FIELD.data(), allow);
    }
    allowed_methods = allow;
    const bool answered = handler_answered(STATUS_METHOD_NOT_ALLOWED);
    allowed_methods = nullptr;
    if (!answered) send_method_not_allowed(allow);
}

void set_error_handler(int status, HandlerFunc callback) {
    const int slot = slot_of(status);
    if (slot < 0) {
        std::fprintf(stderr,
                     "[ERROR] set_error_handler: Refused status %d: error handlers are for 400, 403, 404, 405, 413 "
                     "and 500.\n",
                     status);
        return;
    }
    error_handlers[slot] = callback;
}

void set_not_found_handler(HandlerFunc callback) { set_error_handler(STATUS_NOT_FOUND, callback); }

char *get_allowed_methods(void) {
    if (allowed_methods == nullptr) return nullptr;
    char *copy = strdup(allowed_methods);
    if (copy == nullptr) {
        parvel::report_failure("Failed to allocate memory for the result",
                               "[ERROR] get_allowed_methods: Allocation failed for the result.\n");
    }
    return copy;
}

}  // extern "C"
