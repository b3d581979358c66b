/*
 * Creates a uniquely named directory under the system temporary folder and removes it recursively
 * on destruction, ignoring any error.
 */
#include "support/temp_dir.h"

#include <boost/filesystem/operations.hpp>

namespace tavlo::test {

temp_dir::temp_dir()
    : path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tavlo-test-%%%%-%%%%-%%%%"))
{
    boost::filesystem::create_directories(path_);
}

temp_dir::~temp_dir()
{
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
}

}  // namespace tavlo::test
