/*
 * Tests the contact journal, which records newly stored messages as appended records behind a
 * whole contact file, and how replaying it rebuilds what was waiting. The fixture subscribes bob.
 * Its append() and save_whole() each take a snapshot from the registry, write it, and then pass
 * the returned token to contacts_saved, the order the communicator's worker uses. loaded() starts
 * a fresh core the way the communicator does: it reads the file or falls back to an empty
 * dictionary, replays the journal onto it against the file's stamp, loads the contacts, and checks
 * that the kept digest matches one recomputed from the messages. The tests cover each kill point,
 * a journal tied to another file, damaged records, the older file format, the digest, and the cost
 * of an append.
 */
#include "core/communicator/contact_journal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include <boost/filesystem/operations.hpp>

#include "core/bencoding/benc_entity.h"
#include "core/communicator/contact_file.h"
#include "core/communicator/periodic_work.h"
#include "core/communicator/sip_packet.h"
#include "core/communicator/sip_texts.h"
#include "core/communicator/subscriptions.h"
#include "core/settings/sealed_file.h"
#include "subscriptions_test_fixture.h"

namespace {

using namespace subs_test;

std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_bytes(const std::string& path, const std::string& bytes)
{
    // Truncates first, so shorter content fully replaces the old bytes and an empty string leaves
    // an empty file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The digest of every waiting message worked out from their bytes alone.
sha1_hash recomputed_digest(subscriptions& subs)
{
    // Starts from an all-zero digest and folds in the SHA-1 of every waiting packet's bytes,
    // taking nothing from the registry's own running value.
    sha1_hash sum{};
    subs.for_each_waiting([&](subscription& sub) {
        for (const auto& message : sub.undelivered)
            waiting_digest_add(sum, sha1_digest(message.packet->data(), static_cast<std::size_t>(message.packet->size())));
    });
    return sum;
}

class contact_journal_test : public testing::Test {
protected:
    void SetUp() override
    {
        set_configuration_directory(dir.str());
        set_settings_key_store(std::make_shared<memory_key_store>());
        forget_settings_encryption_key();
        path = contact_file_path(alice_keys.public_key);
        journal_path = contact_journal_path(path);
        alice.subscribe(bob);
    }
    void TearDown() override
    {
        set_settings_key_store(nullptr);
        forget_settings_encryption_key();
        set_configuration_directory("");
    }

    void store(core& side, int n)
    {
        subscription& sub = side.subs.find(bob.public_key);
        // Call-ID "m"+n, CSeq n and body "words number n", so each message can be told apart by
        // its body after a reload.
        const std::string text = agent_request("MESSAGE", "alice", bob, "m" + std::to_string(n), n, "", body(n));
        ASSERT_EQ(side.subs.store_undelivered(sub, text.data(), static_cast<int>(text.size()), side.keys.secret_key), 1);
    }
    static std::string body(int n) { return "words number " + std::to_string(n); }

    // The two writes as the communicator's worker makes them.
    void append(contact_journal& journal)
    {
        BencodedDict record;
        const auto write = alice.subs.journal_messages(record, alice_keys.secret_key);
        // Never journals an empty record: each append must carry at least one message.
        ASSERT_GT(write.messages, 0u);
        journal.append(record);
        alice.subs.contacts_saved(write);
    }
    void save_whole(contact_journal& journal)
    {
        BencodedDict root;
        const auto write = alice.subs.save_contacts(root);
        journal.save_whole(path, root);
        alice.subs.contacts_saved(write);
    }

    // What a core started on the files now on the disk has waiting, as message bodies in
    // order, loaded the way the communicator loads them.
    std::vector<std::string> loaded(contact_journal_replay* replay_out = nullptr)
    {
        auto fresh = std::make_unique<core>(dir.str(), "alice", alice_keys);
        BencodedDict from_file;
        BencodedDict journal_only;
        BencodedDict* root = &from_file;
        // A contact file that is missing or will not open does not stop the load; the journal is
        // replayed onto an empty dictionary instead.
        try {
            read_contact_file(path, from_file);
        } catch (const std::exception&) {
            root = &journal_only;
        }
        const auto replay = replay_contact_journal(journal_path, contact_file_stamp_of(path), *root);
        if (replay_out) *replay_out = replay;
        fresh->subs.load_contacts(*root, alice_keys.secret_key);
        EXPECT_EQ(fresh->subs.waiting_digest(), recomputed_digest(fresh->subs));
        std::vector<std::string> bodies;
        fresh->subs.for_each_waiting([&](subscription& sub) {
            for (const auto& message : sub.undelivered) {
                const std::string bytes(message.packet->data(), message.packet->size());
                // The body is everything after the first blank line of the SIP text.
                bodies.push_back(bytes.substr(bytes.find("\r\n\r\n") + 4));
            }
        });
        return bodies;
    }

    static std::vector<std::string> bodies(int from, int to)
    {
        std::vector<std::string> out;
        for (int n = from; n <= to; ++n) out.push_back(body(n));
        return out;
    }

    tavlo::test::temp_dir dir;
    key_pair alice_keys;
    key_pair bob;
    core alice{dir.str(), "alice", alice_keys};
    std::string path;
    std::string journal_path;
};

// The disk as a kill at each step of an append or a whole save leaves it: what a restart
// finds, and that it goes on storing from there without losing or doubling a message.
TEST_F(contact_journal_test, a_kill_at_any_step_of_an_append_or_a_whole_save_loses_nothing)
{
    // Each snapshot below copies the disk exactly as it stood at one step, so the table can put
    // those bytes back in place one at a time.
    contact_journal journal(journal_path, contact_file_stamp_of(path), 0, false);
    store(alice, 1);
    store(alice, 2);
    save_whole(journal);  // the file: 1, 2
    const std::string file_1 = file_bytes(path);
    store(alice, 3);
    append(journal);  // the journal: 3
    const std::string journal_3 = file_bytes(journal_path);
    store(alice, 4);
    append(journal);  // the journal: 3, 4
    const std::string journal_34 = file_bytes(journal_path);
    // The bytes the second append added: a length, then the record.
    const std::string record_4 = journal_34.substr(journal_3.size());
    save_whole(journal);  // the file: 1 to 4; the journal is left as it was
    const std::string file_2 = file_bytes(path);
    ASSERT_EQ(file_bytes(journal_path), journal_34) << "a whole save leaves the journal to the next append";
    store(alice, 5);
    append(journal);  // the journal starts again behind the new file: 5
    const std::string journal_5 = file_bytes(journal_path);
    // The header the journal was restarted with behind file_2, cut alone to copy a kill just after
    // it was written.
    const std::string header_2 = journal_5.substr(0, contact_journal_header_size);

    struct step {
        const char* moment;
        std::string file;
        std::string journal;
        std::vector<std::string> expected;
    };
    const step steps[] = {
        {"append: before its write", file_1, journal_3, bodies(1, 3)},
        {"append: cut in its length", file_1, journal_3 + record_4.substr(0, 2), bodies(1, 3)},
        {"append: cut in its record", file_1, journal_3 + record_4.substr(0, record_4.size() - 9), bodies(1, 3)},
        {"append: written", file_1, journal_34, bodies(1, 4)},
        {"whole save: file renamed, journal not yet started again", file_2, journal_34, bodies(1, 4)},
        {"next append: journal emptied", file_2, "", bodies(1, 4)},
        {"next append: cut in the header", file_2, header_2.substr(0, 20), bodies(1, 4)},
        {"next append: header only", file_2, header_2, bodies(1, 4)},
        {"next append: written", file_2, journal_5, bodies(1, 5)},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.moment);
        put_bytes(path, s.file);
        put_bytes(journal_path, s.journal);
        contact_journal_replay replay;
        EXPECT_EQ(loaded(&replay), s.expected);
        // A torn tail must be dropped quietly and not reported as unreadable.
        EXPECT_FALSE(replay.unreadable);

        // The restarted core stores one more: the cut bytes must not stand in front of it.
        core again(dir.str(), "alice", alice_keys);
        {
            BencodedDict root;
            read_contact_file(path, root);
            replay_contact_journal(journal_path, contact_file_stamp_of(path), root);
            again.subs.load_contacts(root, alice_keys.secret_key);
        }
        // Opened at replay.good_length, so the next record overwrites any cut bytes. Appended
        // after them instead, it would sit behind bytes that stop the replay, and message 6 would
        // be lost.
        contact_journal next(journal_path, contact_file_stamp_of(path), replay.good_length, false);
        // Subscribed again because a loaded record has no owner until SUBSCRIBE.
        again.subscribe(bob);
        store(again, 6);
        BencodedDict record;
        const auto write = again.subs.journal_messages(record, alice_keys.secret_key);
        ASSERT_EQ(write.messages, 1u);
        next.append(record);
        auto expected = s.expected;
        expected.push_back(body(6));
        EXPECT_EQ(loaded(), expected);
    }
}

TEST_F(contact_journal_test, a_journal_without_a_contact_file_loads_and_a_foreign_one_is_ignored)
{
    contact_journal journal(journal_path, contact_file_stamp_of(path), 0, false);
    store(alice, 1);
    append(journal);
    // The file does not exist yet, so loaded() replays onto an empty dictionary, and the journal's
    // stamp, taken from the absent file, still matches.
    EXPECT_EQ(loaded(), bodies(1, 1)) << "the first messages of a user come before any contact file";

    // A contact file written by something that knows no journal (an older program).
    BencodedDict root;
    root.insert_dict("contacts");
    // Rewriting the file outside the journal gives it a new stamp, so the old journal no longer
    // applies and nothing is waiting.
    write_contact_file(path, root);
    EXPECT_EQ(loaded(), std::vector<std::string>{}) << "the journal follows another file";
}

TEST_F(contact_journal_test, a_record_that_does_not_open_stops_the_replay_and_is_reported)
{
    contact_journal journal(journal_path, contact_file_stamp_of(path), 0, false);
    store(alice, 1);
    append(journal);
    store(alice, 2);
    append(journal);
    store(alice, 3);
    append(journal);
    std::string bytes = file_bytes(journal_path);
    // Damage the second record (the header, then the first record come before it).
    BencodedDict probe;
    const auto whole = replay_contact_journal(journal_path, contact_file_stamp_of(path), probe);
    ASSERT_EQ(whole.records, 3u);
    // All three records are the same size, since the bodies differ only in a single digit, so one
    // third of the bytes after the header is one record. The flip hits the middle of the second
    // record.
    const std::size_t record = (bytes.size() - contact_journal_header_size) / 3;
    bytes[contact_journal_header_size + record + record / 2] ^= 0x20;
    put_bytes(journal_path, bytes);
    contact_journal_replay replay;
    EXPECT_EQ(loaded(&replay), bodies(1, 1));
    EXPECT_TRUE(replay.unreadable);
    // The good length stops right after the first record, which is where a new journal resumes.
    EXPECT_EQ(replay.good_length, contact_journal_header_size + record);
}

TEST_F(contact_journal_test, an_old_contact_file_loads_and_a_whole_save_keeps_its_format)
{
    // Written as before the journal: messages with and without nonce and link.
    BencodedDict root;
    // The contact is keyed by bob's raw 32-byte public key. Only the first message gets a 24-byte
    // "no" field.
    BencodedList* messages =
        root.insert_dict("contacts")->insert_dict(reinterpret_cast<const char*>(bob.public_key.data()), 32)->insert_list(
            "messages");
    for (int n = 1; n <= 2; ++n) {
        const std::string text = agent_request("MESSAGE", "alice", bob, "m" + std::to_string(n), n, "", body(n));
        BencodedDict* item = messages->append_dict();
        item->insert_string("m", text.data(), text.size());
        item->insert_int64("t", 1700000000);
        if (n == 1) item->insert_string("no", std::string(24, 'n').data(), 24);
    }
    write_contact_file(path, root);
    EXPECT_EQ(loaded(), bodies(1, 2));

    // What the whole save writes is what a reader without the journal expects: the
    // same keys, every message in the file itself.
    auto fresh = std::make_unique<core>(dir.str(), "alice", alice_keys);
    {
        BencodedDict old;
        read_contact_file(path, old);
        fresh->subs.load_contacts(old, alice_keys.secret_key);
    }
    fresh->subscribe(bob);
    store(*fresh, 3);
    // The journal is stamped to the old file, so its append and the whole save that follows build
    // on what that file holds.
    contact_journal journal(journal_path, contact_file_stamp_of(path), 0, false);
    {
        BencodedDict record;
        const auto write = fresh->subs.journal_messages(record, alice_keys.secret_key);
        journal.append(record);
        fresh->subs.contacts_saved(write);
    }
    {
        BencodedDict whole;
        const auto write = fresh->subs.save_contacts(whole);
        journal.save_whole(path, whole);
        fresh->subs.contacts_saved(write);
    }
    BencodedDict written;
    read_contact_file(path, written);
    std::set<std::string> top, keys;
    for (const auto& [key, value] : written) top.insert(key);
    // The whole save writes nothing at the top level besides "contacts".
    EXPECT_EQ(top, std::set<std::string>{"contacts"});
    const BencodedList* saved =
        written.get_dict("contacts")->get_dict(reinterpret_cast<const char*>(bob.public_key.data()), 32)->get_list(
            "messages");
    ASSERT_EQ(saved->size(), 3u) << "the journal's message is in the file itself";
    for (std::size_t i = 0; i < saved->size(); ++i)
        for (const auto& [key, value] : *saved->get_dict(i)) keys.insert(key);
    // Across the three messages the file uses only these keys, the first message keeping its "no".
    EXPECT_EQ(keys, (std::set<std::string>{"m", "n", "no", "t"}));
}

// The digest is kept as messages come and go; it must always be the one worked out anew.
TEST_F(contact_journal_test, the_kept_digest_equals_the_digest_worked_out_anew)
{
    key_pair carol;
    alice.subscribe(carol, "c");
    char stamp[16];
    // Each call stamps a fresh timestamp header into the packet and forwards it; every step here
    // expects 2 back.
    auto send = [&](const key_pair& to, int n) {
        const std::string text = agent_request("MESSAGE", "alice", to, "s" + std::to_string(n), n, "", body(n));
        sip::packet packet(text.data(), text.size(), true);
        set_timestamp_header(packet, stamp, sizeof stamp);
        return alice.subs.forward_outgoing(packet, &alice.connections, nullptr);
    };
    contact_journal journal(journal_path, contact_file_stamp_of(path), 0, false);
    struct operation {
        const char* what;
        std::function<void()> run;
    };
    const operation operations[] = {
        {"stored", [&] { ASSERT_EQ(send(bob, 1), 2); }},
        {"stored for another contact", [&] { ASSERT_EQ(send(carol, 2), 2); }},
        {"sent again", [&] { ASSERT_EQ(send(bob, 1), 2); }},
        {"a second one", [&] { ASSERT_EQ(send(bob, 3), 2); }},
        {"journaled", [&] { append(journal); }},
        {"acknowledged from the middle", [&] { alice.subs.remove_undelivered(alice.subs.find(bob.public_key), 0); }},
        {"saved whole", [&] { save_whole(journal); }},
        {"purged after 14 days", [&] {
             // Moves the clock 15 days ahead, past the 14 the label gives, before the next send.
             alice.clock += 15 * 24 * 3600 * second;
             ASSERT_EQ(send(bob, 4), 2);
         }},
        {"left at an unregister", [&] {
             subscription& sub = alice.subs.find(carol.public_key);
             sub.logout_state = 2;
             alice.subs.unsubscribe(sub, &alice.connections);
         }},
        {"stored for the contact that was left", [&] {
             alice.subscribe(carol, "c2");
             ASSERT_EQ(send(carol, 5), 2);
         }},
        {"the last acknowledged", [&] {
             subscription& sub = alice.subs.find(bob.public_key);
             // Removes bob's newest message, so only carol's message 5 is left waiting, which the
             // final load checks.
             alice.subs.remove_undelivered(sub, sub.undelivered.size() - 1);
         }},
    };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.what);
        op.run();
        EXPECT_EQ(alice.subs.waiting_digest(), recomputed_digest(alice.subs));
    }
    // A message still waits, so the digest cannot be the all-zero starting value.
    EXPECT_NE(alice.subs.waiting_digest(), sha1_hash{});
    EXPECT_TRUE(alice.subs.contacts_changed());
    save_whole(journal);
    EXPECT_FALSE(alice.subs.contacts_changed());
    EXPECT_EQ(loaded(), std::vector<std::string>{body(5)});
}

// Storing and journaling a message costs the same however many wait; only the journal
// grows, by about the message.
TEST_F(contact_journal_test, an_append_writes_only_what_was_stored)
{
    contact_journal journal(journal_path, contact_file_stamp_of(path), 0, false);
    // Two hundred messages are saved whole first, so the two appends below can be measured against
    // a large file.
    for (int n = 1; n <= 200; ++n) store(alice, n);
    save_whole(journal);
    const auto file_size = boost::filesystem::file_size(path);
    store(alice, 201);
    append(journal);
    const auto first = boost::filesystem::file_size(journal_path);
    store(alice, 202);
    append(journal);
    const auto second = boost::filesystem::file_size(journal_path) - first;
    const auto& queue = alice.subs.find(bob.public_key).undelivered;
    // Checks the link chain from message 199 through the two journaled ones, 200 and 201, so it
    // runs unbroken across the whole save and the journal.
    for (std::size_t i = 199; i < 202; ++i)
        EXPECT_EQ(queue[i].link, queue[i - 1].target) << "the chain of offline items runs through message " << i;
    EXPECT_EQ(boost::filesystem::file_size(path), file_size) << "the file is not written for a stored message";
    // The second append alone must stay under 1 KiB, however many messages are already waiting.
    EXPECT_LT(second, 1024u) << "one record, not the waiting messages";
    EXPECT_FALSE(alice.subs.contacts_changed()) << "the disk holds everything";
    EXPECT_EQ(loaded().size(), 202u);
}

}  // namespace
