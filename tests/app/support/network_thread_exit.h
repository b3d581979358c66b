#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace tavlo::test {

// Qt's network thread reports itself finished before its thread-local data is freed; a
// process that exits meanwhile frees the TLS library's state under it, and the thread then
// frees it again (seen under load as a double free, or a hang while it is reported). The test
// programs exit only once no such thread is left.
inline void wait_for_network_threads_to_end(std::chrono::seconds deadline = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        bool running = false;
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc/self/task", error), last; !error && it != last;
             it.increment(error)) {
            std::ifstream comm(it->path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind("QNetworkAccessM", 0) == 0) {
                running = true;
                break;
            }
        }
        if (!running) return;
        if (std::chrono::steady_clock::now() >= end) {
            std::fprintf(stderr, "a network thread still runs at exit\n");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace tavlo::test
