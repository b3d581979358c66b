#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "core/dht/bloom_filter.h"
#include "core/dht/net_address.h"

class DhtClock;

// Told when an election changes the external address of a family.
class ip_change_observer {
public:
    virtual void ip_changed(const NetAddress& address) = 0;

protected:
    ~ip_change_observer() = default;
};

// Collects what other parties say our public address is and elects one per family.
// One vote per reporting party per voting period; an election happens at the first vote
// after more than 50 votes or more than 600 s of a period.
class ExternalAddressVoter {
public:
    using Sha1Function = std::function<void(unsigned char digest[20], const unsigned char* bytes, size_t length)>;

    explicit ExternalAddressVoter(Sha1Function sha1, DhtClock* clock = nullptr);

    void add_vote(const NetAddress& reported, const NetAddress& voter, int weight);
    void record_vote(const NetAddress& reported, int weight);
    bool external_address(NetAddress* out) const;
    void reset();
    void evaluate();
    bool evaluation_due() const;
    void clear();
    bool external_ipv4(NetAddress* out) const;
    bool external_ipv6(NetAddress* out) const;

    void set_observer(ip_change_observer* observer) { observer_ = observer; }

    // A candidate is trusted before any election only with this many voters from
    // distinct /24 networks behind it, or with one heavy (relay) vote.
    static constexpr int kBackingNetworks = 3;
    static constexpr int kHeavyWeight = 50;

private:
    struct Candidate {
        uint32_t count = 0;
        bool heavy = false;
        int networks = 0;
        uint32_t network[kBackingNetworks] = {};
    };
    using Candidates = std::map<NetAddress, Candidate>;

    void record(const NetAddress& reported, int weight, const NetAddress* voter);
    bool trusted(const Candidates::value_type* candidate) const;
    int64_t now() const;

    Sha1Function sha1_;
    DhtClock* clock_;
    Candidates candidates_;
    Candidates::value_type* best_ipv4_ = nullptr;
    Candidates::value_type* best_ipv6_ = nullptr;
    BloomFilter voters_;
    bool period_open_ = false;
    int64_t period_start_ = 0;
    uint32_t period_votes_ = 0;
    NetAddress ipv4_winner_;
    uint32_t ipv4_winner_count_ = 0;
    NetAddress ipv6_winner_;
    uint32_t ipv6_winner_count_ = 0;
    ip_change_observer* observer_ = nullptr;
};
