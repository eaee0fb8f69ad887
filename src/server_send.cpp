// Every send of the library: the answer bytes and the static file bodies,
// each sent whole or reported as a failed send, within the connection's
// deadline. The send flags live here and nowhere else.
#include "parvel_internal.h"

#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>

namespace {

// A client that has closed its connection must give an ordinary failed send,
// never the broken-pipe signal.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
// Holds a partial segment back while more of the same answer follows, so a
// header and a small body leave as one packet; the last piece, or the close,
// flushes it.
constexpr int SEND_MORE_FLAGS = MSG_NOSIGNAL | MSG_MORE;

constexpr long long NANOSECONDS_PER_SECOND = 1000000000LL;

// The most one sendfile call is given. Within one call the kernel grants each
// pipe's worth its own send time-out, so a reader that keeps taking a little
// could hold a call for the whole file; pieces of one pipe's worth keep every
// call within the time-out and let the deadline be checked between them.
constexpr size_t SENDFILE_PIECE_SIZE = 64 * 1024;

// Before each blocking call: a connection past its deadline fails the way a
// timed-out send fails, and one whose deadline comes before the socket's send
// time-out would end gets the shorter time-out, so no call outlasts it.
bool within_deadline(int fd) noexcept {
    if (current_connection_deadline_ns == 0) return true;
    const long long remaining = current_connection_deadline_ns - monotonic_now_ns();
    if (remaining <= 0) {
        errno = EAGAIN;
        return false;
    }
    if (remaining < current_send_timeout_ns) {
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(remaining / NANOSECONDS_PER_SECOND);
        // Zero would mean no time-out at all.
        timeout.tv_usec = static_cast<suseconds_t>((remaining % NANOSECONDS_PER_SECOND) / 1000 + 1);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0) {
            current_send_timeout_ns = remaining;
        }
    }
    return true;
}

// sendfile has no flag against the broken-pipe signal. While the serving
// loop runs, the signal is blocked on its thread and a pending one is taken
// here after the failed call; a direct caller outside the loop gets the
// signal blocked for the call alone.
class BrokenPipeGuard {
public:
    BrokenPipeGuard() noexcept {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        if (!broken_pipe_blocked) {
            restore_ = pthread_sigmask(SIG_BLOCK, &pipe_only_, &saved_) == 0;
        }
    }
    BrokenPipeGuard(const BrokenPipeGuard &) = delete;
    BrokenPipeGuard &operator=(const BrokenPipeGuard &) = delete;
    ~BrokenPipeGuard() {
        if (restore_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    void take_pending() noexcept {
        const int saved_errno = errno;
        const timespec no_wait{};
        sigtimedwait(&pipe_only_, nullptr, &no_wait);
        errno = saved_errno;
    }

private:
    sigset_t pipe_only_{};
    sigset_t saved_{};
    bool restore_ = false;
};

}  // namespace

extern "C" {

long long monotonic_now_ns(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * NANOSECONDS_PER_SECOND + now.tv_nsec;
}

bool send_answer_bytes(const char *data, size_t length, bool more_follows) {
    current_answer_started = true;
    const int fd = current_client_socket;
    const int flags = more_follows ? SEND_MORE_FLAGS : SEND_FLAGS;
    size_t sent = 0;
    while (sent < length) {
        if (!within_deadline(fd)) return false;
        const ssize_t n = send(fd, data + sent, length - sent, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<size_t>(n);
        current_answer_bytes_sent += static_cast<unsigned long long>(n);
    }
    return true;
}

bool send_interim_bytes(const char *data, size_t length) {
    const bool answer_started = current_answer_started;
    const unsigned long long bytes_sent = current_answer_bytes_sent;
    const bool sent = send_answer_bytes(data, length, false);
    current_answer_started = answer_started;
    current_answer_bytes_sent = bytes_sent;
    return sent;
}

FileSendResult send_answer_file(int file_fd, long long size) {
    current_answer_started = true;
    const int fd = current_client_socket;
    BrokenPipeGuard guard;
    off_t offset = 0;
    while (offset < size) {
        if (!within_deadline(fd)) return FILE_SEND_FAILED;
        const auto left = static_cast<unsigned long long>(size - offset);
        const size_t piece = left < SENDFILE_PIECE_SIZE ? static_cast<size_t>(left) : SENDFILE_PIECE_SIZE;
        const ssize_t n = sendfile(fd, file_fd, &offset, piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A file that cannot be spliced is streamed through a buffer instead.
            if (offset == 0 && (errno == EINVAL || errno == ENOSYS)) return FILE_SEND_UNSUPPORTED;
            if (errno == EPIPE) guard.take_pending();
            return FILE_SEND_FAILED;
        }
        // The file ended before the size it reported: the body ends there too.
        if (n == 0) break;
        current_answer_bytes_sent += static_cast<unsigned long long>(n);
    }
    return FILE_SENT;
}

}  // extern "C"
