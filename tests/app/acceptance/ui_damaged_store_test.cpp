// The real program over a store it cannot use, started again after each kind of damage: the
// file is kept aside, the user is told once, the contacts come back from the old store's
// readable rows or from the core and a peer's messages are stored again. A clean quit leaves
// the whole history in the store file alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/acceptance/ui_program.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::cells;
using tavlo::test::eventually_true;
using tavlo::test::program_and_peer;
using tavlo::test::shown_program;
using tavlo::test::store_file;

const std::string kContacts = "contactListTableView";
const std::string kAlert = "window shown: alert";
const std::string kFirstRunWindow = "window shown: SplashWindow";

long long stored(const std::string& store, const std::string& text)
{
    store_file file(store);
    return std::atoll(file.value("SELECT count(*) FROM Message WHERE data = ?", {text}).c_str());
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
    auto send = [&](const std::string& text) {
        both.bob->command("send " + both.my_key + " " + tavlo::test::peerbot::escape(text));
        return eventually_true([&] { return stored(store, text) == 1; }, 90s);
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(send("before " + std::to_string(i))) << both.last_words();

    // A clean quit closes the store: its file alone, as a copy or a backup takes it, holds
    // the history.
    ASSERT_TRUE(quit(*both.program)) << both.last_words();
    if (std::filesystem::exists(store + "-wal")) {
        EXPECT_EQ(std::filesystem::file_size(store + "-wal"), 0u) << "the history stayed in the -wal file";
    }
    const std::string copy = both.profile.root + "/copy.sqlite";
    std::filesystem::copy_file(store, copy);
    EXPECT_EQ(stored(copy, "before 19"), 1) << "a copy of the store file lacks the history";

    struct Case {
        const char* name;
        std::function<void()> damage;
        // Where the friends come back from: the rows of the old store that still read, else
        // the contact file of the core, which keeps every contact the user did not delete.
        const char* friends_from;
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
    };
    std::size_t kept_before = kept_aside(store).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        both.program = std::make_unique<shown_program>(both.profile, both.x, &both.bed, std::vector<std::string>{"TZ=UTC"});
        ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
        const auto& look = both.program->look;
        ASSERT_TRUE(both.program->process->wait_for_line(kAlert, 30s)) << both.last_words();
        ASSERT_TRUE(look.act("click alertButton0"));
        ASSERT_TRUE(eventually_true([&] { return !look.window_shown("alert"); }, 10s));

        // Friends stay, though the history went, and what they send is stored again.
        EXPECT_TRUE(eventually_true(
            [&] { return !cells(look, kContacts, {"ContactOnlineCell", "ContactOfflineCell", "ContactPendingCell"}).empty(); },
            30s))
            << "the contact list is empty (friends from " << c.friends_from << ")\n" << both.last_words();
        ASSERT_TRUE(send(std::string("after ") + c.name)) << "a message is not stored again\n" << both.last_words();

        ASSERT_TRUE(quit(*both.program)) << both.last_words();
        EXPECT_EQ(both.program->process->count(kAlert), 1) << both.last_words();
        EXPECT_EQ(both.program->process->count(kFirstRunWindow), 0) << both.last_words();
        EXPECT_EQ(kept_aside(store).size(), kept_before + 1) << "the unusable store is not kept";
        std::printf("  %s: %d alert, %d first-run windows, %zu kept aside, %s contacts in the new store (from %s), "
                    "a later message stored %lld times\n",
                    c.name, both.program->process->count(kAlert), both.program->process->count(kFirstRunWindow),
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

}  // namespace
