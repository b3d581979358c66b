#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "support/thread_names.h"
#include "support/wait.h"

namespace tavlo::test {

// Qt's network thread reports itself finished before its thread-local data is freed; a
// process that exits meanwhile frees the TLS library's state under it, and the thread then
// frees it again (seen under load as a double free, or a hang while it is reported). The test
// programs exit only once no such thread is left.
inline void wait_for_network_threads_to_end(std::chrono::seconds deadline = std::chrono::seconds(30))
{
    const bool ended = wait_until([] {
        const auto names = thread_names();
        return std::none_of(names.begin(), names.end(),
                            [](const std::string& name) { return name.rfind("QNetworkAccessM", 0) == 0; });
    }, deadline);
    if (!ended) std::fprintf(stderr, "a network thread still runs at exit\n");
}

}  // namespace tavlo::test
