// A node on a real UDP socket on 127.0.0.1 answers each query kind with the exact bytes
// other nodes expect.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/dht/bloom_filter.h"
#include "dht_test_util.h"

namespace {

using namespace dht_test;

// Fixture wiring a node to a real loopback server socket, with a second loopback socket acting as
// the remote client. Members are initialized in declaration order, so server and client are
// constructed before fx receives the server's address.
class ServeTest : public ::testing::Test {
protected:
    ServeTest() : fx(&server) {}

    // Sends the query from the client and returns the node's answer, or "" when it sent none.
    std::string ask(const std::string& q)
    {
        // One round trip: the client's datagram is read off the server socket and fed to
        // handle_packet directly, so nothing else touches the node between the query and the
        // answer.
        client.send(server.local_address(), q);
        std::string data;
        NetAddress from;
        EXPECT_TRUE(server.receive(&data, &from));
        // Comparing the sent counter before and after dispatch tells an ignored query from an
        // answered one, so client.receive is only awaited when a reply really went out.
        const uint64_t sent_before = fx.node->statistic(kDhtStatSent).count;
        fx.node->handle_packet(&server, reinterpret_cast<const unsigned char*>(data.data()), data.size(), from);
        if (fx.node->statistic(kDhtStatSent).count == sent_before) return "";
        std::string answer;
        EXPECT_TRUE(client.receive(&answer, &from));
        EXPECT_TRUE(from.equals(server.local_address()));
        return answer;
    }

    // Most replies begin with the ip key carrying the client's address in compact form; the 6 is
    // the byte length of a compact IPv4 address plus port.
    std::string ip_field() { return "2:ip6:" + compact(client.local_address()); }
    std::string me() { return fx.own_id(); }

    // The token the node handed out in an answer.
    static std::string token_in(const std::string& answer)
    {
        // The prefix "5:token20:" is 10 bytes long, so the token is the 20 bytes starting at at +
        // 10.
        const size_t at = answer.find("5:token20:");
        if (at == std::string::npos) return "";
        return answer.substr(at + 10, 20);
    }

    std::string token()
    {
        // A get_peers query from the client socket yields a token that later put, announce_peer
        // and vote queries from the same socket present; the ids used here are arbitrary.
        return token_in(ask(query("get_peers", "2:id20:" + id_of('c') + "9:info_hash20:" + id_of('x'), "tk")));
    }

    LoopbackSocket server;
    LoopbackSocket client;
    NodeFixture fx;
};

// Fields in exactly this order and layout let the node answer without the general parser, which
// kDhtStatFastPing counts.
TEST_F(ServeTest, CanonicalPingTakesTheFastPath)
{
    const std::string tid = "\x01\x02\x03\x04";
    const std::string ping = "d1:ad2:id20:" + id_of('p') + "e1:q4:ping1:t4:" + tid + "1:v4:Zq\x01\x02" + "1:y1:qe";
    // Byte count of the literal: 12 for the prefix, 20 for the id, 15 up to the tid length, 4 for
    // the tid, 5 plus 4 for the v field and 7 for the tail, giving 67.
    ASSERT_EQ(ping.size(), 67u);
    // The reply keys follow bencode's sorted order: ip, then r, then the keys reply_tail appends.
    EXPECT_EQ(ask(ping), "d" + ip_field() + "1:rd2:id20:" + me() + "e" + reply_tail(tid));
    EXPECT_EQ(fx.node->statistic(kDhtStatFastPing).count, 1u);
    EXPECT_EQ(fx.node->node_count(), 1) << "the sender enters the routing table";
}

// Up to 16 bytes, including none at all, are echoed back; 17 bytes, a missing t key or a missing
// sender id get no reply at all.
TEST_F(ServeTest, TransactionIdsAreEchoedUpTo16Bytes)
{
    const std::string args = "2:id20:" + id_of('p');
    const std::string t16(16, 'T');
    EXPECT_EQ(ask(query("ping", args, t16)), "d" + ip_field() + "1:rd2:id20:" + me() + "e" + reply_tail(t16));
    EXPECT_EQ(ask(query("ping", args, std::string(17, 'T'))), "");
    EXPECT_EQ(ask(query("ping", args, "")), "d" + ip_field() + "1:rd2:id20:" + me() + "e" + reply_tail(""));
    EXPECT_EQ(ask("d1:ad2:id20:" + id_of('p') + "e1:q4:ping1:y1:qe"), "") << "no transaction id";
    EXPECT_EQ(ask(query("ping", "", "aa")), "") << "no sender id";
}

TEST_F(ServeTest, FindNodeListsGoodNodesNearestFirst)
{
    // Five good nodes in five different buckets, known for more than two minutes.
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        // First bytes 0x11, 0x41, 0x71, 0xA1 and 0xD1 put each node in a different bucket.
        std::string id = id_of(char(0x11 + i * 0x30));
        ids.push_back(id);
        const NetAddress a = addr(("127.0.1." + std::to_string(i + 1) + ":" + std::to_string(7000 + i)).c_str());
        ASSERT_NE(fx.node->update_node(DhtNodeAddress{DhtId::from_bytes(reinterpret_cast<const unsigned char*>(id.data())), a}, true, 40), nullptr);
    }
    // Young nodes are held back.
    const std::string target = id_of('\x40');
    // Before the clock moves, all five nodes are too young to be listed, so nodes is an empty
    // string.
    EXPECT_EQ(ask(query("find_node", "2:id20:" + id_of('c') + "6:target20:" + target, "fn")),
              "d" + ip_field() + "1:rd2:id20:" + me() + "5:nodes0:e" + reply_tail("fn"));

    // 121 seconds carries every node past the two-minute age the node requires before it lists a
    // node.
    fx.clock.advance_seconds(121);
    // Orders the expected ids by XOR distance to the target, compared byte by byte from the first
    // byte, where the first differing byte decides.
    std::sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
        for (size_t i = 0; i < 20; ++i) {
            const int da = (unsigned char)a[i] ^ (unsigned char)target[i];
            const int db = (unsigned char)b[i] ^ (unsigned char)target[i];
            if (da != db) return da < db;
        }
        return false;
    });
    std::string nodes;
    for (const std::string& id : ids) {
        const int i = (static_cast<unsigned char>(id[0]) - 0x11) / 0x30;
        nodes += id + compact(addr(("127.0.1." + std::to_string(i + 1) + ":" + std::to_string(7000 + i)).c_str()));
    }
    EXPECT_EQ(ask(query("find_node", "2:id20:" + id_of('c') + "6:target20:" + target, "fn")),
              "d" + ip_field() + "1:rd2:id20:" + me() + "5:nodes130:" + nodes + "e" + reply_tail("fn"));

    // An unknown query with a target is answered as find_node; a 19-byte target is not.
    EXPECT_EQ(ask(query("sample_items", "2:id20:" + id_of('c') + "6:target20:" + target, "fn")),
              "d" + ip_field() + "1:rd2:id20:" + me() + "5:nodes130:" + nodes + "e" + reply_tail("fn"));
    // A 19-byte target gets no reply at all.
    EXPECT_EQ(ask(query("find_node", "2:id20:" + id_of('c') + "6:target19:" + target.substr(1), "fn")), "");
}

TEST_F(ServeTest, AnnounceThenGetPeersAndScrape)
{
    const std::string hash = id_of('h');
    const std::string tok = token();
    ASSERT_EQ(tok.size(), 20u);
    // Before any announce, get_peers returns only an empty node list and the token.
    EXPECT_EQ(ask(query("get_peers", "2:id20:" + id_of('c') + "9:info_hash20:" + hash, "g1")),
              "d" + ip_field() + "1:rd2:id20:" + me() + "5:nodes0:5:token20:" + tok + "e" + reply_tail("g1"));

    const std::string announce_args =
        "2:id20:" + id_of('c') + "12:implied_porti1e9:info_hash20:" + hash + "4:name4:file4:porti9e5:token20:";
    // A token of 20 wrong bytes makes the node drop the announce without answering.
    EXPECT_EQ(ask(query("announce_peer", announce_args + std::string(20, 'z'), "a0")), "") << "bad token";
    EXPECT_EQ(ask(query("announce_peer", announce_args + tok, "a1")),
              "d" + ip_field() + "1:rd2:id20:" + me() + "e" + reply_tail("a1"));
    EXPECT_EQ(fx.node->peer_count(), 1);

    const std::string peer = compact(client.local_address());  // implied port: where it came from
    // After the announce, the reply adds the stored name under n and a values list holding the
    // single compact peer.
    EXPECT_EQ(ask(query("get_peers", "2:id20:" + id_of('c') + "9:info_hash20:" + hash, "g2")),
              "d" + ip_field() + "1:rd2:id20:" + me() + "1:n4:file5:nodes0:5:token20:" + tok + "6:valuesl6:" + peer +
                  "ee" + reply_tail("g2"));

    // 2048 bits with 2 hash functions make a 256-byte filter. The peer is added to the downloaders
    // filter under SHA-1 of its 4 IP bytes, and the seeds filter stays empty because the announce
    // did not mark a seed.
    BloomFilter downloaders(2048, 2), seeds(2048, 2);
    const std::string key = sha1(peer.substr(0, 4));
    downloaders.add(reinterpret_cast<const unsigned char*>(key.data()));
    // scrapei1e adds the BFpe and BFsd keys, which sort ahead of id inside r.
    EXPECT_EQ(ask(query("get_peers", "2:id20:" + id_of('c') + "9:info_hash20:" + hash + "6:scrapei1e", "g3")),
              "d" + ip_field() + "1:rd4:BFpe256:" + bytes(downloaders.bytes(), 256) + "4:BFsd256:" +
                  bytes(seeds.bytes(), 256) + "2:id20:" + me() + "1:n4:file5:nodes0:5:token20:" + tok + "e" +
                  reply_tail("g3"));
}

TEST_F(ServeTest, VoteCountsEachVoterOnce)
{
    const std::string tok = token();
    const std::string args = "2:id20:" + id_of('c') + "6:target20:" + id_of('v') + "5:token20:" + tok + "4:votei3e";
    // Five counters come back, and vote 3 lands in the third slot.
    const std::string expected =
        "d" + ip_field() + "1:rd2:id20:" + me() + "1:vli0ei0ei1ei0ei0eee" + reply_tail("v1");
    EXPECT_EQ(ask(query("vote", args, "v1")), expected);
    // Sending the same vote again from the same voter leaves the count at 1.
    EXPECT_EQ(ask(query("vote", args, "v1")), expected);
    // A vote without a token gets no answer.
    EXPECT_EQ(ask(query("vote", "2:id20:" + id_of('c') + "6:target20:" + id_of('v') + "4:votei3e", "v1")), "")
        << "no token";
}

TEST_F(ServeTest, ImmutablePutThenGet)
{
    const std::string tok = token();
    // An immutable item's target is SHA-1 of its bencoded value, here the 7 bytes "5:hello".
    const std::string target = sha1("5:hello");
    // get and put replies carry no ip key, unlike ping, find_node and get_peers. An unknown target
    // answers seq 0 with no v.
    EXPECT_EQ(ask(query("get", "2:id20:" + id_of('c') + "6:target20:" + target, "q1")),
              "d1:rd2:id20:" + me() + "5:nodes0:3:seqi0e5:token20:" + tok + "e" + reply_tail("q1"));
    EXPECT_EQ(ask(query("put", "2:id20:" + id_of('c') + "5:token20:" + tok + "1:v5:hello", "p1")),
              "d1:rd2:id20:" + me() + "e" + reply_tail("p1"));
    EXPECT_EQ(ask(query("get", "2:id20:" + id_of('c') + "6:target20:" + target, "q2")),
              "d1:rd2:id20:" + me() + "5:nodes0:3:seqi0e5:token20:" + tok + "1:v5:helloe" + reply_tail("q2"));
}

struct Keys {
    // Builds an Ed25519 key pair with libsodium; pk is the 32-byte public key and sk the 64-byte
    // secret key.
    Keys() { crypto_sign_keypair(pk, sk); }
    // A salted item signs its salt ahead of the sequence number.
    std::string sign(int64_t seq, const std::string& value, const std::string& salt = "") const
    {
        // The signed text is the bencoded salt, seq and v entries without the outer dictionary,
        // and value must already be bencoded. For example, seq 1 with value "4:spam" signs
        // "3:seqi1e1:v4:spam".
        const std::string text =
            (salt.empty() ? "" : "4:salt" + str(salt)) + "3:seqi" + std::to_string(seq) + "e1:v" + value;
        unsigned char sig[64];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
        return bytes(sig, 64);
    }
    std::string public_key() const { return bytes(pk, 32); }
    unsigned char pk[32];
    unsigned char sk[64];
};

std::string mutable_put(const Keys& k, int64_t seq, const std::string& value, const std::string& tok,
                        const std::string& cas = "")
{
    // Builds put arguments in sorted key order (cas, id, k, seq, sig, token, v), with cas given as
    // the decimal digits of the expected sequence number. It never sends a salt.
    return (cas.empty() ? "" : "3:casi" + cas + "e") + "2:id20:" + id_of('c') + "1:k32:" + k.public_key() + "3:seqi" +
           std::to_string(seq) + "e3:sig64:" + k.sign(seq, value) + "5:token20:" + tok + "1:v" + value;
}

TEST_F(ServeTest, MutablePutThenGet)
{
    Keys k;
    const std::string tok = token();
    EXPECT_EQ(ask(query("put", mutable_put(k, 1, "4:spam", tok), "p1")), "d1:rd2:id20:" + me() + "e" + reply_tail("p1"));
    // An unsalted mutable item is stored under SHA-1 of the 32-byte public key.
    const std::string target = sha1(k.public_key());
    EXPECT_EQ(ask(query("get", "2:id20:" + id_of('c') + "6:target20:" + target, "q1")),
              "d1:rd2:id20:" + me() + "1:k32:" + k.public_key() + "5:nodes0:3:seqi1e3:sig64:" + k.sign(1, "4:spam") +
                  "5:token20:" + tok + "1:v4:spame" + reply_tail("q1"));
    // A requester that already holds seq 1 gets no value back.
    EXPECT_EQ(ask(query("get", "2:id20:" + id_of('c') + "3:seqi1e6:target20:" + target, "q2")),
              "d1:rd2:id20:" + me() + "5:nodes0:3:seqi1e5:token20:" + tok + "e" + reply_tail("q2"));
}

TEST_F(ServeTest, PutErrorMatrix)
{
    Keys k;
    const std::string tok = token();
    // Builds the error reply the node sends: an e list of code and text, r with the node id, then
    // t, v and y set to e.
    auto error = [&](int code, const std::string& text, const std::string& tid) {
        return "d1:eli" + std::to_string(code) + "e" + str(text) + "e1:rd2:id20:" + me() + "e1:t" + str(tid) +
               "1:v4:" + std::string("ct\x00\x01", 4) + "1:y1:ee";
    };
    const std::string ok = "d1:rd2:id20:" + me() + "e" + reply_tail("pp");
    const std::string too_big = "Message exceeds maximum size.";
    const std::string bad_sig = "Invalid message signature.";
    // Stores seq 7 first; the cases below run in order against this item, so each expectation
    // depends on what the earlier cases left.
    ASSERT_EQ(ask(query("put", mutable_put(k, 7, "4:spam", tok), "pp")), ok);

    struct Case {
        const char* what;
        std::string args;
        std::string answer;
    } cases[] = {
        {"value of 1001 bytes", "2:id20:" + id_of('c') + "5:token20:" + tok + "1:v997:" + std::string(997, 'x'), ""},
        {"value of 1000 bytes", "2:id20:" + id_of('c') + "5:token20:" + tok + "1:v996:" + std::string(996, 'x'), ok},
        {"value of 2 bytes", "2:id20:" + id_of('c') + "5:token20:" + tok + "1:v0:", ok},
        {"lower seq", mutable_put(k, 5, "4:eggs", tok), error(302, "Replacement sequence number is lower.", "pp")},
        {"equal seq", mutable_put(k, 7, "4:eggs", tok), ok},
        {"wrong cas", mutable_put(k, 8, "4:eggs", tok, "6"), error(301, "Invalid CAS.", "pp")},
        {"right cas", mutable_put(k, 8, "4:eggs", tok, "7"), ok},
        {"bad signature", mutable_put(k, 9, "4:eggs", tok).replace(mutable_put(k, 9, "4:eggs", tok).size() - 4, 4, "ham!"),
         error(206, bad_sig, "pp")},
        {"key without signature",
         "2:id20:" + id_of('c') + "1:k32:" + k.public_key() + "3:seqi9e5:token20:" + tok + "1:v4:eggs",
         error(206, bad_sig, "pp")},
        {"signature without key", "2:id20:" + id_of('c') + "3:seqi9e3:sig64:" + k.sign(9, "4:eggs") + "5:token20:" +
                                      tok + "1:v4:eggs",
         error(206, bad_sig, "pp")},
        {"no token", "2:id20:" + id_of('c') + "1:v4:eggs", "<none>"},
    };
    // The oversized case expects error 205 rather than silence.
    cases[0].answer = error(205, too_big, "pp");
    for (const Case& c : cases) {
        const std::string answer = ask(query("put", c.args, "pp"));
        EXPECT_EQ(answer, c.answer == "<none>" ? "" : c.answer) << c.what;
    }
    // "equal seq" changed nothing, "right cas" stored seq 8.
    MutableEntry* item = fx.node->mutable_store().find(DhtId::from_bytes(
        reinterpret_cast<const unsigned char*>(sha1(k.public_key()).data())));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->value.sequence, 8);
    EXPECT_EQ(std::string(item->value.value.begin(), item->value.value.end()), "4:eggs");
}

// Items of other clients carry a salt: stored under SHA-1 of key and salt, signed over it.
TEST_F(ServeTest, SaltedMutablePutsAreStoredUnderKeyAndSalt)
{
    Keys k;
    const std::string tok = token();
    // Takes the salt sent and the salt signed separately, so a mismatch between them can be built.
    auto put = [&](int64_t seq, const std::string& value, const std::string& salt, const std::string& signed_salt) {
        return "2:id20:" + id_of('c') + "1:k32:" + k.public_key() + "4:salt" + str(salt) + "3:seqi" +
               std::to_string(seq) + "e3:sig64:" + k.sign(seq, value, signed_salt) + "5:token20:" + tok + "1:v" + value;
    };
    auto error = [&](int code, const std::string& text) {
        return "d1:eli" + std::to_string(code) + "e" + str(text) + "e1:rd2:id20:" + me() + "e1:t2:pp1:v4:" +
               std::string("ct\x00\x01", 4) + "1:y1:ee";
    };
    const std::string ok = "d1:rd2:id20:" + me() + "e" + reply_tail("pp");
    const std::string bad_sig = error(206, "Invalid message signature.");
    // 64 bytes is the largest salt accepted; the 65-byte case fails with 207.
    const std::string long_salt(64, 's');
    struct Case {
        const char* what;
        std::string args;
        std::string answer;
    } cases[] = {
        {"salted", put(1, "4:spam", "home", "home"), ok},
        {"second salt, same key", put(3, "4:eggs", "work", "work"), ok},
        {"64-byte salt", put(1, "3:ham", long_salt, long_salt), ok},
        {"65-byte salt", put(1, "3:ham", long_salt + "s", long_salt + "s"), error(207, "Salt too big.")},
        {"signed without the salt", put(2, "4:spam", "home", ""), bad_sig},
        {"signed for another salt", put(2, "4:spam", "home", "work"), bad_sig},
        {"salted signature, no salt sent", mutable_put(k, 2, "4:spam", tok).replace(
                                                 mutable_put(k, 2, "4:spam", tok).find("3:sig64:") + 8, 64,
                                                 k.sign(2, "4:spam", "home")),
         bad_sig},
    };
    for (const Case& c : cases) EXPECT_EQ(ask(query("put", c.args, "pp")), c.answer) << c.what;

    struct Stored {
        std::string target, seq, value, salt;
    } stored[] = {
        {sha1(k.public_key() + "home"), "1", "4:spam", "home"},
        {sha1(k.public_key() + "work"), "3", "4:eggs", "work"},
        {sha1(k.public_key() + long_salt), "1", "3:ham", long_salt},
    };
    for (const Stored& s : stored) {
        EXPECT_EQ(ask(query("get", "2:id20:" + id_of('c') + "6:target20:" + s.target, "g1")),
                  "d1:rd2:id20:" + me() + "1:k32:" + k.public_key() + "5:nodes0:3:seqi" + s.seq + "e3:sig64:" +
                      k.sign(std::stoll(s.seq), s.value, s.salt) + "5:token20:" + tok + "1:v" + s.value + "e" +
                      reply_tail("g1"))
            << s.salt;
    }
    // Nothing was stored under the key alone.
    EXPECT_EQ(fx.node->mutable_store().find(
                  DhtId::from_bytes(reinterpret_cast<const unsigned char*>(sha1(k.public_key()).data()))),
              nullptr);
}

TEST_F(ServeTest, MutablePutWithSeqZeroIsStoredUnderTheKeyHash)
{
    Keys k;
    const std::string tok = token();
    // Sequence number 0 is accepted for a mutable put.
    EXPECT_EQ(ask(query("put", mutable_put(k, 0, "3:abc", tok), "p0")), "d1:rd2:id20:" + me() + "e" + reply_tail("p0"));
    const std::string answer = ask(query("get", "2:id20:" + id_of('c') + "6:target20:" + sha1(k.public_key()), "g0"));
    EXPECT_NE(answer.find("3:seqi0e3:sig64:"), std::string::npos) << answer;
    EXPECT_NE(answer.find("1:v3:abce"), std::string::npos) << answer;
}

TEST_F(ServeTest, TokensSurviveOneRotationButNotTwo)
{
    const std::string tok = token();
    const std::string put = query("put", "2:id20:" + id_of('c') + "5:token20:" + tok + "1:v5:hello", "p1");
    // Each call advances the clock 300 seconds one second at a time, ticking after each step so
    // any timed rotation fires at its due second.
    auto rotate = [&] {
        for (int i = 0; i < 300; ++i) {
            fx.clock.advance_seconds(1);
            fx.node->tick();
        }
    };
    fx.node->suspend_queries();  // keep the tick from sending anything
    rotate();
    // After one rotation the old token is still accepted.
    EXPECT_NE(ask(put), "");
    rotate();
    EXPECT_EQ(ask(put), "");
    // Only the rejected put counts as a bad token.
    EXPECT_EQ(fx.node->statistic(kDhtStatBadToken).count, 1u);
}

TEST_F(ServeTest, ReadOnlyNodeAnswersNothing)
{
    fx.node->set_read_only(true);
    // In read-only mode neither a parsed ping nor one in the fast-path layout gets an answer.
    EXPECT_EQ(ask(query("ping", "2:id20:" + id_of('p'), "r1")), "");
    const std::string ping = "d1:ad2:id20:" + id_of('p') + "e1:q4:ping1:t4:abcd1:v4:Zq\x01\x02" + "1:y1:qe";
    EXPECT_EQ(ask(ping), "");
}

}  // namespace

namespace {

using namespace dht_test;

// Queries in the layout our own nodes send skip the parser; the answer must not change.
TEST_F(ServeTest, CanonicalLayoutsAnswerLikeParsedOnes)
{
    const std::string target = id_of('T');
    const std::string args = "2:id20:" + id_of('c') + "6:target20:" + target;
    // Each name is sent twice: once in the canonical layout, which includes the v field, and once
    // without v, which forces the parser.
    for (const std::string name : {"find_node", "get"}) {
        const std::string canonical =
            "d1:ad" + args + "e1:q" + str(name) + "1:t4:wxyz1:v4:" + std::string("ct\x00\x01", 4) + "1:y1:qe";
        const std::string parsed = "d1:ad" + args + "e1:q" + str(name) + "1:t4:wxyz1:y1:qe";
        const uint64_t fast_before = fx.node->statistic(kDhtStatFastQuery).count;
        const std::string a = ask(canonical);
        EXPECT_EQ(fx.node->statistic(kDhtStatFastQuery).count, fast_before + 1) << name;
        const std::string b = ask(parsed);
        // The parsed form must leave the fast counter unchanged, so the two answers come from
        // different paths.
        EXPECT_EQ(fx.node->statistic(kDhtStatFastQuery).count, fast_before + 1) << name;
        EXPECT_FALSE(a.empty()) << name;
        // Both paths must give byte-identical answers.
        EXPECT_EQ(a, b) << name;
    }
}

}  // namespace
