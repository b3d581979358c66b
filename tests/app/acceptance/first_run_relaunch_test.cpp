// The real `tavlo` program relaunched after a first run left off part-way: the value the
// onboarding panes wrote decides between the first-run window and the main window.
#include <gtest/gtest.h>

#include <QSettings>
#include <QString>

#include <chrono>
#include <csignal>
#include <string>

#include "app/acceptance/program_runner.h"
#include "support/peerbot/peerbot_driver.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::peerbot;
using tavlo::test::peerbot_options;
using tavlo::test::program_process;
using tavlo::test::program_profile;

const std::string kMainWindow = "window shown: ApplicationWindow";
const std::string kFirstRunWindow = "window shown: SplashWindow";

// A profile whose core account exists and whose defaults hold what the first pane wrote (the
// user's name, the keychain's has-run flag) and the onboarding value given; 0 means the panes
// never got as far as writing one.
void make_account(const program_profile& profile, int onboarding)
{
    profile.make_folders();
    {
        peerbot_options options;
        options.dir = profile.data();
        peerbot bot(nullptr, options);
        bot.create("Me");
        EXPECT_EQ(bot.quit(), 0) << bot.last_words();
    }
    QSettings defaults(QString::fromStdString(profile.defaults()), QSettings::IniFormat);
    defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.user"), QStringLiteral("default_user"));
    defaults.setValue(QStringLiteral("com.velmora.tavlo.hasRun"), true);
    if (onboarding != 0) defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.onboarding"), onboarding);
    defaults.sync();
}

TEST(first_run, a_relaunch_resumes_where_the_onboarding_value_says)
{
    struct Case {
        const char* name;
        int onboarding;
        const std::string& window;
    };
    const Case cases[] = {
        {"quit on the contact-information pane", 0, kFirstRunWindow},
        {"quit after the unlisted nickname", 1, kMainWindow},
        {"quit after the code was verified", 2, kMainWindow},
        {"an unknown value", 3, kFirstRunWindow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavlo::test::temp_dir dir;
        program_profile profile{dir.str()};
        make_account(profile, c.onboarding);
        program_process tavlo(profile, {"--no-autostart"});
        ASSERT_TRUE(tavlo.wait_for_line(c.window, 30s)) << tavlo.last_words();
        EXPECT_EQ(tavlo.count(c.window == kMainWindow ? kFirstRunWindow : kMainWindow), 0) << tavlo.last_words();
        tavlo.signal(SIGTERM);
        EXPECT_EQ(tavlo.wait_exit(35s), 0) << tavlo.last_words();
    }
}

}  // namespace
