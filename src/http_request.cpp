// Reading the request: method, path, header fields, query and form values, the
// body (read from the connection as its framing asks: Content-Length or
// chunked) and percent-decoding.
//
// Everything is read from the request record, the head parsed once over the
// received bytes (zero bytes included), never from current_request_buffer,
// which ends at the first zero byte. Only the body reader reads from the
// connection, and only when asked.
#include "http_body_reader.h"
#include "time_units.h"
#include "http_chunked.h"
#include "http_multipart.h"
#include "http_request_record.h"
#include "parvel_diagnostics.h"
#include "parvel_internal.h"
#include "parvel_owners.h"
#include "server_send.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

namespace {

// The largest body get_body accepts; a longer Content-Length (or chunked
// data beyond it) is refused before more is read.
constexpr size_t MAX_BODY_BYTES = parvel::REQUEST_BODY_LIMIT;
// Each wait for more body bytes; the same bound as the server's receive
// time-out for a client, so a stalled body costs no more than a stalled
// request.
constexpr int BODY_WAIT_SECONDS = 10;
// The whole body for a caller outside the serving loop, which has no
// connection deadline; inside it the body counts against that deadline.
constexpr int BODY_DEADLINE_SECONDS = 30;
constexpr size_t REFUSAL_TEXT_SIZE = parvel::BODY_REFUSAL_TEXT_SIZE;
// Bytes taken from the connection per read of a chunked body, and the room a
// chunked body read on the loop grows by at least.
constexpr size_t CHUNKED_READ_SIZE = 16384;

constexpr std::string_view CONTENT_TYPE_FIELD = "Content-Type";
constexpr std::string_view EXPECT_FIELD = "Expect";
constexpr std::string_view CONTINUE_EXPECTATION = "100-continue";
// A 1.0 client cannot ask for the interim answer.
constexpr std::string_view VERSION_WITH_EXPECT = "HTTP/1.1";
constexpr std::string_view CONTINUE_ANSWER = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view FORM_MEDIA_TYPE = "application/x-www-form-urlencoded";

constexpr long long NANOSECONDS_PER_SECOND = 1000000000LL;

using parvel::HeapText;

// ---- the received request --------------------------------------------------

using parvel::HeaderField;
using parvel::RequestRecord;

std::optional<std::string_view> first_field_value(const RequestRecord &record, std::string_view name) {
    const HeaderField *field = parvel::first_field(record, name);
    if (field == nullptr) return std::nullopt;
    return parvel::trim_field_blanks(field->value);
}

// ---- results ---------------------------------------------------------------

// Room for a result of size bytes and its terminator, or nullptr after the
// allocation failure's two lines.
char *allocate_result(size_t size, const char *caller) noexcept {
    char *result = static_cast<char *>(std::malloc(size + 1));
    if (result == nullptr) {
        parvel::report_failure_formatted("Failed to allocate memory for the result",
                                         "[ERROR] %s: Allocation failed for the result.\n", caller);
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
// its refusal remembered) until reset_request_readers. status is what
// get_body_status tells: the cause of a refusal, or of the last call's
// failure to allocate.
struct ConnectionBody {
    BodyState state = BodyState::NotRead;
    HeapText bytes;
    size_t length = 0;
    char refusal[REFUSAL_TEXT_SIZE] = {};
    BodyStatus status = BODY_STATUS_OK;
    // A refusal the loop met before the handler ran is told by the first
    // call: its cause, and the line of a failed system call before it.
    bool refusal_untold = false;
    BodyStatus untold_cause = BODY_STATUS_OK;
    char untold_failed_call[REFUSAL_TEXT_SIZE] = {};
    // A multipart form whose body was read but cannot be parsed: its line
    // is written once, the body itself stays for get_body.
    bool form_refusal_told = false;
};
ConnectionBody connection_body;

void write_refusal(const char *caller) noexcept {
    std::fprintf(stderr, "[ERROR] %s: %s\n", caller, connection_body.refusal);
}

// Remembers why the body cannot be had, so a later call answers the same
// without reading again.
void remember_refusal(BodyStatus cause, const char *format, va_list arguments) noexcept {
    std::vsnprintf(connection_body.refusal, sizeof connection_body.refusal, format, arguments);
    connection_body.state = BodyState::Refused;
    connection_body.status = cause;
    connection_body.bytes.reset();
    connection_body.length = 0;
}

// The refusal remembered, and its line written.
[[gnu::format(printf, 3, 4)]] void refuse_body(const char *caller, BodyStatus cause, const char *format,
                                               ...) noexcept {
    va_list arguments;
    va_start(arguments, format);
    remember_refusal(cause, format, arguments);
    va_end(arguments);
    write_refusal(caller);
}

// The refusal of a failed system call: the perror line of its error (kept
// by the caller right after the call, as the refusal's words are made
// before this writes), then the refusal line.
[[gnu::format(printf, 4, 5)]] void refuse_body_after_failure(int failure, const char *perror_text,
                                                             const char *caller, const char *format, ...) noexcept {
    va_list arguments;
    va_start(arguments, format);
    remember_refusal(BODY_STATUS_FAILED, format, arguments);
    va_end(arguments);
    errno = failure;
    parvel::report_failure_formatted(perror_text, "[ERROR] %s: %s\n", caller, connection_body.refusal);
}

void report_body_allocation_failure(const char *caller) noexcept {
    parvel::report_failure_formatted("Failed to allocate memory for the request body",
                                     "[ERROR] %s: Allocation failed for the body.\n", caller);
    // Where nothing has been read yet this is no refusal: only the cause is
    // remembered, until a later call gets the body.
    connection_body.status = BODY_STATUS_FAILED;
}

bool expects_continue(const RequestRecord &record) {
    if (record.version != VERSION_WITH_EXPECT) return false;
    const std::optional<std::string_view> expect = first_field_value(record, EXPECT_FIELD);
    return expect && parvel::field_name_is(*expect, CONTINUE_EXPECTATION);
}

// The client asked to be told before it sends its body; a failed send shows
// later as a body that does not come.
void send_continue_if_expected(const RequestRecord &record) {
    if (expects_continue(record)) send_interim_bytes(CONTINUE_ANSWER.data(), CONTINUE_ANSWER.size());
}

int poll_timeout_ms(long long wait_ns) noexcept {
    return static_cast<int>((wait_ns + NANOSECONDS_PER_MILLISECOND - 1) / NANOSECONDS_PER_MILLISECOND);
}

// The time the body may take. In the serving loop it is the connection's:
// the body must be complete one send time-out before the connection's
// deadline, so the handler's answer still has its time.
struct BodyClock {
    long long deadline_ns;
    int whole_seconds;  // how long the body had, for the refusal text
};

BodyClock body_clock(long long connection_deadline_ns) noexcept {
    const long long now = monotonic_now_ns();
    if (connection_deadline_ns == 0) {
        return {now + BODY_DEADLINE_SECONDS * NANOSECONDS_PER_SECOND, BODY_DEADLINE_SECONDS};
    }
    const long long whole_ns = server_tuning.connection_deadline_ms * NANOSECONDS_PER_MILLISECOND;
    long long reserve_ns = server_tuning.client_timeout_ms * NANOSECONDS_PER_MILLISECOND;
    if (reserve_ns > whole_ns / 2) reserve_ns = whole_ns / 2;
    return {connection_deadline_ns - reserve_ns, static_cast<int>((whole_ns - reserve_ns) / NANOSECONDS_PER_SECOND)};
}

// How far a body got, for the refusal lines: bytes of a known length, or
// the framed bytes of a chunked body.
struct BodyProgress {
    size_t have;
    size_t length;  // 0 for a chunked body, whose length is not known
    bool chunked;
};

// "5 of 10 bytes received", or "5 bytes of chunked body received".
void word_received(const BodyProgress &progress, char *text, size_t size) noexcept {
    if (progress.chunked) {
        std::snprintf(text, size, "%zu bytes of chunked body received", progress.have);
    } else {
        std::snprintf(text, size, "%zu of %zu bytes received", progress.have, progress.length);
    }
}

// "5 of 10 body bytes", or "5 bytes of chunked body".
void word_reached(const BodyProgress &progress, char *text, size_t size) noexcept {
    if (progress.chunked) {
        std::snprintf(text, size, "%zu bytes of chunked body", progress.have);
    } else {
        std::snprintf(text, size, "%zu of %zu body bytes", progress.have, progress.length);
    }
}

// Reads body bytes from the connection with bounded waits, each at most
// the body wait (body_tuning) and all within the body's clock.
class BodyReceiver {
public:
    explicit BodyReceiver(const char *caller) noexcept
        : caller_(caller), clock_(body_clock(parvel::served_request().deadline_ns)) {}

    // Bytes read into buffer (at most room, above 0), or 0 once the body is
    // refused (the refusal then written and remembered).
    size_t receive(char *buffer, size_t room, const BodyProgress &progress) {
        const long long longest_wait_ns = parvel::body_tuning.wait_seconds * NANOSECONDS_PER_SECOND;
        char words[REFUSAL_TEXT_SIZE];
        for (;;) {
            const long long left_ns = clock_.deadline_ns - monotonic_now_ns();
            if (left_ns <= 0) {
                word_received(progress, words, sizeof words);
                refuse_body(caller_, BODY_STATUS_TIMED_OUT, "Body not complete within %d seconds (%s).",
                            clock_.whole_seconds, words);
                return 0;
            }
            const bool deadline_bounds_wait = left_ns <= longest_wait_ns;
            pollfd ready{current_client_socket, POLLIN, 0};
            const int polled = poll(&ready, 1, poll_timeout_ms(deadline_bounds_wait ? left_ns : longest_wait_ns));
            if (polled < 0) {
                if (errno == EINTR) continue;
                const int failure = errno;
                word_received(progress, words, sizeof words);
                refuse_body_after_failure(failure, "poll failed", caller_, "Failed to wait for body bytes (%s).",
                                          words);
                return 0;
            }
            if (polled == 0) {
                if (deadline_bounds_wait) continue;  // the check above words it
                word_received(progress, words, sizeof words);
                refuse_body(caller_, BODY_STATUS_TIMED_OUT, "Client sent no body bytes for %d seconds (%s).",
                            parvel::body_tuning.wait_seconds, words);
                return 0;
            }
            const ssize_t got = recv(current_client_socket, buffer, room, MSG_DONTWAIT);
            if (got > 0) return static_cast<size_t>(got);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            // A reset is the client going away, as a close is; any other
            // error is the system's.
            if (got == 0 || errno == ECONNRESET) {
                word_reached(progress, words, sizeof words);
                refuse_body(caller_, BODY_STATUS_CLIENT_GONE, "Client closed the connection after %s.", words);
                return 0;
            }
            const int failure = errno;
            word_received(progress, words, sizeof words);
            refuse_body_after_failure(failure, "recv failed", caller_, "Failed to read body bytes (%s).", words);
            return 0;
        }
    }

private:
    const char *caller_;
    BodyClock clock_;
};

void keep_body(HeapText bytes, size_t length) noexcept {
    bytes.get()[length] = '\0';
    connection_body.bytes = std::move(bytes);
    connection_body.length = length;
    connection_body.state = BodyState::Kept;
}

// A body of the announced length: what came with the head, then the rest.
bool read_length_body(const RequestRecord &record, size_t length, const char *caller) {
    // Nothing has been read yet, so an allocation failure is not remembered:
    // a later call may try again.
    HeapText bytes(static_cast<char *>(std::malloc(length + 1)));
    if (!bytes) {
        report_body_allocation_failure(caller);
        return false;
    }
    const std::string_view arrived = record.body_start();
    size_t have = std::min(arrived.size(), length);
    if (have > 0) std::memcpy(bytes.get(), arrived.data(), have);
    if (have < length) send_continue_if_expected(record);
    BodyReceiver receiver(caller);
    while (have < length) {
        // Never more than the body: bytes after it are not this request's.
        const size_t got = receiver.receive(bytes.get() + have, length - have, {have, length, false});
        if (got == 0) return false;
        have += got;
    }
    keep_body(std::move(bytes), length);
    return true;
}

// Room for decoded bytes: decoding never lengthens, so what is fed fits
// when the buffer holds as many more bytes as are fed (up to the limit).
bool reserve_decoded(HeapText &bytes, size_t &capacity, size_t needed, const char *caller) {
    if (needed <= capacity) return true;
    void *grown = std::realloc(bytes.get(), needed + 1);
    if (grown == nullptr) {
        report_body_allocation_failure(caller);
        refuse_body(caller, BODY_STATUS_FAILED, "Allocation failed for the chunked body.");
        return false;
    }
    (void)bytes.release();
    bytes.reset(static_cast<char *>(grown));
    capacity = needed;
    return true;
}

bool feed_chunked(parvel::ChunkedDecoder &decoder, std::string_view input, HeapText &bytes, size_t &capacity,
                  size_t &length, const char *caller) {
    if (!reserve_decoded(bytes, capacity, std::min(length + input.size(), MAX_BODY_BYTES), caller)) return false;
    decoder.feed(input, bytes.get(), &length);
    switch (decoder.status()) {
    case parvel::ChunkedStatus::Malformed:
        refuse_body(caller, BODY_STATUS_MALFORMED, "%s", decoder.problem());
        return false;
    case parvel::ChunkedStatus::TooLarge:
        refuse_body(caller, BODY_STATUS_TOO_LARGE, "%s", decoder.problem());
        return false;
    case parvel::ChunkedStatus::NeedMore:
    case parvel::ChunkedStatus::Done:
        break;
    }
    return true;
}

// A chunked body, decoded within the body limit; trailer fields are dropped.
bool read_chunked_body(const RequestRecord &record, const char *caller) {
    parvel::ChunkedDecoder decoder(MAX_BODY_BYTES);
    HeapText bytes(static_cast<char *>(std::malloc(1)));
    if (!bytes) {
        report_body_allocation_failure(caller);
        return false;
    }
    size_t capacity = 0;
    size_t length = 0;
    size_t framed = record.body_start().size();
    if (!feed_chunked(decoder, record.body_start(), bytes, capacity, length, caller)) return false;
    if (decoder.status() == parvel::ChunkedStatus::NeedMore) send_continue_if_expected(record);
    BodyReceiver receiver(caller);
    char chunk[CHUNKED_READ_SIZE];
    while (decoder.status() == parvel::ChunkedStatus::NeedMore) {
        const size_t got = receiver.receive(chunk, sizeof chunk, {framed, 0, true});
        if (got == 0) return false;
        framed += got;
        if (!feed_chunked(decoder, {chunk, got}, bytes, capacity, length, caller)) return false;
    }
    keep_body(std::move(bytes), length);
    return true;
}

std::string_view kept_body() noexcept {
    // The body is there; whatever a call fails at now is its own cause.
    connection_body.status = BODY_STATUS_OK;
    return {connection_body.bytes.get(), connection_body.length};
}

// The connection's body, read on the first call and kept; nullopt when there
// is no request (silently) or the body is refused (with one line per request:
// the first call writes it, later ones only answer the same).
std::optional<std::string_view> read_body(const char *caller) {
    const RequestRecord *record = parvel::current_request();
    if (record == nullptr) return std::nullopt;
    if (connection_body.state == BodyState::Kept) return kept_body();
    if (connection_body.state == BodyState::Refused) {
        // The loop's refusal is written by the first call that meets it.
        if (connection_body.refusal_untold) {
            connection_body.refusal_untold = false;
            connection_body.status = connection_body.untold_cause;
            std::fputs(connection_body.untold_failed_call, stderr);
            write_refusal(caller);
        }
        return std::nullopt;
    }
    const parvel::BodyFraming &framing = record->framing;
    bool read = false;
    switch (framing.kind) {
    case parvel::FramingKind::Refused: {
        char words[REFUSAL_TEXT_SIZE];
        framing.word_refusal(words, sizeof words);
        refuse_body(caller, framing.cause(), "%s", words);
        return std::nullopt;
    }
    case parvel::FramingKind::Chunked:
        read = read_chunked_body(*record, caller);
        break;
    case parvel::FramingKind::None:
    case parvel::FramingKind::Length:
        read = read_length_body(*record, framing.length, caller);
        break;
    }
    if (!read) return std::nullopt;
    return kept_body();
}

enum class FormKind { None, UrlEncoded, Multipart };

// The body is a form when the first Content-Type field's media type (before
// any parameter) is one of the form types, in any case.
FormKind form_kind(const RequestRecord &record) {
    const std::optional<std::string_view> type = first_field_value(record, CONTENT_TYPE_FIELD);
    if (!type) return FormKind::None;
    if (parvel::is_multipart_form(*type)) return FormKind::Multipart;
    const bool urlencoded =
        parvel::field_name_is(parvel::trim_field_blanks(type->substr(0, type->find(';'))), FORM_MEDIA_TYPE);
    return urlencoded ? FormKind::UrlEncoded : FormKind::None;
}

// The part of a multipart body, or nullopt when there is none or the form is
// refused (its line written by the request's first call that meets it).
std::optional<parvel::MultipartPart> find_form_part(const RequestRecord &record, std::string_view body,
                                                    std::string_view name, parvel::PartKind kind,
                                                    const char *caller) {
    const std::string_view type = first_field_value(record, CONTENT_TYPE_FIELD).value_or(std::string_view{});
    const parvel::MultipartLookup lookup = parvel::find_multipart_part(type, body, name, kind);
    if (lookup.fault == nullptr) return lookup.part;
    connection_body.status = BODY_STATUS_MALFORMED;
    if (!connection_body.form_refusal_told) {
        connection_body.form_refusal_told = true;
        std::fprintf(stderr, "[ERROR] %s: Refused a multipart body: %s\n", caller, lookup.fault);
    }
    return std::nullopt;
}

// Whether the client may still be sending bytes of this request that nobody
// read: the head did not end within the buffer, or a body was announced
// beyond what arrived and was not read whole.
bool body_left_unread(const RequestRecord &record) {
    if (connection_body.state == BodyState::Kept) return false;
    if (connection_body.state == BodyState::Refused) return true;
    return record.framing.beyond_arrival;
}

}  // namespace

// ---- the body the loop reads -------------------------------------------------

namespace parvel {

BodyTuning body_tuning = {BODY_WAIT_SECONDS};

std::optional<size_t> request_length_within(const RequestRecord &record) noexcept {
    const BodyFraming &framing = record.framing;
    if (framing.kind == FramingKind::None) return record.body_offset;
    if (framing.kind == FramingKind::Length && !framing.beyond_arrival) return record.body_offset + framing.length;
    return std::nullopt;
}

LoopBody *LoopBody::plan(const RequestRecord &record, long long connection_deadline_ns) noexcept {
    // Any other request is answered by get_body at once: a refusal, or the
    // bytes that came with the head.
    const BodyFraming &framing = record.framing;
    const size_t arrived = record.body_start().size();
    const bool chunked = framing.kind == FramingKind::Chunked;
    if (!chunked && (framing.kind != FramingKind::Length || framing.length <= arrived)) return nullptr;
    return new (std::nothrow) LoopBody(chunked, chunked ? 0 : framing.length, record.body_offset, arrived,
                                       expects_continue(record), connection_deadline_ns);
}

LoopBody::LoopBody(bool chunked, size_t length, size_t arrived_offset, size_t arrived_length, bool wants_continue,
                   long long connection_deadline_ns) noexcept
    : chunked_(chunked), length_(length), arrived_offset_(arrived_offset), arrived_length_(arrived_length),
      wants_continue_(wants_continue) {
    const BodyClock clock = body_clock(connection_deadline_ns);
    deadline_ns_ = clock.deadline_ns;
    whole_seconds_ = clock.whole_seconds;
}

LoopBody::~LoopBody() {
    if (capacity_ > 0) release_held_bytes(capacity_);
}

// Room for capacity bytes at least: twice the room it had where the budget
// allows (at most the body's own limit), so a body grows in few steps.
bool LoopBody::reserve(size_t needed) noexcept {
    if (needed <= capacity_) return true;
    const size_t most = (chunked_ ? MAX_BODY_BYTES : length_) + 1;
    const size_t doubled = std::min(std::max(needed, capacity_ * 2), most);
    if (doubled > needed && grow(doubled)) return true;
    return grow(needed);
}

bool LoopBody::grow(size_t capacity) noexcept {
    if (!reserve_held_bytes(capacity - capacity_)) return false;
    void *grown = std::realloc(bytes_.get(), capacity);
    if (grown == nullptr) {
        release_held_bytes(capacity - capacity_);
        return false;
    }
    (void)bytes_.release();
    bytes_.reset(static_cast<char *>(grown));
    capacity_ = capacity;
    return true;
}

LoopBody::Progress LoopBody::resume(int fd, const char *head) noexcept {
    if (!begun_) return begin(fd, head);
    return receive(fd);
}

LoopBody::Progress LoopBody::begin(int fd, const char *head) noexcept {
    // A body of known length takes all its room before it reads a byte, so
    // bodies that wait for room never hold part of it (two halves read would
    // wait for each other); the pages of the room are the system's only as
    // the bytes arrive. A chunked body takes room for what came with the head
    // and one read more, and grows as its data does; decoding never lengthens.
    const size_t first = chunked_ ? std::min(arrived_length_ + CHUNKED_READ_SIZE, MAX_BODY_BYTES) : length_;
    if (!reserve(first + 1)) return progress_ = Progress::WaitingForRoom;
    begun_ = true;
    last_byte_ns_ = monotonic_now_ns();
    const std::string_view arrived(head + arrived_offset_, arrived_length_);
    if (chunked_) {
        framed_ = arrived.size();
        if (!feed(arrived)) return progress_;
        if (decoder_.status() == ChunkedStatus::Done) return progress_ = Progress::Complete;
    } else {
        std::memcpy(bytes_.get(), arrived.data(), arrived.size());
        have_ = arrived.size();
    }
    // The client asked to be told before it sends its body; a failed send
    // shows later as a body that does not come.
    if (wants_continue_) send_interim_without_waiting(fd, CONTINUE_ANSWER);
    return receive(fd);
}

LoopBody::Progress LoopBody::receive(int fd) noexcept {
    if (progress_ == Progress::Complete || progress_ == Progress::Refused) return progress_;
    progress_ = Progress::Reading;
    return chunked_ ? receive_chunked(fd) : receive_length(fd);
}

LoopBody::Progress LoopBody::receive_length(int fd) noexcept {
    while (have_ < length_) {
        // Never more than the body: bytes after it are not this request's.
        const ssize_t got = recv(fd, bytes_.get() + have_, length_ - have_, MSG_DONTWAIT);
        if (got > 0) {
            have_ += static_cast<size_t>(got);
            last_byte_ns_ = monotonic_now_ns();
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return progress_ = Progress::Reading;
        return got == 0 || errno == ECONNRESET ? closed() : failed_read();
    }
    return progress_ = Progress::Complete;
}

LoopBody::Progress LoopBody::receive_chunked(int fd) noexcept {
    char chunk[CHUNKED_READ_SIZE];
    while (decoder_.status() == ChunkedStatus::NeedMore) {
        if (!reserve(std::min(have_ + sizeof chunk, MAX_BODY_BYTES) + 1)) return progress_ = Progress::WaitingForRoom;
        const ssize_t got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            framed_ += static_cast<size_t>(got);
            last_byte_ns_ = monotonic_now_ns();
            if (!feed({chunk, static_cast<size_t>(got)})) return progress_;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return progress_ = Progress::Reading;
        return got == 0 || errno == ECONNRESET ? closed() : failed_read();
    }
    return progress_ = Progress::Complete;
}

// False once the framing is refused (progress_ then says so).
bool LoopBody::feed(std::string_view input) noexcept {
    const size_t consumed = decoder_.feed(input, bytes_.get(), &have_);
    if (decoder_.status() == ChunkedStatus::Done && consumed < input.size()) {
        const std::string_view rest = input.substr(consumed);
        leftover_.reset(static_cast<char *>(std::malloc(rest.size())));
        if (leftover_) {
            std::memcpy(leftover_.get(), rest.data(), rest.size());
            leftover_length_ = rest.size();
        } else {
            leftover_lost_ = true;
        }
    }
    switch (decoder_.status()) {
    case ChunkedStatus::Malformed:
        refuse(BODY_STATUS_MALFORMED, "%s", decoder_.problem());
        return false;
    case ChunkedStatus::TooLarge:
        refuse(BODY_STATUS_TOO_LARGE, "%s", decoder_.problem());
        return false;
    case ChunkedStatus::NeedMore:
    case ChunkedStatus::Done:
        break;
    }
    return true;
}

void LoopBody::word_progress(bool reached, char *text, size_t size) const noexcept {
    const BodyProgress progress{chunked_ ? framed_ : have_, length_, chunked_};
    if (reached) {
        word_reached(progress, text, size);
    } else {
        word_received(progress, text, size);
    }
}

// A reset is the client going away, as a close is: no line of a failed call.
LoopBody::Progress LoopBody::closed() noexcept {
    client_gone_ = true;
    char words[REFUSAL_TEXT_SIZE];
    word_progress(true, words, sizeof words);
    return refuse(BODY_STATUS_CLIENT_GONE, "Client closed the connection after %s.", words);
}

LoopBody::Progress LoopBody::failed_read() noexcept {
    std::snprintf(failed_call_, sizeof failed_call_, "recv failed: %s\n", std::strerror(errno));
    char words[REFUSAL_TEXT_SIZE];
    word_progress(false, words, sizeof words);
    return refuse(BODY_STATUS_FAILED, "Failed to read body bytes (%s).", words);
}

LoopBody::Progress LoopBody::refuse(BodyStatus cause, const char *format, ...) noexcept {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(refusal_, sizeof refusal_, format, arguments);
    va_end(arguments);
    cause_ = cause;
    bytes_.reset();
    if (capacity_ > 0) release_held_bytes(capacity_);
    capacity_ = have_ = 0;
    return progress_ = Progress::Refused;
}

void LoopBody::expire(long long now_ns) noexcept {
    char words[REFUSAL_TEXT_SIZE];
    word_progress(false, words, sizeof words);
    if (now_ns >= deadline_ns_ || !begun_ || progress_ == Progress::WaitingForRoom) {
        refuse(BODY_STATUS_TIMED_OUT, "Body not complete within %d seconds (%s).", whole_seconds_, words);
    } else {
        refuse(BODY_STATUS_TIMED_OUT, "Client sent no body bytes for %d seconds (%s).", body_tuning.wait_seconds,
               words);
    }
}

long long LoopBody::expires_ns() const noexcept {
    if (!begun_ || progress_ == Progress::WaitingForRoom) return deadline_ns_;
    return std::min(deadline_ns_, last_byte_ns_ + body_tuning.wait_seconds * NANOSECONDS_PER_SECOND);
}

void LoopBody::hand_to_readers() noexcept {
    if (progress_ == Progress::Complete) {
        // The memory goes with the request now, released when it ends.
        release_held_bytes(capacity_);
        capacity_ = 0;
        keep_body(std::move(bytes_), have_);
        return;
    }
    if (progress_ != Progress::Refused) return;
    connection_body.state = BodyState::Refused;
    std::memcpy(connection_body.refusal, refusal_, sizeof refusal_);
    connection_body.refusal_untold = true;
    connection_body.untold_cause = cause_;
    std::memcpy(connection_body.untold_failed_call, failed_call_, sizeof failed_call_);
}

}  // namespace parvel

namespace {
}  // namespace

extern "C" {

char *get_request_method(void) {
    const RequestRecord *record = parvel::current_request();
    if (record == nullptr || record->method.empty()) return nullptr;
    return copy_result(record->method, "get_request_method");
}

char *get_header(const char *name) {
    if (name == nullptr) return nullptr;
    const RequestRecord *record = parvel::current_request();
    if (record == nullptr) return nullptr;
    const std::optional<std::string_view> value = first_field_value(*record, name);
    if (!value) return nullptr;
    return copy_result(*value, "get_header");
}

char *get_query_value(const char *name) {
    if (name == nullptr) return nullptr;
    const RequestRecord *record = parvel::current_request();
    if (record == nullptr || !record->has_query) return nullptr;
    const std::optional<std::string_view> value = find_pair_value(record->query, name);
    if (!value) return nullptr;
    return decode_result(*value, PlusSign::IsSpace, "get_query_value");
}

char *get_body(size_t *length) {
    if (length != nullptr) *length = 0;
    const std::optional<std::string_view> body = read_body("get_body");
    if (!body) return nullptr;
    char *copy = copy_result(*body, "get_body");
    if (copy == nullptr) {
        connection_body.status = BODY_STATUS_FAILED;
        return nullptr;
    }
    if (length != nullptr) *length = body->size();
    return copy;
}

char *get_form_value(const char *name) {
    if (name == nullptr) return nullptr;
    const RequestRecord *record = parvel::current_request();
    if (record == nullptr) return nullptr;
    const FormKind kind = form_kind(*record);
    if (kind == FormKind::None) return nullptr;
    const std::optional<std::string_view> body = read_body("get_form_value");
    if (!body) return nullptr;
    char *result = nullptr;
    if (kind == FormKind::Multipart) {
        const std::optional<parvel::MultipartPart> part =
            find_form_part(*record, *body, name, parvel::PartKind::Field, "get_form_value");
        if (!part) return nullptr;
        result = copy_result(part->data, "get_form_value");
    } else {
        const std::optional<std::string_view> value = find_pair_value(*body, name);
        if (!value) return nullptr;
        result = decode_result(*value, PlusSign::IsSpace, "get_form_value");
    }
    if (result == nullptr) connection_body.status = BODY_STATUS_FAILED;
    return result;
}

FormFile *get_form_file(const char *name) {
    if (name == nullptr) return nullptr;
    const RequestRecord *record = parvel::current_request();
    if (record == nullptr || form_kind(*record) != FormKind::Multipart) return nullptr;
    const std::optional<std::string_view> body = read_body("get_form_file");
    if (!body) return nullptr;
    const std::optional<parvel::MultipartPart> part =
        find_form_part(*record, *body, name, parvel::PartKind::File, "get_form_file");
    if (!part) return nullptr;
    FormFile *file = parvel::copy_form_file(*part, "get_form_file");
    if (file == nullptr) connection_body.status = BODY_STATUS_FAILED;
    return file;
}

BodyStatus get_body_status(void) { return connection_body.status; }

char *url_decode(const char *text) {
    if (text == nullptr) return nullptr;
    return decode_result(text, PlusSign::Stays, "url_decode");
}

char *get_request_path(void) {
    const RequestRecord *record = parvel::current_request();
    if (record == nullptr || !record->has_line) return nullptr;
    return decode_result(record->routed_path, PlusSign::Stays, "get_request_path");
}

void url_decode_into_field(const char *text, size_t length, char *field, size_t field_size) {
    const std::string_view source(text, length);
    size_t position = 0;
    size_t written = 0;
    while (position < source.size() && written + 1 < field_size) {
        field[written++] = decode_next(source, position, PlusSign::Stays);
    }
    field[written] = '\0';
}

BodyStatus settle_request_body(const char *caller) {
    (void)read_body(caller);
    return connection_body.status;
}

bool read_request_body(const char **bytes, size_t *length) {
    if (connection_body.state != BodyState::Kept) return false;
    *bytes = connection_body.bytes.get();
    *length = connection_body.length;
    return true;
}

bool request_leaves_unread_bytes(void) {
    const RequestRecord *record = parvel::current_request();
    return record != nullptr && body_left_unread(*record);
}

void reset_request_readers(void) {
    connection_body.bytes.reset();
    connection_body.length = 0;
    connection_body.state = BodyState::NotRead;
    connection_body.refusal[0] = '\0';
    connection_body.status = BODY_STATUS_OK;
    connection_body.refusal_untold = false;
    connection_body.untold_failed_call[0] = '\0';
    connection_body.form_refusal_told = false;
}

}  // extern "C"
