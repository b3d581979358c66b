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

bool DhtSourceBudget::allows(const NetAddress& source, int rate, int64_t quota) const
{
    if (rate == 0 || !shared(source) || quota >= int64_t(rate) / 2) return true;
    const Slots s = slots_of(source);
    return std::min(spent_[s.first], spent_[s.second]) < burst(rate);
}

void DhtSourceBudget::charge(const NetAddress& source, size_t bytes, int rate)
{
    if (rate == 0 || !shared(source)) return;
    const Slots s = slots_of(source);
    // Bounded, so that a source that once used idle budget counts as past its share for about a
    // minute at most.
    const int64_t ceiling = burst(rate) + 65536;
    for (size_t slot : {s.first, s.second}) {
        spent_[slot] = int32_t(std::min<int64_t>(spent_[slot] + int64_t(bytes), ceiling));
    }
}

void DhtSourceBudget::refill(int rate)
{
    const int32_t share = int32_t(std::max(rate / kShareDivisor, 1));
    for (int32_t& spent : spent_) spent = std::max(spent - share, 0);
}
