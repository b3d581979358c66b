// The first run of the real program from a fresh profile, on an X server of the test's own,
// with the registration server and the statistics endpoint on loopback: the e-mail path with a
// wrong code and then the right one, the unlisted path, the phone form with a chosen country,
// the onboarding states the statistics endpoint receives, and stopping half-way (by SIGTERM and
// by the window manager's close button).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "app/acceptance/first_run_program.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::close_as_window_manager;
using tavlo::test::eventually_true;
using tavlo::test::first_run_servers;
using tavlo::test::in_pane;
using tavlo::test::pane_shown;
using tavlo::test::press_in_pane;
using tavlo::test::program_profile;
using tavlo::test::shown_program;
using tavlo::test::stored_default;
using tavlo::test::text_of;
using tavlo::test::widget_remote;
using tavlo::test::xvfb_server;

const std::string kCreate = "SplashViewController";
const std::string kContact = "SplashContactInformationViewController";
const std::string kConfirm = "SplashConfirmationViewController";
const std::string kUnlisted = "SplashUnlistedAccountViewController";
const std::string kNickname = "SplashNicknameViewController";
const std::string kAddressBook = "SplashNoSpamViewController";

constexpr const char kOnboarding[] = "com.velmora.tavlo.defaults.onboarding";
constexpr auto kPane = 30s;
constexpr auto kStop = 35s;

// The first-run window shows, on its first pane.
bool first_pane_shown(shown_program& program)
{
    return program.process->wait_for_line("window shown: SplashWindow", 60s) &&
           eventually_true([&] { return pane_shown(program.look, kCreate); }, kPane);
}

// Create account, stay unlisted and continue with the nickname "Zed".
void unlisted_as_zed(const widget_remote& look)
{
    ASSERT_TRUE(tavlo::test::continue_unlisted_as(look, "Zed", kPane));
}

bool states_become(const first_run_servers& servers, const std::vector<int>& expected)
{
    return eventually_true([&] { return servers.onboarding_states() == expected; }, 20s);
}

// Create account, then the contact-information pane with an e-mail address and a nickname,
// continued: the confirmation pane shows.
void sign_up_with_address(const widget_remote& look, const std::string& address, const std::string& nickname)
{
    ASSERT_TRUE(press_in_pane(look, kCreate, "continueButton"));
    ASSERT_TRUE(eventually_true([&] { return pane_shown(look, kContact); }, kPane));
    ASSERT_TRUE(look.act("type " + kContact + "/emailAddressField " + address));
    ASSERT_TRUE(look.act("type " + kContact + "/nicknameTextField " + nickname));
    ASSERT_TRUE(press_in_pane(look, kContact, "continueButton"));
    ASSERT_TRUE(eventually_true([&] { return pane_shown(look, kConfirm); }, kPane));
}

std::string alert_text(const widget_remote& look)
{
    std::string text;
    for (const auto& w : look.widgets())
        if (w.window == "alert") text += w.text + "\n";
    return text;
}

// A fresh profile on a display of its own, with the loopback registration and statistics
// servers.
class ui_first_run : public ::testing::Test {
protected:
    void SetUp() override { profile.make_folders(); }

    first_run_servers servers;
    xvfb_server x;
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
};

TEST_F(ui_first_run, the_email_path_after_a_quit_at_the_code_takes_a_wrong_code_then_the_right_one)
{
    const std::string address = "ann@example.com";
    const std::string identity = "email:" + address;

    // Stopped on the confirmation pane: nothing is kept as done.
    {
        shown_program program(profile, x, nullptr, servers.environment());
        auto& look = program.look;
        ASSERT_TRUE(first_pane_shown(program)) << program.last_words();
        sign_up_with_address(look, address, "Ann");
        if (HasFatalFailure()) FAIL() << program.last_words();
        EXPECT_EQ(in_pane(look, kConfirm, "contactMethodLabel").value_or(tavlo::test::shown_widget{}).text, address);
        EXPECT_TRUE(states_become(servers, {0, 1, 3})) << text_of(servers.onboarding_states());
        program.process->signal(SIGTERM);
        EXPECT_EQ(program.process->wait_exit(kStop), 0) << program.last_words();
    }
    EXPECT_EQ(stored_default(profile, kOnboarding).toInt(), 0);
    servers.forget_states();

    // The relaunch starts over; the account is made again without a word.
    {
        shown_program program(profile, x, nullptr, servers.environment());
        auto& look = program.look;
        ASSERT_TRUE(first_pane_shown(program)) << program.last_words();
        sign_up_with_address(look, address, "Ann");
        if (HasFatalFailure()) FAIL() << program.last_words();
        EXPECT_FALSE(look.window_shown("alert")) << alert_text(look);
        const std::string code = servers.registration().code_for(identity);
        ASSERT_EQ(code.size(), 6u);

        // Only part of the code: the pane's alert, and the pane stays with what was typed.
        ASSERT_TRUE(look.act("type " + kConfirm + "/authCodeField " + code.substr(0, 5)));
        ASSERT_TRUE(press_in_pane(look, kConfirm, "continueButton"));
        ASSERT_TRUE(eventually_true([&] { return look.window_shown("alert"); }, kPane)) << program.last_words();
        const std::string alert = alert_text(look);
        EXPECT_NE(alert.find("Wrong code"), std::string::npos) << alert;
        EXPECT_NE(alert.find("That code did not match. Check your email for the latest code and try again."), std::string::npos)
            << alert;
        ASSERT_TRUE(look.act("click alertButton0"));
        ASSERT_TRUE(eventually_true([&] { return !look.window_shown("alert"); }, 10s));
        EXPECT_EQ(in_pane(look, kConfirm, "authCodeField").value_or(tavlo::test::shown_widget{}).text, code.substr(0, 5));
        EXPECT_EQ(stored_default(profile, kOnboarding).toInt(), 0);

        // The whole code: verified, kept as done, on to the address book.
        ASSERT_TRUE(look.act("type " + kConfirm + "/authCodeField " + code.substr(5)));
        ASSERT_TRUE(press_in_pane(look, kConfirm, "continueButton"));
        ASSERT_TRUE(eventually_true([&] { return pane_shown(look, kAddressBook); }, kPane)) << program.last_words();
        EXPECT_EQ(stored_default(profile, kOnboarding).toInt(), 2);

        ASSERT_TRUE(press_in_pane(look, kAddressBook, "skipButton"));
        ASSERT_TRUE(program.main_window_shown()) << program.last_words();
        EXPECT_FALSE(look.window_shown("SplashWindow"));
        EXPECT_TRUE(states_become(servers, {0, 1, 3, 105, 5, 13, 18})) << text_of(servers.onboarding_states());

        EXPECT_EQ(servers.registration().signups(), (std::vector<std::string>{identity, identity}));

        program.process->signal(SIGTERM);
        EXPECT_EQ(program.process->wait_exit(kStop), 0) << program.last_words();
    }
    EXPECT_EQ(stored_default(profile, kOnboarding).toInt(), 2);
    servers.forget_states();

    // Done: the next launch opens the main window and reports no onboarding state.
    {
        shown_program program(profile, x, nullptr, servers.environment());
        ASSERT_TRUE(program.main_window_shown()) << program.last_words();
        EXPECT_EQ(program.process->count("window shown: SplashWindow"), 0);
        program.process->signal(SIGTERM);
        EXPECT_EQ(program.process->wait_exit(kStop), 0) << program.last_words();
    }
    EXPECT_TRUE(servers.onboarding_states().empty()) << text_of(servers.onboarding_states());

    // The server bound the address to the account's own key.
    const std::string key = tavlo::test::account_key(profile);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(servers.registration().key_of(identity), key);
}

TEST_F(ui_first_run, the_unlisted_path_after_a_quit_at_the_nickname)
{

    // There and back on the unlisted panes, then SIGTERM on the nickname pane.
    {
        shown_program program(profile, x, nullptr, servers.environment());
        auto& look = program.look;
        ASSERT_TRUE(first_pane_shown(program)) << program.last_words();
        ASSERT_TRUE(press_in_pane(look, kCreate, "continueButton"));
        ASSERT_TRUE(press_in_pane(look, kContact, "continueUnlistedButton", kPane));
        ASSERT_TRUE(press_in_pane(look, kUnlisted, "goBackButton", kPane));
        ASSERT_TRUE(press_in_pane(look, kContact, "continueUnlistedButton", kPane));
        ASSERT_TRUE(press_in_pane(look, kUnlisted, "continueButton", kPane));
        ASSERT_TRUE(press_in_pane(look, kNickname, "cancelButton", kPane));
        ASSERT_TRUE(press_in_pane(look, kUnlisted, "continueButton", kPane));
        ASSERT_TRUE(eventually_true([&] { return pane_shown(look, kNickname); }, kPane));
        ASSERT_TRUE(look.act("type " + kNickname + "/nicknameTextField Zed"));
        EXPECT_TRUE(eventually_true([&] { return in_pane(look, kNickname, "continueButton").value_or(tavlo::test::shown_widget{}).enabled; }, 10s));
        EXPECT_TRUE(states_become(servers, {0, 1, 4, 8, 4, 9, 11, 9})) << text_of(servers.onboarding_states());
        program.process->signal(SIGTERM);
        EXPECT_EQ(program.process->wait_exit(kStop), 0) << program.last_words();
    }
    EXPECT_EQ(stored_default(profile, kOnboarding).toInt(), 0);
    servers.forget_states();

    // The relaunch starts over: unlisted, a nickname, the address book skipped, the main window.
    {
        shown_program program(profile, x, nullptr, servers.environment());
        auto& look = program.look;
        ASSERT_TRUE(first_pane_shown(program)) << program.last_words();
        unlisted_as_zed(look);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(eventually_true([&] { return pane_shown(look, kAddressBook); }, kPane)) << program.last_words();
        EXPECT_EQ(stored_default(profile, kOnboarding).toInt(), 1);
        EXPECT_EQ(stored_default(profile, "com.velmora.tavlo.defaults.nickname").toString().toStdString(), "Zed");

        ASSERT_TRUE(press_in_pane(look, kAddressBook, "skipButton"));
        ASSERT_TRUE(program.main_window_shown()) << program.last_words();
        EXPECT_TRUE(states_become(servers, {0, 1, 4, 9, 10, 13, 18})) << text_of(servers.onboarding_states());
        // An unlisted account signs nothing up.
        EXPECT_TRUE(servers.registration().signups().empty());
        program.process->signal(SIGTERM);
        EXPECT_EQ(program.process->wait_exit(kStop), 0) << program.last_words();
    }
    EXPECT_EQ(stored_default(profile, kOnboarding).toInt(), 1);
}

// No registration server anywhere and no reachability host: the network is judged by the
// namespace's route. Without a route out the nickname pane says so; with a default route over a
// link that leads back into the namespace the unlisted first run ends in the main window.
TEST_F(ui_first_run, the_unlisted_path_needs_a_route_out_and_no_server)
{
    TAVLO_REQUIRE_NETNS();
    tavlo::test::netns ns;
    // A link whose far end is in the namespace too: whatever goes out stays there.
    tavlo::test::add_veth(ns, "out0", ns, "far0");
    ns.ip("addr add 192.0.2.10/24 dev out0");
    const std::vector<std::string> environment{"TAVLO_REACHABILITY_HOST=", "TZ=UTC"};

    {
        shown_program program(profile, x, nullptr, environment, ns.name());
        ASSERT_TRUE(first_pane_shown(program)) << program.last_words();
        unlisted_as_zed(program.look);
        if (HasFatalFailure()) FAIL() << program.last_words();
        EXPECT_TRUE(eventually_true([&] { return pane_shown(program.look, "ConnectionErrorViewController"); }, kPane))
            << program.last_words();
        program.process->signal(SIGTERM);
        EXPECT_EQ(program.process->wait_exit(kStop), 0) << program.last_words();
    }
    EXPECT_EQ(stored_default(profile, kOnboarding).toInt(), 0);

    ns.ip("route add default via 192.0.2.1 dev out0");
    {
        shown_program program(profile, x, nullptr, environment, ns.name());
        auto& look = program.look;
        ASSERT_TRUE(first_pane_shown(program)) << program.last_words();
        unlisted_as_zed(look);
        if (HasFatalFailure()) FAIL() << program.last_words();
        ASSERT_TRUE(eventually_true([&] { return pane_shown(look, kAddressBook); }, kPane)) << program.last_words();
        EXPECT_FALSE(pane_shown(look, "ConnectionErrorViewController"));
        ASSERT_TRUE(press_in_pane(look, kAddressBook, "skipButton"));
        ASSERT_TRUE(program.main_window_shown()) << program.last_words();
        EXPECT_EQ(stored_default(profile, "com.velmora.tavlo.defaults.nickname").toString().toStdString(), "Zed");
        program.process->signal(SIGTERM);
        EXPECT_EQ(program.process->wait_exit(kStop), 0) << program.last_words();
    }
    EXPECT_EQ(stored_default(profile, kOnboarding).toInt(), 1);
    EXPECT_EQ(tavlo::test::account_key(profile).size(), 64u);
}

// The calling code the phone field shows before the number.
std::string calling_code(const widget_remote& look)
{
    return in_pane(look, kContact, "countryCodeLabel").value_or(tavlo::test::shown_widget{}).text;
}

TEST_F(ui_first_run, a_phone_number_with_a_chosen_country_signs_up_in_international_form)
{

    shown_program program(profile, x, nullptr, servers.environment());
    auto& look = program.look;
    ASSERT_TRUE(first_pane_shown(program)) << program.last_words();
    ASSERT_TRUE(press_in_pane(look, kCreate, "continueButton"));
    ASSERT_TRUE(press_in_pane(look, kContact, "usePhoneNumberButton", kPane));
    ASSERT_TRUE(eventually_true([&] { return calling_code(look) == "+1"; }, 10s)) << calling_code(look);
    // The country picked by typing its name on the pop-up, as the keyboard does.
    ASSERT_TRUE(look.act("type " + kContact + "/countryPopUpButton Germany"));
    ASSERT_TRUE(eventually_true([&] { return calling_code(look) == "+49"; }, 10s)) << calling_code(look);
    ASSERT_TRUE(look.act("type " + kContact + "/phoneNumberField 030 12345678"));
    ASSERT_TRUE(look.act("type " + kContact + "/nicknameTextField Hans"));
    ASSERT_TRUE(press_in_pane(look, kContact, "continueButton"));
    ASSERT_TRUE(eventually_true([&] { return pane_shown(look, kConfirm); }, kPane)) << program.last_words();

    EXPECT_EQ(servers.registration().signups(), std::vector<std::string>{"phone:+493012345678"});
    EXPECT_EQ(in_pane(look, kConfirm, "contactMethodLabel").value_or(tavlo::test::shown_widget{}).text, "+ 493012345678");
    EXPECT_EQ(in_pane(look, kConfirm, "contactMethodMessageLabel").value_or(tavlo::test::shown_widget{}).text,
              "You will receive an SMS message with an authorization code at");

    // Mistyped: back on the filled form.
    ASSERT_TRUE(press_in_pane(look, kConfirm, "mistypeButton"));
    ASSERT_TRUE(eventually_true([&] { return pane_shown(look, kContact) && !pane_shown(look, kConfirm); }, kPane));
    EXPECT_TRUE(in_pane(look, kContact, "continueButton").value_or(tavlo::test::shown_widget{}).enabled);
    EXPECT_EQ(calling_code(look), "+49");
    EXPECT_NE(in_pane(look, kContact, "phoneNumberField").value_or(tavlo::test::shown_widget{}).text.find("12345678"), std::string::npos);
    EXPECT_TRUE(states_become(servers, {0, 1, 2, 6})) << text_of(servers.onboarding_states());
    program.process->signal(SIGTERM);
    EXPECT_EQ(program.process->wait_exit(kStop), 0) << program.last_words();
}

TEST_F(ui_first_run, the_window_managers_close_as_a_pane_comes_quits_and_the_relaunch_starts_over)
{

    // Closed as the confirmation pane comes in, while the loading strip is still ending.
    {
        shown_program program(profile, x, nullptr, servers.environment());
        ASSERT_TRUE(first_pane_shown(program)) << program.last_words();
        sign_up_with_address(program.look, "ann@example.com", "Ann");
        if (HasFatalFailure()) FAIL() << program.last_words();
        ASSERT_TRUE(close_as_window_manager(x, "Tavlo")) << program.last_words();
        EXPECT_EQ(program.process->wait_exit(kStop), 0) << program.last_words();
    }
    EXPECT_EQ(stored_default(profile, kOnboarding).toInt(), 0);

    // Nothing was kept as done: the first-run window again, on its first pane; closed there too.
    {
        shown_program program(profile, x, nullptr, servers.environment());
        ASSERT_TRUE(first_pane_shown(program)) << program.last_words();
        EXPECT_FALSE(pane_shown(program.look, kConfirm));
        EXPECT_EQ(program.process->count("window shown: ApplicationWindow"), 0);
        ASSERT_TRUE(close_as_window_manager(x, "Tavlo")) << program.last_words();
        EXPECT_EQ(program.process->wait_exit(kStop), 0) << program.last_words();
        EXPECT_EQ(program.process->count("window shown: ApplicationWindow"), 0);
    }
    EXPECT_EQ(stored_default(profile, kOnboarding).toInt(), 0);
}

}  // namespace
