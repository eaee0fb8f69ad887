/*
 * Finds the installed PostgreSQL binaries, creates a data folder and starts a server on it through
 * shell commands, all within the constructor, which keeps the first step that fails as a message.
 * The postmaster's pid links the rest: start() reads it from the data folder, stop() signals it
 * and clears it, and the two can alternate on the same data. Databases and queries go through the
 * client programs over the socket, so they need a running server.
 */
#include "postgres_server.h"

#include <glob.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace parvel_test {
namespace {

constexpr const char *kBinaryPattern = "/usr/lib/postgresql/*/bin/initdb";
constexpr const char *kUnprivilegedUser = "nobody";
constexpr const char *kSuperuser = "demo";
constexpr auto kStopWait = std::chrono::seconds(20);

std::string newest_bin_folder() {
    glob_t found{};
    std::string folder;
    // glob sorts its matches as text and the last one is taken: with 15 and 16 installed, the
    // result is /usr/lib/postgresql/16/bin.
    if (glob(kBinaryPattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
        const std::string initdb = found.gl_pathv[found.gl_pathc - 1];
        folder = initdb.substr(0, initdb.rfind('/'));
    }
    globfree(&found);
    return folder;
}

bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

pid_t read_postmaster_pid(const std::string &data) {
    std::ifstream file(data + "/postmaster.pid");
    long pid = -1;
    return file >> pid ? static_cast<pid_t>(pid) : -1;
}

}  // namespace

PostgresServer::PostgresServer() : bin_(newest_bin_folder()) {
    if (bin_.empty()) {
        unavailable_ = "the PostgreSQL server binaries (Debian package postgresql) are not installed";
        return;
    }
    // initdb and the server refuse to run as root, so the other user must own the folder before
    // initdb creates data in it.
    if (geteuid() == 0) {
        const passwd *user = getpwnam(kUnprivilegedUser);
        if (user == nullptr || chown(dir_.path().c_str(), user->pw_uid, user->pw_gid) != 0 ||
            !run("command -v runuser >/dev/null")) {
            unavailable_ = "running as root without a user 'nobody' and runuser to run the server as";
            return;
        }
    }
    if (!run(as_owner(tool("initdb") + " -D " + dir_.path() + "/data -U " + kSuperuser +
                      " --auth=trust -E UTF8 --no-sync >" + dir_.path() + "/initdb.log 2>&1"))) {
        unavailable_ = "initdb failed: " + read_file(dir_.path() + "/initdb.log");
        return;
    }
    if (!start()) unavailable_ = "the server did not start: " + read_file(dir_.path() + "/server.log");
}

PostgresServer::~PostgresServer() { stop(); }

std::string PostgresServer::as_owner(const std::string &command) const {
    return geteuid() == 0 ? std::string("runuser -u ") + kUnprivilegedUser + " -- " + command : command;
}

bool PostgresServer::start() {
    const bool started = run(as_owner(tool("pg_ctl") + " -D " + dir_.path() + "/data -o \"-k " + dir_.path() +
                                      " -c listen_addresses=''\" -w -l " + dir_.path() + "/server.log start >/dev/null"));
    // With -w, pg_ctl returns once the server is ready, so postmaster.pid is already there with
    // the pid on its first line.
    pid_ = started ? read_postmaster_pid(dir_.path() + "/data") : -1;
    return pid_ > 0;
}

bool PostgresServer::stop() {
    // This guard matters: kill() with -1 or 0 would signal a whole set of processes.
    if (pid_ <= 0) return true;
    if (kill(pid_, SIGINT) != 0) {
        pid_ = -1;
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    // The postmaster is no child of this process, so waitpid cannot be used; signal 0 only asks
    // whether the pid exists. On time-out pid_ stays set, and a later call tries again.
    while (kill(pid_, 0) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return true;
}

std::string PostgresServer::create_database(const std::string &name) const {
    if (!run(tool("createdb") + " -h " + dir_.path() + " -U " + kSuperuser + " " + name)) return "";
    return "postgresql:///" + name + "?host=" + dir_.path() + "&user=" + kSuperuser;
}

std::string PostgresServer::query(const std::string &database, const std::string &sql) const {
    const std::string command =
        tool("psql") + " -h " + dir_.path() + " -U " + kSuperuser + " -d " + database + " -Atc \"" + sql + "\"";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    pclose(pipe);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(0, text.find('\n'));
}

}  // namespace parvel_test
