// The shared fixtures' own guarantees: a ServerProcess has its port to itself,
// although the library's listener sets SO_REUSEPORT and so would share a port
// with another listener of this user without a complaint.
#include "answers.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

using namespace parvel_test;

constexpr int kHolderBacklog = 8;
const std::string kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A loopback listener with SO_REUSEPORT, as another server of this user holds
// its port; port 0 takes a free one. -1 on failure.
int reuseport_listener(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int enable = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &enable, sizeof enable) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, kHolderBacklog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

bool has_pending_connection(int listener) {
    pollfd ready{listener, POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
}

TEST(ServerProcessPort, AChildAloneOnItsPortIsKept) {
    TempDir root;
    ServerProcess server(root.path());
    ASSERT_TRUE(server.started()) << server.err();
    const int port = server.port();
    const pid_t pid = server.pid();
    EXPECT_TRUE(port_listened_only_by(port, pid));
    EXPECT_EQ(server.exchange(kRequest).reply, kNotFoundAnswer);
    server.stop();
    EXPECT_FALSE(port_listened_only_by(port, pid)) << "no listener is left on the port";
}

TEST(ServerProcessPort, MovesOffAPortThatAnotherListenerShares) {
    const int holder = reuseport_listener(0);
    ASSERT_GE(holder, 0);
    const int held = port_of(holder);
    // Why the fixture checks: a second SO_REUSEPORT listener, as the library's
    // is, takes the held port without an error.
    const int second = reuseport_listener(held);
    EXPECT_GE(second, 0);
    if (second >= 0) close(second);

    TempDir root;
    offer_port_to_next_server(held);
    ServerProcess server(root.path());
    ASSERT_TRUE(server.started()) << server.err();
    EXPECT_EQ(server.ports_found_shared(), std::vector<int>{held});
    EXPECT_NE(server.port(), held);
    EXPECT_TRUE(port_listened_only_by(server.port(), server.pid()));
    EXPECT_FALSE(port_listened_only_by(held, server.pid()));
    // The child's clients reach it alone: the held listener never sees one.
    EXPECT_EQ(server.exchange(kRequest).reply, kNotFoundAnswer);
    EXPECT_FALSE(has_pending_connection(holder));
    close(holder);
}

}  // namespace
