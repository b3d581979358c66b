// Answering the queries of other nodes, and the storage behind the answers.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/dht/buffer_printf.h"
#include "core/dht/dht_impl.h"

namespace {

// Caps how many peer entries one get_peers reply lists; it is also the size above which the stored
// peer list is shuffled first.
constexpr int kMaxValues = 100;
// Longest salt a put may carry; it also sizes the key-plus-salt buffer that a mutable item's
// target is hashed from.
constexpr size_t kMaxSalt = 64;

// Reads a DhtId from the field's bytes. handle_query checks that the sender id is 20 bytes long;
// targets are only checked with present() before this is called.
DhtId id_of(const DhtBytes& bytes)
{
    return DhtId::from_bytes(bytes.data);
}

// Copies the sequence, the value bytes and the 64-byte signature, but not the public key.
// answer_put copies the key only when it creates the item.
void take_signed_value(MutableData& data, const DhtMessage& message)
{
    data.sequence = message.sequence;
    data.value.assign(message.value.data, message.value.data + message.value.length);
    std::memcpy(data.signature, message.signature.data, 64);
}

}  // namespace

// The token is SHA-1 of the two current secret words, the IPv4 address and the port. It therefore
// matches only the same address and port, and only while the same secret is in use.
void DhtImpl::make_token(const NetAddress& address, unsigned char out[20])
{
    uint32_t input[4] = {token_secret_[0], token_secret_[1], address.ipv4(), uint32_t(address.port)};
    // Lookups ask the same node several times in a row; remember the last token made.
    if (token_cache_valid_ && std::memcmp(input, token_cache_input_, sizeof input) == 0) {
        std::memcpy(out, token_cache_, 20);
        return;
    }
    // On a miss, the input and the digest replace the single cached pair.
    sha1_of(out, input, sizeof input);
    std::memcpy(token_cache_input_, input, sizeof input);
    std::memcpy(token_cache_, out, 20);
    token_cache_valid_ = true;
}

// Keys a requester by SHA-1 of the 16-byte address alone, so one host gets one key whatever port
// it uses. A single-entry cache skips the hash when the address repeats.
void DhtImpl::requester_key(const NetAddress& address, unsigned char out[20])
{
    if (!requester_cache_valid_ || std::memcmp(requester_cache_input_, address.address, 16) != 0) {
        sha1_of(requester_cache_, address.address, 16);
        std::memcpy(requester_cache_input_, address.address, 16);
        requester_cache_valid_ = true;
    }
    std::memcpy(out, requester_cache_, 20);
}

// Accepts a token made from the current secret or from the previous one, so a token stays usable
// across one secret change. The previous-secret hash is computed directly, which keeps the cache
// holding current-secret tokens only.
bool DhtImpl::check_token(const DhtBytes& token, const NetAddress& address)
{
    if (token.length != 20) return false;
    unsigned char expected[20];
    make_token(address, expected);
    if (std::memcmp(expected, token.data, 20) == 0) return true;
    uint32_t input[4] = {previous_token_secret_[0], previous_token_secret_[1], address.ipv4(), uint32_t(address.port)};
    sha1_of(expected, input, sizeof input);
    return std::memcmp(expected, token.data, 20) == 0;
}

// Each failed check counts its stat together with the size of the query.
bool DhtImpl::has_target(const DhtMessage& message, size_t size)
{
    if (message.target.present()) return true;
    count(kDhtStatMissingTarget, size);
    return false;
}

bool DhtImpl::has_valid_token(const DhtMessage& message, const NetAddress& from, size_t size)
{
    if (message.token.present() && check_token(message.token, from)) return true;
    count(kDhtStatBadToken, size);
    return false;
}

// Writes the outer dictionary's opening and the ip field, then opens the r dictionary with our id.
// Callers add their own fields and then one "e" to close r.
void DhtImpl::begin_reply(OutputBuffer& out, const NetAddress& from)
{
    buffer_literal(out, "d");
    append_ip_field(out, from);
    buffer_literal(out, "1:rd2:id20:");
    buffer_append(out, id_bytes_, 20);
}

template <typename Value>
void DhtImpl::note_requester(PairContainerBase<Value>& item, const NetAddress& from, int64_t now)
{
    unsigned char requester[20];
    requester_key(from, requester);
    item.requesters.add(requester);
    item.last_use = now;
}

// Checks run in this order: a 20-byte sender id, then the node's overall quota, then the
// per-source budget. After that the sender goes into the routing table, and the query is
// dispatched. Unknown query kinds return false.
bool DhtImpl::handle_query(const DhtMessage& message, const NetAddress& from, size_t size)
{
    if (message.id.length != 20) {
        count(kDhtStatNoSenderId, size);
        return false;
    }
    // A negative byte_quota_ means the node's budget is used up. A rate_limit_ of 0 means no limit
    // applies, and then the query passes.
    if (byte_quota_ < 0 && rate_limit_ != 0) {
        count(kDhtStatRequests, size);
        count(kDhtStatNoQuota, size);
        return false;
    }
    // The extra SourceQuota stat tells a per-source refusal apart from a refusal for the node's
    // exhausted budget.
    if (!source_budget_.allows(from, rate_limit_, byte_quota_)) {
        count(kDhtStatRequests, size);
        count(kDhtStatNoQuota, size);
        count(kDhtStatSourceQuota, size);
        return false;
    }
    // Read-only senders are never added. The RTT is unknown because this is a query and not an
    // answer to one of ours.
    if (!message.read_only) {
        DhtNode* node = update_node(DhtNodeAddress{id_of(message.id), from}, false, kDhtUnknownRtt);
        record_version(node, message.version);
    }
    switch (message.query) {
    case kDhtPing: return answer_ping(message, from, size);
    case kDhtFindNode: return answer_find_node(message, from, size);
    case kDhtGetPeers: return answer_get_peers(message, from, size);
    case kDhtAnnouncePeer: return answer_announce_peer(message, from, size);
    case kDhtVote: return answer_vote(message, from, size);
    case kDhtGet: return answer_get(message, from, size);
    case kDhtPut: return answer_put(message, from, size);
    default: return false;
    }
}

bool DhtImpl::answer_ping(const DhtMessage& message, const NetAddress& from, size_t size)
{
    char buffer[512];
    OutputBuffer out(buffer, sizeof buffer);
    begin_reply(out, from);
    buffer_literal(out, "e");
    send_reply(out, message.transaction, size, from);
    return true;
}

bool DhtImpl::answer_find_node(const DhtMessage& message, const NetAddress& from, size_t size)
{
    if (!has_target(message, size)) return false;
    char buffer[512];
    OutputBuffer out(buffer, sizeof buffer);
    begin_reply(out, from);
    // Room for the nodes field is what the datagram allows, less the bytes already written and 25
    // plus the transaction length. For example, payload 1400, 60 bytes written and a 2-byte
    // transaction give 1400 - 87 = 1313.
    const long room = long(udp_max_payload(from)) - long(out.length() + 25 + message.transaction.length);
    write_nodes_field(out, id_of(message.target), room);
    buffer_literal(out, "e");
    send_reply(out, message.transaction, size, from);
    return true;
}

bool DhtImpl::answer_get_peers(const DhtMessage& message, const NetAddress& from, size_t size)
{
    if (!has_target(message, size)) return false;
    const DhtId info_hash = id_of(message.target);
    DhtPeerStore::Entry* entry = peers_.find(info_hash);
    const bool known = entry != nullptr && !entry->peers.empty();
    // This is a partial Fisher–Yates shuffle over the whole list, with j drawn from [i, size). It
    // makes the first 100 entries sent a random sample. The stored vector is reordered in place.
    if (known && entry->peers.size() > size_t(kMaxValues)) {
        auto& peers = entry->peers;
        for (size_t i = 0; i + 1 < peers.size(); ++i) {
            const size_t j = i + random_.below(uint32_t(peers.size() - i));
            std::swap(peers[i], peers[j]);
        }
    }
    char buffer[8192];
    OutputBuffer out(buffer, sizeof buffer);
    buffer_literal(out, "d");
    append_ip_field(out, from);
    buffer_literal(out, "1:rd");
    if (known && message.scrape) {
        // A scrape answers with two Bloom filters of 256 bytes each instead of values. Each peer
        // is keyed by SHA-1 of the first 4 bytes of its compact form, and flag bit 1 puts it among
        // the seeds.
        BloomFilter downloaders(2048, 2), seeds(2048, 2);
        for (const DhtPeerStore::Peer& p : entry->peers) {
            unsigned char key[20];
            sha1_of(key, p.compact, 4);
            ((p.flags & 1) ? seeds : downloaders).add(key);
        }
        buffer_literal(out, "4:BFpe256:");
        buffer_append(out, downloaders.bytes(), 256);
        buffer_literal(out, "4:BFsd256:");
        buffer_append(out, seeds.bytes(), 256);
    }
    unsigned char token[20];
    make_token(from, token);
    buffer_literal(out, "2:id20:");
    buffer_append(out, id_bytes_, 20);
    // A stored name is sent only up to 50 characters.
    if (known && entry->name[0] != '\0') {
        const int n = int(std::min<size_t>(std::strlen(entry->name), 50));
        buffer_printf(out, "1:n%d:%.*s", n, n, entry->name);
    }
    const long payload = long(udp_max_payload(from));
    long values = 0;
    // Each value costs 8 bytes ("6:" plus 6 compact bytes), and 10 bytes are kept for the
    // "6:valuesl" wrapper and its "e". For example, payload 1400 with 1000 bytes written allows
    // (1400 - 1000 - 10) / 8 = 48 values. Scrapes send none.
    if (known && !message.scrape) {
        values = std::min<long>(long(entry->peers.size()), kMaxValues);
        values = std::min<long>(values, (payload - long(out.length()) - 10) / 8);
        if (values < 0) values = 0;
    }
    // The nodes field gets what is left after the 55 fixed bytes, the values, their wrapper and
    // the transaction.
    const long room =
        payload - long(out.length() + 55 + size_t(values) * 8 + (values ? 10 : 0) + message.transaction.length);
    write_nodes_field(out, info_hash, room);
    buffer_literal(out, "5:token20:");
    buffer_append(out, token, 20);
    // The dictionary keys are written in sorted order (id, n, nodes, token, values), as bencoded
    // dictionaries require.
    if (values > 0) {
        buffer_literal(out, "6:valuesl");
        for (long i = 0; i < values; ++i) {
            buffer_literal(out, "6:");
            buffer_append(out, entry->peers[size_t(i)].compact, 6);
        }
        buffer_literal(out, "e");
    }
    buffer_literal(out, "e");
    send_reply(out, message.transaction, size, from);
    return true;
}

bool DhtImpl::answer_announce_peer(const DhtMessage& message, const NetAddress& from, size_t size)
{
    // A port outside 1-65535 cannot name a peer; it would be cut to another port.
    const bool port_usable = message.port >= 1 && message.port <= 65535;
    // A negative port is refused unless implied_port is set. Without implied_port, the port must
    // also lie in 1-65535.
    if ((message.port < 0 && message.implied_port == 0) || (!message.implied_port && !port_usable)) {
        count(kDhtStatMissingPort, size);
        return false;
    }
    if (!has_target(message, size)) return false;
    if (!has_valid_token(message, from, size)) return false;
    // Only IPv4 peers are stored; this check comes after the token check.
    if (!from.is_ipv4()) {
        count(kDhtStatNotIPv4, size);
        return false;
    }
    NetAddress peer = from;
    // With implied_port set, the stored peer keeps the datagram's source port. For example, a
    // query from port 6881 announcing port 0 with implied_port is stored as 6881.
    if (!message.implied_port) peer.port = uint16_t(message.port);
    add_peer(id_of(message.target), message.name, peer, message.seed != 0);
    char buffer[256];
    OutputBuffer out(buffer, sizeof buffer);
    begin_reply(out, from);
    buffer_literal(out, "e");
    send_reply(out, message.transaction, size, from);
    return true;
}

// The name is passed with its length because its bytes are not NUL-terminated.
void DhtImpl::add_peer(const DhtId& info_hash, const DhtBytes& name, const NetAddress& address, bool seed)
{
    peers_.add_peer(info_hash, reinterpret_cast<const char*>(name.data), name.length, address, seed,
                    clock_->monotonic_seconds());
}

// Peers expire by the cutoff given, while votes expire against the current monotonic time.
void DhtImpl::expire_peers(int64_t cutoff)
{
    peers_.expire(cutoff);
    votes_.expire(clock_->monotonic_seconds());
}

bool DhtImpl::answer_vote(const DhtMessage& message, const NetAddress& from, size_t size)
{
    if (!has_target(message, size)) return false;
    if (!has_valid_token(message, from, size)) return false;
    // The vote is clamped into 0-5. The voter is keyed by SHA-1 of the IPv4 address alone. The
    // reply lists five counts, and the vl field is left out when add_vote returns no entry.
    const int vote = std::clamp(message.vote, 0, 5);
    char buffer[512];
    OutputBuffer out(buffer, sizeof buffer);
    begin_reply(out, from);
    const uint32_t ip = from.ipv4();
    unsigned char voter_key[20];
    sha1_of(voter_key, &ip, sizeof ip);
    if (DhtVoteStore::Entry* e = votes_.add_vote(id_of(message.target), voter_key, vote, clock_->monotonic_seconds())) {
        buffer_printf(out, "1:vli%dei%dei%dei%dei%dee", e->counts[0], e->counts[1], e->counts[2], e->counts[3],
                      e->counts[4]);
    }
    buffer_literal(out, "e");
    send_reply(out, message.transaction, size, from);
    return true;
}

bool DhtImpl::answer_get(const DhtMessage& message, const NetAddress& from, size_t size)
{
    if (!has_target(message, size)) return false;
    const DhtId target = id_of(message.target);
    const int64_t now = clock_->monotonic_seconds();
    unsigned char token[20];
    make_token(from, token);
    const long payload = long(udp_max_payload(from));

    char buffer[8192];
    OutputBuffer out(buffer, sizeof buffer);
    // Unlike begin_reply, this reply carries no ip field.
    buffer_literal(out, "d1:rd2:id20:");
    buffer_append(out, id_bytes_, 20);

    // A mutable item takes precedence over an immutable one. An immutable item with an empty value
    // is treated as absent.
    if (MutableEntry* item = mutable_store_.find(target)) {
        note_requester(*item, from, now);
        const MutableData& data = item->value;
        // The requester already holds this sequence number or a newer one.
        const bool up_to_date = message.has_sequence && message.sequence >= data.sequence;
        // When the requester is up to date, k, sig and v are left out and only seq is sent. The
        // fields otherwise follow bencode key order: k, nodes, seq, sig, token, v.
        if (!up_to_date) {
            buffer_literal(out, "1:k32:");
            buffer_append(out, data.key, 32);
        }
        write_nodes_field(out, target, payload - 37);
        buffer_printf(out, "3:seqi%" PRId64 "e", data.sequence);
        if (!up_to_date) {
            buffer_literal(out, "3:sig64:");
            buffer_append(out, data.signature, 64);
        }
        buffer_literal(out, "5:token20:");
        buffer_append(out, token, 20);
        if (!up_to_date) {
            buffer_literal(out, "1:v");
            buffer_append(out, data.value.data(), data.value.size());
        }
    } else if (ImmutableEntry* item = immutable_store_.find(target); item != nullptr && !item->value.empty()) {
        note_requester(*item, from, now);
        // The nodes field leaves room for the value and its "1:v" prefix.
        write_nodes_field(out, target, payload - long(item->value.size() + 3));
        buffer_literal(out, "3:seqi0e5:token20:");
        buffer_append(out, token, 20);
        buffer_literal(out, "1:v");
        buffer_append(out, item->value.data(), item->value.size());
    } else {
        write_nodes_field(out, target, payload - long(message.transaction.length + 55));
        buffer_literal(out, "3:seqi0e5:token20:");
        buffer_append(out, token, 20);
    }
    buffer_literal(out, "e");
    send_reply(out, message.transaction, size, from);
    return true;
}

bool DhtImpl::answer_put(const DhtMessage& message, const NetAddress& from, size_t size)
{
    // A put is checked in this order: token, IPv4, value size. A non-IPv4 sender gets no reply,
    // but the call still returns true.
    if (!has_valid_token(message, from, size)) return false;
    if (!from.is_ipv4()) {
        count(kDhtStatNotIPv4, size);
        return true;
    }
    char buffer[8192];
    OutputBuffer out(buffer, sizeof buffer);
    const DhtBytes& value = message.value;
    // Values of fewer than 2 bytes or more than 1000 bytes get error 205.
    if (value.length < 2 || value.length > 1000) {
        send_error(out, message.transaction, size, from, 205, "Message exceeds maximum size.");
        return true;
    }
    const int64_t now = clock_->monotonic_seconds();
    unsigned char requester[20];
    requester_key(from, requester);
    const uint32_t requester_ip = from.ipv4();

    // Either a key or a signature makes the put mutable. Such a put then needs a key, a signature,
    // a sequence number and a verifier, or it gets error 206.
    if (message.key.present() || message.signature.present()) {
        // Other clients name their items by key and salt; an empty salt is no salt.
        const DhtBytes& salt = message.salt;
        if (salt.length > kMaxSalt) {
            send_error(out, message.transaction, size, from, 207, "Salt too big.");
            return true;
        }
        bool valid = message.key.present() && message.signature.present() && message.has_sequence && verify_;
        if (valid) {
            // The signed text is the optional "4:salt<len>:<salt>", then "3:seqi<seq>e1:v", then
            // the raw value bytes. For example, salt "ab" and seq 5 give "4:salt2:ab3:seqi5e1:v"
            // followed by the value. A text that overflows the buffer counts as invalid.
            char signed_text[1500];
            OutputBuffer text(signed_text, sizeof signed_text);
            if (!salt.empty()) {
                buffer_printf(text, "4:salt%d:", int(salt.length));
                buffer_append(text, salt.data, salt.length);
            }
            buffer_printf(text, "3:seqi%" PRId64 "e1:v", message.sequence);
            buffer_append(text, value.data, value.length);
            valid = !text.overflowed() &&
                    verify_(message.signature.data, text.data(), text.length(), message.key.data);
        }
        if (!valid) {
            send_error(out, message.transaction, size, from, 206, "Invalid message signature.");
            return true;
        }
        // The target is SHA-1 of the 32-byte key followed by the salt. The salt check above keeps
        // this inside the buffer.
        unsigned char name[32 + kMaxSalt];
        std::memcpy(name, message.key.data, 32);
        if (!salt.empty()) std::memcpy(name + 32, salt.data, salt.length);
        unsigned char target[20];
        sha1_of(target, name, 32 + salt.length);
        bool existed = false;
        // When the store refuses to hold the item, nothing is sent and the call returns false.
        MutableEntry* item = mutable_store_.find_or_add(DhtId::from_bytes(target), requester, requester_ip, now, &existed);
        if (item == nullptr) {
            count(kDhtStatStorageRefused, size);
            return false;
        }
        MutableData& data = item->value;
        // A lower sequence gets error 302. A non-zero CAS that differs from the stored sequence
        // gets error 301. An equal sequence keeps the stored value but still refreshes last_use
        // and gets a success reply.
        if (existed) {
            if (message.sequence < data.sequence) {
                send_error(out, message.transaction, size, from, 302, "Replacement sequence number is lower.");
                return true;
            }
            if (message.has_cas && message.cas != 0 && message.cas != data.sequence) {
                send_error(out, message.transaction, size, from, 301, "Invalid CAS.");
                return true;
            }
            if (message.sequence > data.sequence) take_signed_value(data, message);
        } else {
            take_signed_value(data, message);
            std::memcpy(data.key, message.key.data, 32);
        }
        item->last_use = now;
    } else {
        unsigned char target[20];
        // The target of an immutable item is SHA-1 of its value, so an item that already exists
        // keeps its bytes.
        sha1_of(target, value.data, value.length);
        bool existed = false;
        ImmutableEntry* item =
            immutable_store_.find_or_add(DhtId::from_bytes(target), requester, requester_ip, now, &existed);
        if (item == nullptr) {
            count(kDhtStatStorageRefused, size);
            return false;
        }
        if (!existed) item->value.assign(value.data, value.data + value.length);
        item->last_use = now;
    }
    // The success reply, like the errors, carries no ip field.
    buffer_literal(out, "d1:rd2:id20:");
    buffer_append(out, id_bytes_, 20);
    buffer_literal(out, "e");
    send_reply(out, message.transaction, size, from);
    return true;
}
