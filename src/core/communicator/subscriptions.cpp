/*
 * Keeps the local agent's presence subscriptions, one heap record per contact in list_, plus
 * retained_ records removed while undelivered messages still wait in them. subscribe merges a
 * record built from a SUBSCRIBE, matching by Call-ID first and then by contact key, and can revive
 * a retained record; it calls announce when the contact is being left or the last announce is
 * older than the reannounce period. announce derives a signing pair from the owner's and contact's
 * crypto_box shared key, hands it to the presence_put callback while tracking put_state, and sends
 * OFFLINE to the contact's devices when logout_state is non-zero. unsubscribe and remove_all move
 * records that still hold messages into retained_, and run the empty callback once list_ empties.
 * Per-record helpers track messages handed to the agent and the answers it got, bounded by time
 * and by count.
 */
#include "core/communicator/subscriptions.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <stdexcept>

#include "core/communicator/communicator.h"
#include "core/communicator/sip_packet.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/foundation/tracking_counters.h"
#include "core/settings/settings_file.h"
#include "core/transport/connection_manager_interface.h"

namespace {

// record_time counts nanoseconds, so the 50-minute period is 50 × 60 000 000 000 = 3 000 000 000
// 000 ns.
constexpr record_time ns_per_minute = 60LL * 1000000000LL;

std::string key_text(const public_key_t& key)
{
    // Hex text of the 32 key bytes; used here only in log lines.
    return hex_encode(key.data(), 32);
}

// announce treats a user key whose 32 bytes are all zero as no owner and returns false.
bool is_zero_key(const public_key_t& key)
{
    const std::uint8_t* bytes = key.data();
    return std::all_of(bytes, bytes + 32, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

void subscription::reset()
{
    call_id.clear();
    from.clear();
    to.clear();
    agent_endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0);
    devices.clear();
    devices_before_offline.clear();
    undelivered.clear();
    with_agent.clear();
    answered.clear();
    cseq = 0;
    device_id = 0;
    record_seq = 0;
    last_announce = time_never;
    notify = nullptr;
}

// A contact with no devices counts as offline.
bool subscription::online() const
{
    for (const auto& [id, device] : devices)
        if (!device.offline) return true;
    return false;
}

bool subscription::awaiting_agent(const std::string& call_id, std::uint32_t number, record_time now) const
{
    const auto found = with_agent.find({call_id, number});
    // The boundary is strict: a message handed at 10 s is no longer awaited at 42 s, since 42 − 32
    // = 10 is not below 10.
    return found != with_agent.end() && found->second.at > now - agent_answer_wait;
}

void subscription::handed_to_agent(const std::string& call_id, std::uint32_t number, std::optional<sha1_hash> item,
                                   record_time now)
{
    // Uses the same boundary as awaiting_agent, so the map only holds messages still awaited.
    std::erase_if(with_agent, [&](const auto& entry) { return entry.second.at <= now - agent_answer_wait; });
    // operator[] creates the entry or reuses it; an item already known is kept when none is given
    // now, and the refreshed time restarts the wait.
    handed_message& handed = with_agent[{call_id, number}];
    if (item) handed.item = item;
    handed.at = now;
}

const subscription::answered_request* subscription::answer_given(const std::string& call_id,
                                                                 const std::string& cseq) const
{
    // A linear search over at most 64 entries; the returned pointer refers into answered, and
    // later answer_noted or answer_lost calls may invalidate it.
    const auto found = std::find_if(answered.begin(), answered.end(), [&](const answered_request& a) {
        return a.call_id == call_id && a.cseq == cseq;
    });
    return found == answered.end() ? nullptr : &*found;
}

void subscription::answer_noted(const std::string& call_id, const std::string& cseq, bool by_core)
{
    // Other devices answer within moments; a few dozen cover the messages the agent has out.
    constexpr std::size_t kept = 64;
    // Removing any earlier entry first keeps each request listed once and moves it to the newest
    // end.
    answer_lost(call_id, cseq);
    answered.push_back({call_id, cseq, by_core});
    // The 65th distinct answer evicts the oldest one.
    if (answered.size() > kept) answered.pop_front();
}

void subscription::answer_lost(const std::string& call_id, const std::string& cseq)
{
    std::erase_if(answered, [&](const answered_request& a) { return a.call_id == call_id && a.cseq == cseq; });
}

bool subscription::purge_undelivered(record_time now, sha1_hash* digest)
{
    // The qualified name calls the free function over the vector, not this member again.
    return ::purge_undelivered(undelivered, now, digest);
}

sip_dialog subscription::dialog()
{
    // The dialog holds references into this record, so it must not outlive it. Texts built from it
    // increment the record's own cseq.
    return sip_dialog{from,
                      to,
                      call_id,
                      etag,
                      expiry,
                      agent_endpoint,
                      std::span<const std::uint8_t, 32>(contact_key.data(), 32),
                      std::span<const std::uint8_t, 32>(user_key.data(), 32),
                      cseq};
}

subscriptions::subscriptions() : subscriptions(std::make_unique<read_messages>()) {}

subscriptions::subscriptions(std::unique_ptr<read_messages> store) : store_(std::move(store)) {}

subscriptions::~subscriptions() = default;

void subscriptions::set_long_announce_intervals(bool long_intervals)
{
    // long_announce_intervals reports true for any period other than 50.
    reannounce_period_minutes_ = long_intervals ? 120 : 50;
}

record_time subscriptions::now() const
{
    // An injected clock replaces the steady clock. Steady-clock values only compare within one
    // run.
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::optional<user_key_pair> subscriptions::keys_for(const std::string& name)
{
    // Without an injected lookup, the settings file is opened on every call.
    if (key_lookup_) return key_lookup_(name);
    settings_file settings;
    std::string user = name;
    return settings.keys_for_user(user, true);
}

chat_endpoint subscriptions::our_relays(communicator* comm) const
{
    // Relays are offered only in relay-only mode with a communicator; otherwise the endpoint is
    // cleared.
    if (relay_only_ && comm) return comm->active_relays();
    chat_endpoint none;
    none.clear();
    return none;
}

subscription& subscriptions::subscribe(IDht* dht, communicator* comm, const subscription& incoming)
{
    const record_time now = this->now();
    // Only the user's own leave (deleting the contact) ends a friendship; an unregister or
    // a shutdown ends the subscription alone.
    if (incoming.expiry == time_never)
        forget_friend(incoming.contact_key);
    else
        keep_friend(incoming.contact_key);
    // A Call-ID match is the same SUBSCRIBE dialog. A leave copies the identity fields and sets
    // logout_state 2 so announce sends OFFLINE; a refresh changes only expiry. Either way it
    // announces at once, whatever the reannounce period.
    if (!incoming.call_id.empty()) {
        for (auto& entry : list_) {
            subscription& record = *entry;
            if (record.call_id != incoming.call_id) continue;
            if (incoming.expiry == time_never) {
                record.logout_state = 2;
                record.expiry = time_never;
                record.user_key = incoming.user_key;
                record.from = incoming.from;
                record.to = incoming.to;
                record.notify = incoming.notify;
                record.device_id = incoming.device_id;
                record.agent_endpoint = incoming.agent_endpoint;
            } else {
                record.expiry = incoming.expiry;
            }
            announce(dht, comm, record, nullptr, 0);
            return record;
        }
    }

    // Without a Call-ID match, the contact key decides, and a retained record comes back before a
    // new one is made.
    subscription* record = find_key(incoming.contact_key.data());
    if (!record) {
        // The messages of a record left while they waited belong to this contact again.
        const auto kept = std::find_if(retained_.begin(), retained_.end(), [&](const auto& entry) {
            return entry->contact_key == incoming.contact_key;
        });
        if (kept != retained_.end()) {
            list_.push_back(std::move(*kept));
            retained_.erase(kept);
            record = list_.back().get();
            // Cleared so that the announce below is not refused or queued by a put state left from
            // before.
            record->put_state = 0;
            record->announce_queued = false;
            // Its record last said we left: say at once that we are back.
            record->last_announce = time_never;
        }
    }
    // The stored record takes every field of the SUBSCRIBE except the etag, which is kept once
    // non-zero so our NOTIFYs keep one tag and Sip-etag.
    if (record) {
        record->user_key = incoming.user_key;
        record->expiry = incoming.expiry;
        record->call_id = incoming.call_id;
        record->cseq = incoming.cseq;
        record->from = incoming.from;
        record->to = incoming.to;
        record->notify = incoming.notify;
        record->device_id = incoming.device_id;
        record->store_id = incoming.store_id;
        record->agent_endpoint = incoming.agent_endpoint;
        // A keep-alive SUBSCRIBE must not hide messages still to be announced.
        record->new_offline_messages = record->new_offline_messages || incoming.new_offline_messages;
        if (record->etag == 0) record->etag = incoming.etag;
        record->logout_state = 0;
    } else {
        list_.push_back(std::make_unique<subscription>(incoming));
        record = list_.back().get();
    }

    // Expires 0 marks the contact as being left even when it was found by key.
    if (record->expiry == time_never) record->logout_state = 2;
    // With the 50-minute period, an announce 49 or exactly 50 minutes ago counts as recent and is
    // not repeated; one never made always is.
    const bool recently = record->last_announce != time_never &&
                          record->last_announce >= now - reannounce_period_minutes_ * ns_per_minute;
    if (record->logout_state != 0 || !recently) announce(dht, comm, *record, nullptr, 0);
    return *record;
}

void subscriptions::keep_friend(const public_key_t& contact)
{
    // An empty key or a contact already listed changes nothing, so the version and the save flag
    // move only on a real change.
    if (contact.empty() || !friends_.insert(contact).second) return;
    ++friends_version_;
    need_save_ = true;
}

void subscriptions::forget_friend(const public_key_t& contact)
{
    if (friends_.erase(contact) == 0) return;
    ++friends_version_;
    need_save_ = true;
}

subscription& subscriptions::find(const public_key_t& contact)
{
    // An empty key throws like an unknown one.
    subscription* found = contact.empty() ? nullptr : find_key(contact.data());
    if (!found) throw std::out_of_range("user_not_found");
    return *found;
}

subscription* subscriptions::find_bytes(const std::string& contact_key)
{
    // Only a string of exactly the key size is read as key bytes.
    if (contact_key.size() != public_key_t::size()) return nullptr;
    return find_key(reinterpret_cast<const std::uint8_t*>(contact_key.data()));
}

subscription* subscriptions::find_key(const std::uint8_t* contact_key32)
{
    if (!contact_key32) return nullptr;
    for (auto& entry : list_)
        if (std::equal(contact_key32, contact_key32 + 32, entry->contact_key.data())) return entry.get();
    return nullptr;
}

subscription* subscriptions::find_record(const std::uint8_t* contact_key32)
{
    // Live records are searched before retained ones.
    if (subscription* live = find_key(contact_key32)) return live;
    if (!contact_key32) return nullptr;
    for (auto& entry : retained_)
        if (std::equal(contact_key32, contact_key32 + 32, entry->contact_key.data())) return entry.get();
    return nullptr;
}

bool subscriptions::announce(IDht* dht, communicator* comm, subscription& sub, std::function<void()> done,
                             unsigned flags)
{
    if (is_zero_key(sub.user_key)) return false;
    const std::string contact = key_text(sub.contact_key);
    // While a put runs, no second one starts. last_announce is left untouched, so a later
    // subscribe tries again.
    if (sub.put_state == 1) {
        log_info("there's already an outstanding put for user: %s", contact.c_str());
        return false;
    }
    if (sub.put_state == 2) {
        log_info("queue-up announcing subscription when current PUT is done, for user: %s", contact.c_str());
        // Once the put has built its value, the request is only marked as queued.
        sub.announce_queued = true;
        return false;
    }
    log_info("announcing subscription for user: %s", contact.c_str());
    // Set before the owner lookup and key derivation, so an announce that fails there still counts
    // for the reannounce period.
    sub.last_announce = now();
    sub.record_empty = false;

    // The owner is the user part of the From address, looked up by name.
    const auto owner = keys_for(sip_user_of(sub.from));
    if (!owner) {
        log_error("announcing subscription on behalf of unknown user: \"%s\"", sub.from.c_str());
        return false;
    }

    bool started = false;
    {
        // Both users derive the same shared key, hence the same signing pair for the one record.
        secret_key_t shared;
        if (crypto_box_beforenm(shared.data(), sub.contact_key.data(), owner->secret_key.data()) == 0) {
            sign_public_key_t record_public;
            sign_secret_key_t record_secret;
            crypto_sign_seed_keypair(record_public.data(), record_secret.data(), shared.data());
            if (presence_put_) {
                // Set before the callback, so an announce reached during it is refused; it goes
                // back to 0 when no put started. Without a callback, no put starts and put_state
                // stays unchanged.
                sub.put_state = 1;
                started = presence_put_(dht, comm, sub, std::move(done), flags, record_public, record_secret);
                if (started)
                    tracking_add(DhtBlobAnnounce, 1);
                else
                    sub.put_state = 0;
            }
        }
    }

    // Offsets are stored for devices with measurements even when no put started.
    for (const auto& [id, device] : sub.devices)
        if (!device.clock_offsets.empty()) store_->set_clock_offset(sub.store_id, id, device.clock_offset);

    if (sub.logout_state != 0) {
        char text[sip_text_buffer_size];
        // Built once for all devices, so one CSeq increment is shared by every OFFLINE. A length
        // of 0 (the text did not fit) makes every device log a failure.
        const int length = make_presence_request(sub.dialog(), false, sub.device_id, text, sizeof text);
        for (auto& [id, device] : sub.devices) {
            // Devices without an enabled route are skipped, and so are all devices when no manager
            // is set.
            if (!device.routes.has_enabled_ep() || !connections_) continue;
            connection_manager_interface* connections = connections_;
            if (device.connection_id == 0) {
                log_info("connecting to: %s [dev: %08x] (sending OFFLINE)", contact.c_str(), id);
                // The new connection id is kept on the device, so later sends reuse it.
                device.connection_id = connections->connect(device.routes, sub.contact_key, 1, our_relays(comm));
            }
            if (length > 0 && connections->send(device.connection_id, text, static_cast<std::size_t>(length),
                                                sub.contact_key))
                log_info("OFFLINE notification sent to : %s", contact.c_str());
            else
                log_info("unable to send OFFLINE notification to: %s [dev: %08x]", contact.c_str(), id);
        }
    }
    // Fetching the offline items seen but never received belongs to the offline-item
    // processes; they start from read_messages::unreceived_hashes.
    return started;
}

void subscriptions::unsubscribe(subscription& sub, connection_manager_interface* connections)
{
    auto found = std::find_if(list_.begin(), list_.end(), [&](const auto& entry) { return entry.get() == &sub; });
    if (found == list_.end()) return;
    const auto index = static_cast<std::int32_t>(found - list_.begin());
    // Cursors past the removed record step back to keep pointing at the same record: a cursor at 5
    // becomes 4 when record 2 goes. A cursor on the removed index then points at its successor.
    if (reannounce_index_ > index) --reannounce_index_;
    if (ping_index_ > index) --ping_index_;
    // The agent was told these are stored: they outlive the subscription.
    if (!sub.undelivered.empty()) retained_.push_back(std::move(*found));
    list_.erase(found);
    log_info("%d subscriptions left (%s)", static_cast<int>(list_.size()),
             empty_callback_ ? "subscribed" : "not subscribed");
    if (list_.empty() && empty_callback_) {
        // Moved out and cleared before it runs, so the callback may install a new one.
        auto callback = std::move(empty_callback_);
        empty_callback_ = nullptr;
        // An OFFLINE may still wait behind a handshake.
        if (!connections) connections = connections_;
        if (connections)
            connections->when_no_pending(std::move(callback));
        else
            callback();
    }
}

// Not sealed here: most messages are acknowledged before their item is needed (seal_undelivered).
int subscriptions::store_undelivered(subscription& sub, const char* data, int length, const secret_key_t&)
{
    const record_time now = this->now();
    // A negative length is read as an empty packet.
    auto packet = std::make_shared<sip::packet>(data, static_cast<std::uint64_t>(std::max(length, 0)), true);
    const std::string method = packet->method();
    // Any other method stores nothing and returns 0.
    if (method != "message" && method != "whisper") return 0;
    const std::string cseq = packet->header("cseq");
    const std::string call_id = packet->header("call-id");
    // A resend matches by CSeq and Call-ID: it only restamps the message and returns the count,
    // e.g. 3 on the third send, without marking a save.
    for (auto& message : sub.undelivered) {
        if (message.cseq != cseq || message.call_id != call_id) continue;
        message.last_sent = now;
        message.attempts += 1;
        log_info("Updating offline msg last_sent, attempt #%d", message.attempts);
        return message.attempts;
    }
    log_info("Storing offline msg");
    // A new message starts at attempt 1 and is counted by message_stored before the save and
    // new-message flags are set.
    sub.undelivered.emplace_back(std::move(packet), now, 1);
    message_stored(sub, sub.undelivered.back());
    need_save_ = true;
    new_offline_messages_ = true;
    sub.new_offline_messages = true;
    return 1;
}

void subscriptions::remove_undelivered(subscription& sub, std::size_t index)
{
    // An index out of range is ignored.
    if (index >= sub.undelivered.size()) return;
    const auto message = sub.undelivered.begin() + static_cast<std::ptrdiff_t>(index);
    // Called while the element still exists, before the erase.
    message_removed(*message);
    sub.undelivered.erase(message);
    need_save_ = true;
}

void subscriptions::remove_all()
{
    for (auto& entry : list_) {
        // Marked as being left, but no announce runs, so no OFFLINE is sent from here.
        entry->logout_state = 2;
        if (!entry->undelivered.empty()) retained_.push_back(std::move(entry));
    }
    list_.clear();
    reannounce_index_ = 0;
    ping_index_ = 0;
    // Unlike unsubscribe, the callback runs at once rather than after pending connections.
    if (empty_callback_) {
        auto callback = std::move(empty_callback_);
        empty_callback_ = nullptr;
        callback();
    }
}

void subscriptions::when_empty(std::function<void()> done)
{
    // With no subscriptions the function runs now; otherwise it replaces any callback set earlier.
    if (list_.empty()) {
        if (done) done();
        return;
    }
    empty_callback_ = std::move(done);
}

std::size_t subscriptions::count_online() const
{
    std::size_t online = 0;
    for (const auto& entry : list_)
        if (entry->online()) ++online;
    return online;
}

void subscriptions::for_each(const std::function<void(subscription&)>& visit)
{
    for (auto& entry : list_) visit(*entry);
}

void subscriptions::for_each_waiting(const std::function<void(subscription&)>& visit)
{
    // Live records are visited first, then retained ones.
    for (auto& entry : list_) visit(*entry);
    for (auto& entry : retained_) visit(*entry);
}
