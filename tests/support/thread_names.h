#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace tavlo::test {

// The process's thread names as a debugger or top shows them. A thread may end while they are
// read: it is left out, not an error.
inline std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), last; !error && it != last;
         it.increment(error)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

}  // namespace tavlo::test
