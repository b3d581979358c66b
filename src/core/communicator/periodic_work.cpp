/*
 * Periodic upkeep of the subscriptions. It resends presence requests until they are answered,
 * pings and re-announces contacts in a rotation spread over a period, and announces again once the
 * DHT has nodes. Each request lives twice: in pending_ with its attempt count, and as a twin in
 * subs_.pending(). Twins removed elsewhere tell drop_answered which of ours to discard. ping_some
 * and announce_new_messages walk a snapshot of the subscriptions in portions proportional to
 * elapsed time, and resume by pointer. logout, clear_devices, find_again and announce_all handle
 * shutdown, the loss of the network and its return.
 */
#include "core/communicator/periodic_work.h"

#include <algorithm>
#include <map>
#include <string>

#include "core/communicator/sip_packet.h"
#include "core/communicator/sip_texts.h"
#include "core/communicator/subscriptions.h"
#include "core/dht/dht.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/transport/connection_manager_interface.h"

namespace {

// Record times are in nanoseconds.
constexpr record_time ns_per_second = 1000000000LL;

std::string key_text(const public_key_t& key)
{
    return hex_encode(key.data(), 32);
}

// Whole seconds since then; never negative.
std::int64_t seconds_since(record_time now, record_time then)
{
    // Equal times, or a then in the future (the clock stepped back), count as 0.
    if (now <= then) return 0;
    return static_cast<std::int64_t>((static_cast<__int128>(now) - then) / ns_per_second);
}

// Steps due in proportion to the elapsed time: ⌊elapsed × count ÷ period⌋, at most count.
std::size_t steps_due(std::int64_t elapsed_seconds, std::size_t count, std::int64_t period_minutes)
{
    // A period of zero or less makes every step due at once.
    if (period_minutes <= 0) return count;
    // The product is taken in 128 bits. For example, 90 s elapsed, 40 subscriptions and a
    // 10-minute period give 90 × 40 ÷ 600 = 6 steps.
    const __int128 steps = static_cast<__int128>(elapsed_seconds) * static_cast<__int128>(count) / (period_minutes * 60);
    return static_cast<std::size_t>(std::min<__int128>(steps, static_cast<__int128>(count)));
}

bool relay_allowed(sip::packet& packet)
{
    return !sip::iequals(packet.header("x-relay"), "no");
}

// The key under which the incoming router matches a response to a pending request.
std::string answer_key(const public_key_t& contact, const std::string& cseq, const std::string& call_id)
{
    // The key is the 32 raw key bytes, the CSeq and the Call-ID, joined by newlines.
    return std::string(reinterpret_cast<const char*>(contact.data()), 32) + '\n' + cseq + '\n' + call_id;
}

}  // namespace

// Both rotation clocks and dht_empty_since_ start at construction, so no step is due at once.
periodic_work::periodic_work(subscriptions& subs)
    : last_ping_step(subs.now()), last_reannounce_step(subs.now()), subs_(subs), dht_empty_since_(subs.now())
{
}

periodic_work::~periodic_work() = default;

// for_each's order decides the rotation order.
std::vector<subscription*> periodic_work::snapshot()
{
    std::vector<subscription*> list;
    list.reserve(subs_.count());
    subs_.for_each([&](subscription& sub) { list.push_back(&sub); });
    return list;
}

void periodic_work::resync(rotation& position, const std::vector<subscription*>& list)
{
    // With no remembered subscription, the index stands. If the remembered one has left the list,
    // the old index is kept and later wrapped.
    if (!position.at) return;
    const auto found = std::find(list.begin(), list.end(), position.at);
    if (found != list.end()) position.index = static_cast<std::size_t>(found - list.begin());
}

// The incoming router removes the answered request's twin from the subscriptions' list;
// ours leave with it, the earliest first.
void periodic_work::drop_answered()
{
    // For each key: the count of our pending requests minus the twins still listed. A positive
    // remainder is how many of ours were answered.
    std::map<std::string, long> surplus;
    for (auto& request : pending_) {
        sip::packet& packet = *request.packet;
        surplus[answer_key(request.contact, packet.header("cseq"), packet.header("call-id"))] += 1;
    }
    for (const auto& twin : subs_.pending()) {
        auto found = surplus.find(answer_key(twin.contact, twin.cseq, twin.call_id));
        if (found != surplus.end()) found->second -= 1;
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto& left = surplus[answer_key(it->contact, it->packet->header("cseq"), it->packet->header("call-id"))];
        // For example, two requests share a key and one twin is left. The surplus is 1, so the
        // earlier request of the two is erased.
        if (left > 0) {
            --left;
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

void periodic_work::forget(std::list<pending_request>::iterator request)
{
    // Removes the first twin with the same key, then the request itself.
    const std::string key =
        answer_key(request->contact, request->packet->header("cseq"), request->packet->header("call-id"));
    auto& twins = subs_.pending();
    for (auto it = twins.begin(); it != twins.end(); ++it) {
        if (answer_key(it->contact, it->cseq, it->call_id) == key) {
            twins.erase(it);
            break;
        }
    }
    pending_.erase(request);
}

void periodic_work::add_pending(record_time now, subscription& contact, const std::shared_ptr<sip::packet>& packet,
                                std::uint32_t device_id)
{
    // Each request starts at one attempt. One packet is shared by every device it goes to.
    pending_.push_back({now, contact.contact_key, packet, device_id, 1});
    subs_.pending().push_back({contact.contact_key, packet->header("cseq"), packet->header("call-id"), now});
}

void periodic_work::send_presence_notification(subscription& contact, bool online,
                                               connection_manager_interface* connections, communicator* comm)
{
    // While stopping, ONLINE requests are suppressed, but OFFLINE ones still go.
    if (online && stopping && stopping()) return;
    const bool was_online = contact.online();
    const record_time now = subs_.now();
    char text[sip_text_buffer_size];
    const int length = make_presence_request(contact.dialog(), online, contact.device_id, text, sizeof text);
    // If the request cannot be built, nothing is sent.
    if (length <= 0) return;
    auto packet = std::make_shared<sip::packet>(text, static_cast<std::uint64_t>(length), true);
    const char* word = online ? "ONLINE" : "OFFLINE";
    const std::string contact_text = key_text(contact.contact_key);
    const record_time ping_period = ping_period_minutes * 60 * ns_per_second;
    const record_time guard = online_guard_seconds * ns_per_second;

    for (auto& [id, device] : contact.devices) {
        if (online) {
            // An ONLINE repeat is skipped while the device was last sent ONLINE and either a
            // request came from it within the ping period, or our request or attempt is within the
            // guard.
            if (device.last_notification == peer_device::online_sent &&
                (now < device.last_request_received + ping_period || now < device.last_request_sent + guard ||
                 now < device.last_online_attempt + guard))
                continue;
            device.last_online_attempt = now;
        } else if (device.last_notification == peer_device::offline_sent) {
            continue;
        }
        // A device without an endpoint is marked offline and gets no pending entry.
        if (!device.routes.has_enabled_ep()) {
            log_info("Device %08x does not have any endpoints, marking as offline", id);
            device.offline = true;
            continue;
        }
        const int result = subs_.send_packet_impl(connections, comm, contact, id, device, packet->data(),
                                                  static_cast<int>(packet->size()), relay_allowed(*packet), true);
        // The request is queued even when the send failed, so tick retries it.
        add_pending(now, contact, packet, id);
        if (result != 0) {
            device.offline = true;
            // The comparison is with the state from before the loop.
            if (was_online != contact.online() && contact.notify) contact.notify(contact);
            log_info("unable to send %s notification to: %s", word, contact_text.c_str());
        } else {
            log_info("%s notification sent to : %s", word, contact_text.c_str());
            device.last_notification = online ? peer_device::online_sent : peer_device::offline_sent;
        }
    }
}

void periodic_work::tick(connection_manager_interface* connections, IDht* dht, communicator* comm)
{
    const record_time now = subs_.now();
    // Answered requests leave first, so they are not resent.
    drop_answered();
    for (auto it = pending_.begin(); it != pending_.end();) {
        pending_request& request = *it;
        // A request waits 2 s × attempts after its last send. Sent at 0 s, it is resent at 2 s, 6
        // s and 12 s, and given up at 20 s.
        if (now - 2 * ns_per_second * static_cast<record_time>(request.attempts) < request.sent_at) {
            ++it;
            continue;
        }
        subscription* sub = subs_.find_key(request.contact.data());
        // The next position is taken before forget erases this one.
        const auto next = std::next(it);
        // Attempts 1 to 3 lead to a resend. The fourth timeout gives up.
        if (request.attempts < 4) {
            auto device = sub ? sub->devices.find(request.device_id) : peer_device_map::iterator();
            // If the contact, the device or its endpoints are gone, the request is dropped without
            // marking anything offline.
            if (!sub || device == sub->devices.end() || !device->second.routes.has_enabled_ep()) {
                forget(it);
                it = next;
                continue;
            }
            // A copy, so that the time stamp's scratch buffer is never left referenced.
            sip::packet copy(*request.packet);
            char stamp[16];
            // Each resend carries a fresh timestamp.
            set_timestamp_header(copy, stamp, sizeof stamp);
            char text[5000];
            const int length = rewrite_serialize(copy, text, sizeof text, keep_all_headers, copy_body, {});
            subs_.send_packet_impl(connections, comm, *sub, request.device_id, device->second, text, length,
                                   relay_allowed(copy), true);
            log_info("re-sending SIP request %s", copy.header("cseq").c_str());
            request.attempts += 1;
            request.sent_at = now;
            it = next;
            continue;
        }
        // Giving up.
        if (sub) {
            const bool was_online = sub->online();
            auto device = sub->devices.find(request.device_id);
            // A device heard from since the last send is there: the request went down a
            // connection that has since gone (the contact's core restarted, say).
            if (device != sub->devices.end() && !device->second.offline &&
                device->second.last_seen <= request.sent_at) {
                log_info("Failed to send message to device %08x, marking as offline", request.device_id);
                device->second.offline = true;
                if (was_online && !sub->online() && sub->notify) sub->notify(*sub);
            }
        }
        forget(it);
        it = next;
    }

    // Online contacts get their stored messages. A contact whose record came back empty is
    // announced again once retry seconds have passed since its last announce.
    const record_time retry = empty_record_retry_seconds * ns_per_second;
    for (subscription* sub : snapshot()) {
        if (sub->online()) subs_.send_undelivered(*sub, connections, comm);
        if (sub->record_empty && sub->last_announce != time_never && sub->last_announce < now - retry) {
            log_info("re-announcing after getting empty dht blob for user %s", key_text(sub->contact_key).c_str());
            subs_.announce(dht, comm, *sub, nullptr, 0);
        }
    }
    catch_up_on_dht(dht, comm);
}

void periodic_work::catch_up_on_dht(IDht* dht, communicator* comm)
{
    if (!dht) return;
    const record_time now = subs_.now();
    // While the bootstrap lookup runs (state 0) the nodes it has met are not yet known to
    // be the ones that hold records.
    const bool has_nodes = dht->node_count() > 0 && dht->bootstrap_state() != 0;
    if (!has_nodes) {
        // When nodes vanish, the time is noted and the catch-up list is dropped.
        if (dht_has_nodes_) {
            dht_has_nodes_ = false;
            dht_empty_since_ = now;
            catch_up_.clear();
        }
        return;
    }
    // On gaining nodes, each subscription announced while the DHT was empty is queued again, since
    // that announce may have reached no node. A put under way gets catch_up_wait_seconds to
    // finish.
    if (!dht_has_nodes_) {
        dht_has_nodes_ = true;
        for (subscription* sub : snapshot())
            if (sub->last_announce != time_never && sub->last_announce >= dht_empty_since_)
                catch_up_.push_back(sub->contact_key);
        catch_up_until_ = now + catch_up_wait_seconds * ns_per_second;
        if (!catch_up_.empty())
            log_info("DHT has %d nodes: announcing %zu subscriptions again", dht->node_count(), catch_up_.size());
    }
    for (auto it = catch_up_.begin(); it != catch_up_.end();) {
        subscription* sub = subs_.find_key(it->data());
        // A put still under way may have started before the nodes came: this one follows it.
        if (sub && sub->put_state != 0 && now < catch_up_until_) {
            ++it;
            continue;
        }
        // Subscriptions that have gone are dropped. So is one still putting after the wait,
        // without an announce.
        if (sub && sub->put_state == 0) subs_.announce(dht, comm, *sub, nullptr, 0);
        it = catch_up_.erase(it);
    }
}

void periodic_work::ping_some(connection_manager_interface* connections, communicator* comm)
{
    const auto list = snapshot();
    if (list.empty()) return;
    const record_time now = subs_.now();
    // For example, 40 subscriptions, a 10-minute period and 30 s elapsed give 2 pings.
    const std::size_t n = steps_due(seconds_since(now, last_ping_step), list.size(), ping_period_minutes);
    if (n == 0) return;
    // The clock moves only when a step is taken, so short intervals add up.
    last_ping_step = now;
    resync(ping_, list);
    for (std::size_t i = 0; i < n; ++i) {
        if (ping_.index >= list.size()) ping_.index = 0;
        send_presence_notification(*list[ping_.index], true, connections, comm);
        ++ping_.index;
    }
    // The rotation remembers the next subscription by pointer, so a changed list resumes there.
    ping_.at = ping_.index < list.size() ? list[ping_.index] : nullptr;
}

void periodic_work::announce_new_messages(IDht* dht, communicator* comm)
{
    const auto list = snapshot();
    if (list.empty()) return;
    const record_time now = subs_.now();
    for (subscription* sub : list) {
        if (!sub->new_offline_messages || sub->undelivered.empty()) continue;
        // Wait until the newest message has had a minute to reach the contact directly.
        if (sub->undelivered.back().first_sent >= now - 60 * ns_per_second) continue;
        log_info("Announcing for new offline messages");
        sub->new_offline_messages = false;
        subs_.announce(dht, comm, *sub, nullptr, 0);
    }

    const std::int64_t elapsed = seconds_since(now, last_reannounce_step);
    const std::size_t n = steps_due(elapsed, list.size(), subs_.reannounce_period_minutes());
    if (n == 0) return;
    // After a long pause any version found counts as newer than what we saw before.
    if (elapsed > 6000)
        for (subscription* sub : list) sub->record_seq = 0;
    last_reannounce_step = now;
    resync(reannounce_, list);
    for (std::size_t i = 0; i < n; ++i) {
        if (reannounce_.index >= list.size()) reannounce_.index = 0;
        subs_.announce(dht, comm, *list[reannounce_.index], nullptr, 0);
        ++reannounce_.index;
    }
    reannounce_.at = reannounce_.index < list.size() ? list[reannounce_.index] : nullptr;
}

void periodic_work::announce_all(IDht* dht, connection_manager_interface* connections, communicator* comm,
                                 bool force_close)
{
    log_info("Forcing announce subscriptions");
    for (subscription* sub : snapshot()) {
        sub->logout_state = 0;
        // All connections and times are cleared, so the ONLINE request passes the guard and
        // send_packet_impl dials again.
        if (force_close) {
            for (auto& [id, device] : sub->devices) {
                device.last_ack = time_never;
                device.last_request_sent = time_never;
                device.last_request_received = time_never;
                device.last_online_attempt = time_never;
                if (device.connection_id != 0) {
                    if (connections) connections->close(device.connection_id);
                    device.connection_id = 0;
                }
            }
            send_presence_notification(*sub, true, connections, comm);
        }
        subs_.announce(dht, comm, *sub, nullptr, 0);
    }
}

void periodic_work::logout(IDht* dht, connection_manager_interface* connections, communicator* comm,
                           std::function<void()> done, int mode)
{
    const auto list = snapshot();
    if (list.empty()) {
        if (done) done();
        return;
    }
    // Without bit 2, each subscription is announced with done. Only mode 1 sets state 1, and only
    // where it is not already 2; every other mode sets 2.
    if ((mode & 2) == 0) {
        for (subscription* sub : list) {
            sub->logout_state = mode == 1 && sub->logout_state != 2 ? 1 : 2;
            subs_.announce(dht, comm, *sub, done, static_cast<unsigned>(mode));
        }
        return;
    }
    // With bit 2, OFFLINE goes only over existing connections, with no pending entry or retry. All
    // subscriptions are then removed and done runs at once.
    for (subscription* sub : list) {
        sub->logout_state = 2;
        const std::string contact_text = key_text(sub->contact_key);
        for (auto& [id, device] : sub->devices) {
            if (device.connection_id == 0) continue;
            char text[sip_text_buffer_size];
            const int length = make_presence_request(sub->dialog(), false, sub->device_id, text, sizeof text);
            const bool sent = length > 0 && connections &&
                              connections->send(device.connection_id, text, static_cast<std::size_t>(length),
                                                sub->contact_key);
            if (!sent) log_info("unable to send OFFLINE notification to: %s [dev: %08x]", contact_text.c_str(), id);
        }
    }
    // The subscriptions' own removal keeps the waiting messages for the contact file.
    subs_.remove_all();
    if (done) done();
}

void periodic_work::clear_devices()
{
    for (subscription* sub : snapshot()) {
        // The state is read before the devices go offline, so notify fires only for contacts that
        // were online.
        const bool was_online = sub->online();
        if (sub->devices.empty()) continue;
        // Their connections went with the network; a send dials the last known routes again.
        for (auto& [id, device] : sub->devices) {
            device.offline = true;
            device.connection_id = 0;
            device.last_ack = time_never;
            device.last_request_sent = time_never;
            device.last_request_received = time_never;
            device.last_online_attempt = time_never;
            device.last_notification = peer_device::none;
        }
        // Kept so that forward_outgoing can send a dialog's requests to these devices while no
        // record has been read.
        sub->devices_before_offline = std::move(sub->devices);
        sub->devices.clear();
        if (was_online && sub->notify) sub->notify(*sub);
    }
}

void periodic_work::find_again(IDht* dht, communicator* comm)
{
    // Settles whether the DHT has nodes first: a DHT found empty drops the list, and one that
    // is still empty keeps it until nodes come.
    catch_up_on_dht(dht, comm);
    for (subscription* sub : snapshot()) {
        // Subscriptions logging out are not queued.
        if (sub->logout_state != 0) continue;
        // Devices a dialog took back while offline may have been greeted into the void: the
        // record read greets them again at once.
        for (auto& [id, device] : sub->devices) device.last_notification = peer_device::none;
        if (std::find(catch_up_.begin(), catch_up_.end(), sub->contact_key) == catch_up_.end())
            catch_up_.push_back(sub->contact_key);
    }
    // The wait restarts. If nodes exist, the second call announces every queued subscription that
    // has no put under way.
    catch_up_until_ = subs_.now() + catch_up_wait_seconds * ns_per_second;
    catch_up_on_dht(dht, comm);
}
