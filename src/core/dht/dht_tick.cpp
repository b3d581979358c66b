// The once-a-second tick, bootstrap scheduling and the state file.
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/bencoding/benc_entity.h"
#include "core/dht/dht_impl.h"
#include "core/dht/dht_process.h"
#include "core/dht/external_address_voter.h"

namespace {

// The re-bootstrap waits double per bootstrap; past this many doublings they stay put.
constexpr int kMaxBackoffExponent = 20;

}  // namespace

void DhtImpl::tick()
{
    DhtEntryGuard guard(*this);
    // The query quota is reset every tick. The byte quota accumulates instead, clamped so it
    // carries at most three ticks of rate_limit_ and a debt of at most one. With a rate of 1000
    // and 2500 left, 3500 becomes 3000.
    query_quota_ = queries_per_tick_;
    byte_quota_ = std::clamp<int64_t>(byte_quota_ + rate_limit_, -int64_t(rate_limit_), 3 * int64_t(rate_limit_));
    source_budget_.refill(rate_limit_);

    // Request timeouts run even while disabled; everything after this runs only while enabled.
    time_out_requests();
    if (!enabled_) return;

    const int64_t now = clock_->monotonic_seconds();
    // Every 300 ticks the token secret rotates, with the old one kept in previous_token_secret_.
    // Peers not announced within 1800 s are expired, and both item stores expire and may roll
    // their popularity period.
    if (++maintenance_ticks_ >= 300) {
        maintenance_ticks_ = 0;
        std::memcpy(previous_token_secret_, token_secret_, sizeof token_secret_);
        randombytes_buf(token_secret_, sizeof token_secret_);
        expire_peers(now - 1800);
        immutable_store_.expire(now);
        immutable_store_.roll_if_due(now);
        mutable_store_.expire(now);
        mutable_store_.roll_if_due(now);
    }

    // A positive countdown calls bootstrap when it reaches zero. Negative values, such as the -2
    // set once the table has more than 7 nodes, never count down.
    if (bootstrap_countdown_ > 0 && --bootstrap_countdown_ == 0) bootstrap();

    // Because of the post-decrement, the refresh round runs when the countdown was already at or
    // below zero. It then waits refresh_buckets_per_round_ * refresh_interval_ ticks.
    if (refresh_countdown_-- <= 0) {
        refresh_countdown_ = refresh_buckets_per_round_ * refresh_interval_;
        for (int i = 0; i < refresh_buckets_per_round_; ++i) refresh_bucket();
    }

    if (++save_ticks_ >= 600) {
        save_ticks_ = 0;
        // State is saved every 600 ticks, but only after bootstrapping has finished (countdown
        // -2).
        if (bootstrap_countdown_ == -2) save_state();
    }

    // The rest of the tick runs only on every fourth tick.
    if (++quarter_ticks_ % 4 != 0) return;
    quarter_ticks_ = 0;
    ready_ = true;
    const int g = smallest_nonempty_span();
    // smallest_span_ keeps the smallest nonempty span ever seen, which the shrink test below
    // compares against.
    if (g < smallest_span_) smallest_span_ = g;
    const int k = std::min(rebootstrap_exponent_, kMaxBackoffExponent);
    const int64_t since = now - last_bootstrap_;
    // Re-bootstrap when the span has grown more than 3 past its best, or when the table holds 9
    // nodes or fewer. Each case waits a time that doubles with every bootstrap: with exponent 3
    // the waits are 480 s and 960 s. The shift is capped at 20.
    if ((g > smallest_span_ + 3 && since > (int64_t(60) << k)) || (node_count_ <= 9 && since > (int64_t(120) << k))) {
        bootstrap();
    }
}

void DhtImpl::bootstrap()
{
    if (queries_suspended_) return;
    // Every bootstrap that is not suspended raises the backoff that tick uses for the next
    // re-bootstrap.
    ++rebootstrap_exponent_;
    DhtId start = id_;
    start.flip_bit(159);
    std::vector<DhtNodeAddress> nodes;
    // Up to 32 start nodes are picked around an id that differs from ours in bit 159.
    pick_start_nodes(start, nodes, 32, true);
    last_bootstrap_ = clock_->monotonic_seconds();
    // The target sits next to our own id, so the lookup meets our neighbours and they meet us.
    DhtId target = id_;
    target.flip_bit(0);
    DhtEntryGuard guard(*this);
    auto chain = std::make_unique<DhtProcessManager>(*this, target);
    chain->insert_all(nodes, target);
    DhtProcessCallbacks callbacks;
    callbacks.listener = this;
    chain->add(std::make_unique<FindNodeDhtProcess>(*chain, callbacks, 0));
    // The reference is taken before the unique_ptr moves into chains_, which then owns the chain
    // while start runs and afterwards.
    DhtProcessManager& started = *chain;
    chains_.push_back(std::move(chain));
    started.start();
}

int DhtImpl::next_bootstrap_delay()
{
    // More than 7 nodes ends bootstrapping. The countdown becomes -2 to mark it done, attempts are
    // reset, and a zero refresh countdown makes the next tick refresh buckets.
    if (node_count_ > 7) {
        bootstrap_countdown_ = -2;
        bootstrap_attempts_ = 0;
        refresh_countdown_ = 0;
        return -2;
    }
    // The delay doubles per attempt starting from 15: attempts 0, 1 and 2 give 15, 30 and 60. Past
    // 13 attempts it stays at 86400 and the count stops growing.
    const int n = std::max(0, bootstrap_attempts_);
    if (n > 13) {
        bootstrap_countdown_ = 86400;
    } else {
        bootstrap_countdown_ = 15 << n;
        bootstrap_attempts_ = n + 1;
    }
    return bootstrap_countdown_;
}

void DhtImpl::save_state()
{
    // Every bucket's span is folded into smallest_span_ before saving.
    for (const DhtBucket* b : buckets_) smallest_span_ = std::min(smallest_span_, b->span);
    BencodedDict state;
    state.insert_int64("age", clock_->wall_seconds());
    state.insert_string("id", reinterpret_cast<const char*>(id_bytes_), 20);
    if (voter_ != nullptr) {
        // Without an address from the voter, four zero bytes are saved as "ip".
        unsigned char ip[18] = {};
        size_t n = 4;
        NetAddress external;
        if (voter_->external_address(&external)) n = external.compact(ip, false);
        state.insert_string("ip", reinterpret_cast<const char*>(ip), n);
    }
    std::string nodes;
    for (const DhtBucket* b : buckets_) {
        for (const DhtNode* node = b->main.head; node != nullptr; node = node->next) {
            // Only IPv4 nodes with no failures from each bucket's main list are saved, each as 26
            // bytes: 20 of id, then 6 of compact address and port.
            if (!node->address.is_ipv4() || node->failures != 0) continue;
            unsigned char entry[26];
            node->id.to_bytes(entry);
            NetAddress(node->address.ipv4(), node->address.port).compact(entry + 20, true);
            nodes.append(reinterpret_cast<const char*>(entry), 26);
        }
    }
    state.insert_string("nodes", nodes.data(), nodes.size());
    const int span = smallest_nonempty_span();
    // The depth is 160 minus the smallest nonempty span, or 0 when that span is 160.
    state.insert_int("table_depth", span == 160 ? 0 : 160 - span);
    size_t length = 0;
    // The buffer from serialize is freed right after the callback, so save_state_ must copy
    // anything it keeps.
    unsigned char* bytes = BencEntity::serialize(state, &length);
    if (bytes == nullptr) return;
    if (save_state_) save_state_(bytes, length);
    std::free(bytes);
}

void DhtImpl::load_state()
{
    if (!load_state_) return;
    BencEntity state;
    load_state_(state);
    if (state.type != BencEntity::kDict) return;
    const auto& dict = static_cast<const BencodedDict&>(state);

    if (const BencEntity* depth = dict.get("table_depth");
        depth != nullptr && (depth->type == BencEntity::kInt || depth->type == BencEntity::kInt64)) {
        // The depth is clamped to 0..160 and turned back into a span, the inverse of save_state.
        smallest_span_ = int(160 - std::clamp<int64_t>(depth->as_int64(), 0, 160));
    }
    // The id and ip are applied even when the saved nodes below turn out too old to load.
    if (const char* id = dict.get_string_of_length("id", 20)) {
        store_id(reinterpret_cast<const unsigned char*>(id));
    }
    size_t ip_length = 0;
    if (const char* ip = dict.get_string("ip", &ip_length); ip != nullptr && voter_ != nullptr) {
        NetAddress external;
        if (external.from_compact(reinterpret_cast<const unsigned char*>(ip), ip_length)) {
            // The saved address enters the voter as one vote of weight 1 with no voter address.
            voter_->record_vote(external, 1);
        }
    }
    int64_t age = 0;
    // This is the age of the saved state in seconds. An overflowing subtraction, or an age outside
    // 0..86399, skips loading nodes.
    if (__builtin_sub_overflow(clock_->wall_seconds(), dict.get_int64("age", 0), &age)) return;
    if (age < 0 || age > 86399) return;
    size_t nodes_length = 0;
    const char* nodes = dict.get_string("nodes", &nodes_length);
    // The node list must be a whole, nonzero number of 26-byte records; otherwise no node is
    // loaded.
    if (nodes == nullptr || nodes_length < 26 || nodes_length % 26 != 0) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(nodes);
    for (size_t off = 0; off < nodes_length; off += 26) {
        DhtNodeAddress entry;
        entry.id = DhtId::from_bytes(bytes + off);
        entry.address.from_compact(bytes + off + 20, 6);
        // Each saved node is offered to the routing table with kDhtUnknownRtt as its round-trip
        // time.
        update_node(entry, false, kDhtUnknownRtt);
    }
}
