// nginx in a child process for the deploy guide's tests: the guide's fenced
// blocks, a configuration around them in a temporary directory, nginx's own
// check, and nginx serving on loopback until the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace deploy_test {

struct Run {
    bool finished = false;
    int status = -1;
};

// The first fenced nginx block of the guide that holds marker, or "".
std::string nginx_block(const std::string &guide, const std::string &marker);

// From "name {" to its matching brace, or "".
std::string braced(const std::string &text, const std::string &opening);

// The lines of text (leading blanks dropped) that start with one of the prefixes.
std::vector<std::string> lines_starting_with(const std::string &text, const std::vector<std::string> &prefixes);

// A whole configuration for a single nginx process whose files all live in
// work, with http_body inside its http block.
std::string nginx_config(const std::string &work, const std::string &http_body);

pid_t start_nginx(const std::string &program, const std::string &work, const std::string &config,
                  const std::vector<std::string> &more);
Run wait_for(pid_t pid, std::chrono::milliseconds timeout);

// nginx -t on config; its output in *output.
bool nginx_accepts(const std::string &program, const std::string &work, const std::string &config,
                   std::string *output);

class Nginx {
public:
    Nginx(const std::string &program, const std::string &work, const std::string &config, int port);
    ~Nginx();
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    bool listening() const { return listening_; }
    std::string log() const;

private:
    std::string work_;
    pid_t pid_ = -1;
    bool listening_ = false;
};

}  // namespace deploy_test
