/*
 * Keeps a contact's unacknowledged messages and turns each into a sealed DHT value. The
 * constructor records the cseq and call-id headers and a SHA-1 of the packet bytes; that hash is
 * the message's share of a waiting digest kept with 160-bit modular add and subtract.
 * seal_undelivered walks a queue oldest first and links each newly sealed message to the target of
 * the latest earlier one that fits. seal_for_dht draws the nonce once, so dht_value later rebuilds
 * the same bytes and target. purge_undelivered drops expired messages and takes their share out of
 * the digest.
 */
#include "core/communicator/undelivered_message.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/communicator/dht_blob.h"
#include "core/communicator/offline_item.h"
#include "core/communicator/sip_packet.h"
#include "core/foundation/key_handle.h"
#include "core/transport/halite_crypto.h"
#include "core/transport/random_source.h"

undelivered_message::undelivered_message(std::shared_ptr<sip::packet> packet_, record_time now,
                                         std::int32_t attempts_)
    : first_sent(now), last_sent(now), packet(std::move(packet_)), attempts(attempts_)
{
    cseq = packet->header("cseq");
    call_id = packet->header("call-id");
    // A null data pointer is replaced by an empty literal before hashing.
    digest = sha1_digest(packet->data() ? packet->data() : "", static_cast<std::size_t>(packet->size()));
}

// Adds big-endian numbers from the last byte up, carrying into the byte before; the carry out of
// byte 0 is dropped, so the sum wraps modulo 2^160. Example: ..01 FF plus ..00 01 gives ..02 00.
void waiting_digest_add(sha1_hash& sum, const sha1_hash& term)
{
    unsigned carry = 0;
    for (std::size_t i = sum.size(); i-- > 0;) {
        const unsigned total = unsigned{sum[i]} + unsigned{term[i]} + carry;
        sum[i] = static_cast<std::uint8_t>(total);
        carry = total >> 8;
    }
}

// Mirrors the add so that subtracting a term undoes it. Example: last byte 0x00 minus 0x01 gives
// 0x00 + 256 - 1 = 0xFF with borrow 1, which the byte before then pays; a borrow out of byte 0
// wraps.
void waiting_digest_subtract(sha1_hash& sum, const sha1_hash& term)
{
    unsigned borrow = 0;
    for (std::size_t i = sum.size(); i-- > 0;) {
        const unsigned subtrahend = unsigned{term[i]} + borrow;
        borrow = unsigned{sum[i]} < subtrahend ? 1 : 0;
        sum[i] = static_cast<std::uint8_t>(unsigned{sum[i]} + (borrow << 8) - subtrahend);
    }
}

undelivered_message::~undelivered_message()
{
    sodium_memzero(nonce.data(), nonce.size());
}

bool undelivered_message::has_nonce() const
{
    // An all-zero nonce marks one not yet drawn, which is why seal_for_dht keeps drawing until
    // some byte is non-zero.
    return std::any_of(nonce.begin(), nonce.end(), [](std::uint8_t b) { return b != 0; });
}

// Computed from the packet size alone: item size, plus the sealing overhead, then the length of
// the bencoded string that holds it. 0 doubles as "too large" for fits_dht.
std::size_t undelivered_message::dht_value_size() const
{
    const std::size_t item = offline_item_size(packet->size());
    if (item > offline_item_max_size) return 0;
    return bencoded_string_size(item + sealed_blob_overhead);
}

bool undelivered_message::fits_dht() const
{
    const std::size_t size = dht_value_size();
    return size != 0 && size <= dht_max_value_size;
}

bool undelivered_message::seal_for_dht(const secret_key_t& our_secret, const public_key_t& contact_key)
{
    return seal_for_dht(our_secret, contact_key, default_random_source());
}

bool undelivered_message::seal_for_dht(const secret_key_t& our_secret, const public_key_t& contact_key,
                                       random_source& random)
{
    while (!has_nonce()) random.fill(nonce.data(), nonce.size());
    // The link is written into the item, so it has to be set before sealing.
    const std::string item = offline_item_write(*packet, link);
    if (item.empty()) {
        // No item means no target, so a stale target cannot be chained to.
        target = {};
        return false;
    }
    std::string value = seal_blob(item, contact_key.data(), our_secret.data(), nonce);
    // Bencoded string form "<length>:<bytes>", the same form dht_value returns.
    value.insert(0, std::to_string(value.size()) + ":");
    target = sha1_digest(value);
    // The target is set even when the value is too large; the caller decides by the result or
    // fits_dht.
    return value.size() <= dht_max_value_size;
}

std::string undelivered_message::dht_value(const secret_key_t& our_secret, const public_key_t& contact_key) const
{
    // Sealing under a nonce that was never drawn would reuse the zero nonce across messages.
    if (!has_nonce() || !fits_dht()) return {};
    const std::string item = offline_item_write(*packet, link);
    if (item.empty()) return {};
    std::string value = seal_blob(item, contact_key.data(), our_secret.data(), nonce);
    // Same prefix as in seal_for_dht, so these bytes hash to target.
    return std::to_string(value.size()) + ":" + value;
}

void seal_undelivered(std::vector<undelivered_message>& queue, const secret_key_t& our_secret,
                      const public_key_t& contact_key)
{
    // Starts at zero, so the first message that fits links to nothing.
    sha1_hash link{};
    for (auto& message : queue) {
        // Already sealed messages keep their link and target; resealing would change what other
        // items point to.
        if (!message.has_nonce()) {
            message.link = link;
            // The result is not needed here: fits_dht below decides whether this message can be
            // linked to.
            message.seal_for_dht(our_secret, contact_key);
        }
        // One too large for an item is never stored: a chain through it would break.
        if (message.fits_dht()) link = message.target;
    }
}

bool purge_undelivered(std::vector<undelivered_message>& queue, record_time now, sha1_hash* digest)
{
    // Near the bottom of the clock nothing can be older than the lifetime.
    if (now < time_never + undelivered_lifetime_ns) return false;
    // Example: with a lifetime of 1,209,600,000,000,000 ns, a message whose first_sent equals
    // oldest_kept is kept; only strictly older ones go.
    const record_time oldest_kept = now - undelivered_lifetime_ns;
    const auto removed = std::remove_if(queue.begin(), queue.end(), [&](const undelivered_message& m) {
        if (m.first_sent >= oldest_kept) return false;
        // remove_if calls the predicate once per element, so each removed message is subtracted
        // exactly once.
        if (digest) waiting_digest_subtract(*digest, m.digest);
        return true;
    });
    const bool any = removed != queue.end();
    queue.erase(removed, queue.end());
    return any;
}
