// A small loopback HTTP client for the bench scripts, one request per
// connection ("Connection: close"), as the servers under test expect, but
// for get-kept and hold, which keep their connections.
//
//   bench_client wait PORT SECONDS           until a request gets an answer
//   bench_client get PORT PATH               one request; the answer on stdout
//   bench_client get-kept PORT COUNT PATH    COUNT requests one after another
//                                            on one connection (no "close"),
//                                            each answer read by its
//                                            Content-Length; the last answer
//                                            on stdout; fails when the
//                                            connection ends before them all
//   bench_client hold PORT COUNT PATH SECONDS READY STOP
//                                            opens COUNT connections, sends one
//                                            such request on each and reads
//                                            its answer, then creates the file
//                                            READY and holds them, sending
//                                            nothing, until the file STOP
//                                            exists or SECONDS have passed;
//                                            prints how many were opened, how
//                                            many answers said keep-alive and
//                                            how many the server still kept
//   bench_client load PORT COUNT THREADS SECONDS PATH...
//                                            COUNT requests, spread over PATHs,
//                                            from THREADS threads; stops after
//                                            SECONDS whatever is left
//   bench_client probe PORT IDLE PROBES SECONDS PAUSE_MS PATH [WITHIN [STOP]]
//                                            opens IDLE connections that send
//                                            nothing, then PROBES requests one
//                                            after another, PAUSE_MS apart,
//                                            each given SECONDS; prints their
//                                            latency percentiles. Given
//                                            WITHIN (seconds), no probe starts
//                                            after that; once the file STOP
//                                            exists, none either (after a few)
//   bench_client rss PID INTERVAL_MS SECONDS [STOP]
//                                            the resident memory of PID and
//                                            of its children together, every
//                                            INTERVAL_MS for SECONDS (once
//                                            when 0) or until the file STOP
//                                            exists; prints the first, the
//                                            highest and the last sum
//
// A PATH is a GET of that path, or "POST PATH BODY" (one argument): a POST of
// the form body BODY (already encoded, so without a space).
//
// Only 127.0.0.1 is ever contacted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kReadChunk = 16384;
constexpr auto kWaitStep = std::chrono::milliseconds(20);
constexpr int kMaxThreads = 64;
// Each idle connect is given a second and all of them twenty: a server that
// no longer accepts leaves new connections in the kernel's queue, and once
// that is full a connect waits for good.
constexpr double kIdleConnectSeconds = 1.0;
constexpr auto kIdleOpeningLimit = std::chrono::seconds(20);
// A probe run told to stop still has this many probes, so its percentiles
// stand on something even when the load it measured ended at once.
constexpr int kLeastProbes = 10;
// Each kept-alive client is given this long to connect and get its answer;
// opening them all, at most this long.
constexpr double kKeptExchangeSeconds = 5.0;
constexpr auto kKeptOpeningLimit = std::chrono::seconds(30);
constexpr auto kHoldStep = std::chrono::milliseconds(50);

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

constexpr std::string_view kPostPrefix = "POST ";

std::string form_post_for(std::string_view target) {
    const std::string_view rest = target.substr(kPostPrefix.size());
    const std::size_t space = rest.find(' ');
    const std::string_view path = rest.substr(0, space);
    const std::string_view body = space == std::string_view::npos ? "" : rest.substr(space + 1);
    std::string request = "POST ";
    request += path;
    request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
    request += std::to_string(body.size());
    request += "\r\n\r\n";
    request += body;
    return request;
}

std::string request_for(std::string_view target) {
    if (target.rfind(kPostPrefix, 0) == 0) return form_post_for(target);
    std::string request = "GET ";
    request += target;
    request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    return request;
}

// The same request without "Connection: close": an HTTP/1.1 request that
// may keep its connection.
std::string kept_request_for(std::string_view target) {
    std::string request = request_for(target);
    constexpr std::string_view close_field = "Connection: close\r\n";
    request.erase(request.find(close_field), close_field.size());
    return request;
}

// Bounds connect, send and every read of the socket.
void set_timeouts(int fd, double seconds) {
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(seconds);
    limit.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int connect_loopback(int fd, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
}

// One exchange; the whole answer, or "" when the connection failed.
// A timeout above 0 bounds each step.
std::string exchange(int port, const std::string &request, double timeout = 0) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (fd.get() < 0) return {};
    if (timeout > 0) set_timeouts(fd.get(), timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return {};
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return {};
    }
    std::string answer;
    char chunk[kReadChunk];
    for (;;) {
        ssize_t got = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (got <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(got));
    }
    return answer;
}

// The Content-Length of an answer head, or -1 without one.
long content_length_of(std::string_view head) {
    constexpr std::string_view field = "\r\ncontent-length:";
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t at = lower.find(field);
    if (at == std::string::npos) return -1;
    return std::strtol(lower.c_str() + at + field.size(), nullptr, 10);
}

// One whole answer read from a kept connection (its head and its
// Content-Length of body), bytes beyond it left in carry; "" when the
// connection ended or failed first.
std::string read_one_answer(int fd, std::string &carry) {
    char chunk[kReadChunk];
    std::size_t head_end;
    while ((head_end = carry.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return {};
        carry.append(chunk, static_cast<std::size_t>(got));
    }
    const long body = content_length_of(std::string_view(carry).substr(0, head_end + 2));
    if (body < 0) return {};
    const std::size_t whole = head_end + 4 + static_cast<std::size_t>(body);
    while (carry.size() < whole) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return {};
        carry.append(chunk, static_cast<std::size_t>(got));
    }
    std::string answer = carry.substr(0, whole);
    carry.erase(0, whole);
    return answer;
}

bool says_keep_alive(std::string_view answer) {
    const std::size_t head_end = answer.find("\r\n\r\n");
    return head_end != std::string_view::npos &&
           answer.substr(0, head_end + 2).find("\r\nConnection: keep-alive\r\n") != std::string_view::npos;
}

// A connection that has sent one request, without "close", and read its answer.
struct KeptConnection {
    std::unique_ptr<Fd> fd;
    bool said_keep_alive = false;
};

std::optional<KeptConnection> open_kept(int port, const std::string &request, double timeout) {
    KeptConnection kept{std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM, 0))};
    if (kept.fd->get() < 0) return std::nullopt;
    set_timeouts(kept.fd->get(), timeout);
    if (connect_loopback(kept.fd->get(), port) != 0 ||
        ::send(kept.fd->get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    std::string carry;
    const std::string answer = read_one_answer(kept.fd->get(), carry);
    if (answer.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
    kept.said_keep_alive = says_keep_alive(answer);
    return kept;
}

int get_kept(int port, int count, std::string_view path) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (fd.get() < 0) return 1;
    set_timeouts(fd.get(), kKeptExchangeSeconds);
    if (connect_loopback(fd.get(), port) != 0) return 1;
    const std::string request = kept_request_for(path);
    std::string carry, answer;
    for (int i = 0; i < count; i++) {
        if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            std::fprintf(stderr, "bench_client: request %d of %d could not be sent\n", i + 1, count);
            return 1;
        }
        answer = read_one_answer(fd.get(), carry);
        if (answer.empty()) {
            std::fprintf(stderr, "bench_client: the connection ended before answer %d of %d\n", i + 1, count);
            return 1;
        }
    }
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    return 0;
}

int wait_ready(int port, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(seconds);
    const std::string request = request_for("/__ready");
    while (std::chrono::steady_clock::now() < deadline) {
        if (exchange(port, request).rfind("HTTP/1.1 ", 0) == 0) return 0;
        std::this_thread::sleep_for(kWaitStep);
    }
    std::fprintf(stderr, "bench_client: nothing answered on port %d\n", port);
    return 1;
}

int get_once(int port, std::string_view path) {
    std::string answer = exchange(port, request_for(path));
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    return answer.empty() ? 1 : 0;
}

int load(int port, long count, int threads, double seconds, std::vector<std::string> paths) {
    std::vector<std::string> requests;
    for (const auto &path : paths) requests.push_back(request_for(path));
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(seconds);
    std::atomic<long> next{0};
    std::atomic<long> answered{0};
    std::atomic<long> failed{0};
    std::atomic<bool> timed_out{false};
    auto worker = [&] {
        for (;;) {
            long index = next.fetch_add(1);
            if (index >= count) return;
            if (std::chrono::steady_clock::now() >= deadline) {
                timed_out = true;
                return;
            }
            const auto &request = requests[static_cast<std::size_t>(index) % requests.size()];
            if (exchange(port, request).rfind("HTTP/1.1 ", 0) == 0) {
                answered++;
            } else {
                failed++;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++) pool.emplace_back(worker);
    for (auto &thread : pool) thread.join();
    std::printf("answered=%ld failed=%ld timed_out=%d\n", answered.load(), failed.load(),
                timed_out.load() ? 1 : 0);
    return failed.load() == 0 && !timed_out.load() ? 0 : 1;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// Connections that send nothing, opened one after another; those that fail
// or time out are left out (the count opened is printed).
std::vector<std::unique_ptr<Fd>> open_idle(int port, int idle) {
    std::vector<std::unique_ptr<Fd>> held;
    const auto give_up = std::chrono::steady_clock::now() + kIdleOpeningLimit;
    int failed = 0;
    for (int i = 0; i < idle && std::chrono::steady_clock::now() < give_up; i++) {
        auto fd = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM, 0));
        if (fd->get() < 0) {
            std::fprintf(stderr, "bench_client: idle connection %d: %s\n", i, std::strerror(errno));
            break;
        }
        set_timeouts(fd->get(), kIdleConnectSeconds);
        if (connect_loopback(fd->get(), port) != 0) {
            if (failed++ == 0) {
                std::fprintf(stderr, "bench_client: idle connection %d failed: %s\n", i, std::strerror(errno));
            }
            continue;
        }
        held.push_back(std::move(fd));
    }
    return held;
}

// Held connections the server has not closed: nothing to read and no end.
int count_still_open(const std::vector<std::unique_ptr<Fd>> &held) {
    int still_open = 0;
    for (const auto &fd : held) {
        char byte;
        const ssize_t got = ::recv(fd->get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        still_open += got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
    }
    return still_open;
}

// A probe that gets no answer counts with the full timeout, so it shows in
// the high percentiles.
int probe(int port, int idle, int probes, double seconds, int pause_ms, std::string_view path,
          double within, const char *stop_file) {
    const auto held = open_idle(port, idle);
    const int opened = static_cast<int>(held.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string request = request_for(path);
    std::vector<double> latencies;
    int answered = 0;
    const auto began = std::chrono::steady_clock::now();
    const auto last_start = began + std::chrono::duration<double>(within > 0 ? within : 1e9);
    for (int i = 0; i < probes; i++) {
        if (i >= kLeastProbes && (std::chrono::steady_clock::now() >= last_start ||
                                  (stop_file != nullptr && ::access(stop_file, F_OK) == 0))) {
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool ok = exchange(port, request, seconds).rfind("HTTP/1.1 ", 0) == 0;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        answered += ok ? 1 : 0;
        latencies.push_back(ok ? elapsed : seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    const double probing = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("probes=%zu answered=%d p50_ms=%.3f p99_ms=%.3f max_ms=%.3f idle=%d idle_opened=%d "
                "idle_open_at_end=%d probing_s=%.1f\n",
                latencies.size(), answered, 1e3 * percentile(latencies, 0.50),
                1e3 * percentile(latencies, 0.99), 1e3 * percentile(latencies, 1.0), idle, opened,
                count_still_open(held), probing);
    return 0;
}

bool file_exists(const char *path) { return ::access(path, F_OK) == 0; }

int hold(int port, int count, std::string_view path, double seconds, const char *ready_file,
         const char *stop_file) {
    const std::string request = kept_request_for(path);
    std::vector<std::unique_ptr<Fd>> held;
    int said_keep_alive = 0;
    int failed = 0;
    const auto give_up = std::chrono::steady_clock::now() + kKeptOpeningLimit;
    for (int i = 0; i < count && std::chrono::steady_clock::now() < give_up; i++) {
        auto kept = open_kept(port, request, kKeptExchangeSeconds);
        if (!kept) {
            if (failed++ == 0) std::fprintf(stderr, "bench_client: kept connection %d failed\n", i);
            continue;
        }
        said_keep_alive += kept->said_keep_alive ? 1 : 0;
        held.push_back(std::move(kept->fd));
    }
    std::ofstream(ready_file).put('\n');
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end && !file_exists(stop_file)) {
        std::this_thread::sleep_for(kHoldStep);
    }
    std::printf("kept=%d kept_opened=%zu kept_alive=%d kept_open_at_end=%d\n", count, held.size(),
                said_keep_alive, count_still_open(held));
    return 0;
}

// VmRSS of one process in KiB, 0 once it is gone.
long resident_kib(const std::string &pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// The process and every process under it (a worker parent's workers).
void add_family(const std::string &pid, std::vector<std::string> &family) {
    family.push_back(pid);
    std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
    std::string child;
    while (children >> child) add_family(child, family);
}

struct ResidentSample {
    long kib = 0;
    int processes = 0;
};

ResidentSample sample_resident(const std::string &pid) {
    std::vector<std::string> family;
    add_family(pid, family);
    ResidentSample sample;
    for (const auto &member : family) {
        const long kib = resident_kib(member);
        sample.kib += kib;
        sample.processes += kib > 0 ? 1 : 0;
    }
    return sample;
}

int resident(const std::string &pid, int interval_ms, double seconds, const char *stop_file) {
    const auto began = std::chrono::steady_clock::now();
    const auto end = began + std::chrono::duration<double>(seconds);
    ResidentSample first = sample_resident(pid), peak = first, last = first;
    int samples = 1;
    while (seconds > 0 && std::chrono::steady_clock::now() < end &&
           (stop_file == nullptr || ::access(stop_file, F_OK) != 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(interval_ms, 1)));
        last = sample_resident(pid);
        samples++;
        if (last.kib > peak.kib) peak = last;
    }
    std::printf("samples=%d first_kib=%ld peak_kib=%ld last_kib=%ld processes=%d\n", samples,
                first.kib, peak.kib, last.kib, peak.processes);
    return first.processes > 0 ? 0 : 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_client wait PORT SECONDS | get PORT PATH | get-kept PORT COUNT PATH | "
                 "hold PORT COUNT PATH SECONDS READY STOP | "
                 "load PORT COUNT THREADS SECONDS PATH... | "
                 "probe PORT IDLE PROBES SECONDS PAUSE_MS PATH [WITHIN [STOP]] | "
                 "rss PID INTERVAL_MS SECONDS [STOP]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) return usage();
    const std::string_view mode = argv[1];
    if (mode == "rss" && argc >= 5 && argc <= 6) {
        return resident(argv[2], std::atoi(argv[3]), std::atof(argv[4]), argc == 6 ? argv[5] : nullptr);
    }
    const int port = std::atoi(argv[2]);
    if (mode == "wait") return wait_ready(port, std::atof(argv[3]));
    if (mode == "get") return get_once(port, argv[3]);
    if (mode == "get-kept" && argc == 5 && std::atoi(argv[3]) > 0) {
        return get_kept(port, std::atoi(argv[3]), argv[4]);
    }
    if (mode == "hold" && argc == 8 && std::atoi(argv[3]) >= 0) {
        return hold(port, std::atoi(argv[3]), argv[4], std::atof(argv[5]), argv[6], argv[7]);
    }
    if (mode == "load" && argc >= 7) {
        const long count = std::atol(argv[3]);
        const int threads = std::atoi(argv[4]);
        if (count < 0 || threads < 1 || threads > kMaxThreads) return usage();
        return load(port, count, threads, std::atof(argv[5]),
                    std::vector<std::string>(argv + 6, argv + argc));
    }
    if (mode == "probe" && argc >= 8 && argc <= 10) {
        const int idle = std::atoi(argv[3]);
        const int probes = std::atoi(argv[4]);
        if (idle < 0 || probes < 1) return usage();
        return probe(port, idle, probes, std::atof(argv[5]), std::atoi(argv[6]), argv[7],
                     argc >= 9 ? std::atof(argv[8]) : 0, argc == 10 ? argv[9] : nullptr);
    }
    return usage();
}
