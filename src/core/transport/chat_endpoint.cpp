/*
 * Keeps the routes to one peer device and decides which one to try: four fixed slots and up to
 * five relay entries, each gated by a bit in flags. pick does the choosing, preferring enabled
 * fixed slots in order, then enabled relay entries, then any usable route; best_endpoint and
 * uses_relay both go through it. disable_best_ep clears the first enabled bit in the same order,
 * so repeated calls move the choice along the routes.
 */
#include "core/transport/chat_endpoint.h"

#include "core/foundation/log.h"

namespace {

// Route numbers from pick at or above this value name relay entry (route - 4).
constexpr int relay_route = 4;

}  // namespace

chat_endpoint::chat_endpoint() = default;

bool chat_endpoint::is_empty(const endpoint& where)
{
    // Only the all-zero IPv4 address with port 0 counts as empty, which is what a
    // default-constructed endpoint holds.
    return where.address().is_v4() && where.address().to_v4().to_uint() == 0 && where.port() == 0;
}

std::uint32_t chat_endpoint::add_relay_entry(relay_part& part, const endpoint& where, const std::string& token)
{
    if (where.address().is_v4() && where.address().to_v4().to_uint() == 0) return 0;
    if (where.port() == 0) return 0;
    if (token.size() != relay_token_size) return 0;

    // The scan covers all five slots; unused ones hold an empty endpoint, which an accepted route,
    // having a nonzero port, never equals. A known route only gets its new token.
    for (int i = 0; i < relay_part::max_entries; ++i) {
        if (part.endpoints[i] == where) {
            part.tokens[i] = token;
            return relay_bit(i);
        }
    }
    // When full, the entry at next_victim is overwritten and the pointer advances: victim 4 is
    // replaced and the next victim is 0.
    if (part.count == relay_part::max_entries) {
        const int victim = part.next_victim;
        part.endpoints[victim] = where;
        part.tokens[victim] = token;
        part.next_victim = (victim + 1) % relay_part::max_entries;
        return relay_bit(victim);
    }
    // relay_bit maps entry i to 16 << i, so entry 0 has bit 0x10 and entry 4 bit 0x100; together
    // they make relay_bits.
    const int index = part.count++;
    part.endpoints[index] = where;
    part.tokens[index] = token;
    return relay_bit(index);
}

void chat_endpoint::add_relay_entries(relay_part& part, const relay_part& other)
{
    // Each entry goes through add_relay_entry, so refused routes are skipped and duplicates only
    // update their token.
    for (int i = 0; i < other.count; ++i) add_relay_entry(part, other.endpoints[i], other.tokens[i]);
}

void chat_endpoint::clear_relay_entries(relay_part& part)
{
    part = relay_part{};
}

chat_endpoint::endpoint chat_endpoint::best_relay_entry(const relay_part& part, std::uint32_t flags, std::string* token)
{
    // With no relay bit set in flags every entry qualifies; otherwise only entries whose bit is
    // set. The first entry with a token and a non-empty endpoint wins.
    const bool any_bit = (flags & relay_bits) != 0;
    for (int i = 0; i < part.count; ++i) {
        if (any_bit && (flags & relay_bit(i)) == 0) continue;
        if (part.tokens[i].empty() || is_empty(part.endpoints[i])) continue;
        if (token) *token = part.tokens[i];
        return part.endpoints[i];
    }
    return {};
}

bool chat_endpoint::equals(const relay_part& a, const relay_part& b)
{
    // Order does not matter: each of a's entries is looked for among all of b's slots.
    if (a.count != b.count) return false;
    for (int i = 0; i < a.count; ++i) {
        bool found = false;
        for (int j = 0; j < relay_part::max_entries && !found; ++j)
            found = b.endpoints[j] == a.endpoints[i] && b.tokens[j] == a.tokens[i];
        if (!found) return false;
    }
    return true;
}

bool chat_endpoint::contains(const relay_part& part, const endpoint& where)
{
    // An empty endpoint is no route, though unused entries hold one.
    if (is_empty(where)) return false;
    for (const auto& candidate : part.endpoints)
        if (candidate == where) return true;
    return false;
}

bool chat_endpoint::fixed_exists(int index) const
{
    const endpoint& where = fixed[index];
    // The TURN slot is only ever an address; 0.0.0.0 there means unknown whatever the port.
    if (index == 3) return !(where.address().is_v4() && where.address().to_v4().to_uint() == 0);
    return !is_empty(where);
}

int chat_endpoint::pick() const
{
    // First pass: enabled fixed slots that exist, in slot order 0 to 3.
    for (int i = 0; i < 4; ++i)
        if ((flags & fixed_bit(i)) && fixed_exists(i)) return i;
    // Relay entries are looked at only when some relay bit is set, and then only those with their
    // own bit, a token and an address.
    if ((flags & relay_bits) != 0) {
        for (int i = 0; i < relays.count; ++i)
            if ((flags & relay_bit(i)) && !relays.tokens[i].empty() && !is_empty(relays.endpoints[i]))
                return relay_route + i;
    }
    // Nothing enabled: any route rather than none, so that a caller who was told a route
    // exists never sends to an empty address.
    for (int i = 0; i < 4; ++i)
        if (fixed_exists(i)) return i;
    // Fallback relay entries still need a token and an address.
    for (int i = 0; i < relays.count; ++i)
        if (!relays.tokens[i].empty() && !is_empty(relays.endpoints[i])) return relay_route + i;
    return -1;
}

chat_endpoint::endpoint chat_endpoint::best_endpoint(std::string* token) const
{
    if (token) token->clear();
    const int route = pick();
    if (route < 0) return {};
    // Fixed routes carry no token, so token stays cleared.
    if (route < relay_route) return fixed[route];
    if (token) *token = relays.tokens[route - relay_route];
    return relays.endpoints[route - relay_route];
}

bool chat_endpoint::uses_relay() const
{
    const int route = pick();
    if (route < 0) return relays.count != 0;
    // Route 3 is the TURN slot, so TURN and relay routes both count as third-party; with no route
    // at all the answer is whether any relay entry exists.
    return route >= 3;
}

bool chat_endpoint::has_enabled_ep() const
{
    for (int i = 0; i < 4; ++i)
        if ((flags & fixed_bit(i)) && fixed_exists(i)) return true;
    // Relay entries count as enabled when any exist and any relay bit is set, without checking
    // each entry's own bit.
    return relays.count != 0 && (flags & relay_bits) != 0;
}

void chat_endpoint::disable_best_ep()
{
    // Bits of routes that do not exist are cleared first, so the bit cleared below belongs to a
    // route pick could have chosen.
    for (int i = 0; i < 4; ++i)
        if (!fixed_exists(i)) flags &= ~fixed_bit(i);
    for (int i = relays.count; i < relay_part::max_entries; ++i) flags &= ~relay_bit(i);

    for (int i = 0; i < 4; ++i) {
        if (flags & fixed_bit(i)) {
            flags &= ~fixed_bit(i);
            return;
        }
    }
    for (int i = 0; i < relays.count; ++i) {
        if (flags & relay_bit(i)) {
            flags &= ~relay_bit(i);
            return;
        }
    }
    log_error("disable_best_ep() called on chat_endpoint that has all eps disabled already.");
}

void chat_endpoint::clear()
{
    fixed = {};
    clear_relay_entries(relays);
    // Every bit is set again, not just the nine route bits.
    flags = all_bits;
}

void chat_endpoint::clear_fixed()
{
    fixed = {};
    // Slots are emptied and their bits cleared, so pick goes straight to relay entries.
    flags &= ~fixed_bits;
}
