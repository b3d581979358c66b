/*
 * Starts child programs with posix_spawn, building the argument and environment arrays and the
 * file actions before the call, and uses that to run this same test binary again on a googletest
 * filter. merged_environment turns spawn_options into the child's environment, and spawn_process
 * applies descriptor copies and output redirection. wait_for_exit bounds the wait with a kill.
 * run_this_test ties these together and reads the child's captured output back for
 * test_run::passed.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace tavlo::test {

namespace {

// Where the ThreadSanitizer reports of the programs a test starts go, when the test run names a
// folder for them: a child's standard error is often dropped or read by the test.
constexpr const char* child_reports_variable = "TAVLO_CHILD_SANITIZER_REPORTS";

std::vector<std::string> merged_environment(const std::string& program, const spawn_options& options)
{
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        // A name listed in options.environment drops the inherited entry, whether the option sets
        // the variable or removes it.
        bool overridden = false;
        for (const auto& [changed, value] : options.environment) overridden = overridden || changed == name;
        if (!overridden) out.push_back(text);
    }
    // Entries without a value only remove a variable; entries with a value are appended after the
    // inherited ones.
    for (const auto& [name, value] : options.environment)
        if (value) out.push_back(name + "=" + *value);
    const char* reports = std::getenv(child_reports_variable);
    if (reports && *reports) {
        const std::string options_prefix = "TSAN_OPTIONS=";
        auto tsan = std::find_if(out.begin(), out.end(),
                                 [&](const std::string& e) { return e.rfind(options_prefix, 0) == 0; });
        // When neither the inherited environment nor the options carry TSAN_OPTIONS, an empty one
        // is added. log_path is then appended, with a colon only after existing content: with
        // reports "/r" and program "/bin/core", an absent variable becomes
        // "TSAN_OPTIONS=log_path=/r/core".
        if (tsan == out.end()) tsan = out.insert(out.end(), options_prefix);
        // The sanitizer adds the process id to the name.
        const std::string name = program.substr(program.find_last_of('/') + 1);
        *tsan += (tsan->size() > options_prefix.size() ? ":" : "") + std::string("log_path=") + reports + "/" + name;
    }
    return out;
}

}  // namespace

pid_t spawn_process(const std::string& program, const spawn_options& options)
{
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment = merged_environment(program, options);
    // argv and envp point into arguments and environment, which must stay alive until the spawn
    // call returns.
    std::vector<char*> argv, envp;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int failed = posix_spawn_file_actions_init(&actions); failed != 0) {
        // The posix_spawn family returns an error number instead of setting errno, so the number
        // is copied into errno for callers.
        errno = failed;
        return -1;
    }
    int failed = 0;
    // A descriptor given under its own number loses close-on-exec (glibc clears it for dup2 onto itself).
    for (const auto& [ours, its] : options.descriptors)
        if (failed == 0) failed = posix_spawn_file_actions_adddup2(&actions, ours, its);
    // File actions run in order: descriptor copies first, then standard output is opened on the
    // file and standard error is made a copy of it. After that, error_file, if given, replaces
    // standard error alone.
    if (failed == 0 && !options.output_file.empty()) {
        failed = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output_file.c_str(),
                                                  O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (failed == 0) failed = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (failed == 0 && !options.error_file.empty())
        failed = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.error_file.c_str(),
                                                  O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (failed == 0) {
        failed = options.search_path
                     ? ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data())
                     : ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    return pid;
}

std::string this_program()
{
    char self[4096] = {};
    // readlink writes no terminating NUL, so the returned length bounds the string; one byte of
    // the buffer is kept spare.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) throw std::runtime_error("cannot find this program");
    return std::string(self, static_cast<std::size_t>(length));
}

void leave_out_outer_test_run(spawn_options& options)
{
    // Each name is added without a value, which merged_environment turns into a removal from the
    // child's environment.
    for (const char* variable : {"GTEST_OUTPUT", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE",
                                 "GTEST_FILTER", "GTEST_REPEAT"})
        options.environment.emplace_back(variable, std::nullopt);
}

pid_t spawn_this_test(const std::string& filter, spawn_options options)
{
    // The filter arguments go before any arguments the caller passed.
    options.arguments.insert(options.arguments.begin(),
                             {"--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"});
    leave_out_outer_test_run(options);
    return spawn_process(this_program(), options);
}

int wait_for_exit(pid_t pid, std::chrono::milliseconds deadline)
{
    int status = -1;
    // If the child has not ended by the deadline, it is killed and then waited for without
    // WNOHANG, so it is reaped and the status shows the signal.
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return status;
}

std::string describe_exit(int status)
{
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "waitpid status " + std::to_string(status);
}

bool test_run::passed() const
{
    // A filter that selects no case still makes googletest print "0 tests" after PASSED and exit
    // 0; that counts as a failure here.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.find("[  PASSED  ] ") != std::string::npos &&
           output.find("[  PASSED  ] 0 tests") == std::string::npos;
}

test_run run_this_test(const std::string& filter, spawn_options options, std::chrono::milliseconds deadline)
{
    temp_dir logs;
    // Without a caller's file, the output goes into logs, which is removed when this function
    // returns, after the text has been read.
    if (options.output_file.empty()) options.output_file = logs.str() + "/output";
    test_run run;
    const pid_t child = spawn_this_test(filter, options);
    // On a spawn failure, status stays -1 and output holds the errno.
    if (child < 0) {
        run.output = "cannot start this program again: errno " + std::to_string(errno);
        return run;
    }
    run.status = wait_for_exit(child, deadline);
    std::ifstream in(options.output_file);
    run.output.assign(std::istreambuf_iterator<char>(in), {});
    return run;
}

}  // namespace tavlo::test
