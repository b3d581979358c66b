#include "core/communicator/subscriptions.h"

#include <span>
#include <stdexcept>

#include "core/communicator/sip_packet.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"

void subscription::reset()
{
    call_id.clear();
    from.clear();
    to.clear();
    etag = 0;
    expiry = time_never;
    agent_endpoint = {};
    cseq = 1;
}

bool subscription::online() const
{
    for (const auto& [id, device] : devices)
        if (!device.offline) return true;
    return false;
}

sip_dialog subscription::dialog()
{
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

subscriptions::subscriptions() : store_(std::make_unique<read_messages>()) {}

subscriptions::~subscriptions() = default;

subscription& subscriptions::subscribe(IDht*, communicator*, subscription&& record)
{
    auto found = entries_.find(record.contact_key);
    if (found == entries_.end()) {
        changed_ = true;
        auto stored = std::make_unique<subscription>(std::move(record));
        stored->logout_state = 0;
        public_key_t key = stored->contact_key;
        return *entries_.emplace(std::move(key), std::move(stored)).first->second;
    }
    subscription& stored = *found->second;
    stored.call_id = record.call_id;
    stored.from = record.from;
    stored.to = record.to;
    stored.expiry = record.expiry;
    stored.agent_endpoint = record.agent_endpoint;
    stored.user_key = record.user_key;
    stored.device_id = record.device_id;
    stored.store_id = record.store_id;
    if (record.notify) stored.notify = std::move(record.notify);
    stored.logout_state = 0;
    return stored;
}

subscription& subscriptions::find(const public_key_t& contact)
{
    auto found = entries_.find(contact);
    if (found == entries_.end()) throw std::out_of_range("user_not_found");
    return *found->second;
}

subscription* subscriptions::find_bytes(const std::string& contact_key)
{
    if (contact_key.size() != public_key_t::size()) return nullptr;
    auto found = entries_.find(public_key_t::from_bytes(std::string_view(contact_key)));
    return found == entries_.end() ? nullptr : found->second.get();
}

void subscriptions::logout(IDht*, communicator*, int mode, std::function<void()> done)
{
    for (auto& [key, entry] : entries_)
        if (entry->logout_state == 0) entry->logout_state = mode == 2 ? 2 : 1;
    if (mode == 2) remove_all();
    if (done) done();
}

void subscriptions::remove_all()
{
    if (!entries_.empty()) changed_ = true;
    entries_.clear();
    if (empty_callback_) {
        auto callback = std::move(empty_callback_);
        empty_callback_ = nullptr;
        callback();
    }
}

void subscriptions::when_empty(std::function<void()> done)
{
    if (entries_.empty()) {
        if (done) done();
        return;
    }
    empty_callback_ = std::move(done);
}

std::size_t subscriptions::count_online() const
{
    std::size_t online = 0;
    for (const auto& [key, entry] : entries_)
        if (entry->online()) ++online;
    return online;
}

void subscriptions::for_each(const std::function<void(subscription&)>& visit)
{
    for (auto& [key, entry] : entries_) visit(*entry);
}

void subscriptions::clear_devices()
{
    for (auto& [key, entry] : entries_)
        for (auto& [id, device] : entry->devices) device.offline = true;
}

int subscriptions::forward_outgoing(sip::packet& packet, connection_manager_interface* connections, communicator*)
{
    const auto key = hex_decode(sip_user_of(packet.header("to")));
    subscription* contact = key ? find_bytes(*key) : nullptr;
    if (!contact) return -2;
    // Without a connection to any of the contact's devices nothing can go out yet.
    if (!connections) return -1;
    return -1;
}
