// Every send of the library: the answer bytes and the static file bodies,
// each sent whole or reported as a failed send, within the connection's
// deadline. In the serving loop what the socket does not take at once is
// kept and drained as the socket empties; outside it every send blocks until
// it is done. The send flags live here and nowhere else.
#include "server_send.h"
#include "time_units.h"

#include "http_request_record.h"

#include "parvel_diagnostics.h"
#include "parvel_internal.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// A client that has closed its connection must give an ordinary failed send,
// never the broken-pipe signal.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
// Holds a partial segment back while more of the same answer follows, so a
// header and a small body leave as one packet; the last piece, or the close,
// flushes it.
constexpr int SEND_MORE_FLAGS = MSG_NOSIGNAL | MSG_MORE;

constexpr long long NANOSECONDS_PER_SECOND = 1000000000LL;

// The most one blocking sendfile call is given. Within one call the kernel
// grants each pipe's worth its own send time-out, so a reader that keeps
// taking a little could hold a call for the whole file; pieces of one pipe's
// worth keep every call within the time-out and let the deadline be checked
// between them. A call that does not wait is given the whole rest.
constexpr size_t SENDFILE_PIECE_SIZE = 64 * 1024;
// The most of one connection's kept answer or file that one round of the
// loop sends before it turns to the others: a large file to a fast reader
// would otherwise go out in one call while every other client waits.
constexpr size_t ROUND_SEND_BYTES = 512 * 1024;
// The first room taken for kept bytes; it doubles as an answer grows. The
// room is mapped pages of its own, given back to the system when the answer
// has gone: a heap would keep what a burst of large answers took.
constexpr size_t KEPT_BYTES_FIRST_CAPACITY = 16 * 1024;
constexpr size_t PAGE_BYTES = 4096;

size_t whole_pages(size_t bytes) noexcept { return (bytes + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES; }

long long held_bytes_now = 0;

bool deadline_passed() noexcept {
    return parvel::served_request().deadline_ns != 0 && parvel::served_request().deadline_ns <= monotonic_now_ns();
}

// Before each blocking call: a connection past its deadline fails the way a
// timed-out send fails, and one whose deadline comes before the socket's send
// time-out would end gets the shorter time-out, so no call outlasts it.
bool within_deadline(int fd) noexcept {
    if (parvel::served_request().deadline_ns == 0) return true;
    const long long remaining = parvel::served_request().deadline_ns - monotonic_now_ns();
    if (remaining <= 0) {
        errno = EAGAIN;
        return false;
    }
    if (remaining < parvel::served_request().send_timeout_ns) {
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(remaining / NANOSECONDS_PER_SECOND);
        // Zero would mean no time-out at all.
        timeout.tv_usec = static_cast<suseconds_t>((remaining % NANOSECONDS_PER_SECOND) / 1000 + 1);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0) {
            parvel::served_request().send_timeout_ns = remaining;
        }
    }
    return true;
}

bool would_block(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

// A socket the loop made non-blocking waits here as the socket's send
// time-out would have waited; nothing moving for that long is a timed-out
// send.
bool wait_writable(int fd) noexcept {
    pollfd ready{fd, POLLOUT, 0};
    const int timeout_ms =
        static_cast<int>((parvel::served_request().send_timeout_ns + NANOSECONDS_PER_MILLISECOND - 1) / NANOSECONDS_PER_MILLISECOND);
    int polled;
    do {
        polled = poll(&ready, 1, timeout_ms);
    } while (polled < 0 && errno == EINTR);
    if (polled == 0) errno = EAGAIN;
    return polled > 0;
}

// Sends all of data, blocking within the deadline; progress counts what
// went out. False when a send failed, with errno set.
bool send_blocking(int fd, const char *data, size_t length, int flags, bool nonblocking,
                   unsigned long long &progress) noexcept {
    size_t sent = 0;
    while (sent < length) {
        if (!within_deadline(fd)) return false;
        const ssize_t n = send(fd, data + sent, length - sent, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (nonblocking && would_block(errno) && wait_writable(fd)) continue;
            return false;
        }
        sent += static_cast<size_t>(n);
        progress += static_cast<unsigned long long>(n);
    }
    return true;
}

// One sendmsg of what is left of two parts after sent bytes of them.
ssize_t send_rest_of_two(int fd, std::string_view first, std::string_view second, size_t sent, int flags) noexcept {
    iovec parts[2];
    int count = 0;
    if (sent < first.size()) {
        parts[count++] = {const_cast<char *>(first.data() + sent), first.size() - sent};
        sent = 0;
    } else {
        sent -= first.size();
    }
    parts[count++] = {const_cast<char *>(second.data() + sent), second.size() - sent};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    return sendmsg(fd, &message, flags);
}

// The two parts blocking, within the deadline.
bool send_two_blocking(int fd, std::string_view first, std::string_view second, size_t &sent) noexcept {
    const size_t total = first.size() + second.size();
    while (sent < total) {
        if (!within_deadline(fd)) return false;
        const ssize_t n = send_rest_of_two(fd, first, second, sent, SEND_FLAGS);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<size_t>(n);
        parvel::served_request().answer_bytes_sent += static_cast<unsigned long long>(n);
    }
    return true;
}

// Where the broken-pipe signal stands on the thread: the loop may leave it
// blocked between its sendfile calls while no application code runs.
struct PipeSignalState {
    bool loop_serving = false;  // within a LoopSendScope
    int application_depth = 0;  // within ApplicationCodeScopes
    bool blocked = false;       // blocked by the loop, and still so
    bool unblock_owed = false;  // the application had it open: it is opened again
};
PipeSignalState pipe_signal;

sigset_t pipe_only_set() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

// Opens the signal again where the loop blocked it and the application had
// it open.
void end_lasting_block() noexcept {
    if (!pipe_signal.blocked) return;
    if (pipe_signal.unblock_owed) {
        const sigset_t pipe_only = pipe_only_set();
        pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
    }
    pipe_signal.blocked = pipe_signal.unblock_owed = false;
}

// sendfile has no flag against the broken-pipe signal: the signal is
// blocked on the thread for its calls, and one that a failed call raised is
// taken while it is blocked. In the loop's own code the block lasts until
// application code runs (see LoopSendScope); elsewhere it ends with the
// guard. A call that returns fewer bytes than asked may have met the broken
// pipe after them, its signal raised: a short call is followed by another,
// which fails with EPIPE (and the signal is taken) or says the socket is
// full; a guard that ends with a short call unanswered takes the signal
// itself.
class BrokenPipeGuard {
public:
    BrokenPipeGuard() noexcept : pipe_only_(pipe_only_set()) {
        if (pipe_signal.blocked) return;
        sigset_t saved;
        if (pthread_sigmask(SIG_BLOCK, &pipe_only_, &saved) != 0) return;
        const bool was_open = sigismember(&saved, SIGPIPE) == 0;
        if (pipe_signal.loop_serving && pipe_signal.application_depth == 0) {
            pipe_signal.blocked = true;
            pipe_signal.unblock_owed = was_open;
        } else {
            restore_ = was_open;
        }
    }
    BrokenPipeGuard(const BrokenPipeGuard &) = delete;
    BrokenPipeGuard &operator=(const BrokenPipeGuard &) = delete;
    ~BrokenPipeGuard() {
        if (unanswered_short_) take_pending();
        if (restore_) pthread_sigmask(SIG_UNBLOCK, &pipe_only_, nullptr);
    }
    // After each sendfile call of asked bytes that returned n.
    void note(ssize_t n, size_t asked) noexcept {
        unanswered_short_ = n > 0 && static_cast<size_t>(n) < asked;
        if (n < 0 && errno == EPIPE) take_pending();
    }

private:
    void take_pending() noexcept {
        const int saved_errno = errno;
        const timespec no_wait{};
        sigtimedwait(&pipe_only_, nullptr, &no_wait);
        errno = saved_errno;
    }

    sigset_t pipe_only_{};
    bool restore_ = false;
    bool unanswered_short_ = false;
};

// One round's piece of a file on a socket that does not wait: at most
// budget bytes (taken from it). NeedsMore when the socket is full or the
// piece went with more left; Done when the file went whole or ended early
// (ended set); Failed with errno.
parvel::DrainResult send_file_piece(int fd, int file_fd, off_t &offset, long long size, size_t &budget,
                                    BrokenPipeGuard &guard, unsigned long long &progress, bool &ended) noexcept {
    while (offset < size) {
        if (budget == 0) return parvel::DrainResult::NeedsMore;
        const auto left = static_cast<unsigned long long>(size - offset);
        const size_t asked = left < budget ? static_cast<size_t>(left) : budget;
        const ssize_t n = sendfile(fd, file_fd, &offset, asked);
        guard.note(n, asked);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (would_block(errno)) return parvel::DrainResult::NeedsMore;
            return parvel::DrainResult::Failed;
        }
        if (n == 0) {
            ended = true;
            return parvel::DrainResult::Done;
        }
        budget -= static_cast<size_t>(n);
        progress += static_cast<unsigned long long>(n);
    }
    return parvel::DrainResult::Done;
}

// The file from offset to size, blocking within the deadline, in pieces.
FileSendResult send_file_blocking(int fd, int file_fd, off_t &offset, long long size, bool nonblocking,
                                  unsigned long long &progress) noexcept {
    BrokenPipeGuard guard;
    const off_t first = offset;
    while (offset < size) {
        if (!within_deadline(fd)) return FILE_SEND_FAILED;
        const auto left = static_cast<unsigned long long>(size - offset);
        const size_t piece = left < SENDFILE_PIECE_SIZE ? static_cast<size_t>(left) : SENDFILE_PIECE_SIZE;
        const ssize_t n = sendfile(fd, file_fd, &offset, piece);
        guard.note(n, piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (nonblocking && would_block(errno) && wait_writable(fd)) continue;
            // A file that cannot be spliced is streamed through a buffer instead.
            if (offset == 0 && first == 0 && (errno == EINVAL || errno == ENOSYS)) return FILE_SEND_UNSUPPORTED;
            return FILE_SEND_FAILED;
        }
        // The file ended before the size it reported: the body ends there too.
        if (n == 0) break;
        progress += static_cast<unsigned long long>(n);
    }
    return FILE_SENT;
}

// The bytes the client has not acknowledged yet, or -1.
int unacknowledged_bytes(int fd) noexcept {
    int queued = 0;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

bool same_report(const parvel::SendFailureReport *a, const parvel::SendFailureReport &b) noexcept {
    return a != nullptr && a->perror_text == b.perror_text && a->start == b.start && a->detail == b.detail &&
           a->end == b.end;
}

}  // namespace

namespace parvel {

bool reserve_held_bytes(size_t count) noexcept {
    const auto wanted = static_cast<long long>(count);
    if (held_bytes_now + wanted > server_tuning.held_bytes_budget) return false;
    held_bytes_now += wanted;
    return true;
}

void release_held_bytes(size_t count) noexcept { held_bytes_now -= static_cast<long long>(count); }

long long held_bytes() noexcept { return held_bytes_now; }


void write_send_failure(const SendFailureReport &report) noexcept {
    if (report.perror_text == nullptr) return;
    parvel::report_failure(report.perror_text, {report.start, report.detail, report.end});
}

LoopSendScope::LoopSendScope() noexcept { pipe_signal.loop_serving = true; }

LoopSendScope::~LoopSendScope() {
    end_lasting_block();
    pipe_signal.loop_serving = false;
}

ApplicationCodeScope::ApplicationCodeScope() noexcept {
    if (pipe_signal.application_depth++ > 0) return;
    request_text_handed_out();
    if (PendingAnswer *pending = served_request().pending_answer) {
        pending->hand_socket_to_application(current_client_socket);
    }
    // The application may change its mask: the loop blocks the signal
    // afresh, from the mask it finds, at its next sendfile.
    end_lasting_block();
}

ApplicationCodeScope::~ApplicationCodeScope() { --pipe_signal.application_depth; }

bool PendingAnswer::send(int fd, const char *data, size_t length, bool more_follows) noexcept {
    const int flags = more_follows ? SEND_MORE_FLAGS : SEND_FLAGS;
    if (deadline_passed()) {
        errno = EAGAIN;
        return false;
    }
    size_t sent = 0;
    if (empty()) {
        while (sent < length) {
            const ssize_t n = ::send(fd, data + sent, length - sent, flags | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (would_block(errno)) break;
                return false;
            }
            sent += static_cast<size_t>(n);
            parvel::served_request().answer_bytes_sent += static_cast<unsigned long long>(n);
        }
        if (sent == length) return true;
    }
    if (file_fd_ < 0 && keep(fd, data + sent, length - sent)) return true;
    // Nothing more can be kept: what is kept goes first, then the rest, the
    // blocking way.
    if (!flush_blocking(fd)) return false;
    return send_blocking(fd, data + sent, length - sent, flags, nonblocking_, parvel::served_request().answer_bytes_sent);
}

bool PendingAnswer::send_pair(int fd, std::string_view header, std::string_view body,
                              const SendFailureReport *header_report, const SendFailureReport *body_report,
                              bool &header_went) noexcept {
    header_went = false;
    if (deadline_passed()) {
        errno = EAGAIN;
        return false;
    }
    size_t sent = 0;
    if (empty()) {
        const size_t total = header.size() + body.size();
        while (sent < total) {
            const ssize_t n = send_rest_of_two(fd, header, body, sent, SEND_FLAGS | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (would_block(errno)) break;
                header_went = sent >= header.size();
                return false;
            }
            sent += static_cast<size_t>(n);
            parvel::served_request().answer_bytes_sent += static_cast<unsigned long long>(n);
        }
    }
    // What the socket did not take: kept, or sent the blocking way.
    const SendFailureReport *const saved = parvel::served_request().send_report;
    bool went = true;
    if (sent < header.size()) {
        parvel::served_request().send_report = header_report;
        went = this->send(fd, header.data() + sent, header.size() - sent, !body.empty());
    }
    header_went = went;
    if (went) {
        const size_t body_sent = sent > header.size() ? sent - header.size() : 0;
        parvel::served_request().send_report = body_report;
        if (body_sent < body.size()) went = this->send(fd, body.data() + body_sent, body.size() - body_sent, false);
    }
    parvel::served_request().send_report = saved;
    return went;
}

PendingAnswer::FileResult PendingAnswer::send_file(int fd, int file_fd, long long size) noexcept {
    off_t offset = 0;
    if (!empty()) {
        if (file_fd_ < 0 && keep_file(fd, file_fd, 0, size)) return FileResult::Sent;
        if (!flush_blocking(fd)) return FileResult::Failed;
    } else if (make_nonblocking(fd)) {
        if (deadline_passed()) {
            errno = EAGAIN;
            return FileResult::Failed;
        }
        // The first piece now; what is left goes on in the loop's next
        // rounds, after the other connections had their turn.
        size_t budget = ROUND_SEND_BYTES;
        bool ended = false;
        DrainResult result;
        {
            BrokenPipeGuard guard;
            result = send_file_piece(fd, file_fd, offset, size, budget, guard,
                                     parvel::served_request().answer_bytes_sent, ended);
        }
        switch (result) {
        case DrainResult::Done:
            return FileResult::Sent;
        case DrainResult::NeedsMore:
            if (keep_file(fd, file_fd, offset, size)) return FileResult::Sent;
            break;  // the blocking way, below
        case DrainResult::Failed:
            if (offset == 0 && (errno == EINVAL || errno == ENOSYS)) return FileResult::Unsupported;
            return FileResult::Failed;
        }
    }
    switch (send_file_blocking(fd, file_fd, offset, size, nonblocking_, parvel::served_request().answer_bytes_sent)) {
    case FILE_SENT:
        return FileResult::Sent;
    case FILE_SEND_UNSUPPORTED:
        return FileResult::Unsupported;
    case FILE_SEND_FAILED:
        break;
    }
    return FileResult::Failed;
}

void PendingAnswer::start_waiting(int fd) noexcept {
    last_progress_ns_ = monotonic_now_ns();
    unacknowledged_ = unacknowledged_bytes(fd);
}

bool PendingAnswer::keep(int fd, const char *data, size_t length) noexcept {
    if (length == 0) return true;
    if (offset_ == length_) offset_ = length_ = 0;
    const size_t needed = length_ + length;
    if (needed > capacity_) {
        size_t grown = std::max({needed, capacity_ * 2, KEPT_BYTES_FIRST_CAPACITY});
        if (!reserve_held_bytes(whole_pages(grown) - capacity_)) {
            grown = needed;
            if (!reserve_held_bytes(whole_pages(grown) - capacity_)) return false;
        }
        grown = whole_pages(grown);
        void *moved = bytes_ == nullptr ? mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                        : mremap(bytes_, capacity_, grown, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) {
            release_held_bytes(grown - capacity_);
            return false;
        }
        bytes_ = static_cast<char *>(moved);
        capacity_ = grown;
    }
    if (empty()) start_waiting(fd);
    std::memcpy(bytes_ + length_, data, length);
    length_ += length;
    kept_ += length;
    parvel::served_request().answer_bytes_sent += length;
    mark_span(kept_);
    return true;
}

bool PendingAnswer::keep_file(int fd, int file_fd, long long offset, long long size) noexcept {
    if (!make_nonblocking(fd)) return false;
    const int kept_fd = fcntl(file_fd, F_DUPFD_CLOEXEC, 0);
    if (kept_fd < 0) return false;
    if (empty()) start_waiting(fd);
    file_fd_ = kept_fd;
    file_offset_ = offset;
    file_size_ = size;
    const auto rest = static_cast<unsigned long long>(size - offset);
    kept_ += rest;
    parvel::served_request().answer_bytes_sent += rest;
    mark_span(kept_);
    return true;
}

void PendingAnswer::mark_span(unsigned long long end) noexcept {
    if (span_count_ > 0 && (same_report(parvel::served_request().send_report, spans_[span_count_ - 1].report) ||
                            span_count_ == MAX_SPANS)) {
        spans_[span_count_ - 1].end = end;
        return;
    }
    Span &span = spans_[span_count_++];
    span.end = end;
    span.report = parvel::served_request().send_report != nullptr ? *parvel::served_request().send_report : SendFailureReport{};
    span.detail.reset();
    if (!span.report.detail.empty()) {
        span.detail.reset(static_cast<char *>(std::malloc(span.report.detail.size())));
        if (span.detail) std::memcpy(span.detail.get(), span.report.detail.data(), span.report.detail.size());
        span.report.detail = span.detail ? std::string_view(span.detail.get(), span.report.detail.size())
                                         : std::string_view{};
    }
}

// The lines of the part the failed send struck, its errno kept.
void PendingAnswer::report_struck_part() noexcept {
    const int error = errno;
    for (size_t i = 0; i < span_count_; ++i) {
        if (spans_[i].end <= sent_) continue;
        // The sender of the part being sent now writes its own lines.
        if (!same_report(parvel::served_request().send_report, spans_[i].report)) {
            errno = error;
            write_send_failure(spans_[i].report);
        }
        break;
    }
    errno = error;
}

void PendingAnswer::report_timed_out() noexcept {
    errno = EAGAIN;
    report_struck_part();
}


bool PendingAnswer::note_client_progress(int fd) noexcept {
    const int queued = unacknowledged_bytes(fd);
    if (queued < 0 || queued == unacknowledged_) return false;
    unacknowledged_ = queued;
    last_progress_ns_ = monotonic_now_ns();
    return true;
}

// Once per connection: the socket stays non-blocking for the loop's sends
// until application code is to see it. The flags of a socket the loop
// accepted are known; after application code they are read again.
bool PendingAnswer::make_nonblocking(int fd) noexcept {
    if (nonblocking_) return true;
    const int flags = flags_known_ ? blocking_flags_ : fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    blocking_flags_ = flags;
    flags_known_ = true;
    nonblocking_ = true;
    return true;
}

void PendingAnswer::new_socket() noexcept {
    nonblocking_ = false;
    flags_known_ = true;
    blocking_flags_ = 0;
}

void PendingAnswer::hand_socket_to_application(int fd) noexcept {
    if (nonblocking_ && fcntl(fd, F_SETFL, blocking_flags_) == 0) nonblocking_ = false;
    flags_known_ = false;
}

DrainResult PendingAnswer::drain(int fd) noexcept {
    size_t budget = ROUND_SEND_BYTES;
    if (offset_ < length_) {
        const DrainResult result = drain_bytes(fd, budget);
        if (result != DrainResult::Done) return result;
    }
    if (file_fd_ >= 0) return drain_file(fd, budget);
    return DrainResult::Done;
}

DrainResult PendingAnswer::drain_bytes(int fd, size_t &budget) noexcept {
    while (offset_ < length_) {
        if (budget == 0) return DrainResult::NeedsMore;
        const ssize_t n = ::send(fd, bytes_ + offset_, std::min(length_ - offset_, budget), SEND_FLAGS | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (would_block(errno)) return DrainResult::NeedsMore;
            report_struck_part();
            return DrainResult::Failed;
        }
        offset_ += static_cast<size_t>(n);
        sent_ += static_cast<unsigned long long>(n);
        budget -= static_cast<size_t>(n);
        last_progress_ns_ = monotonic_now_ns();
    }
    // Released as soon as it has gone, not with the connection.
    release_bytes();
    return DrainResult::Done;
}

DrainResult PendingAnswer::drain_file(int fd, size_t &budget) noexcept {
    off_t offset = file_offset_;
    bool ended = false;
    unsigned long long progress = 0;
    DrainResult result;
    {
        BrokenPipeGuard guard;
        result = send_file_piece(fd, file_fd_, offset, file_size_, budget, guard, progress, ended);
    }
    if (progress > 0) {
        sent_ += progress;
        last_progress_ns_ = monotonic_now_ns();
    }
    // The file ended before the size it reported: the body ends there too.
    if (ended) {
        kept_ -= static_cast<unsigned long long>(file_size_ - offset);
        shortfall_ += static_cast<unsigned long long>(file_size_ - offset);
    }
    file_offset_ = offset;
    if (result == DrainResult::Failed) report_struck_part();
    if (result == DrainResult::Done) {
        close(file_fd_);
        file_fd_ = -1;
    }
    return result;
}

bool PendingAnswer::flush_blocking(int fd) noexcept {
    if (offset_ < length_) {
        unsigned long long progress = 0;
        const bool sent =
            send_blocking(fd, bytes_ + offset_, length_ - offset_, SEND_FLAGS, nonblocking_, progress);
        offset_ += static_cast<size_t>(progress);
        sent_ += progress;
        if (!sent) {
            report_struck_part();
            return false;
        }
        release_bytes();
    }
    if (file_fd_ >= 0) {
        off_t offset = file_offset_;
        unsigned long long progress = 0;
        const FileSendResult result = send_file_blocking(fd, file_fd_, offset, file_size_, nonblocking_, progress);
        sent_ += progress;
        file_offset_ = offset;
        if (result != FILE_SENT) {
            report_struck_part();
            return false;
        }
        if (offset < file_size_) {
            kept_ -= static_cast<unsigned long long>(file_size_ - offset);
            shortfall_ += static_cast<unsigned long long>(file_size_ - offset);
        }
        close(file_fd_);
        file_fd_ = -1;
    }
    return true;
}

void PendingAnswer::release_bytes() noexcept {
    if (capacity_ > 0) {
        release_held_bytes(capacity_);
        munmap(bytes_, capacity_);
    }
    bytes_ = nullptr;
    capacity_ = length_ = offset_ = 0;
}

void PendingAnswer::clear() noexcept {
    release_bytes();
    if (file_fd_ >= 0) close(file_fd_);
    file_fd_ = -1;
    file_offset_ = file_size_ = 0;
    kept_ = sent_ = shortfall_ = 0;
    for (size_t i = 0; i < span_count_; ++i) spans_[i] = Span{};
    span_count_ = 0;
    last_progress_ns_ = 0;
    unacknowledged_ = -1;
}

bool send_answer_pair(std::string_view header, std::string_view body, const SendFailureReport *header_report,
                      const SendFailureReport *body_report, bool &header_went) noexcept {
    parvel::served_request().answer_started = true;
    if (PendingAnswer *pending = parvel::served_request().pending_answer) {
        return pending->send_pair(current_client_socket, header, body, header_report, body_report, header_went);
    }
    size_t sent = 0;
    if (send_two_blocking(current_client_socket, header, body, sent)) {
        header_went = true;
        return true;
    }
    header_went = sent >= header.size();
    if (sent > 0) return false;
    // Refused whole (a message socket takes each send as one message): the
    // two sends as they always were, so a failure is the part's own.
    header_went = send_blocking(current_client_socket, header.data(), header.size(), SEND_MORE_FLAGS, false,
                                parvel::served_request().answer_bytes_sent);
    return header_went && send_blocking(current_client_socket, body.data(), body.size(), SEND_FLAGS, false,
                                        parvel::served_request().answer_bytes_sent);
}

bool send_interim_without_waiting(int fd, std::string_view bytes) noexcept {
    ssize_t n;
    do {
        n = ::send(fd, bytes.data(), bytes.size(), SEND_FLAGS | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace parvel

extern "C" {

long long monotonic_now_ns(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * NANOSECONDS_PER_SECOND + now.tv_nsec;
}

bool send_answer_bytes(const char *data, size_t length, bool more_follows) {
    parvel::served_request().answer_started = true;
    if (parvel::PendingAnswer *pending = parvel::served_request().pending_answer) {
        return pending->send(current_client_socket, data, length, more_follows);
    }
    return send_blocking(current_client_socket, data, length, more_follows ? SEND_MORE_FLAGS : SEND_FLAGS, false,
                         parvel::served_request().answer_bytes_sent);
}

bool send_interim_bytes(const char *data, size_t length) {
    // An interim answer is never kept: it goes before anything of the answer.
    const parvel::PendingAnswer *pending = parvel::served_request().pending_answer;
    unsigned long long ignored = 0;
    return send_blocking(current_client_socket, data, length, SEND_FLAGS, pending != nullptr && pending->nonblocking(),
                         ignored);
}

FileSendResult send_answer_file(int file_fd, long long size) {
    parvel::served_request().answer_started = true;
    if (parvel::PendingAnswer *pending = parvel::served_request().pending_answer) {
        switch (pending->send_file(current_client_socket, file_fd, size)) {
        case parvel::PendingAnswer::FileResult::Sent:
            return FILE_SENT;
        case parvel::PendingAnswer::FileResult::Unsupported:
            return FILE_SEND_UNSUPPORTED;
        case parvel::PendingAnswer::FileResult::Failed:
            break;
        }
        return FILE_SEND_FAILED;
    }
    off_t offset = 0;
    return send_file_blocking(current_client_socket, file_fd, offset, size, false, parvel::served_request().answer_bytes_sent);
}

}  // extern "C"
