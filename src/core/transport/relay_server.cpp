/*
 * Implements the relay client records and the list that holds them. A relay_server talks to one
 * relay in bencoded dictionaries. ping sends a transaction id and arms a deadline, and
 * check_ping_timeout retries once before marking the record failed. A matching reply records our
 * observed address and our token. forward wraps a payload behind a header naming the destination
 * token, and process_packet unwraps incoming forwards in place. relay_list reuses an existing
 * record for an address, offers each datagram to its records in order, and remembers which records
 * peers named so that only those can be removed.
 */
#include "core/transport/relay_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/bencoding/benc_entity.h"
#include "core/foundation/log.h"
#include "core/foundation/tracking_counters.h"
#include "core/transport/random_source.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/steady_clock_source.h"

namespace {

// A ping is a dictionary whose q is "ping" and whose t is an 8-byte string; ping appends the eight
// id bytes and the closing e.
constexpr char ping_prefix[] = "d1:q4:ping1:t8:";
// forward appends the token's decimal length, a colon, the token and e; the payload follows the
// dictionary unencoded.
constexpr char forward_prefix[] = "d1:q7:forward5:token";
constexpr std::size_t header_capacity = 1024;
constexpr std::size_t ping_id_size = 8;

// Tokens are the keys to our and our peers' mailboxes at the relay: they never reach the log.
constexpr char hidden_token[] = "<hidden>";

// Escapes every byte outside printable ASCII, and the backslash itself, as \xHH so binary ids log
// on one line and read back unambiguously; byte 0x0A becomes \x0a.
std::string printable(const char* data, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += static_cast<char>(c);
        } else {
            text += "\\x";
            text += digits[c >> 4];
            text += digits[c & 15];
        }
    }
    return text;
}

void count_sent(std::size_t length)
{
    tracking_add(BytesTx, tracking_datagram_bytes(length));
    tracking_add(RelTx, tracking_datagram_bytes(length));
}

}  // namespace

// A null random source or clock falls back to the process-wide default, so a test can inject
// either one alone.
relay_server::relay_server(socket_interface* socket, const endpoint& server, random_source* random,
                           steady_clock_source* clock)
    : socket_(socket),
      server_(server),
      random_(random ? random : &default_random_source()),
      clock_(clock ? clock : &default_steady_clock())
{
}

bool relay_server::ping()
{
    ping_deadline_ = clock_->now_ns() + ping_timeout_ns;
    // Zero means no ping is outstanding, so a new id is drawn only then, and an all-zero draw is
    // drawn again.
    while (ping_id_ == 0) {
        unsigned char bytes[ping_id_size];
        random_->fill(bytes, sizeof(bytes));
        // Bytes are packed least significant first, the same order used to write the id below and
        // to rebuild it from the reply.
        for (std::size_t i = 0; i < ping_id_size; ++i) ping_id_ |= std::uint64_t(bytes[i]) << (8 * i);
    }

    char message[header_capacity];
    std::size_t length = sizeof(ping_prefix) - 1;
    std::memcpy(message, ping_prefix, length);
    for (std::size_t i = 0; i < ping_id_size; ++i) message[length++] = static_cast<char>(ping_id_ >> (8 * i));
    message[length++] = 'e';

    log_info("ping relay %s:%d, request: %s", server_.address().to_string().c_str(), server_.port(),
             printable(message, length).c_str());
    count_sent(length);
    send(message, length);
    return true;
}

bool relay_server::check_ping_timeout()
{
    if (!ping_deadline_ || clock_->now_ns() < *ping_deadline_) return true;
    log_info("relay ping timed out");
    // The first timeout leaves failures_ at 1 and retries. The second finds 1, gives up and clears
    // the counters, so a later ping starts over.
    if (failures_++ >= 1) {
        log_info("relay ping failed - giving up");
        ping_deadline_.reset();
        failures_ = 0;
        state_ = state_failed;
        return false;
    }
    log_info("relay ping failed - retrying");
    ping();
    return true;
}

int relay_server::process_packet(const endpoint& source, char* buffer, std::size_t& length, chat_endpoint& peer)
{
    // Every relay message is a bencoded dictionary; most datagrams are not.
    if (length == 0 || buffer[0] != 'd') return 0;
    // Only our server speaks for itself or forwards to us; anything else claiming to be a
    // relay message is someone else's datagram.
    if (source != server_) return 0;

    BencEntity value;
    const auto* start = reinterpret_cast<const unsigned char*>(buffer);
    // parse returns the end of the first bencoded value, so end - start is the forward header's
    // length and the bytes after it are the payload.
    const unsigned char* end = BencEntity::parse(start, value, start + length);
    if (!end || value.type != BencEntity::kDict) return 0;
    const auto& dict = static_cast<const BencodedDict&>(value);

    std::size_t q_length = 0, token_length = 0;
    const char* q = dict.get_string("q", &q_length);
    const char* token = dict.get_string("token", &token_length);
    // Both kinds need a nonempty token, so a ping reply without one is not taken.
    if (!q || q_length == 0 || !token || token_length == 0) return 0;
    const std::string_view kind(q, q_length);
    const std::string token_bytes(token, token_length);

    if (kind == "ping") return handle_ping_reply(source, length, dict, token_bytes);
    if (kind == "forward")
        return handle_forward(source, buffer, length, static_cast<std::size_t>(end - start), token_bytes, peer);
    return 0;
}

int relay_server::handle_ping_reply(const endpoint&, std::size_t& length, const BencodedDict& reply,
                                    const std::string& reply_token)
{
    // Bytes are counted before the id check, so stale and mismatched replies are counted too.
    tracking_add(BytesRx, tracking_datagram_bytes(length));
    tracking_add(RelRx, tracking_datagram_bytes(length));

    const char* id = reply.get_string_of_length("t", ping_id_size);
    std::uint64_t reply_id = 0;
    if (id)
        for (std::size_t i = 0; i < ping_id_size; ++i)
            reply_id |= std::uint64_t(static_cast<unsigned char>(id[i])) << (8 * i);
    if (!id || ping_id_ == 0 || reply_id != ping_id_) {
        if (ping_id_ != 0)
            log_info("Transaction ID from relay server did not match");
        else
            log_info("This ping already handled, ignoring.");
        return 0;
    }

    ping_deadline_.reset();
    failures_ = 0;
    if (state_ == state_failed) state_ = state_answering;

    std::size_t ip_length = 0;
    const char* ip = reply.get_string("ip", &ip_length);
    if (ip && (ip_length == 6 || ip_length == 18)) {
        const auto* p = reinterpret_cast<const unsigned char*>(ip);
        const std::size_t address_length = ip_length - 2;
        const auto port = static_cast<unsigned short>((p[address_length] << 8) | p[address_length + 1]);
        if (address_length == 4) {
            boost::asio::ip::address_v4::bytes_type bytes;
            std::copy(p, p + 4, bytes.begin());
            own_address_ = endpoint(boost::asio::ip::address_v4(bytes), port);
        } else {
            boost::asio::ip::address_v6::bytes_type bytes;
            std::copy(p, p + 16, bytes.begin());
            own_address_ = endpoint(boost::asio::ip::address_v6(bytes), port);
        }
        log_info("Ip received from relay %s:%d", own_address_.address().to_string().c_str(), own_address_.port());
    }

    // A token is new only in gateway state. Because promote_to_gateway clears the token, the first
    // nonempty token after promotion is new. Other states store the token silently.
    const bool is_new = state_ == state_gateway && reply_token != token_;
    token_ = reply_token;
    log_info("%sToken received from the relay server %s, size: %d", is_new ? "New " : "", hidden_token,
             static_cast<int>(token_.size()));

    // Clearing the id sends duplicate replies to the ignore branch, and length 0 leaves the caller
    // nothing to deliver.
    ping_id_ = 0;
    length = 0;
    return handled | (is_new ? new_token : 0);
}

int relay_server::handle_forward(const endpoint& source, char* buffer, std::size_t& length,
                                 std::size_t header_length, const std::string& sender_token, chat_endpoint& peer)
{
    if (background_) {
        ++background_count_;
        log_info("Received %d packets in the background in the last %d seconds.", background_count_,
                 static_cast<int>((clock_->now_ns() - background_start_) / 1'000'000'000));
    }

    // The sender's token at this relay is entered among peer's relay routes, and the returned
    // entry is enabled.
    peer.enable(chat_endpoint::add_relay_entry(peer.relays, source, sender_token));
    log_info("Token received from the relay server and inserted in the fat_ep %s, size: %d", hidden_token,
             static_cast<int>(sender_token.size()));

    // The payload moves to the front in place: a 30-byte header in a 100-byte datagram leaves 70
    // bytes at buffer[0], then a zero at buffer[70].
    const std::size_t payload_length = length - header_length;
    std::memmove(buffer, buffer + header_length, payload_length);
    length = payload_length;
    buffer[length] = 0;
    log_info("receiving packet from relay server at %s:%d", source.address().to_string().c_str(), source.port());
    return handled;
}

bool relay_server::forward(const void* payload, std::size_t length, const std::string& token)
{
    if (token.empty()) return false;

    char header[header_capacity];
    // For a 22-byte token the header is the prefix followed by "22:", then the token and e.
    const int written = std::snprintf(header, sizeof(header), "%s%zu:", forward_prefix, token.size());
    // A token that leaves no room for itself and the closing "e" cannot be addressed.
    if (written < 0 || static_cast<std::size_t>(written) + token.size() + 1 > sizeof(header)) {
        log_error("relay token of %zu bytes is too long to forward", token.size());
        return false;
    }
    std::string datagram(header, static_cast<std::size_t>(written));
    datagram += token;
    datagram += 'e';
    datagram.append(static_cast<const char*>(payload), length);

    log_info("Data is being sent through the relay server %s:%d, token: %s", server_.address().to_string().c_str(),
             server_.port(), hidden_token);
    send(datagram.data(), datagram.size());
    return true;
}

void relay_server::promote_to_gateway()
{
    log_info("Promoting relay %s to gateway", server_.address().to_string().c_str());
    // Promotion also lifts a suspension and empties the token, so the next ping reply reports its
    // token as new.
    suspended_ = false;
    state_ = state_gateway;
    token_.clear();
}

void relay_server::resume()
{
    if (state_ == state_gateway) suspended_ = false;
}

void relay_server::set_background_counting(bool on)
{
    background_ = on;
    // Turning counting on restarts the timer but keeps the count; only turning it off zeroes the
    // count.
    if (on) {
        background_start_ = clock_->now_ns();
    } else {
        background_count_ = 0;
        log_info("Background packet counter and timer reset to 0.");
    }
}

void relay_server::send(const void* data, std::size_t length)
{
    if (suspended_ || !socket_) return;
    boost::system::error_code error;
    socket_->send(server_, data, static_cast<int>(length), error);
}

relay_list::relay_list(socket_interface* socket, random_source* random, steady_clock_source* clock)
    : socket_(socket), random_(random), clock_(clock)
{
}

relay_server* relay_list::find(const endpoint& server) const
{
    for (const auto& record : records_)
        if (record->server() == server) return record.get();
    return nullptr;
}

relay_server& relay_list::add(const endpoint& server)
{
    // Adding a relay as our own drops it from learned_, so remove_relay cannot remove it even if a
    // peer named it first.
    std::erase(learned_, server);
    if (auto* record = find(server)) return *record;
    records_.push_back(std::make_unique<relay_server>(socket_, server, random_, clock_));
    return *records_.back();
}

int relay_list::process_packet(const endpoint& source, char* buffer, std::size_t& length, chat_endpoint& peer,
                               relay_server** claimed_by)
{
    // Records are tried in list order, and the first that sets the handled bit wins.
    for (const auto& record : records_) {
        const int result = record->process_packet(source, buffer, length, peer);
        if (result & relay_server::handled) {
            if (claimed_by) *claimed_by = record.get();
            return result;
        }
    }
    if (claimed_by) *claimed_by = nullptr;
    return 0;
}

bool relay_list::forward(const endpoint& server, const void* data, std::size_t length, const std::string& token)
{
    auto* record = find(server);
    return record && record->forward(data, length, token);
}

void relay_list::add_relay(const endpoint& server)
{
    // An existing record, ours or learned, is left as it is, so a relay of our own is never marked
    // learned.
    if (find(server)) return;
    add(server);
    learned_.push_back(server);
}

void relay_list::remove_relay(const endpoint& server)
{
    // Our own relays, and the gateway whose token we publish, are the communicator's to
    // let go.
    if (std::find(learned_.begin(), learned_.end(), server) == learned_.end()) return;
    const auto* record = find(server);
    // A learned relay that became the gateway stays in both lists.
    if (record && record->state() == relay_server::state_gateway) return;
    std::erase(learned_, server);
    std::erase_if(records_, [&](const std::unique_ptr<relay_server>& r) { return r->server() == server; });
}

bool relay_list::has_token(const endpoint& server) const
{
    const auto* record = find(server);
    return record && !record->token().empty();
}

std::vector<std::pair<relay_list::endpoint, std::string>> relay_list::own_routes() const
{
    std::vector<std::pair<endpoint, std::string>> routes;
    for (const auto& record : records_)
        if (!record->token().empty()) routes.emplace_back(record->server(), record->token());
    return routes;
}
