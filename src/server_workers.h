// The restart back-off of the worker supervisor, apart so that its steps can
// be checked without waiting for them. Internal to the library (C++ only).
#ifndef PARVEL_SERVER_WORKERS_H
#define PARVEL_SERVER_WORKERS_H

namespace parvel {

// The wait before a worker slot restarts its worker, which ran for ran_ns
// (0 for a restart that failed to fork): next_delay_ms is the slot's delay,
// doubled here for the restart after, up to the ceiling of 5000 ms; a worker
// that served 10 s or more starts its slot over at the first delay (100 ms).
int take_restart_delay(int &next_delay_ms, long long ran_ns) noexcept;

}  // namespace parvel

#endif  // PARVEL_SERVER_WORKERS_H
