#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/dht/bloom_filter.h"
#include "core/dht/dht_id.h"
#include "core/dht/net_address.h"

struct DhtIdLess {
    bool operator()(const DhtId& a, const DhtId& b) const { return compare_ids(a, b) < 0; }
};

// Peers announced for info-hashes, kept sorted by info-hash.
class DhtPeerStore {
public:
    struct Peer {
        unsigned char compact[6];  // IPv4 address and port, as on the wire
        uint8_t flags;             // bit 0: seed
        int64_t time;              // last announce
    };
    struct Entry {
        DhtId info_hash;
        std::vector<Peer> peers;
        char name[128];
    };

    // Beyond these the store stops growing; hostile announces cannot exhaust memory.
    static constexpr size_t kMaxInfoHashes = 10000;
    static constexpr size_t kMaxPeersPerHash = 200;
    static constexpr size_t kMaxTotalPeers = 4000000;

    void add_peer(const DhtId& info_hash, const char* name, size_t name_length, const NetAddress& address, bool seed,
                  int64_t now);
    Entry* find(const DhtId& info_hash);
    void expire(int64_t cutoff);

    size_t total_peers() const { return total_; }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry>::iterator lower_bound(const DhtId& info_hash);

    std::vector<Entry> entries_;
    size_t total_ = 0;
};

// A signed mutable item as stored.
struct MutableData {
    int64_t sequence = 0;
    std::vector<unsigned char> value;  // encoded bencoding, as received
    unsigned char signature[64] = {};
    unsigned char key[32] = {};
};

// One stored item with the popularity bookkeeping of its requesters.
template <typename Value>
struct PairContainerBase {
    PairContainerBase() : requesters(512, 4) {}

    BloomFilter requesters;     // who asked in this popularity period
    int previous_estimate = 0;  // requesters of the previous period
    int64_t last_use = 0;       // last put or get
    int64_t created = 0;
    Value value{};

    int score() const
    {
        const int current = requesters.estimate_count();
        return previous_estimate != 0 ? previous_estimate + current / 2 : current;
    }
};

using ImmutableEntry = PairContainerBase<std::vector<unsigned char>>;
using MutableEntry = PairContainerBase<MutableData>;

// Items stored for other nodes: bounded in count, age, and in how many new items one
// requester may add per popularity period.
template <typename Value>
class DhtItemStore {
public:
    using Entry = PairContainerBase<Value>;

    static constexpr int kNewItemsPerRequester = 10;
    static constexpr int64_t kProtectedAge = 3600;
    static constexpr size_t kMaxTrackedRequesters = 100000;

    explicit DhtItemStore(int64_t now) : period_start_(now) {}

    Entry* find(const DhtId& target)
    {
        auto it = entries_.find(target);
        return it == entries_.end() ? nullptr : &it->second;
    }

    // The entry for the target, made when absent. Null when a new entry is refused: the
    // requester has added enough this period, or the store is full of young items that
    // are at least as popular as the newcomer would be.
    Entry* find_or_add(const DhtId& target, const unsigned char requester_key[20], uint32_t requester_ip, int64_t now,
                       bool* existed);

    void expire(int64_t now);
    // At the end of a popularity period every entry's estimate moves to the previous one.
    bool roll_if_due(int64_t now);
    void roll(int64_t now);

    size_t size() const { return entries_.size(); }
    std::map<DhtId, Entry, DhtIdLess>& entries() { return entries_; }

    int64_t maximum_age = 7200;
    size_t maximum_items = 1000;
    int64_t popularity_period = 3600;

private:
    std::map<DhtId, Entry, DhtIdLess> entries_;
    std::unordered_map<uint32_t, int> new_items_by_requester_;
    int64_t period_start_;
};

extern template class DhtItemStore<std::vector<unsigned char>>;
extern template class DhtItemStore<MutableData>;
using ImmutableStore = DhtItemStore<std::vector<unsigned char>>;
using MutableStore = DhtItemStore<MutableData>;

// Ratings of items: per target five filters of voters and five counts.
class DhtVoteStore {
public:
    struct Entry {
        Entry() : voters{{512, 4}, {512, 4}, {512, 4}, {512, 4}, {512, 4}} {}
        DhtId target;
        BloomFilter voters[5];
        int counts[5] = {0, 0, 0, 0, 0};
        int64_t time = 0;
    };

    static constexpr size_t kMaxEntries = 1000;

    // Records the vote (1-5; 0 only reads) and returns the entry, or null when the target
    // is unknown and cannot be added.
    Entry* add_vote(const DhtId& target, const unsigned char voter_key[20], int vote, int64_t now);
    void expire(int64_t now);
    size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;
};
