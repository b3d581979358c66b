/*
 * Tests the pairwise presence record. Two users' cores derive one shared DHT key, and each seals a
 * list of device entries for the other. Each announce reads the stored version, merges the
 * contact's devices into the subscription and writes a new version with its own entry first. The
 * fixture drives a fake DHT over an in-memory swarm, either whole with run_put or step by step
 * through the put, data and done callbacks. It then checks what the subscription keeps: put_state,
 * record, record_seq and devices. The last tests call dump, merge_devices and follow_moved_devices
 * directly, and run real nodes in a simulated swarm on virtual time.
 */
#include "core/communicator/presence_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/communicator/dht_blob.h"
#include "core/dht/net_address.h"
#include "core/transport/halite_crypto.h"
#include "presence_test_fakes.h"
#include "support/dht_sim.h"

namespace {

using namespace presence_test;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;

// Fixed device ids, so each test can pick a given device's entry out of a decoded record.
constexpr std::uint32_t alice_device = 0xa1a1a1a1;
constexpr std::uint32_t bob_device = 0xb0b0b0b0;

// Takes the first four bytes of a public key, which is the form an entry's `key` field is compared
// in throughout these tests.
std::array<std::uint8_t, 4> first4(const key_pair& keys)
{
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), keys.public_key.data(), 4);
    return out;
}

// Builds one entry owned by `owner` that has only slot 2 set, the direct route (see the dump
// test), on port 5000. The clear() call first leaves every other route slot empty.
dht_blob_entry entry_of(const key_pair& owner, std::uint32_t dev, std::int64_t seq, const char* external)
{
    dht_blob_entry entry;
    entry.key = first4(owner);
    entry.dev = dev;
    entry.seq = seq;
    entry.endpoint.clear();
    entry.endpoint.fixed[2] = udp::endpoint(make_address_v4(external), 5000);
    return entry;
}

class presence_record_test : public testing::Test {
protected:
    // The plaintext of the pair's record as it stands in the swarm, opened by the reader.
    std::vector<dht_blob_entry> record_in_swarm(const key_pair& writer, const key_pair& reader)
    {
        // at() throws when the swarm holds nothing under the pair key, which fails the test. The
        // stored value has the form "<length>:<sealed bytes>" that sealed_version builds, so only
        // the text after the first colon is opened.
        const auto& item = net.records.at(pair_key);
        const std::string text(item.value.begin(), item.value.end());
        const std::string plain =
            open_blob(text.substr(text.find(':') + 1), writer.public_key.data(), reader.secret_key.data());
        // The box opens only with the writer's public key and the reader's secret key. Any other
        // pairing yields an empty string here.
        EXPECT_FALSE(plain.empty()) << "the record opens only for the pair";
        return dht_blob_read(plain);
    }

    // A version of the record sealed by `writer` for `reader`, as the DHT hands it over.
    static std::vector<char> sealed_version(const std::vector<dht_blob_entry>& entries, const key_pair& writer,
                                            const key_pair& reader)
    {
        // Seals with the reader's public key and the writer's secret key. Only the reader can open
        // the result, and only by naming this writer.
        const std::string sealed = seal_blob(dht_blob_write(entries), reader.public_key.data(), writer.secret_key.data());
        // A length prefix in decimal. For example, 300 sealed bytes become "300:" followed by
        // them, which is exactly what record_in_swarm strips off.
        const std::string value = std::to_string(sealed.size()) + ":" + sealed;
        return {value.begin(), value.end()};
    }

    // Subscribing Alice to Bob must issue exactly one put. Its public key is the pair key both
    // users derive, and it is kept for reading the swarm directly.
    void SetUp() override
    {
        alice_sub = &alice.subscribe(bob_keys, alice_device);
        ASSERT_EQ(alice.dht.puts.size(), 1u);
        pair_key = alice.dht.puts.front().public_key;
    }

    tavlo::test::temp_dir dir;
    swarm net;
    key_pair alice_keys;
    key_pair bob_keys;
    key_pair mallory_keys;
    // Both cores share one directory and one swarm, so a lookup by Bob meets what Alice stored.
    pair_core alice{dir.str(), "alice", alice_keys, net};
    pair_core bob{dir.str(), "bob", bob_keys, net};
    // Points into Alice's subscription list and is set in SetUp. It stays valid only while that
    // subscription exists.
    subscription* alice_sub = nullptr;
    std::string pair_key;
};

TEST_F(presence_record_test, both_users_publish_and_read_one_record)
{
    log_capture log;
    // The ordinary announce puts with flags 10. The leaving path in later tests expects 8 instead.
    EXPECT_EQ(alice.dht.puts.front().flags, 10);
    EXPECT_EQ(alice_sub->put_state, 1);
    // run_put plays the queued put through: the lookup against the swarm, building the value, the
    // store and the end of the put.
    alice.dht.run_put();
    EXPECT_TRUE(log.contains("adding ourself to DHT blob"));
    // Set because the lookup met no version to merge.
    EXPECT_TRUE(alice_sub->record_empty) << "the DHT held no record before";
    EXPECT_EQ(alice_sub->put_state, 0);
    // Every context handed to the DHT for this put has been released once it ended.
    EXPECT_EQ(alice.host.live_contexts(), 0u);

    auto first = record_in_swarm(alice_keys, bob_keys);
    // A fresh record holds the writer's own entry followed by four placeholder entries.
    ASSERT_EQ(first.size(), 5u) << "our entry and four placeholders";
    EXPECT_EQ(first[0].key, first4(alice_keys));
    EXPECT_EQ(first[0].dev, alice_device);
    EXPECT_EQ(first[0].seq, 1);
    // Our entry carries the host's external address in slot 2 and its LAN address in slot 0, both
    // on port 41000.
    EXPECT_EQ(first[0].endpoint.fixed[2], udp::endpoint(make_address_v4("198.51.100.1"), 41000));
    EXPECT_EQ(first[0].endpoint.fixed[0], udp::endpoint(make_address_v4("192.168.1.10"), 41000));
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(first[i].key, (std::array<std::uint8_t, 4>{})) << i;

    // Bob derives the same signing pair, reads Alice's entry and adds his own.
    subscription& bob_sub = bob.subscribe(alice_keys, bob_device);
    ASSERT_EQ(bob.dht.puts.size(), 1u);
    EXPECT_EQ(bob.dht.puts.front().public_key, pair_key);
    bob.dht.run_put();
    // record_seq is the number of the version read. Bob read Alice's version 1 before writing his
    // own.
    EXPECT_EQ(bob_sub.record_seq, 1);
    ASSERT_EQ(bob_sub.devices.count(alice_device), 1u);
    const peer_device& learned = bob_sub.devices.at(alice_device);
    EXPECT_TRUE(learned.offline) << "a device from the record goes online only through the peer protocol";
    EXPECT_EQ(learned.record_seq, 1);
    EXPECT_EQ(learned.routes.fixed[2], first[0].endpoint.fixed[2]);
    EXPECT_FALSE(bob_sub.record_empty);

    // Alice's next announce finds both, drops the old placeholders and leads with her entry.
    alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, nullptr, 0);
    alice.dht.run_put();
    ASSERT_EQ(alice_sub->devices.count(bob_device), 1u);
    auto third = record_in_swarm(alice_keys, bob_keys);
    ASSERT_EQ(third.size(), 5u);
    EXPECT_EQ(third[0].dev, alice_device);
    // Each entry carries the number of the version it was written in. Alice wrote 1, Bob wrote 2
    // with his entry at 2, and Alice now writes 3 with her entry at 3 while Bob's entry stays at
    // 2.
    EXPECT_EQ(third[0].seq, 3);
    EXPECT_EQ(third[1].dev, bob_device);
    EXPECT_EQ(third[1].seq, 2);
    for (std::size_t i = 2; i < 5; ++i)
        for (std::size_t j = 1; j < 5; ++j) EXPECT_NE(third[i].dev, first[j].dev) << "placeholders are drawn anew";
    EXPECT_EQ(alice_sub->record_seq, 2) << "the version read, not the one written";
}

TEST_F(presence_record_test, forged_versions_change_nothing)
{
    alice.dht.run_put();
    bob.subscribe(alice_keys, bob_device);
    bob.dht.run_put();
    alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, nullptr, 0);
    alice.dht.run_put();
    // Snapshot of the good state after Alice read Bob's version 2. Each forgery below must leave
    // it exactly as it is.
    const auto record_before = alice_sub->record;
    const std::int64_t seq_before = alice_sub->record_seq;
    ASSERT_EQ(seq_before, 2);

    struct forgery {
        const char* name;
        std::function<std::vector<char>()> value;
        const char* logged;
    };
    // None of these values opens as a version from Bob to Alice. A stranger sealed the first for
    // Alice, Bob sealed the second for Mallory, and the third claims 9 bytes but carries two.
    const std::vector<forgery> cases = {
        {"sealed by a stranger",
         [&] { return sealed_version({entry_of(mallory_keys, 0x666, 50, "203.0.113.66")}, mallory_keys, alice_keys); },
         "FAILED TO DECRYPT DHT BLOB"},
        {"sealed by the contact for someone else",
         [&] { return sealed_version({entry_of(bob_keys, 0x667, 50, "203.0.113.66")}, bob_keys, mallory_keys); },
         "FAILED TO DECRYPT DHT BLOB"},
        {"garbage", [] { return std::vector<char>{'9', ':', 'x', 'y'}; }, "FAILED TO DECRYPT DHT BLOB"},
    };
    for (const auto& forged : cases) {
        SCOPED_TRACE(forged.name);
        log_capture log;
        // The announce queues a put first, and only then is the stored item replaced. This way the
        // put's lookup meets the forgery, numbered 99, instead of Alice's last version.
        alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, nullptr, 0);
        net.records[pair_key] = {forged.value(), 99};
        alice.dht.run_put();
        EXPECT_TRUE(log.contains(forged.logged));
        EXPECT_EQ(alice_sub->record_seq, seq_before);
        // The forgery's contents are never merged: record, record_seq and devices keep their
        // earlier values.
        EXPECT_EQ(alice_sub->record, record_before);
        EXPECT_EQ(alice_sub->devices.size(), 1u);
        EXPECT_EQ(alice_sub->devices.count(bob_device), 1u);
        // What Alice wrote on top is her last good record: Bob's entry survives.
        auto written = record_in_swarm(alice_keys, bob_keys);
        ASSERT_GE(written.size(), 2u);
        EXPECT_EQ(written[0].dev, alice_device);
        EXPECT_EQ(written[1].dev, bob_device);
    }
}

TEST_F(presence_record_test, entries_neither_ours_nor_the_contacts_are_dropped)
{
    // Alice's first put must finish before the next announce can start a new one.
    alice.dht.run_put();
    log_capture log;
    // A version Bob could write, listing a device under a third user's key.
    std::vector<dht_blob_entry> entries = {entry_of(bob_keys, bob_device, 5, "203.0.113.5"),
                                           entry_of(mallory_keys, 0x666, 4, "203.0.113.66")};
    alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, nullptr, 0);
    // Bob sealed this version for Alice, so it opens. Only the second entry's owner key belongs to
    // neither of the pair.
    net.records[pair_key] = {sealed_version(entries, bob_keys, alice_keys), 5};
    alice.dht.run_put();
    // The entry under the third key is reported by this log line.
    EXPECT_TRUE(log.contains("DANGER: An unidentified client is detected..."));
    // The third user's device is neither learned as one of the contact's devices nor carried into
    // the record Alice writes back.
    EXPECT_EQ(alice_sub->devices.count(0x666), 0u);
    EXPECT_EQ(alice_sub->devices.count(bob_device), 1u);
    for (const auto& entry : record_in_swarm(alice_keys, bob_keys)) EXPECT_NE(entry.dev, 0x666u);
}

TEST_F(presence_record_test, our_entry_under_another_device_id_goes_only_when_it_names_this_host)
{
    struct row {
        const char* external;
        const char* local;
        bool removed;
    };
    const row rows[] = {
        {"198.51.100.1", "192.168.1.10", true},   // this machine under an old device id
        {"198.51.100.9", "192.168.1.10", false},  // same LAN address behind another gateway
        {"198.51.100.1", "192.168.1.77", false},  // another machine behind our gateway
    };
    alice.dht.run_put();
    // Each row gets a fresh device id, 0x1001, 0x1002, 0x1003, so one row's entry cannot satisfy
    // the check of the next.
    std::uint32_t other = 0x1000;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.external + std::string(" ") + r.local);
        // Places an entry under Alice's own key but another device id. The rows expect it removed
        // only when both its external and its LAN address equal those of this host, as the first
        // test reads them from our own entry.
        dht_blob_entry old_self = entry_of(alice_keys, ++other, 1, r.external);
        old_self.endpoint.fixed[0] = udp::endpoint(make_address_v4(r.local), 6000);
        // Instead of a version in the swarm, the record Alice last read is set directly in
        // plaintext. The swarm copy is erased below, so the announce has only this record to build
        // from.
        alice_sub->record = {};
        const std::string plain = dht_blob_write({old_self});
        alice_sub->record.assign(plain.begin(), plain.end());
        alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, nullptr, 0);
        net.records.erase(pair_key);
        alice.dht.run_put();
        bool present = false;
        for (const auto& entry : record_in_swarm(alice_keys, bob_keys)) present |= entry.dev == other;
        EXPECT_EQ(present, !r.removed);
        // Entries under our own key are never added to the contact's device map, whether they are
        // kept in the record or dropped.
        EXPECT_EQ(alice_sub->devices.count(other), 0u) << "our own devices are not the contact's";
    }
}

TEST_F(presence_record_test, an_older_version_merges_only_what_is_not_newer)
{
    alice.dht.run_put();
    // Version 7 was opened by an earlier announce.
    alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, nullptr, 0);
    // Version 7 is sealed by Bob for Alice and holds his device with entry number 7.
    net.records[pair_key] = {sealed_version({entry_of(bob_keys, bob_device, 7, "203.0.113.7")}, bob_keys, alice_keys),
                             7};
    alice.dht.run_put();
    ASSERT_EQ(alice_sub->record_seq, 7);
    const auto record_v7 = alice_sub->record;

    // A lookup then meets version 6 (from a node that missed 7).
    alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, nullptr, 0);
    // The request is taken off the fake queue so that its callbacks can be called by hand and a
    // stale version can be fed in.
    auto request = alice.dht.puts.front();
    alice.dht.puts.pop_front();
    const auto v6 = sealed_version(
        {entry_of(bob_keys, bob_device, 6, "203.0.113.6"), entry_of(bob_keys, 0xb2, 6, "203.0.113.62")}, bob_keys,
        alice_keys);
    // The data callback is fed version 6 as if a node had served it, and returns 0. The kept
    // record and record_seq stay at 7, and Bob's device keeps its version-7 route. A device that
    // only version 6 lists is still added.
    EXPECT_EQ(request.data_callback(request.context, v6, 6, NetAddress(0x7f000003u, 6881)), 0);
    EXPECT_EQ(alice_sub->record_seq, 7);
    EXPECT_EQ(alice_sub->record, record_v7);
    EXPECT_EQ(alice_sub->devices.at(bob_device).routes.fixed[2].address(), make_address_v4("203.0.113.7"));
    ASSERT_EQ(alice_sub->devices.count(0xb2), 1u) << "a device only version 6 knows is still learned";
    // Ending the put with done_callback returns put_state to 0, so later announces are accepted.
    request.done_callback(request.context, 0);
    EXPECT_EQ(alice_sub->put_state, 0);
}

TEST_F(presence_record_test, going_offline_writes_our_entry_without_routes_and_sends_offline)
{
    alice.dht.run_put();
    bob.subscribe(alice_keys, bob_device);
    bob.dht.run_put();
    // Gives Bob's device a route, so the OFFLINE notification checked below has somewhere to go.
    alice_sub->devices[bob_device].routes = direct_route();
    // With logout_state 1 and the announce's last argument 2, the put uses flags 8 and our entry
    // is written without routes.
    alice_sub->logout_state = 1;
    alice.host.notifications.clear();
    alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, nullptr, 2);
    EXPECT_EQ(alice.dht.puts.front().flags, 8);
    alice.dht.run_put();
    const auto written = record_in_swarm(alice_keys, bob_keys);
    EXPECT_EQ(written[0].dev, alice_device);
    // Every fixed route slot of our entry is empty in the written version.
    for (const auto& where : written[0].endpoint.fixed) EXPECT_TRUE(chat_endpoint::is_empty(where));
    ASSERT_FALSE(alice.host.notifications.empty());
    EXPECT_FALSE(alice.host.notifications.back()) << "OFFLINE, not ONLINE";
}

TEST_F(presence_record_test, an_announce_during_the_build_runs_after_the_put_with_the_same_context)
{
    int completions = 0;
    alice.dht.run_put();
    alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, [&] { ++completions; }, 0);
    auto request = alice.dht.puts.front();
    alice.dht.puts.pop_front();
    std::vector<char> value;
    // Calling put_callback by hand builds the value for sequence 1. Afterwards put_state is 2,
    // which is the window in which a further announce is queued.
    ASSERT_EQ(request.put_callback(request.context, value, 1, NetAddress()), 0);
    EXPECT_EQ(alice_sub->put_state, 2);
    // This announce does not start a second put while one is outstanding. It only sets
    // announce_queued.
    alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, nullptr, 0);
    EXPECT_TRUE(alice_sub->announce_queued);

    // Ending the first put starts the queued announce at once. It reuses the same context, has
    // ordinary flags 10 and puts put_state back to 1.
    request.done_callback(request.context, 8);
    ASSERT_EQ(alice.dht.puts.size(), 1u) << "the queued announce starts at once";
    EXPECT_EQ(alice.dht.puts.front().context, request.context);
    EXPECT_EQ(alice.dht.puts.front().flags, 10);
    EXPECT_EQ(alice_sub->put_state, 1);
    // The completion given to the first announce waits for the queued put, so it runs exactly once
    // and only after both puts.
    EXPECT_EQ(completions, 0) << "the completion waits for the second put";
    alice.dht.run_put();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(alice_sub->put_state, 0);
    EXPECT_EQ(alice.host.live_contexts(), 0u);
}

TEST_F(presence_record_test, a_logged_out_contact_is_removed_when_its_put_ends_then_the_completion_runs)
{
    alice.dht.run_put();
    bool removed_first = false;
    // With logout_state 2 the subscription is removed when its put ends, before the completion
    // runs, so the completion sees a count of 0.
    alice_sub->logout_state = 2;
    alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, [&] { removed_first = alice.base.subs.count() == 0; }, 0);
    alice.dht.run_put();
    EXPECT_EQ(alice.base.subs.count(), 0u);
    EXPECT_TRUE(removed_first);
}

TEST_F(presence_record_test, an_announce_given_up_by_the_data_callback_releases_its_subscription)
{
    alice.dht.run_put();
    bob.subscribe(alice_keys, bob_device);
    bob.dht.run_put();  // now there is a version for Alice's lookup to meet
    int completions = 0;
    alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, [&] { ++completions; }, 0);
    // With this `from` no owner keys are found. The data callback gives up, and the lookup ends
    // without calling done.
    alice_sub->from = "<sip:nobody@127.0.0.1>";  // the owner's keys are gone
    log_capture log;
    alice.dht.run_put();  // the lookup ends without a put and without reporting its end
    EXPECT_TRUE(log.contains("did not find key for user"));
    // The release runs as a deferred job. It clears put_state and runs the completion once.
    alice.host.run_jobs();
    EXPECT_EQ(alice_sub->put_state, 0) << "later announces are not refused as outstanding";
    EXPECT_EQ(completions, 1);
    // Once `from` names Alice again, announce returns true, meaning the announce was accepted.
    alice_sub->from = "<sip:alice@127.0.0.1>;tag=abc";
    EXPECT_TRUE(alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, nullptr, 0));
}

// The real node reports the end of a put it cannot start from inside IDht::put.
TEST_F(presence_record_test, a_put_that_ends_at_once_is_finished_after_the_announce_returns)
{
    // An empty swarm with a fake node that ends each put from inside the put call itself.
    swarm empty;
    fake_dht lonely(empty);
    lonely.end_puts_at_once = true;

    alice.dht.run_put();
    // Expires 0 for the dialog: the record is left, and removed when its put ends.
    subscription leaving;
    leaving.user_key = alice_keys.public_key;
    leaving.contact_key = bob_keys.public_key;
    leaving.call_id = "sub-1";
    leaving.expiry = time_never;
    leaving.from = "<sip:alice@127.0.0.1>;tag=abc";
    // The put ends inside the announce that subscribe starts. The subscription must outlive that
    // call, so it is removed only when run_jobs runs the deferred work.
    alice.base.subs.subscribe(&lonely, nullptr, leaving);
    EXPECT_EQ(alice.base.subs.count(), 1u) << "not removed under the announce's feet";
    alice.host.run_jobs();
    EXPECT_EQ(alice.base.subs.count(), 0u);
    EXPECT_EQ(alice.host.live_contexts(), 0u);
}

TEST_F(presence_record_test, our_entry_advertises_the_newest_message_the_dht_can_hold)
{
    alice.dht.run_put();
    alice.store_message(*alice_sub, bob_keys, "m-1", 1);
    // A 1200-byte message does not fit in a DHT item, so only "m-1" can be advertised.
    alice.store_message(*alice_sub, bob_keys, "m-2", 2, std::string(1200, 'x'));  // too large for an item
    ASSERT_FALSE(alice_sub->undelivered.back().fits_dht());
    alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, nullptr, 0);
    alice.dht.run_put();
    const auto written = record_in_swarm(alice_keys, bob_keys);
    // `om` names the target of the newest message that fits, which is the first stored one here
    // and not the oversized newest.
    EXPECT_EQ(written[0].om, alice_sub->undelivered.front().target);
}

TEST_F(presence_record_test, the_record_is_known_to_name_the_newest_item_only_once_a_put_stored_it)
{
    alice.dht.run_put();
    // With nothing undelivered the record cannot lag. It lags as soon as a message is stored and
    // no put has carried it yet.
    EXPECT_FALSE(record_lags_messages(*alice_sub)) << "nothing waits";
    alice.store_message(*alice_sub, bob_keys, "m-1", 1);
    EXPECT_TRUE(record_lags_messages(*alice_sub));

    struct put_case {
        const char* name;
        int stored;       // nodes the put reached
        bool store_late;  // a message comes after the value was built
        bool lags_after;
    };
    const put_case cases[] = {
        {"a put that reached nobody", 0, false, true},
        {"a put that was refused", -1, false, true},
        {"a put built before the newest message", 8, true, true},
        {"a put that stored the newest", 8, false, false},
    };
    // Each case's put is built with its own sequence number, from 2 upward, so no later put reuses
    // an earlier number.
    int next = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, nullptr, 0));
        auto request = alice.dht.puts.front();
        alice.dht.puts.pop_front();
        std::vector<char> value;
        ASSERT_EQ(request.put_callback(request.context, value, next, NetAddress()), 0);
        // A message stored between building the value and the end of the put is missing from what
        // was stored.
        if (c.store_late) alice.store_message(*alice_sub, bob_keys, "m-" + std::to_string(next), next);
        // The stored count handed to done: 0 for nobody, -1 for a refusal, 8 for nodes reached.
        request.done_callback(request.context, c.stored);
        // Only a put that reached nodes and was built after the newest message clears the lag.
        EXPECT_EQ(record_lags_messages(*alice_sub), c.lags_after);
        ++next;
    }
}

TEST_F(presence_record_test, a_put_left_running_at_shutdown_still_writes_the_record_of_a_removed_contact)
{
    alice.dht.run_put();
    alice.store_message(*alice_sub, bob_keys, "m-1", 1);
    // Sealing the waiting messages for Bob sets their targets. The newest target is what our entry
    // should advertise.
    seal_undelivered(alice_sub->undelivered, alice_keys.secret_key, bob_keys.public_key);
    const sha1_hash newest = alice_sub->undelivered.back().target;
    ASSERT_TRUE(alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, nullptr, 0));
    alice.host.is_stopping = true;
    // The logout at shutdown removes Bob's subscription while its put is still outstanding.
    alice.base.subs.remove_all();  // the shutdown's logout, while the put runs
    EXPECT_EQ(alice.base.subs.count(), 0u);

    // The put still runs to its end and writes the record for the removed contact.
    alice.dht.run_put();
    const auto written = record_in_swarm(alice_keys, bob_keys);
    EXPECT_EQ(written[0].dev, alice_device);
    EXPECT_EQ(written[0].om, newest) << "Bob's core finds the waiting item";
    EXPECT_EQ(alice.host.live_contexts(), 0u);
    // The host logs one ended entry per finished announce, and the last one is for Bob's key.
    ASSERT_EQ(alice.host.ended.size(), 2u) << "the first announce and this one";
    EXPECT_TRUE(alice.host.ended.back() == bob_keys.public_key);
}

TEST_F(presence_record_test, a_contact_being_left_gets_its_queued_announce_before_it_is_removed)
{
    alice.dht.run_put();
    int completions = 0;
    alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, [&] { ++completions; }, 0);
    auto request = alice.dht.puts.front();
    alice.dht.puts.pop_front();
    std::vector<char> value;
    // Builds the value, so the second announce below is queued instead of started.
    ASSERT_EQ(request.put_callback(request.context, value, 2, NetAddress()), 0);
    // The agent leaves while the value is built: our entry must still lose its routes.
    alice_sub->logout_state = 2;
    alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, nullptr, 0);
    // Ending the first put keeps the leaving contact, because a queued put is still due. That put
    // carries the leaving flags 8.
    request.done_callback(request.context, 8);
    ASSERT_EQ(alice.base.subs.count(), 1u) << "kept for the queued put";
    ASSERT_EQ(alice.dht.puts.size(), 1u);
    EXPECT_EQ(alice.dht.puts.front().flags, 8);
    alice.dht.run_put();
    // The contact is removed once the queued put ends, and the first completion runs exactly once.
    EXPECT_EQ(alice.base.subs.count(), 0u);
    EXPECT_EQ(completions, 1);
    const auto written = record_in_swarm(alice_keys, bob_keys);
    for (const auto& where : written[0].endpoint.fixed) EXPECT_TRUE(chat_endpoint::is_empty(where));
}

TEST(presence_dump_test, logs_one_line_per_device_with_relay_tokens_cut)
{
    dht_blob_entry ours;
    ours.key = {0xc6, 0x1b, 0x0b, 0x07};
    ours.dev = 0xa1;
    ours.seq = 7;
    ours.endpoint.clear();
    ours.endpoint.fixed[0] = udp::endpoint(make_address_v4("192.168.1.10"), 41000);
    ours.endpoint.fixed[2] = udp::endpoint(make_address_v4("198.51.100.1"), 41000);
    chat_endpoint::add_relay_entry(ours.endpoint.relays, udp::endpoint(make_address_v4("203.0.113.9"), 3478),
                                   std::string(22, '\xab'));
    ours.om.fill(0x2f);
    dht_blob_entry placeholder;
    // Only the device id is set; the test expects this entry to be left out of the log.
    placeholder.dev = 0x1234;

    log_capture log;
    dump({ours, placeholder}, 0xa1);
    // One coloured line per entry: key bytes and device id in hex, the local, direct and relay
    // routes, the first four bytes of `om` in hex, then seq. The 22-byte relay token shows only
    // its first two bytes followed by "..".
    EXPECT_TRUE(log.contains("\x1b[35;1m  c61b0b07 - 000000a1 local: [192.168.1.10:41000] direct: [198.51.100.1:41000] "
                             "relay: [203.0.113.9:3478-abab..] msgs: [2f2f2f2f] 7\x1b[0m"));
    EXPECT_FALSE(log.contains("ababab")) << "a token reaches the device through its relay";
    EXPECT_FALSE(log.contains("00001234")) << "placeholders are not logged";
}

TEST(merge_devices_test, takes_routes_only_from_newer_entries_and_keeps_connection_state)
{
    peer_device_map into;
    // A device known from entry 5 with a live connection 42, marked online.
    peer_device& known = into[1];
    known.record_seq = 5;
    known.connection_id = 42;
    known.offline = false;
    known.routes = direct_route(1111);
    peer_device_map learned;
    // The learned map lists device 1 again and device 2 as new, both at entry 6 with port 2222,
    // offline, with connection 99.
    for (std::uint32_t id : {1u, 2u}) {
        peer_device& device = learned[id];
        device.record_seq = 6;
        device.routes = direct_route(2222);
        device.offline = true;
        device.connection_id = 99;
    }
    // Device 1 takes the newer routes (6 > 5) but keeps its connection id and online flag. Device
    // 2 is added with connection id 0 and offline, so the learned connection id 99 is never
    // copied.
    merge_devices(into, learned);
    EXPECT_EQ(into.at(1).routes.fixed[2].port(), 2222);
    EXPECT_EQ(into.at(1).connection_id, 42u);
    EXPECT_FALSE(into.at(1).offline);
    EXPECT_EQ(into.at(2).connection_id, 0u);
    EXPECT_TRUE(into.at(2).offline);

    // With equal entry numbers (6 against 6) the merge ignores the changed routes.
    learned.at(1).routes = direct_route(3333);
    merge_devices(into, learned);
    EXPECT_EQ(into.at(1).routes.fixed[2].port(), 2222) << "the same record number changes nothing";
}

// A contact that restarted on another port: our handshake still going to its old port moves to
// the new routes as soon as a newer entry names them, and takes what waited for it along.
TEST(follow_moved_devices_test, a_handshake_to_old_routes_goes_to_the_new_ones_with_what_waited)
{
    subs_test::fake_connections connections;
    // Connections start out still dialling, and a case marks its own connection established.
    connections.all_established = false;
    std::uint8_t key_bytes[32];
    std::memset(key_bytes, 7, sizeof key_bytes);
    const public_key_t contact = public_key_t::from_bytes(key_bytes);
    chat_endpoint none;
    none.clear();

    struct Case {
        const char* name;
        bool established;
        std::int64_t learned_seq;
        unsigned short learned_port;
        bool follows;
    };
    const Case cases[] = {
        {"dialling, newer entry with new routes", false, 6, 2222, true},
        {"established connection", true, 6, 2222, false},
        {"dialling, newer entry with the same routes", false, 6, 1111, false},
        {"dialling, entry not newer", false, 5, 2222, false},
    };
    peer_device_map devices;
    peer_device_map learned;
    std::map<std::uint32_t, unsigned> dialled;
    // Each case uses its index as device id. It dials port 1111 for entry 5 with two messages
    // queued on that connection.
    for (std::uint32_t id = 0; id < std::size(cases); ++id) {
        const Case& c = cases[id];
        const unsigned connection = connections.connect(direct_route(1111), contact, 1, none);
        if (c.established) connections.established[connection] = true;
        connections.queued[connection] = {"first " + std::to_string(id), "second " + std::to_string(id)};
        peer_device& device = devices[id];
        device.record_seq = 5;
        device.connection_id = connection;
        device.routes = direct_route(1111);
        dialled[id] = connection;
        peer_device& entry = learned[id];
        entry.record_seq = c.learned_seq;
        entry.routes = direct_route(c.learned_port);
    }
    follow_moved_devices(devices, learned, &connections, contact);

    for (std::uint32_t id = 0; id < std::size(cases); ++id) {
        const Case& c = cases[id];
        const unsigned now_id = devices.at(id).connection_id;
        // A case follows exactly when its old connection was closed and the device now has another
        // connection id.
        const bool closed =
            std::find(connections.closed.begin(), connections.closed.end(), dialled[id]) != connections.closed.end();
        EXPECT_EQ(closed, c.follows) << c.name;
        EXPECT_EQ(now_id != dialled[id], c.follows) << c.name;
        if (!c.follows) continue;
        // The new connection dials the learned port 2222.
        EXPECT_EQ(connections.endpoint(now_id).fixed[2].port(), 2222) << c.name;
        std::vector<std::string> resent;
        for (const auto& sent : connections.sends)
            if (sent.id == now_id) resent.push_back(sent.bytes);
        // The messages queued on the old connection are sent again on the new one, in order. Only
        // case 0 follows, hence "first 0".
        EXPECT_EQ(resent, (std::vector<std::string>{"first 0", "second 0"})) << c.name;
    }
}

// The pair on real nodes of a simulated swarm (virtual time, no sockets): the record is
// published and read, and items the swarm serves with a bad signature or under another key
// with a higher number change nothing.
TEST(presence_record_network_test, the_pair_meets_in_a_swarm_that_also_serves_forged_records)
{
    // 40 nodes with seed 11, then 120000 ms of virtual time for the routing tables to fill.
    dht_sim::SimNetwork network({.seed = 11});
    for (int i = 0; i < 40; ++i) network.add_node();
    network.run_for(120000);

    tavlo::test::temp_dir dir;
    // The cores require a swarm, but here they use the simulated nodes assigned below.
    swarm unused;
    key_pair alice_keys, bob_keys, mallory_keys;
    pair_core alice{dir.str(), "alice", alice_keys, unused};
    pair_core bob{dir.str(), "bob", bob_keys, unused};
    alice.node = network.nodes[5]->dht;
    bob.node = network.nodes[23]->dht;
    // A side has settled when no put is outstanding and no DHT context is alive.
    const auto settled = [](pair_core& who, subscription& sub) {
        return [&] { return sub.put_state == 0 && who.host.live_contexts() == 0; };
    };

    subscription& alice_sub = alice.subscribe(bob_keys, alice_device);
    ASSERT_TRUE(network.run_until(settled(alice, alice_sub), 120000));
    subscription& bob_sub = bob.subscribe(alice_keys, bob_device);
    ASSERT_TRUE(network.run_until(settled(bob, bob_sub), 120000));
    ASSERT_EQ(bob_sub.devices.count(alice_device), 1u);
    EXPECT_EQ(bob_sub.record_seq, 1);
    alice.base.subs.announce(alice.node, nullptr, alice_sub, nullptr, 0);
    ASSERT_TRUE(network.run_until(settled(alice, alice_sub), 120000));
    ASSERT_EQ(alice_sub.devices.count(bob_device), 1u);
    // Alice read Bob's version 2, which confirms the pair met on real nodes.
    ASSERT_EQ(alice_sub.record_seq, 2);
    EXPECT_FALSE(alice_sub.record_empty);

    // Where the record is stored, every other node now serves a forgery numbered 99.
    std::string record_key;
    {
        secret_key_t shared;
        // Recomputes the record's signing key from the pair's shared box secret, used as the seed
        // for a signing key pair. Its public key is the key the record is stored under.
        ASSERT_EQ(crypto_box_beforenm(shared.data(), bob_keys.public_key.data(), alice_keys.secret_key.data()), 0);
        unsigned char pk[32], sk[64];
        crypto_sign_seed_keypair(pk, sk, shared.data());
        record_key.assign(reinterpret_cast<const char*>(pk), 32);
    }
    // Nodes hold the item under the SHA-1 of that public key, so this target finds each stored
    // copy.
    const sha1_hash target_hash = sha1_digest(record_key);
    const DhtId target = DhtId::from_bytes(target_hash.data());
    unsigned char mallory_pk[32], mallory_sk[64];
    crypto_sign_keypair(mallory_pk, mallory_sk);
    // The forged version is sealed by Mallory for Alice and numbered 99.
    const std::string sealed = seal_blob(dht_blob_write({entry_of(mallory_keys, 0x666, 99, "203.0.113.66")}),
                                         alice_keys.public_key.data(), mallory_keys.secret_key.data());
    const std::string forged_value = std::to_string(sealed.size()) + ":" + sealed;
    // The text a mutable item's signature covers: sequence 99 followed by the value.
    const std::string signed_text = "3:seqi99e1:v" + forged_value;

    struct forgery {
        const char* name;
        bool other_key;
    };
    for (const forgery& f : {forgery{"a bad signature", false}, forgery{"another key, a higher number", true}}) {
        SCOPED_TRACE(f.name);
        int stored = 0, forged = 0;
        for (auto& sim_node : network.nodes) {
            auto* entry = sim_node->dht->mutable_store().find(target);
            if (!entry) continue;
            // Nodes alternate: the 1st, 3rd and so on keep a forgery, while every second node
            // keeps Alice's item.
            if (++stored % 2 == 0) continue;
            ++forged;
            MutableData& data = entry->value;
            data.sequence = 99;
            data.value.assign(forged_value.begin(), forged_value.end());
            if (f.other_key) {
                // One forgery is validly signed but under Mallory's key. The other claims the
                // record key but has a random signature.
                std::memcpy(data.key, mallory_pk, 32);
                crypto_sign_detached(data.signature, nullptr, reinterpret_cast<const unsigned char*>(signed_text.data()),
                                     signed_text.size(), mallory_sk);
            } else {
                std::memcpy(data.key, record_key.data(), 32);
                randombytes_buf(data.signature, sizeof data.signature);
            }
        }
        ASSERT_GT(forged, 0);
        alice.base.subs.announce(alice.node, nullptr, alice_sub, nullptr, 0);
        ASSERT_TRUE(network.run_until(settled(alice, alice_sub), 120000));
        // The nodes holding a forgery refuse Alice's lower number, so her put starts over
        // and meets her own newer versions; never the forged one.
        EXPECT_LT(alice_sub.record_seq, 99);
        bool bob_listed = false;
        for (const auto& entry :
             dht_blob_read(std::string_view(reinterpret_cast<const char*>(alice_sub.record.data()), alice_sub.record.size()))) {
            EXPECT_NE(entry.dev, 0x666u);
            bob_listed |= entry.dev == bob_device;
        }
        EXPECT_TRUE(bob_listed);
        EXPECT_EQ(alice_sub.devices.size(), 1u);
        EXPECT_EQ(alice_sub.devices.count(0x666), 0u);
        EXPECT_FALSE(alice_sub.record_empty);
    }
}

// Both users restart, each on a new port, while each side's DHT node from the earlier session
// is gone but still in the other's table. Online again is when a side has the other's new
// routes, so that its handshake goes there: within 3 s of the later start.
TEST(presence_record_network_test, after_both_restart_a_side_has_the_new_routes_within_3_s)
{
    dht_sim::SimNetwork network({.seed = 13});
    dht_sim::grow(network, 10, 10, 60000);

    tavlo::test::temp_dir dir;
    swarm unused;
    key_pair alice_keys, bob_keys;
    pair_core alice{dir.str(), "alice", alice_keys, unused};
    pair_core bob{dir.str(), "bob", bob_keys, unused};
    dht_sim::SimNode& alice_before = *network.nodes[3];
    dht_sim::SimNode& bob_before = *network.nodes[7];
    alice.node = alice_before.dht;
    bob.node = bob_before.dht;
    const auto settled = [](pair_core& who, subscription& sub) {
        return [&] { return sub.put_state == 0 && who.host.live_contexts() == 0; };
    };
    subscription& alice_sub = alice.subscribe(bob_keys, alice_device);
    ASSERT_TRUE(network.run_until(settled(alice, alice_sub), 120000));
    subscription& bob_sub = bob.subscribe(alice_keys, bob_device);
    ASSERT_TRUE(network.run_until(settled(bob, bob_sub), 120000));
    alice.base.subs.announce(alice.node, nullptr, alice_sub, nullptr, 0);
    ASSERT_TRUE(network.run_until(settled(alice, alice_sub), 120000));
    ASSERT_EQ(alice_sub.devices.count(bob_device), 1u);
    ASSERT_EQ(bob_sub.devices.count(alice_device), 1u);

    // Both quit; each comes back with a node on a new port that still lists the other's old one.
    network.take_offline(alice_before);
    network.take_offline(bob_before);
    dht_sim::SimNode& alice_after = network.add_node();
    dht_sim::SimNode& bob_after = network.add_node();
    network.run_for(10000);
    // Each new node is told of the other side's old node, which is gone, so lookups still meet a
    // dead peer.
    alice_after.dht->update_node(DhtNodeAddress{bob_before.dht->own_id(), bob_before.address}, true, 20);
    bob_after.dht->update_node(DhtNodeAddress{alice_before.dht->own_id(), alice_before.address}, true, 20);
    alice.node = alice_after.dht;
    bob.node = bob_after.dht;
    constexpr unsigned short alice_port = 42001;
    constexpr unsigned short bob_port = 42002;
    // New external ports, so a side has the new routes only once it reads an entry carrying them.
    alice.host.external = udp::endpoint(make_address_v4("198.51.100.1"), alice_port);
    bob.host.external = udp::endpoint(make_address_v4("198.51.100.2"), bob_port);

    // One DHT round trip in this run, for scale.
    std::uint64_t ping_sent = network.now(), ping_answered = 0;
    // Measures one ping round trip on the new node, only to print it beside the result.
    alice_after.dht->set_ping_reply_callback(
        [&](uint64_t*, bool answered, const NetAddress&) { if (answered) ping_answered = network.now(); });
    alice_after.dht->ping_node(network.nodes[1]->address, 0);
    ASSERT_TRUE(network.run_until([&] { return ping_answered != 0; }, 10000));
    const std::uint64_t round_trip = ping_answered - ping_sent;

    // True once the device is known with its direct route (slot 2) on the new port.
    const auto has_new_routes = [](const subscription& sub, std::uint32_t device, unsigned short port) {
        const auto found = sub.devices.find(device);
        return found != sub.devices.end() && found->second.routes.fixed[2].port() == port;
    };
    alice.base.subs.announce(alice.node, nullptr, alice_sub, nullptr, 0);
    // Bob starts 300 ms after Alice, and the time to be online again is measured from his start.
    network.run_for(300);
    const std::uint64_t later_start = network.now();
    bob.base.subs.announce(bob.node, nullptr, bob_sub, nullptr, 0);
    // Either side reading the other's new routes is enough for the pair to be online again.
    const bool online = network.run_until(
        [&] { return has_new_routes(bob_sub, alice_device, alice_port) || has_new_routes(alice_sub, bob_device, bob_port); },
        60000);
    const std::uint64_t online_ms = network.now() - later_start;
    // Both sides must settle before the test ends, so no DHT context outlives the cores.
    ASSERT_TRUE(network.run_until([&] { return settled(alice, alice_sub)() && settled(bob, bob_sub)(); }, 60000));
    std::printf("online again %llu ms after the later start (one DHT round trip: %llu ms)\n",
                static_cast<unsigned long long>(online_ms), static_cast<unsigned long long>(round_trip));
    EXPECT_TRUE(online);
    // Within 3000 ms of virtual time after the later start.
    EXPECT_LT(online_ms, 3000u);
}

}  // namespace
