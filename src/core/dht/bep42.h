#pragma once

#include <cstddef>
#include <cstdint>

#include "core/dht/net_address.h"

class DhtRandom;

// CRC-32C (Castagnoli).
uint32_t crc32c(const unsigned char* bytes, size_t length);

// Node ids bound to the external address: the top 21 bits come from a CRC of the masked
// address and the 3-bit random number that the id's last byte carries.
uint32_t bep42_prefix(const NetAddress& address, uint8_t r);
void bep42_node_id(const NetAddress& address, unsigned char out[20], DhtRandom& random);
bool bep42_check_node_id(const NetAddress& address, const unsigned char id[20]);
