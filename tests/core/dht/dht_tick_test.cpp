/*
 * Tests DhtImpl behaviour that time drives, on a manual clock: byte and query quotas refilled by
 * ticks, request timeouts, bootstrap retries with growing waits, saving and loading state through
 * callbacks, node-id changes after an external address election, the ready flag, and a put with no
 * nodes. Each test builds a NodeFixture on a CapturingSocket, feeds hand-encoded KRPC packets
 * through handle_packet, and moves time one second at a time with tick(). Answers are detected by
 * counting captured datagrams rather than by reading a network.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/bencoding/benc_entity.h"
#include "core/dht/bep42.h"
#include "core/dht/external_address_voter.h"
#include "core/settings/hashed_file.h"
#include "dht_test_util.h"
#include "support/temp_dir.h"

namespace {

using namespace dht_test;

// All bytes are 0x5a except the first, which steps by 8: i = 0 gives 3 and i = 1 gives 11. This
// stays within a byte for i up to 31.
DhtId numbered_id(int i)
{
    unsigned char b[20];
    std::memset(b, 0x5a, 20);
    b[0] = static_cast<unsigned char>(i * 8 + 3);
    return DhtId::from_bytes(b);
}

void add_good_nodes(DhtImpl* node, int count)
{
    for (int i = 0; i < count; ++i) {
        const std::string a = "127.0.10." + std::to_string(i + 1) + ":7000";
        // Inserted straight into the routing table, with no packet exchanged.
        node->update_node(DhtNodeAddress{numbered_id(i), addr(a.c_str())}, true, 50);
    }
}

// Moves the clock before each tick, so every tick sees exactly one more second. tick(fx, 3) runs
// ticks at +1, +2 and +3 s.
void tick(NodeFixture& fx, int seconds)
{
    for (int i = 0; i < seconds; ++i) {
        fx.clock.advance_seconds(1);
        fx.node->tick();
    }
}

TEST(DhtQuota, EnableSetsRateWithAFloor)
{
    CapturingSocket socket;
    NodeFixture fx(&socket);
    struct Case {
        int rate, expected;
    } cases[] = {{500, 1024}, {0, 0}, {8000, 8000}, {1024, 1024}};
    for (const Case& c : cases) {
        fx.node->enable(true, c.rate);
        EXPECT_EQ(fx.node->rate_limit(), c.expected) << c.rate;
        // The per-tick query allowance stays at 5 whatever the byte rate is.
        EXPECT_EQ(fx.node->queries_per_tick(), 5);
    }
    // Unlike enable, set_rate applies no floor, so 500 stays 500.
    fx.node->set_rate(500);
    EXPECT_EQ(fx.node->rate_limit(), 500);
    // Enabling an enabled node leaves bootstrap and suspension alone.
    fx.node->suspend_queries();
    tick(fx, 1);
    // Records the bootstrap countdown after one tick so the next enable can be shown not to
    // restart it.
    const int countdown = fx.node->bootstrap_state();
    EXPECT_TRUE(fx.node->enable(true, 8000));
    EXPECT_EQ(fx.node->bootstrap_state(), countdown);
    EXPECT_TRUE(fx.node->queries_suspended());
}

TEST(DhtQuota, ByteQuotaIsBoundedAndGatesAnswers)
{
    CapturingSocket socket;
    NodeFixture fx(&socket);
    // With queries suspended, the quota values checked below follow the ticks and the answers
    // alone.
    fx.node->suspend_queries();
    fx.node->enable(true, 8000);
    tick(fx, 1);
    EXPECT_EQ(fx.node->byte_quota(), 8000);
    tick(fx, 3);
    // Each tick adds 8000 but the quota is capped at three seconds' worth. 8000 + 3 × 8000 would
    // be 32000, so it stops at 24000 and stays there through five more ticks.
    EXPECT_EQ(fx.node->byte_quota(), 24000);
    tick(fx, 5);
    EXPECT_EQ(fx.node->byte_quota(), 24000);

    // Answers spend the quota; below zero queries are refused until a tick refills it.
    const std::string ping = query("ping", "2:id20:" + id_of('p'), "aa");
    // Many hosts, each on a /24 of its own, so that no single source's share is what stops the
    // answers.
    int source = 0;
    auto ask = [&] {
        const size_t before = socket.sent.size();
        const std::string from = "7.0." + std::to_string(1 + source++ % 250) + ".1:5000";
        fx.node->handle_packet(nullptr, reinterpret_cast<const unsigned char*>(ping.data()), ping.size(), addr(from.c_str()));
        // An answer shows up as one more captured datagram. A refused query sends nothing.
        return socket.sent.size() > before;
    };
    int answered = 0;
    while (ask()) ++answered;
    // From 24000 bytes, more than 240 answers must go out, which holds only if each answer costs
    // under 100 bytes.
    EXPECT_GT(answered, 24000 / 100);
    // The answer that crosses zero is still sent, which leaves the quota negative.
    EXPECT_LT(fx.node->byte_quota(), 0);
    // The no-quota statistic counts once, for the refusal that ended the loop.
    EXPECT_EQ(fx.node->statistic(kDhtStatNoQuota).count, 1u);
    for (int i = 0; i < 300; ++i) ask();  // a burst far beyond the rate
    tick(fx, 1);
    // The burst of refusals leaves only bounded debt, so one tick restores enough quota for the
    // next ping to be answered.
    EXPECT_GE(fx.node->byte_quota(), -8000);
    EXPECT_TRUE(ask());

    // Rate 0 turns the byte limit off. The quota then stays at 0 across ticks and answers are not
    // refused.
    fx.node->enable(true, 0);
    for (int i = 0; i < 5; ++i) tick(fx, 1);
    EXPECT_EQ(fx.node->byte_quota(), 0);
    EXPECT_TRUE(ask()) << "no rate limit, no refusal";

    // The query quota is a separate counter of five. Each consume takes one, and the sixth is
    // refused.
    EXPECT_EQ(fx.node->query_quota(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(fx.node->consume_query_quota());
    EXPECT_FALSE(fx.node->consume_query_quota());
}

// A node answers from the moment it is switched on, not only after its first tick: peers
// that asked in that first second would not ask again.
TEST(DhtQuota, SwitchingOnGivesOneSecondOfQuota)
{
    CapturingSocket socket;
    NodeFixture fx(&socket);
    fx.node->suspend_queries();
    for (const int rate : {8000, 1024}) {
        // Disabling first makes the following enable a real switch-on, which seeds the quota at
        // once rather than at the first tick.
        fx.node->enable(false, 0);
        fx.node->enable(true, rate);
        EXPECT_EQ(fx.node->byte_quota(), rate);
        socket.sent.clear();
        for (int i = 0; i < 20; ++i) {
            // Each ping has its own id and comes from its own /24 (7.20.(i+1).1), so neither a
            // repeated id nor one busy source limits the answers.
            const std::string ping = "d1:ad2:id20:" + id_of(char('A' + i)) + "e1:q4:ping1:t4:abcd1:v4:" +
                                     std::string("ct\x00\x01", 4) + "1:y1:qe";
            const std::string from = "7.20." + std::to_string(i + 1) + ".1:6000";
            fx.node->handle_packet(nullptr, reinterpret_cast<const unsigned char*>(ping.data()), ping.size(),
                                   addr(from.c_str()));
        }
        // Answers go out while the quota is not below 0: 20 at 8000 B/s, as many as fit at 1024.
        ASSERT_FALSE(socket.sent.empty()) << rate;
        const int reply = int(socket.sent.front().data.size());
        // Every pong has the same size, and the one that takes the quota below zero is still sent.
        // With a 100-byte reply at 1024 B/s that gives 1024 / 100 + 1 = 11 answers; at 8000 all 20
        // fit.
        EXPECT_EQ(int(socket.sent.size()), std::min(20, rate / reply + 1)) << rate;
    }
}

TEST(DhtTick, RequestsTurnSlowThenLost)
{
    CapturingSocket socket;
    NodeFixture fx(&socket);
    tick(fx, 1);  // nothing to bootstrap from; the test looks at one request of its own
    socket.sent.clear();
    std::vector<bool> answers;
    // Records whether each ping was answered, and a request that times out reports false.
    fx.node->set_ping_reply_callback([&](uint64_t*, bool answered, const NetAddress&) { answers.push_back(answered); });
    const size_t before = fx.node->outstanding_requests();
    fx.node->ping_node(addr("127.0.11.1:7000"), 0);
    EXPECT_EQ(fx.node->outstanding_requests(), before + 1);
    // One millisecond short of 4 s, the request is still pending and the callback stays silent.
    fx.clock.advance_ms(3999);
    fx.node->tick();
    EXPECT_TRUE(answers.empty()) << "slow is not an answer";
    fx.clock.advance_ms(1);
    // At exactly 4000 ms the request is lost: the callback reports false and the request leaves
    // the outstanding count.
    fx.node->tick();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0]);
    EXPECT_EQ(fx.node->outstanding_requests(), 0u);
}

TEST(DhtTick, BootstrapRetriesDoubleUntilEightNodes)
{
    CapturingSocket socket;
    NodeFixture fx(&socket);
    fx.node->add_bootstrap_node(addr("127.0.12.1:6881"));
    // Seven good nodes, one short of the eight that end bootstrapping. fx8 below gets eight.
    add_good_nodes(fx.node, 7);
    tick(fx, 1);
    EXPECT_FALSE(socket.sent.empty()) << "the start nodes were asked";
    // A countdown of 0 while a lookup runs means the node is waiting on that lookup rather than
    // timing a retry.
    EXPECT_EQ(fx.node->bootstrap_state(), 0) << "waits for its lookup";
    // Nobody answers: the lookup ends once its queries are lost.
    int waited = 0;
    while (fx.node->has_active_lookups() && waited < 60) tick(fx, 1), ++waited;
    // The tick that lost the last query already counted one second of the wait.
    EXPECT_EQ(fx.node->bootstrap_state(), 15 - 1);
    // The first retry wait is 15 s. The tick that ended the lookup plus these 14 ticks use it up,
    // and the retry lookup begins.
    tick(fx, 14);
    EXPECT_TRUE(fx.node->has_active_lookups()) << "the retry started";
    while (fx.node->has_active_lookups() && waited < 120) tick(fx, 1), ++waited;
    // The second wait doubles to 30 s, again seen one tick in.
    EXPECT_EQ(fx.node->bootstrap_state(), 30 - 1);

    CapturingSocket socket8;
    NodeFixture fx8(&socket8);
    add_good_nodes(fx8.node, 8);
    tick(fx8, 1);
    while (fx8.node->has_active_lookups() && waited < 200) tick(fx8, 1), ++waited;
    // With eight nodes the bootstrap lookup ends the process, and the state becomes -2 instead of
    // scheduling a retry.
    EXPECT_EQ(fx8.node->bootstrap_state(), -2);
}

TEST(DhtState, RoundTripThroughTheHashedFile)
{
    tavlo::test::temp_dir dir;
    const std::string path = (dir.path() / "dht.dat").string();
    // The node hands over bencoded bytes. They are parsed back and stored through the hashed file,
    // so a save that does not parse fails the test here.
    auto save = [&](const unsigned char* b, size_t n) {
        BencEntity e;
        ASSERT_TRUE(BencEntity::parse_whole(b, n, e));
        write_hashed_file(e, path);
    };
    // A missing or unreadable file leaves e untouched, so the first node starts with no saved
    // state.
    auto load = [&](BencEntity& e) {
        try {
            read_hashed_file(e, path);
        } catch (const std::exception&) {
        }
    };
    ExternalAddressVoter voter(sha1_callback);
    voter.add_vote(addr("80.1.2.3:4000"), addr("90.0.0.1:1"), 60);
    CapturingSocket socket;
    std::string first_id;
    {
        NodeFixture a(&socket, &voter, 1, load, save);
        add_good_nodes(a.node, 6);
        first_id = a.own_id();
        EXPECT_TRUE(bep42_check_node_id(addr("80.1.2.3"), a.node->own_id_bytes()));
        // shutdown runs the save callback and leaves the node disabled.
        a.node->shutdown();
        EXPECT_FALSE(a.node->is_enabled());
    }
    ExternalAddressVoter fresh_voter(sha1_callback);
    // The second node uses another seed and an empty voter, so a matching id can only come from
    // the saved file.
    NodeFixture b(&socket, &fresh_voter, 2, load, save);
    EXPECT_EQ(b.own_id(), first_id);
    EXPECT_EQ(b.node->node_count(), 6);
    EXPECT_EQ(b.node->smallest_span_reached(), 155);
    NetAddress external;
    EXPECT_FALSE(fresh_voter.external_address(&external)) << "one remembered vote is not trusted by itself";
}

TEST(DhtState, StaleOrMalformedStateGivesNoNodes)
{
    CapturingSocket socket;
    // A fixed current time in seconds. Each case writes its age field as now minus its age.
    const int64_t now = 1800000000;
    // One compact node entry: a 20-byte id followed by the 6-byte compact address, 26 bytes in
    // all. The 25- and 27-byte cases break that length.
    const std::string one_node = std::string(20, '\x33') + compact(addr("127.0.13.1:7000"));
    struct Case {
        const char* what;
        int64_t age;
        std::string nodes;
        int expected_nodes;
        // When set, this text is written verbatim as the age instead of now - age. The last case
        // uses it for the 64-bit minimum.
        const char* age_text = nullptr;
    } cases[] = {
        {"a day old", 86400, one_node, 0},
        {"just under a day", 86399, one_node, 1},
        {"from the future", -5, one_node, 0},
        {"25 bytes", 10, one_node.substr(0, 25), 0},
        {"27 bytes", 10, one_node + "x", 0},
        {"age at the 64-bit limit", 0, one_node, 0, "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        auto load = [&](BencEntity& e) {
            const std::string age = c.age_text ? c.age_text : std::to_string(now - c.age);
            // Keys appear in sorted order, as bencoding requires: age, id, nodes, table_depth.
            const std::string text = "d3:agei" + age + "e2:id20:" + std::string(20, '\x44') +
                                     "5:nodes" + str(c.nodes) + "11:table_depthi12ee";
            ASSERT_TRUE(BencEntity::parse_whole(text.data(), text.size(), e));
        };
        NodeFixture fx(&socket, nullptr, 1, load);
        // Only a fresh, well-formed entry is loaded. An age of a day or more, an age in the
        // future, a nodes string of the wrong length, or an extreme age each give zero nodes.
        EXPECT_EQ(fx.node->node_count(), c.expected_nodes) << c.what;
        EXPECT_EQ(fx.own_id(), std::string(20, '\x44')) << c.what;
        // The saved id and depth are used even when the node entries are rejected.
        EXPECT_EQ(fx.node->smallest_span_reached(), 148) << c.what;
    }
}

TEST(DhtState, EmptyTableSavesDepthZero)
{
    CapturingSocket socket;
    std::string saved;
    NodeFixture fx(&socket, nullptr, 1, nullptr,
                   [&](const unsigned char* b, size_t n) { saved.assign(reinterpret_cast<const char*>(b), n); });
    fx.node->shutdown();
    // An empty table saves an empty nodes string and a depth of 0.
    EXPECT_NE(saved.find("5:nodes0:11:table_depthi0ee"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("2:ip"), std::string::npos) << "no voter, no ip";
}

TEST(DhtExternalAddress, ElectionChangesTheNodeIdOnce)
{
    ExternalAddressVoter voter(sha1_callback);
    CapturingSocket socket;
    NodeFixture fx(&socket, &voter);
    const NetAddress external = addr("80.1.2.3:4000");
    // Sends a real ping so the reply can carry its transaction id, which is the 4 bytes after
    // "1:t4:" in the captured query. It then answers with an ip field that reports external as the
    // node's address.
    auto ping_reply = [&](const char* node, char idbyte) {
        fx.node->ping_node(addr(node), 0);
        const std::string d = socket.sent.back().data;
        const std::string tid = d.substr(d.find("1:t4:") + 5, 4);
        const std::string reply =
            "d2:ip6:" + compact(external) + "1:rd2:id20:" + std::string(20, idbyte) + "e1:t4:" + tid + "1:y1:re";
        fx.node->handle_packet(nullptr, reinterpret_cast<const unsigned char*>(reply.data()), reply.size(), addr(node));
    };
    const std::string before = fx.own_id();
    ping_reply("5.5.5.1:6881", 'a');
    EXPECT_EQ(fx.own_id(), before) << "one node's word is not enough";

    // With this weight already counted, the next reply's report completes an election.
    voter.add_vote(external, addr("90.0.0.1:1"), 50);  // the relay's report
    ping_reply("5.5.5.2:6881", 'b');
    const std::string after = fx.own_id();
    EXPECT_NE(after, before);
    // After the election the node id is a valid BEP 42 id for the elected address.
    EXPECT_TRUE(bep42_check_node_id(external, fx.node->own_id_bytes()));
    // Reporters from other /24s keep confirming the same address.
    ping_reply("5.5.6.3:6881", 'c');
    ping_reply("5.5.7.4:6881", 'd');
    EXPECT_EQ(fx.own_id(), after) << "the same address does not change the id again";
    EXPECT_TRUE(fx.node->is_enabled());
}

}  // namespace

namespace {

using namespace dht_test;

TEST(DhtOperations, TargetsAndTheReadyFlag)
{
    CapturingSocket socket;
    NodeFixture fx(&socket);
    // An immutable put's target is the SHA-1 of the bencoded value, so for "abc" it is
    // sha1("3:abc").
    const DhtTarget target = fx.node->immutable_put(reinterpret_cast<const unsigned char*>("abc"), 3, nullptr, nullptr);
    EXPECT_EQ(bytes(target.data(), 20), sha1("3:abc"));

    // Ready needs a bootstrapped table of 32 nodes and a quarter tick since the last vote or announce.
    for (int i = 0; i < 40; ++i) {
        unsigned char id[20];
        // The bytes vary with both i and k, which gives 40 different ids spread across the id
        // space.
        for (int k = 0; k < 20; ++k) id[k] = static_cast<unsigned char>(i * 53 + k * 7 + 1);
        const std::string a = "127.0.20." + std::to_string(i + 1) + ":7000";
        fx.node->update_node(DhtNodeAddress{DhtId::from_bytes(id), addr(a.c_str())}, true, 30);
    }
    ASSERT_GE(fx.node->node_count(), 32);
    // The bootstrap lookup ends when its unanswered queries are lost.
    tick(fx, 4);
    // Allows up to 80 more seconds for the bootstrap lookup's unanswered queries to be lost.
    for (int i = 0; i < 20 && fx.node->has_active_lookups(); ++i) tick(fx, 4);
    tick(fx, 4);
    EXPECT_TRUE(fx.node->is_ready());
    // static because the callback is a captureless lambda converted to a function pointer, which
    // cannot capture a local variable.
    static int peers_calls = 0;
    fx.node->announce(reinterpret_cast<const unsigned char*>(id_of('h').data()),
                      [](void*, const unsigned char*, const unsigned char*, unsigned count) {
                          EXPECT_EQ(count, 0u);
                          ++peers_calls;
                      },
                      nullptr, nullptr, nullptr, 0);
    // Starting an announce clears readiness.
    EXPECT_FALSE(fx.node->is_ready());
    tick(fx, 3);
    EXPECT_FALSE(fx.node->is_ready());
    tick(fx, 1);
    // Readiness comes back after 4 s, not after 3.
    EXPECT_TRUE(fx.node->is_ready());
    for (int i = 0; i < 60 && fx.node->has_active_lookups(); ++i) tick(fx, 1);
    // The peers callback fires once, with zero peers, when the announce lookup ends.
    EXPECT_EQ(peers_calls, 1) << "the announce ends with no peers";
}

TEST(DhtOperations, PutWithNoKnownNodeCompletesAtOnce)
{
    CapturingSocket socket;
    NodeFixture fx(&socket);
    unsigned char pk[32], sk[64];
    crypto_sign_keypair(pk, sk);
    // static for the same reason as in the previous test: the callbacks are captureless lambdas
    // used as function pointers.
    static int done = 0;
    static int put_called = 0;
    fx.node->put(pk, sk,
                 [](void*, std::vector<char>&, int64_t, const NetAddress&) {
                     ++put_called;
                     return 0;
                 },
                 [](void* context, int stored) {
                     EXPECT_EQ(context, reinterpret_cast<void*>(0x1234));
                     EXPECT_EQ(stored, 0);
                     ++done;
                 },
                 nullptr, reinterpret_cast<void*>(0x1234), kDhtFlagCompareAndSwap, 0);
    // With no nodes known, done fires inside put itself with zero stored, and the value-building
    // callback is never asked for a value.
    EXPECT_EQ(done, 1);
    EXPECT_EQ(put_called, 0);
}

}  // namespace
