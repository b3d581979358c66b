/*
 * Exercises the way a core's subscription registry writes its contacts, and the messages still
 * waiting for them, to a sealed contact file and rebuilds them in a fresh core. The fixture gives
 * each test a temporary configuration directory and an in-memory key store, and takes the file
 * path from alice's public key. Its store() queues one MESSAGE for a contact, and restart() loads
 * the file into a new core over the same directory. The tests check what survives a reload and how
 * the changed flag follows each save. They also cover what loading does with malformed or damaged
 * input, the contacts kept by a whole core across several runs, and a writer process killed while
 * it writes.
 */
#include "core/communicator/contact_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "core/bencoding/benc_entity.h"
#include "core/communicator/periodic_work.h"
#include "core/communicator/subscriptions.h"
#include "core/platform/file_key_store.h"
#include "core/settings/settings_file.h"
#include "running_core_fixture.h"
#include "subscriptions_test_fixture.h"
#include "support/sip_agent.h"
#include "support/spawn.h"

namespace {

using namespace subs_test;

class contact_file_test : public testing::Test {
protected:
    void SetUp() override
    {
        // The directory and key store are set before anything is sealed, and the remembered key is
        // dropped so that no key carries over from an earlier test.
        set_configuration_directory(dir.str());
        set_settings_key_store(std::make_shared<memory_key_store>());
        forget_settings_encryption_key();
        path = contact_file_path(alice_keys.public_key);
    }
    void TearDown() override
    {
        // Undoes SetUp so that later tests in the same process start with no key store, no
        // remembered key and no configuration directory.
        set_settings_key_store(nullptr);
        forget_settings_encryption_key();
        set_configuration_directory("");
    }

    // Returns what store_undelivered returns, which the tests expect to be 1 for a queued message.
    // The body is `body` copies of 'x', and the text is handed over with the sender core's own
    // secret key.
    int store(core& side, const key_pair& contact, const std::string& call_id, int cseq, std::size_t body = 5)
    {
        subscription& sub = side.subs.find(contact.public_key);
        const std::string text = agent_request("MESSAGE", "alice", contact, call_id, cseq, "", std::string(body, 'x'));
        return side.subs.store_undelivered(sub, text.data(), static_cast<int>(text.size()), side.keys.secret_key);
    }

    // A restarted core: a new registry over the same message store, loaded from the file.
    std::unique_ptr<core> restart()
    {
        // The new core shares the directory and copies alice's clock, so the ages of the loaded
        // messages are measured on the same clock. read_contact_file throws on a missing or
        // damaged file, and that ends the calling test.
        auto fresh = std::make_unique<core>(dir.str(), "alice", alice_keys);
        fresh->clock = alice.clock;
        BencodedDict root;
        read_contact_file(path, root);
        fresh->subs.load_contacts(root, alice_keys.secret_key);
        return fresh;
    }

    // Declared before alice, whose initializer calls dir.str(); members are built in declaration
    // order, so moving this field below alice would hand alice an unbuilt directory.
    tavlo::test::temp_dir dir;
    key_pair alice_keys;
    key_pair bob;
    key_pair carol;
    // Built with the fixture, before SetUp runs, so it exists before the configuration directory
    // and key store are set.
    core alice{dir.str(), "alice", alice_keys};
    std::string path;
};

// Bob gets two messages and carol none. Between the two stores the clock moves by 7200 s, so after
// the reload the first message must still be about two hours old, within the 2 s allowed.
TEST_F(contact_file_test, undelivered_messages_and_contacts_survive_a_restart)
{
    alice.subscribe(bob, "b");
    alice.subscribe(carol, "c");
    ASSERT_EQ(store(alice, bob, "m1", 1), 1);
    alice.clock += 7200 * second;  // the first one is two hours old at the save
    ASSERT_EQ(store(alice, bob, "m2", 2), 1);
    // A reference into alice's record, which stays valid because alice is not changed again before
    // the comparison.
    const auto& before = alice.subs.find(bob.public_key).undelivered;

    ASSERT_TRUE(alice.subs.contacts_changed());
    ASSERT_TRUE(alice.subs.save_contact_file(path));
    EXPECT_FALSE(alice.subs.contacts_changed()) << "saving twice without a change writes once";

    auto again = restart();
    ASSERT_EQ(again->subs.count(), 2u) << "the contact without messages is kept too";
    const subscription& loaded = again->subs.find(bob.public_key);
    EXPECT_NO_THROW(again->subs.find(carol.public_key));
    ASSERT_EQ(loaded.undelivered.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(loaded.undelivered[i].call_id, before[i].call_id);
        EXPECT_EQ(loaded.undelivered[i].target, before[i].target) << "same nonce, same offline item";
        EXPECT_EQ(loaded.undelivered[i].link, before[i].link);
        // Delivery attempts are not kept in the file: every loaded message starts again at zero.
        EXPECT_EQ(loaded.undelivered[i].attempts, 0);
        EXPECT_EQ(std::string(loaded.undelivered[i].packet->data(), loaded.undelivered[i].packet->size()),
                  std::string(before[i].packet->data(), before[i].packet->size()));
    }
    EXPECT_NEAR(static_cast<double>(again->clock - loaded.undelivered[0].first_sent), 7200.0 * second, 2.0 * second);
    EXPECT_TRUE(loaded.user_key == public_key_t()) << "a loaded record has no owner until SUBSCRIBE";
    EXPECT_FALSE(again->subs.contacts_changed());
}

// m2 is stored after the save and then removed at index 1 before the next save. Adding it and
// taking it away cancel out, so the registry reports nothing left to write.
TEST_F(contact_file_test, a_message_acknowledged_before_the_save_changes_nothing)
{
    alice.subscribe(bob);
    store(alice, bob, "m1", 1);
    ASSERT_TRUE(alice.subs.save_contact_file(path));
    store(alice, bob, "m2", 2);
    alice.subs.remove_undelivered(alice.subs.find(bob.public_key), 1);  // acknowledged
    EXPECT_FALSE(alice.subs.contacts_changed());
}

TEST_F(contact_file_test, a_failed_write_keeps_the_change_for_the_next_save)
{
    alice.subscribe(bob);
    store(alice, bob, "m1", 1);
    // The parent directories do not exist, so the write fails, and the pending change must stay
    // pending.
    EXPECT_FALSE(alice.subs.save_contact_file(dir.str() + "/missing/dir/contacts.dat"));
    EXPECT_TRUE(alice.subs.contacts_changed()) << "not marked saved";
    EXPECT_TRUE(alice.subs.save_contact_file(path));
    EXPECT_FALSE(alice.subs.contacts_changed());

    // A change made while the dictionary was being written stays pending.
    store(alice, bob, "m2", 2);
    BencodedDict root;
    // The token returned here records what the dictionary held. contacts_saved(write) clears only
    // that, so m3, stored after the snapshot, keeps contacts_changed true.
    const auto write = alice.subs.save_contacts(root);
    store(alice, bob, "m3", 3);
    write_contact_file(path, root);
    alice.subs.contacts_saved(write);
    EXPECT_TRUE(alice.subs.contacts_changed());
}

// Damages a saved dictionary on purpose before loading it. The entries added are a contact under a
// 31-byte key (bob's key is 32 bytes), a 32-byte key whose value is a string, bob's second message
// without its "n" field, and a string in bob's message list.
TEST_F(contact_file_test, malformed_entries_are_skipped_and_missing_links_follow_the_chain)
{
    log_capture log;
    alice.subscribe(bob);
    store(alice, bob, "m1", 1);
    store(alice, bob, "m2", 2);
    BencodedDict root;
    alice.subs.save_contacts(root);
    BencodedDict* contacts = root.get_dict("contacts");
    // The short-keyed entry is otherwise shaped like a contact, with a "messages" list, so the key
    // length alone makes it invalid.
    contacts->insert_dict(std::string(31, 'k').c_str(), 31)->insert_list("messages");
    contacts->insert_string(std::string(32, 'v').c_str(), "not a dictionary");
    BencodedList* messages =
        contacts->get_dict(reinterpret_cast<const char*>(bob.public_key.data()), 32)->get_list("messages");
    messages->get_dict(1)->erase("n");
    messages->append_string("not a message");
    write_contact_file(path, root);

    auto again = restart();
    // Only the 31-byte entry is expected in the log, with its key printed in hex.
    EXPECT_TRUE(log.contains("invalid contact entry in settings file (" + hex_encode(std::string(31, 'k')) + ")"));
    ASSERT_EQ(again->subs.count(), 1u);
    const auto& loaded = again->subs.find(bob.public_key).undelivered;
    ASSERT_EQ(loaded.size(), 2u);
    // With "n" gone, the second message's link must come from the first message's target, which
    // keeps the chain of offline items unbroken.
    EXPECT_EQ(loaded[1].link, loaded[0].target);
}

TEST_F(contact_file_test, damaged_files_do_not_load)
{
    alice.subscribe(bob);
    store(alice, bob, "m1", 1);
    ASSERT_TRUE(alice.subs.save_contact_file(path));
    {
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // Flipped, not overwritten: a fixed byte left the file intact whenever it was already there.
        std::fseek(f, 50, SEEK_SET);
        // The byte at offset 50 is read back and XORed with 0xff, so the file changes whatever
        // value that byte held.
        const int byte = std::fgetc(f);
        std::fseek(f, 50, SEEK_SET);
        std::fputc(byte ^ 0xff, f);
        std::fclose(f);
    }
    BencodedDict root;
    EXPECT_ANY_THROW(read_contact_file(path, root));
    // A file that was never written must also throw rather than load as empty.
    EXPECT_ANY_THROW(read_contact_file(dir.str() + "/nobody.dat", root));
}

TEST_F(contact_file_test, messages_of_records_removed_at_shutdown_are_still_saved)
{
    alice.subscribe(bob);
    store(alice, bob, "m1", 1);
    // Two logouts empty the registry, yet the save still writes bob's waiting message, and the
    // reload brings back both the contact and the message.
    periodic_work work(alice.subs);
    work.logout(nullptr, &alice.connections, nullptr, nullptr, 0);  // the agent unregistered
    work.logout(nullptr, &alice.connections, nullptr, nullptr, 2);  // and the core shuts down
    EXPECT_EQ(alice.subs.count(), 0u);
    ASSERT_TRUE(alice.subs.save_contact_file(path));
    auto again = restart();
    ASSERT_EQ(again->subs.count(), 1u);
    EXPECT_EQ(again->subs.find(bob.public_key).undelivered.size(), 1u);
}

TEST_F(contact_file_test, messages_of_a_record_left_at_an_unregister_are_still_saved)
{
    alice.subscribe(bob);
    store(alice, bob, "m1", 1);
    subscription& sub = alice.subs.find(bob.public_key);
    // With this state set, unsubscribe takes the record out of the registry; its message must
    // still reach the file.
    sub.logout_state = 2;
    alice.subs.unsubscribe(sub, &alice.connections);  // its last put ended
    EXPECT_EQ(alice.subs.count(), 0u);
    ASSERT_TRUE(alice.subs.save_contact_file(path));
    auto again = restart();
    ASSERT_EQ(again->subs.count(), 1u);
    EXPECT_EQ(again->subs.find(bob.public_key).undelivered.size(), 1u);
}

// A whole core started and stopped again over the same folder, its agent registering,
// subscribing and leaving contacts as the application does.
class contact_file_restart_test : public running_core_test {
protected:
    // Reads the settings file's keys for "default_user" and returns an all-zero key when there are
    // none. The contact file path is derived from the returned key.
    public_key_t user_key()
    {
        settings_file settings;
        std::string name = "default_user";
        const auto keys = settings.keys_for_user(name, false);
        return keys ? keys->public_key : public_key_t();
    }

    // The contacts of the file as last written whole: hex key -> "friend" or "left", then
    // "/" and the number of messages waiting for the contact.
    std::map<std::string, std::string> file_contacts()
    {
        // A file that cannot be read yields one entry, "unreadable", holding the exception text,
        // so the map comparison fails and shows the reason. Values that are not dictionaries are
        // skipped.
        std::map<std::string, std::string> found;
        BencodedDict root;
        try {
            read_contact_file(contact_file_path(user_key()), root);
        } catch (const std::exception& e) {
            found["unreadable"] = e.what();
            return found;
        }
        const BencodedDict* contacts = root.get_dict("contacts");
        if (!contacts) return found;
        for (const auto& [key, value] : *contacts) {
            if (value.type != BencEntity::kDict) continue;
            const auto& entry = static_cast<const BencodedDict&>(value);
            const BencodedList* messages = entry.get_list("messages");
            found[hex_encode(key)] = std::string(entry.get_int("left", 0) != 0 ? "left" : "friend") + "/" +
                                     std::to_string(messages ? messages->size() : 0);
        }
        return found;
    }

    static std::string status(tavlo::test::sip_agent& agent, const std::string& call_id)
    {
        // Waits up to ten seconds for the answer to that Call-ID and returns its status code as
        // text, or "no answer".
        const auto response = agent.wait_for_response(call_id, std::chrono::seconds(10));
        return response ? tavlo::test::sip_agent::status_of(*response) : "no answer";
    }
};

// Prints the first four hex digits of each key with its state, to keep failure messages short.
std::string printed(const std::map<std::string, std::string>& contacts)
{
    std::string out;
    for (const auto& [key, state] : contacts) out += key.substr(0, 4) + "=" + state + " ";
    return out;
}

TEST_F(contact_file_restart_test, friends_stay_in_the_contact_file_across_restarts_until_the_user_leaves_them)
{
    // Each key is 64 hex digits, that is 32 bytes. 'g' is not a hex digit, so gina uses '9', which
    // keeps hex_decode working.
    const std::string bob(64, 'b'), carol(64, 'c'), dave(64, 'd'), erin(64, 'e'), frank(64, 'f'), gina(64, '9');

    // A file as written before friends were kept: the contacts with no mark, one with a
    // message still waiting for it.
    {
        settings_file settings;
        std::string name = "default_user";
        // The user's keys are created and committed first, because contact_file_path(user_key())
        // needs them to name the file.
        ASSERT_TRUE(settings.keys_for_user(name, false));
        settings.commit();
    }
    {
        BencodedDict root;
        BencodedDict* contacts = root.insert_dict("contacts");
        const auto frank_key = hex_decode(frank);
        const auto gina_key = hex_decode(gina);
        // Frank is written with an empty message list, and gina with one message that is still
        // waiting.
        contacts->insert_dict(frank_key->data(), frank_key->size())->insert_list("messages");
        BencodedList* waiting = contacts->insert_dict(gina_key->data(), gina_key->size())->insert_list("messages");
        const std::string message = "MESSAGE sip:" + gina + "@127.0.0.1 SIP/2.0\r\nFrom: <sip:default_user@127.0.0.1>;tag=1\r\n"
                                    "To: <sip:" + gina + "@127.0.0.1>\r\nCall-ID: old-1\r\nCSeq: 1 MESSAGE\r\n"
                                    "Content-Type: text/plain\r\nContent-Length: 3\r\n\r\nold";
        BencodedDict* item = waiting->append_dict();
        item->insert_string("m", message.data(), message.size());
        item->insert_int64("t", static_cast<std::int64_t>(std::time(nullptr)));
        write_contact_file(contact_file_path(user_key()), root);
    }

    struct run {
        const char* what;
        std::vector<std::string> subscribe;
        // A message stored for each of these (no device of theirs is reachable).
        std::vector<std::string> message_to;
        // Deleted by the user: an Expires 0.
        std::vector<std::string> leave;
        std::map<std::string, std::string> file_after;
    };
    // After the first run, carol is gone: she was subscribed and left with nothing waiting. Frank
    // and gina come from the old file and are kept as friends. In the third run, dave and frank
    // are left with nothing waiting and disappear. Erin is left with a message still queued, so
    // she stays, marked "left/1". Gina's old message survives every run.
    const run runs[] = {
        {"subscribed over a file of before",
         {bob, carol, dave},
         {},
         {carol},
         {{bob, "friend/0"}, {dave, "friend/0"}, {frank, "friend/0"}, {gina, "friend/1"}}},
        {"a run in which the agent subscribes to nobody",
         {},
         {},
         {},
         {{bob, "friend/0"}, {dave, "friend/0"}, {frank, "friend/0"}, {gina, "friend/1"}}},
        {"friends left, one with a message waiting",
         {bob, dave, erin, frank},
         {erin},
         {dave, erin, frank},
         {{bob, "friend/0"}, {erin, "left/1"}, {gina, "friend/1"}}},
        {"a run after that", {bob}, {}, {}, {{bob, "friend/0"}, {erin, "left/1"}, {gina, "friend/1"}}},
    };
    for (const run& r : runs) {
        SCOPED_TRACE(r.what);
        // Each run starts a new core over the same folder, registers the agent, then subscribes,
        // sends and leaves in that order.
        ASSERT_EQ(start(), 0);
        tavlo::test::sip_agent agent(static_cast<std::uint16_t>(core->listening_port()));
        ASSERT_TRUE(name_agent(agent.port()));
        ASSERT_EQ(status(agent, agent.send_register("default_user")), "200");
        for (const auto& contact : r.subscribe)
            ASSERT_EQ(status(agent, agent.send_subscribe("default_user", contact)), "200");
        for (const auto& contact : r.message_to)
            ASSERT_EQ(status(agent, agent.send_message("MESSAGE", "default_user", contact, "kept for later")), "202");
        for (const auto& contact : r.leave)
            ASSERT_EQ(status(agent, agent.send_subscribe("default_user", contact, 0)), "200");
        stop();
        // The core is stopped and destroyed before the file is read, so the file is read only
        // after the core is gone.
        core.reset();
        const auto found = file_contacts();
        EXPECT_EQ(found, r.file_after) << "the file holds " << printed(found);
    }
}

// The three environment variables carry the settings directory and the source and target paths to
// the child process.
constexpr const char* writer_directory_variable = "TAVLO_CONTACT_WRITER_DIRECTORY";
constexpr const char* writer_source_variable = "TAVLO_CONTACT_WRITER_SOURCE";
constexpr const char* writer_target_variable = "TAVLO_CONTACT_WRITER_TARGET";
// Where the writer reports each whole write.
constexpr int writer_progress = 3;

// Both processes name the same key file, so the child seals with the key the parent uses to open.
std::string settings_key_path(const std::string& directory) { return directory + "/settings.key"; }

// The writer of the test below, never run on its own: writes the contacts of the source file
// to the target again and again until it is killed.
TEST(contact_file_writer, DISABLED_writes_until_killed)
{
    // The DISABLED_ prefix keeps the test out of normal runs. The parent starts it by name in a
    // child process, where these variables are set.
    const char* directory = std::getenv(writer_directory_variable);
    const char* source = std::getenv(writer_source_variable);
    const char* target = std::getenv(writer_target_variable);
    ASSERT_TRUE(directory && source && target);
    set_configuration_directory(directory);
    set_settings_key_store(std::make_shared<file_key_store>(settings_key_path(directory)));
    BencodedDict root;
    read_contact_file(source, root);
    // Writes the whole file, then writes one byte to descriptor 3. Each byte the parent reads
    // therefore marks one completed write.
    for (;;) {
        write_contact_file(target, root);
        ASSERT_EQ(::write(writer_progress, "w", 1), 1);
    }
}

TEST_F(contact_file_test, a_writer_killed_at_any_moment_leaves_a_loadable_file)
{
    // The key in a file: the writer seals under the same key.
    set_settings_key_store(std::make_shared<file_key_store>(settings_key_path(dir.str())));
    forget_settings_encryption_key();
    alice.subscribe(bob);
    // Forty messages with 1200-byte bodies make every write of the file long, so a kill is likely
    // to land partway through one.
    for (int i = 0; i < 40; ++i) store(alice, bob, "m" + std::to_string(i), i + 1, 1200);
    // The target already holds a complete file before the first writer starts.
    ASSERT_TRUE(alice.subs.save_contact_file(path));
    BencodedDict root;
    alice.subs.save_contacts(root);
    tavlo::test::temp_dir work;
    const std::string source = work.str() + "/source.dat";
    write_contact_file(source, root);

    for (int round = 0; round < 6; ++round) {
        int progress[2];
        // The child sees the write end as descriptor 3. The parent closes its copy, so when the
        // child dies, read returns 0 and the wait ends instead of hanging.
        ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
        tavlo::test::spawn_options options;
        options.environment = {
            {writer_directory_variable, dir.str()}, {writer_source_variable, source}, {writer_target_variable, path}};
        options.descriptors = {{progress[1], writer_progress}};
        options.output_file = work.str() + "/writer";
        const pid_t child = tavlo::test::spawn_this_test("contact_file_writer.DISABLED_writes_until_killed", options);
        ::close(progress[1]);
        ASSERT_GT(child, 0);
        // Let it finish a few writes so that the kill lands in the middle of a later one.
        char seen[8];
        std::size_t got = 0;
        // Over the six rounds the number of writes waited for runs 1, 2, 3, 1, 2, 3, so the kill
        // comes at different points of the writer's loop.
        const std::size_t wanted = static_cast<std::size_t>(round % 3) + 1;
        while (got < wanted) {
            pollfd entry{progress[0], POLLIN, 0};
            // A poll that times out or fails stops the wait; the assertion on got below then
            // reports the writer's captured output.
            if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(tavlo::test::start_deadline).count())) != 1)
                break;
            const ssize_t n = ::read(progress[0], seen, wanted - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(progress[0]);
        std::ifstream in(options.output_file);
        ASSERT_EQ(got, wanted) << "the writer failed: " << std::string(std::istreambuf_iterator<char>(in), {});
        // The child must have died from the signal, not from a failed assertion or an exit.
        ASSERT_TRUE(WIFSIGNALED(status));

        auto again = restart();
        // Whatever point the kill reached, the target must still load with bob and all 40
        // messages.
        ASSERT_EQ(again->subs.count(), 1u) << "round " << round;
        EXPECT_EQ(again->subs.find(bob.public_key).undelivered.size(), 40u);
    }
}

}  // namespace
