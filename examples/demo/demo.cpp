// Bookshelf, the Parvel demo site: the command line and the workers (the
// pages are in site.cpp, the books in shelf.cpp). Run it from this folder:
//
//     demo [ADDRESS [PORT]] [--workers N]
//
// With N > 1 the handlers are registered once and N worker processes are
// forked; each listens on the same address and port (the library's listening
// socket sets SO_REUSEPORT, so the kernel spreads connections over them).
#include "site.h"

#include <parvel.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *kDefaultAddress = "127.0.0.1";
constexpr int kDefaultPort = 8080;
constexpr int kMaxPort = 65535;
constexpr int kMaxWorkers = 64;
constexpr int kExitUsage = 2;
constexpr const char *kUsage = "usage: demo [ADDRESS [PORT]] [--workers N]\n";

struct Options {
    std::string address = kDefaultAddress;
    int port = kDefaultPort;
    int workers = 1;
};

std::optional<int> parse_int_in(std::string_view text, int low, int high) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

std::optional<Options> parse_options(int argc, char **argv) {
    Options options;
    std::vector<std::string_view> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::optional<std::string_view> workers_text;
        if (arg == "--workers") {
            if (i + 1 >= argc) {
                std::fputs("demo: --workers needs a number\n", stderr);
                return std::nullopt;
            }
            workers_text = argv[++i];
        } else if (arg.starts_with("--workers=")) {
            workers_text = arg.substr(std::strlen("--workers="));
        } else if (arg.starts_with("-")) {
            std::fprintf(stderr, "demo: unknown option '%s'\n", argv[i]);
            return std::nullopt;
        } else {
            positional.push_back(arg);
            continue;
        }
        const std::optional<int> workers = parse_int_in(*workers_text, 1, kMaxWorkers);
        if (!workers) {
            std::fprintf(stderr, "demo: the number of workers must be 1 to %d\n", kMaxWorkers);
            return std::nullopt;
        }
        options.workers = *workers;
    }
    if (positional.size() > 2) {
        std::fputs("demo: too many arguments\n", stderr);
        return std::nullopt;
    }
    if (!positional.empty()) options.address = std::string(positional[0]);
    if (positional.size() == 2) {
        const std::optional<int> port = parse_int_in(positional[1], 1, kMaxPort);
        if (!port) {
            std::fprintf(stderr, "demo: the port must be 1 to %d\n", kMaxPort);
            return std::nullopt;
        }
        options.port = *port;
    }
    return options;
}

// Stop requests and worker exits are taken synchronously with sigwaitinfo,
// so no signal handler ever races with the bookkeeping below.
sigset_t supervisor_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGCHLD);
    return set;
}

void report_worker_end(pid_t pid, int status) {
    if (WIFEXITED(status)) {
        std::fprintf(stderr, "demo: worker %d exited with status %d\n", static_cast<int>(pid), WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "demo: worker %d ended by signal %d\n", static_cast<int>(pid), WTERMSIG(status));
    }
}

// A stop request ends a single server with status 0, as it ends the supervisor
// of several workers, so that `make demo` and scripts see a stop, not a crash.
// A signal the caller ignores (a background job's SIGINT) stays ignored.
void stop_single_server(int) { _exit(0); }

void stop_quietly_on_request() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        struct sigaction stop {};
        stop.sa_handler = stop_single_server;
        sigemptyset(&stop.sa_mask);
        sigaction(sig, &stop, nullptr);
    }
}

// Forks the workers and waits for them. A stop signal is passed on to every
// worker still running; the supervisor ends once the last worker has ended.
int supervise_workers(const Options &options) {
    const sigset_t signals = supervisor_signals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &signals, &previous);

    const pid_t supervisor = getpid();
    std::vector<pid_t> workers;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < options.workers; ++i) {
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("demo: fork failed");
            break;
        }
        if (pid == 0) {
            // A worker must not outlive its supervisor, however that ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != supervisor) _exit(1);
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            _exit(parvel_run(options.address.c_str(), options.port) == 0 ? 0 : 1);
        }
        workers.push_back(pid);
    }
    std::printf("demo: %zu workers on %s:%d, pids", workers.size(), options.address.c_str(), options.port);
    for (pid_t pid : workers) std::printf(" %d", static_cast<int>(pid));
    std::printf("\n");

    // A worker that could not be forked fails the start: the others are stopped.
    const bool started_all = workers.size() == static_cast<size_t>(options.workers);
    bool stop_requested = false;
    if (!started_all) {
        for (pid_t pid : workers) kill(pid, SIGTERM);
    }
    while (!workers.empty()) {
        siginfo_t info;
        const int sig = sigwaitinfo(&signals, &info);
        if (sig < 0) continue;  // EINTR
        if (sig != SIGCHLD) {
            stop_requested = true;
            for (pid_t pid : workers) kill(pid, SIGTERM);
            continue;
        }
        for (;;) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) break;
            std::erase(workers, pid);
            if (started_all && !stop_requested) report_worker_end(pid, status);
        }
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return started_all && stop_requested ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    // Lines reach a log file or pipe as they are written, not at exit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    site::register_routes();
    if (options->workers == 1) {
        stop_quietly_on_request();
        return parvel_run(options->address.c_str(), options->port) == 0 ? 0 : 1;
    }
    return supervise_workers(*options);
}
