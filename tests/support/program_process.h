// An example program (the demo, the guestbook) run as a child process from its
// own folder on a free loopback port, with its output in files: the tests of
// the examples talk to it as any client would.
#pragma once

#include "test_support.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace parvel_test {

struct ProgramSettings {
    std::string program;  // the executable
    std::string cwd;      // where it runs (its templates/ and static/)
    // Changes to the environment it inherits: "NAME=VALUE" sets, "NAME" unsets.
    std::vector<std::string> environment;
    // The banners to wait for: one per worker process.
    int banners = 1;
};

class ProgramProcess {
public:
    // Starts the program with args_for_port(port) on a free loopback port;
    // started() once it has printed its banners and holds the port's
    // listening sockets alone (its workers included). A start that loses the
    // port or has to share it is retried on another.
    ProgramProcess(ProgramSettings settings, std::function<std::vector<std::string>(int port)> args_for_port);
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess &) = delete;
    ProgramProcess &operator=(const ProgramProcess &) = delete;

    // Runs the program with args until it ends by itself; its wait status, or
    // -1 when it was still running after the start time-out (it is then
    // stopped). Its output goes to *out and *err (either may be null).
    static int run_to_end(const ProgramSettings &settings, const std::vector<std::string> &args, std::string *out,
                          std::string *err);

    bool started() const { return started_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // The pids of the program's child processes (its workers).
    std::vector<pid_t> children() const;
    // SIGTERM, then SIGKILL if it has not ended in time; the wait status.
    int stop();

private:
    explicit ProgramProcess(ProgramSettings settings);
    pid_t spawn(const std::vector<std::string> &args) const;
    bool wait_for_banners();

    ProgramSettings settings_;
    TempDir logs_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool started_ = false;
};

// The status line and header of an answer, up to the empty line, and its body.
struct Reply {
    std::string head;
    std::string body;
};
Reply split_reply(const std::string &raw);

// The value of the named cookie in the answer's Set-Cookie lines, or "".
std::string set_cookie_value(const std::string &head, const std::string &name);

// What a browser keeps from page to page: its cookies and the CSRF token of
// the last form it was shown (an input named "csrf").
struct Browser {
    std::map<std::string, std::string> cookies;
    std::string token;

    // "Cookie: a=1; b=2\r\n", or "" without cookies.
    std::string cookie_header() const;
    // Takes the answer's cookies (an emptied one is forgotten) and the page's token.
    void take(const Reply &reply);
    // A request on a new connection to 127.0.0.1:port with the browser's
    // cookies and "Connection: close"; the browser takes the answer.
    Reply get(int port, const std::string &target);
    // A form sent as a browser sends it (the body already form-encoded).
    Reply post(int port, const std::string &target, const std::string &body,
               const std::string &type = "application/x-www-form-urlencoded");
};

}  // namespace parvel_test
