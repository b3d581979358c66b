/*
 * Derives and checks DHT node ids tied to an address. A CRC-32C table is built once at start-up;
 * bep42_prefix masks the leading address bytes (IPv4 at offset 12 of the address array), puts 3
 * bits of r on top and takes the CRC. bep42_node_id puts the top 21 CRC bits in bytes 0 to 2,
 * fills the rest randomly and stores r in byte 19. bep42_check_node_id recomputes from byte 19 and
 * compares those 21 bits.
 */
#include "core/dht/bep42.h"

#include <array>

#include "core/dht/dht_clock.h"

namespace {

const std::array<uint32_t, 256> kCrcTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Reflected CRC-32C polynomial, so bits are consumed low bit first.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        table[i] = c;
    }
    return table;
}();

}  // namespace

uint32_t crc32c(const unsigned char* bytes, size_t length)
{
    // Starts from all ones and inverts at the end, as CRC-32C does.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ bytes[i]) & 0xFF];
    return ~crc;
}

uint32_t bep42_prefix(const NetAddress& address, uint8_t r)
{
    static const unsigned char v4_mask[4] = {0x03, 0x0F, 0x3F, 0xFF};
    static const unsigned char v6_mask[8] = {0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};
    unsigned char masked[8];
    size_t n;
    if (address.is_ipv4()) {
        n = 4;
        for (size_t i = 0; i < n; ++i) masked[i] = address.address[12 + i] & v4_mask[i];
    } else {
        n = 8;
        for (size_t i = 0; i < n; ++i) masked[i] = address.address[i] & v6_mask[i];
    }
    // Only the low 3 bits of r count, in bits 5 to 7 of the first byte; r = 5 gives 0xA0.
    masked[0] |= static_cast<unsigned char>((r & 7) << 5);
    return crc32c(masked, n);
}

void bep42_node_id(const NetAddress& address, unsigned char out[20], DhtRandom& random)
{
    const uint8_t r = static_cast<uint8_t>(random.next());
    const uint32_t c = bep42_prefix(address, r);
    out[0] = static_cast<unsigned char>(c >> 24);
    out[1] = static_cast<unsigned char>(c >> 16);
    // The low 3 bits of byte 2 are random and outside the prefix, which is why the check masks
    // them with 0xF8.
    out[2] = static_cast<unsigned char>(((c >> 8) & 0xFF) ^ (random.next() & 7));
    for (int i = 3; i < 19; ++i) out[i] = static_cast<unsigned char>(random.next());
    out[19] = r;
}

bool bep42_check_node_id(const NetAddress& address, const unsigned char id[20])
{
    // Local addresses are accepted with any id.
    if (address.is_local()) return true;
    const uint32_t c = bep42_prefix(address, id[19]);
    return id[0] == static_cast<unsigned char>(c >> 24) && id[1] == static_cast<unsigned char>(c >> 16) &&
           (id[2] & 0xF8) == ((c >> 8) & 0xF8);
}
