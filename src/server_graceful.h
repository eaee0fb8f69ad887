// The graceful stop: the grace time the application chose, and SIGTERM taken
// by the serving loop through a signalfd (no work in a handler).
// Internal to the library (C++ only).
#pragma once

namespace parvel {

// The readiness set's tag of the stop signal's descriptor: apart from the
// listener's (~0), the loop watchers' (just below it) and the connections'
// (their indexes).
constexpr unsigned long long STOP_SIGNAL_TAG = 1ULL << 40;

// The grace time of this process's serving loop, 0 when SIGTERM keeps its
// default action: the application's setting, or PARVEL_GRACEFUL_STOP_MS in a
// worker of parvel_run_workers when the application set nothing.
int graceful_stop_ms() noexcept;

// The worker supervisor's reading of the same setting.
int workers_graceful_stop_ms() noexcept;

// Called in each worker right after its fork.
void note_worker_process() noexcept;

// Whether SIGTERM came while the loop serves a request and waits to be
// taken: the request's answer then closes its connection.
bool stop_is_pending() noexcept;

// SIGTERM blocked on the serving thread and read from a descriptor in the
// loop's readiness set; the mask is put back when the loop ends.
class StopSignal {
public:
    StopSignal() = default;
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;
    ~StopSignal();

    // False, after its line, when the descriptor cannot be set up (SIGTERM
    // then keeps its default action).
    bool open(int epoll_fd);
    bool is_open() const noexcept { return fd_ >= 0; }
    // The number of SIGTERMs taken since the last call.
    int take() noexcept;

private:
    int fd_ = -1;
    bool blocked_ = false;  // SIGTERM was not blocked before open
};

}  // namespace parvel
