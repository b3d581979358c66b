/*
 * Tests the application path helpers against the XDG variables. With an absolute XDG_DATA_HOME or
 * XDG_CONFIG_HOME, the folders sit under it. Otherwise they fall back under HOME in .local/share
 * and .config. A second test checks that asking whether the folder exists never creates it, that
 * creating it gives mode 0700 and succeeds again when it already exists, and that a plain file in
 * its place counts as neither existing nor creatable.
 */
#include "Core/Foundation/application_paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace {

using tavlo::test::scoped_environment;
using tavlo::test::temp_dir;

TEST(ApplicationPaths, FollowTheXdgFoldersAndIgnoreRelativeOnes)
{
    temp_dir dir;
    const std::string home = dir.str() + "/home";
    struct Case {
        const char* what;
        const char* dataHome;    // null: unset
        const char* configHome;  // null: unset
        std::string application;
        std::string defaults;
    };
    const std::string data = dir.str() + "/data";
    const std::string config = dir.str() + "/config";
    // A relative or empty value gives the same result as an unset one, so only an absolute path
    // replaces the HOME fallback.
    const Case cases[] = {
        {"both set", data.c_str(), config.c_str(), data + "/Tavlo", config + "/Tavlo/defaults.ini"},
        {"both unset", nullptr, nullptr, home + "/.local/share/Tavlo", home + "/.config/Tavlo/defaults.ini"},
        {"relative values", "relative/data", "relative/config", home + "/.local/share/Tavlo",
         home + "/.config/Tavlo/defaults.ini"},
        {"empty values", "", "", home + "/.local/share/Tavlo", home + "/.config/Tavlo/defaults.ini"},
    };
    for (const Case& c : cases) {
        // Made inside the loop, so each case sets its own variables.
        scoped_environment env;
        env.set("HOME", home.c_str());
        env.set("XDG_DATA_HOME", c.dataHome);
        env.set("XDG_CONFIG_HOME", c.configHome);
        EXPECT_EQ(applicationDirectory().toStdString(), c.application) << c.what;
        EXPECT_EQ(userDefaultsPath().toStdString(), c.defaults) << c.what;
    }
}

TEST(ApplicationPaths, AskingDoesNotMakeTheFolderAndOnlyADirectoryCounts)
{
    temp_dir dir;
    scoped_environment env;
    // Two levels that do not exist yet, so a successful creation must have made the whole chain of
    // parents.
    env.set("XDG_DATA_HOME", (dir.str() + "/deep/data").c_str());
    const std::string folder = dir.str() + "/deep/data/Tavlo";

    EXPECT_FALSE(doesApplicationDirectoryExists());
    struct stat st {};
    EXPECT_NE(::stat(folder.c_str(), &st), 0) << "asking must not create the folder";

    QString error;
    ASSERT_TRUE(createApplicationDirectory(&error)) << error.toStdString();
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Only the permission bits are compared: the folder must be readable, writable and searchable
    // by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(doesApplicationDirectoryExists());
    EXPECT_TRUE(createApplicationDirectory(&error)) << "an existing folder is fine";

    // A plain file where the folder belongs is no application folder, and none can be made.
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    // A plain file takes the folder's place, so the existence check must test for a directory, not
    // just for a path.
    std::ofstream(folder) << "not a folder";
    EXPECT_FALSE(doesApplicationDirectoryExists());
    EXPECT_FALSE(createApplicationDirectory(&error));
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace
