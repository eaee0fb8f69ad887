// parvel_run_workers: the arguments it refuses, a set-up that fails for the
// workers, and a worker that exits on its own being restarted with a growing
// delay until a forwarded stop signal ends the supervisor; the start hook,
// run once by each worker (again by a restarted one, with its slot's index)
// and once by a plain parvel_run. (The demo's scale test kills workers and
// the supervisor by their pids.)
#include "test_support.h"

#include <parvel.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>

using parvel_test::TempDir;
using parvel_test::capture_stderr;
using parvel_test::http_exchange;
using parvel_test::read_file;

namespace {

using namespace std::chrono_literals;

constexpr auto WAIT_LIMIT = 30s;  // sanitizer builds on a loaded machine are slow
constexpr int HANDLER_EXIT_STATUS = 3;  // the status in the restart lines below

// Whether this process has no child left, ended or not.
bool has_no_children() {
    int status = 0;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(RunWorkers, RefusesBadArgumentsBeforeStartingAnyWorker) {
    const struct {
        const char *ip;
        int workers;
        const char *line;
    } cases[] = {
        {"127.0.0.1", 0, "The number of workers must be 1 to 256, not 0."},
        {"127.0.0.1", -1, "The number of workers must be 1 to 256, not -1."},
        {"127.0.0.1", INT_MIN, "The number of workers must be 1 to 256, not -2147483648."},
        {"127.0.0.1", 257, "The number of workers must be 1 to 256, not 257."},
        {nullptr, 2, "Invalid IPv4 address '(null)'."},
        {"localhost", 2, "Invalid IPv4 address 'localhost'."},
        {"1.2.3", 1, "Invalid IPv4 address '1.2.3'."},
        {"127.0.0.1 ", 256, "Invalid IPv4 address '127.0.0.1 '."},
        {"::1", 1, "Invalid IPv4 address '::1'."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        int result = 0;
        const std::string err = capture_stderr([&] { result = parvel_run_workers(c.ip, 0, c.workers); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, std::string("[ERROR] parvel_run_workers: ") + c.line + "\n");
        EXPECT_TRUE(has_no_children());
    }
    EXPECT_EQ(PARVEL_MAX_WORKERS, 256);
}

// A loopback listener without SO_REUSEPORT: no worker can bind its port.
class HeldPort {
public:
    HeldPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), length) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~HeldPort() { close(fd_); }
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(RunWorkers, SetUpFailureEndsEveryWorkerAndReturnsMinusOne) {
    const HeldPort held;
    ASSERT_GT(held.port(), 0);
    const std::string port = std::to_string(held.port());
    sigset_t mask_before;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
    // An application that ignores SIGCHLD still has its workers watched, and
    // keeps its own setting.
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    struct sigaction application_action {};
    sigaction(SIGCHLD, &ignored, &application_action);

    int result = 0;
    const std::string err = parvel_test::without_root_warning(
        capture_stderr([&] { result = parvel_run_workers("127.0.0.1", held.port(), 3); }));
    EXPECT_EQ(result, -1);
    // Each worker that got as far as bind wrote its lines; the supervisor's
    // line comes last, once every worker has ended.
    EXPECT_NE(err.find("bind failed: Address already in use\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[ERROR] initialize_server_socket: Failed to bind socket to 127.0.0.1:" + port + ".\n"),
              std::string::npos)
        << err;
    const std::string last = "could not set up its listening socket on 127.0.0.1:" + port +
                             "; every worker has stopped.\n";
    EXPECT_TRUE(err.ends_with(last)) << err;
    const size_t line_start = err.rfind("[ERROR] parvel_run_workers: Worker ");
    ASSERT_NE(line_start, std::string::npos) << err;
    const std::string slot = err.substr(line_start + std::strlen("[ERROR] parvel_run_workers: Worker "), 2);
    EXPECT_TRUE(slot == "1 " || slot == "2 " || slot == "3 ") << err;
    EXPECT_EQ(err.find("[WARNING]"), std::string::npos) << "a failed set-up is not restarted:\n" << err;
    EXPECT_TRUE(has_no_children());

    sigset_t mask_after;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        EXPECT_EQ(sigismember(&mask_after, sig), sigismember(&mask_before, sig)) << "signal " << sig;
    }
    struct sigaction action_after {};
    sigaction(SIGCHLD, &application_action, &action_after);
    EXPECT_EQ(action_after.sa_handler, SIG_IGN);
}

void answer_with_pid(UrlParams *) { send_response(std::to_string(getpid()).c_str()); }
void exit_at_once(UrlParams *) { _exit(HANDLER_EXIT_STATUS); }

// The start hook of the tests: appends "INDEX PID" to the file named here
// (one write, so lines of several workers do not mix) and keeps the index,
// which /started answers: what a request sees of what the hook set up.
std::string hook_log_path;
int hook_index = -1;

void record_start(int worker_index) {
    hook_index = worker_index;
    const std::string line = std::to_string(worker_index) + " " + std::to_string(getpid()) + "\n";
    const int fd = open(hook_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    if (write(fd, line.data(), line.size()) < 0) std::perror("hook log");
    close(fd);
}
void answer_with_hook_index(UrlParams *) { send_response(std::to_string(hook_index).c_str()); }

// The hook's lines, in the order they were written: pid to index.
std::vector<std::pair<std::string, int>> hook_lines(const std::string &path) {
    std::vector<std::pair<std::string, int>> lines;
    std::istringstream in(read_file(path));
    int index = 0;
    std::string pid;
    while (in >> index >> pid) lines.emplace_back(pid, index);
    return lines;
}

// parvel_run_workers in a child process with `workers` workers whose handlers
// answer with the worker's pid (/pid), end it (/exit) or answer with the
// index the start hook (when given) was called with (/started); its output
// in files.
class Supervised {
public:
    explicit Supervised(int workers = 1, WorkerStartFunc hook = nullptr) : port_(parvel_test::free_loopback_port()) {
        hook_log_path = dir_.path() + "/hook";
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = fork();
        if (pid_ != 0) return;
        redirect(1, dir_.path() + "/out");
        redirect(2, dir_.path() + "/err");
        set_handler("/pid", answer_with_pid);
        set_handler("/exit", exit_at_once);
        set_handler("/started", answer_with_hook_index);
        parvel_set_worker_start(hook);
        _exit(parvel_run_workers("127.0.0.1", port_, workers) == 0 ? 0 : 1);
    }
    ~Supervised() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Supervised(const Supervised &) = delete;
    Supervised &operator=(const Supervised &) = delete;

    std::string out() const { return read_file(dir_.path() + "/out"); }
    std::string err() const { return parvel_test::without_root_warning(read_file(dir_.path() + "/err")); }

    bool wait_for_banners(size_t count) const {
        const std::string banner = "Parvel server listening on 127.0.0.1:" + std::to_string(port_) + "\n";
        return wait_until([&] { return occurrences(out(), banner) >= count; });
    }
    bool wait_for_err(const std::string &text) const {
        return wait_until([&] { return err().find(text) != std::string::npos; });
    }

    // The body of /pid: the pid of the worker that served it.
    std::string worker_pid() const {
        const std::string reply = http_exchange(port_, "GET /pid HTTP/1.1\r\nHost: t\r\n\r\n");
        const size_t body = reply.find("\r\n\r\n");
        return body == std::string::npos ? "<no answer: " + reply + ">" : reply.substr(body + 4);
    }
    std::string end_worker() const { return http_exchange(port_, "GET /exit HTTP/1.1\r\nHost: t\r\n\r\n"); }
    std::string started_index() const {
        const std::string reply = http_exchange(port_, "GET /started HTTP/1.1\r\nHost: t\r\n\r\n");
        const size_t body = reply.find("\r\n\r\n");
        return body == std::string::npos ? "<no answer: " + reply + ">" : reply.substr(body + 4);
    }
    std::vector<std::pair<std::string, int>> hooks() const { return hook_lines(dir_.path() + "/hook"); }
    bool wait_for_hooks(size_t count) const {
        return wait_until([&] { return hooks().size() >= count; });
    }

    // Sends sig and returns the wait status, or -1 if it does not end in time.
    int stop(int sig) {
        kill(pid_, sig);
        int status = 0;
        const bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) return -1;
        pid_ = -1;
        return status;
    }

private:
    static void redirect(int fd, const std::string &path) {
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(file, fd);
        close(file);
    }
    static size_t occurrences(const std::string &text, const std::string &part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
        return count;
    }
    template <typename Predicate>
    static bool wait_until(Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    TempDir dir_;
    int port_;
    pid_t pid_ = -1;
};

bool process_exists(const std::string &pid) { return kill(std::stoi(pid), 0) == 0 || errno != ESRCH; }

TEST(RunWorkers, RestartsAWorkerThatExitsWithAGrowingDelayUntilAStopSignal) {
    Supervised supervised;
    ASSERT_TRUE(supervised.wait_for_banners(1)) << supervised.err();
    const std::string first = supervised.worker_pid();
    EXPECT_EQ(supervised.end_worker(), "") << "the handler ends the worker before any answer";
    const std::string warning = "[WARNING] parvel_run_workers: Worker 1 (pid ";
    EXPECT_TRUE(supervised.wait_for_err(warning + first + ") exited with status 3; restarting in 100 ms.\n"))
        << supervised.err();

    ASSERT_TRUE(supervised.wait_for_banners(2)) << supervised.err();
    const std::string second = supervised.worker_pid();
    EXPECT_NE(second, first);
    supervised.end_worker();
    // The replacement died young, so its slot waits twice as long.
    EXPECT_TRUE(supervised.wait_for_err(warning + second + ") exited with status 3; restarting in 200 ms.\n"))
        << supervised.err();

    ASSERT_TRUE(supervised.wait_for_banners(3)) << supervised.err();
    const std::string third = supervised.worker_pid();
    EXPECT_NE(third, second);
    // SIGHUP is passed on like SIGTERM and SIGINT: the worker ends and is not restarted.
    const int status = supervised.stop(SIGHUP);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << supervised.err();
    EXPECT_EQ(WEXITSTATUS(status), 0) << supervised.err();
    EXPECT_FALSE(process_exists(third));
    EXPECT_EQ(supervised.err(), warning + first + ") exited with status 3; restarting in 100 ms.\n" + warning +
                                    second + ") exited with status 3; restarting in 200 ms.\n");
}

// Each worker calls the hook once before it serves, with its slot's index
// (0 to workers - 1); a restarted worker calls it again with the index of the
// worker it replaces.
TEST(WorkerStart, EachWorkerCallsTheHookOnceAndARestartedOneAgainWithItsIndex) {
    Supervised supervised(2, record_start);
    ASSERT_TRUE(supervised.wait_for_banners(2)) << supervised.err();
    ASSERT_TRUE(supervised.wait_for_hooks(2)) << supervised.err();
    const auto first = supervised.hooks();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0].first, first[1].first);
    EXPECT_EQ(first[0].second + first[1].second, 1) << "indices 0 and 1";
    const std::map<std::string, int> index_of(first.begin(), first.end());
    // Whichever worker answers has run its hook before it served.
    for (int i = 0; i < 4; ++i) {
        const std::string index = supervised.started_index();
        EXPECT_TRUE(index == "0" || index == "1") << index;
    }

    supervised.end_worker();
    const std::string warning = "[WARNING] parvel_run_workers: Worker ";
    ASSERT_TRUE(supervised.wait_for_err("restarting in 100 ms.\n")) << supervised.err();
    const std::string err = supervised.err();
    const size_t at = err.find(warning) + warning.size();
    const int slot = std::stoi(err.substr(at));
    const size_t pid_at = err.find("(pid ", at) + 5;
    const std::string ended = err.substr(pid_at, err.find(')', pid_at) - pid_at);
    ASSERT_EQ(index_of.count(ended), 1u) << err;
    EXPECT_EQ(index_of.at(ended), slot - 1) << "the restart lines number the slots from 1";

    ASSERT_TRUE(supervised.wait_for_hooks(3)) << supervised.err();
    const auto after = supervised.hooks();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].second, slot - 1);
    EXPECT_EQ(index_of.count(after[2].first), 0u) << "a new process";

    const int status = supervised.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << supervised.err();
    EXPECT_EQ(WEXITSTATUS(status), 0) << supervised.err();
    EXPECT_EQ(supervised.hooks().size(), 3u) << "no other worker called it";
}

void serve_from_hook(int) {
    // Neither call serves from within the hook: both refuse with a line.
    std::fprintf(stderr, "parvel_run: %d\n", parvel_run("127.0.0.1", 1));
    std::fprintf(stderr, "parvel_run_workers: %d\n", parvel_run_workers("127.0.0.1", 1, 1));
    record_start(0);
}

// A plain parvel_run calls the hook once, with index 0, before it serves.
TEST(WorkerStart, APlainRunCallsTheHookOnceWithIndexZero) {
    const TempDir root;
    hook_log_path = root.path() + "/hook";
    parvel_test::ServerProcess server(root.path(), [] {
        set_handler("/started", answer_with_hook_index);
        parvel_set_worker_start(record_start);
    });
    ASSERT_TRUE(server.started()) << server.err();
    for (int i = 0; i < 3; ++i) {
        const std::string reply = server.exchange("GET /started HTTP/1.1\r\nHost: t\r\n\r\n").reply;
        EXPECT_TRUE(reply.ends_with("\r\n\r\n0")) << reply;
    }
    int calls = 0;
    for (const auto &[pid, index] : hook_lines(hook_log_path)) {
        if (pid != std::to_string(server.pid())) continue;
        ++calls;
        EXPECT_EQ(index, 0);
    }
    EXPECT_EQ(calls, 1);
}

TEST(WorkerStart, AHookThatTriesToServeIsRefused) {
    const TempDir root;
    hook_log_path = root.path() + "/hook";
    parvel_test::ServerProcess server(root.path(), [] {
        set_handler("/started", answer_with_hook_index);
        parvel_set_worker_start(serve_from_hook);
    });
    ASSERT_TRUE(server.started()) << server.err();
    const std::string reply = server.exchange("GET /started HTTP/1.1\r\nHost: t\r\n\r\n").reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n0")) << reply;
    EXPECT_EQ(server.err(),
              "[ERROR] parvel_run: Refused: called from within the worker start hook.\nparvel_run: -1\n"
              "[ERROR] parvel_run_workers: Refused: called from within the worker start hook.\n"
              "parvel_run_workers: -1\n");
}

}  // namespace
