/*
 * Starts a program with fork and exec, waits until its banners appear in a log file and its port
 * is its own, and then exchanges HTTP requests with it. The constructor tries several ports, and
 * stop() ends and reaps the child of a failed attempt before the next one. A pid_ of -1 means
 * there is no child left to signal or wait for, which is why the code that reaps the child resets
 * it. Browser carries cookies and a form token from one reply into later requests.
 */
#include "program_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>
#include <utility>

namespace parvel_test {
namespace {

using namespace std::chrono_literals;

constexpr int kStartAttempts = 5;
// Generous for sanitizer and valgrind builds.
constexpr auto kStartTimeout = 30s;
constexpr auto kStopTimeout = 10s;
constexpr auto kPollInterval = 5ms;
constexpr int kExitNoDirectory = 126;
constexpr int kExitNoProgram = 127;
// A proxy in front would keep the connection open for the next request.
constexpr const char *kConnectionClose = "Connection: close\r\n";

size_t count_of(const std::string &text, const std::string &needle) {
    size_t count = 0;
    // The search resumes behind the match, so occurrences are counted without overlap. An empty
    // needle would never advance.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

void apply_environment(const std::vector<std::string> &changes) {
    for (const std::string &change : changes) {
        // The first equals sign divides name from value, so "A=b=c" sets A to "b=c" and "A=" sets
        // it to an empty string. Without any sign the variable is removed.
        const size_t equals = change.find('=');
        if (equals == std::string::npos) {
            unsetenv(change.c_str());
        } else {
            setenv(change.substr(0, equals).c_str(), change.substr(equals + 1).c_str(), 1);
        }
    }
}

}  // namespace

ProgramProcess::ProgramProcess(ProgramSettings settings) : settings_(std::move(settings)) {}

ProgramProcess::ProgramProcess(ProgramSettings settings,
                               std::function<std::vector<std::string>(int port)> args_for_port)
    : settings_(std::move(settings)) {
    // The banners are awaited before the port is examined, because until then the program may not
    // be listening. After the last failed attempt started_ stays false and port_ keeps the last
    // port tried, so callers must check started().
    for (int attempt = 0; attempt < kStartAttempts && !started_; ++attempt) {
        port_ = free_loopback_port();
        pid_ = spawn(args_for_port(port_));
        // A port another listener shares would split the clients' connections.
        started_ = wait_for_banners() && port_listened_only_by(port_, pid_);
        if (!started_) stop();
    }
}

ProgramProcess::~ProgramProcess() { stop(); }

int ProgramProcess::run_to_end(const ProgramSettings &settings, const std::vector<std::string> &args,
                               std::string *out, std::string *err) {
    ProgramProcess program(settings);
    program.pid_ = program.spawn(args);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // waitpid returns 0 while the child runs. Once it returns the pid the child is reaped, and
    // status holds the raw wait status, to be read with WIFEXITED and its relatives.
    while (waitpid(program.pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            program.stop();
            status = -1;
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // The child is already reaped, so the destructor must not send a signal to a pid the system
    // may have given to another process.
    program.pid_ = -1;
    if (out != nullptr) *out = program.out();
    if (err != nullptr) *err = program.err();
    return status;
}

std::string ProgramProcess::out() const { return read_file(logs_.path() + "/stdout"); }
std::string ProgramProcess::err() const { return read_file(logs_.path() + "/stderr"); }

std::vector<pid_t> ProgramProcess::children() const {
    std::vector<pid_t> pids;
    if (pid_ <= 0) return pids;
    // The kernel lists children per thread; this reads the main thread's list, so a child forked
    // by another thread is not included.
    std::istringstream list(read_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children"));
    for (pid_t child = 0; list >> child;) pids.push_back(child);
    return pids;
}

int ProgramProcess::stop() {
    if (pid_ <= 0) return -1;
    int status = 0;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    pid_ = -1;
    return status;
}

pid_t ProgramProcess::spawn(const std::vector<std::string> &args) const {
    // Text still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int out = open((logs_.path() + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((logs_.path() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // The directory changes before execv, so a relative program path is resolved from cwd, not
    // from the test's directory.
    if (chdir(settings_.cwd.c_str()) != 0) _exit(kExitNoDirectory);
    apply_environment(settings_.environment);
    std::vector<std::string> copies = args;
    std::string program = settings_.program;
    std::vector<char *> argv{program.data()};
    // argv points into copies and program, which must stay unchanged until execv; execv wants
    // writable strings and a null at the end.
    for (std::string &arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers inherited
    // from the test process.
    _exit(kExitNoProgram);
}

bool ProgramProcess::wait_for_banners() {
    const std::string banner = "Parvel server listening on 127.0.0.1:" + std::to_string(port_) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The banner holds the port, so text from an attempt on another port does not count. With
        // banners set to 3, the same line must appear three times.
        if (count_of(out(), banner) >= static_cast<size_t>(settings_.banners)) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // lost the port to another process
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return false;
}

Reply split_reply(const std::string &raw) {
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return {raw, ""};
    // The four separator bytes stay with the head, so its last header line still ends in "\r\n"
    // for the cookie searches.
    return {raw.substr(0, end + 4), raw.substr(end + 4)};
}

std::string set_cookie_value(const std::string &head, const std::string &name) {
    // The leading line break and the trailing equals sign pin the whole name: looking for "id"
    // does not find "sid=1" or "id2=1".
    const std::string field = "\r\nSet-Cookie: " + name + "=";
    const size_t start = head.find(field);
    if (start == std::string::npos) return "";
    const size_t value = start + field.size();
    return head.substr(value, head.find_first_of(";\r", value) - value);
}

std::string Browser::cookie_header() const {
    if (cookies.empty()) return "";
    std::string header;
    // The map keeps cookies sorted by name, so the header does not depend on the order in which
    // they were set.
    for (const auto &[name, value] : cookies) header += (header.empty() ? "" : "; ") + name + "=" + value;
    return "Cookie: " + header + "\r\n";
}

void Browser::take(const Reply &reply) {
    const std::string field = "\r\nSet-Cookie: ";
    for (size_t at = reply.head.find(field); at != std::string::npos; at = reply.head.find(field, at + 1)) {
        const size_t name = at + field.size();
        const size_t equals = reply.head.find('=', name);
        const size_t end = reply.head.find_first_of(";\r", equals);
        const std::string value = reply.head.substr(equals + 1, end - equals - 1);
        // An empty value is taken as a deletion. Attributes after the semicolon, such as Path or
        // an expiry time, are not considered.
        if (value.empty()) {
            cookies.erase(reply.head.substr(name, equals - name));
        } else {
            cookies[reply.head.substr(name, equals - name)] = value;
        }
    }
    const std::string input = "name=\"csrf\" value=\"";
    const size_t token_at = reply.body.find(input);
    // A page without the input leaves the earlier token in place.
    if (token_at != std::string::npos) {
        const size_t value = token_at + input.size();
        token = reply.body.substr(value, reply.body.find('"', value) - value);
    }
}

Reply Browser::get(int port, const std::string &target) {
    const Reply reply =
        split_reply(http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_header() + kConnectionClose + "\r\n"));
    take(reply);
    return reply;
}

Reply Browser::post(int port, const std::string &target, const std::string &body, const std::string &type) {
    // http_exchange reads until the server closes, so the request has to ask for that. Redirects
    // are not followed; the reply is returned as it came.
    const Reply reply = split_reply(http_exchange(
        port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_header() + kConnectionClose + "Content-Type: " + type +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    take(reply);
    return reply;
}

}  // namespace parvel_test
