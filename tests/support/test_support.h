// Shared fixtures for the test suite: temporary directories, captured
// standard streams, socket pairs, loopback clients and a server child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parvel_test {

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // Writes root/rel (parent directories created), returns the full path.
    std::string write(const std::string &rel, std::string_view content) const;
    void mkdir(const std::string &rel) const;

private:
    std::string path_;
};

// Makes dir the working directory until destruction, then restores the old one.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string &dir);
    ~ScopedChdir();
    ScopedChdir(const ScopedChdir &) = delete;
    ScopedChdir &operator=(const ScopedChdir &) = delete;

private:
    int saved_ = -1;
};

// Redirects a descriptor (2 = stderr, 1 = stdout) into a file until take().
class FdCapture {
public:
    explicit FdCapture(int fd = 2);
    ~FdCapture();
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;
    // Restores the descriptor and returns everything written meanwhile.
    std::string take();

private:
    int fd_;
    int saved_ = -1;
    std::string file_;
};

// Runs fn with stderr captured and returns what it wrote.
std::string capture_stderr(const std::function<void()> &fn);

// A connected AF_UNIX stream pair; `ours` is given to the library
// (e.g. as current_client_socket), `peer` is read by the test.
class SocketPair {
public:
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    int ours() const { return fds_[0]; }
    int peer() const { return fds_[1]; }
    // Everything the library wrote so far (non-blocking drain).
    std::string drain();
    void close_ours();
    void close_peer();

private:
    int fds_[2] = {-1, -1};
};

// The line a server started as root writes first; the tests run as root in
// CI, so the fixtures take it off what the server wrote (tests of the line
// itself read the raw stream).
inline constexpr std::string_view kRootWarning =
    "[WARNING] parvel_run: Running as root (effective uid 0); run the server as an unprivileged user "
    "(see docs/deploy.md).\n";
std::string without_root_warning(std::string err);

// Reads a whole file, or "" when it does not exist.
std::string read_file(const std::string &path);

// A port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

// True when the port has listening sockets (any address, IPv4 or IPv6) and
// every one is held by pid or a process under it, none by this process (whose
// descriptors a forked child inherits). The library's listener sets
// SO_REUSEPORT, so a server started on a port that another process of this
// user listens on starts silently and the two share the connections.
bool port_listened_only_by(int port, pid_t pid);

// Test hook for the fixture's own test: the next ServerProcess tries this
// port first, once, instead of a free one.
void offer_port_to_next_server(int port);

// Connects to 127.0.0.1:port; -1 on failure. Receive timeout set to timeout.
// A receive_buffer_bytes above 0 fixes the socket's receive buffer before the
// connect (the kernel rounds it up to its minimum).
int connect_loopback(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     int receive_buffer_bytes = 0);

// Sends `request` on a new connection and reads until the server closes it.
std::string http_exchange(int port, std::string_view request,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Reads from fd until EOF, error or timeout; orderly (may be null) tells
// whether the end was an orderly close (a read of 0) rather than a reset.
std::string read_until_close(int fd, bool *orderly = nullptr);
// Closes with a reset (SO_LINGER 0) instead of an orderly shutdown.
void close_with_reset(int fd);
// Seconds on the steady clock since start.
double seconds_since(std::chrono::steady_clock::time_point start);
// Bytes that differ from place to place, so a lost or moved stretch shows.
std::string patterned(size_t size);

bool send_all(int fd, std::string_view data);

// The library's server in a child process: chdir(root), stdout and stderr to
// files, setup() (register handlers) and then parvel_run on 127.0.0.1:port.
class ServerProcess {
public:
    ServerProcess(const std::string &root, std::function<void()> setup = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    bool started() const { return started_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Ports where a child printed its banner but had to share the port with
    // another listener, so the fixture stopped it and tried another port.
    const std::vector<int> &ports_found_shared() const { return ports_found_shared_; }
    std::string out() const;  // child's standard output so far
    std::string err() const;  // child's standard error so far, without the root warning
    std::string raw_err() const;  // all of it
    // Waits until the child's stderr (or stdout) contains text; true if seen.
    bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_for_out(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool alive() const;
    // One request on a new connection, the write side shut down after it is
    // sent (so an empty request is a client that closes without sending).
    // Returns the reply and what the child wrote to stdout and stderr while
    // serving it; the child writes its lines before it closes the connection.
    struct Exchange {
        std::string reply, out, err;
    };
    Exchange exchange(std::string_view request) const;
    // Ends the child (SIGTERM, then SIGKILL) and returns its wait status.
    int stop();
    // Waits for the child to end on its own; its wait status, or -1 (the
    // child still running) after timeout.
    int wait_for_exit(std::chrono::milliseconds timeout);

private:
    pid_t start_child(const std::string &root, const std::function<void()> &setup) const;
    bool wait_for_banner();

    std::string log_dir_;
    std::vector<int> ports_found_shared_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool started_ = false;
};

// A server child in a temporary root of its own, which holds static/,
// templates/ and the files given (a path under the root, its content),
// written before the child starts; both go when it does.
class SiteServer {
public:
    using Files = std::vector<std::pair<std::string, std::string>>;
    explicit SiteServer(std::function<void()> setup = {}, const Files &files = {});
    ServerProcess &operator*() { return *process_; }
    ServerProcess *operator->() { return process_.get(); }

private:
    TempDir root_;
    std::unique_ptr<ServerProcess> process_;
};

}  // namespace parvel_test
