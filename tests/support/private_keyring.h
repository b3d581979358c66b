#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "support/spawn.h"
#include "support/temp_dir.h"

namespace tavlo::test {

// How the run inside a private keyring session went.
struct keyring_session {
    // Not empty when no keyring could start here: the outer test skips with it.
    std::string skip_reason;
    // waitpid status of the inner run, and what it printed.
    int status = 0;
    std::string output;
};

inline bool on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Runs this test program again, for `gtest_filter` only, inside a private bus with a keyring
// unlocked by a throw-away password, torn down with the session. The inner run finds a file
// name in `marker_variable` and creates that file once it has a keyring to work with.
inline keyring_session run_in_private_keyring(const char* marker_variable, const std::string& gtest_filter)
{
    keyring_session result;
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "timeout"}) {
        if (!on_path(tool)) {
            result.skip_reason = std::string(tool) + " is not installed; no keyring can start here";
            return result;
        }
    }
    temp_dir dir;
    const std::string home = dir.str() + "/home";
    const std::string runtime = dir.str() + "/run";
    const std::string marker = dir.str() + "/marker";
    const std::string log = dir.str() + "/session.log";
    char self[4096] = {};
    if (::mkdir(home.c_str(), 0700) != 0 || ::mkdir(runtime.c_str(), 0700) != 0 ||
        ::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        result.skip_reason = "cannot prepare a private session";
        return result;
    }
    spawn_options options;
    options.environment = {{"HOME", home},
                           {"XDG_RUNTIME_DIR", runtime},
                           {"XDG_DATA_HOME", home + "/data"},
                           {marker_variable, marker},
                           {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                           {"DISPLAY", std::nullopt}};
    leave_out_outer_test_run(options);
    options.output_file = log;
    options.search_path = true;
    // The inner half may be a DISABLED_ case, never run on its own.
    const std::string script =
        "printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 0; "
        "exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter=" + gtest_filter;
    options.arguments = {"60", "dbus-run-session", "--", "sh", "-c", script, self};
    const pid_t child = spawn_process("timeout", options);
    if (child < 0) {
        result.skip_reason = "cannot start a private session";
        return result;
    }
    ::waitpid(child, &result.status, 0);
    std::ifstream in(log);
    result.output.assign(std::istreambuf_iterator<char>(in), {});
    if (::access(marker.c_str(), F_OK) != 0)
        result.skip_reason = "no keyring could be started in a private session:\n" + result.output;
    return result;
}

}  // namespace tavlo::test
