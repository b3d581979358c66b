/*
 * Checks how the program's folder and defaults file are found from HOME and the XDG variables, and
 * that asking whether the folder exists never creates it. It also checks that
 * keepApplicationFilesPrivate tightens the modes of what is already on disk to the user alone, and
 * that later writes stay private under umask 0. Each test works inside a temp_dir and sets
 * variables through scoped_environment, so every case starts from a known environment.
 */
#include "Foundation/application_paths.h"
#include "Foundation/private_files.h"
#include "Foundation/user_defaults.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QSaveFile>

#include <fstream>
#include <string>

#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace {

using tavlo::test::scoped_environment;
using tavlo::test::temp_dir;

// Relative and empty XDG values fall back to the HOME paths just as unset ones do, e.g.
// HOME=<tmp>/home gives <tmp>/home/.local/share/Tavlo.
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
    const Case cases[] = {
        {"both set", data.c_str(), config.c_str(), data + "/Tavlo", config + "/Tavlo/defaults.ini"},
        {"both unset", nullptr, nullptr, home + "/.local/share/Tavlo", home + "/.config/Tavlo/defaults.ini"},
        {"relative values", "relative/data", "relative/config", home + "/.local/share/Tavlo",
         home + "/.config/Tavlo/defaults.ini"},
        {"empty values", "", "", home + "/.local/share/Tavlo", home + "/.config/Tavlo/defaults.ini"},
    };
    // A new scoped_environment for each case, so one case's variables never carry into the next.
    for (const Case& c : cases) {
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
    // The parent deep/data does not exist either, so creating the folder must also create the
    // folders above it.
    env.set("XDG_DATA_HOME", (dir.str() + "/deep/data").c_str());
    const std::string folder = dir.str() + "/deep/data/Tavlo";

    EXPECT_FALSE(doesApplicationDirectoryExists());
    struct stat st {};
    EXPECT_NE(::stat(folder.c_str(), &st), 0) << "asking must not create the folder";

    QString error;
    ASSERT_TRUE(createApplicationDirectory(&error)) << error.toStdString();
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(doesApplicationDirectoryExists());
    EXPECT_TRUE(createApplicationDirectory(&error)) << "an existing folder is fine";

    // A plain file where the folder belongs is no application folder, and none can be made.
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    std::ofstream(folder) << "not a folder";
    EXPECT_FALSE(doesApplicationDirectoryExists());
    EXPECT_FALSE(createApplicationDirectory(&error));
    EXPECT_FALSE(error.isEmpty());
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    // lstat reads a link's own mode, not its target's. A missing path yields 0, which matches no
    // expected mode, so it fails the check.
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Started with umask 000 over the folders an earlier such run left open to everyone.
TEST(ApplicationPaths, WhateverTheUmaskTheProgramsFilesAreTheUsersAlone)
{
    // umask(0) lets ofstream and mkdir create files and folders as widely open as they ask. The
    // destructor restores the old mask even when an ASSERT returns early.
    struct UmaskGuard {
        mode_t old = ::umask(0);
        ~UmaskGuard() { ::umask(old); }
    } guard;
    temp_dir dir;
    scoped_environment env;
    env.set("XDG_DATA_HOME", (dir.str() + "/data").c_str());
    env.set("XDG_CONFIG_HOME", (dir.str() + "/config").c_str());
    const std::string application = dir.str() + "/data/Tavlo";
    const std::string settings = dir.str() + "/config/Tavlo";
    // Parents are listed before children because mkdir makes one level at a time.
    for (const std::string& folder : {dir.str() + "/data", application, application + "/contact-images",
                                      dir.str() + "/config", settings})
        ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0) << folder;
    for (const std::string& file : {application + "/velmora.crt", application + "/contact-images/a.png",
                                    dir.str() + "/elsewhere.txt"})
        std::ofstream(file) << "x";
    std::ofstream(settings + "/defaults.ini") << "[General]\nkey=old\n";
    // With umask 0 each file starts at 0666, so any later 0600 must come from
    // keepApplicationFilesPrivate.
    for (const std::string& file : {application + "/velmora.crt", application + "/contact-images/a.png",
                                    settings + "/defaults.ini", dir.str() + "/elsewhere.txt"})
        ASSERT_EQ(modeOf(file), 0666u) << file;
    // The link sits inside the program's folder but points outside it; elsewhere.txt staying 0666
    // shows the link was not followed.
    ASSERT_EQ(::symlink((dir.str() + "/elsewhere.txt").c_str(), (application + "/link").c_str()), 0);

    keepApplicationFilesPrivate();

    struct Expected {
        std::string path;
        mode_t mode;
    };
    const Expected before[] = {
        {application, 0700}, {application + "/contact-images", 0700}, {settings, 0700},
        {application + "/velmora.crt", 0600}, {application + "/contact-images/a.png", 0600},
        {settings + "/defaults.ini", 0600},
        // Not the program's: left as they were, and links are not followed.
        {dir.str() + "/data", 0777}, {dir.str() + "/elsewhere.txt", 0666},
    };
    for (const Expected& e : before) EXPECT_EQ(modeOf(e.path), e.mode) << e.path;

    // What is written from now on.
    {
        // The block ends both UserDefaults objects before any mode is read.
        UserDefaults defaults(QString::fromStdString(settings + "/defaults.ini"));
        defaults.setString(QStringLiteral("value"), QStringLiteral("key"));
        EXPECT_TRUE(defaults.synchronize());
        // config/Fresh does not exist yet, so synchronize has to create it; the expected 0700
        // means it is made private despite umask 0.
        UserDefaults fresh(QString::fromStdString(dir.str() + "/config/Fresh/defaults.ini"));
        fresh.setString(QStringLiteral("value"), QStringLiteral("key"));
        EXPECT_TRUE(fresh.synchronize());
    }
    // QDir and QSaveFile are called directly here. The expected 0700 folders and 0600 file require
    // that new writes come out private even so.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(application + "/pictures/cache")));
    QSaveFile picture(QString::fromStdString(application + "/pictures/cache/p.jpg"));
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
    picture.write("x");
    // commit moves the finished temporary file to p.jpg, and the mode is checked on that final
    // file.
    ASSERT_TRUE(picture.commit());
    const Expected after[] = {
        {settings + "/defaults.ini", 0600},         {dir.str() + "/config/Fresh", 0700},
        {dir.str() + "/config/Fresh/defaults.ini", 0600}, {application + "/pictures", 0700},
        {application + "/pictures/cache", 0700},    {application + "/pictures/cache/p.jpg", 0600},
    };
    for (const Expected& e : after) EXPECT_EQ(modeOf(e.path), e.mode) << e.path;
}

}  // namespace
