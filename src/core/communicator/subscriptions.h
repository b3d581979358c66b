#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/communicator/peer_device.h"
#include "core/communicator/read_messages.h"
#include "core/communicator/record_time.h"
#include "core/communicator/sip_texts.h"
#include "core/communicator/undelivered_message.h"
#include "core/foundation/key_handle.h"

class IDht;
class communicator;
class connection_manager_interface;

namespace sip {
class packet;
}

// The local agent's subscription to one contact's presence (or, in the communicator's
// self_subscription, to its own), with the contact's devices and the messages that wait
// for them.
struct subscription {
    public_key_t user_key;
    public_key_t contact_key;
    std::string call_id;
    std::string from;
    std::string to;
    std::int32_t etag = 0;
    record_time expiry = time_never;
    boost::asio::ip::udp::endpoint agent_endpoint;
    std::int32_t cseq = 1;
    std::uint32_t device_id = 0;
    std::int64_t store_id = 0;
    record_time last_announce = time_never;
    // 0 subscribed; otherwise going offline or being left.
    int logout_state = 0;
    std::function<void(subscription&)> notify;
    peer_device_map devices;
    std::vector<undelivered_message> undelivered;

    // Forgets the agent's dialog (an unsubscribe).
    void reset();
    bool online() const;
    // What the SIP texts read and change of this record.
    sip_dialog dialog();
};

// The contacts of the logged-in user. Runs on the communicator thread only.
class subscriptions {
public:
    // Opens messages.sqlite3 in the configuration directory.
    subscriptions();
    ~subscriptions();
    subscriptions(const subscriptions&) = delete;
    subscriptions& operator=(const subscriptions&) = delete;

    void set_local_sip_port(int port) { local_sip_port_ = port; }
    int local_sip_port() const { return local_sip_port_; }
    void set_relay_only(bool relay_only) { relay_only_ = relay_only; }
    bool relay_only() const { return relay_only_; }
    void set_long_announce_intervals(bool long_intervals) { long_intervals_ = long_intervals; }
    bool long_announce_intervals() const { return long_intervals_; }
    const std::string& user_name() const { return user_name_; }
    void set_user_name(const std::string& name) { user_name_ = name; }

    read_messages_interface& store() { return *store_; }

    // Stores the record as the contact's subscription, or refreshes the dialog of the one
    // already there; returns the stored one.
    subscription& subscribe(IDht* dht, communicator* owner, subscription&& record);
    // Throws std::out_of_range("user_not_found") for an unknown contact.
    subscription& find(const public_key_t& contact);
    // The subscription whose contact key is given as 32 bytes; null when none.
    subscription* find_bytes(const std::string& contact_key);

    // mode 0: unregistered, 1: going to sleep, 2: shutting down (every subscription is
    // removed, then `done` runs).
    void logout(IDht* dht, communicator* owner, int mode, std::function<void()> done);
    // Runs the function now when there is no subscription, else when the last one goes.
    void when_empty(std::function<void()> done);

    std::size_t count() const { return entries_.size(); }
    std::size_t count_online() const;
    void for_each(const std::function<void(subscription&)>& visit);
    void clear_devices();

    // Routes one packet of the local agent to the addressed contact's devices:
    // -2 no such contact, -1 neither sent nor stored, 0 sent, 1 sent over a fresh
    // connection, 2 stored for later.
    int forward_outgoing(sip::packet& packet, connection_manager_interface* connections, communicator* owner);

    // Whether the contacts changed since they were last saved.
    bool need_save() const { return changed_; }
    void mark_saved() { changed_ = false; }

private:
    void remove_all();

    std::unique_ptr<read_messages> store_;
    std::map<public_key_t, std::unique_ptr<subscription>> entries_;
    std::function<void()> empty_callback_;
    std::string user_name_;
    int local_sip_port_ = 0;
    bool relay_only_ = false;
    bool long_intervals_ = false;
    bool changed_ = false;
};
