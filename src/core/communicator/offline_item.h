#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/foundation/sha1.h"

namespace sip {
class packet;
}

// Largest plain offline item; a packet that does not fit is not cut but refused.
inline constexpr std::size_t offline_item_max_size = 2000;

// Bytes of the plain item for a packet of this size.
std::size_t offline_item_size(std::size_t packet_size);

// The plain offline item: {"m": the SIP request as sent to the contact's devices, "n": the
// DHT target of the next older item of the same sender for the same contact, zero for the
// oldest}. Empty when the packet does not fit offline_item_max_size.
std::string offline_item_write(std::string_view packet_bytes, const sha1_hash& link);
std::string offline_item_write(const sip::packet& packet, const sha1_hash& link);

// Reads a plain item opened from the DHT. A wanted part must be well formed: "m" a
// non-empty byte string (the packet then owns a copy of it), "n" exactly 20 bytes.
// Pass null for a part that is not wanted.
bool offline_item_read(std::string_view bytes, sip::packet* packet, sha1_hash* link);
