#pragma once

#include <boost/filesystem/path.hpp>

namespace tavlo::test {

// A fresh directory under the system's temporary folder, removed with everything in it
// when the object goes away.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    boost::filesystem::path path_;
};

}  // namespace tavlo::test
