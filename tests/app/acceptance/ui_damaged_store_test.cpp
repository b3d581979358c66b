// The real program over a store it cannot use, started again after each kind of damage: the
// file is kept aside (a missing or empty one is made again), the user is told once, the
// contacts come back from the old store's readable rows or from the core and a peer's messages
// are stored again. A clean quit leaves the whole history in the store file alone. A full disk
// is no damage: the store stays as it was and opens again once there is space. Damage a
// received message meets is mended with that message stored. Settings the program cannot
// read never make a new identity, or a first run over the user, in silence.
#include <gtest/gtest.h>

#include <QSettings>
#include <QString>

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/acceptance/ui_program.h"
#include "support/full_disk.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::cells;
using tavlo::test::eventually_true;
using tavlo::test::program_and_peer;
using tavlo::test::shown_program;
using tavlo::test::store_file;

const std::string kContacts = "contactListTableView";
const std::string kTranscript = "conversationSplitViewPane/tableView";
const std::string kAlert = "window shown: alert";
const std::string kFirstRunWindow = "window shown: SplashWindow";

long long stored(const std::string& store, const std::string& text)
{
    store_file file(store);
    return std::atoll(file.value("SELECT count(*) FROM Message WHERE data = ?", {text}).c_str());
}

// Bob sends the text to the program's user; true once the program's store holds it once.
bool sent_and_stored(program_and_peer& both, const std::string& text)
{
    both.bob->command("send " + both.my_key + " " + tavlo::test::peerbot::escape(text));
    const std::string store = both.profile.store();
    return eventually_true([&] { return stored(store, text) == 1; }, 90s);
}

// The store's files set aside, the -wal files beside them apart.
std::vector<std::string> kept_aside(const std::string& store)
{
    const std::filesystem::path path(store);
    const std::string prefix = path.filename().string() + ".";
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.find("-wal") == std::string::npos) kept.push_back(entry.path().string());
    }
    return kept;
}

// What the shown alert says below its title; "" while none shows.
std::string alert_text(const tavlo::test::widget_remote& look)
{
    for (const auto& widget : look.named("qt_msgbox_informativelabel", "alert")) return widget.text;
    return {};
}

// Waits for the next alert (the count-th of the run), reads it and dismisses it.
std::string answer_alert(shown_program& program, int count)
{
    const bool shown = tavlo::test::eventually_true([&] { return program.process->count(kAlert) >= count; }, 60s);
    EXPECT_TRUE(shown) << "alert " << count << " did not show\n" << program.last_words();
    if (!shown) return {};
    std::string text;
    EXPECT_TRUE(eventually_true([&] { return !(text = alert_text(program.look)).empty(); }, 10s));
    EXPECT_TRUE(program.look.act("click alertButton0"));
    // Gone, unless the next one came meanwhile.
    EXPECT_TRUE(eventually_true(
        [&] { return !program.look.window_shown("alert") || program.process->count(kAlert) > count; }, 10s));
    return text;
}

std::vector<std::pair<int, std::string>> contact_rows(const tavlo::test::widget_remote& look)
{
    return cells(look, kContacts, {"ContactOnlineCell", "ContactOfflineCell", "ContactPendingCell"});
}

// How many of the messages Bob sent before ("before 0", ...) the open transcript shows.
int history_shown(const tavlo::test::widget_remote& look)
{
    int shown = 0;
    for (const auto& widget : look.widgets(kTranscript))
        if (widget.name == "messageLabel" && widget.text.rfind("before ", 0) == 0) ++shown;
    return shown;
}

std::string read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool quit(shown_program& program)
{
    program.process->signal(SIGTERM);
    const auto status = program.process->wait_exit(40s);
    return status && *status == 0;
}

void set_user_version(const std::string& store, int version)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(version)).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

TEST(ui_damaged_store, a_store_that_cannot_be_used_is_kept_aside_told_once_and_takes_messages_again)
{
    TAVLO_REQUIRE_NETNS();
    program_and_peer both;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    const std::string store = both.profile.store();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(sent_and_stored(both, "before " + std::to_string(i))) << both.last_words();

    // A clean quit closes the store: its file alone, as a copy or a backup takes it, holds
    // the history.
    ASSERT_TRUE(quit(*both.program)) << both.last_words();
    if (std::filesystem::exists(store + "-wal")) {
        EXPECT_EQ(std::filesystem::file_size(store + "-wal"), 0u) << "the history stayed in the -wal file";
    }
    const std::string copy = both.profile.root + "/copy.sqlite";
    std::filesystem::copy_file(store, copy);
    EXPECT_EQ(stored(copy, "before 19"), 1) << "a copy of the store file lacks the history";

    static const char* const history_lost = "Tavlo could not read your message history";
    static const char* const history_missing = "Tavlo found no message history";
    struct Case {
        const char* name;
        std::function<void()> damage;
        // Where the friends come back from: the rows of the old store that still read, else
        // the contact file of the core, which keeps every contact the user did not delete.
        const char* friends_from;
        // A missing or empty store has nothing to keep.
        bool kept = true;
        const char* alert_says = history_lost;
    };
    const Case cases[] = {
        // The header and the first pages (the schema, the contacts) read well, so the store
        // opens; the later pages, which hold the messages, do not.
        {"pages that fail after opening",
         [&] {
             const auto size = std::filesystem::file_size(store);
             const auto from = size / 4096 / 2 * 4096;
             ASSERT_GE(from, 2u * 4096);
             std::fstream file(store, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(static_cast<std::streamoff>(from));
             file << std::string(size - from, '\xa5');
         },
         "the old store"},
        {"a newer schema", [&] { set_user_version(store, 99); }, "the old store"},
        {"a directory in its place",
         [&] {
             std::filesystem::remove(store);
             std::filesystem::create_directory(store);
         },
         "the core"},
        {"a missing store",
         [&] {
             for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store + suffix);
         },
         "the core", false, history_missing},
        {"an empty store",
         [&] {
             std::filesystem::remove(store + "-wal");
             std::filesystem::resize_file(store, 0);
         },
         "the core", false, history_missing},
    };
    std::size_t kept_before = kept_aside(store).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        both.program = std::make_unique<shown_program>(both.profile, both.x, &both.bed, std::vector<std::string>{"TZ=UTC"});
        ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
        const auto& look = both.program->look;
        const std::string said = answer_alert(*both.program, 1);
        EXPECT_NE(said.find(c.alert_says), std::string::npos) << said;

        // Friends stay, though the history went, and what they send is stored again.
        EXPECT_TRUE(eventually_true([&] { return !contact_rows(look).empty(); }, 30s))
            << "the contact list is empty (friends from " << c.friends_from << ")\n" << both.last_words();
        ASSERT_TRUE(sent_and_stored(both, std::string("after ") + c.name)) << "a message is not stored again\n" << both.last_words();

        ASSERT_TRUE(quit(*both.program)) << both.last_words();
        EXPECT_EQ(both.program->process->count(kAlert), 1) << both.last_words();
        EXPECT_EQ(both.program->process->count(kFirstRunWindow), 0) << both.last_words();
        EXPECT_EQ(kept_aside(store).size(), kept_before + (c.kept ? 1 : 0)) << "the unusable store is not kept";
        std::printf("  %s: %d alert (\"%s\"), %d first-run windows, %zu kept aside, %s contacts in the new store "
                    "(from %s), a later message stored %lld times\n",
                    c.name, both.program->process->count(kAlert), said.c_str(), both.program->process->count(kFirstRunWindow),
                    kept_aside(store).size() - kept_before, store_file(store).value("SELECT count(*) FROM Contact").c_str(),
                    c.friends_from, stored(store, std::string("after ") + c.name));
        kept_before = kept_aside(store).size();
    }

    // Told once: the next start is a plain one, with the messages taken since.
    both.program = std::make_unique<shown_program>(both.profile, both.x, &both.bed, std::vector<std::string>{"TZ=UTC"});
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(quit(*both.program)) << both.last_words();
    EXPECT_EQ(both.program->process->count(kAlert), 0) << both.last_words();
}

// A full disk at the start is no damage: the store stays where it is, as it was, the user
// is told, and once there is space the store opens by itself and the friends show again. A
// store that is really damaged is replaced only then, once its replacement can be made. (The
// core cannot start on the full disk either, says so, and takes messages again after the
// restart its alert asks for.)
TEST(ui_damaged_store, a_full_disk_keeps_the_store_as_it_is_and_it_opens_again_once_there_is_space)
{
    TAVLO_REQUIRE_NETNS();
    program_and_peer both;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    const std::string store = both.profile.store();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sent_and_stored(both, "before " + std::to_string(i))) << both.last_words();
    ASSERT_TRUE(quit(*both.program)) << both.last_words();

    // The whole data folder, the core's files with the store, on a disk of its own.
    const std::string folder = both.profile.application_folder();
    const std::string before = both.profile.root + "/folder-before";
    std::filesystem::rename(folder, before);
    std::filesystem::create_directory(folder);
    tavlo::test::full_disk disk(folder, 64u << 20);
    if (!disk.available()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    std::filesystem::copy(before, folder, std::filesystem::copy_options::recursive);

    const std::string disk_full = "Your disk is full";
    const std::string core_down = "Tavlo could not start the service";
    const std::string core_restart = "Until Tavlo is started again";
    struct Case {
        const char* name;
        std::function<void()> damage;
        // What the user is told once there is space again.
        const char* then;
    };
    const Case cases[] = {
        {"a sound store", [] {}, nullptr},
        {"a store of a newer schema, during its recovery", [&] { set_user_version(store, 99); },
         "Tavlo could not read your message history"},
    };
    std::size_t kept_before = kept_aside(store).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        const std::string bytes = read_bytes(store);
        disk.fill();
        both.program = std::make_unique<shown_program>(both.profile, both.x, &both.bed, std::vector<std::string>{"TZ=UTC"});
        ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
        const auto& look = both.program->look;
        // The store's alert, and the core's that it could not start, in either order.
        std::vector<std::string> said{answer_alert(*both.program, 1), answer_alert(*both.program, 2)};
        if (said[1].find(disk_full) != std::string::npos) std::swap(said[0], said[1]);
        EXPECT_NE(said[0].find(disk_full), std::string::npos) << said[0] << "\n" << said[1];
        EXPECT_NE(said[1].find(core_down), std::string::npos) << said[0] << "\n" << said[1];
        EXPECT_TRUE(read_bytes(store) == bytes) << "the store changed on a full disk";
        EXPECT_EQ(kept_aside(store).size(), kept_before) << "the store was set aside";
        EXPECT_TRUE(contact_rows(look).empty());

        // Only the core waits for a restart; the store's words promise the rest by itself.
        EXPECT_NE(said[1].find(core_restart), std::string::npos) << said[1];

        disk.free();
        EXPECT_TRUE(eventually_true([&] { return !contact_rows(look).empty(); }, 30s))
            << "the friends did not come back once there was space\n" << both.last_words();
        std::string then;
        if (c.then) {
            then = answer_alert(*both.program, 3);
            EXPECT_NE(then.find(c.then), std::string::npos) << then;
        }
        // The friend's conversation shows the history the store kept, without a restart.
        const int kept = c.then ? 0 : 5;
        int shown = 0;
        if (kept > 0) {
            ASSERT_TRUE(look.act("clickrow " + kContacts + " " + std::to_string(contact_rows(look).front().first)));
            EXPECT_TRUE(eventually_true([&] { return (shown = history_shown(look)) == kept; }, 20s))
                << shown << " of " << kept << " stored messages shown\n" << both.last_words();
        }
        ASSERT_TRUE(quit(*both.program)) << both.last_words();
        EXPECT_EQ(both.program->process->count(kAlert), c.then ? 3 : 2) << both.last_words();
        EXPECT_EQ(both.program->process->count(kFirstRunWindow), 0) << both.last_words();
        EXPECT_EQ(kept_aside(store).size(), kept_before + (c.then ? 1 : 0));
        const long long history = stored(store, "before 4");
        EXPECT_EQ(history, c.then ? 0 : 1) << "the history of a sound store is not there";

        // The restart the core asked for: no word, and the friend's messages are stored.
        both.program = std::make_unique<shown_program>(both.profile, both.x, &both.bed, std::vector<std::string>{"TZ=UTC"});
        ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
        ASSERT_TRUE(sent_and_stored(both, std::string("after ") + c.name)) << "a message is not stored once there is space\n" << both.last_words();
        ASSERT_TRUE(quit(*both.program)) << both.last_words();
        EXPECT_EQ(both.program->process->count(kAlert), 0) << both.last_words();

        std::string told;
        for (const auto& text : said) told += "\"" + text + "\" ";
        std::printf("  full disk at the start, %s: alerts %s%s%s, %zu kept aside, %s contacts, history %s (%d of %d "
                    "messages shown once there was space), a later message stored %lld times\n",
                    c.name, told.c_str(), c.then ? "then \"" : "", c.then ? (then + "\"").c_str() : "",
                    kept_aside(store).size() - kept_before, store_file(store).value("SELECT count(*) FROM Contact").c_str(),
                    history ? "kept" : "lost", shown, kept, stored(store, std::string("after ") + c.name));
        kept_before = kept_aside(store).size();
    }
}

// Damage met by the write of a received message: the message goes to the new store that takes
// the damaged one's place, and its sender hears it was delivered.
TEST(ui_damaged_store, a_received_message_that_meets_damage_is_stored_in_the_new_store_and_confirmed)
{
    TAVLO_REQUIRE_NETNS();
    program_and_peer both;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    const std::string store = both.profile.store();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sent_and_stored(both, "before " + std::to_string(i))) << both.last_words();
    ASSERT_TRUE(quit(*both.program)) << both.last_words();

    // The index of the messages' ids, which only the look-up before a message is written
    // reads: the store opens and starts as ever, and the received message meets the damage.
    const long long page = std::atoll(store_file(store).value("SELECT rootpage FROM sqlite_master WHERE name = "
                                                              "'sqlite_autoindex_Message_1'")
                                          .c_str());
    const long long page_size = std::atoll(store_file(store).value("PRAGMA page_size").c_str());
    ASSERT_GT(page, 1);
    {
        std::fstream file(store, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>((page - 1) * page_size));
        file << std::string(static_cast<std::size_t>(page_size), '\xa5');
    }
    const std::size_t kept_before = kept_aside(store).size();

    both.program = std::make_unique<shown_program>(both.profile, both.x, &both.bed, std::vector<std::string>{"TZ=UTC"});
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    ASSERT_EQ(both.program->process->count(kAlert), 0) << "the damage was met before the message\n" << both.last_words();

    const std::size_t from = both.bob->event_count();
    const std::uint64_t id = both.bob->send(both.my_key, "meets the damage");
    // Answered before the sender gives up on an unanswered message.
    const auto answer = both.bob->wait_for("confirmed " + std::to_string(id) + " ", 15s, from);
    ASSERT_TRUE(answer) << both.last_words();
    EXPECT_EQ(*answer, "confirmed " + std::to_string(id) + " 200") << both.last_words();
    EXPECT_TRUE(eventually_true([&] { return stored(store, "meets the damage") == 1; }, 10s)) << both.last_words();
    const std::string said = answer_alert(*both.program, 1);
    EXPECT_NE(said.find("Tavlo could not read your message history"), std::string::npos) << said;
    EXPECT_FALSE(contact_rows(both.program->look).empty());

    ASSERT_TRUE(quit(*both.program)) << both.last_words();
    EXPECT_EQ(both.program->process->count(kAlert), 1) << both.last_words();
    EXPECT_EQ(kept_aside(store).size(), kept_before + 1);
    std::printf("  damage met by a received message: alert \"%s\", %zu kept aside, %s contacts, answered %s, "
                "stored %lld times\n",
                said.c_str(), kept_aside(store).size() - kept_before, store_file(store).value("SELECT count(*) FROM Contact").c_str(),
                answer->substr(answer->rfind(' ') + 1).c_str(), stored(store, "meets the damage"));
}

// Settings the program cannot read: with the core's settings file and its backup both
// damaged, the user is told their identity was lost and a new one made, and where the old
// files are; defaults missing only their first-run line open the main window over the user,
// not the first run, with the alert of damaged settings.
TEST(ui_damaged_store, settings_that_cannot_be_read_never_lose_the_user_in_silence)
{
    TAVLO_REQUIRE_NETNS();
    program_and_peer both;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    ASSERT_TRUE(quit(*both.program)) << both.last_words();
    const std::string folder = both.profile.application_folder();
    const std::string store = both.profile.store();

    auto kept_copies = [](const std::string& directory, const std::string& prefix) {
        std::vector<std::string> kept;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && name != "settings.dat.bak") kept.push_back(name);
        }
        return kept;
    };
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* alert_says;
        // Where the damaged files are kept, and their names' start.
        std::string kept_in;
        std::string kept_as;
        bool new_identity;
    };
    const Case cases[] = {
        {"both settings files damaged",
         [&] {
             for (const char* name : {"/settings.dat", "/settings.dat.bak"}) {
                 ASSERT_TRUE(std::filesystem::exists(folder + name)) << name;
                 std::ofstream(folder + name, std::ios::binary | std::ios::trunc) << std::string(300, '\x5a');
             }
         },
         "so it made a new identity for you", folder, "settings.dat.", true},
        {"defaults.ini missing its onboarding line",
         [&] {
             std::string text = read_bytes(both.profile.defaults());
             const auto line = text.find("com.velmora.tavlo.defaults.onboarding=");
             ASSERT_NE(line, std::string::npos) << text;
             text.erase(line, text.find('\n', line) + 1 - line);
             std::ofstream(both.profile.defaults(), std::ios::binary | std::ios::trunc) << text;
         },
         "Tavlo could not read its settings file", both.profile.config() + "/Tavlo", "defaults.ini.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key_before = tavlo::test::account_key(both.profile);
        const std::size_t kept_before = kept_copies(c.kept_in, c.kept_as).size();
        c.damage();
        both.program = std::make_unique<shown_program>(both.profile, both.x, &both.bed, std::vector<std::string>{"TZ=UTC"});
        ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
        const std::string said = answer_alert(*both.program, 1);
        EXPECT_NE(said.find(c.alert_says), std::string::npos) << said;
        if (c.new_identity) {
            EXPECT_NE(said.find(folder), std::string::npos) << "the alert does not say where: " << said;
        }
        EXPECT_TRUE(eventually_true([&] { return !contact_rows(both.program->look).empty(); }, 30s)) << both.last_words();

        // The friend reaches the user: at the new key, once he was given it.
        const std::string key = QSettings(QString::fromStdString(both.profile.defaults()), QSettings::IniFormat)
                                    .value(QStringLiteral("com.velmora.tavlo.defaults.publicKey"))
                                    .toString()
                                    .toStdString();
        if (c.new_identity) {
            EXPECT_NE(key, key_before) << "no new identity";
            EXPECT_EQ(key.size(), 64u);
            both.my_key = key;
            both.befriend();
        } else {
            EXPECT_EQ(key, key_before) << "the user was replaced";
        }
        const std::string text = std::string("after ") + c.name;
        EXPECT_TRUE(sent_and_stored(both, text)) << both.last_words();

        ASSERT_TRUE(quit(*both.program)) << both.last_words();
        EXPECT_EQ(both.program->process->count(kAlert), 1) << both.last_words();
        EXPECT_EQ(both.program->process->count(kFirstRunWindow), 0) << both.last_words();
        const std::vector<std::string> kept = kept_copies(c.kept_in, c.kept_as);
        EXPECT_GE(kept.size(), kept_before + 1) << "the damaged files are not kept";
        std::printf("  %s: alert \"%s\", %d first-run windows, %zu kept aside, %s contacts, %s, a later message "
                    "stored %lld times\n",
                    c.name, said.c_str(), both.program->process->count(kFirstRunWindow), kept.size() - kept_before,
                    store_file(store).value("SELECT count(*) FROM Contact").c_str(),
                    c.new_identity ? "a new identity" : "the same identity", stored(store, text));

        // Told once: the next start is a plain one.
        both.program = std::make_unique<shown_program>(both.profile, both.x, &both.bed, std::vector<std::string>{"TZ=UTC"});
        ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
        ASSERT_TRUE(quit(*both.program)) << both.last_words();
        EXPECT_EQ(both.program->process->count(kAlert), 0) << both.last_words();
        EXPECT_EQ(tavlo::test::account_key(both.profile), key);
    }
}

}  // namespace
