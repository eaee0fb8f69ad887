// A request body read by the serving loop before the handler runs: read
// without blocking as its bytes arrive, into a buffer of its own, within the
// body limit, the budget of held bytes and the connection's time. The
// handler then finds it whole in get_body, or finds the refusal get_body
// would have met, with the same lines. Internal to the library (C++ only).
#ifndef PARVEL_HTTP_BODY_READER_H
#define PARVEL_HTTP_BODY_READER_H

#include "http_body_framing.h"
#include "http_chunked.h"
#include "http_request_record.h"
#include "parvel_owners.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace parvel {

// The longest wait for more bytes of a body, in seconds (10): a named
// constant of the request module; a test may lower it before parvel_run.
struct BodyTuning {
    int wait_seconds;
};
extern BodyTuning body_tuning;

// Room for one remembered refusal text (the longest is under 130 characters)
// and for the line of a failed system call that came before it.
constexpr size_t BODY_REFUSAL_TEXT_SIZE = 160;

// How many of the record's bytes are the request's, its body included, when
// its body is among them whole or it has none; nullopt when the rest of the
// request is not there or its framing is refused.
std::optional<size_t> request_length_within(const RequestRecord &record) noexcept;

class LoopBody {
public:
    enum class Progress {
        Reading,         // more bytes to come
        WaitingForRoom,  // the budget is spent: nothing is read until memory comes back
        Complete,
        Refused
    };

    // The body of the request, when the loop is to read it: a valid
    // Content-Length within the limit with bytes still to come, or chunked
    // framing. nullptr for any other request (get_body answers it at once)
    // and when there is no memory (get_body then reads it as it always did).
    static LoopBody *plan(const RequestRecord &record, long long connection_deadline_ns) noexcept;
    ~LoopBody();
    LoopBody(const LoopBody &) = delete;
    LoopBody &operator=(const LoopBody &) = delete;

    // Takes the body's memory from the budget, takes the bytes that came
    // with the head (head: the request's bytes, as when it was planned) and
    // answers an Expect: 100-continue; or goes on reading after a wait for
    // room.
    Progress resume(int fd, const char *head) noexcept;
    // Reads what has arrived.
    Progress receive(int fd) noexcept;
    // Its time is up: refused with the words get_body would have used.
    void expire(long long now_ns) noexcept;
    long long expires_ns() const noexcept;
    // The client closed or reset its connection.
    bool client_gone() const noexcept { return client_gone_; }
    Progress progress() const noexcept { return progress_; }
    // The bytes that came after a chunked body in its last read: the start
    // of the next request on a kept connection.
    std::string_view leftover() const noexcept { return {leftover_.get(), leftover_length_}; }
    // Bytes came after the body that could not be kept.
    bool leftover_lost() const noexcept { return leftover_lost_; }

    // Within the request's scope: get_body and get_form_value find the body,
    // or its refusal, whose lines they write when they are called.
    void hand_to_readers() noexcept;

private:
    LoopBody(bool chunked, size_t length, size_t arrived_offset, size_t arrived_length, bool wants_continue,
             long long connection_deadline_ns) noexcept;

    Progress begin(int fd, const char *head) noexcept;
    Progress receive_length(int fd) noexcept;
    Progress receive_chunked(int fd) noexcept;
    bool feed(std::string_view input) noexcept;
    bool reserve(size_t needed) noexcept;
    bool grow(size_t capacity) noexcept;
    Progress closed() noexcept;
    Progress failed_read() noexcept;
    [[gnu::format(printf, 3, 4)]] Progress refuse(BodyStatus cause, const char *format, ...) noexcept;
    void word_progress(bool reached, char *text, size_t size) const noexcept;

    const bool chunked_;
    const size_t length_;  // announced; 0 for chunked
    const size_t arrived_offset_;
    const size_t arrived_length_;
    const bool wants_continue_;
    long long deadline_ns_;
    int whole_seconds_;
    long long last_byte_ns_ = 0;
    bool begun_ = false;
    bool client_gone_ = false;
    Progress progress_ = Progress::Reading;
    HeapText bytes_;
    size_t capacity_ = 0;  // of bytes_, all of it taken from the budget
    size_t have_ = 0;      // decoded bytes in bytes_
    size_t framed_ = 0;    // bytes of a chunked body as sent
    ChunkedDecoder decoder_{REQUEST_BODY_LIMIT};
    HeapText leftover_;
    size_t leftover_length_ = 0;
    bool leftover_lost_ = false;
    BodyStatus cause_ = BODY_STATUS_OK;
    char refusal_[BODY_REFUSAL_TEXT_SIZE] = {};
    char failed_call_[BODY_REFUSAL_TEXT_SIZE] = {};
};

}  // namespace parvel

#endif  // PARVEL_HTTP_BODY_READER_H
