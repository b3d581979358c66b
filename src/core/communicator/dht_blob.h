#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/sha1.h"
#include "core/transport/chat_endpoint.h"
#include "core/transport/halite_crypto.h"

class BencodedDict;

// The DHT refuses values (the bencoded bytes of "v") longer than this.
inline constexpr std::size_t dht_max_value_size = 1000;

// Bytes of a bencoded byte string of n bytes: decimal length, ":", the bytes.
constexpr std::size_t bencoded_string_size(std::size_t n)
{
    std::size_t digits = 1;
    for (std::size_t rest = n; rest >= 10; rest /= 10) ++digits;
    return digits + 1 + n;
}

// The longest plaintext whose sealed blob, as a bencoded string, is still a DHT value.
constexpr std::size_t dht_max_sealed_plaintext()
{
    std::size_t n = dht_max_value_size;
    while (n > 0 && bencoded_string_size(n + sealed_blob_overhead) > dht_max_value_size) --n;
    return n;
}

// The presence record's text is cut to this, so that the sealed record fits the DHT.
inline constexpr std::size_t dht_blob_max_size = dht_max_sealed_plaintext();
static_assert(dht_blob_max_size == 956);

// One device in the pair's presence record.
struct dht_blob_entry {
    // First 4 bytes of the owner's public key; all zero for a placeholder.
    std::array<std::uint8_t, 4> key{};
    // The record's sequence number when the owner last wrote this entry.
    std::int64_t seq = 0;
    std::uint32_t dev = 0;
    // DHT target of the newest offline item the owner left for the other user; zero for none.
    sha1_hash om{};
    // Slots 0 and 1 local, 2 external, 3 TURN; relay servers with their tokens.
    chat_endpoint endpoint;
};

// The record text: a bencoded list, one dictionary per entry. Entries that would take the
// text past dht_blob_max_size are left out, with every entry after them. Addresses that
// are not IPv4 have no form in the record and are left out.
std::string dht_blob_write(const std::vector<dht_blob_entry>& entries);

// Reads what a peer (or anyone able to write the item) put there: never fails; malformed
// parts of an entry stay empty, entries without a 4-byte key are skipped.
std::vector<dht_blob_entry> dht_blob_read(std::string_view bytes);

// The relay tokens of an entry: "t" when it is a list, else a non-empty "token". Not ok only
// without a dictionary.
std::pair<bool, std::vector<std::string>> dht_blob_read_tokens(const BencodedDict* entry);
// The relay-server addresses: "r" when it is a list (up to its first element that is not a
// 6-byte address), else a 6-byte "vmrelay". Not ok without a dictionary or when an element
// or "vmrelay" is not 6 bytes; what was read before stays.
std::pair<bool, std::vector<boost::asio::ip::udp::endpoint>> dht_blob_read_relays(const BencodedDict* entry);
