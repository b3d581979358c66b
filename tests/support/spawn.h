#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavlo::test {

// How a program is started. Everything is made before the new process exists and nothing of
// ours runs in it before the exec: a forked copy of a process with threads can inherit a lock
// that one of them held (the allocator's, the log's) and wait for it for ever.
struct spawn_options {
    // After the program's name.
    std::vector<std::string> arguments;
    // Set for the program, or removed when without a value; the rest comes from this process.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // Descriptors of this process that the program gets under other numbers: {ours, its}.
    std::vector<std::pair<int, int>> descriptors;
    // When not empty, the program's standard output and error go to this file.
    std::string output_file;
    // When not empty, its standard error alone goes to this file ("/dev/null" to drop it).
    std::string error_file;
    // Looks the program up on PATH.
    bool search_path = false;
};

// How long a test program started again may take to reach its case: loading a sanitizer
// build on a machine under heavy load takes tens of seconds.
constexpr std::chrono::minutes start_deadline{5};

// The new process, or -1 with errno set when it could not start. When the test run names a
// folder in TAVLO_CHILD_SANITIZER_REPORTS, the program's ThreadSanitizer reports go there.
pid_t spawn_process(const std::string& program, const spawn_options& options);

// The running program's own file.
std::string this_program();

// Leaves out the variables through which the outer run of a test program would steer a run
// of it started from inside (its report file, its shard, its filter).
void leave_out_outer_test_run(spawn_options& options);

// Starts this test program again for the cases `filter` names, disabled ones included, so a
// test's other half can be a DISABLED_ case that never runs on its own.
pid_t spawn_this_test(const std::string& filter, spawn_options options = {});

// Waits for the process to end, killing it once `deadline` has passed; its waitpid status.
int wait_for_exit(pid_t pid, std::chrono::milliseconds deadline);

// "exit status 3", "signal 9": for failure messages.
std::string describe_exit(int status);

// How a run of this test program for one filter ended, and what it printed.
struct test_run {
    int status = -1;
    std::string output;

    bool passed() const;
};

// Runs this test program for `filter` and waits for it (killed after `deadline`).
test_run run_this_test(const std::string& filter, spawn_options options = {},
                       std::chrono::milliseconds deadline = start_deadline + std::chrono::minutes(2));

}  // namespace tavlo::test
