#include "test_support.h"

#include "parvel.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace parvel_test {

namespace {
std::string make_temp_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/parvel-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}
}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &rel, std::string_view content) const {
    fs::path full = fs::path(path_) / rel;
    fs::create_directories(full.parent_path());
    std::ofstream f(full, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    return full.string();
}

void TempDir::mkdir(const std::string &rel) const { fs::create_directories(fs::path(path_) / rel); }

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
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = dup(fd_);
    dup2(tmp, fd_);
    close(tmp);
}

FdCapture::~FdCapture() {
    if (saved_ >= 0) take();
}

std::string FdCapture::take() {
    if (saved_ < 0) return {};
    std::fflush(fd_ == 1 ? stdout : stderr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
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
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

int connect_loopback(int port, std::chrono::milliseconds timeout, int receive_buffer_bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receive_buffer_bytes > 0) {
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
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string read_until_close(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string http_exchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
    int fd = connect_loopback(port, timeout);
    if (fd < 0) return "<connect failed>";
    send_all(fd, request);
    std::string reply = read_until_close(fd);
    close(fd);
    return reply;
}

ServerProcess::ServerProcess(const std::string &root, std::function<void()> setup) {
    log_dir_ = make_temp_dir();
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
        port_ = free_loopback_port();
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            int out = open((log_dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open((log_dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            close(out);
            close(err);
            if (chdir(root.c_str()) != 0) _exit(4);
            if (setup) setup();
            parvel_run("127.0.0.1", port_);
            _exit(3);
        }
        // Ready once the banner is out; a child that exits lost the port race.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().find("Parvel server listening on") != std::string::npos) {
                started_ = true;
                break;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!started_ && pid_ > 0) stop();
    }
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
    if (err.starts_with(kRootWarning)) err.erase(0, kRootWarning.size());
    return err;
}

static bool wait_for(const std::function<std::string()> &get, std::string_view text,
                     std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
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

}  // namespace parvel_test
