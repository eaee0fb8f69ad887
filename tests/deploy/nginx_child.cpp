/*
 * Cuts nginx directives out of a guide's text, wraps them in a configuration that keeps nginx's
 * files in one work directory, and runs nginx on it as a child process. Text helpers return an
 * empty result when nothing matches, so callers can chain them. Both the one-off syntax check and
 * the long-running server go through start_nginx, and wait_for reaps the child in either case.
 * They share the work directory, where nginx.out and error.log collect what nginx says.
 */
#include "nginx_child.h"

#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace deploy_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kNginxStartTimeout = 10s;
constexpr auto kNginxCheckTimeout = 30s;
constexpr auto kNginxStopTimeout = 5s;

}  // namespace

std::string nginx_block(const std::string &guide, const std::string &marker) {
    const std::string fence = "```nginx\n";
    for (size_t start = guide.find(fence); start != std::string::npos; start = guide.find(fence, start + 1)) {
        const size_t body = start + fence.size();
        const size_t end = guide.find("```", body);
        if (end == std::string::npos) break;
        const std::string block = guide.substr(body, end - body);
        if (block.find(marker) != std::string::npos) return block;
    }
    return "";
}

// Counts braces from the start of opening, so nested blocks stay inside the result. With opening
// "x {", the text "x {a{}}" takes the depth through 1, 2, 1 and 0, and all 7 characters come back.
// Text that ends before the depth is back at 0 gives "".
std::string braced(const std::string &text, const std::string &opening) {
    const size_t start = text.find(opening);
    if (start == std::string::npos) return "";
    int depth = 0;
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}' && --depth == 0) return text.substr(start, i - start + 1);
    }
    return "";
}

std::vector<std::string> lines_starting_with(const std::string &text, const std::vector<std::string> &prefixes) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        for (const std::string &prefix : prefixes) {
            if (line.compare(start, prefix.size(), prefix) == 0) {
                found.push_back(line.substr(start));
                // A line that matches several prefixes is stored once.
                break;
            }
        }
    }
    return found;
}

// With the daemon and master process off, the forked pid is the nginx that serves, so signals and
// waitpid reach it directly. The temp paths replace built-in defaults that an ordinary user may be
// unable to write to.
std::string nginx_config(const std::string &work, const std::string &http_body) {
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + work + "/nginx.pid;\n"
           "error_log " + work + "/error.log info;\nevents {\n    worker_connections 64;\n}\n"
           "http {\n    access_log off;\n"
           "    client_body_temp_path " + work + "/client_body;\n    proxy_temp_path " + work + "/proxy;\n"
           "    fastcgi_temp_path " + work + "/fastcgi;\n    uwsgi_temp_path " + work + "/uwsgi;\n"
           "    scgi_temp_path " + work + "/scgi;\n" + http_body + "}\n";
}

pid_t start_nginx(const std::string &program, const std::string &work, const std::string &config,
                  const std::vector<std::string> &more) {
    std::vector<std::string> argv = {program, "-p", work, "-e", work + "/error.log", "-c", config};
    argv.insert(argv.end(), more.begin(), more.end());
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Appending keeps the output of an earlier check in the same work directory when the
        // server starts after it.
        const int out = open((work + "/nginx.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> args;
        for (std::string &arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails; _exit keeps the child from running the exit handlers it
        // inherited from the test process.
        _exit(127);
    }
    return pid;
}

// Polls every 10 ms. On timeout the child is killed and reaped, and the Run keeps finished false.
// A child ended by a signal has finished true with status -1.
Run wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Run run;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return run;
        }
        std::this_thread::sleep_for(10ms);
    }
    run.finished = true;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool nginx_accepts(const std::string &program, const std::string &work, const std::string &config,
                   std::string *output) {
    const Run check = wait_for(start_nginx(program, work, config, {"-t", "-q"}), kNginxCheckTimeout);
    if (output) *output = parvel_test::read_file(work + "/nginx.out");
    return check.finished && check.status == 0;
}

Nginx::Nginx(const std::string &program, const std::string &work, const std::string &config, int port)
    : work_(work) {
    pid_ = start_nginx(program, work, config, {});
    const auto deadline = std::chrono::steady_clock::now() + kNginxStartTimeout;
    // Each probe connection is closed at once. Running out of time throws nothing, so callers have
    // to look at listening().
    while (!listening_ && std::chrono::steady_clock::now() < deadline) {
        const int fd = parvel_test::connect_loopback(port, 1s);
        listening_ = fd >= 0;
        if (fd >= 0) close(fd);
        if (!listening_) std::this_thread::sleep_for(20ms);
    }
}

Nginx::~Nginx() {
    kill(pid_, SIGTERM);
    wait_for(pid_, kNginxStopTimeout);
}

std::string Nginx::log() const {
    return parvel_test::read_file(work_ + "/nginx.out") + parvel_test::read_file(work_ + "/error.log");
}

}  // namespace deploy_test
