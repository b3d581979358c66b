/*
 * Handles SIP packets arriving from peers over their connections and passes what is meant for the
 * user to the local SIP agent. forward_incoming checks that the sender named in the packet is the
 * key its connection proved. It then picks which connection each peer device is reached by,
 * updates the device's clock offset and online state, and resends queued messages when a device
 * (re)appears. Online/offline notices, answers to the core's own requests, 503s, duplicates and
 * repeated answers are consumed there. Everything else has its user names, hosts and creation time
 * rewritten (rewrite_for_local_agent, which orders creation times against stored neighbours
 * through ordered_creation_time) before delivery. send_undelivered and on_connection_error keep
 * queued messages moving across reconnects.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>

#include <chrono>

#include "core/communicator/communicator.h"
#include "core/communicator/sip_packet.h"
#include "core/communicator/sip_rewrite.h"
#include "core/communicator/sip_texts.h"
#include "core/communicator/subscriptions.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/foundation/stats_files.h"
#include "core/foundation/tracking_counters.h"
#include "core/transport/connection_manager_interface.h"
#include "core/transport/halite_crypto.h"
#include "core/transport/socket_wrapper.h"

namespace {

// record_time counts nanoseconds: seconds_ns(5) is 5,000,000,000.
constexpr record_time seconds_ns(std::int64_t seconds)
{
    return seconds * 1000000000LL;
}

// Hex of a 32-byte key, 64 characters.
std::string key_text(const std::uint8_t* key)
{
    return hex_encode(key, 32);
}

// Wall-clock microseconds since the epoch: the unit of device clock offsets.
std::int64_t system_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Year 2286: later time stamps are refused.
constexpr long long max_timestamp_ms = 10000000000000LL;

std::int64_t system_ms()
{
    return system_us() / 1000;
}

// A creation time further back than 28 days is not believed.
constexpr std::int64_t max_created_age_ms = 2419200000LL;

// Replaces the five address-bearing headers by the prepared texts that are not empty.
struct header_substitution {
    // An empty text leaves that header as it was.
    std::string to, from, contact, via, created;

    // Header names are matched in lower case only; every header is kept, only its value may
    // change.
    bool operator()(const std::string& name, std::string& value) const
    {
        const std::string* replacement = nullptr;
        if (name == "contact")
            replacement = &contact;
        else if (name == "to")
            replacement = &to;
        else if (name == "from")
            replacement = &from;
        else if (name == "via")
            replacement = &via;
        else if (name == "x-created")
            replacement = &created;
        if (replacement && !replacement->empty()) value = *replacement;
        return true;
    }
};

// The leading decimal number of a CSeq value.
std::uint32_t cseq_number(const std::string& cseq)
{
    // "42 MESSAGE" gives 42; text with no leading number gives 0.
    return static_cast<std::uint32_t>(std::strtoul(cseq.c_str(), nullptr, 10));
}

}  // namespace

// For a packet going to a peer: a response ("sip/2.0" as method) gets the user put into To, a
// request gets it in From, and Contact carries it too. The request URI and body are left
// unchanged.
int rewrite_for_peer(char* buffer, int capacity, const std::string& user, sip::packet& packet)
{
    header_substitution substitution;
    substitution.from = packet.header("from");
    substitution.to = packet.header("to");
    if (packet.method() == "sip/2.0")
        substitution.to = replace_sip_user(substitution.to, user);
    else
        substitution.from = replace_sip_user(substitution.from, user);
    substitution.contact = packet.header("contact");
    if (!substitution.contact.empty()) substitution.contact = replace_sip_user(substitution.contact, user);
    return rewrite_serialize(packet, buffer, capacity, std::ref(substitution), copy_body, {});
}

// Example: stated 1,000,000, corrected 1,000,500, and the later neighbour stated 1,000,200 and was
// shown at 1,000,300. Both are within 60 s, so the time becomes min(1,000,500, 1,000,300 − 200) =
// 1,000,100 and the late message shows before its neighbour. The floor of 940,500 does not apply,
// and with now at 1,000,600 the age of 500 is accepted.
std::int64_t ordered_creation_time(std::int64_t stated_ms, std::int64_t corrected_ms, std::int64_t now_ms,
                                   const std::optional<shown_creation>& before,
                                   const std::optional<shown_creation>& after)
{
    // Further ahead than this, a time shown says our clock went back since: it orders nothing.
    // A neighbour this far from the message, by the device's clock or by ours, says the
    // device's clock stepped, or one time was wrong: it orders nothing either, so that one
    // message stated ahead cannot hold every later one in the past.
    constexpr std::int64_t clock_step_ms = 60000;
    // Messages created closer together than this keep their distance: within a burst the
    // offset does not move, and a late one finds room between its neighbours. Further apart,
    // the offset may move by the rest, and a device's new clock offset takes hold.
    constexpr std::int64_t burst_gap_ms = 1000;
    // A damaged store may hold any number: such a neighbour is never near.
    const auto near = [&](const shown_creation& neighbour) {
        return neighbour.stated_ms > 0 && neighbour.stated_ms < max_timestamp_ms && neighbour.shown_ms > 0 &&
               neighbour.shown_ms < max_timestamp_ms && std::abs(neighbour.stated_ms - stated_ms) <= clock_step_ms &&
               std::abs(neighbour.shown_ms - corrected_ms) <= clock_step_ms;
    };
    std::int64_t shown = corrected_ms;
    if (after && near(*after))
        shown = std::min(shown, after->shown_ms - std::min(after->stated_ms - stated_ms, burst_gap_ms));
    // An earlier neighbour shown more than 60 s ahead of now is ignored, since only a clock going
    // back explains it.
    if (before && near(*before) && before->shown_ms <= now_ms + clock_step_ms)
        shown = std::max(shown, before->shown_ms + std::min(stated_ms - before->stated_ms, burst_gap_ms));
    // Neighbours can pull the time at most 60 s earlier than the offset-corrected one.
    shown = std::max(shown, corrected_ms - clock_step_ms);
    const std::int64_t age = now_ms - shown;
    // A result more than 60 s ahead of now, or older than 28 days, falls back to the corrected
    // time.
    return age < -clock_step_ms || age > max_created_age_ms ? corrected_ms : shown;
}

int rewrite_for_local_agent(char* buffer, int capacity, int port, const std::string& user, std::int64_t& offset,
                            sip::packet& packet, const creation_order* order)
{
    header_substitution substitution;
    substitution.from = packet.header("from");
    substitution.to = packet.header("to");
    substitution.via = packet.header("via");
    // The opposite of rewrite_for_peer: a response gets the local user in From, a request in To.
    // Contact and Via are pointed at the given port.
    if (packet.method() == "sip/2.0")
        substitution.from = replace_sip_user(substitution.from, user);
    else
        substitution.to = replace_sip_user(substitution.to, user);
    substitution.contact = packet.header("contact");
    if (!substitution.contact.empty()) substitution.contact = replace_contact_host(substitution.contact, port);
    if (!substitution.via.empty()) substitution.via = replace_via_host(substitution.via, port);
    std::string uri = packet.uri();
    if (uri.rfind("sip:", 0) == 0) uri = replace_sip_user(uri, user);

    const std::string created = packet.header("x-created");
    // Without an offset or an order the peer's X-Created passes unchanged.
    if (!created.empty() && (offset != 0 || order)) {
        // Unsigned arithmetic as on the wire; a value out of range falls back to now below.
        // Wide arithmetic: the peer's number may be anything up to the largest unsigned value.
        const auto stated = static_cast<__int128>(std::strtoull(created.c_str(), nullptr, 10));
        // offset is in microseconds: an offset of 2,500,000 adds 2,500 ms to the stated time.
        __int128 value = stated + offset / 1000;
        const std::int64_t now_ms = system_ms();
        const __int128 age = now_ms - value;
        // Any time in the future, even by 1 ms, or older than 28 days, becomes now.
        if (age < 0 || age > max_created_age_ms) value = now_ms;
        // Ordering needs a plausible stated time. The shown pair is recorded, so that later
        // messages from the device are ordered against this one.
        if (order && stated > 0 && stated < max_timestamp_ms) {
            const auto stated_ms = static_cast<std::int64_t>(stated);
            const auto [before, after] = order->around(stated_ms);
            value = ordered_creation_time(stated_ms, static_cast<std::int64_t>(value), now_ms, before, after);
            order->shown({stated_ms, static_cast<std::int64_t>(value)});
        }
        char text[32];
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
        substitution.created = text;
    }
    return rewrite_serialize(packet, buffer, capacity, std::ref(substitution), copy_body, uri);
}

int rewrite_device_message(char* buffer, int capacity, int port, const std::string& user, std::int64_t offset,
                           read_messages_interface& store, std::int64_t subscription, std::uint32_t device,
                           sip::packet& packet)
{
    // A store that cannot be read or written costs the order, never the message.
    creation_order order;
    // The callbacks capture the store by reference and are used only inside the call below. A
    // failure yields no neighbours, leaving the offset-corrected time.
    order.around = [&](std::int64_t stated_ms) {
        try {
            return store.shown_around(subscription, device, stated_ms);
        } catch (const std::exception& e) {
            log_error("the order of the device's messages cannot be read: %s", e.what());
            return std::pair<std::optional<shown_creation>, std::optional<shown_creation>>{};
        }
    };
    order.shown = [&](const shown_creation& shown) {
        try {
            store.add_shown(subscription, device, shown);
        } catch (const std::exception& e) {
            log_error("the order of the device's messages cannot be kept: %s", e.what());
        }
    };
    return rewrite_for_local_agent(buffer, capacity, port, user, offset, packet, &order);
}

bool deliver_to_local_agent(sip::packet& packet, const boost::asio::ip::udp::endpoint& agent,
                            socket_interface& sip_socket, bool relayed)
{
    boost::system::error_code error;
    // Counters are raised only after a send without error.
    sip_socket.send(agent, packet.data(), static_cast<int>(packet.size()), error);
    if (error) {
        log_error("FAILED TO FORWARD MESSAGE: (%d) %s", error.value(), error.message().c_str());
        return false;
    }
    const std::string& method = packet.method();
    if (method == "message" || method == "whisper") {
        tracking_add(TotalMessages, 1);
        if (relayed) tracking_add(TotalRelayMessages, 1);
    }
    if (log_debug_enabled())
        log_debug("   \x1b[32m-> %d bytes to %s:%d\x1b[0m", static_cast<int>(packet.size()),
                  agent.address().to_string().c_str(), agent.port());
    return true;
}

namespace {

// The contact now answers over `taken`, from `route`. Our handshake still going elsewhere (its
// port from an earlier session) would go on for seconds into nothing: it ends here, and what
// waited for it goes over the new connection. One to the same route is left alone, since both
// sides may have dialled each other at once.
void end_moved_handshake(unsigned dialling, const chat_endpoint& route, unsigned taken,
                         connection_manager_interface* connections, const public_key_t& contact)
{
    // Nothing to end when there is no manager, no handshake, the same connection, or one already
    // established.
    if (!connections || dialling == 0 || dialling == taken || connections->is_established(dialling)) return;
    const chat_endpoint dialled = connections->endpoint(dialling);
    bool dialled_there = false;
    // The old handshake is kept if any fixed address or relay of the route the contact now uses
    // was among those it dialled.
    for (const auto& where : route.fixed) {
        if (chat_endpoint::is_empty(where)) continue;
        dialled_there |= std::find(dialled.fixed.begin(), dialled.fixed.end(), where) != dialled.fixed.end() ||
                         chat_endpoint::contains(dialled.relays, where);
    }
    for (int i = 0; i < route.relays.count && i < relay_part::max_entries; ++i)
        dialled_there |= chat_endpoint::contains(dialled.relays, route.relays.endpoints[static_cast<std::size_t>(i)]);
    if (dialled_there) return;
    // The waiting payloads are copied before the close and then sent over the connection the
    // contact uses, to its key.
    std::list<std::string> waiting;
    if (const auto* queued = connections->queued_payloads(dialling)) waiting = *queued;
    log_info("ending the handshake to the contact's earlier routes (connid: %08x)", dialling);
    connections->close(dialling);
    for (const auto& payload : waiting) connections->send(taken, payload.data(), payload.size(), contact);
}

}  // namespace

bool subscriptions::forward_incoming(sip::packet& packet, const public_key_t& signer, const chat_endpoint& route,
                                     socket_interface& sip_socket, unsigned connection_id,
                                     connection_manager_interface* connections, communicator* comm)
{
    const record_time now = this->now();
    const bool response = packet.method() == "sip/2.0";
    // In a response From and To still name the original request's sides, so they are swapped to
    // make from_key the peer that sent this packet.
    public_key_t to_key = public_key_from_hex(sip_user_of(packet.header("to")));
    public_key_t from_key = public_key_from_hex(sip_user_of(packet.header("from")));
    if (response) std::swap(to_key, from_key);
    log_info("\x1b[33mforwarding message to: %s\x1b[0m", key_text(to_key.data()).c_str());

    // Nothing a peer sends is believed unless it names the key its connection proved.
    if (!(from_key == signer)) {
        log_error("   \x1b[41mERROR: from-field mismatched signing source\x1b[0m (%s != %s)",
                  key_text(from_key.data()).c_str(), key_text(signer.data()).c_str());
        return false;
    }

    // Both ends must match: the peer as contact and our user named in To.
    subscription* record = find_pair(from_key, to_key);
    if (!record) {
        log_error("   \x1b[41mERROR: source user not found\x1b[0m (%s)", key_text(from_key.data()).c_str());
        return false;
    }
    subscription& sub = *record;
    const std::string from_text = key_text(from_key.data());

    // The 200 a peer's request gets from the core itself.
    auto answer_ok = [&] {
        sip::packet copy(packet);
        char stamp[16];
        set_timestamp_header(copy, stamp, sizeof stamp);
        char text[2000];
        const int length = make_response(copy.headers(), 200, "OK", 0, text, sizeof text, sub.device_id);
        if (length > 0 && connections)
            connections->send(connection_id, text, static_cast<std::size_t>(length), signer);
    };

    // Kept, so that notify runs only when the contact's online state actually flips.
    const bool was_online = sub.online();
    const std::string device_text = packet.header("x-device-id");
    // X-Device-Id is hex; a missing or unreadable id gives device 0.
    const auto dev = static_cast<std::uint32_t>(std::strtoul(device_text.c_str(), nullptr, 16));
    const std::string& method = packet.method();

    if (method == "offline") {
        log_info("offline notification received from %s [dev: %08x]", from_text.c_str(), dev);
        // An offline notice is answered with 200 even for a device never seen.
        if (sub.devices.erase(dev) != 0 && sub.online() != was_online && sub.notify) sub.notify(sub);
        answer_ok();
        return true;
    }

    bool resend = false;
    auto found = sub.devices.find(dev);
    // A new device takes this connection and seeds its clock offset from the stored one. resend
    // sends it the queued messages.
    if (found == sub.devices.end()) {
        log_info("we haven't seen this device ID from this user before: %x", dev);
        peer_device& device = insert_peer_device(sub.devices, dev).first;
        device.record_seq = 0;
        device.connection_id = connection_id;
        device.offline = false;
        device.routes = route;
        device.add_clock_offset(store_->clock_offset(sub.store_id, dev));
        // found held end() and is looked up again after the insert.
        found = sub.devices.find(dev);
        resend = true;
    } else {
        peer_device& device = found->second;
        bool take = false;
        // Order of choice: no connection yet; the same one; the current one established but not
        // acknowledging a request sent over 5 s ago; no manager, or the current one older than 20
        // s; or should_replace prefers the new one. Otherwise the current connection stays.
        if (device.connection_id == 0) {
            take = true;
        } else if (device.connection_id == connection_id) {
            resend = device.offline;
        } else if (connections && connections->is_established(device.connection_id) &&
                   device.last_ack < device.last_request_sent && device.last_request_sent < now - seconds_ns(5)) {
            take = true;
        } else if (!connections || connections->age(device.connection_id, now) > seconds_ns(20)) {
            take = true;
        } else if (connections->should_replace(device.connection_id, connection_id)) {
            take = true;
        } else {
            resend = device.offline;
        }
        if (take) {
            // Taking a connection ends any handshake still going to older routes, clears the
            // request timer and resends the queue.
            end_moved_handshake(device.connection_id, route, connection_id, connections, from_key);
            device.connection_id = connection_id;
            device.last_request_sent = time_never;
            resend = true;
        }
        // Any packet from the device marks it online and resets the count of reconnects after
        // connection resets.
        device.offline = false;
        device.routes = route;
        device.reset_retries = 0;
    }
    peer_device& device = found->second;
    device.last_seen = now;
    if (response) {
        device.last_ack = now;
        log_info("received SIP-ACK from %s [dev: %08x]", from_text.c_str(), dev);
    } else {
        device.last_request_received = now;
        log_info("incoming SIP-REQUEST from %s [dev: %08x]", from_text.c_str(), dev);
    }

    const std::string stamp = packet.header("x-timestamp");
    if (!stamp.empty()) {
        // The offset is in microseconds: a peer stamp 1,000 ms behind our clock adds a sample of
        // +1,000,000 µs.
        const long long peer_ms = std::strtoll(stamp.c_str(), nullptr, 10);
        // A time stamp no clock can show would only poison the device's mean offset.
        if (peer_ms > 0 && peer_ms < max_timestamp_ms) device.add_clock_offset(system_us() - peer_ms * 1000);
    }

    if (resend) send_undelivered(sub, connections, comm);
    if (sub.online() != was_online && sub.notify) sub.notify(sub);

    if (method == "online") {
        log_info("online notification received from %s [dev: %08x]", from_text.c_str(), dev);
        contact_stats_add(signer.data());
        answer_ok();
        return true;
    }

    // Responses are consumed first by the core's own pending requests, then by the queued messages
    // they acknowledge.
    if (response) {
        const std::string cseq = packet.header("cseq");
        const std::string call_id = packet.header("call-id");
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->contact == signer && it->cseq == cseq && it->call_id == call_id) {
                log_info("ACKed request: %s", cseq.c_str());
                pending_.erase(it);
                return true;
            }
        }
        // 503: the peer could not keep the message now. It stays undelivered and goes again
        // on the next round; the agent hears only the final answer.
        const bool try_again = std::atoi(packet.uri().c_str()) == 503 &&
                               (cseq.find("MESSAGE") != std::string::npos || cseq.find("WHISPER") != std::string::npos);
        subscription* owner = find_key(signer.data());
        bool answered_by_core = false;
        if (owner) {
            // The 503 test comes before the plain match, since both match the same CSeq and
            // Call-ID and the plain match would remove the message.
            for (auto it = owner->undelivered.begin(); it != owner->undelivered.end(); ++it) {
                if (it->cseq == cseq && it->call_id == call_id && try_again) {
                    log_info("message not kept by the peer, sending again later: %s %s", cseq.c_str(), call_id.c_str());
                    it->last_sent = now;
                    return true;
                }
                if (it->cseq == cseq && it->call_id == call_id) {
                    log_info("ACKed message: %s %s", cseq.c_str(), call_id.c_str());
                    answered_by_core = it->answered_by_core;
                    // Removing the message invalidates it, hence the break.
                    remove_undelivered(*owner, static_cast<std::size_t>(it - owner->undelivered.begin()));
                    break;
                }
            }
        }
        if (cseq.find("ONLINE") != std::string::npos || cseq.find("OFFLINE") != std::string::npos) return true;
        // One request, one final answer: after the core's 202, or another device's answer,
        // the agent hears nothing more of this message.
        if (owner && (cseq.find("MESSAGE") != std::string::npos || cseq.find("WHISPER") != std::string::npos)) {
            // When the core already gave the agent a 202, this answer is dropped. Otherwise only
            // the first final answer (200 or higher) is noted and forwarded; provisional ones pass
            // without being noted.
            if (answered_by_core || owner->answer_given(call_id, cseq)) {
                log_info("the agent has its answer to this message already: %s %s", cseq.c_str(), call_id.c_str());
                if (answered_by_core) owner->answer_noted(call_id, cseq, true);
                return true;
            }
            if (std::atoi(packet.uri().c_str()) >= 200) owner->answer_noted(call_id, cseq, false);
        }
    }
    const bool message = !response && (method == "message" || method == "whisper");
    const std::uint32_t seq = message ? cseq_number(packet.header("cseq")) : 0;
    const std::string call_id = message ? packet.header("call-id") : std::string();
    if (message) {
        subscription* owner = find_key(signer.data());
        // A message already stored is answered with 200 again so the peer stops sending it, and is
        // not forwarded.
        if (owner && store_->is_received(seq, call_id, owner->store_id)) {
            log_info("received duplicate message. suppressing and ACKing");
            answer_ok();
            return true;
        }
        // The agent's answer to the copy it has goes to the peer; a second copy would show twice.
        if (sub.awaiting_agent(call_id, seq, now)) {
            log_info("message already with the agent, waiting for its answer: %s %s", call_id.c_str(),
                     packet.header("cseq").c_str());
            return true;
        }
    }

    char text[2000];
    // Only messages and whispers get creation-time ordering from the store; other packets are
    // rewritten with the device's offset alone.
    const int length = message ? rewrite_device_message(text, sizeof text, sip_port_, sip_user_of(sub.from),
                                                        device.clock_offset, *store_, sub.store_id, dev, packet)
                               : rewrite_for_local_agent(text, sizeof text, sip_port_, sip_user_of(sub.from),
                                                         device.clock_offset, packet);
    if (length <= 0) {
        // Cut short it would be a different request; the agent gets none of it.
        log_error("%s from %s does not fit the agent's buffer once rewritten; dropped", method.c_str(),
                  from_text.c_str());
        return false;
    }
    sip::packet rewritten(text, static_cast<std::uint64_t>(length), false);
    // Relay routes and fixed slot 3 count as relayed delivery.
    const bool relayed = (route.flags & (chat_endpoint::relay_bits | chat_endpoint::fixed_bit(3))) != 0;
    // Only a message actually sent to the agent is marked as handed over, which makes later copies
    // wait for its answer.
    if (deliver_to_local_agent(rewritten, sub.agent_endpoint, sip_socket, relayed) && message)
        sub.handed_to_agent(call_id, seq, std::nullopt, now);
    return true;
}

subscription* subscriptions::find_pair(const public_key_t& contact, const public_key_t& user)
{
    // Linear scan that returns the first subscription matching both the contact key and the
    // owner's public key.
    for (auto& entry : list_) {
        if (!(entry->contact_key == contact)) continue;
        const auto owner = keys_for(sip_user_of(entry->from));
        if (owner && owner->public_key == user) return entry.get();
    }
    return nullptr;
}

bool subscriptions::deliver_in_peer_name(sip::packet& packet, const public_key_t& peer, socket_interface& sip_socket)
{
    subscription* sub = find_pair(peer, public_key_from_hex(sip_user_of(packet.header("to"))));
    if (!sub) return false;
    char text[2000];
    std::int64_t no_offset = 0;
    // The zero offset and missing order leave X-Created as the peer sent it.
    const int length = rewrite_for_local_agent(text, sizeof text, sip_port_, sip_user_of(sub->from), no_offset, packet);
    if (length <= 0) return false;
    sip::packet rewritten(text, static_cast<std::uint64_t>(length), false);
    return deliver_to_local_agent(rewritten, sub->agent_endpoint, sip_socket, false);
}

void subscriptions::send_undelivered(subscription& contact, connection_manager_interface* connections,
                                     communicator* comm)
{
    // Nothing is sent without devices, queued messages or a connection manager.
    if (contact.devices.empty() || contact.undelivered.empty() || !connections) return;
    const record_time now = this->now();
    const std::string contact_text = key_text(contact.contact_key.data());
    for (auto& message : contact.undelivered) {
        // A message sent or deferred by a 503 within the last 10 s is skipped.
        if (message.last_sent > now - seconds_ns(10)) continue;
        // A copy, so that the time stamp's scratch buffer is never left referenced by the stored packet.
        sip::packet copy(*message.packet);
        log_info("Sending offline msg: to %s, cseq = %s, messageid = %s", contact_text.c_str(),
                 copy.header("cseq").c_str(), copy.header("messageid").c_str());
        char stamp[16];
        set_timestamp_header(copy, stamp, sizeof stamp);
        char text[5000];
        const int length = rewrite_serialize(copy, text, sizeof text, keep_all_headers, copy_body, {});
        bool sent = false;
        // Each message goes to every device, and a device without a connection is dialled first.
        for (auto& [id, device] : contact.devices) {
            if (device.connection_id == 0) {
                log_info("connecting to: %s [dev: %08x] (undelivered messages)", contact_text.c_str(), id);
                device.connection_id = connections->connect(device.routes, contact.contact_key, 1, our_relays(comm));
            }
            if (connections->send(device.connection_id, text, static_cast<std::size_t>(length), contact.contact_key))
                sent = true;
        }
        // A message that no device accepted ends the round, so later messages are not sent before
        // it.
        if (!sent) return;
        message.last_sent = now;
    }
}

void subscriptions::on_connection_error(const public_key_t& peer, unsigned connection_id,
                                        connection_manager_interface* connections, communicator*,
                                        const boost::system::error_code& error)
{
    subscription* contact = find_key(peer.data());
    if (!contact) {
        log_error("   \x1b[41mconnection error for unknown user: %s (%d) %s (connid: %08x)\x1b[0m",
                  key_text(peer.data()).c_str(), error.value(), error.message().c_str(), connection_id);
        return;
    }
    // The device is found by its connection; an error on a connection no device uses is only
    // logged.
    peer_device* device = nullptr;
    std::uint32_t device_id = 0;
    for (auto& [id, candidate] : contact->devices) {
        if (candidate.connection_id == connection_id) {
            device = &candidate;
            device_id = id;
            break;
        }
    }
    if (!device) {
        log_error("connection error not associated with any device (connid: %08x)", connection_id);
        return;
    }
    const bool was_online = contact->online();
    log_info("clearing connection id (connid: %08x)", connection_id);
    // The device loses its connection and request timers, so the next incoming packet takes a new
    // connection at once.
    device->connection_id = 0;
    device->last_ack = time_never;
    device->last_request_sent = time_never;
    device->last_request_received = time_never;

    if (connections) {
        const chat_endpoint failed = connections->endpoint(connection_id);
        // Compares the device's current routes with those the failed connection was made to.
        bool differs = !chat_endpoint::equals(device->routes.relays, failed.relays);
        for (std::size_t i = 0; i < device->routes.fixed.size(); ++i)
            if (device->routes.fixed[i] != failed.fixed[i]) differs = true;
        // When the routes moved, the new routes are dialled and the queued payloads follow. No
        // offline marking or retry counting happens, even when reconnect returns 0.
        if (differs && device->routes.has_enabled_ep()) {
            // The device's routes changed since the connection was made: try the new ones,
            // with what was waiting for the old one.
            device->connection_id = connections->reconnect(connection_id, device->routes);
            if (device->connection_id != 0) {
                if (const auto* queued = connections->queued_payloads(connection_id))
                    for (const auto& payload : *queued)
                        connections->send(device->connection_id, payload.data(), payload.size(), peer);
            }
            return;
        }
    }

    // A refused connection marks the device offline and notifies only when that turns the whole
    // contact offline.
    if (error == boost::system::errc::connection_refused) {
        device->offline = true;
        log_info("marking offline");
        if (was_online && !contact->online() && contact->notify) contact->notify(*contact);
    } else if (error == boost::system::errc::connection_reset) {
        device->reset_retries += 1;
        // Up to 3 reconnects on the same routes; a packet from the device resets the count. Other
        // errors leave the device without a connection until send_undelivered dials it.
        if (device->reset_retries <= 3 && connections) {
            log_info("connecting to: %s [dev: %08x] (connection reset, reconnecting)",
                     key_text(peer.data()).c_str(), device_id);
            device->connection_id = connections->reconnect(connection_id, device->routes);
        }
    }
}
