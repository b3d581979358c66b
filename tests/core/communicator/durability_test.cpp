// What the core tells its agent is stored must be on the disk, and what it could not read
// it must never overwrite.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/bencoding/benc_entity.h"
#include "core/communicator/contact_file.h"
#include "core/communicator/contact_journal.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/foundation/stats_files.h"
#include "core/foundation/tracking_counters.h"
#include "core/settings/current_user.h"
#include "core/settings/sealed_file.h"
#include "core/settings/settings_directory.h"
#include "core/settings/settings_file.h"
#include "running_core_fixture.h"
#include "support/full_disk.h"
#include "support/sip_agent.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::full_disk;
using tavlo::test::sip_agent;
using tavlo::test::wait_until;

// 64 hex digits; stored_messages decodes them to the 32 raw bytes under which the contact's entry
// is kept.
const std::string contact(64, 'c');

std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing file yields an empty string, which several tests treat as "nothing saved".
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::string& bytes)
{
    // Truncates, so the file ends up holding exactly these bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class durability_test : public running_core_test {
protected:
    // The core's SIP listening port, where each sip_agent sends its requests.
    std::uint16_t sip_port() { return static_cast<std::uint16_t>(core->listening_port()); }
    std::string config_path(const std::string& name) const { return dir.str() + "/" + name; }

    // The user's key as settings.dat holds it, made when there is none.
    public_key_t user_key(bool create)
    {
        settings_file settings;
        std::string name = "default_user";
        // The second argument is !create; with create false and no keys stored, the default
        // public_key_t that comes back is how tests tell that no key reached settings.dat.
        const auto keys = settings.keys_for_user(name, !create);
        return keys ? keys->public_key : public_key_t();
    }

    std::string register_status(sip_agent& agent)
    {
        const auto response = agent.wait_for_response(agent.send_register("default_user"), 5s);
        // "no answer" takes the place of a status, so a failed EXPECT_EQ still shows something
        // readable.
        return response ? sip_agent::status_of(*response) : "no answer";
    }

    void subscribe_contact(sip_agent& agent)
    {
        const auto response = agent.wait_for_response(agent.send_subscribe("default_user", contact));
        ASSERT_TRUE(response);
        ASSERT_EQ(sip_agent::status_of(*response), "200");
    }

    // The bodies of the messages to the contact that the disk holds: the contact file and
    // the journal of what was stored since it was last written whole.
    std::vector<std::string> stored_messages(const public_key_t& key)
    {
        std::vector<std::string> texts;
        // An unreadable contact file falls back to an empty dictionary so that whatever the
        // journal holds is still counted. If the journal replay fails, nothing counts as stored.
        // The file's stamp ties the journal to the version of the file it follows.
        const std::string path = contact_file_path(key);
        BencodedDict from_file;
        BencodedDict journal_only;
        BencodedDict* root = &from_file;
        try {
            read_contact_file(path, from_file);
        } catch (const std::exception&) {
            root = &journal_only;
        }
        try {
            replay_contact_journal(contact_journal_path(path), contact_file_stamp_of(path), *root);
        } catch (const std::exception&) {
            return texts;
        }
        const auto raw = hex_decode(contact);
        const BencodedDict* contacts = root->get_dict("contacts");
        const BencodedDict* entry = contacts ? contacts->get_dict(raw->data(), raw->size()) : nullptr;
        const BencodedList* messages = entry ? entry->get_list("messages") : nullptr;
        for (std::size_t i = 0; messages && i < messages->size(); ++i) {
            std::size_t length = 0;
            // Each message dictionary keeps its body under "m"; a message without it is skipped.
            const char* m = messages->get_dict(i)->get_string("m", &length);
            if (m) texts.emplace_back(m, length);
        }
        return texts;
    }

    std::vector<std::string> kept_aside(const std::string& name) const
    {
        std::vector<std::string> found;
        for (const auto& entry : boost::filesystem::directory_iterator(dir.path())) {
            const std::string file = entry.path().filename().string();
            // Matches "<name>.<suffix>" with a non-empty suffix, so the file itself and a bare
            // "<name>." are not counted as copies.
            if (file.size() > name.size() + 1 && file.rfind(name + ".", 0) == 0) found.push_back(file);
        }
        return found;
    }
};

bool holds_body(const std::vector<std::string>& messages, const std::string& body)
{
    // A substring match, so a stored body only has to contain the text that was sent.
    for (const auto& m : messages)
        if (m.find(body) != std::string::npos) return true;
    return false;
}

TEST_F(durability_test, AMessageIsAcceptedOnlyOnceTheContactFileHoldsIt)
{
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
    ASSERT_EQ(register_status(agent), "200");
    subscribe_contact(agent);
    const public_key_t key = user_key(false);

    for (const std::string body : {"first words", "second words"}) {
        SCOPED_TRACE(body);
        // The disk is checked right after each 202, so an answer given before the write turns up
        // as a missing body.
        const auto answer = agent.wait_for_response(agent.send_message("MESSAGE", "default_user", contact, body));
        ASSERT_TRUE(answer);
        ASSERT_EQ(sip_agent::status_of(*answer), "202") << *answer;
        EXPECT_TRUE(holds_body(stored_messages(key), body)) << "answered 202 while the message was only in memory";
    }
}

// Messages that arrive while the contact file is being written share the next write, so a
// burst is not answered one disk flush at a time. The worker is held while the burst comes
// in, so that how fast a loaded machine runs the writes cannot change how many there are.
TEST_F(durability_test, ABurstOfStoredMessagesSharesItsWrites)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // However the test ends, the worker is let go, or the core's stop would wait for it.
    std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> hold(
        &release, [](std::promise<void>* p) { p->set_value(); });
    auto holding = std::make_shared<std::promise<void>>();
    // holding and released are captured by value, so the posted job still owns them after this
    // scope ends.
    const auto hold_the_worker = [holding, released](communicator& c) {
        // The statistics job is the way in to the worker thread.
        c.set_stats_job_starter([holding, released](boost::asio::io_service& worker) {
            worker.post([holding, released] {
                holding->set_value();
                released.wait();
            });
        });
    };
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(start(0, 0, hold_the_worker), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
    ASSERT_EQ(register_status(agent), "200");
    subscribe_contact(agent);
    long long counters[tracking_counter_count] = {};
    // Sending statistics is what runs the stats job starter above, which posts the blocking job to
    // the worker.
    core->send_stats(counters, static_cast<int>(tracking_counter_count));
    ASSERT_EQ(holding->get_future().wait_for(10s), std::future_status::ready) << "the worker was never held";

    // The worker runs its jobs in order: every write before the hold has logged by now.
    std::atomic<int> writes{0};
    // The hook runs on the worker thread, hence the atomic counter; it is set only after the hold,
    // so earlier writes are not counted.
    set_log_hook([&](log_level, std::string_view line) {
        if (line.find("saving undelivered messages to disk") != std::string_view::npos) ++writes;
    });
    constexpr int burst = 100;
    std::vector<std::string> calls;
    // Each message gets a distinct fifth argument, and the body "burst <i>" lets the last one be
    // found on disk.
    for (int i = 0; i < burst; ++i)
        calls.push_back(agent.send_message("MESSAGE", "default_user", contact, "burst " + std::to_string(i),
                                           std::to_string(i + 1)));
    // The core reads its SIP socket in order: once this is answered, it holds the whole burst.
    const auto options = agent.wait_for_response(agent.send_options("default_user", true));
    ASSERT_TRUE(options);
    ASSERT_EQ(sip_agent::status_of(*options), "200");
    // Waiting 0 ms only polls: while the worker is held, no message may have been answered yet.
    EXPECT_FALSE(agent.wait_for_response(calls.front(), 0ms)) << "a 202 before the write";
    // Running the deleter releases the worker, which then writes and answers the held burst.
    hold.reset();

    for (const auto& call : calls) {
        const auto answer = agent.wait_for_response(call);
        ASSERT_TRUE(answer);
        EXPECT_EQ(sip_agent::status_of(*answer), "202") << *answer;
    }
    set_log_hook(nullptr);
    // One write for the first message, one for the rest, and one for each timed save (every 15
    // seconds) that may have taken some of them.
    const int timed_saves = 1 + static_cast<int>((std::chrono::steady_clock::now() - began) / 15s);
    EXPECT_LE(writes.load(), 2 + timed_saves) << "a contact-file write per message or so";
    EXPECT_TRUE(holds_body(stored_messages(user_key(false)), "burst 99"));
}

TEST_F(durability_test, AMessageThatCannotBeStoredIsNotAccepted)
{
    // full_disk puts a small file system under the test directory; fill uses up its space and free
    // gives it back, before the test ends so that teardown can write.
    full_disk disk(dir.str());
    if (!disk.available()) GTEST_SKIP() << "mounting a small file system needs root";
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
    ASSERT_EQ(register_status(agent), "200");
    subscribe_contact(agent);

    disk.fill();
    const auto answer = agent.wait_for_response(agent.send_message("MESSAGE", "default_user", contact, "lost?"));
    ASSERT_TRUE(answer);
    // 480 rather than 202: the message could not be written, so it is not accepted.
    EXPECT_EQ(sip_agent::status_of(*answer), "480") << *answer;
    disk.free();
}

TEST_F(durability_test, TheFirstRegisterIsAnsweredOnlyOnceTheKeyIsStored)
{
    full_disk disk(dir.str());
    if (!disk.available()) GTEST_SKIP() << "mounting a small file system needs root";
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));

    disk.fill();
    EXPECT_EQ(register_status(agent), "500") << "a 200 would name a key that is never stored";
    disk.free();
    // Clearing the cached user makes user_key read settings.dat from disk, not from memory.
    forget_current_user();
    EXPECT_TRUE(user_key(false) == public_key_t()) << "a key made but not stored is handed out";

    ASSERT_EQ(register_status(agent), "200");
    forget_current_user();
    EXPECT_FALSE(user_key(false) == public_key_t());
}

TEST_F(durability_test, ARegisterWithUnreadableSettingsGetsAnError)
{
    ASSERT_EQ(start(), 0);
    // A folder where the settings lock belongs makes every settings access fail.
    const std::string lock = config_path("settings.lock");
    // Any lock file is removed first, since mkdir fails when the path already exists.
    std::remove(lock.c_str());
    ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
    EXPECT_EQ(register_status(agent), "500");
}

TEST_F(durability_test, AContactFileThatCannotBeReadIsKeptAsideNotOverwritten)
{
    struct damage {
        const char* what;
        std::string (*make)(const std::string& sealed);
    };
    // Garbage, a file cut to half its length and one with a single bit flipped in its middle byte;
    // each fails to read in its own way.
    const damage cases[] = {
        {"garbage", [](const std::string&) { return std::string(200, 'g'); }},
        {"cut short", [](const std::string& sealed) { return sealed.substr(0, sealed.size() / 2); }},
        {"does not authenticate", [](const std::string& sealed) {
             std::string other = sealed;
             other[other.size() / 2] ^= 0x40;
             return other;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty directory with the core stopped and the cached user
        // cleared, so no file or key from an earlier case carries over.
        if (thread.joinable()) stop();
        core.reset();
        boost::filesystem::remove_all(dir.path());
        boost::filesystem::create_directories(dir.path());
        forget_current_user();
        const public_key_t key = user_key(true);
        BencodedDict root;
        root.insert_dict("contacts");
        // A sealed file holding an empty contacts dictionary, read back as bytes so each case
        // damages a valid file.
        replace_sealed_file(contact_file_path(key), root);
        const std::string bad = c.make(file_bytes(contact_file_path(key)));
        write_bytes(contact_file_path(key), bad);

        ASSERT_EQ(start(), 0);
        sip_agent agent(sip_port());
        ASSERT_TRUE(name_agent(agent.port()));
        ASSERT_EQ(register_status(agent), "200");
        subscribe_contact(agent);
        // The answer is not awaited; wait_until polls the disk until the message shows up.
        agent.send_message("MESSAGE", "default_user", contact, "new");
        EXPECT_TRUE(wait_until([&] { return holds_body(stored_messages(key), "new"); }))
            << "the message never reached the contact file";

        // The contact file is named after the hex form of the 32-byte key; the copy kept aside
        // must hold the damaged bytes unchanged.
        const auto aside = kept_aside(hex_encode(key.data(), 32) + ".dat");
        ASSERT_EQ(aside.size(), 1u) << "the unreadable file was overwritten without a copy";
        EXPECT_EQ(file_bytes(config_path(aside[0])), bad);
        EXPECT_TRUE(holds_body(stored_messages(key), "new"));
    }
}

// stats.dat has no check-sum: a file of a length no run writes, or with negative totals, is
// damage, kept aside rather than added to and reported; the counting starts again.
TEST_F(durability_test, ADamagedStatisticsFileIsKeptAsideAndCountingStartsAgain)
{
    std::string whole(stats_file_size, '\0');
    // Writes 5 into the first byte of each 8-byte total; the sound case expects each total to read
    // back as 5.
    for (std::size_t i = 0; i < tracking_counter_count; ++i) whole[i * sizeof(std::int64_t)] = 5;
    std::string random_bytes(stats_file_size, '\0');
    // Bytes from 3 to 253, from a fixed formula, so every run uses the same damaged file.
    for (std::size_t i = 0; i < random_bytes.size(); ++i) random_bytes[i] = static_cast<char>(i * 7919 % 251 + 3);
    random_bytes[7] = '\x80';  // the first total negative, as most of random totals are
    struct damage {
        const char* what;
        std::string bytes;
        bool kept;
    };
    // An empty file is taken as made but not yet written: it is not kept aside, and counting
    // starts from zero.
    const damage cases[] = {
        {"random bytes", random_bytes, true},
        {"cut short", whole.substr(0, 300), true},
        {"too long", whole + "more", true},
        {"empty: made, never written", "", false},
        {"sound", whole, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (thread.joinable()) stop();
        core.reset();
        boost::filesystem::remove_all(dir.path());
        boost::filesystem::create_directories(dir.path());
        write_bytes(config_path("stats.dat"), c.bytes);

        ASSERT_EQ(start(), 0);
        long long counters[tracking_counter_count] = {};
        for (std::size_t i = 0; i < tracking_counter_count; ++i) counters[i] = static_cast<long long>(1000 + i);
        core->send_stats(counters, static_cast<int>(tracking_counter_count));
        tracking_values disk{};
        ASSERT_TRUE(wait_until([&] {
            read_disk_counters(disk);
            // DhtIPutRx reaching its sent value shows the check-in has reached disk.
            return disk[DhtIPutRx] >= 1000 + static_cast<std::int64_t>(DhtIPutRx);
        })) << "the check-in never reached stats.dat";

        const auto aside = kept_aside("stats.dat");
        if (c.kept) {
            ASSERT_EQ(aside.size(), 1u) << "the damaged file was added to without a copy";
            EXPECT_EQ(file_bytes(config_path(aside[0])), c.bytes);
        } else {
            EXPECT_TRUE(aside.empty());
        }
        // The application's own counters, which nothing of the core adds to.
        const std::int64_t before = c.kept || c.bytes.empty() ? 0 : 5;
        // Indexes from FriendsAtCheckin on are left out of the check.
        for (std::size_t i = 0; i < FriendsAtCheckin; ++i)
            EXPECT_EQ(disk[i], before + static_cast<std::int64_t>(1000 + i)) << tracking_counter_key(i);
    }
}

TEST_F(durability_test, StaleTemporaryFilesAreRemovedAtStart)
{
    // The removed names are four groups of four lowercase hex digits; the kept names differ by a
    // short last group, uppercase letters or a suffix, so only the exact form counts as stale.
    const std::vector<std::string> stale = {"0a1b-2c3d-4e5f-6789", "ffff-0000-aaaa-9999"};
    const std::vector<std::string> kept = {"0a1b-2c3d-4e5f-678", "ABCD-2c3d-4e5f-6789", "0a1b-2c3d-4e5f-6789.dat"};
    for (const auto& name : stale) write_bytes(config_path(name), "half a sealed file");
    for (const auto& name : kept) write_bytes(config_path(name), "not ours to remove");
    ASSERT_EQ(start(), 0);
    for (const auto& name : stale) EXPECT_FALSE(boost::filesystem::exists(config_path(name))) << name;
    for (const auto& name : kept) EXPECT_TRUE(boost::filesystem::exists(config_path(name))) << name;
}

TEST_F(durability_test, AStopOnAFullDiskKeepsTheDhtState)
{
    full_disk disk(dir.str());
    if (!disk.available()) GTEST_SKIP() << "mounting a small file system needs root";
    ASSERT_EQ(start(), 0);
    stop();
    // The state saved by a normal stop, compared later with what a stop on a full disk leaves
    // behind.
    const std::string saved = file_bytes(dht_state_path());
    ASSERT_FALSE(saved.empty());

    ASSERT_EQ(start(), 0);
    disk.fill();
    stop();
    disk.free();
    EXPECT_EQ(file_bytes(dht_state_path()), saved);
}

TEST_F(durability_test, TheDhtStateIsReplacedWholeNeverWrittenInPlace)
{
    ASSERT_EQ(start(), 0);
    stop();
    const std::string saved = file_bytes(dht_state_path());
    ASSERT_FALSE(saved.empty());
    // A second name for the file as it stands: anything written into it shows there.
    const std::string previous = config_path("dht.dat.previous");
    // A hard link to the current file: a replacement by a new file leaves the link with the old
    // bytes and a different inode from the new dht.dat.
    ASSERT_EQ(::link(dht_state_path().c_str(), previous.c_str()), 0);

    ASSERT_EQ(start(), 0);
    stop();
    EXPECT_EQ(file_bytes(previous), saved);
    struct stat old_file {}, new_file {};
    ASSERT_EQ(::stat(previous.c_str(), &old_file), 0);
    ASSERT_EQ(::stat(dht_state_path().c_str(), &new_file), 0);
    EXPECT_NE(old_file.st_ino, new_file.st_ino)
        << "dht.dat was rewritten in place, where a kill or a full disk leaves a part of it";
    EXPECT_FALSE(file_bytes(dht_state_path()).empty());
}

TEST_F(durability_test, TheCheckInStoresEveryCounterOfTheApplication)
{
    struct check_in {
        const char* name;
        bool settings_readable;
    };
    const check_in cases[] = {{"settings readable", true}, {"settings unreadable", false}};
    ASSERT_EQ(start(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without stats.dat, so the totals come only from this check-in and the
        // core's own traffic.
        std::remove(config_path("stats.dat").c_str());
        const std::string lock = config_path("settings.lock");
        if (!c.settings_readable) {
            std::remove(lock.c_str());
            // A directory in place of the lock makes every settings access fail, and the counters
            // must still be stored.
            ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
        }
        long long counters[tracking_counter_count];
        for (std::size_t i = 0; i < tracking_counter_count; ++i) counters[i] = static_cast<long long>(1000 + i);
        core->send_stats(counters, static_cast<int>(tracking_counter_count));

        tracking_values disk{};
        ASSERT_TRUE(wait_until([&] {
            read_disk_counters(disk);
            return disk[DhtIPutRx] >= 1000 + static_cast<std::int64_t>(DhtIPutRx);
        })) << "the application's counters never reached stats.dat";
        for (std::size_t i = 0; i < tracking_counter_count; ++i) {
            // SecondsSinceLastCheckin is skipped; FriendsAtCheckin is checked below for exact
            // equality, since the application's value is stored as sent.
            if (i == FriendsAtCheckin || i == SecondsSinceLastCheckin) continue;
            // Only the application's counters: the core's own traffic adds to some of them.
            EXPECT_GE(disk[i], static_cast<std::int64_t>(1000 + i)) << tracking_counter_key(i);
        }
        EXPECT_EQ(disk[FriendsAtCheckin], 1000 + static_cast<std::int64_t>(FriendsAtCheckin));
        // Removes the lock directory so that later cases and teardown can use settings again.
        if (!c.settings_readable) ::rmdir(lock.c_str());
    }
}

}  // namespace
