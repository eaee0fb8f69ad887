// The small owners the modules share: a heap text released with free() and an
// open file descriptor closed once. Internal to the library (C++ only).
#ifndef PARVEL_OWNERS_H
#define PARVEL_OWNERS_H

#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace parvel {

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

// A malloc()ed text; release() hands it to a caller who frees it.
using HeapText = std::unique_ptr<char, FreeDeleter>;

// Closes the descriptor it holds; -1 holds nothing.
class FdOwner {
public:
    explicit FdOwner(int fd) noexcept : fd_(fd) {}
    FdOwner(const FdOwner &) = delete;
    FdOwner &operator=(const FdOwner &) = delete;
    ~FdOwner() { reset(); }

    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

}  // namespace parvel

#endif  // PARVEL_OWNERS_H
