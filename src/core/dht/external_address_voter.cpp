/*
 * Tallies what other parties report as our public address and elects one address per family once a
 * voting period is due. add_vote drops repeat reports from a party using a Bloom filter of hashed
 * voter addresses, then hands the report to record. record adds the weight to a per-address
 * candidate, keeps pointers to the leading IPv4 and IPv6 candidates, and calls evaluate. evaluate
 * promotes the leaders to winners, tells the observer when a winner changes, and starts a new
 * period. external_address prefers winners and falls back to a leader only when heavy or
 * multi-network backing makes it trusted.
 */
#include "core/dht/external_address_voter.h"

#include <cstring>

#include "core/dht/dht_clock.h"

namespace {

// The network a voter belongs to for the distinct-networks rule: /24 for IPv4, /48 for IPv6.
uint32_t network_of(const NetAddress& voter)
{
    // IPv4 voters map to their /24 by dropping the last octet.
    if (voter.is_ipv4()) return voter.ipv4() >> 8;
    // IPv6 voters fold their first six bytes (the /48) into 32 bits by XOR.
    return (uint32_t(voter.address[0]) << 24 | uint32_t(voter.address[1]) << 16 | uint32_t(voter.address[2]) << 8 |
            uint32_t(voter.address[3])) ^
           (uint32_t(voter.address[4]) << 8 | uint32_t(voter.address[5])) ^ 0x80000000u;
}

}  // namespace

ExternalAddressVoter::ExternalAddressVoter(Sha1Function sha1, DhtClock* clock)
    : sha1_(std::move(sha1)), clock_(clock ? clock : &SystemDhtClock::instance()), voters_(512, 4)
{
}

int64_t ExternalAddressVoter::now() const
{
    return clock_->monotonic_seconds();
}

void ExternalAddressVoter::add_vote(const NetAddress& reported, const NetAddress& voter, int weight)
{
    // Local voters are ignored entirely. An unspecified voter still votes, but without the repeat
    // check or network backing.
    if (voter.is_local()) return;
    if (!voter.is_unspecified()) {
        const uint32_t n = voter.ipv4();
        unsigned char key[20] = {};
        // The key for the repeat check is the SHA-1 of the voter's ipv4() value.
        if (sha1_) sha1_(key, reinterpret_cast<const unsigned char*>(&n), sizeof n);
        // A party gets one vote per period, because voters_ is cleared when a period ends.
        if (voters_.test(key)) return;
        voters_.add(key);
        record(reported, weight, &voter);
        return;
    }
    record(reported, weight, nullptr);
}

void ExternalAddressVoter::record_vote(const NetAddress& reported, int weight)
{
    record(reported, weight, nullptr);
}

void ExternalAddressVoter::record(const NetAddress& reported, int weight, const NetAddress* voter)
{
    if (reported.is_unspecified() || reported.is_local()) return;
    // The first recorded vote opens the first period and starts its 600 s timer.
    if (!period_open_) {
        period_open_ = true;
        period_start_ = now();
    }
    auto [it, inserted] = candidates_.try_emplace(reported);
    Candidate& c = it->second;
    // Weights add up per reported address, and a fresh candidate starts at the weight.
    c.count = inserted ? uint32_t(weight) : c.count + uint32_t(weight);
    if (voter != nullptr) {
        // At most kBackingNetworks distinct networks are stored, which is all the trust test
        // needs.
        if (weight >= kHeavyWeight) c.heavy = true;
        const uint32_t net = network_of(*voter);
        bool known = false;
        for (int i = 0; i < c.networks; ++i) known = known || c.network[i] == net;
        if (!known && c.networks < kBackingNetworks) c.network[c.networks++] = net;
    }
    // Pointers into the std::map stay valid while other candidates are inserted, and both are
    // reset whenever candidates_ is cleared.
    Candidates::value_type* entry = &*it;
    if (reported.family == NetAddress::kFamilyIPv4) {
        // The leader changes only on a strictly higher count, so ties keep the earlier leader.
        if (best_ipv4_ == nullptr || c.count > best_ipv4_->second.count) best_ipv4_ = entry;
    } else if (reported.family == NetAddress::kFamilyIPv6) {
        if (best_ipv6_ == nullptr || c.count > best_ipv6_->second.count) best_ipv6_ = entry;
    }
    period_votes_ += uint32_t(weight);
    evaluate();
}

bool ExternalAddressVoter::evaluation_due() const
{
    if (!period_open_) return false;
    // A period is due after more than 50 units of vote weight, or more than 600 s after it began.
    return period_votes_ > 50 || now() > period_start_ + 600;
}

void ExternalAddressVoter::evaluate()
{
    if (!evaluation_due()) return;
    if (best_ipv4_ != nullptr) {
        const NetAddress& a = best_ipv4_->first;
        // IPv4 addresses are compared in bytes 12 to 15 of the address array. A change is reported
        // only if there was a previous winner.
        const bool changed = std::memcmp(a.address + 12, ipv4_winner_.address + 12, 4) != 0;
        if (ipv4_winner_count_ != 0 && changed && observer_ != nullptr) observer_->ip_changed(a);
        ipv4_winner_ = a;
        ipv4_winner_count_ = best_ipv4_->second.count;
    }
    if (best_ipv6_ != nullptr) {
        const NetAddress& a = best_ipv6_->first;
        const bool changed = std::memcmp(a.address, ipv6_winner_.address, 16) != 0;
        if (ipv6_winner_count_ != 0 && changed && observer_ != nullptr) observer_->ip_changed(a);
        ipv6_winner_ = a;
        ipv6_winner_count_ = best_ipv6_->second.count;
    }
    // Ending the period drops candidates, leaders and the voter filter, so every party may vote
    // again.
    candidates_.clear();
    best_ipv4_ = best_ipv6_ = nullptr;
    period_start_ = now();
    period_votes_ = 0;
    voters_.clear();
}

bool ExternalAddressVoter::trusted(const Candidates::value_type* candidate) const
{
    return candidate != nullptr && (candidate->second.heavy || candidate->second.networks >= kBackingNetworks);
}

bool ExternalAddressVoter::external_address(NetAddress* out) const
{
    // When the two family winners have equal counts, IPv4 is preferred.
    if (ipv4_winner_count_ > 0 && ipv4_winner_count_ >= ipv6_winner_count_) {
        *out = ipv4_winner_;
        return true;
    }
    if (ipv6_winner_count_ > 0) {
        *out = ipv6_winner_;
        return true;
    }
    // No election yet: a leading candidate counts only when enough independent parties
    // back it, so a handful of hostile nodes cannot choose our id.
    const Candidates::value_type* lead = best_ipv4_;
    if (best_ipv6_ != nullptr && (lead == nullptr || best_ipv6_->second.count > lead->second.count)) lead = best_ipv6_;
    if (!trusted(lead)) return false;
    *out = lead->first;
    return true;
}

void ExternalAddressVoter::reset()
{
    // Setting the count to 50 makes the next vote's weight close the period. Candidates keep their
    // addresses but restart at a count of 1, so new votes decide.
    period_votes_ = 50;
    for (auto& entry : candidates_) entry.second.count = 1;
    voters_.clear();
}

void ExternalAddressVoter::clear()
{
    candidates_.clear();
    best_ipv4_ = best_ipv6_ = nullptr;
    period_votes_ = 0;
    ipv4_winner_count_ = ipv6_winner_count_ = 0;
    std::memset(ipv4_winner_.address + 12, 0, 4);
    ipv4_winner_.port = 0;
    std::memset(ipv6_winner_.address, 0, 16);
    ipv6_winner_.port = 0;
    // Unlike a freshly built voter, clear opens a period at once, so its 600 s timer runs from
    // now.
    period_open_ = true;
    period_start_ = now();
    voters_.clear();
}

bool ExternalAddressVoter::external_ipv4(NetAddress* out) const
{
    // These two accessors fall back to the current leader without external_address's trust check.
    if (!ipv4_winner_.is_unspecified()) {
        *out = ipv4_winner_;
        return true;
    }
    if (best_ipv4_ == nullptr) return false;
    *out = best_ipv4_->first;
    return true;
}

bool ExternalAddressVoter::external_ipv6(NetAddress* out) const
{
    // IPv6 also needs a nonzero winner count, unlike the IPv4 accessor above.
    if (ipv6_winner_count_ > 0 && !ipv6_winner_.is_unspecified()) {
        *out = ipv6_winner_;
        return true;
    }
    if (best_ipv6_ == nullptr) return false;
    *out = best_ipv6_->first;
    return true;
}
