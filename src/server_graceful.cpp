// parvel_set_graceful_stop and the stop signal's descriptor.
#include "server_graceful.h"

#include "parvel.h"
#include "parvel_diagnostics.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Nothing set: a plain parvel_run keeps SIGTERM's default action, a worker
// stops with the default grace time.
constexpr int GRACE_NOT_SET = -1;
constexpr int SIGNALS_PER_READ = 8;

// Zero is a real setting, distinct from GRACE_NOT_SET: in a worker it replaces the default, so
// graceful_stop_ms() returns 0 there.
int grace_ms_setting = GRACE_NOT_SET;
bool in_worker_process = false;
bool stop_signal_watched = false;  // a serving loop takes SIGTERM through its descriptor

}  // namespace

extern "C" void parvel_set_graceful_stop(int grace_ms) {
    if (grace_ms < 0) {
        std::fprintf(stderr,
                     "[ERROR] parvel_set_graceful_stop: Refused grace_ms %d: it may not be negative.\n", grace_ms);
        return;
    }
    grace_ms_setting = grace_ms;
}

namespace parvel {

int graceful_stop_ms() noexcept {
    if (grace_ms_setting != GRACE_NOT_SET) return grace_ms_setting;
    return in_worker_process ? PARVEL_GRACEFUL_STOP_MS : 0;
}

// Ignores in_worker_process, so with nothing set this gives the default even in a process where
// graceful_stop_ms() gives 0.
int workers_graceful_stop_ms() noexcept {
    return grace_ms_setting != GRACE_NOT_SET ? grace_ms_setting : PARVEL_GRACEFUL_STOP_MS;
}

void note_worker_process() noexcept { in_worker_process = true; }

// A blocked SIGTERM stays pending until the descriptor is read; sigpending only looks, so take()
// still finds the signal afterwards.
bool stop_is_pending() noexcept {
    if (!stop_signal_watched) return false;
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
}

StopSignal::~StopSignal() {
    // A failed open() leaves fd_ at -1 and has already restored the mask, so nothing remains to
    // undo.
    if (fd_ < 0) return;
    stop_signal_watched = false;
    close(fd_);
    if (!blocked_) return;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // A SIGTERM still pending here is delivered on unblocking, with whatever action the process
    // has for it.
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
}

bool StopSignal::open(int epoll_fd) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t before;
    // Blocked before the descriptor exists: an unblocked SIGTERM would take its normal action
    // instead of waiting to be read.
    pthread_sigmask(SIG_BLOCK, &term, &before);
    blocked_ = sigismember(&before, SIGTERM) == 0;
    fd_ = signalfd(-1, &term, SFD_NONBLOCK | SFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = STOP_SIGNAL_TAG;
    if (fd_ >= 0 && epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd_, &event) == 0) {
        stop_signal_watched = true;
        return true;
    }
    report_failure("signalfd failed",
                   "[ERROR] parvel_run: Failed to watch for SIGTERM; it ends the server at once.\n");
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (blocked_) pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    return false;
}

// Reads until the non-blocking descriptor is empty. SIGTERMs sent while one is already pending
// merge, so the count can be lower than the number sent.
int StopSignal::take() noexcept {
    int taken = 0;
    signalfd_siginfo infos[SIGNALS_PER_READ];
    for (;;) {
        const ssize_t got = read(fd_, infos, sizeof infos);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return taken;
        taken += static_cast<int>(static_cast<size_t>(got) / sizeof infos[0]);
    }
}

}  // namespace parvel
