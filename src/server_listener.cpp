// The listening socket: its set-up (address, options, time-outs that the
// accepted sockets inherit) and its place in the loop's readiness set.
#include "server_listener.h"
#include "time_units.h"

#include "parvel_diagnostics.h"
#include "parvel_internal.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// The kernel's own ceiling: a burst of connections waits in the backlog
// instead of losing its SYNs to retransmission delays of a second or more.
constexpr int LISTEN_BACKLOG = SOMAXCONN;
// After a failed accept for want of descriptors, accepting rests this long
// while the open connections go on and free theirs.
constexpr int ACCEPT_PAUSE_MS = 100;

// Any text that is not an IPv4 address in dotted-decimal form.
bool is_ipv4_address(const char *ip, in_addr *address) {
    return ip != nullptr && inet_pton(AF_INET, ip, address) == 1;
}

// Accepted sockets inherit the listening socket's time-outs, so they are set
// once there; the listener itself never blocks, so they do not touch accept.
void set_listener_timeouts(int server_fd) {
    timeval timeout{};
    timeout.tv_sec = server_tuning.client_timeout_ms / 1000;
    timeout.tv_usec = (server_tuning.client_timeout_ms % 1000) * 1000;
    if (setsockopt(server_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        std::perror("setsockopt SO_SNDTIMEO failed");
    }
    if (setsockopt(server_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        std::perror("setsockopt SO_RCVTIMEO failed");
    }
}

// Non-blocking: the loop accepts only when a connection is there. -1 after
// its line when the socket or its port sharing cannot be had.
int new_listening_socket() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        parvel::report_failure("socket failed",
                               "[ERROR] initialize_server_socket: Failed to create socket.\n");
        return -1;
    }
    const int enable = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable) != 0) {
        std::perror("setsockopt SO_REUSEADDR failed");
    }
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &enable, sizeof enable) != 0) {
        parvel::report_failure("setsockopt SO_REUSEPORT failed",
                               "[ERROR] initialize_server_socket: Failed to set SO_REUSEPORT.\n");
        close(fd);
        return -1;
    }
    return fd;
}

bool bind_and_listen(int fd, const sockaddr_in *address, const char *ip, int port) {
    if (bind(fd, reinterpret_cast<const sockaddr *>(address), sizeof *address) < 0) {
        parvel::report_failure_formatted("bind failed",
                                         "[ERROR] initialize_server_socket: Failed to bind socket to %s:%d.\n", ip,
                                         port);
        return false;
    }
    if (listen(fd, LISTEN_BACKLOG) < 0) {
        parvel::report_failure("listen failed",
                               "[ERROR] initialize_server_socket: Failed to listen on socket.\n");
        return false;
    }
    return true;
}

}  // namespace

namespace parvel {

int initialize_server_socket(const char *ip, int port, int *server_fd, sockaddr_in *address) {
    // A text that is no address would otherwise become 255.255.255.255: the
    // banner would promise a server that no client can reach.
    in_addr ipv4{};
    if (!is_ipv4_address(ip, &ipv4)) {
        std::fprintf(stderr, "[ERROR] initialize_server_socket: Invalid IPv4 address '%s'.\n",
                     ip != nullptr ? ip : "(null)");
        return -1;
    }
    const int fd = new_listening_socket();
    if (fd < 0) return -1;
    address->sin_family = AF_INET;
    address->sin_addr = ipv4;
    address->sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    if (!bind_and_listen(fd, address, ip, port)) {
        close(fd);
        return -1;
    }
    set_listener_timeouts(fd);
    *server_fd = fd;
    std::printf("Parvel server listening on %s:%d\n", ip, port);
    std::fflush(stdout);
    return 0;
}

Listener::Listener(int epoll_fd, int fd) noexcept : epoll_fd_(epoll_fd), fd_(fd) {}

bool Listener::watch() {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = LISTENER_TAG;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd_, &event) != 0) return false;
    watched_ = true;
    return true;
}

// Close-on-exec: a child that a handler starts must not hold the client's
// connection open.
int Listener::accept_client(in_addr *peer) {
    if (fd_ < 0) {
        errno = EAGAIN;
        return -1;
    }
    const int fd = accept4(fd_, reinterpret_cast<sockaddr *>(&address_), &address_length_, SOCK_CLOEXEC);
    if (fd >= 0) *peer = address_.sin_addr;
    return fd;
}

void Listener::pause_accepting(long long now_ns) {
    resumes_ns_ = now_ns + ACCEPT_PAUSE_MS * NANOSECONDS_PER_MILLISECOND;
}

void Listener::close_listening() {
    if (fd_ < 0) return;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd_, nullptr);
    close(fd_);
    fd_ = -1;
    watched_ = false;
    resumes_ns_ = 0;
}

void Listener::update(long long now_ns) {
    if (fd_ < 0) return;
    if (resumes_ns_ != 0 && now_ns >= resumes_ns_) resumes_ns_ = 0;
    const bool wanted = resumes_ns_ == 0;
    if (wanted == watched_) return;
    epoll_event event{};
    event.events = wanted ? static_cast<uint32_t>(EPOLLIN) : 0U;
    event.data.u64 = LISTENER_TAG;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd_, &event) == 0) watched_ = wanted;
}

}  // namespace parvel
