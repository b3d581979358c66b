#include "core/dht/dht_source_budget.h"

#include <algorithm>

namespace {

uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

}  // namespace

bool DhtSourceBudget::shared(const NetAddress& source)
{
    return source.is_ipv4();
}

uint64_t DhtSourceBudget::group_of(const NetAddress& source)
{
    // Hosts on a local network share their /24 with their neighbours, so each counts by its own
    // address; on the internet a /24 can belong to one holder.
    return source.is_local() ? (uint64_t(1) << 32) | source.ipv4() : source.ipv4() >> 8;
}

DhtSourceBudget::Slots DhtSourceBudget::slots_of(const NetAddress& source) const
{
    const uint64_t h = mix(group_of(source) ^ salt_);
    Slots s{size_t(h % kSlots), size_t((h >> 32) % kSlots)};
    if (s.second == s.first) s.second = (s.first + 1) % kSlots;
    return s;
}

int64_t DhtSourceBudget::burst(int rate)
{
    return std::max<int64_t>(int64_t(rate) / kShareDivisor * kBurstSeconds, kMinBurst);
}

// Bounded, so that a source that once used idle budget counts as past its share for about a
// minute at most.
int64_t DhtSourceBudget::ceiling(int rate)
{
    return burst(rate) + 65536;
}

bool DhtSourceBudget::within_own_share(const NetAddress& source, int rate) const
{
    const Slots s = slots_of(source);
    return std::min(spent_[s.first], spent_[s.second]) < burst(rate);
}

bool DhtSourceBudget::allows(const NetAddress& source, int rate, int64_t quota) const
{
    if (rate == 0 || !shared(source) || quota >= int64_t(rate) / 2) return true;
    if (!within_own_share(source, rate)) return false;
    return !source.is_local() || local_spent_ < burst(rate);
}

void DhtSourceBudget::charge(const NetAddress& source, size_t bytes, int rate)
{
    if (rate == 0 || !shared(source)) return;
    int64_t cost = int64_t(bytes);
    if (source.is_local()) {
        // Only what an address takes within its own share counts against the others on this
        // machine and network: a local host past its share, answered from idle budget, leaves
        // the local share to the rest.
        if (within_own_share(source, rate))
            local_spent_ = int32_t(std::min<int64_t>(local_spent_ + cost, ceiling(rate)));
        // A local address's own slots refill at the source share, so it pays more for the same
        // answer to end up with its part of the local share.
        cost *= kLocalAddressDivisor;
    }
    const Slots s = slots_of(source);
    for (size_t slot : {s.first, s.second})
        spent_[slot] = int32_t(std::min<int64_t>(spent_[slot] + cost, ceiling(rate)));
}

void DhtSourceBudget::refill(int rate)
{
    const int32_t share = int32_t(std::max(rate / kShareDivisor, 1));
    for (int32_t& spent : spent_) spent = std::max(spent - share, 0);
    local_spent_ = std::max(local_spent_ - share, 0);
}
