#include <gtest/gtest.h>

#include <string>

#include "core/dht/krpc_message.h"
#include "dht_test_util.h"

namespace {

using dht_test::id_of;
using dht_test::query;

struct Parsed {
    explicit Parsed(const std::string& text) : bytes(text)
    {
        m.parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    std::string bytes;
    DhtMessage m;
};

TEST(DhtMessage, QueryKindsAndArgumentRules)
{
    const std::string id = "2:id20:" + id_of('a');
    struct Case {
        std::string text;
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
    Parsed put(query("put",
                     "3:casi9000000000e2:id20:" + id_of('a') + "3:seqi8000000000e5:token3:tok1:vli1ei2ee", "xy"));
    ASSERT_TRUE(put.m.parsed);
    EXPECT_TRUE(put.m.has_sequence);
    EXPECT_EQ(put.m.sequence, 8000000000LL);
    EXPECT_TRUE(put.m.has_cas);
    EXPECT_EQ(put.m.cas, 9000000000LL);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(put.m.value.data), put.m.value.length), "li1ei2ee");
    EXPECT_EQ(put.m.token.length, 3u);

    Parsed no_seq(query("get", "2:id20:" + id_of('a') + "6:target20:" + id_of('t'), "xy"));
    EXPECT_FALSE(no_seq.m.has_sequence);

    Parsed reply("d2:ip6:abcdef1:rd2:id20:" + id_of('r') + "5:nodes3:xyz3:seqi7e1:v3:abce1:t4:abcd1:y1:re");
    ASSERT_TRUE(reply.m.parsed);
    EXPECT_EQ(reply.m.kind, kDhtReply);
    EXPECT_EQ(reply.m.id.length, 20u);
    EXPECT_EQ(reply.m.reported_ip.length, 6u);
    EXPECT_EQ(reply.m.nodes.length, 3u);
    EXPECT_EQ(reply.m.sequence, 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.m.value.data), reply.m.value.length), "3:abc");

    Parsed error("d1:eli201e5:Oops!e1:t4:abcd1:y1:ee");
    EXPECT_EQ(error.m.kind, kDhtError);
    EXPECT_EQ(error.m.error_code, 201);
    EXPECT_EQ(error.m.error_text.length, 5u);

    Parsed bare_reply("d1:t4:abcd1:y1:re");
    EXPECT_EQ(bare_reply.m.kind, kDhtUnknownMessage) << "a reply needs an r dictionary";
    Parsed broken("d1:ad2:id");
    EXPECT_FALSE(broken.m.parsed);
}

}  // namespace

namespace {

// The canonical layouts skip the parser; what they record must be what the parser reads.
TEST(DhtMessage, FastPathRecordsMatchTheParser)
{
    const std::string tail = "1:t4:wxyz1:v4:" + std::string("ct\x00\x01", 4) + "1:y1:qe";
    const std::string target_args = "2:id20:" + id_of('c') + "6:target20:" + id_of('T');
    struct Case {
        const char* name;
        std::string text;
        bool (*fast)(const unsigned char*, size_t, DhtMessage&);
    } cases[] = {
        {"ping", "d1:ad2:id20:" + id_of('p') + "e1:q4:ping" + tail, &DhtImpl::read_fast_ping},
        {"find_node", "d1:ad" + target_args + "e1:q9:find_node" + tail, &DhtImpl::read_fast_query},
        {"get", "d1:ad" + target_args + "e1:q3:get" + tail, &DhtImpl::read_fast_query},
    };
    auto text = [](const DhtBytes& b) {
        return b.present() ? std::string(reinterpret_cast<const char*>(b.data), b.length) : std::string("<absent>");
    };
    for (const Case& c : cases) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.text.data());
        DhtMessage fast;
        ASSERT_TRUE(c.fast(bytes, c.text.size(), fast)) << c.name;
        const Parsed parsed(c.text);
        ASSERT_TRUE(parsed.m.parsed) << c.name;
        EXPECT_EQ(text(fast.query_name), c.name);
        EXPECT_EQ(text(fast.query_name), text(parsed.m.query_name)) << c.name;
        EXPECT_EQ(fast.query, parsed.m.query) << c.name;
        EXPECT_EQ(text(fast.id), text(parsed.m.id)) << c.name;
        EXPECT_EQ(text(fast.target), text(parsed.m.target)) << c.name;
        EXPECT_EQ(text(fast.transaction), text(parsed.m.transaction)) << c.name;
        EXPECT_EQ(text(fast.version), text(parsed.m.version)) << c.name;
        // One byte off the layout and the parser has to take it.
        std::string other = c.text;
        other[other.size() - 2] = 'r';
        DhtMessage refused;
        EXPECT_FALSE(c.fast(reinterpret_cast<const unsigned char*>(other.data()), other.size(), refused)) << c.name;
    }
}

}  // namespace
