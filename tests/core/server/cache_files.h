#pragma once

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

namespace tavlo::test {

// Every file under the folder, as paths relative to it; none when the folder is missing.
inline std::vector<std::string> files_under(const boost::filesystem::path& root)
{
    namespace fs = boost::filesystem;
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        if (!fs::is_directory(it->symlink_status())) out.push_back(it->path().lexically_relative(root).string());
    }
    return out;
}

}  // namespace tavlo::test
