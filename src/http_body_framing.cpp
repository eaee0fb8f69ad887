// The framing of a request's body, read once from its head. Of
// Transfer-Encoding's codings only chunked alone, in one field, is read. A
// chunked request with Content-Length beside it is framed two ways, each read
// by some other server or proxy on its path: it is read neither way, so no
// bytes of its body become a request. Every Content-Length field must be a
// plain decimal number, and all of them the same number.
#include "http_body_framing.h"

#include "http_request_record.h"

#include <cstdint>
#include <iterator>
#include <cstdio>
#include <string_view>

namespace parvel {
namespace {

constexpr std::string_view CONTENT_LENGTH_FIELD = "Content-Length";
constexpr std::string_view TRANSFER_ENCODING_FIELD = "Transfer-Encoding";
constexpr std::string_view CHUNKED_CODING = "chunked";

struct RefusalWords {
    FramingRefusal refusal;
    BodyStatus cause;
    const char *text;  // nullptr for the two that carry a number (see word_refusal)
};

constexpr RefusalWords REFUSAL_WORDS[] = {
    {FramingRefusal::None, BODY_STATUS_OK, ""},
    {FramingRefusal::HeadNotEnded, BODY_STATUS_MALFORMED, nullptr},
    {FramingRefusal::LengthHasNoValue, BODY_STATUS_MALFORMED, "Content-Length has no value."},
    {FramingRefusal::LengthNegative, BODY_STATUS_MALFORMED, "Content-Length is negative."},
    {FramingRefusal::LengthNotDecimal, BODY_STATUS_MALFORMED, "Content-Length is not a decimal number."},
    // A well-formed number, only larger than any body that is accepted.
    {FramingRefusal::LengthOverflow, BODY_STATUS_TOO_LARGE, "Content-Length is too large (overflow)."},
    {FramingRefusal::LengthsDiffer, BODY_STATUS_MALFORMED, "Repeated Content-Length fields differ."},
    {FramingRefusal::LengthBeyondLimit, BODY_STATUS_TOO_LARGE, nullptr},
    {FramingRefusal::UnsupportedCoding, BODY_STATUS_MALFORMED,
     "Transfer-Encoding is not supported (only chunked bodies are read)."},
    {FramingRefusal::LengthBesideCoding, BODY_STATUS_MALFORMED,
     "Content-Length and Transfer-Encoding are both present (the body is read neither way)."},
};

constexpr bool words_in_order() noexcept {
    for (size_t i = 0; i < std::size(REFUSAL_WORDS); ++i) {
        if (REFUSAL_WORDS[i].refusal != static_cast<FramingRefusal>(i)) return false;
    }
    return true;
}
static_assert(words_in_order(), "REFUSAL_WORDS is indexed by FramingRefusal");

constexpr const RefusalWords &words_of(FramingRefusal refusal) noexcept {
    return REFUSAL_WORDS[static_cast<size_t>(refusal)];
}

// The value of a Content-Length field, or the refusal it makes.
FramingRefusal parse_content_length(std::string_view text, size_t &value) noexcept {
    if (text.empty()) return FramingRefusal::LengthHasNoValue;
    if (text.front() == '-') return FramingRefusal::LengthNegative;
    size_t parsed = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return FramingRefusal::LengthNotDecimal;
        const auto digit = static_cast<size_t>(c - '0');
        if (parsed > (SIZE_MAX - digit) / 10) return FramingRefusal::LengthOverflow;
        parsed = parsed * 10 + digit;
    }
    value = parsed;
    return FramingRefusal::None;
}

void refuse(BodyFraming &framing, FramingRefusal refusal) noexcept {
    framing.kind = FramingKind::Refused;
    framing.refusal = refusal;
}

// Transfer-Encoding named: whatever the lengths say, the rest of the request
// is not known from the head.
void frame_coded(BodyFraming &framing, size_t codings, bool chunked, bool has_length) noexcept {
    framing.beyond_arrival = true;
    if (codings != 1 || !chunked) {
        refuse(framing, FramingRefusal::UnsupportedCoding);
    } else if (has_length) {
        refuse(framing, FramingRefusal::LengthBesideCoding);
    } else {
        framing.kind = FramingKind::Chunked;
    }
}

// The Content-Length fields in order: the first fault (or the first length
// that differs from those before it) is the refusal; every field counts for
// whether more than arrived is announced.
void frame_lengths(BodyFraming &framing, const RequestRecord &record) noexcept {
    const size_t arrived = record.body_start().size();
    FramingRefusal refusal = FramingRefusal::None;
    bool seen = false;
    size_t agreed = 0;
    for (size_t i = 0; i < record.field_count; ++i) {
        if (!field_name_is(record.fields[i].name, CONTENT_LENGTH_FIELD)) continue;
        size_t value = 0;
        const FramingRefusal fault = parse_content_length(trim_field_blanks(record.fields[i].value), value);
        if (fault != FramingRefusal::None) {
            // A length that cannot be read may announce anything.
            framing.beyond_arrival = true;
            if (refusal == FramingRefusal::None) refusal = fault;
            continue;
        }
        if (value > arrived) framing.beyond_arrival = true;
        if (seen && value != agreed && refusal == FramingRefusal::None) refusal = FramingRefusal::LengthsDiffer;
        if (!seen) agreed = value;
        seen = true;
    }
    framing.length = agreed;
    if (refusal == FramingRefusal::None && agreed > REQUEST_BODY_LIMIT) refusal = FramingRefusal::LengthBeyondLimit;
    if (refusal != FramingRefusal::None) {
        refuse(framing, refusal);
    } else {
        framing.kind = FramingKind::Length;
    }
}

}  // namespace

BodyStatus BodyFraming::cause() const noexcept { return words_of(refusal).cause; }

void BodyFraming::word_refusal(char *text, size_t size) const noexcept {
    if (refusal == FramingRefusal::HeadNotEnded) {
        std::snprintf(text, size, "The header block does not end within the first read (%d bytes at most).",
                      REQUEST_BUFFER_SIZE - 1);
    } else if (refusal == FramingRefusal::LengthBeyondLimit) {
        std::snprintf(text, size, "Body of %zu bytes exceeds the limit of %zu bytes.", length, REQUEST_BODY_LIMIT);
    } else {
        std::snprintf(text, size, "%s", words_of(refusal).text);
    }
}

BodyFraming frame_body(const RequestRecord &record) noexcept {
    BodyFraming framing;
    // Fields beyond the request buffer could say anything about the body.
    if (!record.head_complete) {
        framing.beyond_arrival = true;
        refuse(framing, FramingRefusal::HeadNotEnded);
        return framing;
    }
    size_t codings = 0;
    bool chunked = false;
    for (size_t i = 0; i < record.field_count; ++i) {
        if (!field_name_is(record.fields[i].name, TRANSFER_ENCODING_FIELD)) continue;
        ++codings;
        chunked = field_name_is(trim_field_blanks(record.fields[i].value), CHUNKED_CODING);
    }
    const bool has_length = first_field(record, CONTENT_LENGTH_FIELD) != nullptr;
    framing.announced = codings > 0 || has_length;
    if (codings > 0) {
        frame_coded(framing, codings, chunked, has_length);
    } else if (has_length) {
        frame_lengths(framing, record);
    }
    return framing;
}

}  // namespace parvel
