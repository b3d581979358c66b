/*
 * Drives one node's routing table through the RoutingTest fixture: ids are built byte by byte,
 * nodes enter through update_node, and every datagram the node sends is caught by a capturing
 * socket, so a test can read the transaction id of the last query and feed a hand-made reply back
 * through handle_packet. The tests cover admission and replacement by round-trip time, bucket
 * splits, failure limits, routers, one entry per public address, which reply nodes are learnt,
 * refresh rounds, id rebuilds, read-only and malformed senders, the log dumps and reflected
 * queries. Each test gets a fresh fixture; the socket member comes before the fixture that sends
 * through it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dht_test_util.h"

namespace {

using namespace dht_test;

class RoutingTest : public ::testing::Test {
protected:
    RoutingTest() : fx(&socket) {}

    // An id whose top byte is `top` and whose other bytes are `fill`.
    static DhtId make_id(unsigned char top, unsigned char fill, unsigned char last = 0)
    {
        unsigned char b[20];
        std::memset(b, fill, 20);
        b[0] = top;
        // The last byte is set apart from fill, so two ids can differ only at their end.
        b[19] = last;
        return DhtId::from_bytes(b);
    }
    unsigned char own_top() const { return fx.node->own_id_bytes()[0]; }
    // A top byte in another of the 32 initial buckets than the own id.
    unsigned char foreign_top() const { return static_cast<unsigned char>(own_top() ^ 0x80); }

    // update_node returns null when the node is refused, which tests use to check admission;
    // answered and rtt say whether the node has replied and how fast.
    DhtNode* add(const DhtId& id, const char* address, bool answered = true, int rtt = 100)
    {
        return fx.node->update_node(DhtNodeAddress{id, addr(address)}, answered, rtt);
    }
    const DhtBucket& bucket_of(const DhtId& id) const { return *fx.node->buckets()[fx.node->bucket_of(id)]; }
    // Walks the list from head through next, so the ids come in list order.
    static std::vector<DhtId> ids_of(const DhtNodeList& list)
    {
        std::vector<DhtId> out;
        for (const DhtNode* n = list.head; n != nullptr; n = n->next) out.push_back(n->id);
        return out;
    }

    // The transaction id of the last query the node sent.
    std::string last_transaction()
    {
        // Takes the four bytes after the t key of the newest datagram sent, so it relies on 4-byte
        // transaction ids.
        const std::string d = socket.sent.back().data;
        const size_t at = d.find("1:t4:");
        return d.substr(at + 5, 4);
    }
    bool deliver(const std::string& datagram, const char* from)
    {
        return fx.node->handle_packet(nullptr, reinterpret_cast<const unsigned char*>(datagram.data()),
                                      datagram.size(), addr(from));
    }

    CapturingSocket socket;
    NodeFixture fx;
};

TEST_F(RoutingTest, FullBucketTakesAFasterNodeOfTheSameGroupOnly)
{
    const unsigned char top = foreign_top() & 0xf8;  // group 0 of its bucket
    // Eight nodes fill the bucket's main list, all at 100 ms except the fourth at 300 ms.
    for (int i = 0; i < 8; ++i) {
        const std::string a = "127.0.2." + std::to_string(i + 1) + ":7000";
        ASSERT_NE(add(make_id(top, uint8_t(i + 1)), a.c_str(), true, i == 3 ? 300 : 100), nullptr);
    }
    const DhtId slow = make_id(top, 4);
    const DhtId newcomer = make_id(top, 0x77);
    // A newcomer takes a full bucket's place only at no more than half the slow node's round trip:
    // 151 ms fails and goes to the replacements, 150 ms below passes.
    add(newcomer, "127.0.3.1:7000", true, 151);
    std::vector<DhtId> main = ids_of(bucket_of(slow).main);
    EXPECT_NE(std::find(main.begin(), main.end(), slow), main.end()) << "151 ms is not half of 300 ms";
    EXPECT_EQ(bucket_of(newcomer).replacements.count, 1);

    const DhtId faster = make_id(top, 0x78);
    // The 150 ms node replaces the slow one, which joins the 151 ms node among the replacements,
    // so the table counts 8 + 2 nodes.
    EXPECT_NE(add(faster, "127.0.3.2:7000", true, 150), nullptr);
    main = ids_of(bucket_of(slow).main);
    EXPECT_EQ(std::find(main.begin(), main.end(), slow), main.end());
    EXPECT_NE(std::find(main.begin(), main.end(), faster), main.end());
    EXPECT_EQ(main.size(), 8u);
    EXPECT_EQ(fx.node->node_count(), 10) << "the displaced good node moved to the replacements";
}

TEST_F(RoutingTest, OwnBucketSplitsKeepingOrder)
{
    const unsigned char* own = fx.node->own_id_bytes();
    const unsigned char base = own[0] & 0xf8;  // same top five bits as the own id
    std::vector<DhtId> with_bit, without_bit;
    for (int i = 0; i < 9; ++i) {
        // Nine ids share the own id's top five bits and vary bits 0x04 and 0x01 of the top byte;
        // nine nodes overflow the 8-node bucket, so it splits.
        const unsigned char top = static_cast<unsigned char>(base | (i % 2 ? 0x04 : 0x00) | (i % 4 < 2 ? 0 : 1));
        const DhtId id = make_id(top, uint8_t(0x10 + i));
        (id.bit(154) ? with_bit : without_bit).push_back(id);
        const std::string a = "127.0.4." + std::to_string(i + 1) + ":7000";
        ASSERT_NE(add(id, a.c_str()), nullptr);
    }
    EXPECT_GT(fx.node->buckets().size(), 32u);
    EXPECT_EQ(fx.node->node_count(), 9);
    // Each half's main list keeps its ids in the order they were added.
    for (const std::vector<DhtId>* group : {&with_bit, &without_bit}) {
        const DhtBucket& b = bucket_of(group->front());
        EXPECT_EQ(ids_of(b.main), *group);
    }
}

TEST_F(RoutingTest, FailureLimitsDependOnWhetherTheNodeEverAnswered)
{
    const unsigned char top = foreign_top();
    const DhtNodeAddress unknown{make_id(top, 1), addr("127.0.5.1:7000")};
    const DhtNodeAddress measured{make_id(top, 2), addr("127.0.5.2:7000")};
    // A node that never answered, with an unknown round trip, is dropped on its second failure;
    // one that answered at 80 ms survives nine failures and goes on the tenth.
    fx.node->update_node(unknown, false, kDhtUnknownRtt);
    fx.node->update_node(measured, true, 80);
    fx.node->on_node_failure(unknown, false);
    EXPECT_EQ(fx.node->node_count(), 2);
    fx.node->on_node_failure(unknown, false);
    EXPECT_EQ(fx.node->node_count(), 1);
    for (int i = 0; i < 9; ++i) fx.node->on_node_failure(measured, false);
    EXPECT_EQ(fx.node->node_count(), 1);
    fx.node->on_node_failure(measured, false);
    EXPECT_EQ(fx.node->node_count(), 0);

    // With a replacement waiting, the first failure hands the place over.
    const unsigned char full = static_cast<unsigned char>(top & 0xf8);
    // Nine answered nodes in one group: eight fill the main list and the ninth waits as a
    // replacement.
    for (int i = 0; i < 9; ++i) {
        const std::string a = "127.0.6." + std::to_string(i + 1) + ":7000";
        add(make_id(full, uint8_t(i + 1)), a.c_str(), true, 100);
    }
    const DhtNodeAddress first{make_id(full, 1), addr("127.0.6.1:7000")};
    EXPECT_EQ(bucket_of(first.id).replacements.count, 1);
    // With a replacement waiting, a main node is removed on its first failure and the replacement
    // takes its place, leaving 8 main nodes and 0 replacements.
    fx.node->on_node_failure(first, false);
    EXPECT_EQ(bucket_of(first.id).main.count, 8);
    EXPECT_EQ(bucket_of(first.id).replacements.count, 0);
    EXPECT_EQ(fx.node->node_count(), 8);
}

TEST_F(RoutingTest, RoutersNeverEnterTheTableAndSeedEmptyLookups)
{
    fx.node->add_bootstrap_node(addr("127.0.9.1:6881"));
    fx.node->add_bootstrap_node(addr("127.0.9.2:6881"));
    // A node at a router's IP is refused even on another port.
    EXPECT_EQ(add(make_id(foreign_top(), 1), "127.0.9.1:9999"), nullptr);
    const DhtId target = make_id(0x42, 0x42);
    std::vector<DhtNodeAddress> start;
    // With the table empty the start nodes fall back to the two routers, in the order they were
    // added, each given the target as its id.
    fx.node->pick_start_nodes(target, start, 32, true);
    ASSERT_EQ(start.size(), 2u);
    for (const DhtNodeAddress& n : start) {
        for (int w = 0; w < 4; ++w) EXPECT_EQ(n.id.w[w], target.w[w]);
    }
    EXPECT_EQ(start[0].address.to_string(), "127.0.9.1:6881");
}

TEST_F(RoutingTest, OneEntryPerPublicAddress)
{
    // Public addresses allow one entry per IP across ports and buckets, a known node refreshes its
    // own entry, and loopback addresses may repeat, giving 3 nodes.
    EXPECT_NE(add(make_id(foreign_top(), 1), "5.6.7.8:1000"), nullptr);
    EXPECT_EQ(add(make_id(foreign_top(), 2), "5.6.7.8:1001"), nullptr);
    EXPECT_EQ(add(make_id(own_top() ^ 0x40, 3), "5.6.7.8:1000"), nullptr);
    EXPECT_NE(add(make_id(foreign_top(), 1), "5.6.7.8:1000"), nullptr) << "the same node refreshes";
    EXPECT_NE(add(make_id(foreign_top(), 4), "127.0.0.7:1000"), nullptr);
    EXPECT_NE(add(make_id(foreign_top(), 5), "127.0.0.7:1001"), nullptr) << "local addresses may repeat";
    EXPECT_EQ(fx.node->node_count(), 3);
}

TEST_F(RoutingTest, RefreshAnswersTeachOnlyWellFormedAndPublicNodes)
{
    const unsigned char replier_id = foreign_top();
    const NetAddress replier = addr("5.6.7.8:6881");
    auto answer_with_nodes = [&](const std::string& nodes) {
        // Each ping carries the user value 7, which comes back through the ping reply callback.
        fx.node->ping_node(replier, 7);
        const std::string tid = last_transaction();
        const std::string reply =
            "d1:rd2:id20:" + std::string(20, char(replier_id)) + "5:nodes" + str(nodes) + "e1:t4:" + tid + "1:y1:re";
        EXPECT_TRUE(deliver(reply, "5.6.7.8:6881"));
    };
    auto entry = [](unsigned char idbyte, const char* a) { return std::string(20, char(idbyte)) + compact(addr(a)); };
    std::vector<std::pair<bool, NetAddress>> pings;
    fx.node->set_ping_reply_callback([&](uint64_t* user, bool answered, const NetAddress& from) {
        EXPECT_EQ(*user, 7u);
        pings.push_back({answered, from});
    });

    // A 27-byte nodes string is not a multiple of 26, so no entry is taken from it.
    answer_with_nodes(entry(0x21, "9.9.9.9:1") + "x");  // 27 bytes
    EXPECT_EQ(fx.node->node_count(), 1) << "only the replier";
    answer_with_nodes(entry(0x22, "9.9.9.9:1") + entry(0x23, "10.0.0.1:1") + entry(0x24, "127.0.0.1:1") +
                      entry(0x25, "224.0.0.1:1") + entry(0x26, "9.9.9.10:0"));
    EXPECT_EQ(fx.node->node_count(), 2) << "private, loopback, multicast and port 0 are ignored";
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_TRUE(pings[0].first);
    EXPECT_TRUE(pings[0].second.equals(replier));

    // A reply from another address does not match; the request keeps waiting.
    fx.node->ping_node(replier, 7);
    const std::string tid = last_transaction();
    // The right transaction from another IP is refused and counted under the wrong-address
    // statistic.
    EXPECT_FALSE(deliver("d1:rd2:id20:" + std::string(20, 'q') + "e1:t4:" + tid + "1:y1:re", "5.6.7.9:6881"));
    EXPECT_EQ(fx.node->statistic(kDhtStatWrongAddress).count, 1u);
    // From the right address on another port it is accepted, under the queried port.
    EXPECT_TRUE(deliver("d1:rd2:id20:" + std::string(20, char(replier_id)) + "e1:t4:" + tid + "1:y1:re",
                        "5.6.7.8:9999"));
    EXPECT_EQ(pings.back().second.port, 6881);
}

// A round refreshes several buckets at once. While the table is small (a node's first
// minutes, a small network) it must not ask one node again and again within the round: each
// extra query only wakes that node, and the first answer already refreshed it.
TEST_F(RoutingTest, ARefreshRoundAsksEachNodeAtMostOnce)
{
    struct Case {
        int nodes;
        int round;
        std::size_t queries;  // in the round
    };
    // Each case gives the node count, the refresh_bucket calls per round and the queries expected;
    // the nodes get distinct top bytes, and with 8 nodes six calls send six queries, each to a
    // different node.
    for (const Case c : {Case{1, 6, 1}, Case{2, 6, 2}, Case{5, 6, 5}, Case{8, 6, 6}}) {
        SCOPED_TRACE(std::to_string(c.nodes) + " nodes, a round of " + std::to_string(c.round));
        CapturingSocket sent;
        NodeFixture node(&sent);
        const unsigned char top = static_cast<unsigned char>(node.node->own_id_bytes()[0] ^ 0x80);
        for (int i = 0; i < c.nodes; ++i) {
            const std::string a = "127.0.8." + std::to_string(i + 1) + ":7000";
            node.node->update_node(DhtNodeAddress{make_id(static_cast<unsigned char>(top ^ (i << 3)), uint8_t(i + 1)),
                                                  addr(a.c_str())},
                                   true, 50);
        }
        // Sixty seconds on, the nodes are due for a refresh.
        node.clock.advance_seconds(60);
        for (int round = 0; round < 2; ++round) {
            sent.sent.clear();
            // As the tick runs a round.
            for (int i = 0; i < c.round; ++i) node.node->refresh_bucket();
            std::map<std::string, int> asked;
            for (const auto& d : sent.sent)
                if (d.data.find("9:find_node") != std::string::npos) ++asked[d.to.to_string()];
            std::size_t queries = 0;
            for (const auto& [to, times] : asked) {
                EXPECT_EQ(times, 1) << to << " was asked " << times << " times in round " << round;
                queries += static_cast<std::size_t>(times);
            }
            EXPECT_EQ(queries, c.queries) << "round " << round;
            // The next round comes later: the same nodes are due again.
            node.clock.advance_seconds(36);
        }
    }
}

TEST_F(RoutingTest, RebuildKeepsNodesAndSuspension)
{
    for (int i = 0; i < 5; ++i) {
        const std::string a = "127.0.7." + std::to_string(i + 1) + ":7000";
        // Five nodes spread over different top bytes.
        add(make_id(uint8_t(i * 0x30), 1), a.c_str(), true, 50);
    }
    fx.node->suspend_queries();
    unsigned char id[20];
    std::memset(id, 0x99, 20);
    // set_id rebuilds the table under the new id; the nodes and the suspension must survive it,
    // and while suspended a ping sends nothing.
    fx.node->set_id(id);
    EXPECT_EQ(fx.node->node_count(), 5);
    EXPECT_TRUE(fx.node->is_enabled());
    EXPECT_TRUE(fx.node->queries_suspended()) << "a rebuild does not lift a suspension";
    EXPECT_EQ(fx.node->bootstrap_state(), 1);
    fx.node->ping_node(addr("127.0.8.1:1"), 0);
    EXPECT_TRUE(socket.sent.empty());
}

TEST_F(RoutingTest, ReadOnlySendersAreAnsweredButNotLearnt)
{
    // The ro 1 key marks a read-only sender: it gets its reply but is not added; the same ping
    // without ro adds it.
    const std::string ping = query("ping", "2:id20:" + id_of('p'), "aa", "2:roi1e");
    EXPECT_TRUE(deliver(ping, "127.0.15.1:6881"));
    EXPECT_EQ(socket.sent.size(), 1u);
    EXPECT_EQ(fx.node->node_count(), 0);
    EXPECT_TRUE(deliver(query("ping", "2:id20:" + id_of('p'), "aa"), "127.0.15.1:6881"));
    EXPECT_EQ(fx.node->node_count(), 1);
}

TEST_F(RoutingTest, IPv6AndMalformedDatagrams)
{
    const std::string ping = query("ping", "2:id20:" + id_of('p'), "aa");
    // A ping from an IPv6 source is accepted, yet no reply is sent.
    EXPECT_TRUE(deliver(ping, "[2001:db8::1]:6881"));
    EXPECT_TRUE(socket.sent.empty());
    // These two datagrams fail to parse and handle_packet returns false; the received counter,
    // still at 1 from the IPv6 ping, shows they were refused before counting.
    EXPECT_FALSE(fx.node->handle_packet(nullptr, reinterpret_cast<const unsigned char*>("d1:abcdefe"), 10,
                                        addr("5.5.5.5:1")));
    EXPECT_FALSE(fx.node->handle_packet(nullptr, reinterpret_cast<const unsigned char*>("d12:abcdefghe"), 13,
                                        addr("5.5.5.5:1")));
    EXPECT_EQ(fx.node->statistic(kDhtStatReceived).count, 1u) << "refused before any counting";
    EXPECT_TRUE(deliver(ping, "255.255.255.255:6881"));
    EXPECT_TRUE(deliver(ping, "0.0.0.0:6881"));
    EXPECT_TRUE(socket.sent.empty()) << "no answers to broadcast or unspecified sources";
}

}  // namespace

namespace {

using namespace dht_test;

// Where capture_log appends; null outside the dump test, so a stray log line is dropped.
std::vector<std::string>* g_log_lines = nullptr;

void capture_log(const char* text)
{
    if (g_log_lines != nullptr) g_log_lines->push_back(text);
}

TEST_F(RoutingTest, DumpsDescribeTheTableAndTheTrackedPeers)
{
    std::vector<std::string> lines;
    g_log_lines = &lines;
    set_dht_log_callback(capture_log);
    add(make_id(foreign_top(), 1), "127.0.14.1:7000", true, 30);
    add(make_id(foreign_top(), 2), "127.0.14.2:7000", false, kDhtUnknownRtt);
    fx.node->add_peer(make_id(0x12, 0x34), DhtBytes{reinterpret_cast<const unsigned char*>("movie"), 5},
                      addr("5.6.7.8:9"), false);
    fx.node->dump_buckets();
    fx.node->dump_tracked_items();
    set_dht_log_callback(nullptr);
    g_log_lines = nullptr;

    // The head line, one line per each of the 32 buckets, two summary lines, and the tracked-item
    // lines after them.
    ASSERT_GE(lines.size(), 38u);
    char expected_head[80];
    const DhtId& me = fx.node->own_id();
    // The head prints the own id as five 32-bit words in hex.
    std::snprintf(expected_head, sizeof expected_head, "Num buckets: 32. My DHT ID: %.8X%.8X%.8X%.8X%.8X", me.w[0],
                  me.w[1], me.w[2], me.w[3], me.w[4]);
    EXPECT_EQ(lines[0], expected_head);
    const size_t index = fx.node->bucket_of(make_id(foreign_top(), 1));
    char bucket_line[160];
    // With 32 initial buckets each covers 2^27 values of the top 32-bit word, so a bucket starts
    // at index << 27 and spans 155 of the 160 bits; of its two nodes, the one that never answered
    // shows as unpinged.
    std::snprintf(bucket_line, sizeof bucket_line,
                  "Bucket %2d: %.8X nodes: [##      ] replacements: [        ], span: 155, unpinged: [#       ]",
                  int(index), unsigned(index) << 27);
    EXPECT_EQ(lines[1 + index], bucket_line);
    EXPECT_EQ(lines[33], "Total peers: 2 (in replacement cache 0)");
    EXPECT_EQ(lines[34], "Deepest bucket: 5 [target: 10]");
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail[0], "List of tracked info-hashes:");
    // The item id prints as 12 followed by 34s and a last 00 byte, then the name and the peer
    // count.
    EXPECT_EQ(tail[1], "0: 1234343434343434343434343434343434343400/movie: 1 peers");
    EXPECT_EQ(tail[2], "Total peers: 1");
    EXPECT_EQ(tail[3], "Total info-hashes: 1");
}

TEST_F(RoutingTest, AReflectedQueryFailsTheRequestHard)
{
    std::vector<bool> answers;
    fx.node->set_ping_reply_callback([&](uint64_t*, bool answered, const NetAddress&) { answers.push_back(answered); });
    const DhtId id = make_id(foreign_top(), 9);
    add(id, "5.6.7.8:6881", true, 40);
    // ping_node sends a find_node query, which the rename below relies on.
    fx.node->ping_node(addr("5.6.7.8:6881"), 0);
    const std::string reflected = socket.sent.back().data;
    // Handing the node its own query back from the pinged address fails the request hard: the
    // callback gets false and the request is removed.
    EXPECT_TRUE(fx.node->handle_bencoded_packet(nullptr, reinterpret_cast<const unsigned char*>(reflected.data()),
                                                reflected.size(), addr("5.6.7.8:6881")));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0]);
    EXPECT_EQ(fx.node->outstanding_requests(), 0u);

    // Under a name we do not know the request is dropped without telling anyone.
    fx.node->ping_node(addr("5.6.7.8:6881"), 0);
    std::string renamed = socket.sent.back().data;
    // The new name keeps the same length, so the 9: length prefix stays valid.
    renamed.replace(renamed.find("9:find_node"), 11, "9:find_nodx");
    EXPECT_TRUE(fx.node->handle_bencoded_packet(nullptr, reinterpret_cast<const unsigned char*>(renamed.data()),
                                                renamed.size(), addr("5.6.7.8:6881")));
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(fx.node->outstanding_requests(), 0u);
}

}  // namespace
