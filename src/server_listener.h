// The listening socket and its place in the loop's readiness set.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace parvel {

// The readiness set's tag of the listener; a connection's tag is its index.
constexpr unsigned long long LISTENER_TAG = ~0ULL;

// Opens a non-blocking listening socket on ip:port and writes the
// "listening on" banner; -1 after its diagnostic line when it cannot.
int initialize_server_socket(const char *ip, int port, int *server_fd, sockaddr_in *address);

// The listener as the loop watches it: accepting rests for a while after a
// lack of descriptors, while the open connections go on and free theirs.
class Listener {
public:
    Listener(int epoll_fd, int fd) noexcept;
    bool watch();
    // The accepted descriptor and its client's address, or -1 with errno.
    int accept_client(in_addr *peer);
    void pause_accepting(long long now_ns);
    // Watched again once the pause is over, unwatched while it lasts.
    void update(long long now_ns);
    // Out of the readiness set and closed: the next connect is refused. Later
    // calls of update and accept_client do nothing.
    void close_listening();
    bool is_open() const noexcept { return fd_ >= 0; }
    // When the pause ends, or 0 when accepting goes on.
    long long resumes_ns() const noexcept { return resumes_ns_; }

private:
    int epoll_fd_;
    int fd_;
    sockaddr_in address_{};
    socklen_t address_length_ = sizeof address_;
    bool watched_ = false;
    long long resumes_ns_ = 0;
};

}  // namespace parvel
