#pragma once

#include <cstdint>
#include <cstring>

// A 160-bit id as five 32-bit words, word 0 the most significant, so that prefix tests
// and XOR distances work on words. On the wire and in files it is the 20 raw bytes.
struct DhtId {
    uint32_t w[5] = {0, 0, 0, 0, 0};

    static DhtId from_bytes(const unsigned char* b)
    {
        DhtId id;
        for (int i = 0; i < 5; ++i) {
            id.w[i] = (uint32_t(b[4 * i]) << 24) | (uint32_t(b[4 * i + 1]) << 16) | (uint32_t(b[4 * i + 2]) << 8) |
                      uint32_t(b[4 * i + 3]);
        }
        return id;
    }

    void to_bytes(unsigned char* b) const
    {
        for (int i = 0; i < 5; ++i) {
            b[4 * i] = static_cast<unsigned char>(w[i] >> 24);
            b[4 * i + 1] = static_cast<unsigned char>(w[i] >> 16);
            b[4 * i + 2] = static_cast<unsigned char>(w[i] >> 8);
            b[4 * i + 3] = static_cast<unsigned char>(w[i]);
        }
    }

    // Bit n counted from the least significant bit of the whole id (bit 159 is the top).
    bool bit(int n) const { return (w[4 - n / 32] >> (n % 32)) & 1u; }
    void set_bit(int n) { w[4 - n / 32] |= 1u << (n % 32); }
    void flip_bit(int n) { w[4 - n / 32] ^= 1u << (n % 32); }

    bool operator==(const DhtId& o) const { return std::memcmp(w, o.w, sizeof w) == 0; }
    bool operator!=(const DhtId& o) const { return !(*this == o); }
};

// -1, 0 or 1 comparing the ids as unsigned numbers.
inline int compare_ids(const DhtId& a, const DhtId& b)
{
    for (int i = 0; i < 5; ++i) {
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    }
    return 0;
}

// -1, 0 or 1 comparing the XOR distances of a and b to the target.
inline int compare_distance(const DhtId& a, const DhtId& b, const DhtId& target)
{
    for (int i = 0; i < 5; ++i) {
        const uint32_t da = a.w[i] ^ target.w[i];
        const uint32_t db = b.w[i] ^ target.w[i];
        if (da != db) return da < db ? -1 : 1;
    }
    return 0;
}

// True when a and b agree on every bit above `span` free low bits.
inline bool same_prefix(const DhtId& a, const DhtId& b, int span)
{
    for (int i = 0; i < 5; ++i) {
        const int low = (4 - i) * 32;  // bit number of this word's lowest bit
        if (low + 32 <= span) continue;
        uint32_t mask = 0xffffffffu;
        if (span > low) mask <<= (span - low);
        if (((a.w[i] ^ b.w[i]) & mask) != 0) return false;
    }
    return true;
}
