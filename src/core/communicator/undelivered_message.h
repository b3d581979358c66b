#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/communicator/record_time.h"
#include "core/foundation/sha1.h"

namespace sip {
class packet;
}
class public_key_t;
class secret_key_t;
class random_source;

// A MESSAGE or WHISPER to a contact that no device of the contact has acknowledged yet. It
// is re-sent directly and left in the DHT as a sealed offline item; the items of one
// contact form a chain from the newest back through their links.
struct undelivered_message {
    static constexpr std::size_t nonce_size = 24;

    // cseq and call_id from the packet's headers; the first attempt at `now`.
    undelivered_message(std::shared_ptr<sip::packet> packet, record_time now, std::int32_t attempts);
    undelivered_message(const undelivered_message&) = default;
    undelivered_message(undelivered_message&&) = default;
    undelivered_message& operator=(const undelivered_message&) = default;
    undelivered_message& operator=(undelivered_message&&) = default;
    ~undelivered_message();

    // Draws the nonce once (a message is always sealed under the same one, so its target
    // never changes), seals the offline item from us to the contact and sets target to the
    // SHA-1 of the DHT value. link must be set before. False when the DHT cannot take the
    // item (fits_dht): the message is then for direct delivery only. Throws when the
    // contact's key cannot be used.
    bool seal_for_dht(const secret_key_t& our_secret, const public_key_t& contact_key);
    bool seal_for_dht(const secret_key_t& our_secret, const public_key_t& contact_key, random_source& random);

    // The DHT value, the same bytes seal_for_dht hashed; empty before the first sealing and
    // when the item does not fit the DHT.
    std::string dht_value(const secret_key_t& our_secret, const public_key_t& contact_key) const;

    // Size of the DHT value, known without sealing; 0 when the packet does not fit an item.
    std::size_t dht_value_size() const;
    bool fits_dht() const;

    bool has_nonce() const;

    std::string cseq;
    std::string call_id;
    // DHT target of this message's offline item.
    sha1_hash target{};
    // Target of the message stored before this one; zero for the first.
    sha1_hash link{};
    std::array<std::uint8_t, nonce_size> nonce{};
    record_time first_sent;
    record_time last_sent;
    record_time last_put = time_never;
    // Shared with the router and the retransmissions: the bytes as sent to peers.
    std::shared_ptr<sip::packet> packet;
    std::int32_t attempts;
    // The core answered the local agent's request itself (202): the contact's answer to
    // this message ends at the core.
    bool answered_by_core = false;
    // SHA-1 of the packet's bytes as stored: this message's share of the waiting digest.
    sha1_hash digest{};
};

// The digest of the waiting messages: the sum, modulo 2^160, of their SHA-1s (big-endian
// numbers), so that storing or removing one changes it without reading the others.
void waiting_digest_add(sha1_hash& sum, const sha1_hash& term);
void waiting_digest_subtract(sha1_hash& sum, const sha1_hash& term);

// Undelivered messages are kept 14 days after they were first stored.
inline constexpr record_time undelivered_lifetime_ns = 14LL * 24 * 3600 * 1000000000LL;

// Seals, oldest first, the messages of a contact's queue that were never sealed, each linked
// to the newest earlier message the DHT can hold. Sealing costs a key agreement, so a message
// is sealed only once its item is about to be stored or named (put, presence record, contact
// file): one acknowledged before that never is. Throws when the contact's key cannot be used.
void seal_undelivered(std::vector<undelivered_message>& queue, const secret_key_t& our_secret,
                      const public_key_t& contact_key);

// Removes the messages first stored more than undelivered_lifetime_ns before now, keeping
// the order of the rest, and takes their share out of the digest when one is given; true
// when any was removed (the contact file then needs saving).
bool purge_undelivered(std::vector<undelivered_message>& queue, record_time now, sha1_hash* digest = nullptr);
