/*
 * Exercises the shell's start-up pieces: the first-run clean-up together with the keychain check,
 * the ordered application reset, quoting and writing of the login item, command-line parsing, and
 * the gate that opens the main window. Installation keeps one application folder, one defaults
 * file and one in-memory keychain alive across its launch() calls, so a test can play several
 * launches of the same installation. GateFixture gives a StartupGate a ManualShellTimer over a
 * clock state the test advances by hand, so deadlines fire at once and exactly.
 */
#include "Shell/application_reset.h"
#include "Shell/login_item.h"
#include "Shell/shell_arguments.h"
#include "Shell/startup_gate.h"

#include "Foundation/key_chain.h"
#include "Foundation/user_defaults.h"
#include "Core/key_chain_manager.h"
#include "manual_shell_timer.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include "qstring_printer.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

// Declared by hand so posix_spawn below can pass this process's environment to the validator.
extern char** environ;

using namespace std::chrono_literals;
using tavlo::test::ManualShellTimer;

namespace {

// One installation: its application folder, user defaults and a keychain in memory, kept
// across the launches a test plays through.
struct Installation {
    tavlo::test::temp_dir dir;
    QString applicationDirectory = QString::fromStdString(dir.str()) + "/data/Tavlo";
    std::shared_ptr<MemoryKeyChain> keychainStore = std::make_shared<MemoryKeyChain>();
    std::shared_ptr<UserDefaults> defaults =
        std::make_shared<UserDefaults>(QString::fromStdString(dir.str()) + "/config/Tavlo/defaults.ini");
    // Counts addLoginItem calls; the first test expects 1 after two launches, so only a first run
    // adds the item.
    int loginItems = 0;
    QStringList errors;

    // What the start-up does before the main flow: the will-finish-launching keychain check,
    // then the first-run clean-up.
    void launch()
    {
        // Each launch builds a fresh manager, as a new process would; only keychainStore and
        // defaults carry state over. The keychain check runs before the clean-up, in that order.
        auto keychain = std::make_shared<KeyChainManager>([this] { return keychainStore; }, defaults);
        keychain->resetKeychainIfNecessary();
        FirstRunCleanup::Roles roles;
        roles.applicationDirectoryExists = [this] { return QDir(applicationDirectory).exists(); };
        roles.createApplicationDirectory = [this](QString*) { return QDir().mkpath(applicationDirectory); };
        roles.showError = [this](const QString& error) { errors << error; };
        roles.defaults = defaults;
        roles.keychain = keychain;
        roles.addLoginItem = [this] { ++loginItems; };
        FirstRunCleanup(roles).resetSettingsIfNecessary();
    }

    // A new manager over the same store and defaults, so it shows what a later part of the program
    // would read.
    std::shared_ptr<KeyChainManager> keychain()
    {
        return std::make_shared<KeyChainManager>([this] { return keychainStore; }, defaults);
    }
};

TEST(FirstRunCleanupTest, TheAccountMadeOnTheFirstRunSurvivesTheSecondLaunch)
{
    Installation install;
    // Stale entries in both the defaults and the keychain, which a first launch has to remove.
    install.defaults->setString("stale", "com.velmora.tavlo.defaults.nickname");
    install.keychainStore->setString("left over", UserModelKeyChainUserKey);

    install.launch();
    EXPECT_TRUE(QDir(install.applicationDirectory).exists());
    EXPECT_FALSE(install.defaults->objectForKey("com.velmora.tavlo.defaults.nickname").isValid());
    EXPECT_FALSE(install.keychainStore->stringForKey(UserModelKeyChainUserKey).has_value());
    EXPECT_EQ(install.loginItems, 1);
    // The first launch leaves the mark that tells later launches the program has run.
    EXPECT_TRUE(install.keychain()->hasRun());

    // Onboarding makes the account and keeps it in the keychain.
    install.keychain()->setString("the account", UserModelKeyChainUserKey);

    // With the mark set, this launch must leave the account in the keychain and add no second
    // login item.
    install.launch();
    EXPECT_EQ(install.keychain()->stringForKey(UserModelKeyChainUserKey), QStringLiteral("the account"))
        << "the second launch wiped the keychain";
    EXPECT_EQ(install.loginItems, 1);
    EXPECT_TRUE(install.errors.isEmpty());
}

TEST(FirstRunCleanupTest, ADeletedFolderCountsAsAFirstRunAndAFailureToMakeItIsShown)
{
    Installation install;
    install.launch();
    install.keychain()->setString("the account", UserModelKeyChainUserKey);
    ASSERT_TRUE(QDir(install.applicationDirectory).removeRecursively());

    FirstRunCleanup::Roles roles;
    // The folder always reports missing and making it fails with "no room", so the run counts as a
    // first run whose error is shown.
    roles.applicationDirectoryExists = [] { return false; };
    roles.createApplicationDirectory = [](QString* error) {
        *error = "no room";
        return false;
    };
    QStringList shown;
    roles.showError = [&](const QString& error) { shown << error; };
    roles.defaults = install.defaults;
    roles.keychain = install.keychain();
    // True is expected even though the folder could not be made, and the account stored before is
    // wiped.
    EXPECT_TRUE(FirstRunCleanup(roles).resetSettingsIfNecessary());
    EXPECT_EQ(shown, QStringList{"no room"});
    EXPECT_FALSE(install.keychainStore->stringForKey(UserModelKeyChainUserKey).has_value());
}

TEST(ApplicationResetTest, StepsRunInOrder)
{
    std::vector<std::string> order;
    ApplicationReset::Steps steps;
    // Each recorder keeps the literal's pointer, which lives for the whole program, and appends
    // its name when the step runs.
    auto record = [&](const char* name) { return [&order, name] { order.push_back(name); }; };
    steps.stopPollingForInvitations = record("invitations");
    steps.stopPollingForUpdatedGoogleContacts = record("google polling");
    steps.resetGoogleService = record("google");
    steps.resetStore = record("store");
    steps.resetCommunicatorService = record("folder");
    steps.resetSIPClientService = record("sip");
    steps.removeUserDefaults = record("defaults");
    steps.resetKeychain = record("keychain");
    ApplicationReset::resetApplication(steps);
    EXPECT_EQ(order, (std::vector<std::string>{"invitations", "google polling", "google", "store", "folder", "sip",
                                               "defaults", "keychain"}));
}

TEST(LoginItemTest, TheExecPathIsQuotedSoAnyFolderNameStartsTheProgram)
{
    struct Case {
        QString path;
        QString exec;
    };
    // The path is wrapped in double quotes; a quote, $ or backtick gets a backslash, and every
    // backslash is then doubled, so `"x"` becomes `\\"x\\"` and a lone backslash becomes four. A %
    // is doubled, and a newline yields an empty string, which means refused.
    const std::vector<Case> cases = {
        {"/usr/bin/tavlo", R"("/usr/bin/tavlo")"},
        {"/home/a b/tavlo", R"("/home/a b/tavlo")"},
        {R"(/opt/"x"/tavlo)", R"("/opt/\\"x\\"/tavlo")"},
        {"/opt/$HOME/`id`/tavlo", R"("/opt/\\$HOME/\\`id\\`/tavlo")"},
        {R"(/opt/back\slash/tavlo)", R"("/opt/back\\\\slash/tavlo")"},
        {"/opt/100%/tavlo", R"("/opt/100%%/tavlo")"},
        {"/opt/new\nline/tavlo", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(LoginItem::execArgument(c.path), c.exec) << c.path.toStdString();
}

TEST(LoginItemTest, TheEntryIsWrittenWhereTheSessionLooksAndIsValid)
{
    tavlo::test::temp_dir dir;
    const QString entry = QString::fromStdString(dir.str()) + "/config/autostart/tavlo.desktop";
    // A path with a space and a $ must still give an entry that reads back as an INI file with
    // Type=Application.
    ASSERT_TRUE(LoginItem::setLaunchAtLogin("/home/a b/$bin/tavlo", entry));
    QSettings read(entry, QSettings::IniFormat);
    read.beginGroup("Desktop Entry");
    EXPECT_EQ(read.value("Type").toString(), "Application");

    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    // The INI check above has already run; only the external validation is skipped.
    if (validator.isEmpty()) GTEST_SKIP() << "desktop-file-validate is not installed";
    // posix_spawn rather than QProcess, whose fork the thread sanitizer takes for this process's.
    const QByteArray program = QFile::encodeName(validator);
    const QByteArray file = QFile::encodeName(entry);
    // The byte arrays outlive the call; const_cast is needed because posix_spawn takes char* const
    // entries.
    char* const argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(file.constData()), nullptr};
    pid_t child = 0;
    // posix_spawn does not search PATH, so argv[0] is the full path found above.
    ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "desktop-file-validate refused the entry";

    // A newline in the path is refused and setLaunchAtLogin returns false.
    EXPECT_FALSE(LoginItem::setLaunchAtLogin("/bad\npath", entry));
}

TEST(ShellArgumentsTest, ReadsTheLinkAndTheOptions)
{
    struct Case {
        QStringList arguments;
        QString link;
        bool noAutostart;
        bool reset;
        bool refused;
    };
    // Rows: no arguments; a link alone; an option before a link; --reset; an unknown option
    // refused; a second link refused while the first is kept.
    const std::vector<Case> cases = {
        {{}, QString(), false, false, false},
        {{"tavlo:invite?u=a&k=b"}, "tavlo:invite?u=a&k=b", false, false, false},
        {{"--no-autostart", "tavlo:x"}, "tavlo:x", true, false, false},
        {{"--reset"}, QString(), false, true, false},
        {{"--frobnicate"}, QString(), false, false, true},
        {{"tavlo:a", "tavlo:b"}, "tavlo:a", false, false, true},
    };
    for (const Case& c : cases) {
        const ShellArguments parsed = ShellArguments::parse(c.arguments);
        const std::string what = c.arguments.join(' ').toStdString();
        EXPECT_EQ(parsed.link, c.link) << what;
        // No link must leave a null string, not an empty one.
        EXPECT_EQ(parsed.link.isNull(), c.link.isNull()) << what;
        EXPECT_EQ(parsed.noAutostart, c.noAutostart) << what;
        EXPECT_EQ(parsed.reset, c.reset) << what;
        EXPECT_EQ(!parsed.error.isNull(), c.refused) << what;
    }
}

struct GateFixture {
    int shown = 0;
    std::shared_ptr<ManualShellTimer::State> clock = std::make_shared<ManualShellTimer::State>();
    // The gate calls the lambda each time it shows the window, which the tests count.
    StartupGate gate{[this] { ++shown; }, std::make_unique<ManualShellTimer>(clock)};
};

TEST(StartupGateTest, TheWindowOpensOnceWhicheverAnswerComesSecond)
{
    // Both orders of the two answers must give exactly one showing.
    for (const bool googleFirst : {true, false}) {
        GateFixture f;
        f.gate.start();
        if (googleFirst)
            f.gate.confirmGoogleContactsLoadedOnce();
        else
            f.gate.markApplicationFlowCompleted();
        EXPECT_EQ(f.shown, 0);
        if (googleFirst)
            f.gate.markApplicationFlowCompleted();
        else
            f.gate.confirmGoogleContactsLoadedOnce();
        EXPECT_EQ(f.shown, 1);
        // A late confirmation and a passed deadline after the window is up must not show it again.
        f.gate.confirmGoogleContactsLoadedOnce();
        f.clock->advance(StartupGate::kWindowDeadline);
        EXPECT_EQ(f.shown, 1) << "shown twice";
    }
}

TEST(StartupGateTest, AGoogleFetchThatNeverAnswersStillOpensTheWindowAtTheDeadline)
{
    GateFixture f;
    f.gate.start();
    f.gate.markApplicationFlowCompleted();
    // One millisecond short of the 15 s deadline nothing shows; at the deadline the window opens.
    f.clock->advance(StartupGate::kWindowDeadline - 1ms);
    EXPECT_EQ(f.shown, 0);
    f.clock->advance(1ms);
    EXPECT_EQ(f.shown, 1);
    f.gate.confirmGoogleContactsLoadedOnce();
    EXPECT_EQ(f.shown, 1);
    EXPECT_EQ(StartupGate::kWindowDeadline, 15s);
}

TEST(StartupGateTest, AStartThatNeverCompletesStillOpensTheWindowButNotDuringTheFirstRun)
{
    GateFixture f;
    // The first-run window runs: the main flow has not started, so no deadline.
    f.gate.confirmGoogleContactsLoadedOnce();
    f.clock->advance(60s);
    EXPECT_EQ(f.shown, 0);
    f.gate.start();
    f.clock->advance(StartupGate::kWindowDeadline);
    EXPECT_EQ(f.shown, 1);
}

}  // namespace
