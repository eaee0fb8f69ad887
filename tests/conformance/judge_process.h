// Runs a judge (a program of another HTTP implementation) with its output
// caught in a file, killed when it runs over its time.
#pragma once

#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace parvel_test {

struct JudgeRun {
    bool finished = false;
    int status = -1;
    std::string output;
};

// Runs argv with stdout and stderr into output_file; killed when over time.
inline JudgeRun run_judge(std::vector<std::string> argv, const std::string &output_file,
                          std::chrono::milliseconds timeout) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> args;
        for (std::string &arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    JudgeRun run;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            run.output = read_file(output_file);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.finished = true;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = read_file(output_file);
    return run;
}

inline bool exits_cleanly(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
    TempDir scratch;
    const JudgeRun run = run_judge(std::move(argv), scratch.path() + "/output", timeout);
    return run.finished && run.status == 0;
}

}  // namespace parvel_test
