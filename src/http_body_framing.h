// How a request's body is framed: the one reading of its Content-Length and
// Transfer-Encoding fields, made once when the head is parsed and kept in the
// request record. Every reader of the body (the loop's, the blocking one,
// get_body and get_body_status, the CSRF protection's body rule, the keep and
// linger decisions) asks this, never the fields. Internal to the library
// (C++ only).
#ifndef PARVEL_HTTP_BODY_FRAMING_H
#define PARVEL_HTTP_BODY_FRAMING_H

#include "parvel.h"

#include <cstddef>

namespace parvel {

// The largest body get_body accepts.
constexpr size_t REQUEST_BODY_LIMIT = 1048576;

struct RequestRecord;

enum class FramingKind {
    None,     // no Content-Length, no Transfer-Encoding: the body is empty
    Length,   // every Content-Length field agrees on one length within the limit
    Chunked,  // Transfer-Encoding: chunked alone, without Content-Length
    Refused   // the body cannot be read: see FramingRefusal
};

enum class FramingRefusal {
    None,
    HeadNotEnded,         // the head did not end within the first read (malformed)
    LengthHasNoValue,     // malformed
    LengthNegative,       // malformed
    LengthNotDecimal,     // malformed
    LengthOverflow,       // too large: more digits than any size
    LengthsDiffer,        // repeated Content-Length fields differ (malformed)
    LengthBeyondLimit,    // too large: the length is above REQUEST_BODY_LIMIT
    UnsupportedCoding,    // a coding other than chunked alone (malformed)
    LengthBesideCoding    // chunked with Content-Length beside it (malformed)
};

struct BodyFraming {
    FramingKind kind = FramingKind::None;
    FramingRefusal refusal = FramingRefusal::None;
    // Length: the announced length; LengthBeyondLimit: the length refused.
    size_t length = 0;
    // The head ended and has a Content-Length or Transfer-Encoding field.
    bool announced = false;
    // Bytes of the request may still come after what arrived with the head:
    // the head did not end, a coding was named, or some Content-Length field
    // cannot be read or announces more than arrived.
    bool beyond_arrival = false;

    bool refused() const noexcept { return kind == FramingKind::Refused; }
    // What get_body_status tells for the refusal (BODY_STATUS_OK without one).
    BodyStatus cause() const noexcept;
    // The refusal's text, as get_body writes it after "[ERROR] caller: "
    // (without its newline); "" without a refusal.
    void word_refusal(char *text, size_t size) const noexcept;
};

// The framing of a parsed record (its head and the bytes that came with it).
BodyFraming frame_body(const RequestRecord &record) noexcept;

}  // namespace parvel

#endif  // PARVEL_HTTP_BODY_FRAMING_H
