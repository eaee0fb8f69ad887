// Allocation-failure injection for the tests under tests/fault. Their link
// redirects the allocator calls of the library's static archive (and of the
// test) to wrappers that count the calls while armed, fail a chosen one with
// ENOMEM and keep a table of the blocks alive, so a test can prove that a
// failure path released everything. The library carries no test hooks, and
// the wrappers work under the sanitizers and valgrind alike.
//
// A sweep runs an operation once with nothing failing, then once with each of
// its allocations failing in turn, and asks each failing run to be one of the
// failure paths the test states (its exact standard error, the state it
// leaves, the blocks its result holds) and every stated path to be met. How
// many allocations the operation makes, and in which order, is left open:
// removing an allocation that serves nothing breaks no sweep.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace parvel_test::fault {

// The 1-based allocator call that fails from now on (0: none).
void arm(long failing_call);
void disarm();
// Allocator calls counted since arm(), and throwing allocations among them.
long calls();
long hidden_calls();
// Blocks obtained through the wrappers and not yet released.
size_t live_blocks();
bool table_overflow();

// What one run of an operation did.
struct Outcome {
    std::string err;
    long calls = 0;
    long hidden_calls = 0;
};

// Runs op with the given call failing (0: none) and standard error captured.
Outcome run_with_failure(long failing_call, const std::function<void()> &op);

inline const std::string kNoMemory = ": Cannot allocate memory\n";

// One way an operation fails: the standard error it writes, a check of the
// result and state it leaves (run before clean-up), and how many blocks that
// result still holds. A failing run takes the first path whose lines it wrote
// and whose result it matches.
struct FailurePath {
    FailurePath(std::string err_lines, std::function<void()> check_state = [] {}, size_t held_blocks = 0,
                std::function<bool()> result_matches = {})
        : err(std::move(err_lines)),
          check(std::move(check_state)),
          held(held_blocks),
          matches(std::move(result_matches)) {}

    std::string err;
    std::function<void()> check;
    size_t held;
    // Tells paths with the same lines apart by their result; empty: any.
    std::function<bool()> matches;
};

// setup runs before every run, unarmed; op is the call under test; clean_up
// releases what setup and op produced; check_clean checks the run in which
// nothing fails. Counting from before setup, a failed op leaves only what its
// path holds.
struct Sweep {
    std::function<void()> setup = [] {};
    std::function<void()> op;
    std::function<void()> clean_up = [] {};
    std::function<void()> check_clean = [] {};
    std::vector<FailurePath> paths;
};

void sweep(const Sweep &s);

}  // namespace parvel_test::fault
