// The real `tavlo` program, offscreen, in temporary profiles where every server is on a
// closed loopback port and the core has no routers and no port mapping: the first run, the
// main window of a profile that finished its onboarding, links from later launches, and the
// ordered shut-down on SIGTERM and SIGINT with the store and the core's files intact.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <poll.h>

#include <QSettings>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/acceptance/program_runner.h"
#include "app/acceptance/ui_program.h"
#include "support/peerbot/peerbot_driver.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::peerbot;
using tavlo::test::peerbot_options;
using tavlo::test::program_process;
using tavlo::test::process_state;
using tavlo::test::program_profile;

constexpr auto kWindowDeadline = 30s;
constexpr auto kStopDeadline = 35s;

const std::string kMainWindow = "window shown: ApplicationWindow";
const std::string kFirstRunWindow = "window shown: SplashWindow";

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A profile whose user finished the first-run sequence: a core account made by the headless
// peer over the same data folder, and the onboarding value 1. Returns the account's key.
std::string make_onboarded(const program_profile& profile)
{
    profile.make_folders();
    std::string key;
    {
        peerbot_options options;
        options.dir = profile.data();
        peerbot bot(nullptr, options);
        key = bot.create("Me");
        EXPECT_EQ(bot.quit(), 0) << bot.last_words();
    }
    QSettings defaults(QString::fromStdString(profile.defaults()), QSettings::IniFormat);
    defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.onboarding"), 1);
    defaults.sync();
    return key;
}

// Rows of the store, opened read-only (the program may be running).
struct store_reader {
    explicit store_reader(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            db = nullptr;
        }
        if (db) sqlite3_busy_timeout(db, 2000);
    }
    ~store_reader() { sqlite3_close(db); }

    // One text value of the first row, or "" when there is none.
    std::string text(const std::string& sql, const std::string& parameter = {}) const
    {
        if (!db) return {};
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return {};
        if (!parameter.empty()) sqlite3_bind_text(statement, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
        std::string value;
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return value;
    }

    sqlite3* db = nullptr;
};

std::string pending_contact(const program_profile& profile, const std::string& key)
{
    store_reader store(profile.store());
    return store.text("SELECT nickname || '/' || hasPendingInvitation FROM Contact WHERE publicKey = ?", key);
}

std::string contact_count(const program_profile& profile)
{
    return store_reader(profile.store()).text("SELECT count(*) FROM Contact");
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Sends one message to the running program's socket as another user; true when it was
// acknowledged.
bool send_as_other_user(const std::string& socket_path, const std::string& message)
{
    auto client = std::async(std::launch::async, [&]() -> int {
        // Raw calls change this thread's credentials only.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
            ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
            return 3;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return 0;
        }
        ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        pollfd ready{fd, POLLIN, 0};
        char reply[16];
        const bool acknowledged = ::poll(&ready, 1, 3000) > 0 && ::recv(fd, reply, sizeof reply, 0) > 0;
        ::close(fd);
        return acknowledged ? 1 : 0;
    });
    return client.get() == 1;
}

TEST(program, a_first_run_makes_the_folder_and_the_login_item_and_shows_the_first_run_window)
{
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
    profile.make_folders();
    {
        program_process tavlo(profile, {});
        ASSERT_TRUE(tavlo.wait_for_line(kFirstRunWindow, kWindowDeadline)) << tavlo.last_words();
        EXPECT_TRUE(exists(profile.application_folder()));
        const std::string entry = read_file(profile.autostart());
        EXPECT_NE(entry.find("Exec=\"" TAVLO_PROGRAM_PATH "\""), std::string::npos) << entry;
        EXPECT_EQ(tavlo.count(kMainWindow), 0);
        tavlo.signal(SIGTERM);
        EXPECT_EQ(tavlo.wait_exit(kStopDeadline), 0) << tavlo.last_words();
    }
    // The wipe of the first run keeps the has-run flag, so the next launch keeps the keychain.
    QSettings defaults(QString::fromStdString(profile.defaults()), QSettings::IniFormat);
    EXPECT_TRUE(defaults.value(QStringLiteral("com.velmora.tavlo.hasRun")).toBool()) << read_file(profile.defaults());

    // --no-autostart leaves the login item out.
    tavlo::test::temp_dir other;
    program_profile second{other.str()};
    second.make_folders();
    program_process tavlo(second, {"--no-autostart"});
    ASSERT_TRUE(tavlo.wait_for_line(kFirstRunWindow, kWindowDeadline)) << tavlo.last_words();
    EXPECT_FALSE(exists(second.autostart()));
}

TEST(program, a_profile_that_finished_onboarding_shows_the_main_window_exactly_once)
{
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
    make_onboarded(profile);
    program_process tavlo(profile, {});
    ASSERT_TRUE(tavlo.wait_for_line(kMainWindow, kWindowDeadline)) << tavlo.last_words();
    // Later Google answers and the deadline open nothing more.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(tavlo.count(kMainWindow), 1) << tavlo.last_words();
    EXPECT_EQ(tavlo.count(kFirstRunWindow), 0);
    EXPECT_FALSE(exists(profile.autostart())) << "not a first run";
}

// What the shown alert says below its title; "" until it shows.
std::string alert_text(const tavlo::test::widget_remote& look)
{
    for (const auto& widget : look.named("qt_msgbox_informativelabel", "alert")) return widget.text;
    return {};
}

TEST(program, damaged_defaults_of_an_existing_user_are_kept_aside_and_the_main_window_opens_with_one_alert)
{
    const std::string alert = "window shown: alert";
    const std::string kept_beside = "The damaged file is kept beside the new one.";
    const std::string none_found = "Tavlo found no settings file.";
    struct Case {
        const char* name;
        // Nullopt: no file at all.
        std::function<std::optional<std::string>(const std::string& sound)> damage;
    };
    const Case cases[] = {
        {"empty", [](const std::string&) { return std::string(); }},
        {"garbage bytes", [](const std::string&) { return std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16); }},
        {"cut short", [](const std::string& sound) { return sound.substr(0, sound.size() - 3); }},
        {"other bytes ending in a line break", [](const std::string&) { return std::string("k\x8f\x02\xe1q z\n\x91\x7f!\n"); }},
        {"cut at a line boundary", [](const std::string& sound) { return sound.substr(0, sound.find('\n') + 1); }},
        {"missing", [](const std::string&) { return std::nullopt; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavlo::test::temp_dir dir;
        program_profile profile{dir.str()};
        const std::string key = make_onboarded(profile);
        const std::optional<std::string> damaged = c.damage(read_file(profile.defaults()));
        if (damaged) {
            std::ofstream out(profile.defaults(), std::ios::binary | std::ios::trunc);
            out << *damaged;
        } else {
            std::filesystem::remove(profile.defaults());
        }
        {
            const std::string inspect = profile.root + "/inspect.socket";
            program_process tavlo(profile, {"--no-autostart"}, {"TAVLO_INSPECT_SOCKET=" + inspect});
            ASSERT_TRUE(tavlo.wait_for_line(kMainWindow, kWindowDeadline)) << tavlo.last_words();
            ASSERT_TRUE(tavlo.wait_for_line(alert, 20s)) << tavlo.last_words();
            EXPECT_EQ(tavlo.count(kFirstRunWindow), 0) << tavlo.last_words();
            // It tells of a file kept aside only when there was one.
            const tavlo::test::widget_remote look(inspect);
            std::string text;
            EXPECT_TRUE(eventually([&] { return !(text = alert_text(look)).empty(); }, 10s)) << tavlo.last_words();
            EXPECT_NE(text.find(damaged ? kept_beside : none_found), std::string::npos) << text;
            EXPECT_EQ(text.find(damaged ? none_found : kept_beside), std::string::npos) << text;
            tavlo.signal(SIGTERM);
            EXPECT_EQ(tavlo.wait_exit(kStopDeadline), 0) << tavlo.last_words();
            EXPECT_EQ(tavlo.count(alert), 1) << tavlo.last_words();
        }
        // The damaged file as it was, beside the new one.
        std::vector<std::string> kept;
        const std::string folder = profile.config() + "/Tavlo";
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().rfind("defaults.ini.", 0) == 0) kept.push_back(entry.path().string());
        ASSERT_EQ(kept.size(), damaged ? 1u : 0u);
        if (damaged) {
            EXPECT_EQ(read_file(kept.front()), *damaged);
        }
        EXPECT_EQ(tavlo::test::account_key(profile), key) << "the user was replaced";

        // Told once: the next start is a plain one.
        program_process again(profile, {"--no-autostart"});
        ASSERT_TRUE(again.wait_for_line(kMainWindow, kWindowDeadline)) << again.last_words();
        again.signal(SIGTERM);
        EXPECT_EQ(again.wait_exit(kStopDeadline), 0) << again.last_words();
        EXPECT_EQ(again.count(alert), 0) << again.last_words();
        EXPECT_EQ(again.count(kFirstRunWindow), 0);
    }
}

TEST(program, a_later_launch_forwards_its_link_and_bad_links_are_refused)
{
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
    make_onboarded(profile);
    program_process tavlo(profile, {});
    ASSERT_TRUE(tavlo.wait_for_line(kMainWindow, kWindowDeadline)) << tavlo.last_words();

    const std::string good(64, 'a');
    struct Link {
        const char* name;
        std::string link;
    } bad[] = {
        {"malformed key", "tavlo:invite?u=Bad&k=" + std::string(63, 'b') + "g"},
        {"short key", "tavlo:invite?u=Bad&k=" + std::string(62, 'b')},
        {"over-long nickname", "tavlo:invite?u=" + std::string(129, 'n') + "&k=" + std::string(64, 'c')},
        {"control characters", "tavlo:invite?u=Bad%07Name&k=" + std::string(64, 'd')},
        {"no nickname", "tavlo:invite?k=" + std::string(64, 'e')},
    };
    for (const auto& link : bad) {
        SCOPED_TRACE(link.name);
        program_process later(profile, {link.link});
        EXPECT_EQ(later.wait_exit(20s), 0) << later.last_words();
    }
    program_process later(profile, {"tavlo:invite?u=Ann%20Lee&k=" + good});
    EXPECT_EQ(later.wait_exit(20s), 0) << later.last_words();
    EXPECT_TRUE(eventually([&] { return pending_contact(profile, good) == "Ann Lee/1"; }, 20s))
        << pending_contact(profile, good) << "\n" << tavlo.last_words();
    EXPECT_EQ(contact_count(profile), "1") << "only the good link made a contact";

    // A launch without a link only brings the window forward.
    program_process activate(profile, {});
    EXPECT_EQ(activate.wait_exit(20s), 0) << activate.last_words();
    EXPECT_EQ(tavlo.count(kMainWindow), 1);

    if (::geteuid() == 0) {
        // Let the other user reach the socket, so only the peer check stands in the way.
        ASSERT_EQ(::chmod(profile.root.c_str(), 0711), 0);
        ASSERT_EQ(::chmod(profile.runtime().c_str(), 0711), 0);
        const std::string folder = profile.runtime() + "/tavlo";
        ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
        ASSERT_EQ(::chmod((folder + "/tavlo.socket").c_str(), 0666), 0) << "the socket's name changed";
        const std::string other(64, 'f');
        EXPECT_FALSE(send_as_other_user(folder + "/tavlo.socket", "tavlo:invite?u=Mallory&k=" + other + "\n"));
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(pending_contact(profile, other), "");
        ::chmod(folder.c_str(), 0700);
    }
    tavlo.signal(SIGTERM);
    EXPECT_EQ(tavlo.wait_exit(kStopDeadline), 0) << tavlo.last_words();
    EXPECT_EQ(pending_contact(profile, good), "Ann Lee/1");
}

// Connections to the running program's instance socket, those waiting to be taken included.
int instance_connections(const program_profile& profile)
{
    const std::string path = profile.runtime() + "/tavlo/tavlo.socket";
    std::ifstream table("/proc/net/unix");
    int count = 0;
    for (std::string line; std::getline(table, line);)
        if (line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) ++count;
    return count - 1;  // less the listening socket
}

TEST(program, a_launch_while_the_program_shuts_down_ends_with_a_window)
{
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
    make_onboarded(profile);
    program_process tavlo(profile, {}, {"TAVLO_STOP_WHEN_QUITTING=1"});
    ASSERT_TRUE(tavlo.wait_for_line(kMainWindow, kWindowDeadline)) << tavlo.last_words();

    // Quit; the program stops itself at the start of its shut-down (as offline puts to a slow
    // network hold it) until the next launch has asked it to take over.
    tavlo.signal(SIGTERM);
    ASSERT_TRUE(eventually([&] { return process_state(tavlo.pid()) == 'T'; }, 60s))
        << "the program did not stop at its shut-down: " << process_state(tavlo.pid()) << "\n" << tavlo.last_words();
    program_process later(profile, {});
    const bool asked = eventually([&] { return instance_connections(profile) >= 1; }, 30s);
    const auto resumed = std::chrono::steady_clock::now();
    tavlo.signal(SIGCONT);
    ASSERT_TRUE(asked) << later.last_words();

    // The launch shows a window at once while the quitting one finishes, not nothing.
    const auto waiting = later.wait_for_line("window shown: LaunchWaitWindow", kWindowDeadline);
    ASSERT_TRUE(waiting) << later.last_words();
    const auto shownAfter = std::chrono::duration_cast<std::chrono::milliseconds>(later.started() + *waiting - resumed);
    RecordProperty("window_after_ms", static_cast<int>(shownAfter.count()));
    EXPECT_LT(shownAfter, 1s) << "the launch showed no window for that long";

    ASSERT_TRUE(later.wait_for_line(kMainWindow, kWindowDeadline + kStopDeadline))
        << "no window after the quit\n" << later.last_words() << "\nthe quitting one:\n" << tavlo.last_words();
    EXPECT_EQ(tavlo.wait_exit(kStopDeadline), 0) << tavlo.last_words();
    EXPECT_NE(later.last_words().find("the running program is ending"), std::string::npos) << later.last_words();

    // The new program is the running one now: a further launch is handed to it.
    program_process activate(profile, {});
    EXPECT_EQ(activate.wait_exit(20s), 0) << activate.last_words();
    EXPECT_EQ(later.count(kMainWindow), 1);
    later.signal(SIGTERM);
    EXPECT_EQ(later.wait_exit(kStopDeadline), 0) << later.last_words();
}

TEST(program, sigterm_and_sigint_stop_in_order_and_leave_the_files_intact)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        tavlo::test::temp_dir dir;
        program_profile profile{dir.str()};
        const std::string key = make_onboarded(profile);
        ASSERT_EQ(key.size(), 64u);
        {
            program_process tavlo(profile, {"tavlo:invite?u=Kept&k=" + std::string(64, '7')});
            ASSERT_TRUE(tavlo.wait_for_line(kMainWindow, kWindowDeadline)) << tavlo.last_words();
            ASSERT_TRUE(eventually([&] { return pending_contact(profile, std::string(64, '7')) == "Kept/1"; }, 20s));
            const auto began = std::chrono::steady_clock::now();
            tavlo.signal(signal);
            EXPECT_EQ(tavlo.wait_exit(kStopDeadline), 0) << tavlo.last_words();
            EXPECT_LT(std::chrono::steady_clock::now() - began, kStopDeadline);
            EXPECT_EQ(tavlo.last_words().find("did not stop in time"), std::string::npos) << tavlo.last_words();
        }
        // No socket is left behind, so the next launch is the running program at once.
        EXPECT_FALSE(exists(profile.runtime() + "/tavlo/tavlo.socket"));
        store_reader store(profile.store());
        EXPECT_EQ(store.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(pending_contact(profile, std::string(64, '7')), "Kept/1");
        EXPECT_EQ(tavlo::test::account_key(profile), key);
    }
}

}  // namespace
