#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <string>

// Relay servers hand out tokens of exactly this size; any other length is refused.
inline constexpr std::size_t relay_token_size = 22;

// The relay-server routes to one device: up to five, replaced round-robin when full.
struct relay_part {
    static constexpr int max_entries = 5;

    std::int32_t next_victim = 0;
    std::int32_t count = 0;
    std::array<boost::asio::ip::udp::endpoint, max_entries> endpoints{};
    std::array<std::string, max_entries> tokens{};
};

// Everything known about how to reach one device of a peer: four direct routes (two LAN
// addresses, the external address, the TURN address) and the relay routes, each with a bit
// in `flags` that says whether it may still be tried. A plain value, copied freely.
class chat_endpoint {
public:
    using endpoint = boost::asio::ip::udp::endpoint;

    static constexpr std::uint32_t fixed_bits = 0x0F;
    static constexpr std::uint32_t relay_bits = 0x1F0;
    static constexpr std::uint32_t all_bits = 0xFFFFFFFF;
    static constexpr std::uint32_t relay_bit(int index) { return 16u << index; }
    static constexpr std::uint32_t fixed_bit(int index) { return 1u << index; }

    chat_endpoint();

    // The bit of the entry that now holds the route, or 0 when the route was refused (no
    // address, port 0, or a token that is not exactly relay_token_size bytes).
    static std::uint32_t add_relay_entry(relay_part& part, const endpoint& where, const std::string& token);
    static void add_relay_entries(relay_part& part, const relay_part& other);
    static void clear_relay_entries(relay_part& part);
    static endpoint best_relay_entry(const relay_part& part, std::uint32_t flags, std::string* token);
    static bool has_no_relay_entries(const relay_part& part) { return part.count == 0; }
    static int relay_entry_count(const relay_part& part) { return part.count; }
    // Same routes with the same tokens, in any order.
    static bool equals(const relay_part& a, const relay_part& b);
    static bool contains(const relay_part& part, const endpoint& where);

    // The route to try now; empty only when there is no route at all. token receives the
    // relay token of a relay route and is cleared otherwise.
    endpoint best_endpoint(std::string* token = nullptr) const;
    // Whether the route best_endpoint picks goes through a third party (TURN or a relay).
    bool uses_relay() const;
    bool has_enabled_ep() const;
    void enable(std::uint32_t bits) { flags |= bits; }
    void disable(std::uint32_t bits) { flags &= ~bits; }
    // Disables the route best_endpoint returns, so that the next call returns the next one.
    void disable_best_ep();
    void clear();
    void clear_fixed();

    static bool is_empty(const endpoint& where);

    std::array<endpoint, 4> fixed{};
    relay_part relays;
    std::uint32_t flags = all_bits;

private:
    // -1 for none, 0..3 for a fixed slot, 4 + i for relay entry i.
    int pick() const;
    bool fixed_exists(int index) const;
};
