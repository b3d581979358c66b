/*
 * Routes a SIP packet from the local agent to a contact's devices. forward_outgoing picks the
 * contact from the To user (the From user for a response), marks answered MESSAGE or WHISPER
 * requests as received, stores the packet among the undelivered ones and rewrites it for the peer.
 * It then calls send_packet_impl for each device with an enabled endpoint. send_packet_impl closes
 * a connection whose last request has waited too long for an ack, dials again when the device has
 * none, and marks the device offline when a send fails. on_connection_up restarts a device's
 * request and ack times when its connection comes up.
 */
#include <cstdio>
#include <cstdlib>

#include "core/communicator/communicator.h"
#include "core/communicator/sip_packet.h"
#include "core/communicator/sip_texts.h"
#include "core/communicator/subscriptions.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/foundation/tracking_counters.h"
#include "core/transport/connection_manager_interface.h"

namespace {

// Record times are in nanoseconds, so this is five seconds. It is how long a request may wait for
// an ack before its connection counts as stale.
constexpr record_time stale_after_ns = 5LL * 1000000000LL;

// Whole seconds from then to now; a time that never was counts as -1.
long long seconds_since(record_time now, record_time then)
{
    if (then == time_never) return -1;
    // The difference is taken in 128 bits so that extreme times cannot overflow. For example, now
    // 7.5e9 and then 2e9 give 5.
    return static_cast<long long>((static_cast<__int128>(now) - then) / 1000000000);
}

}  // namespace

int subscriptions::forward_outgoing(sip::packet& packet, connection_manager_interface* connections,
                                    communicator* comm)
{
    const record_time now = this->now();
    // A response carries "sip/2.0" as its method.
    const bool response = packet.method() == "sip/2.0";
    const auto decoded = hex_decode(sip_user_of(packet.header(response ? "from" : "to")));
    // The user part must hex-decode to exactly 32 bytes, the size of a public key. Anything else
    // gives -1.
    if (!decoded || decoded->size() != 32) {
        log_info("   \x1b[41minvalid username: %s\x1b[0m", decoded ? hex_encode(*decoded).c_str() : "");
        return -1;
    }
    const std::string contact_text = hex_encode(*decoded);
    log_info("\x1b[33mforwarding message to: %s\x1b[0m", contact_text.c_str());
    subscription* found = find_bytes(*decoded);
    if (!found) {
        log_info("   \x1b[41munknown user: %s\x1b[0m", contact_text.c_str());
        return -2;
    }
    subscription& contact = *found;

    if (response) {
        const std::string cseq = packet.header("cseq");
        // Only a message the agent kept is received: after any other answer its repeat
        // must reach the agent again.
        const int status = std::atoi(packet.uri().c_str());
        // Only final answers (200 and above) count, so a provisional 1xx leaves the message
        // awaited.
        if ((cseq.find("MESSAGE") != std::string::npos || cseq.find("WHISPER") != std::string::npos) && status >= 200) {
            // atoi reads the leading number of the CSeq, so "17 MESSAGE" gives 17.
            const auto number = static_cast<std::uint32_t>(std::atoi(cseq.c_str()));
            const std::string call_id = packet.header("call-id");
            // Answered: no longer awaited, and an offline item handed over is tied to its message,
            // so that it is not fetched again.
            std::optional<sha1_hash> item;
            if (auto handed = contact.with_agent.find({call_id, number}); handed != contact.with_agent.end()) {
                item = handed->second.item;
                contact.with_agent.erase(handed);
            }
            // Only a 2xx marks the message received. A 3xx to 6xx still removes the with_agent
            // entry.
            if (status < 300) store_->mark_received(number, call_id, contact.store_id, item);
        }
    }

    // Expired undelivered messages are dropped before the new one is stored. Any change sets
    // need_save_.
    if (contact.purge_undelivered(now, &digest_)) need_save_ = true;

    const auto keys = keys_for(user_name_);
    if (!keys) {
        log_info("   \x1b[41minvalid from field: %s\x1b[0m", user_name_.c_str());
        return -1;
    }

    // The device id is written as plain hex without leading zeros, so 0x1a2b gives "1a2b".
    std::snprintf(device_id_text_, sizeof device_id_text_, "%x", contact.device_id);
    packet.set_header("x-device-id", device_id_text_);

    char text[5000];
    // The packet is written into the 5000-byte buffer with our public key in hex as the identity.
    // The return value is its length.
    const int length = rewrite_for_peer(text, sizeof text, hex_encode(keys->public_key.data(), 32), packet);
    // From here on, 0 attempts is treated as a first send, and higher counts as repeats of a
    // stored message.
    const int attempts = store_undelivered(contact, text, length, keys->secret_key);
    const std::string cseq = packet.header("cseq");
    const std::string call_id = packet.header("call-id");
    const auto stored = [&]() -> undelivered_message* {
        // Each call searches afresh by CSeq and Call-ID. It returns null when the packet is not in
        // the contact's undelivered list.
        for (auto& message : contact.undelivered)
            if (message.cseq == cseq && message.call_id == call_id) return &message;
        return nullptr;
    };
    // Answered 202 here, the agent is done with the request: the contact's answer to it
    // must not follow as a second one.
    const auto kept_for_later = [&] {
        if (undelivered_message* message = stored()) message->answered_by_core = true;
        return 2;
    };
    // The agent asks again for a message it had its answer to. The core's 202 is given again;
    // the contact's answer went astray on the way, so the next one is for the agent.
    bool answered_before = false;
    // Only a repeat can have an earlier answer on record.
    if (undelivered_message* message = attempts >= 1 ? stored() : nullptr) {
        if (const auto* given = contact.answer_given(call_id, cseq)) {
            if (given->by_core)
                message->answered_by_core = true;
            else
                contact.answer_lost(call_id, cseq);
        }
        answered_before = message->answered_by_core;
    }

    // For the first five repeats to an offline contact, nothing is sent: the message stays stored
    // and the agent gets 2.
    if (attempts >= 1 && attempts <= 5 && !contact.online()) {
        log_info("   \x1b[41muser is offline: %s\x1b[0m", contact_text.c_str());
        return kept_for_later();
    }
    // From the sixth attempt on, every device is marked offline, so online() turns false and
    // notify reports it.
    if (attempts >= 6 && contact.online()) {
        // The contact keeps asking for the same message: its devices' state is not to be trusted.
        for (auto& [id, device] : contact.devices) device.offline = true;
        if (contact.notify) contact.notify(contact);
    }

    // A dialog begun before the network went away (a call's BYE) need not wait for the record
    // to be read again once it is back: it goes where the contact's devices were.
    if (contact.devices.empty() && !contact.devices_before_offline.empty() &&
        packet.header("to").find(";tag=") != std::string::npos) {
        log_info("sending within a dialog to the devices known before going offline");
        contact.devices = std::move(contact.devices_before_offline);
        contact.devices_before_offline.clear();
    }
    log_info("sending to %d devices", static_cast<int>(contact.devices.size()));
    // With no devices, a first send fails with -1, while a repeat stays stored and answers 2.
    if (contact.devices.empty()) return attempts == 0 ? -1 : kept_for_later();

    const bool allow_relay = !sip::iequals(packet.header("x-relay"), "no");
    // ACKs and responses get no answer, so they must not start the stale-connection clock in
    // send_packet_impl.
    const bool is_request = !response && packet.method() != "ack";
    bool replaced = false;
    bool sent = false;
    bool relayed = false;
    for (auto& [id, device] : contact.devices) {
        // A result of -1 means the send failed, and that device does not count as reached.
        if (!device.routes.has_enabled_ep()) continue;
        const int result =
            send_packet_impl(connections, comm, contact, id, device, text, length, allow_relay, is_request);
        if (result == 1) replaced = true;
        if (result == -1) continue;
        sent = true;
        // The message counts as relayed if any reached device's connection uses a relay.
        if (device.connection_id != 0 && connections && connections->endpoint(device.connection_id).uses_relay())
            relayed = true;
    }
    if (!sent) return attempts == 0 ? -1 : kept_for_later();

    const std::string& method = packet.method();
    if (method == "message" || method == "whisper") {
        tracking_add(TotalMessages, 1);
        if (relayed) tracking_add(TotalRelayMessages, 1);
    }
    // The checks run in this order. A repeat answered earlier gets 2 again. Otherwise 1 reports a
    // replaced stale connection, and 0 means the contact is online. An offline contact gets 0 on a
    // first send and 2 on a repeat.
    if (answered_before) return kept_for_later();
    if (replaced) return 1;
    if (contact.online()) return 0;
    return attempts != 0 ? kept_for_later() : 0;
}

int subscriptions::send_packet_impl(connection_manager_interface* connections, communicator* comm,
                                    subscription& contact, std::uint32_t device_id, peer_device& device,
                                    const char* data, int length, bool allow_relay, bool is_request)
{
    const record_time now = this->now();
    // Without a connection manager nothing can be sent, so the result is -1.
    if (!connections) return -1;
    const std::string contact_text = hex_encode(contact.contact_key.data(), 32);
    if (!allow_relay)
        log_error("\x1b[41msend_packet_impl: X-Relay functionality deprecated. Please investigate this erroneous "
                  "use of allow_relay: [dev: %08x] (connid: %08x)\x1b[0m",
                  device_id, device.connection_id);

    int result = 0;
    // A connection is stale when it is established, its last request is newer than its last ack,
    // and that request is over 5 s old. For example, a request at 10 s, an ack at 8 s and now at
    // 16 s: the connection closes and the result becomes 1.
    if (device.connection_id != 0 && connections->is_established(device.connection_id) &&
        device.last_request_sent > device.last_ack && device.last_request_sent < now - stale_after_ns) {
        log_error("\x1b[41mdisconnecting suspected stale connection: [dev: %08x] (connid: %08x) [req: %lld s] "
                  "[ack: %lld s]\x1b[0m",
                  device_id, device.connection_id, seconds_since(now, device.last_request_sent),
                  seconds_since(now, device.last_ack));
        connections->close(device.connection_id);
        // The times go back to never, so the next connection starts with no outstanding request.
        device.last_ack = time_never;
        device.last_request_sent = time_never;
        device.last_request_received = time_never;
        device.connection_id = 0;
        result = 1;
    }

    // This branch is also reached right after a stale close. The relay bits of the routes follow
    // allow_relay before dialing.
    if (device.connection_id == 0) {
        if (allow_relay)
            device.routes.enable(chat_endpoint::relay_bits);
        else
            device.routes.disable(chat_endpoint::relay_bits);
        log_info("connecting to: %s [dev: %08x] [devptr: %p] (send_packet_impl)", contact_text.c_str(), device_id,
                 static_cast<const void*>(&device));
        device.connection_id = connections->connect(device.routes, contact.contact_key, 1, our_relays(comm));
        // Once dialed, the contact's stored messages are queued on the new connection too.
        send_undelivered(contact, connections, comm);
    }

    if (!allow_relay) {
        std::string token;
        connections->endpoint(device.connection_id).best_endpoint(&token);
        // A non-empty token means the best route is a relay, so a packet that forbids relays is
        // refused.
        if (!token.empty()) {
            log_error("trying to forward non-relay packet over relay server. failed");
            return -1;
        }
    }

    // The state is read before the send, so notify fires only when this failure turns the contact
    // offline.
    const bool was_online = contact.online();
    // A negative length is sent as 0 bytes.
    if (!connections->send(device.connection_id, data, static_cast<std::size_t>(std::max(length, 0)),
                           contact.contact_key)) {
        log_error("send_packet_impl: send_packet() failed, marking device offline");
        device.offline = true;
        if (was_online && !contact.online() && contact.notify) contact.notify(contact);
        return -1;
    }
    if (is_request) {
        // max keeps the request time from moving backwards.
        device.last_request_sent = std::max(device.last_request_sent, now);
        log_info("sent SIP-REQUEST to %s", contact_text.c_str());
    }
    // The endpoint is looked up only when debug logging is on.
    if (log_debug_enabled() && device.routes.has_enabled_ep()) {
        const auto best = device.routes.best_endpoint();
        log_debug("   %09x: \x1b[32m  -> %s:%d\x1b[0m", device_id, best.address().to_string().c_str(), best.port());
    }
    return result;
}

void subscriptions::on_connection_up(const public_key_t& key, unsigned connection_id)
{
    // Unknown keys are ignored.
    subscription* contact = find_key(key.data());
    if (!contact) return;
    const record_time now = this->now();
    // Only the first device on that connection is updated. Equal request and ack times make the
    // stale test fail until a new request goes out.
    for (auto& [id, device] : contact->devices) {
        if (device.connection_id != connection_id) continue;
        device.last_request_sent = now;
        device.last_ack = now;
        return;
    }
}
