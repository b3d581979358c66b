/*
 * Checks how DhtMessage reads bencoded KRPC datagrams into its fields. The first two tests cover
 * query kinds and argument checks by query name, 64-bit integers, raw values, replies, errors and
 * truncated input. The third checks that DhtImpl's fast readers record the same fields as a full
 * parse of their fixed layouts, and that they turn down a layout changed by one byte. The last
 * parses each datagram with both parse and parse_tree and compares every field through reading_of.
 * It also records which inputs parse handles without building the argument or reply tree.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/dht/krpc_message.h"
#include "dht_test_util.h"
#include "krpc_reading.h"

namespace {

using dht_test::id_of;
using dht_test::query;

// Holds the text next to its parsed message. bytes is declared before m, so m is destroyed first
// and the text outlives it, in case the message's DhtBytes fields point into that text.
struct Parsed {
    explicit Parsed(const std::string& text) : bytes(text)
    {
        // Parses the member copy rather than the constructor argument, so the bytes read live
        // exactly as long as this Parsed object.
        m.parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    std::string bytes;
    DhtMessage m;
};

TEST(DhtMessage, QueryKindsAndArgumentRules)
{
    // Bencoded key "id" followed by a 20-byte string; every case starts its arguments with it.
    const std::string id = "2:id20:" + id_of('a');
    struct Case {
        std::string text;
        // Expected query code; valid is the expected arguments_valid flag.
        int query;
        bool valid;
    } cases[] = {
        {query("ping", id, "aa"), kDhtPing, true},
        {query("find_node", id + "6:target20:" + id_of('t'), "aa"), kDhtFindNode, true},
        {query("find_node", id + "6:target19:" + std::string(19, 't'), "aa"), kDhtFindNode, false},
        {query("get_peers", id + "9:info_hash20:" + id_of('h'), "aa"), kDhtGetPeers, true},
        {query("announce_peer", id + "9:info_hash3:abc", "aa"), kDhtAnnouncePeer, false},
        {query("vote", id + "6:target20:" + id_of('t') + "4:votei3e", "aa"), kDhtVote, true},
        {query("get", id + "6:target20:" + id_of('t'), "aa"), kDhtGet, true},
        {query("put", id + "3:sig63:" + std::string(63, 's'), "aa"), kDhtPut, false},
        {query("put", id + "1:k31:" + std::string(31, 'k'), "aa"), kDhtPut, false},
        {query("sample", id + "6:target20:" + id_of('t'), "aa"), kDhtFindNode, true},
        {query("sample", id + "9:info_hash20:" + id_of('t'), "aa"), kDhtFindNode, true},
        {query("sample", id, "aa"), kDhtUnknownQuery, true},
    };
    // Each case must still parse, be a query and carry a 20-byte id even when valid is false. A
    // wrong argument length, such as a 19-byte target, a 3-byte info_hash, a 63-byte sig or a
    // 31-byte k, clears arguments_valid without rejecting the message. A "sample" query counts as
    // find_node once it has a target or info_hash; with neither, it is an unknown query that is
    // still valid.
    for (const Case& c : cases) {
        Parsed p(c.text);
        ASSERT_TRUE(p.m.parsed) << c.text;
        EXPECT_EQ(p.m.kind, kDhtQuery) << c.text;
        EXPECT_EQ(p.m.query, c.query) << c.text;
        EXPECT_EQ(p.m.arguments_valid, c.valid) << c.text;
        EXPECT_EQ(p.m.id.length, 20u) << c.text;
    }
}

TEST(DhtMessage, FieldsOfPutAndReplies)
{
    // cas 9000000000 and seq 8000000000 are both above 2^32, so any 32-bit truncation would fail
    // the checks. The v value is a bencoded list.
    Parsed put(query("put",
                     "3:casi9000000000e2:id20:" + id_of('a') + "3:seqi8000000000e5:token3:tok1:vli1ei2ee", "xy"));
    ASSERT_TRUE(put.m.parsed);
    EXPECT_TRUE(put.m.has_sequence);
    EXPECT_EQ(put.m.sequence, 8000000000LL);
    EXPECT_TRUE(put.m.has_cas);
    EXPECT_EQ(put.m.cas, 9000000000LL);
    // value holds the list still in its encoded form, "li1ei2ee", not a decoded copy.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(put.m.value.data), put.m.value.length), "li1ei2ee");
    EXPECT_EQ(put.m.token.length, 3u);

    // A get with no seq key must leave has_sequence false.
    Parsed no_seq(query("get", "2:id20:" + id_of('a') + "6:target20:" + id_of('t'), "xy"));
    EXPECT_FALSE(no_seq.m.has_sequence);

    // A reply with a top-level 6-byte ip and an r dictionary carrying id, nodes, seq 7 and v.
    Parsed reply("d2:ip6:abcdef1:rd2:id20:" + id_of('r') + "5:nodes3:xyz3:seqi7e1:v3:abce1:t4:abcd1:y1:re");
    ASSERT_TRUE(reply.m.parsed);
    EXPECT_EQ(reply.m.kind, kDhtReply);
    EXPECT_EQ(reply.m.id.length, 20u);
    EXPECT_EQ(reply.m.reported_ip.length, 6u);
    EXPECT_EQ(reply.m.nodes.length, 3u);
    EXPECT_EQ(reply.m.sequence, 7);
    // For a string v, value keeps the length prefix: "3:abc", not "abc".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.m.value.data), reply.m.value.length), "3:abc");

    // The e list [201, "Oops!"] fills error_code with 201 and error_text with the 5-byte message.
    Parsed error("d1:eli201e5:Oops!e1:t4:abcd1:y1:ee");
    EXPECT_EQ(error.m.kind, kDhtError);
    EXPECT_EQ(error.m.error_code, 201);
    EXPECT_EQ(error.m.error_text.length, 5u);

    // y is "r" but there is no r dictionary, so the kind falls to unknown even though the text is
    // well formed.
    Parsed bare_reply("d1:t4:abcd1:y1:re");
    EXPECT_EQ(bare_reply.m.kind, kDhtUnknownMessage) << "a reply needs an r dictionary";
    // The text ends inside the a dictionary, so the parse fails as a whole.
    Parsed broken("d1:ad2:id");
    EXPECT_FALSE(broken.m.parsed);
}

}  // namespace

namespace {

// The canonical layouts skip the parser; what they record must be what the parser reads.
TEST(DhtMessage, FastPathRecordsMatchTheParser)
{
    // The v string is built with an explicit length of 4 so that its embedded zero byte stays in.
    // A plain C string would stop at that zero.
    const std::string tail = "1:t4:wxyz1:v4:" + std::string("ct\x00\x01", 4) + "1:y1:qe";
    const std::string target_args = "2:id20:" + id_of('c') + "6:target20:" + id_of('T');
    struct Case {
        const char* name;
        std::string text;
        // The fast reader under test. It returns false when the bytes do not match its exact
        // layout.
        bool (*fast)(const unsigned char*, size_t, DhtMessage&);
    } cases[] = {
        {"ping", "d1:ad2:id20:" + id_of('p') + "e1:q4:ping" + tail, &DhtImpl::read_fast_ping},
        {"find_node", "d1:ad" + target_args + "e1:q9:find_node" + tail, &DhtImpl::read_fast_query},
        {"get", "d1:ad" + target_args + "e1:q3:get" + tail, &DhtImpl::read_fast_query},
    };
    // Absent fields print as "<absent>", so a field one reader leaves absent cannot match one the
    // other records as empty.
    auto text = [](const DhtBytes& b) {
        return b.present() ? std::string(reinterpret_cast<const char*>(b.data), b.length) : std::string("<absent>");
    };
    for (const Case& c : cases) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.text.data());
        DhtMessage fast;
        // Each canonical layout must be accepted by its fast reader.
        ASSERT_TRUE(c.fast(bytes, c.text.size(), fast)) << c.name;
        const Parsed parsed(c.text);
        ASSERT_TRUE(parsed.m.parsed) << c.name;
        EXPECT_EQ(text(fast.query_name), c.name);
        // Every field the fast reader records must equal what the full parse records for the same
        // bytes.
        EXPECT_EQ(text(fast.query_name), text(parsed.m.query_name)) << c.name;
        EXPECT_EQ(fast.query, parsed.m.query) << c.name;
        EXPECT_EQ(text(fast.id), text(parsed.m.id)) << c.name;
        EXPECT_EQ(text(fast.target), text(parsed.m.target)) << c.name;
        EXPECT_EQ(text(fast.transaction), text(parsed.m.transaction)) << c.name;
        EXPECT_EQ(text(fast.version), text(parsed.m.version)) << c.name;
        // One byte off the layout and the parser has to take it.
        std::string other = c.text;
        // The text ends "1:y1:qe", so the byte two from the end is the q of the message type.
        // Changing it to r makes a reply, and the fast reader must refuse it.
        other[other.size() - 2] = 'r';
        DhtMessage refused;
        EXPECT_FALSE(c.fast(reinterpret_cast<const unsigned char*>(other.data()), other.size(), refused)) << c.name;
    }
}

}  // namespace

namespace {

// Queries in key order are read where they lie; every field must be what the tree gives, and
// whatever the in-place reader cannot be sure of must still reach the tree.
TEST(DhtMessage, InPlaceReadingMatchesTheTree)
{
    const std::string id = "2:id20:" + id_of('i');
    const std::string t20 = id_of('T');
    // One datagram, whether parse should finish it without the tree, and the datagram_kind both
    // readers must report.
    struct Case {
        const char* what;
        std::string text;
        bool in_place;  // read without the tree
        int datagram_kind;
    } cases[] = {
        {"ping without v", query("ping", id, "aa"), true, kDhtDatagramPing},
        {"find_node without v", query("find_node", id + "6:target20:" + t20, "ab"), true, kDhtDatagramFindNode},
        {"find_node by info_hash", query("find_node", id + "9:info_hash20:" + t20, "ab"), true, kDhtDatagramFindNode},
        {"find_node with both", query("find_node", id + "9:info_hash3:abc6:target20:" + t20, "ab"), true,
         kDhtDatagramFindNode},
        {"find_node, short target", query("find_node", id + "6:target3:abc", "ab"), true, kDhtDatagramFindNode},
        {"find_node, target an integer", query("find_node", id + "6:targeti7e", "ab"), true, kDhtDatagramFindNode},
        {"find_node with want and ip", query("find_node", id + "6:target20:" + t20 + "4:wantl2:n42:n6e", "ab",
                                             "2:ip6:abcdef"), true, kDhtDatagramFindNode},
        {"get_peers", query("get_peers", id + "9:info_hash20:" + t20 + "4:name3:abc6:noseedi1e6:scrapei1e", "cd"), true,
         kDhtDatagramGetPeers},
        {"get_peers, scrape past 32 bits", query("get_peers", id + "9:info_hash20:" + t20 + "6:scrapei4294967297e", "cd"),
         true, kDhtDatagramGetPeers},
        {"announce_peer", query("announce_peer", id + "12:implied_porti1e9:info_hash20:" + t20 +
                                                     "4:name1:n4:porti6881e4:seedi1e5:token4:tokn", "ef"),
         true, kDhtDatagramOther},
        {"announce_peer, port a string", query("announce_peer", id + "9:info_hash20:" + t20 + "4:port2:80", "ef"), true,
         kDhtDatagramOther},
        {"vote", query("vote", id + "6:target20:" + t20 + "5:token4:tokn4:votei-3e", "gh"), true, kDhtDatagramOther},
        {"get with seq", query("get", id + "3:seqi-9000000000e6:target20:" + t20, "ij"), true, kDhtDatagramGet},
        {"get, seq with junk", query("get", id + "3:seqi 12xe6:target20:" + t20, "ij"), true, kDhtDatagramGet},
        {"unknown with target", query("sample_infohashes", id + "6:target20:" + t20, "kl"), true, kDhtDatagramOther},
        {"unknown without target", query("sample_infohashes", id, "kl"), true, kDhtDatagramOther},
        {"a.v kept as it lies", query("get", id + "6:target20:" + t20 + "1:vld1:xi1eee", "kl"), true, kDhtDatagramGet},
        {"a nested dictionary", query("ping", "1:cd1:ad1:vi1eee" + id, "mn"), true, kDhtDatagramPing},
        {"a is a list", "d1:ali1ee1:q4:ping1:t2:op1:y1:qe", true, kDhtDatagramPing},
        {"no a", "d1:q4:ping1:t2:op1:y1:qe", true, kDhtDatagramPing},
        {"no q", "d1:ad" + id + "e1:t2:op1:y1:qe", true, kDhtDatagramOther},
        {"ro a string", "d1:ad" + id + "e1:q4:ping2:ro1:11:t2:aa1:y1:qe", true, kDhtDatagramPing},
        {"ro", "d1:ad" + id + "e1:q4:ping2:roi1e1:t2:aa1:y1:qe", true, kDhtDatagramPing},
        {"trailing bytes", query("ping", id, "aa") + "junke", true, kDhtDatagramOther},
        // The tree takes these.
        {"put", query("put", id + "3:sig64:" + std::string(64, 's') + "1:v3:abc", "qr"), false, kDhtDatagramPut},
        {"immutable put", query("put", id + "1:v3:abc", "qr"), false, kDhtDatagramImmutablePut},
        {"keys out of order", "d1:q4:ping1:ad" + id + "e1:t2:st1:y1:qe", false, kDhtDatagramPing},
        {"argument keys out of order", query("find_node", "6:target20:" + t20 + id, "st"), false,
         kDhtDatagramFindNode},
        {"a container before a", "d1:Ad1:rd1:vi1eee1:ad" + id + "1:vi2ee1:q4:ping1:t2:uv1:y1:qe", false,
         kDhtDatagramPing},
        {"an r in a query", "d1:ad" + id + "e1:q4:ping1:rd1:vi1ee1:t2:uv1:y1:qe", false, kDhtDatagramPing},
        {"reply", "d1:rd2:id20:" + id_of('r') + "e1:t2:wx1:y1:re", false, kDhtDatagramReply},
        {"error", "d1:eli201e2:noe1:rd" + id + "e1:t2:wx1:y1:ee", false, kDhtDatagramOther},
        {"a list at the top", "l1:ae", false, kDhtDatagramOther},
        // Neither reads these.
        {"repeated key", "d1:ad" + id + "e1:q4:ping1:q4:ping1:t2:uv1:y1:qe", false, kDhtDatagramOther},
        {"repeated argument", query("ping", id + id, "uv"), false, kDhtDatagramOther},
        {"cut short", query("ping", id, "aa").substr(0, 30), false, kDhtDatagramOther},
        {"string past the end", "d1:ad2:id99:x", false, kDhtDatagramOther},
        {"integer without end", "d1:ai12", false, kDhtDatagramOther},
        {"integer as key", "di1e1:ae", false, kDhtDatagramOther},
        {"too deep", "d1:a" + std::string(64, 'l') + std::string(64, 'e') + "e", false, kDhtDatagramOther},
    };
    // Each case runs through both readers. Inputs neither can read, such as repeated keys,
    // cut-short text, integer keys or 64 nested lists, must still produce identical readings and
    // the "other" kind. For example, a scrape of 4294967297 (2^32 + 1) must not come out as 1 in
    // one reader and 4294967297 in the other.
    for (const Case& c : cases) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.text.data());
        DhtMessage read, tree;
        read.parse(bytes, c.text.size());
        tree.parse_tree(bytes, c.text.size());
        // Comparing the full text of every field makes any difference between the two readers show
        // up by name.
        EXPECT_EQ(dht_test::reading_of(read), dht_test::reading_of(tree)) << c.what;
        // The test takes a successful parse that leaves both arguments and reply null as an
        // in-place read. Trailing bytes after the dictionary still count as in place, but that
        // case reports the "other" kind.
        EXPECT_EQ(read.parsed && read.arguments == nullptr && read.reply == nullptr, c.in_place) << c.what;
        EXPECT_EQ(read.datagram_kind, c.datagram_kind) << c.what;
    }
}

}  // namespace
