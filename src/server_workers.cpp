// Several worker processes on one port: the supervisor forks them (each runs
// parvel_run, whose listening socket sets SO_REUSEPORT), passes the stop
// signals on to them, restarts the ones that die on their own and returns
// once every worker has ended after a stop. The supervisor itself never
// opens a socket: only the workers bind and listen.
#include "parvel_diagnostics.h"
#include "parvel_internal.h"
#include "time_units.h"
#include "server_graceful.h"
#include "server_workers.h"
#include "worker_start.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The exit status of a worker whose parvel_run returned -1, that is whose
// listening socket could not be set up (the sysexits "configuration error").
// A worker returns from parvel_run otherwise only with 0, after a graceful
// stop, so a worker of the first start that ends with it tells that the
// address or port cannot be served.
constexpr int WORKER_SETUP_FAILED_STATUS = 78;
// A worker that finds its supervisor already gone ends at once with this.
constexpr int WORKER_ORPHANED_STATUS = 1;
// Restart back-off of one worker slot: the first restart waits this long, each
// further one twice as long up to the ceiling; a worker that served at least
// STEADY_WORKER_MS before it died starts its slot over at the first delay.
constexpr int FIRST_RESTART_DELAY_MS = 100;
constexpr int MAX_RESTART_DELAY_MS = 5000;
constexpr int STEADY_WORKER_MS = 10000;
// When waiting itself fails, the supervisor rests this long before it tries
// again, so a lasting failure does not turn into a busy loop.
constexpr int WAIT_FAILURE_PAUSE_MS = 100;
constexpr int SIGNALS_PER_READ = 16;
// After SIGTERM the workers have their grace time and this much more to
// end; what is left then is ended with SIGKILL.
constexpr int STOP_MARGIN_MS = 2000;


constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

bool is_stop_signal(int sig) {
    for (const int stop : STOP_SIGNALS) {
        if (sig == stop) return true;
    }
    return false;
}

long long milliseconds_to_ns(int ms) { return ms * NANOSECONDS_PER_MILLISECOND; }

void pause_ms(int ms) {
    timespec pause{};
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = (ms % 1000) * NANOSECONDS_PER_MILLISECOND;
    nanosleep(&pause, nullptr);
}

// The stop signals and SIGCHLD are taken through a signalfd while the
// supervisor runs: blocked on the calling thread, read synchronously, so no
// handler races with the bookkeeping. Everything is put back afterwards, and
// in each worker before it starts serving.
class SupervisorSignals {
public:
    SupervisorSignals() = default;
    SupervisorSignals(const SupervisorSignals &) = delete;
    SupervisorSignals &operator=(const SupervisorSignals &) = delete;
    ~SupervisorSignals() {
        if (fd_ < 0) return;
        close(fd_);
        restore();
    }

    bool open() {
        sigset_t watched;
        sigemptyset(&watched);
        for (const int sig : STOP_SIGNALS) sigaddset(&watched, sig);
        sigaddset(&watched, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &watched, &application_mask_);
        // An ignored SIGCHLD would let the kernel reap the workers unseen.
        sigaction(SIGCHLD, nullptr, &application_child_action_);
        struct sigaction reported {};
        reported.sa_handler = SIG_DFL;
        sigemptyset(&reported.sa_mask);
        sigaction(SIGCHLD, &reported, nullptr);
        fd_ = signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
        if (fd_ >= 0) return true;
        parvel::report_failure("signalfd failed", "[ERROR] parvel_run_workers: Failed to watch for signals.\n");
        restore();
        return false;
    }

    int fd() const { return fd_; }

    // A worker runs with the signal dispositions and the mask that the
    // application had, without the supervisor's descriptor.
    void hand_back_in_worker() {
        close(fd_);
        fd_ = -1;
        restore();
    }

private:
    void restore() {
        sigaction(SIGCHLD, &application_child_action_, nullptr);
        pthread_sigmask(SIG_SETMASK, &application_mask_, nullptr);
    }

    int fd_ = -1;
    sigset_t application_mask_{};
    struct sigaction application_child_action_ {};
};

struct WorkerSlot {
    pid_t pid = 0;               // 0 while no worker of the slot runs
    bool restarted = false;      // the slot's first worker has ended
    long long started_ns = 0;
    long long restart_at_ns = 0; // 0: no restart due
    int next_delay_ms = FIRST_RESTART_DELAY_MS;
};

class Supervisor {
public:
    Supervisor(const char *ip, int port, int workers, SupervisorSignals *signals)
        : ip_(ip), port_(port), workers_(workers), signals_(signals), supervisor_pid_(getpid()) {}

    int run() {
        for (int i = 0; i < workers_; ++i) {
            if (start(i)) continue;
            std::fprintf(stderr, "[ERROR] parvel_run_workers: Failed to start worker %d of %d; stopping the workers.\n",
                         i + 1, workers_);
            failed_ = true;
            stop_all(SIGTERM);
            break;
        }
        for (;;) {
            take_signals();
            reap();
            if (stopping_ && running_ == 0) break;
            kill_late_workers();
            if (!stopping_) start_due_restarts();
            wait_for_signals();
        }
        if (setup_failed_worker_ > 0) {
            std::fprintf(stderr,
                         "[ERROR] parvel_run_workers: Worker %d could not set up its listening socket on %s:%d; "
                         "every worker has stopped.\n",
                         setup_failed_worker_, ip_, port_);
        }
        return failed_ ? -1 : 0;
    }

private:
    // ---- starting ----
    bool start(int index) {
        WorkerSlot &slot = slots_[index];
        // Buffered output would otherwise be written once more by the child.
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork failed");
            return false;
        }
        if (pid == 0) serve_as_worker(index);
        slot.pid = pid;
        slot.started_ns = monotonic_now_ns();
        slot.restart_at_ns = 0;
        ++running_;
        return true;
    }

    // The worker of slot index; a restarted one has the index of the worker it
    // replaces, which parvel_run hands to the start hook.
    [[noreturn]] void serve_as_worker(int index) {
        // A worker must not outlive the supervisor, however that ends; if it
        // ended before the request was made, the request is too late.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != supervisor_pid_) _exit(WORKER_ORPHANED_STATUS);
        signals_->hand_back_in_worker();
        set_worker_start_index(index);
        parvel::note_worker_process();
        const int result = parvel_run(ip_, port_);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(result == 0 ? 0 : WORKER_SETUP_FAILED_STATUS);
    }

    void start_due_restarts() {
        const long long now = monotonic_now_ns();
        for (int i = 0; i < workers_; ++i) {
            WorkerSlot &slot = slots_[i];
            if (slot.pid != 0 || slot.restart_at_ns == 0 || slot.restart_at_ns > now) continue;
            if (start(i)) continue;
            const int delay = parvel::take_restart_delay(slot.next_delay_ms, 0);
            std::fprintf(stderr, "[ERROR] parvel_run_workers: Failed to restart worker %d; trying again in %d ms.\n",
                         i + 1, delay);
            slot.restart_at_ns = now + milliseconds_to_ns(delay);
        }
    }

    // ---- signals ----
    void take_signals() {
        signalfd_siginfo infos[SIGNALS_PER_READ];
        for (;;) {
            const ssize_t got = read(signals_->fd(), infos, sizeof infos);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            const auto count = static_cast<size_t>(got) / sizeof infos[0];
            for (size_t i = 0; i < count; ++i) {
                const int sig = static_cast<int>(infos[i].ssi_signo);
                if (is_stop_signal(sig)) stop_all(sig);
            }
        }
    }

    // Every stop signal is passed on, a second Ctrl-C as well as the first;
    // no worker is restarted after it.
    void stop_all(int sig) {
        stopping_ = true;
        const int grace_ms = parvel::workers_graceful_stop_ms();
        if (sig == SIGTERM && grace_ms > 0 && kill_at_ns_ == 0) {
            kill_at_ns_ = monotonic_now_ns() + milliseconds_to_ns(grace_ms) + milliseconds_to_ns(STOP_MARGIN_MS);
        }
        for (int i = 0; i < workers_; ++i) {
            WorkerSlot &slot = slots_[i];
            slot.restart_at_ns = 0;
            if (slot.pid != 0) kill(slot.pid, sig);
        }
    }

    // The workers stop gracefully on SIGTERM within their grace time; one
    // that has not ended well after it is stuck in a handler.
    void kill_late_workers() {
        if (kill_at_ns_ == 0 || monotonic_now_ns() < kill_at_ns_) return;
        kill_at_ns_ = 0;
        std::fprintf(stderr,
                     "[WARNING] parvel_run_workers: %d worker%s still running %d ms after SIGTERM; ending them with "
                     "SIGKILL.\n",
                     running_, running_ == 1 ? "" : "s", parvel::workers_graceful_stop_ms() + STOP_MARGIN_MS);
        for (int i = 0; i < workers_; ++i) {
            if (slots_[i].pid != 0) kill(slots_[i].pid, SIGKILL);
        }
    }

    void wait_for_signals() {
        pollfd watched{};
        watched.fd = signals_->fd();
        watched.events = POLLIN;
        if (poll(&watched, 1, next_restart_timeout_ms()) >= 0 || errno == EINTR) return;
        parvel::report_failure("poll failed", "[ERROR] parvel_run_workers: Failed to wait for signals.\n");
        pause_ms(WAIT_FAILURE_PAUSE_MS);
    }

    int next_restart_timeout_ms() const {
        if (stopping_ && kill_at_ns_ == 0) return -1;
        long long next_ns = kill_at_ns_;
        for (int i = 0; i < workers_; ++i) {
            const long long at = slots_[i].restart_at_ns;
            if (!stopping_ && slots_[i].pid == 0 && at != 0 && (next_ns == 0 || at < next_ns)) next_ns = at;
        }
        if (next_ns == 0) return -1;
        const long long remaining = next_ns - monotonic_now_ns();
        if (remaining <= 0) return 0;
        return static_cast<int>((remaining + NANOSECONDS_PER_MILLISECOND - 1) / NANOSECONDS_PER_MILLISECOND);
    }

    // ---- ends of workers ----
    // Only the supervisor's own workers are waited for: the application's
    // other children keep their exit statuses for the application.
    void reap() {
        for (int i = 0; i < workers_; ++i) {
            WorkerSlot &slot = slots_[i];
            if (slot.pid == 0) continue;
            int status = 0;
            pid_t ended;
            do {
                ended = waitpid(slot.pid, &status, WNOHANG);
            } while (ended < 0 && errno == EINTR);
            if (ended == 0) continue;
            const pid_t pid = slot.pid;
            slot.pid = 0;
            --running_;
            // ECHILD: the worker was reaped by someone else; it has ended all the same.
            on_worker_end(i, pid, ended > 0 ? status : 0);
        }
    }

    void on_worker_end(int index, pid_t pid, int status) {
        WorkerSlot &slot = slots_[index];
        const bool first_worker_of_slot = !slot.restarted;
        slot.restarted = true;
        if (stopping_) return;
        if (first_worker_of_slot && WIFEXITED(status) && WEXITSTATUS(status) == WORKER_SETUP_FAILED_STATUS) {
            // The same address and port fail for every worker: the start fails.
            setup_failed_worker_ = index + 1;
            failed_ = true;
            stop_all(SIGTERM);
            return;
        }
        const long long now = monotonic_now_ns();
        const int delay = parvel::take_restart_delay(slot.next_delay_ms, now - slot.started_ns);
        report_restart(index, pid, status, delay);
        slot.restart_at_ns = now + milliseconds_to_ns(delay);
    }

    static void report_restart(int index, pid_t pid, int status, int delay_ms) {
        if (WIFSIGNALED(status)) {
            const int sig = WTERMSIG(status);
            std::fprintf(stderr,
                         "[WARNING] parvel_run_workers: Worker %d (pid %d) was ended by signal %d (%s); "
                         "restarting in %d ms.\n",
                         index + 1, static_cast<int>(pid), sig, strsignal(sig), delay_ms);
            return;
        }
        std::fprintf(stderr,
                     "[WARNING] parvel_run_workers: Worker %d (pid %d) exited with status %d; restarting in %d ms.\n",
                     index + 1, static_cast<int>(pid), WIFEXITED(status) ? WEXITSTATUS(status) : -1, delay_ms);
    }

    const char *ip_;
    int port_;
    int workers_;
    SupervisorSignals *signals_;
    pid_t supervisor_pid_;
    std::array<WorkerSlot, PARVEL_MAX_WORKERS> slots_{};
    int running_ = 0;
    bool stopping_ = false;
    long long kill_at_ns_ = 0;  // when the workers left after SIGTERM get SIGKILL; 0: not due
    bool failed_ = false;
    int setup_failed_worker_ = 0;  // 1-based; 0 when set-up did not fail
};

bool valid_arguments(const char *ip, int workers) {
    if (workers < 1 || workers > PARVEL_MAX_WORKERS) {
        std::fprintf(stderr, "[ERROR] parvel_run_workers: The number of workers must be 1 to %d, not %d.\n",
                     PARVEL_MAX_WORKERS, workers);
        return false;
    }
    // Checked once here rather than by every worker, each with its own line.
    in_addr address{};
    if (ip == nullptr || inet_pton(AF_INET, ip, &address) != 1) {
        std::fprintf(stderr, "[ERROR] parvel_run_workers: Invalid IPv4 address '%s'.\n",
                     ip != nullptr ? ip : "(null)");
        return false;
    }
    return true;
}

}  // namespace

int parvel::take_restart_delay(int &next_delay_ms, long long ran_ns) noexcept {
    if (ran_ns >= milliseconds_to_ns(STEADY_WORKER_MS)) next_delay_ms = FIRST_RESTART_DELAY_MS;
    const int delay = next_delay_ms;
    next_delay_ms = delay >= MAX_RESTART_DELAY_MS / 2 ? MAX_RESTART_DELAY_MS : delay * 2;
    return delay;
}

extern "C" int parvel_run_workers(const char *ip, int port, int workers) {
    if (refused_within_worker_start("parvel_run_workers")) return -1;
    if (!valid_arguments(ip, workers)) return -1;
    // Said once here, before the workers fork, rather than by every worker.
    warn_once_when_root();
    warn_once_when_secret_refused("parvel_run_workers");
    SupervisorSignals signals;
    if (!signals.open()) return -1;
    Supervisor supervisor(ip, port, workers, &signals);
    return supervisor.run();
}
