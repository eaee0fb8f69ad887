// Loop watchers: a small table of descriptors that the serving loop watches
// for other modules, each with the handler it runs when the descriptor is
// readable. A module may give its descriptor before the loop starts (it is
// added when the loop joins) or while it runs. A forked process forgets the
// table and the loop: the readiness set is shared with the parent, so the
// child must neither read it nor change it.
#include "loop_watchers.h"

#include <pthread.h>
#include <sys/epoll.h>

#include <cstdint>

namespace parvel {
namespace {

// ---- Limits and tags ---------------------------------------------------------

constexpr int kWatchers = 4;

// The listener's tag is ~0; a connection's is its index in the table.
constexpr uint64_t kFirstTag = ~0ULL - 1;

struct Watcher {
    int fd = -1;
    ReadableHandler handler = nullptr;
    bool in_loop = false;  // added to the loop's readiness set
};

struct Watchers {
    int epoll_fd = -1;
    bool fork_handler_set = false;
    Watcher table[kWatchers];
};

Watchers watchers;

uint64_t tag_of(int index) noexcept { return kFirstTag - static_cast<uint64_t>(index); }

// The index that tag names, or -1.
int index_of(uint64_t tag) noexcept {
    if (tag > kFirstTag || kFirstTag - tag >= static_cast<uint64_t>(kWatchers)) return -1;
    return static_cast<int>(kFirstTag - tag);
}

void add_to_loop(int index) noexcept {
    Watcher &w = watchers.table[index];
    if (watchers.epoll_fd < 0 || w.fd < 0 || w.in_loop) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag_of(index);
    w.in_loop = epoll_ctl(watchers.epoll_fd, EPOLL_CTL_ADD, w.fd, &event) == 0;
}

void forget_after_fork() noexcept { watchers = Watchers{}; }

}  // namespace

void join_loop_watchers(int epoll_fd) noexcept {
    if (!watchers.fork_handler_set) {
        watchers.fork_handler_set = pthread_atfork(nullptr, nullptr, forget_after_fork) == 0;
    }
    watchers.epoll_fd = epoll_fd;
    for (int i = 0; i < kWatchers; ++i) add_to_loop(i);
}

void leave_loop_watchers() noexcept {
    for (Watcher &w : watchers.table) {
        if (w.in_loop) epoll_ctl(watchers.epoll_fd, EPOLL_CTL_DEL, w.fd, nullptr);
        w.in_loop = false;
    }
    watchers.epoll_fd = -1;
}

void read_ready_loop_watchers(const epoll_event *events, int count) noexcept {
    for (int i = 0; i < count; ++i) {
        const int index = index_of(events[i].data.u64);
        if (index >= 0 && watchers.table[index].handler != nullptr) watchers.table[index].handler();
    }
}

bool is_loop_watcher_event(const epoll_event &event) noexcept { return index_of(event.data.u64) >= 0; }

bool watch_in_loop(int fd, ReadableHandler handler) noexcept {
    for (int i = 0; i < kWatchers; ++i) {
        Watcher &w = watchers.table[i];
        if (w.fd >= 0) continue;
        w = Watcher{fd, handler, false};
        add_to_loop(i);
        return true;
    }
    return false;
}

void unwatch_in_loop(int fd) noexcept {
    for (Watcher &w : watchers.table) {
        if (w.fd != fd) continue;
        if (w.in_loop) epoll_ctl(watchers.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        w = Watcher{};
    }
}

bool read_by_loop(int fd) noexcept {
    for (const Watcher &w : watchers.table) {
        if (w.fd == fd && fd >= 0) return w.in_loop;
    }
    return false;
}

}  // namespace parvel
