// The routing table: buckets by id prefix, each with a main and a replacement list.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/dht/buffer_printf.h"
#include "core/dht/dht_impl.h"

// Sets up 32 buckets, one for each value of the top five id bits. The prefix puts i into the top
// five bits of the most significant word, and span 155 leaves the other 155 of the 160 bits free.
// For example, i = 3 gives w[0] = 0x18000000. The buckets are created in ascending prefix order,
// which bucket_of depends on.
void DhtImpl::create_initial_buckets()
{
    for (int i = 0; i < 32; ++i) {
        DhtBucket* b = bucket_pool_.allocate();
        b->prefix = DhtId();
        b->prefix.w[0] = uint32_t(i) << 27;
        b->span = 155;
        buckets_.push_back(b);
    }
}

size_t DhtImpl::bucket_of(const DhtId& id) const
{
    // The last bucket whose prefix is not greater than the id.
    size_t lo = 0, hi = buckets_.size();
    // Binary search that relies on buckets_ being sorted by prefix and bucket 0 having the
    // all-zero prefix, so lo always points at a prefix that is not greater than the id. Bucket
    // blocks are contiguous, so this last bucket is the one that covers the id.
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (compare_ids(buckets_[mid]->prefix, id) <= 0) lo = mid;
        else hi = mid;
    }
    return lo;
}

bool DhtImpl::bucket_holds_own_id(size_t index) const
{
    const DhtBucket* b = buckets_[index];
    // A span of zero means the bucket covers a single id and cannot be split. update_node splits a
    // full bucket only when this returns true.
    return b->span > 0 && same_prefix(b->prefix, id_, b->span);
}

void DhtImpl::compute_group(DhtNode& node, int span) const
{
    // The group is made of up to three id bits just below the bucket's span, so it gives a node's
    // place within the bucket. With span 155, bits 154, 153 and 152 set to 1, 0 and 1 give group 5
    // and group_bit 0x20. With span 2, only two bits are used, so the group lies in 0..3.
    int g = 0;
    const int bits = std::min(span, 3);
    for (int i = 1; i <= bits; ++i) g = (g << 1) | (node.id.bit(span - i) ? 1 : 0);
    node.group = uint8_t(g);
    node.group_bit = uint8_t(1u << g);
}

void DhtImpl::track_ip(const NetAddress& address, int delta)
{
    // Only public IPv4 addresses are counted; ip_taken_elsewhere consults these counts. An entry
    // is erased when its count reaches zero, and a decrement for an address with no entry is
    // ignored.
    if (!address.is_ipv4() || address.is_local()) return;
    const uint32_t ip = address.ipv4();
    auto it = public_ips_.find(ip);
    if (delta > 0) {
        if (it == public_ips_.end()) public_ips_.emplace(ip, delta);
        else it->second += delta;
    } else if (it != public_ips_.end()) {
        it->second += delta;
        if (it->second <= 0) public_ips_.erase(it);
    }
}

void DhtImpl::free_node(DhtNode* node)
{
    // The caller must already have unlinked the node from its list; this only releases the slot
    // and adjusts the counts.
    track_ip(node->address, -1);
    node_pool_.release(node);
    --node_count_;
}

void DhtImpl::overwrite_node(DhtNode* victim, const DhtNode& fresh)
{
    // The slot and its list position are reused, so the next link is saved and restored around the
    // copy to keep the list intact. The IP count moves from the old address to the new one.
    DhtNode* next = victim->next;
    track_ip(victim->address, -1);
    *victim = fresh;
    victim->next = next;
    track_ip(victim->address, +1);
}

bool DhtImpl::ip_taken_elsewhere(const DhtNode& fresh, const DhtBucket& bucket) const
{
    // Refuses a node whose public IPv4 is already counted anywhere in the table. The one exception
    // is when this exact id and address pair already sits in this bucket, so a known node can
    // still be refreshed.
    if (!fresh.address.is_ipv4() || fresh.address.is_local()) return false;
    if (public_ips_.find(fresh.address.ipv4()) == public_ips_.end()) return false;
    for (const DhtNodeList* list : {&bucket.main, &bucket.replacements}) {
        for (const DhtNode* n = list->head; n != nullptr; n = n->next) {
            if (n->id == fresh.id && n->address.equals(fresh.address)) return false;
        }
    }
    return true;
}

DhtNode* DhtImpl::insert_into_list(DhtNodeList& list, const DhtNode& fresh, int, bool* found, bool* full)
{
    *found = *full = false;
    // The scan also rebuilds the group mask, the per-group node lists and the failed flag, which
    // pick_victim reads. These are complete only when the node was not found, so pick_victim must
    // follow a call on the same list that returned null with full set.
    list.group_mask = 0;
    std::memset(list.group_count, 0, sizeof list.group_count);
    list.has_failed = false;
    for (DhtNode* n = list.head; n != nullptr; n = n->next) {
        if (n->address.equals(fresh.address) && n->id == fresh.id) {
            n->failures = 0;
            n->last_answer = std::max(n->last_answer, fresh.last_answer);
            if (n->first_seen == 0) n->first_seen = fresh.first_seen;
            // On a match, failures are cleared and the round-trip time is averaged, with the new
            // sample weighted one quarter. An old 200 and a fresh 100 give (100 + 3 × 200) / 4 =
            // 175. An unknown stored value is replaced outright, and an unknown fresh value leaves
            // the stored one as it is.
            if (n->rtt == kDhtUnknownRtt) n->rtt = fresh.rtt;
            else if (fresh.rtt != kDhtUnknownRtt) n->rtt = int((int64_t(fresh.rtt) + 3 * int64_t(n->rtt)) / 4);
            *found = true;
            return n;
        }
        list.group_mask |= n->group_bit;
        if (list.group_count[n->group] < kDhtBucketSize) list.group_nodes[n->group][list.group_count[n->group]++] = n;
        if (n->failures > 0) list.has_failed = true;
    }
    // The capacity check comes after the scan, so a node already in a full list is still merged
    // rather than refused.
    if (list.count >= kDhtBucketSize) {
        *full = true;
        return nullptr;
    }
    DhtNode* n = node_pool_.allocate();
    *n = fresh;
    list.append(n);
    ++node_count_;
    track_ip(n->address, +1);
    return n;
}

DhtNode* DhtImpl::pick_victim(DhtNodeList& list, const DhtNode& fresh)
{
    // Preference order: first, the first node with any failure.
    if (list.has_failed) {
        for (DhtNode* n = list.head; n != nullptr; n = n->next) {
            if (n->failures > 0) return n;
        }
    }
    // Second, if the fresh node's group is already present, the slowest node of that group is
    // chosen, but only when the fresh node is at least twice as fast. With a slowest of 300, a
    // fresh 150 qualifies and a fresh 151 does not. Otherwise nothing is replaced.
    if (list.group_mask & fresh.group_bit) {
        DhtNode* slowest = nullptr;
        for (int i = 0; i < list.group_count[fresh.group]; ++i) {
            DhtNode* n = list.group_nodes[fresh.group][i];
            if (slowest == nullptr || n->rtt > slowest->rtt) slowest = n;
        }
        if (slowest != nullptr && fresh.rtt <= (slowest->rtt >> 1)) return slowest;
        return nullptr;
    }
    // Third, for a group not yet present, the slowest node from any group that holds two or more
    // nodes is chosen, so the list covers more groups. This returns null when every group has a
    // single node.
    DhtNode* slowest = nullptr;
    for (DhtNode* n = list.head; n != nullptr; n = n->next) {
        if (list.group_count[n->group] < 2) continue;
        if (slowest == nullptr || n->rtt > slowest->rtt) slowest = n;
    }
    return slowest;
}

DhtNode* DhtImpl::update_node(const DhtNodeAddress& node, bool answered, int rtt)
{
    // Refuses port 0, the node's own id and router addresses. Returns the stored node, or null
    // when the node was refused or found no place.
    if (node.address.port == 0 || node.id == id_) return nullptr;
    if (is_router_address(node.address)) return nullptr;
    const int64_t now = clock_->monotonic_seconds();
    DhtNode fresh;
    fresh.id = node.id;
    fresh.address = node.address;
    fresh.last_answer = answered ? now : 0;
    fresh.rtt = rtt;
    fresh.first_seen = now;

    // The loop repeats after a split because the split may move the id's range into the new
    // neighbouring bucket.
    for (;;) {
        const size_t index = bucket_of(node.id);
        DhtBucket& bucket = *buckets_[index];
        if (ip_taken_elsewhere(fresh, bucket)) return nullptr;
        compute_group(fresh, bucket.span);
        bool found = false, full = false;
        DhtNode* stored = insert_into_list(bucket.main, fresh, bucket.span, &found, &full);
        if (stored != nullptr) return stored;

        if (bucket_holds_own_id(index)) {
            split_bucket(index);
            continue;
        }

        // The fresh node takes the victim's slot in the main list. Any copy of its id in the
        // replacements is dropped first, matched by id alone, so the id is not held twice.
        if (DhtNode* victim = pick_victim(bucket.main, fresh)) {
            DhtNode* prev = nullptr;
            for (DhtNode* r = bucket.replacements.head; r != nullptr; prev = r, r = r->next) {
                if (r->id == fresh.id) {
                    bucket.replacements.unlink(prev, r);
                    free_node(r);
                    break;
                }
            }
            // A victim that has failed is discarded. A good victim moves into the replacement list
            // instead.
            if (victim->failures == 0) {
                DhtNode displaced = *victim;
                displaced.next = nullptr;
                bool f2 = false, full2 = false;
                insert_into_list(bucket.replacements, displaced, bucket.span, &f2, &full2);
                // A full replacement list: the displaced good node takes the place of the
                // one the replacement rule would give up.
                if (full2) {
                    if (DhtNode* spot = pick_victim(bucket.replacements, displaced)) overwrite_node(spot, displaced);
                }
            }
            overwrite_node(victim, fresh);
            return victim;
        }

        // When main has no victim, the node goes into the replacement list, displacing one there
        // under the same rules when that list is full.
        stored = insert_into_list(bucket.replacements, fresh, bucket.span, &found, &full);
        if (stored != nullptr) return stored;
        if (DhtNode* victim = pick_victim(bucket.replacements, fresh)) {
            overwrite_node(victim, fresh);
            return victim;
        }
        return nullptr;
    }
}

void DhtImpl::split_bucket(size_t index)
{
    DhtBucket* old = buckets_[index];
    // Halves the bucket. Both halves get span s, and the new bucket takes the half with bit s set.
    // Splitting initial bucket 0 gives the new bucket w[0] = 0x04000000. It is inserted right
    // after the old one, which keeps buckets_ sorted for bucket_of.
    const int s = old->span - 1;
    DhtBucket* fresh = bucket_pool_.allocate();
    fresh->prefix = old->prefix;
    fresh->prefix.set_bit(s);
    fresh->span = s;
    old->span = s;
    buckets_.insert(buckets_.begin() + std::ptrdiff_t(index) + 1, fresh);
    auto move_list = [&](DhtNodeList& from, DhtNodeList& to) {
        DhtNode* prev = nullptr;
        for (DhtNode* n = from.head; n != nullptr;) {
            DhtNode* next = n->next;
            // Every node is regrouped, including the ones that stay, because group bits are read
            // just below the span that has now shrunk.
            compute_group(*n, s);
            if (n->id.bit(s)) {
                from.unlink(prev, n);
                to.append(n);
            } else {
                prev = n;
            }
            n = next;
        }
    };
    move_list(old->main, fresh->main);
    move_list(old->replacements, fresh->replacements);
}

void DhtImpl::on_node_failure(const DhtNodeAddress& node, bool hard)
{
    // Failure counts stop at 255. A node with an unknown round-trip time is removed after 2
    // failures, others after 10. A hard failure, or any failure while a replacement is waiting,
    // removes the node at once.
    DhtBucket& bucket = *buckets_[bucket_of(node.id)];
    DhtNode* prev = nullptr;
    for (DhtNode* n = bucket.main.head; n != nullptr; prev = n, n = n->next) {
        if (!(n->address.equals(node.address) && n->id == node.id)) continue;
        if (n->failures < 255) ++n->failures;
        const int limit = n->rtt == kDhtUnknownRtt ? 2 : 10;
        if (n->failures < limit && bucket.replacements.count == 0 && !hard) return;
        bucket.main.unlink(prev, n);
        // Promotes one replacement. Once a replacement in the removed node's group is seen, only
        // that group competes. A later candidate wins when it has either a lower round-trip time
        // or fewer failures.
        if (bucket.replacements.count > 0) {
            DhtNode* candidate = nullptr;
            DhtNode* candidate_prev = nullptr;
            bool same_group = false;
            DhtNode* rp = nullptr;
            for (DhtNode* r = bucket.replacements.head; r != nullptr; rp = r, r = r->next) {
                if (!same_group && r->group == n->group) {
                    same_group = true;
                    candidate = r;
                    candidate_prev = rp;
                    continue;
                }
                if (same_group && r->group != n->group) continue;
                if (candidate == nullptr || r->rtt < candidate->rtt || r->failures < candidate->failures) {
                    candidate = r;
                    candidate_prev = rp;
                }
            }
            bucket.replacements.unlink(candidate_prev, candidate);
            bucket.main.append(candidate);
        }
        free_node(n);
        return;
    }
    prev = nullptr;
    // A node found only among the replacements is dropped under the same limits, with nothing to
    // promote.
    for (DhtNode* n = bucket.replacements.head; n != nullptr; prev = n, n = n->next) {
        if (!(n->address.equals(node.address) && n->id == node.id)) continue;
        if (n->failures < 255) ++n->failures;
        const int limit = n->rtt == kDhtUnknownRtt ? 2 : 10;
        if (n->failures < limit && !hard) return;
        bucket.replacements.unlink(prev, n);
        free_node(n);
        return;
    }
}

void DhtImpl::closest_nodes(const DhtId& target, std::vector<DhtNode*>& out, int count, int allowance,
                            int64_t min_age)
{
    // Appends, without clearing out, at most count nodes sorted nearest to the target, drawn from
    // at most 64 candidates. When min_age is positive, nodes first seen less than min_age seconds
    // ago are skipped. Only IPv4 nodes are taken.
    const int64_t now = clock_->monotonic_seconds();
    const size_t start = bucket_of(target);
    std::vector<DhtNode*>& candidates = candidates_;
    candidates.clear();
    auto take = [&](const DhtBucket* b) {
        for (DhtNode* n = b->main.head; n != nullptr && candidates.size() < 64; n = n->next) {
            if (min_age > 0 && now - n->first_seen < min_age) continue;
            // The allowance is spent on each node that is not good, whether or not it is then
            // taken, so at most allowance of them get through.
            if (!n->good()) {
                const bool allowed = allowance > 0;
                --allowance;
                if (!allowed) continue;
            }
            if (!n->address.is_ipv4()) continue;
            candidates.push_back(n);
        }
    };
    take(buckets_[start]);
    size_t up = start + 1;
    size_t down = start;  // next one below is down - 1
    // Buckets are taken nearest first. Each covers an aligned block of ids, so the blocks'
    // distances never overlap and the nearest bucket is always one of the two neighbours of
    // those taken; strict alternation would take a far bucket before a near one.
    auto nearest_distance = [&](size_t index) {
        const DhtBucket& b = *buckets_[index];
        DhtId d;
        // Computes the smallest distance any id in the bucket can have: prefix XOR target, with
        // the free bits below the span cleared. With span 155, words 4 to 1 become zero, and word
        // 0 keeps only its top five bits.
        for (int i = 0; i < 5; ++i) d.w[i] = b.prefix.w[i] ^ target.w[i];
        for (int word = 4; word >= 0; --word) {
            const int low = (4 - word) * 32;
            if (b.span >= low + 32) d.w[word] = 0;
            else if (b.span > low) d.w[word] &= ~((1u << (b.span - low)) - 1);
        }
        return d;
    };
    while (int(candidates.size()) < count && candidates.size() < 64 && (up < buckets_.size() || down > 0)) {
        bool upward = up < buckets_.size();
        if (upward && down > 0) upward = compare_ids(nearest_distance(up), nearest_distance(down - 1)) <= 0;
        if (upward) take(buckets_[up++]);
        else take(buckets_[--down]);
    }
    std::sort(candidates.begin(), candidates.end(),
              [&](const DhtNode* a, const DhtNode* b) { return compare_distance(a->id, b->id, target) < 0; });
    // A negative count yields no nodes.
    const size_t n = std::min(candidates.size(), size_t(std::max(count, 0)));
    out.insert(out.end(), candidates.begin(), candidates.begin() + std::ptrdiff_t(n));
}

void DhtImpl::pick_start_nodes(const DhtId& target, std::vector<DhtNodeAddress>& out, int count, bool use_routers)
{
    // The first pass takes up to eight of the nearest nodes, allowing as many nodes that are not
    // good. The second pass fills up to count with good nodes only.
    const int first = std::min(count, 8);
    std::vector<DhtNode*> nodes;
    closest_nodes(target, nodes, first, first, 0);
    closest_nodes(target, nodes, count - int(nodes.size()), 0, 0);
    out.clear();
    for (DhtNode* n : nodes) out.push_back(DhtNodeAddress{n->id, n->address});
    if (int(out.size()) >= first) return;
    // Routers are added only when fewer than first table nodes were found, and outside bootstrap
    // only when the caller asks for them.
    if (!use_routers && bootstrap_countdown_ > 1) return;
    const int free_places = count - int(out.size());
    // When not every router fits, table nodes are trimmed so that all routers get a place. With
    // count 8, 3 nodes and 7 routers: 5 free places is fewer than 7, so 1 node is kept and 7
    // routers follow, making 8.
    if (free_places < int(routers_.size())) {
        const int keep = std::max(0, count - int(routers_.size()));
        if (int(out.size()) > keep) out.resize(size_t(keep));
    }
    for (const NetAddress& router : routers_) {
        if (int(out.size()) >= count) break;
        DhtNodeAddress r{target, router};
        // A router entry carries the target id with its least significant word randomized.
        r.id.w[4] = random_.next();
        out.push_back(r);
    }
}

void DhtImpl::write_nodes_field(OutputBuffer& out, const DhtId& target, long room)
{
    // Each entry is 26 bytes: a 20-byte id followed by a 6-byte compact address. The header
    // "5:nodes" plus the length takes up to 11 bytes, so room 100 fits (100 − 11) / 26 = 3
    // entries, and room 37 fits one.
    if (room <= 36) return;
    std::vector<DhtNode*>& nodes = nodes_scratch_;
    nodes.clear();
    closest_nodes(target, nodes, 8, 0, skip_recently_seen_ ? 120 : 0);
    const size_t n = std::min({size_t(8), nodes.size(), size_t((room - 11) / 26)});
    buffer_printf(out, "5:nodes%d:", int(n * 26));
    for (size_t i = 0; i < n; ++i) {
        unsigned char entry[26];
        nodes[i]->id.to_bytes(entry);
        NetAddress(nodes[i]->address.ipv4(), nodes[i]->address.port).compact(entry + 20, true);
        buffer_append(out, entry, 26);
    }
}

uint32_t DhtImpl::refresh_bucket()
{
    if (queries_suspended_) return 0;
    std::vector<size_t> order(buckets_.size());
    std::vector<bool> holds_own(buckets_.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
        holds_own[i] = bucket_holds_own_id(i);
    }
    // Priority order: buckets holding the own id first, then narrower spans, then fewer main
    // nodes. The stable sort keeps index order among equals.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const bool ha = holds_own[a], hb = holds_own[b];
        if (ha != hb) return ha;
        if (buckets_[a]->span != buckets_[b]->span) return buckets_[a]->span < buckets_[b]->span;
        return buckets_[a]->main.count < buckets_[b]->main.count;
    });
    // A node heard from or asked this very second needs no refresh: in a small table a round
    // of several refreshes would otherwise ask the same node again and again, waking it for
    // nothing.
    const int64_t now = clock_->monotonic_seconds();
    DhtNode* chosen = nullptr;
    for (size_t i : order) {
        for (DhtNode* n = buckets_[i]->main.head; n != nullptr; n = n->next) {
            // The first node never answered, in priority order, is chosen at once. Otherwise the
            // node with the oldest answer across all buckets is chosen, with ties going to the
            // earlier one.
            if (n->last_answer == now) continue;
            if (n->last_answer == 0) {
                chosen = n;
                break;
            }
            if (chosen == nullptr || n->last_answer < chosen->last_answer) chosen = n;
        }
        if (chosen != nullptr && chosen->last_answer == 0) break;
    }
    if (chosen == nullptr) return 0;
    // Stamping the node now, before sending, means a second refresh in the same second skips it.
    // Returns the transaction id, or 0 when queries are suspended, no node qualifies or nothing
    // was sent.
    chosen->last_answer = now;
    DhtRequest* request = send_find_node(DhtNodeAddress{chosen->id, chosen->address});
    if (request == nullptr) return 0;
    request->listener = std::make_unique<DhtRequestListener<DhtImpl>>(this, &DhtImpl::on_refresh_answer);
    return request->transaction_id;
}

DhtId DhtImpl::random_id_in_bucket(size_t index)
{
    const int span = buckets_[index]->span;
    std::vector<size_t> same;
    for (size_t i = 0; i < buckets_.size(); ++i) {
        if (buckets_[i]->span == span) same.push_back(i);
    }
    // With three or more buckets of equal span, one of them is drawn at random instead.
    if (same.size() >= 3) index = same[random_.next() % same.size()];
    const DhtBucket& b = *buckets_[index];
    DhtId id = b.prefix;
    // Keeps the prefix bits and randomizes the free bits below the span. With span 155, words 4 to
    // 1 are fully random, and word 0 keeps its top five bits.
    for (int word = 4; word >= 0; --word) {
        const int low = (4 - word) * 32;
        if (low + 32 <= b.span) {
            id.w[word] = random_.next();
        } else if (b.span > low) {
            const uint32_t mask = (1u << (b.span - low)) - 1;
            id.w[word] = (id.w[word] & ~mask) | (random_.next() & mask);
        }
    }
    return id;
}

void DhtImpl::on_refresh_answer(uint64_t*, const DhtNodeAddress& node, DhtRequest*, const DhtMessage& message,
                                int outcome)
{
    // A slow query's request is still outstanding and may yet be answered, so nothing is recorded.
    // Any other outcome except a reply counts as a failure, a hard one only when the query came
    // back as a query.
    if (outcome == kDhtSlow) return;
    if (outcome != kDhtAnswered || message.kind != kDhtReply) {
        on_node_failure(node, outcome == kDhtFailed);
        return;
    }
    const DhtBytes& nodes = message.nodes;
    // A nodes field whose length is not a multiple of 26 is ignored entirely.
    if (!nodes.present() || nodes.length % 26 != 0) return;
    for (size_t off = 0; off < nodes.length; off += 26) {
        DhtNodeAddress entry;
        entry.id = DhtId::from_bytes(nodes.data + off);
        if (!entry.address.from_compact(nodes.data + off + 20, 6)) continue;
        if (entry.id == id_ || entry.address.port == 0) continue;
        if (!acceptable_node_address(entry.address, node.address)) continue;
        // Learnt nodes enter as unanswered with an unknown round-trip time, so they face the full
        // bucket rules and the two-failure limit.
        update_node(entry, false, kDhtUnknownRtt);
    }
}

void DhtImpl::rebuild_routing_table()
{
    const bool was_enabled = enabled_;
    const bool was_suspended = queries_suspended_;
    const int rate = rate_limit_;
    // Querying is turned off during the rebuild, and rate_limit_ is set back to the saved value
    // afterwards.
    enable(false, rate);
    rate_limit_ = rate;
    std::vector<DhtNode> taken;
    for (DhtBucket* b : buckets_) {
        for (DhtNodeList* list : {&b->main, &b->replacements}) {
            for (DhtNode* n = list->head; n != nullptr;) {
                DhtNode* next = n->next;
                // Slots are released directly rather than through free_node; the IP counts are
                // cleared in one step below.
                taken.push_back(*n);
                node_pool_.release(n);
                n = next;
            }
        }
        bucket_pool_.release(b);
    }
    buckets_.clear();
    public_ips_.clear();
    node_count_ = 0;
    refresh_countdown_ = 0;
    create_initial_buckets();
    // Nodes are reinserted in bucket order with main lists before replacements, so main nodes
    // claim places first. A known round-trip time marks a node as answered. Reinsertion stamps the
    // current time, so the old times are not carried over.
    for (const DhtNode& n : taken) {
        const bool answered = n.rtt != kDhtUnknownRtt;
        update_node(DhtNodeAddress{n.id, n.address}, answered, n.rtt);
    }
    draw_token_secrets();
    enabled_ = was_enabled;
    // A rebuild never lifts a suspension the owner asked for.
    queries_suspended_ = was_suspended || !was_enabled;
}

int DhtImpl::smallest_nonempty_span() const
{
    // Returns 160 when every bucket is empty, which is beyond any real span; dump_buckets shows it
    // as depth 0.
    int smallest = 160;
    for (const DhtBucket* b : buckets_) {
        if (b->main.count + b->replacements.count > 0) smallest = std::min(smallest, b->span);
    }
    return smallest;
}

void DhtImpl::dump_buckets()
{
    dht_printf("Num buckets: %d. My DHT ID: %.8X%.8X%.8X%.8X%.8X", int(buckets_.size()), id_.w[0], id_.w[1], id_.w[2],
               id_.w[3], id_.w[4]);
    int total_main = 0, total_replacements = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
        const DhtBucket& b = *buckets_[i];
        // Each '#' is one node. The unpinged string counts main nodes that never answered.
        std::string main(size_t(b.main.count), '#');
        std::string replacements(size_t(b.replacements.count), '#');
        std::string unpinged;
        for (const DhtNode* n = b.main.head; n != nullptr; n = n->next) {
            if (n->last_answer == 0) unpinged += '#';
        }
        total_main += b.main.count;
        total_replacements += b.replacements.count;
        dht_printf("Bucket %2d: %.8X nodes: [%-8s] replacements: [%-8s], span: %d, unpinged: [%-8s]%s", int(i),
                   b.prefix.w[0], main.c_str(), replacements.c_str(), b.span, unpinged.c_str(),
                   bucket_holds_own_id(i) ? " <-- _my_id" : "");
    }
    dht_printf("Total peers: %d (in replacement cache %d)", total_main, total_replacements);
    const int deepest = smallest_nonempty_span();
    // Depth is 160 minus span, so span 150 is shown as 10.
    dht_printf("Deepest bucket: %d [target: %d]", deepest == 160 ? 0 : 160 - deepest, 160 - smallest_span_);
    const DhtStatPair& received = stats_[kDhtStatReceived];
    const DhtStatPair& requests = stats_[kDhtStatRequests];
    const DhtStatPair& replies = stats_[kDhtStatReplies];
    const DhtStatPair& no_quota = stats_[kDhtStatNoQuota];
    // Invalid messages are derived as received minus requests minus replies; the no-quota figures
    // are not subtracted.
    dht_printf("Received: %u requests (%u B), %u replies (%u B), %u no quota (%u B), %u invalid (%u B)",
               unsigned(requests.count), unsigned(requests.bytes), unsigned(replies.count), unsigned(replies.bytes),
               unsigned(no_quota.count), unsigned(no_quota.bytes),
               unsigned(received.count - requests.count - replies.count),
               unsigned(received.bytes - requests.bytes - replies.bytes));
    const DhtStatPair& sent = stats_[kDhtStatSent];
    const DhtStatPair& replies_sent = stats_[kDhtStatRepliesSent];
    // Sent counts include replies, so requests are sent minus replies sent.
    dht_printf("Sent: %u requests (%u), %u replies (%u)", unsigned(sent.count - replies_sent.count),
               unsigned(sent.bytes - replies_sent.bytes), unsigned(replies_sent.count), unsigned(replies_sent.bytes));
}
