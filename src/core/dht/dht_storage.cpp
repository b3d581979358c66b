/*
 * Keeps three bounded stores of what other nodes send: peers per info-hash in a vector sorted by
 * compare_ids and searched by binary search, items keyed by target in a map with per-period
 * popularity counts, and votes per target in another sorted vector. Each store refuses new keys
 * once its caps are reached instead of growing. Each has an expire pass that the caller runs with
 * the current time or a cutoff. The item store also needs roll_if_due or roll called so its
 * popularity periods advance.
 */
#include "core/dht/dht_storage.h"

#include <algorithm>
#include <cstring>

std::vector<DhtPeerStore::Entry>::iterator DhtPeerStore::lower_bound(const DhtId& info_hash)
{
    // The binary search relies on entries_ staying sorted by compare_ids, and every insertion goes
    // through the position this returns.
    return std::lower_bound(entries_.begin(), entries_.end(), info_hash,
                            [](const Entry& e, const DhtId& id) { return compare_ids(e.info_hash, id) < 0; });
}

DhtPeerStore::Entry* DhtPeerStore::find(const DhtId& info_hash)
{
    auto it = lower_bound(info_hash);
    // lower_bound gives the first entry not less than the hash, so an exact match still has to be
    // confirmed here.
    if (it == entries_.end() || it->info_hash != info_hash) return nullptr;
    return &*it;
}

void DhtPeerStore::add_peer(const DhtId& info_hash, const char* name, size_t name_length, const NetAddress& address,
                            bool seed, int64_t now)
{
    // Peers are kept only as 6-byte compact IPv4 forms, so other addresses are dropped.
    if (!address.is_ipv4()) return;
    auto it = lower_bound(info_hash);
    if (it == entries_.end() || it->info_hash != info_hash) {
        // A new info-hash is refused once the hash count or the total peer count has reached its
        // cap.
        if (total_ > kMaxTotalPeers || entries_.size() >= kMaxInfoHashes) return;
        Entry fresh;
        fresh.info_hash = info_hash;
        fresh.name[0] = '\0';
        // Inserting at the lower_bound position keeps entries_ sorted.
        it = entries_.insert(it, std::move(fresh));
    }
    // The name is replaced on every announce and truncated to leave room for the terminator. A
    // 200-byte name keeps its first 127 bytes, and a null name empties it.
    const size_t n = name != nullptr ? std::min(name_length, sizeof it->name - 1) : 0;
    if (n) std::memcpy(it->name, name, n);
    it->name[n] = '\0';

    unsigned char compact[6];
    NetAddress(address.ipv4(), address.port).compact(compact, true);
    // An address already listed only has its time and seed flag refreshed, so repeated announces
    // do not grow total_.
    for (Peer& p : it->peers) {
        if (std::memcmp(p.compact, compact, 6) == 0) {
            p.time = now;
            p.flags = seed ? 1 : 0;
            return;
        }
    }
    // The peer caps apply only to addresses not already listed.
    if (total_ > kMaxTotalPeers || it->peers.size() >= kMaxPeersPerHash) return;
    Peer p;
    std::memcpy(p.compact, compact, 6);
    p.flags = seed ? 1 : 0;
    p.time = now;
    it->peers.push_back(p);
    ++total_;
}

void DhtPeerStore::expire(int64_t cutoff)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto& peers = it->peers;
        // Removal moves the last peer into slot i and leaves i unchanged, so the moved peer is
        // checked too. Peer order is not kept.
        for (size_t i = 0; i < peers.size();) {
            if (peers[i].time < cutoff) {
                peers[i] = peers.back();
                peers.pop_back();
                --total_;
            } else {
                ++i;
            }
        }
        // Entries left without peers are erased, including an entry created by add_peer whose peer
        // was then refused.
        it = peers.empty() ? entries_.erase(it) : it + 1;
    }
}

template <typename Value>
typename DhtItemStore<Value>::Entry* DhtItemStore<Value>::find_or_add(const DhtId& target,
                                                                      const unsigned char requester_key[20],
                                                                      uint32_t requester_ip, int64_t now,
                                                                      bool* existed)
{
    // The requester and size limits apply only when the target is new. An existing entry is always
    // returned and touched.
    auto it = entries_.find(target);
    *existed = it != entries_.end();
    if (it == entries_.end()) {
        auto counted = new_items_by_requester_.find(requester_ip);
        // Each requester IP may add kNewItemsPerRequester new items per popularity period, and
        // roll resets the counts.
        if (counted != new_items_by_requester_.end() && counted->second >= kNewItemsPerRequester) return nullptr;
        // This bounds the counter map itself: once it tracks kMaxTrackedRequesters IPs, unseen IPs
        // cannot add items until the next roll.
        if (counted == new_items_by_requester_.end() && new_items_by_requester_.size() >= kMaxTrackedRequesters) {
            return nullptr;
        }
        // When the store is full, the entry with the lowest score becomes the eviction candidate;
        // on ties it is the first one found in map order.
        if (entries_.size() >= maximum_items && !entries_.empty()) {
            auto victim = entries_.begin();
            int lowest = victim->second.score();
            for (auto e = std::next(entries_.begin()); e != entries_.end(); ++e) {
                const int s = e->second.score();
                if (s < lowest) {
                    lowest = s;
                    victim = e;
                }
            }
            // The newcomer's score is the estimate of a filter holding only its requester's key,
            // built with the same parameters as an entry's requester filter.
            BloomFilter newcomer(512, 4);
            newcomer.add(requester_key);
            const bool young = now - victim->second.created < kProtectedAge;
            // A victim younger than kProtectedAge survives when its score is at least the
            // newcomer's. An older victim is evicted whatever its score.
            if (young && newcomer.estimate_count() <= lowest) return nullptr;
            entries_.erase(victim);
        }
        it = entries_.try_emplace(target).first;
        it->second.created = now;
        // Only items actually created count against the requester.
        ++new_items_by_requester_[requester_ip];
    }
    // Every call, including one for an existing entry, adds the requester to this period's filter
    // and refreshes last_use, which expire measures against.
    it->second.requesters.add(requester_key);
    it->second.last_use = now;
    return &it->second;
}

template <typename Value>
void DhtItemStore<Value>::expire(int64_t now)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Age is measured from last_use, so items that keep being requested stay no matter when
        // they were created.
        if (now - it->second.last_use > maximum_age) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

template <typename Value>
bool DhtItemStore<Value>::roll_if_due(int64_t now)
{
    // Strictly more than popularity_period must have passed: with 3600, a call exactly 3600 s
    // after the period start does nothing.
    if (now - period_start_ <= popularity_period) return false;
    roll(now);
    return true;
}

template <typename Value>
void DhtItemStore<Value>::roll(int64_t now)
{
    period_start_ = now;
    for (auto& [target, entry] : entries_) {
        // score then adds half of the new period's count to this value. For example, previous 6
        // and current 5 give 6 + 2 = 8.
        entry.previous_estimate = entry.requesters.estimate_count();
        entry.requesters.clear();
    }
    // Clearing the counts lets every requester add new items again in the new period.
    new_items_by_requester_.clear();
}

// These explicit instantiations pair with the extern template declarations in the header, so the
// member definitions in this file are emitted for the two stored value types.
template class DhtItemStore<std::vector<unsigned char>>;
template class DhtItemStore<MutableData>;

DhtVoteStore::Entry* DhtVoteStore::add_vote(const DhtId& target, const unsigned char voter_key[20], int vote,
                                            int64_t now)
{
    // This is the same sorted-vector search as the peer store; insertions below use the returned
    // position, so the order is kept.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), target,
                               [](const Entry& e, const DhtId& id) { return compare_ids(e.target, id) < 0; });
    if (it == entries_.end() || it->target != target) {
        // A zero vote only reads, so it never creates an entry. New targets are also refused at
        // kMaxEntries.
        if (vote == 0 || entries_.size() >= kMaxEntries) return nullptr;
        Entry fresh;
        fresh.target = target;
        fresh.time = now;
        it = entries_.insert(it, std::move(fresh));
    }
    // Only votes 1 to 5 are recorded, each in its own filter and count, so one key can be counted
    // once under each star value.
    if (vote >= 1 && vote <= 5) {
        it->time = now;
        // The filter test keeps a voter from adding to the same count twice.
        if (!it->voters[vote - 1].test(voter_key)) {
            it->voters[vote - 1].add(voter_key);
            ++it->counts[vote - 1];
        }
    }
    return &*it;
}

void DhtVoteStore::expire(int64_t now)
{
    // An entry expires 7200 s after its last vote in range, or after creation if it had none.
    // remove_if keeps the order of the rest, so the vector stays sorted.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [now](const Entry& e) { return now - e.time >= 7200; }),
                   entries_.end());
}
