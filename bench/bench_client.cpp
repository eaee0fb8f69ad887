// A small loopback HTTP client for the bench scripts, one request per
// connection ("Connection: close"), as the servers under test expect.
//
//   bench_client wait PORT SECONDS           until a request gets an answer
//   bench_client get PORT PATH               one request; the answer on stdout
//   bench_client load PORT COUNT THREADS SECONDS PATH...
//                                            COUNT requests, spread over PATHs,
//                                            from THREADS threads; stops after
//                                            SECONDS whatever is left
//
// Only 127.0.0.1 is ever contacted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kReadChunk = 16384;
constexpr auto kWaitStep = std::chrono::milliseconds(20);
constexpr int kMaxThreads = 64;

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

std::string request_for(std::string_view path) {
    std::string request = "GET ";
    request += path;
    request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    return request;
}

// One exchange; the whole answer, or "" when the connection failed.
std::string exchange(int port, const std::string &request) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (fd.get() < 0) return {};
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

int usage() {
    std::fprintf(stderr,
                 "usage: bench_client wait PORT SECONDS | get PORT PATH | "
                 "load PORT COUNT THREADS SECONDS PATH...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) return usage();
    const std::string_view mode = argv[1];
    const int port = std::atoi(argv[2]);
    if (mode == "wait") return wait_ready(port, std::atof(argv[3]));
    if (mode == "get") return get_once(port, argv[3]);
    if (mode == "load" && argc >= 7) {
        const long count = std::atol(argv[3]);
        const int threads = std::atoi(argv[4]);
        if (count < 0 || threads < 1 || threads > kMaxThreads) return usage();
        return load(port, count, threads, std::atof(argv[5]),
                    std::vector<std::string>(argv + 6, argv + argc));
    }
    return usage();
}
