// Google sign-in with the real program on an X server of the test's own: the program opens
// a browser stand-in, which signs in at loopback Google servers and brings the code back to
// the program. Some people of the Google address book are registered at the loopback
// registration server and so use the program; the others do not. In the first run the
// registered ones are listed ticked and added, the others summoned, and the run ends in the
// main window; in the preferences the friends are listed, searched, and one is added.
#include <gtest/gtest.h>

#include <QUrl>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/acceptance/google_program.h"
#include "app/acceptance/ui_program.h"
#include "core/foundation/hex.h"
#include "support/https/registration_test_server.h"
#include "support/https/tls_fixtures.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::browser_log;
using tavlo::test::eventually_true;
using tavlo::test::friend_names;
using tavlo::test::friend_row_of;
using tavlo::test::google_servers_thread;
using tavlo::test::GoogleTestServers;
using tavlo::test::program_profile;
using tavlo::test::recorded_request;
using tavlo::test::registration_test_server;
using tavlo::test::shown_program;
using tavlo::test::store_file;
using tavlo::test::widget_remote;
using tavlo::test::xvfb_server;

std::string signing_key_text()
{
    const auto key = registration_test_server::signing_public_key();
    return hex_encode(key.data(), key.size());
}

std::string name_of(int person) { return "Person Number " + std::to_string(person); }
std::string email_of(int person) { return "email:person" + std::to_string(person) + "@example.com"; }
// A key of the program's form for a registered person.
std::string key_of(int person) { return std::string(62, 'a') + "0" + std::to_string(person); }

// The program's world: a display, a profile, the registration and Google servers on
// loopback, the browser stand-in, and an address book of six people of whom `registered`
// use the program (registered by e-mail address).
struct google_world {
    explicit google_world(std::vector<int> registered_people) : registered(std::move(registered_people))
    {
        profile.root = dir.str();
        google.with_servers([](GoogleTestServers& g) { g.setPeopleCount(kPeople); });
        for (int person : registered) registration.add_user(email_of(person), key_of(person));
        browser_path = tavlo::test::write_browser_stub(profile.root);
    }

    // The program's settings and environment, for a profile made before.
    std::unique_ptr<shown_program> start()
    {
        tavlo::test::write_program_settings(profile, google.settings());
        const char* path = std::getenv("PATH");
        return std::make_unique<shown_program>(
            profile, x, nullptr,
            std::vector<std::string>{"TAVLO_REGISTRATION_URL=" + registration.base_url(),
                                     "TAVLO_CA_FILE=" + tavlo::test::tls_fixture_path("ca.pem"),
                                     "TAVLO_SIGNING_KEY=" + signing_key_text(),
                                     "PATH=" + browser_path + ":" + (path ? path : "/usr/bin:/bin")});
    }

    std::vector<recorded_request> posts(const std::string& path) const
    {
        std::vector<recorded_request> out;
        for (auto& request : const_cast<registration_test_server&>(registration).http().requests())
            if (request.method == "POST" && request.target.substr(0, request.target.find('?')) == path) out.push_back(request);
        return out;
    }
    std::size_t finds() const
    {
        std::size_t n = 0;
        for (auto& request : const_cast<registration_test_server&>(registration).http().requests())
            n += request.target.rfind("/find", 0) == 0 ? 1 : 0;
        return n;
    }

    // People of the address book who do not use the program, by name.
    std::vector<std::string> others() const
    {
        std::vector<std::string> names;
        for (int person = 0; person < kPeople; ++person)
            if (std::find(registered.begin(), registered.end(), person) == registered.end()) names.push_back(name_of(person));
        return names;
    }

    static constexpr int kPeople = 6;
    std::vector<int> registered;
    xvfb_server x;
    tavlo::test::temp_dir dir;
    program_profile profile;
    registration_test_server registration;
    google_servers_thread google;
    std::string browser_path;
};

std::vector<std::string> ticked(const std::vector<std::string>& names)
{
    std::vector<std::string> out;
    for (const auto& name : names) out.push_back("+" + name);
    return out;
}

bool pane_shown(const widget_remote& look, const std::string& pane, std::chrono::milliseconds deadline = 20s)
{
    return eventually_true([&] { return !look.named(pane).empty(); }, deadline);
}

// Clicks a control of a pane once the pane shows it enabled.
bool press(const widget_remote& look, const std::string& pane, const std::string& control)
{
    const bool enabled = eventually_true(
        [&] {
            const auto found = look.named(control, pane);
            return !found.empty() && found.front().enabled;
        },
        20s);
    return enabled && look.act("click " + pane + "/" + control);
}

std::string contact_column(const store_file& store, const std::string& column, const std::string& where_key)
{
    return store.value("SELECT " + column + " FROM Contact WHERE publicKey = ?1", {where_key});
}

TEST(ui_google, first_run_signs_in_adds_the_friends_ticked_and_summons_the_others)
{
    google_world world({1, 4});
    auto program = world.start();
    auto& look = program->look;
    ASSERT_TRUE(program->process->wait_for_line("window shown: SplashWindow", 40s)) << program->last_words();

    // The unlisted path to the address-book offer.
    ASSERT_TRUE(press(look, "SplashViewController", "continueButton")) << program->last_words();
    ASSERT_TRUE(press(look, "SplashContactInformationViewController", "continueUnlistedButton")) << program->last_words();
    ASSERT_TRUE(press(look, "SplashUnlistedAccountViewController", "continueButton")) << program->last_words();
    ASSERT_TRUE(pane_shown(look, "SplashNicknameViewController"));
    ASSERT_TRUE(look.act("type SplashNicknameViewController/nicknameTextField Me"));
    ASSERT_TRUE(press(look, "SplashNicknameViewController", "continueButton")) << program->last_words();
    ASSERT_TRUE(press(look, "SplashNoSpamViewController", "connectButton")) << program->last_words();

    // Signed in through the browser: the friends are listed, all ticked.
    const std::string friends = "AddContactsViewController/tableView";
    const std::vector<std::string> registered{name_of(1), name_of(4)};
    ASSERT_TRUE(eventually_true([&] { return friend_names(look, friends) == ticked(registered); }, 60s))
        << "listed: " << ::testing::PrintToString(friend_names(look, friends)) << "\nbrowser: "
        << ::testing::PrintToString(browser_log(world.profile.root)) << "\n" << program->last_words();
    const auto opened = browser_log(world.profile.root);
    ASSERT_FALSE(opened.empty());
    const std::string authorization = world.google.with_servers([](GoogleTestServers& g) { return g.authorizationUrl().toString().toStdString(); });
    EXPECT_EQ(opened.front().rfind("open " + authorization + "?", 0), 0u) << opened.front();
    EXPECT_EQ(opened.back(), "delivered");
    EXPECT_EQ(world.google.with_servers([](GoogleTestServers& g) { return g.codeExchanges(); }), 1);
    EXPECT_GE(world.google.with_servers([](GoogleTestServers& g) { return g.peopleRequests(); }), 2) << "both pages";
    EXPECT_GT(world.finds(), 0u) << "the address book was looked up";

    // Continue adds them and leads to the others, none ticked.
    ASSERT_TRUE(press(look, "AddContactsViewController", "continueButton"));
    const std::string invite = "InviteContactsViewController/tableView";
    ASSERT_TRUE(eventually_true([&] { return friend_names(look, invite) == world.others(); }, 20s))
        << ::testing::PrintToString(friend_names(look, invite)) << "\n" << program->last_words();
    ASSERT_TRUE(press(look, "InviteContactsViewController", "selectAllToggleButton"));
    ASSERT_TRUE(eventually_true([&] { return friend_names(look, invite) == ticked(world.others()); }, 10s))
        << ::testing::PrintToString(friend_names(look, invite));
    ASSERT_TRUE(press(look, "InviteContactsViewController", "continueButton"));
    ASSERT_TRUE(program->main_window_shown()) << program->last_words();

    // One invitation per friend, one summons for all the others.
    EXPECT_TRUE(eventually_true([&] { return world.posts("/invite").size() == 2; }, 20s)) << world.posts("/invite").size();
    const auto summons = world.posts("/summon");
    ASSERT_EQ(summons.size(), 1u);
    const std::string to = QUrl::fromPercentEncoding(QByteArray::fromStdString(summons.front().body)).toStdString();
    for (int person : {0, 2, 3, 5}) EXPECT_NE(to.find(email_of(person)), std::string::npos) << to;
    for (int person : {1, 4}) EXPECT_EQ(to.find(email_of(person)), std::string::npos) << to;

    store_file store(world.profile.store());
    ASSERT_TRUE(store.open());
    for (int person : {1, 4}) {
        SCOPED_TRACE(name_of(person));
        EXPECT_TRUE(eventually_true([&] { return contact_column(store, "nickname", key_of(person)) == name_of(person); }, 20s));
        EXPECT_EQ(contact_column(store, "identity", key_of(person)), email_of(person));
    }
    for (int person : {0, 2, 3, 5})
        EXPECT_EQ(store.value("SELECT wasSentInvitation FROM Contact WHERE identity = ?1", {email_of(person)}), "1")
            << "no placeholder for the summoned " << name_of(person);
}

TEST(ui_google, preferences_list_the_friends_a_search_narrows_them_and_one_is_added)
{
    google_world world({1, 3, 4});
    tavlo::test::make_user(world.profile);
    auto program = world.start();
    auto& look = program->look;
    ASSERT_TRUE(program->main_window_shown()) << program->last_words();

    ASSERT_TRUE(look.act("click preferencesButton"));
    const std::string list = "PreferencesListViewController/tableView";
    ASSERT_TRUE(eventually_true([&] { return !look.named("PreferencesListCell", list).empty(); }, 10s));
    // The list's third row, as the list orders its panes.
    std::vector<int> rows;
    for (const auto& [row, kind] : tavlo::test::cells(look, list, {"PreferencesListCell"})) rows.push_back(row);
    std::sort(rows.begin(), rows.end());
    ASSERT_GE(rows.size(), 3u);
    ASSERT_TRUE(look.act("clickrow " + list + " " + std::to_string(rows[2])));
    ASSERT_TRUE(pane_shown(look, "PreferencesImportContactsViewController")) << "no import pane in the preferences";
    ASSERT_TRUE(press(look, "PreferencesImportContactsViewController", "connectAddressBookButton"));

    const std::string friends = "AddContactsViewController/tableView";
    const std::vector<std::string> registered{name_of(1), name_of(3), name_of(4)};
    ASSERT_TRUE(eventually_true([&] { return friend_names(look, friends) == ticked(registered); }, 60s))
        << "listed: " << ::testing::PrintToString(friend_names(look, friends)) << "\nbrowser: "
        << ::testing::PrintToString(browser_log(world.profile.root)) << "\n" << program->last_words();

    // Nobody ticked, then a search for one of them, who is ticked and added alone.
    ASSERT_TRUE(press(look, "AddContactsViewController", "selectAllToggleButton"));
    ASSERT_TRUE(eventually_true([&] { return friend_names(look, friends) == registered; }, 10s));
    ASSERT_TRUE(look.act("type AddContactsViewController/searchTextField number 3"));
    ASSERT_TRUE(eventually_true([&] { return friend_names(look, friends) == std::vector<std::string>{name_of(3)}; }, 10s))
        << ::testing::PrintToString(friend_names(look, friends));
    ASSERT_TRUE(look.act("clickrow " + friends + " " + std::to_string(friend_row_of(look, friends, name_of(3)))));
    ASSERT_TRUE(eventually_true([&] { return friend_names(look, friends) == ticked({name_of(3)}); }, 10s));
    const std::size_t invitations = world.posts("/invite").size();
    ASSERT_TRUE(press(look, "AddContactsViewController", "continueButton"));

    // The summons list follows; skipping it sends nothing.
    ASSERT_TRUE(pane_shown(look, "InviteContactsViewController")) << program->last_words();
    ASSERT_TRUE(press(look, "InviteContactsViewController", "skipButton"));
    ASSERT_TRUE(pane_shown(look, "PreferencesImportContactsViewController"));

    store_file store(world.profile.store());
    ASSERT_TRUE(store.open());
    EXPECT_TRUE(eventually_true([&] { return contact_column(store, "nickname", key_of(3)) == name_of(3); }, 20s))
        << program->last_words();
    EXPECT_EQ(contact_column(store, "identity", key_of(3)), email_of(3));
    for (int person : {1, 4}) EXPECT_EQ(contact_column(store, "rowid", key_of(person)), "") << name_of(person) << " was not picked";
    EXPECT_EQ(world.posts("/invite").size(), invitations + 1);
    EXPECT_TRUE(world.posts("/summon").empty());
}

}  // namespace
