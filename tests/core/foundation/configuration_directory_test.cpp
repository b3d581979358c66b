/*
 * Tests where the configuration directory lands on Linux. An absolute XDG_DATA_HOME gets the
 * application's folder beneath it; otherwise HOME/.local/share is used. The folder and any missing
 * parents are created with mode 0700. set_configuration_directory overrides this until it is given
 * an empty string. A last test checks that os_version_string begins with "Linux-".
 */
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include "core/foundation/configuration_directory.h"
#include "core/foundation/system_info.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace {

// Environment for one test; the directory override is cleared with it.
class environment : public tavlo::test::scoped_environment {
public:
    // Clears the override before the base class restores the variables, so no later test inherits
    // a directory set here.
    ~environment() { set_configuration_directory(""); }
};

// Returns the permission bits of a directory, or 0 when the path is missing or not a directory.
unsigned mode_of(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    return st.st_mode & 07777;
}

TEST(ConfigurationDirectory, IsTavloInTheDataFolderCreatedForTheUserAlone)
{
    tavlo::test::temp_dir dir;
    environment env;
    const std::string data_home = dir.str() + "/deep/data";
    env.set("XDG_DATA_HOME", data_home.c_str());

    // With an absolute XDG_DATA_HOME, that path itself is the application support directory.
    EXPECT_EQ(application_support_directory(), data_home);
    EXPECT_EQ(get_configuration_directory(), data_home + "/Tavlo/");
    EXPECT_EQ(mode_of(data_home + "/Tavlo"), 0700u);
    EXPECT_EQ(mode_of(dir.str() + "/deep"), 0700u) << "missing parents are made private too";
    EXPECT_EQ(get_configuration_directory(), data_home + "/Tavlo/") << "an existing folder is fine";
}

TEST(ConfigurationDirectory, FallsBackToTheHomeFolderWithoutAnAbsoluteDataHome)
{
    tavlo::test::temp_dir dir;
    environment env;
    env.set("HOME", dir.str().c_str());
    // Unset, empty and relative values all fall back to the home folder.
    for (const char* data_home : {static_cast<const char*>(nullptr), "", "relative/data"}) {
        env.set("XDG_DATA_HOME", data_home);
        EXPECT_EQ(get_configuration_directory(), dir.str() + "/.local/share/Tavlo/")
            << "XDG_DATA_HOME " << (data_home ? data_home : "unset");
    }
}

TEST(ConfigurationDirectory, OverrideWinsUntilCleared)
{
    tavlo::test::temp_dir dir;
    environment env;
    env.set("XDG_DATA_HOME", (dir.str() + "/data").c_str());

    // The override is returned as given, trailing slash included, and the folder is created with
    // mode 0700.
    set_configuration_directory(dir.str() + "/mine/");
    EXPECT_EQ(get_configuration_directory(), dir.str() + "/mine/");
    EXPECT_EQ(mode_of(dir.str() + "/mine"), 0700u);

    set_configuration_directory("");
    EXPECT_EQ(get_configuration_directory(), dir.str() + "/data/Tavlo/");
}

TEST(SystemInfo, OsVersionNamesTheKernelRelease)
{
    const std::string version = os_version_string();
    EXPECT_EQ(version.rfind("Linux-", 0), 0u) << version;
    EXPECT_GT(version.size(), 6u) << "the kernel release follows";
}

}  // namespace
