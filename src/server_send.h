// The answer that waits for its connection to drain, and the budget of bytes
// the serving loop holds. Bytes of an answer that the socket does not take
// at once are kept, in order, with the rest of a static file after them,
// and sent as the socket drains, a bounded piece per round of the loop; a
// failure reports the lines of the part it struck. The socket's mode and the
// broken-pipe signal's block last while library code alone runs, and go
// back before application code runs. Internal to the library (C++ only).
#ifndef PARVEL_SERVER_SEND_H
#define PARVEL_SERVER_SEND_H

#include "parvel_owners.h"

#include <cstddef>
#include <string_view>

namespace parvel {

// ---- the budget ----------------------------------------------------------------

// Reserves count bytes of the budget (server_tuning.held_bytes_budget) for a
// body or a pending answer; false, with nothing reserved, past it.
bool reserve_held_bytes(size_t count) noexcept;
void release_held_bytes(size_t count) noexcept;
// What all connections hold now.
long long held_bytes() noexcept;

// ---- failure lines ---------------------------------------------------------------

// What a failed send of one part of an answer writes: its perror line, then
// its tagged line, which is start, then detail (already escaped), then end.
struct SendFailureReport {
    const char *perror_text = nullptr;  // nullptr: nobody reports the failure (fixed answers)
    std::string_view start;
    std::string_view detail;
    std::string_view end;
};

// Writes the two lines; errno must still be the failed call's.
void write_send_failure(const SendFailureReport &report) noexcept;

// The report of the part being sent now is ServedRequest::send_report
// (http_request_record.h): the answer's sender sets it for its header and
// then for its body, so bytes that are kept carry it with them.

// ---- what application code sees ------------------------------------------------

// Open while parvel_run's loop serves: a sendfile of the loop blocks the
// broken-pipe signal once and leaves it blocked while only library code
// runs (static files are served without application code); the mask comes
// back when the scope ends or before application code runs.
class LoopSendScope {
public:
    LoopSendScope() noexcept;
    ~LoopSendScope();
    LoopSendScope(const LoopSendScope &) = delete;
    LoopSendScope &operator=(const LoopSendScope &) = delete;
};

// Application code (a handler, an error handler) runs within this scope: with
// the signal mask the application had, and with the connection's socket
// blocking as it was accepted or as the application left it. Within it, a
// sendfile blocks the signal for its own calls alone. What the application
// may write into current_request_buffer is cleared before the next request.
class ApplicationCodeScope {
public:
    ApplicationCodeScope() noexcept;
    ~ApplicationCodeScope();
    ApplicationCodeScope(const ApplicationCodeScope &) = delete;
    ApplicationCodeScope &operator=(const ApplicationCodeScope &) = delete;
};

// ---- the pending answer ------------------------------------------------------

enum class DrainResult {
    Done,       // everything went out (or the file ended early)
    NeedsMore,  // the socket is full again: wait until it can take more
    Failed      // errno tells why; the lines of the struck part are written
};

class PendingAnswer {
public:
    PendingAnswer() noexcept = default;
    ~PendingAnswer() { clear(); }
    PendingAnswer(const PendingAnswer &) = delete;
    PendingAnswer &operator=(const PendingAnswer &) = delete;

    bool empty() const noexcept { return kept_ == sent_; }

    // The connection's answer bytes while a handler runs: sent at once as far
    // as the socket takes them, the rest kept; the blocking way (within the
    // deadline) when nothing more can be kept. False when a send failed,
    // with errno set.
    bool send(int fd, const char *data, size_t length, bool more_follows) noexcept;
    // A header and its body in memory, in one call where the socket takes
    // them; header_went tells, also on a failure, whether all of the header
    // went out or was kept. Each part carries its own report.
    bool send_pair(int fd, std::string_view header, std::string_view body, const SendFailureReport *header_report,
                   const SendFailureReport *body_report, bool &header_went) noexcept;
    // The file from offset to size, after what is kept, sent with sendfile.
    enum class FileResult { Sent, Failed, Unsupported };
    FileResult send_file(int fd, int file_fd, long long size) noexcept;

    // Sends what is kept without blocking, one round's piece of it at most:
    // NeedsMore also when the piece went and more is left.
    DrainResult drain(int fd) noexcept;
    // The failure of a drain that ran out of time: errno is set to a timed-out
    // send's, and the lines of the struck part are written.
    void report_timed_out() noexcept;

    // The answer bytes of the request that went out, of handed: all it was
    // given (ServedRequest::answer_bytes_sent when its handler returned).
    unsigned long long delivered(unsigned long long handed) const noexcept {
        return handed - (kept_ - sent_) - shortfall_;
    }
    long long last_progress_ns() const noexcept { return last_progress_ns_; }
    // Whether the client took bytes since the last look: the socket's queue
    // of bytes it has not acknowledged moved. A reader that keeps taking a
    // little never makes the socket writable enough to wake the loop, yet
    // it is no stalled reader; when it moved, the time counts from now.
    bool note_client_progress(int fd) noexcept;
    bool nonblocking() const noexcept { return nonblocking_; }

    // Releases the kept bytes, the file and their share of the budget; the
    // socket's mode stays as it is for the connection's next answer.
    void clear() noexcept;
    // A new connection's socket: blocking, no file status flag set.
    void new_socket() noexcept;
    // Before application code: the socket blocking again, as the
    // application knows it; its flags are read again before the next change,
    // since the application may set its own.
    void hand_socket_to_application(int fd) noexcept;

private:
    // A stretch of the kept bytes that goes with one report; end counts
    // from the first kept byte.
    struct Span {
        unsigned long long end = 0;
        SendFailureReport report;
        HeapText detail;  // the report's detail, copied
    };
    static constexpr size_t MAX_SPANS = 4;

    bool keep(int fd, const char *data, size_t length) noexcept;
    void start_waiting(int fd) noexcept;
    bool keep_file(int fd, int file_fd, long long offset, long long size) noexcept;
    void mark_span(unsigned long long end) noexcept;
    void report_struck_part() noexcept;
    bool make_nonblocking(int fd) noexcept;
    DrainResult drain_bytes(int fd, size_t &budget) noexcept;
    DrainResult drain_file(int fd, size_t &budget) noexcept;
    bool flush_blocking(int fd) noexcept;
    void release_bytes() noexcept;

    char *bytes_ = nullptr;  // mapped pages, capacity_ bytes
    size_t capacity_ = 0;
    size_t length_ = 0;  // bytes_ holds kept bytes up to here
    size_t offset_ = 0;  // and has sent them up to here
    int file_fd_ = -1;   // a duplicate, closed with the answer
    long long file_offset_ = 0;
    long long file_size_ = 0;
    unsigned long long kept_ = 0;       // bytes ever kept, the file's included
    unsigned long long sent_ = 0;       // of them, sent
    unsigned long long shortfall_ = 0;  // a file's bytes counted but never there (it ended early)
    Span spans_[MAX_SPANS];
    size_t span_count_ = 0;
    bool nonblocking_ = false;  // the loop set O_NONBLOCK on the socket
    bool flags_known_ = true;   // blocking_flags_ holds the socket's flags without reading them
    int blocking_flags_ = 0;    // the socket's file status flags before that
    int unacknowledged_ = -1;   // the socket's queue at the last look
    long long last_progress_ns_ = 0;
};

// The pending answer of the connection being served is
// ServedRequest::pending_answer, published by the loop for the time of its
// handler.

// send_answer_bytes for a header and its body in memory, as one call where
// it can: false when a send failed (errno set), header_went telling whether
// all of the header went out (or was kept to go out).
bool send_answer_pair(std::string_view header, std::string_view body, const SendFailureReport *header_report,
                      const SendFailureReport *body_report, bool &header_went) noexcept;

// An interim answer (100 Continue) sent by the loop before the handler runs,
// never waiting: a socket with nothing in it takes it whole.
bool send_interim_without_waiting(int fd, std::string_view bytes) noexcept;

}  // namespace parvel

#endif  // PARVEL_SERVER_SEND_H
