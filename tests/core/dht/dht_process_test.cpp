// The candidate list and the processes seen from the wire: one node under test, and the
// test answering its queries by hand.
#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <string>
#include <vector>

#include "core/dht/dht_process.h"
#include "dht_test_util.h"

namespace {

using namespace dht_test;

// Builds a 20-byte id with byte 0 set to top and the other 19 bytes to fill; against an all-zero
// target the XOR distance ranks these ids by top byte first, so a test sets nearness just by
// picking top bytes.
DhtId id_with_top_byte(unsigned char top, unsigned char fill = 0)
{
    unsigned char b[20];
    std::memset(b, fill, 20);
    b[0] = top;
    return DhtId::from_bytes(b);
}

// Gives the i-th of a run of consecutive IPv4 addresses, all on port 7000, so each hand-made node
// has its own address and the harness can map an address back to its id through ipv4().
NetAddress numbered(int i)
{
    return NetAddress(0x7f001e00u + uint32_t(i), 7000);
}

TEST(DhtLookupNodeList, KeepsOneEntryPerIdAndAddressNearestFirst)
{
    const DhtId target;  // all zero: the distance is the id itself
    DhtLookupNodeList list;
    // insert returns true when the entry is taken; the list is kept in distance order, so top byte
    // 3, inserted second, ends up in front of top byte 5.
    EXPECT_TRUE(list.insert({id_with_top_byte(5), numbered(1)}, target));
    EXPECT_TRUE(list.insert({id_with_top_byte(3), numbered(2)}, target));
    EXPECT_FALSE(list.insert({id_with_top_byte(3), numbered(9)}, target)) << "same id";
    NetAddress other_port = numbered(1);
    other_port.port = 9999;
    // Only the port differs from the entry at top byte 5, and the list still refuses it, so
    // entries are told apart by address without the port.
    EXPECT_FALSE(list.insert({id_with_top_byte(1), other_port}, target)) << "same address, other port";
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.entries[0].id, id_with_top_byte(3));

    // Full: a nearer node pushes the farthest out; a farther one is refused.
    DhtLookupNodeList full;
    // Fills the list to its 64 entries with top bytes 10 through 73, so the farthest entry has top
    // byte 73.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(full.insert({id_with_top_byte(uint8_t(10 + i)), numbered(i)}, target));
    // Top byte 200 is farther than every entry of a full list, so there is no room for it and
    // insert returns false.
    EXPECT_FALSE(full.insert({id_with_top_byte(200), numbered(100)}, target));
    // Top byte 1 is nearer than all, so it goes in at index 0 and the farthest entry drops off,
    // leaving the count at 64.
    EXPECT_TRUE(full.insert({id_with_top_byte(1), numbered(101)}, target));
    EXPECT_EQ(full.count, 64);
    EXPECT_EQ(full.entries[0].id, id_with_top_byte(1));
    EXPECT_EQ(full.entries[63].id, id_with_top_byte(72)) << "the 74 fell off";

    // The list now holds top bytes 1, 10, 11, 12, ... by index, so indices 1, 3 and 40 hold top
    // bytes 10, 12 and 49.
    full.entries[3].state = kEntryReplied;
    full.entries[1].state = kEntryReplied;
    full.entries[40].state = kEntryReplied;
    // keep_replied keeps only the replied entries, packed to the front in their distance order;
    // the checks below show that each kept entry comes back in the not-queried state.
    full.keep_replied();
    ASSERT_EQ(full.count, 3);
    EXPECT_EQ(full.entries[0].id, id_with_top_byte(10));
    EXPECT_EQ(full.entries[1].id, id_with_top_byte(12));
    EXPECT_EQ(full.entries[2].id, id_with_top_byte(49));
    EXPECT_EQ(full.entries[2].state, kEntryNotQueried);
}

// One node with a table of hand-made nodes; the test reads its queries and answers them.
struct Harness {
    // The fixture's node sends through socket, which is declared before fx at the foot of the
    // struct and so is built first.
    Harness() : fx(&socket) {}

    // Puts count answered nodes with a 30 ms round trip into the table, at top bytes 0x80 + i with
    // the given fill, and records each address's id so answer() can reply under the right id; for
    // 10 nodes the top bytes run from 0x80 to 0x89.
    void add_nodes(int count, unsigned char fill = 0x11)
    {
        for (int i = 0; i < count; ++i) {
            const DhtId id = id_with_top_byte(uint8_t(0x80 + i), fill);
            fx.node->update_node(DhtNodeAddress{id, numbered(i + 1)}, true, 30);
            ids[numbered(i + 1).ipv4()] = id;
        }
    }

    // A query the node sent: where it went, the method name, the transaction id, and the raw
    // datagram for substring checks.
    struct Query {
        NetAddress to;
        std::string name;
        std::string tid;
        std::string raw;
    };
    // Drains every captured datagram and keeps only the queries, so a call also throws away any
    // replies the node sent.
    std::vector<Query> take_queries()
    {
        std::vector<Query> out;
        while (!socket.sent.empty()) {
            CapturingSocket::Datagram d = socket.take();
            DhtMessage m;
            m.parse(reinterpret_cast<const unsigned char*>(d.data.data()), d.data.size());
            if (m.kind != kDhtQuery) continue;
            out.push_back({d.to, bytes(m.query_name.data, m.query_name.length),
                           bytes(m.transaction.data, m.transaction.length), d.data});
        }
        return out;
    }
    // Builds a bencoded reply by hand with the keys in sorted order r, t, v, y, under the id
    // recorded for the query's address, and echoes the transaction id so the node can match it to
    // its request. body_after_id must be key/value pairs that sort after id inside the r
    // dictionary. The packet is handed in as if it came from the queried address.
    void answer(const Query& q, const std::string& body_after_id, const std::string& version = std::string("ct\0\1", 4))
    {
        unsigned char id[20];
        ids[q.to.ipv4()].to_bytes(id);
        const std::string reply = "d1:rd2:id20:" + bytes(id, 20) + body_after_id + "e1:t" + str(q.tid) + "1:v" +
                                  str(version) + "1:y1:re";
        fx.node->handle_packet(nullptr, reinterpret_cast<const unsigned char*>(reply.data()), reply.size(), q.to);
    }
    // Advances and ticks one second at a time, so timeouts that fall due inside the span are
    // processed in order rather than after one jump.
    void tick_seconds(int n)
    {
        for (int i = 0; i < n; ++i) {
            fx.clock.advance_seconds(1);
            fx.node->tick();
        }
    }

    CapturingSocket socket;
    NodeFixture fx;
    std::map<uint32_t, DhtId> ids;
};

// Keeps the queries with the given method name, in the order they were sent.
std::vector<Harness::Query> named(const std::vector<Harness::Query>& qs, const std::string& name)
{
    std::vector<Harness::Query> out;
    for (const auto& q : qs)
        if (q.name == name) out.push_back(q);
    return out;
}

TEST(DhtLookup, KeepsWidthQueriesInFlightAndReplacesSlowOnes)
{
    struct Case {
        const char* name;
        int flags;
        size_t first_round;
    };
    // Without flags the lookup opens with 4 queries; with the narrow flag it opens with 2.
    for (const Case c : {Case{"width 4", 0, 4}, Case{"narrow", kDhtFlagNarrowLookup, 2}}) {
        Harness h;
        h.add_nodes(10);
        h.fx.node->suspend_queries();  // no bootstrap or refresh of its own

        int done = 0;
        h.fx.node->find_node(id_with_top_byte(0x80), nullptr, c.flags, [&](const DhtLookupResult&) { ++done; });
        std::vector<Harness::Query> qs = named(h.take_queries(), "find_node");
        ASSERT_EQ(qs.size(), c.first_round) << c.name;
        // An empty nodes answer frees one slot, so exactly one more query goes to the next
        // candidate.
        h.answer(qs[0], "5:nodes0:");
        EXPECT_EQ(named(h.take_queries(), "find_node").size(), 1u) << c.name << ": one answer, one more query";

        // Slow answers (1 s) each let one more query out, even past the limit of 8.
        h.fx.clock.advance_ms(1000);
        h.fx.node->tick();
        EXPECT_EQ(named(h.take_queries(), "find_node").size(), c.first_round) << c.name;
        // Ticks up to ten more seconds with nothing answered, draining what is sent, until the
        // callback fires; the unanswered queries are expected to time out and end the lookup.
        for (int i = 0; i < 10 && done == 0; ++i) {
            h.tick_seconds(1);
            h.take_queries();
        }
        EXPECT_EQ(done, 1) << c.name << ": lost queries end the lookup";
    }
}

TEST(DhtGet, AnImmutableValueEndsTheLookupAndNothingFoundGivesAnEmptyValue)
{
    Harness h;
    h.add_nodes(10);
    h.fx.node->suspend_queries();  // no bootstrap or refresh of its own

    // Static so that the capture-less lambda, which converts to the plain callback type, can reach
    // it; cleared in case the test runs more than once in a process.
    static std::vector<std::string> values;
    values.clear();
    const DhtValueCallback note = [](void*, const std::vector<char>& v) { values.emplace_back(v.begin(), v.end()); };
    const std::string item = "5:hello";
    // The target of an immutable item is the SHA-1 of its bencoded form, here the bytes 5:hello.
    DhtTarget target;
    const std::string digest = sha1(item);
    std::memcpy(target.data(), digest.data(), 20);
    h.fx.node->get(note, nullptr, target);
    std::vector<Harness::Query> qs = named(h.take_queries(), "get");
    // Ten nodes in the table, and the get opens with 4 queries.
    ASSERT_EQ(qs.size(), 4u);
    // The first reply carries the value and a token; the value hashes to the target, so the
    // callback fires once and the lookup sends no more queries.
    h.answer(qs[0], "5:nodes0:3:seqi0e5:token2:tk1:v" + item);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], item);
    EXPECT_TRUE(h.take_queries().empty()) << "no further query";
    // The late replies carry the same value; it is not delivered again, and once they are in the
    // lookup is over.
    for (size_t i = 1; i < qs.size(); ++i) h.answer(qs[i], "5:nodes0:3:seqi0e1:v" + item);
    EXPECT_EQ(values.size(), 1u);
    EXPECT_FALSE(h.fx.node->has_active_lookups());

    // A value that does not hash to the target is not it; a get that finds nothing says so once.
    values.clear();
    // Flipping one bit gives a target the item no longer hashes to, so every reply's value is
    // rejected.
    target[0] ^= 1;
    h.fx.node->get(note, nullptr, target);
    // Answers each round of get queries until the lookup ends, capped at ten rounds so the test
    // cannot spin forever.
    for (int round = 0; round < 10 && h.fx.node->has_active_lookups(); ++round) {
        for (const Harness::Query& q : named(h.take_queries(), "get")) h.answer(q, "5:nodes0:3:seqi0e1:v" + item);
    }
    ASSERT_EQ(values.size(), 1u);
    // A get that found nothing reports it through one call with an empty value.
    EXPECT_EQ(values[0], "");
}

TEST(DhtPut, OldClientsAreNeverAskedToStore)
{
    struct Case {
        std::string version;
        bool asked;
    };
    // Each case pairs the four-byte version the only node answers with and whether that node
    // should be sent a put.
    for (const Case& c : {Case{std::string("LT\x00\xff", 4), false}, Case{std::string("LT\x01\x00", 4), true},
                          Case{std::string("QV\x7a\xa2", 4), false}, Case{std::string("ct\x00\x01", 4), true}}) {
        Harness h;
        h.add_nodes(1);
        h.fx.node->suspend_queries();  // no bootstrap or refresh of its own
        unsigned char pk[32], sk[64];
        crypto_sign_keypair(pk, sk);
        // Static so that the capture-less completion lambda can count; reset for each case.
        static int done = 0;
        done = 0;
        // The value callback supplies the bencoded string 1:x as the item to store.
        h.fx.node->put(pk, sk, [](void*, std::vector<char>& v, int64_t, const NetAddress&) {
            v.assign({'1', ':', 'x'});
            return 0;
        }, [](void*, int) { ++done; }, nullptr, nullptr, 0, 0);
        std::vector<Harness::Query> puts;
        // Four rounds leave time for the get phase and the put after it; get replies carry a token
        // under the case's version, while puts are only collected and never answered.
        for (int round = 0; round < 4; ++round) {
            const std::vector<Harness::Query> sent = h.take_queries();
            for (const Harness::Query& q : named(sent, "get")) h.answer(q, "5:nodes0:3:seqi0e5:token2:tk", c.version);
            for (const Harness::Query& q : named(sent, "put")) puts.push_back(q);
        }
        // With the only node refused for its version, no put goes out at all.
        EXPECT_EQ(puts.size(), c.asked ? 1u : 0u) << c.version.substr(0, 2) << int(c.version[2]);
        if (c.asked) {
            // The put carries back the token that node handed out in its get reply.
            EXPECT_NE(puts[0].raw.find("5:token2:tk"), std::string::npos);
        }
        // An unanswered put is still pending, so done stays 0; with no node to ask, the put
        // finishes at once.
        EXPECT_EQ(done, c.asked ? 0 : 1);
    }
}

TEST(DhtVoteAndAnnounce, CountsAndPortsAsSent)
{
    Harness h;
    h.add_nodes(1);
    h.fx.node->suspend_queries();  // no bootstrap or refresh of its own

    static std::vector<int> counts;
    counts.clear();
    const unsigned char item[20] = {1, 2, 3};
    // vote first runs a get_peers phase to collect a token, then sends a vote query with that
    // token and the vote 4; the reply's list of counts fills a five-slot array, with the slots it
    // lacks left at zero.
    h.fx.node->vote(nullptr, item, 4, [](void*, const unsigned char*, const int c[5]) { counts.assign(c, c + 5); });
    std::vector<Harness::Query> qs = named(h.take_queries(), "get_peers");
    ASSERT_EQ(qs.size(), 1u);
    h.answer(qs[0], "5:nodes0:5:token2:tk");
    qs = named(h.take_queries(), "vote");
    ASSERT_EQ(qs.size(), 1u);
    EXPECT_NE(qs[0].raw.find("5:token2:tk4:votei4ee"), std::string::npos);
    h.answer(qs[0], "1:vli7ei8ei9ee");
    EXPECT_EQ(counts, (std::vector<int>{7, 8, 9, 0, 0}));

    const unsigned char info_hash[20] = {9};
    // announce also gets its token through a get_peers phase before it sends announce_peer.
    h.fx.node->announce(info_hash, nullptr, nullptr, nullptr, "name", 0);
    qs = named(h.take_queries(), "get_peers");
    ASSERT_EQ(qs.size(), 1u);
    h.answer(qs[0], "5:nodes0:5:token2:tk");
    qs = named(h.take_queries(), "announce_peer");
    ASSERT_EQ(qs.size(), 1u);
    // The port argument is 0 here, yet the query carries implied_port 1 together with port 6881.
    EXPECT_NE(qs[0].raw.find("12:implied_porti1e"), std::string::npos);
    EXPECT_NE(qs[0].raw.find("4:name4:name4:porti6881e5:token2:tk"), std::string::npos) << "the IPv4 socket's port";
}

TEST(DhtLookup, SuspendedQueriesAbortALongLookup)
{
    Harness h;
    h.add_nodes(12);
    h.fx.node->suspend_queries();  // no bootstrap or refresh of its own
    int done = 0;
    h.fx.node->find_node(id_with_top_byte(0x80), nullptr, 0, [&](const DhtLookupResult&) { ++done; });
    // Nodes keep answering with one new node each, so the lookup would go on.
    int next = 100;
    // Each second every find_node query is answered with one fresh node whose top byte equals the
    // target's, so the lookup always has a new candidate to ask.
    for (int second = 0; second < 20; ++second) {
        // This call comes while the lookup is still running, and the test expects it to cut the
        // lookup short.
        if (second == 16) h.fx.node->suspend_queries();
        for (const Harness::Query& q : named(h.take_queries(), "find_node")) {
            unsigned char entry[26];
            id_with_top_byte(0x80, uint8_t(next)).to_bytes(entry);
            // A nodes entry is the 20-byte id followed by the compact IPv4 address and port, 26
            // bytes in all.
            numbered(next++).compact(entry + 20, true);
            h.answer(q, "5:nodes26:" + bytes(entry, 26));
        }
        h.fx.clock.advance_seconds(1);
    }
    // The last queries get empty answers; after them the callback must have fired exactly once and
    // nothing more may be sent.
    for (const Harness::Query& q : named(h.take_queries(), "find_node")) h.answer(q, "5:nodes0:");
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(h.take_queries().empty());
}

TEST(DhtNodesField, NodesYoungerThanTwoMinutesAreNotHandedOutWhileTheRuleIsOn)
{
    CapturingSocket socket;
    NodeFixture fx(&socket);
    // With the rule on, a node is withheld from nodes fields until 120 s after it was added: the
    // clock steps below put the boundary between 119 and 120 seconds.
    fx.node->set_skip_recently_seen(true);
    fx.node->update_node(DhtNodeAddress{id_with_top_byte(0x42), numbered(1)}, true, 30);
    // Sends a find_node from an outside address and reports whether the reply to that address
    // contains the compact form of the table's only node.
    auto ask = [&] {
        socket.sent.clear();
        const std::string q = query("find_node", "2:id20:" + id_of('q') + "6:target20:" + id_of('B'), "aa");
        fx.node->handle_packet(nullptr, reinterpret_cast<const unsigned char*>(q.data()), q.size(),
                               addr("127.0.40.1:6000"));
        for (const auto& d : socket.sent)
            if (d.to.equals(addr("127.0.40.1:6000"))) return d.data.find(compact(numbered(1))) != std::string::npos;
        return false;
    };
    EXPECT_FALSE(ask());
    fx.clock.advance_seconds(119);
    EXPECT_FALSE(ask());
    fx.clock.advance_seconds(1);
    EXPECT_TRUE(ask());
}

}  // namespace

namespace {

using namespace dht_test;

TEST(DhtGetPeers, PeersGoToTheCallbackAndOnlyWholeFiltersAreMerged)
{
    Harness h;
    h.add_nodes(3);
    h.fx.node->suspend_queries();

    static std::vector<std::string> peers;
    static int scrape_peers = -1, scrape_seeds = -1;
    peers.clear();
    const unsigned char info_hash[20] = {7};
    // A plain get_peers with no callbacks runs alongside the announce; its queries are answered as
    // well.
    h.fx.node->get_peers(info_hash, nullptr, nullptr, 0);
    // get_peers reached through announce's first phase gives its values to the peers callback
    h.fx.node->announce(info_hash, [](void*, const unsigned char*, const unsigned char* p, unsigned n) {
        peers.emplace_back(reinterpret_cast<const char*>(p), n * 6);
    }, nullptr, nullptr, nullptr, 0);
    // A bencoded 12-byte string: two compact peers of 6 bytes each.
    const std::string two_peers = "12:" + std::string("\x7f\x00\x00\x09\x1a\xe1\x7f\x00\x00\x0a\x1a\xe2", 12);
    for (const Harness::Query& q : named(h.take_queries(), "get_peers")) {
        // The callback gets a pointer and a peer count n and stores n * 6 bytes, so a stored
        // length of 12 means both peers arrived, while the 5-byte value did not count as a peer.
        h.answer(q, "5:nodes0:5:token2:tk6:valuesl" + two_peers + "5:oddlye");
    }
    ASSERT_FALSE(peers.empty());
    EXPECT_EQ(peers[0].size(), 12u) << "the 5-byte value is skipped";
    // Answering announce_peer ends the announce, which reports the end through one last call with
    // no peers.
    for (const Harness::Query& q : named(h.take_queries(), "announce_peer")) h.answer(q, "");
    EXPECT_EQ(peers.back(), "") << "the announce ends with no peers";

    h.fx.node->scrape(info_hash, [](void*, const unsigned char*, int p, int s) {
        scrape_peers = p;
        scrape_seeds = s;
    }, nullptr);
    const std::vector<Harness::Query> qs = named(h.take_queries(), "get_peers");
    // With three nodes in the table the scrape asks all three at once, and its query carries the
    // scrape flag 1.
    ASSERT_EQ(qs.size(), 3u);
    EXPECT_NE(qs[0].raw.find("6:scrapei1e"), std::string::npos);
    const std::string full(256, '\xff');
    // BFpe and BFsd are the peer and seed filters: the 256-byte all-ones filter is merged into a
    // positive peer estimate, while the 255-byte seed filter has the wrong size and leaves seeds
    // at 0.
    h.answer(qs[0], "4:BFpe256:" + full + "4:BFsd255:" + full.substr(1));
    h.answer(qs[1], "5:nodes0:");
    h.answer(qs[2], "5:nodes0:");
    EXPECT_GT(scrape_peers, 0);
    EXPECT_EQ(scrape_seeds, 0) << "a 255-byte filter is not merged";
}

TEST(DhtGet, EqualSequenceNumbersBothArriveALowerOneDoesNot)
{
    Harness h;
    h.add_nodes(3);
    h.fx.node->suspend_queries();
    unsigned char pk[32], sk[64];
    crypto_sign_keypair(pk, sk);
    // Builds the body of a mutable reply: the signature covers the bencoded seq and v pair exactly
    // as the reply carries them, and the keys k, nodes, seq, sig, token, v are in sorted order.
    auto signed_reply = [&](int64_t seq, const std::string& v) {
        const std::string text = "3:seqi" + std::to_string(seq) + "e1:v" + v;
        unsigned char sig[64];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
        return "1:k32:" + bytes(pk, 32) + "5:nodes0:3:seqi" + std::to_string(seq) + "e3:sig64:" + bytes(sig, 64) +
               "5:token2:tk1:v" + v;
    };
    static std::vector<int64_t> seen;
    seen.clear();
    const unsigned char no_secret[64] = {};
    // A lookup-only put with an all-zero secret only reads: the third callback sees each verified
    // value with its sequence number.
    h.fx.node->put(pk, no_secret, nullptr, nullptr,
                   [](void*, const std::vector<char>&, int64_t seq, const NetAddress&) {
                       seen.push_back(seq);
                       return 0;
                   },
                   nullptr, kDhtFlagLookupOnly, 0);
    const std::vector<Harness::Query> qs = named(h.take_queries(), "get");
    ASSERT_EQ(qs.size(), 3u);
    // Both replies at sequence 5 are delivered, since neither is older than the best so far; the
    // reply at 4 is below 5 and is dropped.
    h.answer(qs[0], signed_reply(5, "1:a"));
    h.answer(qs[1], signed_reply(5, "1:a"));
    h.answer(qs[2], signed_reply(4, "1:b"));
    EXPECT_EQ(seen, (std::vector<int64_t>{5, 5}));
}

}  // namespace

// Items as the node holds them for others, put straight into its stores.
template <typename Store>
typename Store::Entry& held_entry(Store& store, const std::string& name)
{
    // Keys the entry by the SHA-1 of name and creates it if absent; existed is filled by
    // find_or_add but not used. The caller then fills the returned entry's value directly.
    const std::string digest = sha1(name);
    bool existed = false;
    const unsigned char requester[20] = {};
    auto* e = store.find_or_add(DhtId::from_bytes(reinterpret_cast<const unsigned char*>(digest.data())), requester, 1,
                                0, &existed);
    EXPECT_NE(e, nullptr);
    return *e;
}

DhtTarget target_of(const std::string& text)
{
    // The target is the SHA-1 of the text, the same rule as for immutable items.
    DhtTarget target;
    const std::string digest = sha1(text);
    std::memcpy(target.data(), digest.data(), 20);
    return target;
}

// On a network of a few nodes an item may be stored only on the node that looks for it; no
// other node would ever answer with it.
TEST(DhtGet, AnItemTheNodeHoldsItselfIsFoundWithoutAsking)
{
    Harness h;
    h.add_nodes(3);
    h.fx.node->suspend_queries();

    // A chain of items whose callback starts the next get, as offline messages are walked:
    // each found at once, one after another rather than one inside the other.
    const std::vector<std::string> chain{"3:one", "3:two", "5:three"};
    // Puts the three items straight into the node's own immutable store, each under the hash of
    // its bencoded text.
    for (const auto& item : chain)
        held_entry(h.fx.node->immutable_store(), item).value.assign(item.begin(), item.end());
    // depth counts the callbacks now on the stack and deepest records its maximum; if a get
    // started inside a callback ran its callback before that callback returned, deepest would
    // reach 2 or more.
    struct Walk {
        DhtImpl* node;
        const std::vector<std::string>* chain;
        std::vector<std::string> found;
        int depth = 0;
        int deepest = 0;
    } walk{h.fx.node, &chain, {}};
    // Static so that the capture-less lambda can name itself when it starts the next get.
    static DhtValueCallback next;
    next = [](void* context, const std::vector<char>& v) {
        auto* w = static_cast<Walk*>(context);
        w->deepest = std::max(w->deepest, ++w->depth);
        w->found.emplace_back(v.begin(), v.end());
        // While items remain, starts the get for the next one from inside this callback.
        if (w->found.size() < w->chain->size()) w->node->get(next, w, target_of((*w->chain)[w->found.size()]));
        --w->depth;
    };
    h.fx.node->get(next, &walk, target_of(chain[0]));
    EXPECT_EQ(walk.found, chain);
    EXPECT_EQ(walk.deepest, 1) << "each get's callback ran after the one before had returned";
    EXPECT_TRUE(named(h.take_queries(), "get").empty()) << "nothing asked of other nodes";
    EXPECT_FALSE(h.fx.node->has_active_lookups());

    // A record the node holds takes part as an answer would: the put that follows writes the
    // next sequence number, and an older version from another node is not taken.
    unsigned char pk[32], sk[64];
    crypto_sign_keypair(pk, sk);
    const auto sign = [&](int64_t seq, const std::string& v) {
        const std::string text = "3:seqi" + std::to_string(seq) + "e1:v" + v;
        std::string sig(64, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
        return sig;
    };
    // Places a signed record at sequence 5 with value 1:a in the mutable store, keyed by the hash
    // of the public key.
    MutableData& held = held_entry(h.fx.node->mutable_store(), bytes(pk, 32)).value;
    const std::string held_signature = sign(5, "1:a");
    held.sequence = 5;
    held.value = {'1', ':', 'a'};
    std::memcpy(held.signature, held_signature.data(), 64);
    std::memcpy(held.key, pk, 32);
    static std::vector<std::pair<int64_t, std::string>> seen;
    seen.clear();
    // A put with the secret first reads: the held version is reported before any reply, and the
    // write that follows uses the held sequence plus one.
    h.fx.node->put(pk, sk,
                   [](void*, std::vector<char>& v, int64_t, const NetAddress&) {
                       v = {'1', ':', 'b'};
                       return 0;
                   },
                   nullptr,
                   [](void*, const std::vector<char>& v, int64_t seq, const NetAddress&) {
                       seen.emplace_back(seq, std::string(v.begin(), v.end()));
                       return 0;
                   },
                   nullptr, 0, 0);
    EXPECT_EQ(seen, (std::vector<std::pair<int64_t, std::string>>{{5, "1:a"}}))
        << "the held version, before any answer";
    const std::vector<Harness::Query> gets = named(h.take_queries(), "get");
    ASSERT_EQ(gets.size(), 3u);
    const std::string older = sign(4, "1:c");
    // All three nodes answer with a properly signed version at sequence 4, older than the held 5.
    for (const auto& q : gets)
        h.answer(q, "1:k32:" + bytes(pk, 32) + "5:nodes0:3:seqi4e3:sig64:" + older + "5:token2:tk1:v3:1:c");
    EXPECT_EQ(seen.size(), 1u) << "an older version does not count";
    const std::vector<Harness::Query> puts = named(h.take_queries(), "put");
    ASSERT_FALSE(puts.empty());
    // Each put query carries sequence 6, one above the held 5.
    for (const auto& q : puts) EXPECT_NE(q.raw.find("3:seqi6e"), std::string::npos) << "the put writes 6";
}
