// Adding contacts in the real program on an X server of the test's own, with the
// registration server on loopback and Bob as a peerbot on the namespace test bed: the user
// renames herself in the preferences, adds Bob by his key typed in upper case (Bob's
// invitation carries the new name; a conversation works both ways), adds people registered
// by e-mail address and by phone number, and summons an address nobody registered, once
// although Invite is pressed twice. Then, without a peer, a Google contact registered under
// two addresses is picked: the identity selection lists both, and the one chosen is added.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/acceptance/ui_program.h"
#include "core/bencoding/benc_entity.h"
#include "support/google/google_test_servers.h"
#include "support/https/registration_test_server.h"
#include "support/https/tls_fixtures.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::cells;
using tavlo::test::eventually_true;
using tavlo::test::GoogleTestServers;
using tavlo::test::peer_setup;
using tavlo::test::program_and_peer;
using tavlo::test::program_process;
using tavlo::test::program_profile;
using tavlo::test::registration_test_server;
using tavlo::test::row_of;
using tavlo::test::store_file;
using tavlo::test::text_in_row;
using tavlo::test::widget_remote;
using tavlo::test::window_manager;
using tavlo::test::xvfb_server;

const std::string kContacts = "contactListTableView";
const std::string kPane = "AddContactViewController";

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// A key of 64 hexadecimal digits: the two digits 32 times.
std::string key_of(const std::string& two)
{
    std::string key;
    for (int i = 0; i < 32; ++i) key += two;
    return key;
}

bool shows(const widget_remote& look, const std::string& name) { return !look.named(name).empty(); }

const QString kCountry = QStringLiteral("{\"code\":\"1\",\"flag\":\"US\",\"name\":\"United States\"}");

// Opens the add-contact pane from the contact list and types the term into its search field;
// what went wrong, or "" when the add button is enabled.
std::string open_pane_with(const widget_remote& look, const std::string& term)
{
    // One press, also while the last pane still slides out.
    if (!look.act("click ContactListViewController/addButton")) return "no add button";
    if (!eventually_true([&] { return shows(look, kPane); }, 10s)) return "no pane";
    // The pane slides in: its field takes keys once it is shown.
    if (!eventually_true([&] { return look.act("type " + kPane + "/searchTextField " + term); }, 10s)) return "no search field";
    if (!eventually_true([&] { const auto b = look.named("addContactButton", kPane); return !b.empty() && b.front().enabled; }, 10s))
        return "the add button stays disabled for " + look.named("searchTextField", kPane).at(0).text;
    return {};
}

// The registration test server keeps no mailbox: the program's sealed invitations, as posted
// to it from `from` on, are filed in Bob's. Returns how far the requests were read.
std::size_t hand_on_invitations(registration_test_server& server, tavlo::test::invitation_test_server& mailbox,
                                std::size_t from)
{
    const auto requests = server.http().requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
        const auto& request = requests[i];
        if (request.method != "POST" || request.target.rfind("/invite", 0) != 0) continue;
        BencEntity body;
        const auto* start = reinterpret_cast<const unsigned char*>(request.body.data());
        if (!BencEntity::parse_whole(start, request.body.size(), body) || body.type != BencEntity::kDict) continue;
        const auto& dict = static_cast<const BencodedDict&>(body);
        std::size_t size = 0;
        const char* contact = dict.get_string("contact", &size);
        const char* to_key = dict.get_string_of_length("toKey", 8);
        if (contact && to_key) mailbox.file(std::string(to_key, 8), std::string(contact, size));
    }
    return requests.size();
}

// A stored contact's column; "" when there is no such contact.
std::string contact_column(const store_file& store, const std::string& column, const std::string& where,
                           const std::string& value)
{
    return store.value("SELECT " + column + " FROM Contact WHERE " + where + " = ?", {value});
}

TEST(ui_add_contact, by_key_address_and_number_one_summons_on_a_double_press_and_the_new_nickname_reaches_the_peer)
{
    TAVLO_REQUIRE_NETNS();
    const std::string carol_key = key_of("c0"), dave_key = key_of("d0");
    std::unique_ptr<registration_test_server> server;
    peer_setup setup;
    setup.contacts = false;
    setup.mailbox = true;
    setup.before_start = [&](program_and_peer& both) {
        server = both.bed.core_namespace(0).run([] { return std::make_unique<registration_test_server>(); });
        server->add_user("email:carol@example.com", carol_key);
        server->add_user("phone:+12125550134", dave_key);
        both.program_environment.push_back("TAVLO_REGISTRATION_URL=" + server->base_url());
        // Phone numbers are read in the user's country.
        QSettings defaults(QString::fromStdString(both.profile.defaults()), QSettings::IniFormat);
        defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.country"), kCountry);
        defaults.sync();
    };
    program_and_peer both(setup);
    auto& look = both.program->look;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    both.bob->command("poll 500");
    store_file store(both.profile.store());

    // The nickname pane: "Me" becomes "Melina", stored and shown in the preferences list.
    ASSERT_TRUE(look.act("click preferencesButton"));
    const std::string list = "PreferencesListViewController/tableView";
    ASSERT_TRUE(eventually_true([&] { return !cells(look, list, {"PreferencesListCell"}).empty(); }, 10s))
        << both.last_words();
    {
        std::vector<int> rows;
        for (const auto& [row, kind] : cells(look, list, {"PreferencesListCell"})) rows.push_back(row);
        ASSERT_TRUE(look.act("clickrow " + list + " " + std::to_string(*std::min_element(rows.begin(), rows.end()))));
    }
    ASSERT_TRUE(eventually_true([&] { return shows(look, "PreferencesNicknameViewController"); }, 10s));
    const auto field = [&] { return look.named("nicknameField", "PreferencesNicknameViewController"); };
    ASSERT_EQ(field().at(0).text, "Me");
    EXPECT_FALSE(look.named("saveButton", "PreferencesNicknameViewController").at(0).enabled);
    ASSERT_TRUE(look.act("type PreferencesNicknameViewController/nicknameField lina"));
    ASSERT_TRUE(eventually_true([&] { return look.named("saveButton", "PreferencesNicknameViewController").at(0).enabled; }, 5s))
        << field().at(0).text;
    ASSERT_TRUE(look.act("click PreferencesNicknameViewController/saveButton"));
    ASSERT_TRUE(eventually_true(
        [&] {
            for (const auto& w : look.widgets(list))
                if (w.text.find("Melina") != std::string::npos) return true;
            return false;
        },
        10s))
        << "the list shows the new name";
    EXPECT_EQ(QSettings(QString::fromStdString(both.profile.defaults()), QSettings::IniFormat)
                  .value(QStringLiteral("com.velmora.tavlo.defaults.nickname"))
                  .toString()
                  .toStdString(),
              "Melina");
    // Back to the contact list, in place of the preferences.
    ASSERT_TRUE(look.act("click contactsButton"));
    ASSERT_TRUE(eventually_true([&] { return shows(look, "ContactListViewController"); }, 10s));

    // Bob by his key in upper case: stored lower-cased, invited under the new name.
    ASSERT_EQ(open_pane_with(look, upper(both.bob_key)), "") << both.last_words();
    ASSERT_TRUE(look.act("click " + kPane + "/addContactButton"));
    ASSERT_TRUE(eventually_true([&] { return !shows(look, kPane); }, 30s)) << both.last_words();
    EXPECT_TRUE(eventually_true([&] { return contact_column(store, "publicKey", "publicKey", both.bob_key) == both.bob_key; }, 10s))
        << "Bob is stored under his key as the core writes it";
    EXPECT_EQ(contact_column(store, "count(*)", "upper(publicKey)", upper(both.bob_key)), "1");
    std::size_t read = 0;
    ASSERT_TRUE(eventually_true(
        [&] {
            read = hand_on_invitations(*server, *both.mailbox, read);
            return !both.bob->events("invitation " + both.my_key + " ").empty();
        },
        60s))
        << both.last_words();
    EXPECT_EQ(both.bob->events("invitation " + both.my_key + " ").front(), "invitation " + both.my_key + " Melina");
    {
        const std::size_t before = both.bob->event_count();
        both.bob->command("contacts");
        ASSERT_TRUE(both.bob->wait_for("contacts ", 10s, before)) << both.last_words();
        const auto listed = both.bob->events("listed " + both.my_key + " ");
        ASSERT_FALSE(listed.empty()) << both.last_words();
        EXPECT_EQ(listed.back(), "listed " + both.my_key + " 1 Melina") << "Bob's list names the user by her new name";
    }

    // Bob accepts: a message each way.
    both.befriend();
    ASSERT_TRUE(both.met()) << both.last_words();
    ASSERT_TRUE(look.act("clickrow " + kContacts + " " + std::to_string(row_of(look, kContacts, {"ContactOnlineCell"}))));
    ASSERT_TRUE(eventually_true([&] { return shows(look, "composeMessageView"); }, 10s)) << both.last_words();
    ASSERT_TRUE(look.act("type composeMessageView/textView hello bob"));
    ASSERT_TRUE(look.act("key composeMessageView/textView Return"));
    const auto got = both.bob->wait_for("message " + both.my_key + " ", 30s);
    ASSERT_TRUE(got) << both.last_words();
    EXPECT_NE(got->find(" hello bob"), std::string::npos) << *got;
    both.bob->send(both.my_key, "hello from bob");
    EXPECT_TRUE(eventually_true(
        [&] { return store.value("SELECT fromKey FROM Message WHERE data = 'hello from bob'") == both.bob_key; }, 30s))
        << both.last_words();

    // People registered by e-mail address and by phone number (national form): found and added
    // with their identities.
    const struct {
        std::string typed, key, identity;
    } registered[] = {{"Carol@Example.com", carol_key, "email:carol@example.com"},
                      {"(212) 555-0134", dave_key, "phone:+12125550134"}};
    for (const auto& person : registered) {
        SCOPED_TRACE(person.typed);
        ASSERT_EQ(open_pane_with(look, person.typed), "") << both.last_words();
        ASSERT_TRUE(look.act("click " + kPane + "/addContactButton"));
        ASSERT_TRUE(eventually_true([&] { return !shows(look, kPane); }, 30s)) << both.last_words();
        EXPECT_TRUE(eventually_true(
            [&] { return contact_column(store, "identity", "publicKey", person.key) == person.identity; }, 10s))
            << contact_column(store, "identity", "publicKey", person.key);
    }

    // An address nobody registered: the single-invitation pane. Invite pressed twice while the
    // server holds the first summons sends one.
    ASSERT_EQ(open_pane_with(look, "erin@example.com"), "") << both.last_words();
    ASSERT_TRUE(look.act("click " + kPane + "/addContactButton"));
    ASSERT_TRUE(eventually_true([&] { return shows(look, "InviteContactViewController"); }, 30s)) << both.last_words();
    server->hold_summons(true);
    ASSERT_TRUE(look.act("click InviteContactViewController/inviteButton"));
    look.act("click InviteContactViewController/inviteButton");
    ASSERT_TRUE(eventually_true([&] { return !server->summons().empty(); }, 30s)) << both.last_words();
    // Both presses have been handled once the program answers again.
    look.windows();
    EXPECT_FALSE(look.named("inviteButton", "InviteContactViewController").at(0).enabled) << "disabled while it runs";
    server->hold_summons(false);
    ASSERT_TRUE(eventually_true([&] { return !shows(look, "InviteContactViewController"); }, 30s)) << both.last_words();
    EXPECT_TRUE(eventually_true(
        [&] { return contact_column(store, "wasSentInvitation", "identity", "email:erin@example.com") == "1"; }, 10s))
        << "the summoned placeholder";
    const auto summons = server->summons();
    ASSERT_EQ(summons.size(), 1u);
    EXPECT_NE(summons.front().find("erin%40example.com"), std::string::npos) << summons.front();
}

// Waits while this process's event loop runs: the Google servers are served by it.
template <typename Condition>
bool serving_until(Condition condition, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

// The user signed in to Google before: the servers' settings in the user defaults and a
// token the servers accept in the keychain file.
bool sign_in_to(const GoogleTestServers& google, const program_profile& profile)
{
    const QString item = QStringLiteral("com.velmora.tavlo.keychain.googleauthentication");
    QSettings defaults(QString::fromStdString(profile.defaults()), QSettings::IniFormat);
    defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.googleClientIdentifier"), QString::fromLatin1(GoogleTestServers::clientIdentifier));
    defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.googleClientSecret"), QString::fromLatin1(GoogleTestServers::clientSecret));
    defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.googleAuthorizationURL"), google.authorizationUrl().toString());
    defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.googleTokenURL"), google.tokenUrl().toString());
    defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.googleAPIOrigin"), google.apiOrigin().toString());
    defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.googleCertificateAuthoritiesFile"),
                      QString::fromStdString(tavlo::test::tls_fixture_path("ca.pem")));
    defaults.setValue(item, true);
    // Past the first start, which wipes the keychain's items.
    defaults.setValue(QStringLiteral("com.velmora.tavlo.hasRun"), true);
    defaults.sync();

    QFile file(QString::fromStdString(profile.application_folder() + "/keychain.json"));
    QJsonObject items;
    if (file.open(QIODevice::ReadOnly)) items = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    const QJsonObject saved{{QStringLiteral("access_token"), google.currentAccessToken()},
                            {QStringLiteral("refresh_token"), google.issuedRefreshToken()},
                            {QStringLiteral("expires_at"), QDateTime::currentSecsSinceEpoch() + 3600}};
    items.insert(item, QString::fromUtf8(QJsonDocument(saved).toJson(QJsonDocument::Compact)));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    file.write(QJsonDocument(items).toJson(QJsonDocument::Compact));
    file.close();
    return ::chmod(file.fileName().toLocal8Bit().constData(), 0600) == 0;
}

// The program in the network namespace given, where nobody else holds its ports.
std::unique_ptr<program_process> program_in(const program_profile& profile, const xvfb_server& x,
                                            const tavlo::test::netns& ns, std::vector<std::string> environment)
{
    environment.push_back("DISPLAY=" + x.display());
    environment.push_back("QT_QPA_PLATFORM=xcb");
    environment.push_back("TAVLO_INSPECT_SOCKET=" + profile.root + "/inspect.socket");
    return std::make_unique<program_process>(profile, std::vector<std::string>{}, environment, ns.name());
}

TEST(ui_add_contact, a_google_contact_under_two_registered_addresses_is_added_by_the_one_chosen)
{
    TAVLO_REQUIRE_NETNS();
    tavlo::test::netns ns;
    xvfb_server x;
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
    tavlo::test::make_user(profile);
    {
        QSettings defaults(QString::fromStdString(profile.defaults()), QSettings::IniFormat);
        defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.country"), kCountry);
    }
    std::unique_ptr<GoogleTestServers> made;
    {
        tavlo::test::main_thread_in inside(ns);
        made = std::make_unique<GoogleTestServers>();
    }
    GoogleTestServers& google = *made;
    google.setPeopleCount(2);
    google.grantTokensForTest(QStringLiteral("access-token-1"), QStringLiteral("refresh-token-1"));
    ASSERT_TRUE(sign_in_to(google, profile));
    auto made_server = ns.run([] { return std::make_unique<registration_test_server>(); });
    registration_test_server& server = *made_server;
    const std::string key = key_of("e1");
    server.add_user("email:person1@example.com", key);
    server.add_user("email:work1@example.org", key);

    auto program = program_in(
        profile, x, ns,
        {"TZ=UTC", "TAVLO_REGISTRATION_URL=" + server.base_url(), "TAVLO_CA_FILE=" + tavlo::test::tls_fixture_path("ca.pem")});
    ASSERT_TRUE(program);
    const auto last_words = [&] { return program->last_words(); };
    widget_remote look(profile.root + "/inspect.socket");
    ASSERT_TRUE(serving_until([&] { return program->count("window shown: ApplicationWindow") > 0; }, 60s)) << last_words();
    // The pane lists the contacts the program held when it opened: under load the window can
    // come before them.
    ASSERT_TRUE(serving_until([&] { return program->logged("INFO: Google contacts arrived"); }, 30s))
        << google.peopleRequests() << " people requests\n" << last_words();

    // The picker lists the matching Google contact; picked, it leads to the identity selection.
    const std::string picker = "ContactListSelectionView/tableView";
    ASSERT_TRUE(serving_until([&] { return look.act("click ContactListViewController/addButton"); }, 10s));
    ASSERT_TRUE(serving_until([&] { return shows(look, kPane); }, 10s)) << last_words();
    ASSERT_TRUE(serving_until([&] { return look.act("type " + kPane + "/searchTextField Person Number 1"); }, 10s));
    ASSERT_TRUE(serving_until(
        [&] {
            const auto rows = look.ask("rows " + picker);
            return rows && !rows->empty() && rows->front() == "1";
        },
        10s))
        << "the Google contact is listed";
    ASSERT_TRUE(look.act("clickrow " + picker + " 0"));
    ASSERT_TRUE(serving_until([&] { return look.named("addContactButton", kPane).at(0).enabled; }, 10s));
    ASSERT_TRUE(look.act("click " + kPane + "/addContactButton"));
    const std::string selection = "SelectIdentitiesViewController/tableView";
    ASSERT_TRUE(serving_until([&] { return shows(look, "SelectIdentitiesViewController"); }, 30s)) << last_words();

    // Every identity of the contact is a row, all ticked; the two registered addresses carry
    // the check mark of a key, the others the invitation label.
    std::map<std::string, int> rows;
    std::set<int> keyed;
    ASSERT_TRUE(serving_until(
        [&] {
            rows.clear();
            keyed.clear();
            for (const auto& w : look.widgets(selection)) {
                if (w.name == "identifierField") rows[w.text] = w.row;
                if (w.name == "checkmarkIcon") keyed.insert(w.row);
            }
            return rows.count("person1@example.com") && rows.count("work1@example.org");
        },
        10s))
        << rows.size() << " rows";
    EXPECT_EQ(keyed, (std::set<int>{rows["person1@example.com"], rows["work1@example.org"]}));
    EXPECT_EQ(text_in_row(look, selection, rows["person1@example.com"], "nameField"), "Person Number 1");

    // Only the first address stays ticked: one contact under it, nobody summoned.
    for (const auto& [identity, row] : rows) {
        if (identity != "person1@example.com") {
            ASSERT_TRUE(look.act("clickrow " + selection + " " + std::to_string(row)));
        }
    }
    ASSERT_TRUE(look.act("click SelectIdentitiesViewController/continueButton"));
    ASSERT_TRUE(serving_until([&] { return !shows(look, "SelectIdentitiesViewController") && !shows(look, kPane); }, 30s))
        << last_words();
    store_file store(profile.store());
    EXPECT_TRUE(serving_until([&] { return contact_column(store, "identity", "publicKey", key) == "email:person1@example.com"; }, 10s))
        << contact_column(store, "identity", "publicKey", key);
    EXPECT_EQ(contact_column(store, "nickname", "publicKey", key), "Person Number 1");
    EXPECT_TRUE(serving_until(
        [&] {
            const int row = row_of(look, kContacts, {"ContactOfflineCell", "ContactOnlineCell"});
            return row >= 0 && text_in_row(look, kContacts, row, "nameLabel") == "Person Number 1";
        },
        10s))
        << "the contact list shows the new contact";
    EXPECT_EQ(store.value("SELECT count(*) FROM Contact"), "1") << "one contact";
    EXPECT_TRUE(server.summons().empty());
    std::size_t invitations = 0;
    for (const auto& request : server.http().requests())
        if (request.method == "POST" && request.target.rfind("/invite", 0) == 0) ++invitations;
    EXPECT_EQ(invitations, 1u);
}

// The add-contact pane open in the real program's sidebar: above it the list's lowest strip,
// in the pane's grey with the list's button as the pane's close button. Closed with its
// cancel button and pressed open again at once, while it still slides out, it opens again.
TEST(ui_add_contact, the_strip_above_the_open_pane_and_a_press_while_it_slides_out)
{
    TAVLO_REQUIRE_NETNS();
    tavlo::test::netns ns;
    xvfb_server x;
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
    tavlo::test::make_user(profile, {key_of("b1")});
    auto program = program_in(profile, x, ns, {"TZ=UTC"});
    ASSERT_TRUE(program);
    const auto last_words = [&] { return program->last_words(); };
    widget_remote look(profile.root + "/inspect.socket");
    ASSERT_TRUE(eventually_true([&] { return program->count("window shown: ApplicationWindow") > 0; }, 60s)) << last_words();
    ASSERT_TRUE(eventually_true([&] { return row_of(look, kContacts, {"ContactOfflineCell", "ContactPendingCell"}) >= 0; }, 20s))
        << "the contact is listed\n" << last_words();
    const std::string button = "ContactListViewController/addButton";
    const auto button_text = [&] {
        const auto found = look.named("addButton", "ContactListViewController");
        return found.empty() ? std::string() : found.front().text;
    };
    EXPECT_EQ(button_text(), "+");

    ASSERT_TRUE(look.act("click " + button));
    // The slide has ended when the pane's top is 82 px below the top of the sidebar's stack.
    ASSERT_TRUE(eventually_true(
        [&] {
            int stack = -1, pane = -1;
            for (const auto& w : look.widgets()) {
                if (w.name == "modalNavigationView") stack = w.y;
                if (w.name == kPane) pane = w.y;
            }
            return stack >= 0 && pane == stack + 82;
        },
        10s))
        << last_words();
    // The stack as drawn: the strip (its top 82 px) and the pane below are one grey surface.
    const std::string grab = dir.str() + "/sidebar-stack.png";
    struct Probe {
        const char* where;
        int x, y;
    } probes[] = {{"strip, left", 20, 10}, {"strip, middle", 200, 41}, {"strip, above the pane", 100, 80}, {"pane", 10, 90}};
    std::string seen;
    const bool grey = eventually_true(
        [&] {
            seen.clear();
            if (!look.act("grab modalNavigationView " + grab)) return false;
            const QImage image(QString::fromStdString(grab));
            if (image.width() < 400 || image.height() < 100) return false;
            bool all = true;
            for (const auto& p : probes) {
                const QColor c = image.pixelColor(p.x, p.y);
                seen += std::string(p.where) + " " + c.name().toStdString() + "; ";
                all = all && std::abs(c.red() - 0xEF) <= 2 && std::abs(c.green() - 0xEF) <= 2 && std::abs(c.blue() - 0xEF) <= 2;
            }
            return all;
        },
        10s);
    EXPECT_TRUE(grey) << seen;
    EXPECT_EQ(button_text(), "\u00D7") << "the button closes the pane";

    // A term in the pane, then cancel and at once the add button: a fresh, empty pane opens.
    ASSERT_TRUE(eventually_true([&] { return look.act("type " + kPane + "/searchTextField someone"); }, 10s));
    ASSERT_TRUE(look.act("click " + kPane + "/cancelButton"));
    ASSERT_TRUE(look.act("click " + button));
    EXPECT_TRUE(eventually_true(
        [&] {
            const auto fields = look.named("searchTextField", kPane);
            return fields.size() == 1 && fields.front().text.empty();
        },
        10s))
        << "the press during the slide opened no pane\n" << last_words();
}

// Where the program's keyboard is: "WINDOW/NAME", "(active)" after it when its window is
// the active one.
std::string keyboard_of(const widget_remote& look)
{
    std::string out;
    for (const auto& w : look.focus())
        if (w.window == "ApplicationWindow" || w.active)
            out += (out.empty() ? "" : ", ") + w.window + "/" + w.name + (w.active ? " (active)" : "");
    return out;
}

// A friend added by key from the keyboard, every key typed through the X server, once with
// each answer to "Contact added" (no server took the invitation): Escape, then Return. After
// each the keyboard is back on "+", which opened the pane, in the active main window: Return
// there opens the pane again, and Control+Q quits. Without a window manager, as on the test
// displays, nothing hands the activation back but the program; with one, the manager moves
// it too, from the closed dialog to a window of its choice.
class ui_add_contact_keyboard : public ::testing::TestWithParam<bool> {};

TEST_P(ui_add_contact_keyboard, after_contact_added_the_keyboard_is_back_on_the_add_button)
{
    TAVLO_REQUIRE_NETNS();
    const bool managed = GetParam();
    tavlo::test::netns ns;
    xvfb_server x;
    tavlo::test::temp_dir dir;
    std::unique_ptr<window_manager> manager;
    if (managed) {
        manager = std::make_unique<window_manager>(x, dir.str());
        ASSERT_TRUE(manager->ready()) << "the window manager did not start";
    }
    program_profile profile{dir.str()};
    tavlo::test::make_user(profile);
    auto program = program_in(profile, x, ns, {"TZ=UTC"});
    ASSERT_TRUE(program);
    const auto last_words = [&] { return program->last_words(); };
    widget_remote look(profile.root + "/inspect.socket");
    ASSERT_TRUE(eventually_true([&] { return program->count("window shown: ApplicationWindow") > 0; }, 60s)) << last_words();
    const auto on = [&](const std::string& window, const std::string& name) {
        for (const auto& w : look.focus())
            if (w.window == window) return w.active && w.name == name;
        return false;
    };
    ASSERT_TRUE(tavlo::test::focus_main_window(x, look, program->pid())) << "the main window takes no keyboard\n" << last_words();

    ASSERT_TRUE(look.act("click ContactListViewController/addButton"));
    const struct {
        const char* answer;
        std::string key;
    } friends[] = {{"Escape", key_of("a1")}, {"Return", key_of("a2")}};
    for (const auto& each : friends) {
        SCOPED_TRACE(std::string("\"Contact added\" answered with ") + each.answer);
        ASSERT_TRUE(eventually_true([&] { return on("ApplicationWindow", "searchTextField"); }, 10s))
            << "the pane's field has no keyboard: " << keyboard_of(look);
        x.xdotool("type " + each.key);
        ASSERT_TRUE(eventually_true(
            [&] {
                const auto b = look.named("addContactButton", kPane);
                return !b.empty() && b.front().enabled;
            },
            10s))
            << "the key is not taken";
        x.xdotool("key Return");
        ASSERT_TRUE(eventually_true([&] { return on("alert", "alertButton0"); }, 30s))
            << "no alert with the keyboard: " << keyboard_of(look) << "\n" << last_words();
        EXPECT_EQ(look.window_title("alert").value_or("(gone)"), "Contact added");
        x.xdotool(std::string("key ") + each.answer);
        EXPECT_TRUE(eventually_true(
            [&] { return !look.window_shown("alert") && !shows(look, kPane) && on("ApplicationWindow", "addButton"); }, 10s))
            << "the keyboard is on " << keyboard_of(look);
        // Its ring shows it: the top of the round button is the ring's blue, not its green.
        const std::string grab = dir.str() + "/add-button.png";
        ASSERT_TRUE(look.act("grab ContactListViewController/addButton " + grab));
        const QImage button(QString::fromStdString(grab));
        ASSERT_FALSE(button.isNull());
        const QColor top = button.pixelColor(button.width() / 2, 1);
        EXPECT_GT(top.blue(), top.green() + 40) << "no ring on \"+\": " << top.name().toStdString();
        // "+" opens the pane again from the keyboard: the next friend is added there.
        if (&each != &friends[1]) x.xdotool("key Return");
    }
    EXPECT_TRUE(eventually_true([&] { return store_file(profile.store()).value("SELECT count(*) FROM Contact") == "2"; }, 10s))
        << "both friends are kept";
    x.xdotool("key ctrl+q");
    EXPECT_EQ(program->wait_exit(20s), 0) << "Control+Q did not quit\n" << last_words();
}

INSTANTIATE_TEST_SUITE_P(displays, ui_add_contact_keyboard, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "with_a_window_manager" : "without_a_window_manager");
                         });

}  // namespace
