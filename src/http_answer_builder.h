// The one builder of answer headers and the one step that sends an answer.
// Every answer of the library is built here: the senders of the handlers,
// the static-file header and the fixed answers of the server. Each caller
// writes the parts in its own order, which is part of its answer's bytes.
// Internal to the library (C++ only).
#ifndef PARVEL_HTTP_ANSWER_BUILDER_H
#define PARVEL_HTTP_ANSWER_BUILDER_H

#include "bounded_text.h"
#include "server_send.h"

#include <cstddef>
#include <string_view>

namespace parvel {

// Header text in a bounded buffer: a part that does not fit is cut at the
// bound, and the parts after it add nothing.
class AnswerHeader {
public:
    AnswerHeader(char *buffer, size_t size) noexcept : text_(buffer, size) {}

    // "HTTP/1.1 <code> <reason>": code must be one of the status table.
    void status_line(int code) noexcept;
    // Inline, so that the constant names and values of most answers are
    // copied without a call.
    void field(std::string_view name, std::string_view value) noexcept {
        text_.append(name);
        text_.append(": ");
        text_.append(value);
        text_.append("\r\n");
    }
    void content_length(unsigned long long length) noexcept;
    // The Set-Cookie lines of the queued cookies, at most 4095 characters,
    // then the session's line when it has one to send.
    void cookie_block() noexcept;
    // Whole lines built elsewhere, each ended by CR LF.
    void lines(std::string_view built) noexcept { text_.append(built); }
    // The fields queued with add_response_header, right after the cookie
    // lines where an answer has them; at most
    // MAX_RESPONSE_HEADER_BLOCK_LENGTH characters.
    // A field the answer writes itself (left_out, any case) stays out.
    void response_header_lines(std::string_view left_out = {}) noexcept;
    // "Connection: close", or "Connection: keep-alive" for the first answer
    // of a request that may keep its connection when this header carries
    // Content-Length; any other answer vetoes keeping it.
    void connection_close() noexcept;
    // "Connection: close" whatever the request asked: the fixed 400, 403
    // and 500 end their connection, and say so.
    void connection_close_always() noexcept;
    // The empty line that ends the header.
    void end() noexcept { text_.append("\r\n"); }

    std::string_view text() const noexcept { return text_.text(); }
    // The code its status line was given (0 before status_line), which the
    // access log records.
    int status() const noexcept { return status_; }

private:
    BoundedText text_;
    int status_ = 0;
    bool framed_ = false;  // carries Content-Length
};

// What follows a header: length bytes (the Content-Length a GET is told),
// sent by send(source), which returns false with errno set when a send
// failed. A body in memory needs no sender of its own (see send_answer).
struct AnswerBody {
    size_t length;
    bool (*send)(const void *source) noexcept;
    const void *source;
};

enum class AnswerSendResult { Sent, HeaderFailed, BodyFailed };

// What a failed send of the header and of the body writes, for a sender
// whose answer may go out after it has returned (the loop drains it).
struct AnswerReports {
    SendFailureReport header;
    SendFailureReport body;
};

// The send step of every answer: the header, then the body, except for a
// HEAD request, whose answer is the header of the GET answer alone. On a
// failure errno tells why. The first answer of a request whose header went
// out is remembered for the access log: its status and the body bytes sent.
// Writes the lines of a failed send (nothing for a sent answer) and tells
// whether the answer was sent.
bool sent_or_reported(AnswerSendResult result, const AnswerReports &reports) noexcept;

// A failure while the send call runs is told by the result and written by
// the caller (see sent_or_reported); reports (nullptr: none) are written for a failure of bytes
// that were kept to be sent later.
AnswerSendResult send_answer(const AnswerHeader &header, const AnswerBody &body,
                             const AnswerReports *reports = nullptr) noexcept;
AnswerSendResult send_answer(const AnswerHeader &header, std::string_view body = {},
                             const AnswerReports *reports = nullptr) noexcept;

}  // namespace parvel

#endif  // PARVEL_HTTP_ANSWER_BUILDER_H
