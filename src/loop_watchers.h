// Descriptors of other modules that the serving loop reads when they are
// readable (the template cache's change notices), besides its listener and
// connections. Internal to the library (C++ only).
#ifndef PARVEL_LOOP_WATCHERS_H
#define PARVEL_LOOP_WATCHERS_H

#include <sys/epoll.h>

#include <cstdint>

namespace parvel {

using ReadableHandler = void (*)() noexcept;

// ---- For the serving loop (server.cpp) ---------------------------------------

// The loop's readiness set, once its listener is watched: the descriptors
// given so far join it, and later ones join it when they are given.
void join_loop_watchers(int epoll_fd) noexcept;

// The loop has ended (a graceful stop): its modules read their descriptors
// themselves again, before the readiness set is closed.
void leave_loop_watchers() noexcept;

// Runs the handlers of the watched descriptors that are among events, before
// the loop serves anything of the round: a template changed before a request
// arrived is seen by that request.
void read_ready_loop_watchers(const epoll_event *events, int count) noexcept;

// Whether the event is one of a watched descriptor (already read above).
bool is_loop_watcher_event(const epoll_event &event) noexcept;

// ---- For the modules ----------------------------------------------------------

// Has the loop run handler whenever fd is readable; false when the table is full.
bool watch_in_loop(int fd, ReadableHandler handler) noexcept;
// Takes fd out of the loop's set and the table, before fd is closed.
void unwatch_in_loop(int fd) noexcept;
// Whether a serving loop of this process reads fd: otherwise its module reads
// it itself when it needs to.
bool read_by_loop(int fd) noexcept;

}  // namespace parvel

#endif  // PARVEL_LOOP_WATCHERS_H
