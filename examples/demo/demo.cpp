// Bookshelf, the Parvel demo site: the command line and the workers (the
// pages are in site.cpp and admin.cpp, the books in shelf.cpp, the stored
// suggestions in suggestion_store.cpp). Run it from this folder:
//
//     demo [ADDRESS [PORT]] [--workers N] [--database FILE|URI] [--behind-proxy] [--keep-alive]
//
// Without --workers the process serves by itself. With --workers N the
// handlers are registered once and the library forks N worker processes; each
// listens on the same address and port (the listening socket sets
// SO_REUSEPORT, so the kernel spreads connections over them). Everything the
// workers share is made before they fork: the database's schema (its
// migrations applied once), the admin password's hash and the secret that
// signs sessions and tokens. Each serving process then opens its own
// connection to the database in the library's start hook, one server as well
// as every worker.
//
// The database is an SQLite file (data/shelf.db by default) or, given a URI
// that starts with postgresql:// (on the command line or in
// PARVEL_DEMO_DATABASE), a PostgreSQL server that several hosts share.
// --keep-alive lets a connection carry further requests (nginx's upstream
// keepalive reuses them).
//
// --behind-proxy says that nginx (or another proxy) in front names the client
// in X-Real-IP or X-Forwarded-For; without it those fields are ignored, since
// any client can send them. PARVEL_HTTPS=1 in the environment says that the
// site is reached through HTTPS only: Secure cookies (the library's session
// and CSRF cookies are then __Host- cookies) and HSTS.
#include "admin.h"
#include "admin_store.h"
#include "client_address.h"
#include "health.h"
#include "page.h"
#include "shelf.h"
#include "site.h"
#include "store.h"

#include <parvel.h>

#include <signal.h>
#include <unistd.h>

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
constexpr const char *kDefaultDatabase = "data/shelf.db";
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;
constexpr const char *kDatabaseVariable = "PARVEL_DEMO_DATABASE";
constexpr const char *kUsage =
    "usage: demo [ADDRESS [PORT]] [--workers N] [--database FILE|URI] [--behind-proxy] [--keep-alive]\n";
constexpr std::string_view kBehindProxyFlag = "--behind-proxy";
constexpr std::string_view kKeepAliveFlag = "--keep-alive";

struct Options {
    std::string address = kDefaultAddress;
    int port = kDefaultPort;
    std::optional<int> workers;  // absent: no worker processes, one server
    std::string database;
    bool behind_proxy = false;
    bool keep_alive = false;
};

// The database named by the environment when the command line names none.
std::string default_database() {
    const char *named = std::getenv(kDatabaseVariable);
    return named != nullptr && *named != '\0' ? std::string(named) : std::string(kDefaultDatabase);
}

std::optional<int> parse_int_in(std::string_view text, int low, int high) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// The value of option `name` at argv[*i], written "--name VALUE" or
// "--name=VALUE" (*i then moves past it); nullopt when argv[*i] is another
// argument. A missing value is written as an empty one.
std::optional<std::string_view> option_value(int argc, char **argv, int *i, std::string_view name) {
    const std::string_view arg = argv[*i];
    if (arg == name) return *i + 1 < argc ? std::string_view(argv[++*i]) : std::string_view();
    if (arg.starts_with(name) && arg.substr(name.size()).starts_with("=")) return arg.substr(name.size() + 1);
    return std::nullopt;
}

std::optional<Options> parse_options(int argc, char **argv) {
    Options options;
    options.database = default_database();
    std::vector<std::string_view> positional;
    for (int i = 1; i < argc; ++i) {
        if (const std::optional<std::string_view> file = option_value(argc, argv, &i, "--database")) {
            if (file->empty()) {
                std::fputs("demo: --database needs a file name\n", stderr);
                return std::nullopt;
            }
            options.database = std::string(*file);
        } else if (const std::optional<std::string_view> count = option_value(argc, argv, &i, "--workers")) {
            if (count->empty()) {
                std::fputs("demo: --workers needs a number\n", stderr);
                return std::nullopt;
            }
            const std::optional<int> workers = parse_int_in(*count, 1, kMaxWorkers);
            if (!workers) {
                std::fprintf(stderr, "demo: the number of workers must be 1 to %d\n", kMaxWorkers);
                return std::nullopt;
            }
            options.workers = *workers;
        } else if (argv[i] == kBehindProxyFlag) {
            options.behind_proxy = true;
        } else if (argv[i] == kKeepAliveFlag) {
            options.keep_alive = true;
        } else if (std::string_view(argv[i]).starts_with("-")) {
            std::fprintf(stderr, "demo: unknown option '%s'\n", argv[i]);
            return std::nullopt;
        } else {
            positional.push_back(argv[i]);
        }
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

// A stop request ends a single server with status 0, as it ends the
// workers' supervisor, so that `make demo` and scripts see a stop, not a crash.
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

// The suggestions and the admin's state share one database.
bool open_shelf(const std::string &database) {
    try {
        shelf::open(database);
        return true;
    } catch (const store::StorageError &error) {
        std::fprintf(stderr, "demo: the shelf's database cannot be used: %s\n", error.what());
        return false;
    }
}

// The connection of this serving process. A database that could be used
// before the fork and cannot now ends the process (a worker is started again
// by the library, with its back-off).
void open_database_connection(int worker_index) {
    try {
        store::backend().connect();
    } catch (const store::StorageError &error) {
        std::fprintf(stderr, "demo: serving process %d cannot open the database: %s\n", worker_index, error.what());
        std::exit(kExitFailure);
    }
}

// The library forks the workers, restarts one that dies and returns 0 once a
// stop signal has ended them all.
int serve_with_workers(const Options &options, int workers) {
    std::printf("demo: %d worker%s on %s:%d\n", workers, workers == 1 ? "" : "s", options.address.c_str(),
                options.port);
    return parvel_run_workers(options.address.c_str(), options.port, workers) == 0 ? 0 : 1;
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
    if (!open_shelf(options->database) || !admin::set_up_credentials()) return kExitFailure;
    if (options->behind_proxy) site::trust_proxy_address_fields();
    parvel_set_https(site::https_mode());
    parvel_set_worker_start(open_database_connection);
    if (options->keep_alive) parvel_set_keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, PARVEL_KEEP_ALIVE_IDLE_MS);
    site::register_routes();
    site::register_health_route();
    if (options->workers) return serve_with_workers(*options, *options->workers);
    stop_quietly_on_request();
    return parvel_run(options->address.c_str(), options->port) == 0 ? 0 : kExitFailure;
}
