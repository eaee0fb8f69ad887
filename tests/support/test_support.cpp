/*
 * Tests get temporary directories, captured descriptors, loopback clients and a library server
 * running in a forked child from this code. A ServerProcess picks a port, forks, waits for the
 * banner in the child's stdout file and then asks the kernel and /proc who listens on that port.
 * Only a child that passes both checks counts as started; otherwise it is stopped and another port
 * is tried. The child writes to files, so its output can be read again and again while it runs. A
 * port offered by a test is kept in one variable that the next pick empties.
 */
#include "test_support.h"

#include "parvel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace parvel_test {

namespace {
// A child that lost its port race exits at once; one that shares its port is
// stopped. Either way the next attempt takes another port.
constexpr int kServerStartAttempts = 5;
// This applies to each attempt, so five silent children would hold the constructor for about 50
// seconds, plus the time to stop them.
constexpr auto kBannerTimeout = std::chrono::seconds(10);
constexpr std::string_view kBanner = "Parvel server listening on 127.0.0.1:";
// TCP_LISTEN in the kernel's numbering of socket states, and room for one
// batch of sock_diag replies.
constexpr unsigned kTcpListenState = 10;
constexpr size_t kDiagBufferBytes = 16384;

// Set by offer_port_to_next_server and emptied by pick_server_port, so an offered port serves one
// attempt and the retries use free ports.
std::optional<int> offered_port;

std::string make_temp_dir() {
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be created directly under the
    // filesystem root.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/parvel-test-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}
}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the test program.
    fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &rel, std::string_view content) const {
    // rel must be relative: an absolute path on the right of operator/ replaces the temporary
    // root.
    fs::path full = fs::path(path_) / rel;
    fs::create_directories(full.parent_path());
    std::ofstream f(full, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    return full.string();
}

void TempDir::mkdir(const std::string &rel) const { fs::create_directories(fs::path(path_) / rel); }

// The old directory is held as a descriptor, not a path, so the way back works even if that
// directory is renamed meanwhile.
ScopedChdir::ScopedChdir(const std::string &dir) : saved_(open(".", O_RDONLY | O_DIRECTORY)) {
    if (saved_ < 0 || chdir(dir.c_str()) != 0) throw std::runtime_error("chdir failed");
}

ScopedChdir::~ScopedChdir() {
    if (saved_ < 0) return;
    if (fchdir(saved_) != 0) std::perror("fchdir");
    close(saved_);
}

FdCapture::FdCapture(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/parvel-capture-XXXXXX";
    int tmp = mkstemp(tmpl);
    if (tmp < 0) throw std::runtime_error("mkstemp failed");
    file_ = tmpl;
    // Text buffered before the capture has to leave for the old destination first, or it would
    // turn up in the captured file.
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = dup(fd_);
    dup2(tmp, fd_);
    // fd_ now refers to the same open file, so the descriptor from mkstemp is no longer needed.
    close(tmp);
}

FdCapture::~FdCapture() {
    // Restores the descriptor when the scope ends without take(), for example because the captured
    // code threw.
    if (saved_ >= 0) take();
}

std::string FdCapture::take() {
    // A negative saved_ means the capture was already taken, so a second call returns an empty
    // string and touches nothing.
    if (saved_ < 0) return {};
    // Flushed while fd_ still points at the file; after the dup2 below, buffered text would go to
    // the restored stream instead.
    std::fflush(fd_ == 1 ? stdout : stderr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    // The file is reopened by name, so it must be read before the unlink.
    std::string text = read_file(file_);
    unlink(file_.c_str());
    return text;
}

std::string capture_stderr(const std::function<void()> &fn) {
    FdCapture cap(2);
    fn();
    return cap.take();
}

SocketPair::SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) throw std::runtime_error("socketpair failed");
}

SocketPair::~SocketPair() {
    close_ours();
    close_peer();
}

void SocketPair::close_ours() {
    if (fds_[0] >= 0) close(fds_[0]);
    // The -1 lets the destructor close again harmlessly; the old number may by then belong to
    // another descriptor.
    fds_[0] = -1;
}

void SocketPair::close_peer() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
}

std::string SocketPair::drain() {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
        // Stops at a closed connection as well as at an empty queue, so the result doesn't tell
        // the two apart.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads the choice back. Once fd is closed
    // another process can take the port, which is why ServerProcess retries.
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

namespace {
// Adds the inodes of the replies in buffer (inet_diag_msg records behind
// netlink headers) that listen on port; false once the dump is complete.
bool add_listener_replies(const char *buffer, size_t size, int port, std::set<unsigned long> &inodes) {
    size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= size) {
        nlmsghdr header;
        std::memcpy(&header, buffer + offset, sizeof header);
        // A length shorter than the header could keep the offset from advancing, and one past the
        // end would read outside the received bytes, so either ends the dump.
        if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > size) return false;
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) return false;
        if (header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            inet_diag_msg reply;
            // NLMSG_LENGTH(0) is the aligned header size, 16 bytes, so the record is copied from
            // 16 bytes after the start of its message.
            std::memcpy(&reply, buffer + offset + NLMSG_LENGTH(0), sizeof reply);
            if (ntohs(reply.id.idiag_sport) == port) inodes.insert(reply.idiag_inode);
        }
        // Messages start on 4-byte boundaries: one of 90 bytes moves the offset by 92.
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    // The batch is used up without an end marker, so the caller must receive another one.
    return true;
}

// Adds the inodes of the TCP sockets of one address family listening on
// port. Asked of the kernel through sock_diag(7), which walks only the
// listening sockets: the text tables in /proc/net list every connection in
// TIME_WAIT as well, tens of thousands on a busy machine.
void add_listening_inodes(int family, int port, std::set<unsigned long> &inodes) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    // inodes stays as it was; if no listener is found at all, port_listened_only_by answers false.
    if (fd < 0) return;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = static_cast<uint8_t>(family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask indexed by state: 1 << 10 selects listening sockets and no others.
    query.request.idiag_states = 1u << kTcpListenState;
    query.request.id.idiag_sport = htons(static_cast<uint16_t>(port));
    if (send(fd, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query)) {
        alignas(nlmsghdr) char buffer[kDiagBufferBytes];
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !add_listener_replies(buffer, static_cast<size_t>(n), port, inodes)) break;
        }
    }
    close(fd);
}

// Inodes of the sockets listening on port, IPv4 and IPv6, any address.
std::set<unsigned long> listening_inodes(int port) {
    std::set<unsigned long> inodes;
    add_listening_inodes(AF_INET, port, inodes);
    // An IPv6 socket bound to the wildcard address can accept IPv4 connections too, so asking for
    // IPv4 alone could miss a listener.
    add_listening_inodes(AF_INET6, port, inodes);
    return inodes;
}

// pid and every process under it (a server may fork workers).
std::vector<pid_t> process_tree(pid_t pid) {
    std::vector<pid_t> tree{pid};
    // The vector grows while it is walked, so it is indexed: push_back may invalidate iterators.
    // If 100 has children 101 and 102, and 101 has 103, the tree becomes 100, 101, 102, 103.
    for (size_t i = 0; i < tree.size(); ++i) {
        const std::string tasks = "/proc/" + std::to_string(tree[i]) + "/task";
        std::error_code ec;
        // The kernel lists children under the thread that forked them, so each thread's list is
        // read. A process that is already gone yields no entries.
        for (const auto &task : fs::directory_iterator(tasks, ec)) {
            std::istringstream children(read_file(task.path().string() + "/children"));
            for (pid_t child; children >> child;) tree.push_back(child);
        }
    }
    return tree;
}

// Inodes of the sockets among pid's descriptors ("socket:[123456]").
std::set<unsigned long> socket_inodes(pid_t pid) {
    std::set<unsigned long> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto &fd : fs::directory_iterator(dir, ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        unsigned long inode = 0;
        // A descriptor closed since the listing sets ec, and targets such as pipes or plain files
        // don't match the pattern; both are skipped.
        if (!ec && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    return inodes;
}

int pick_server_port() {
    // Reading and clearing in one step keeps a retry from taking the same offered port again.
    const std::optional<int> offered = std::exchange(offered_port, std::nullopt);
    return offered ? *offered : free_loopback_port();
}
}  // namespace

bool port_listened_only_by(int port, pid_t pid) {
    const std::set<unsigned long> listeners = listening_inodes(port);
    if (listeners.empty()) return false;
    std::set<unsigned long> theirs;
    for (pid_t member : process_tree(pid)) theirs.merge(socket_inodes(member));
    const std::set<unsigned long> ours = socket_inodes(getpid());
    for (unsigned long inode : listeners) {
        // With listeners 10 and 11 and only 10 in the child's tree, 11 belongs to someone else and
        // the answer is false. An inode also held here was inherited by the child through fork, so
        // finding it there proves nothing.
        if (!theirs.contains(inode) || ours.contains(inode)) return false;
    }
    return true;
}

void offer_port_to_next_server(int port) { offered_port = port; }

int connect_loopback(int port, std::chrono::milliseconds timeout, int receive_buffer_bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receive_buffer_bytes > 0) {
        // Set before connect because TCP settles its window scaling during the handshake.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // 1500 ms becomes 1 second and 500000 microseconds. The limit applies to each recv, not to the
    // whole reply, and a timeout of zero means waiting without limit.
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, so the rest goes round again. MSG_NOSIGNAL turns a
        // closed peer into a false result instead of a SIGPIPE that would end the tests.
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void close_with_reset(int fd) {
    // Lingering on with zero seconds makes close drop unsent data and send a reset.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string patterned(size_t size) {
    std::string data(size, '\0');
    // The first term repeats every 256 bytes; the second adds one every 4093, so equal blocks
    // don't line up. Byte 0 is 0, byte 256 is 0 again, but byte 4096 is 1.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + i / 4093) & 0xFF);
    return data;
}

std::string read_until_close(int fd, bool *orderly) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        // A receive timeout gives -1 like a reset, so it also counts as not orderly; the bytes
        // read before it are still returned.
        if (orderly != nullptr) *orderly = n == 0;
        return out;
    }
}

std::string http_exchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
    int fd = connect_loopback(port, timeout);
    if (fd < 0) return "<connect failed>";
    // The write side stays open, unlike in ServerProcess::exchange, so the server sees no end of
    // input after the request.
    send_all(fd, request);
    std::string reply = read_until_close(fd);
    close(fd);
    return reply;
}

ServerProcess::ServerProcess(const std::string &root, std::function<void()> setup) {
    log_dir_ = make_temp_dir();
    // If no attempt succeeds the constructor still returns normally, so callers must check
    // started().
    for (int attempt = 0; attempt < kServerStartAttempts && !started_; ++attempt) {
        port_ = pick_server_port();
        pid_ = start_child(root, setup);
        if (!wait_for_banner()) {
            // Ends a child that stayed silent; for one that already exited pid_ is -1 and stop()
            // does nothing.
            stop();
        } else if (!port_listened_only_by(port_, pid_)) {
            ports_found_shared_.push_back(port_);
            stop();
        } else {
            started_ = true;
        }
    }
}

pid_t ServerProcess::start_child(const std::string &root, const std::function<void()> &setup) const {
    // Emptied before the fork, so no banner of an earlier attempt is read as this one's.
    const int out = open((log_dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open((log_dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // fork copies unflushed stdio buffers, and the child would write the tests' pending text into
    // its own log.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid != 0) {
        close(out);
        close(err);
        return pid;
    }
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    // _exit skips the exit handlers and static destructors copied from the test process.
    if (chdir(root.c_str()) != 0) _exit(4);
    // Runs in the child only, so handlers and settings made here leave the test process unchanged.
    if (setup) setup();
    // 0 only after a graceful stop; 3 when the listener could not be set up.
    _exit(parvel_run("127.0.0.1", port_) == 0 ? 0 : 3);
}

// False when no banner came in time, or the child exited first (it lost the
// port race).
bool ServerProcess::wait_for_banner() {
    // The newline completes the port number; without it, port 808 would match a banner for 8080.
    const std::string banner = std::string(kBanner) + std::to_string(port_) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + kBannerTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(banner) != std::string::npos) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped, so its pid may be reused and must not be signalled by a later
            // stop().
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // pid_ stays set after a timeout, so the constructor's stop() can end the child.
    return false;
}

ServerProcess::~ServerProcess() {
    stop();
    std::error_code ec;
    fs::remove_all(log_dir_, ec);
}

std::string ServerProcess::out() const { return read_file(log_dir_ + "/stdout"); }
std::string ServerProcess::err() const { return without_root_warning(read_file(log_dir_ + "/stderr")); }

std::string ServerProcess::raw_err() const { return read_file(log_dir_ + "/stderr"); }

std::string without_root_warning(std::string err) {
    // Only a warning at the very start is removed; the same text further on stays visible to
    // tests.
    if (err.starts_with(kRootWarning)) err.erase(0, kRootWarning.size());
    return err;
}

static bool wait_for(const std::function<std::string()> &get, std::string_view text,
                     std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition comes last, so even a zero timeout looks once. Text written before the call
    // counts too.
    do {
        if (get().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool ServerProcess::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) const {
    return wait_for([this] { return err(); }, text, timeout);
}

bool ServerProcess::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) const {
    return wait_for([this] { return out(); }, text, timeout);
}

bool ServerProcess::alive() const {
    if (pid_ <= 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
}

ServerProcess::Exchange ServerProcess::exchange(std::string_view request) const {
    const size_t out_before = out().size();
    // Both readings of err() have the root warning removed, so this length is a valid offset into
    // the later one. Requests running at the same time would mix their output.
    const size_t err_before = err().size();
    Exchange result;
    int fd = connect_loopback(port_, std::chrono::seconds(30));
    if (fd < 0) {
        result.reply = "<connect failed>";
    } else {
        send_all(fd, request);
        shutdown(fd, SHUT_WR);
        result.reply = read_until_close(fd);
        close(fd);
    }
    result.out = out().substr(out_before);
    result.err = err().substr(err_before);
    return result;
}

int ServerProcess::stop() {
    if (pid_ <= 0) return -1;
    int status = 0;
    kill(pid_, SIGTERM);
    // 200 polls of 5 ms give the child about one second to stop before SIGKILL.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

int ServerProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        // pid_ is kept on timeout, so the child can still be stopped or waited for later.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return status;
}

SiteServer::SiteServer(std::function<void()> setup, const Files &files) {
    root_.mkdir("static");
    root_.mkdir("templates");
    for (const auto &[path, content] : files) root_.write(path, content);
    // The child changes into the root at once, so the files must be there first. process_ is
    // declared after root_ and so destroyed before it: the child ends before its directory goes.
    process_ = std::make_unique<ServerProcess>(root_.path(), std::move(setup));
}

}  // namespace parvel_test
