/*
 * Tests ExternalAddressVoter, which takes weighted reports of this host's public address and
 * elects one, and the BEP 42 id helpers. VoterTest gives each test a voter on a ManualDhtClock
 * with a RecordingObserver attached, so the test controls voting periods and sees every change
 * notification. Votes come in as add_vote(reported address, reporter, weight). external_address
 * returns the current winner, and the observer records address changes after the first election.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/dht/bep42.h"
#include "core/dht/dht_clock.h"
#include "core/dht/external_address_voter.h"
#include "core/foundation/sha1.h"

namespace {

NetAddress addr(const char* text)
{
    bool ok = false;
    NetAddress a = NetAddress::parse(text, &ok);
    // Unlike the shared helper, a bad address fails the test but still returns the parsed value.
    EXPECT_TRUE(ok) << text;
    return a;
}

void sha1(unsigned char out[20], const unsigned char* bytes, size_t length)
{
    const sha1_hash h = sha1_digest(bytes, length);
    std::memcpy(out, h.data(), 20);
}

struct RecordingObserver : ip_change_observer {
    // Keeps every notified address in order so tests can count the changes.
    void ip_changed(const NetAddress& a) override { changes.push_back(a); }
    std::vector<NetAddress> changes;
};

struct VoterTest : ::testing::Test {
    // clock is declared before voter, so it exists when the voter is built from its address. The
    // observer is attached before any vote.
    VoterTest() : voter(sha1, &clock) { voter.set_observer(&observer); }

    // Distinct public voters, each in its own /24.
    NetAddress voter_no(int i) { return NetAddress(0x05000001u + (uint32_t(i) << 8), 6881); }

    ManualDhtClock clock;
    RecordingObserver observer;
    ExternalAddressVoter voter;
};

TEST_F(VoterTest, RelayReportElectsWithTheNextNodeVote)
{
    const NetAddress relay_view = addr("80.1.2.3:4000");
    voter.add_vote(relay_view, addr("90.0.0.1:1"), 50);
    NetAddress out;
    // A relay's word is trusted before any election.
    ASSERT_TRUE(voter.external_address(&out));
    EXPECT_TRUE(out.equals(relay_view));

    voter.add_vote(addr("81.1.1.1:4000"), voter_no(1), 1);  // 51 votes: election
    ASSERT_TRUE(voter.external_address(&out));
    EXPECT_TRUE(out.equals(relay_view));
    EXPECT_TRUE(observer.changes.empty()) << "the first election never notifies";
}

TEST_F(VoterTest, ObserverSeesAddressChangesButNotPortChanges)
{
    const NetAddress first = addr("80.1.2.3:4000");
    voter.add_vote(first, voter_no(1), 51);
    // Only the port differs, so no notification is sent. The next vote names a new address and
    // produces exactly one notification, which carries that vote's port.
    voter.add_vote(addr("80.1.2.3:5000"), voter_no(2), 51);  // same address, other port
    EXPECT_TRUE(observer.changes.empty());
    voter.add_vote(addr("80.9.9.9:5000"), voter_no(3), 51);
    ASSERT_EQ(observer.changes.size(), 1u);
    EXPECT_EQ(observer.changes[0].to_string(), "80.9.9.9:5000");
}

TEST_F(VoterTest, OneVotePerPartyPerPeriod)
{
    const NetAddress a = addr("80.1.2.3:4000");
    const NetAddress b = addr("80.4.5.6:4000");
    // Thirty votes from one reporter within one period add 1, not 30.
    for (int i = 0; i < 30; ++i) voter.add_vote(a, voter_no(1), 1);  // counts once
    for (int i = 2; i < 4; ++i) voter.add_vote(b, voter_no(i), 1);
    NetAddress out;
    ASSERT_FALSE(voter.external_address(&out)) << "two voters are not enough to trust b";
    voter.add_vote(b, voter_no(4), 1);
    ASSERT_TRUE(voter.external_address(&out));
    EXPECT_TRUE(out.equals(b));

    // After an election the same party counts again.
    voter.add_vote(a, voter_no(9), 60);
    // voter_no(1) already voted for a in this test, yet it counts again because the election
    // cleared the per-period record.
    voter.add_vote(a, voter_no(1), 1);
    voter.add_vote(a, voter_no(2), 60);
    EXPECT_TRUE(voter.external_address(&out));
    EXPECT_TRUE(out.equals(a));
}

TEST_F(VoterTest, LocalReportsAndLocalVotersAreIgnored)
{
    // Private and loopback addresses never count, whether they are the reported address or the
    // reporter. Even 100 votes elect nothing and start no period.
    voter.add_vote(addr("192.168.1.5:1"), voter_no(1), 100);
    voter.add_vote(addr("10.1.2.3:1"), voter_no(2), 100);
    voter.add_vote(addr("80.1.2.3:1"), addr("10.0.0.7:1"), 100);
    voter.add_vote(addr("80.1.2.3:1"), addr("127.0.0.1:1"), 100);
    NetAddress out;
    EXPECT_FALSE(voter.external_address(&out));
    EXPECT_FALSE(voter.evaluation_due());
}

TEST_F(VoterTest, PeriodEndsAfterTenMinutesAtTheNextVote)
{
    voter.add_vote(addr("80.1.2.3:1"), voter_no(1), 1);
    clock.advance_seconds(600);
    // 600 s is not yet past the period, but 601 s is.
    EXPECT_FALSE(voter.evaluation_due());
    clock.advance_seconds(1);
    EXPECT_TRUE(voter.evaluation_due());
    // The first vote after the period ends triggers the evaluation and elects the only address,
    // which now has two votes.
    voter.add_vote(addr("80.1.2.3:1"), voter_no(2), 1);
    NetAddress out;
    ASSERT_TRUE(voter.external_address(&out));
    EXPECT_EQ(out.to_string(), "80.1.2.3:1");
}

TEST_F(VoterTest, ResetLetsTheNextVoteWin)
{
    voter.add_vote(addr("80.1.2.3:1"), voter_no(1), 51);
    // reset drops the tallies, so a single vote then wins. Because an address was elected before,
    // the change is reported.
    voter.reset();
    voter.add_vote(addr("80.8.8.8:1"), voter_no(3), 1);
    ASSERT_EQ(observer.changes.size(), 1u);
    EXPECT_EQ(observer.changes[0].to_string(), "80.8.8.8:1");
}

TEST_F(VoterTest, IPv4WinsTiesWithIPv6)
{
    voter.add_vote(addr("80.1.2.3:1"), voter_no(1), 30);
    // Equal weights of 30 each, and the IPv4 report is elected.
    voter.add_vote(addr("[2001:db8::5]:1"), voter_no(2), 30);
    NetAddress out;
    ASSERT_TRUE(voter.external_address(&out));
    EXPECT_EQ(out.family, NetAddress::kFamilyIPv4);
}

TEST(Bep42, MatchesTheKnownExample)
{
    const NetAddress a = addr("124.31.75.21");
    // Shifting right by 11 drops the low bits, so only the top 21 bits of the prefix are compared.
    EXPECT_EQ(bep42_prefix(a, 1) >> 11, 0x5fbfb800u >> 11);
    // Across 200 seeds, every generated id must pass the check.
    for (uint64_t seed = 0; seed < 200; ++seed) {
        DhtRandom random(seed);
        unsigned char id[20];
        bep42_node_id(a, id, random);
        EXPECT_TRUE(bep42_check_node_id(a, id));
        // When the last byte is 1, the first two bytes must be 0x5f and 0xbf, and the third must
        // fall in 0xb8..0xbf.
        if (id[19] == 1) {
            EXPECT_EQ(id[0], 0x5f);
            EXPECT_EQ(id[1], 0xbf);
            EXPECT_GE(id[2], 0xb8);
            EXPECT_LE(id[2], 0xbf);
        }
        // Flipping the top bit breaks the prefix, so the check must fail.
        id[0] ^= 0x80;
        EXPECT_FALSE(bep42_check_node_id(a, id));
    }
    const unsigned char check[] = "123456789";
    // Checks the CRC-32C routine against the usual check input of nine digits.
    EXPECT_EQ(crc32c(check, 9), 0xE3069283u);
}

}  // namespace
