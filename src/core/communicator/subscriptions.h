#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/communicator/peer_device.h"
#include "core/communicator/read_messages.h"
#include "core/communicator/record_time.h"
#include "core/communicator/sip_texts.h"
#include "core/communicator/undelivered_message.h"
#include "core/foundation/key_handle.h"
#include "core/foundation/sha1.h"
#include "core/settings/settings_user.h"

class IDht;
class BencodedDict;
class communicator;
class connection_manager_interface;
class socket_interface;
class chat_endpoint;

namespace sip {
class packet;
}

// How long the agent may take to answer a message handed to it before a copy is handed over
// again: its transaction's end, were the agent a SIP user agent on UDP.
inline constexpr record_time agent_answer_wait = 32LL * 1000000000LL;

// The local agent's subscription to one contact's presence (or, in the communicator's
// self_subscription, to its own), with the contact's devices and the messages that wait
// for them.
struct subscription {
    // The contact's row in messages.sqlite3; -1 until known.
    std::int64_t store_id = -1;
    // Oldest first; each one's link is the target of the one before.
    std::vector<undelivered_message> undelivered;
    peer_device_map devices;
    // The devices forgotten when the network went away, each offline with no connection: a
    // dialog begun before (a call's BYE) goes on with them until the record is read again.
    peer_device_map devices_before_offline;
    public_key_t contact_key;
    // The owner; a record without one (loaded from the contact file) is never announced.
    public_key_t user_key;
    std::string call_id;
    // Never means the agent sent Expires 0.
    record_time expiry = time_never;
    boost::asio::ip::udp::endpoint agent_endpoint;
    std::int32_t etag = 0;
    // 0 idle, 1 a presence-record put was started, 2 the put has built its value.
    std::int32_t put_state = 0;
    bool announce_queued = false;
    std::int32_t cseq = 1;
    // Our device id towards this contact.
    std::uint32_t device_id = 0;
    std::int64_t record_seq = 0;
    std::vector<std::uint8_t> record;
    record_time last_announce = time_never;
    // Called whenever the contact's online state may have changed.
    std::function<void(subscription&)> notify;
    std::string from;
    std::string to;
    // 0 active; 1 going offline (sleep); 2 being left.
    std::int32_t logout_state = 0;
    bool new_offline_messages = false;
    bool record_empty = false;
    // The offline item our entry of the pair's record is known to name: the last put that
    // wrote it reached a node. Zero while unknown.
    sha1_hash advertised{};
    // Messages handed to the agent and not yet answered, by Call-ID and CSeq number. A copy
    // arriving meanwhile (a resend, or the same message fetched from the DHT) is not handed
    // over again; the offline item, once known, counts as received when the agent kept it.
    struct handed_message {
        std::optional<sha1_hash> item;
        record_time at = time_never;
    };
    std::map<std::pair<std::string, std::uint32_t>, handed_message> with_agent;
    // Final answers the agent has had to its MESSAGE and WHISPER requests that no longer
    // wait, by Call-ID and CSeq, the newest last: another answer to one of them (another
    // device's, or one to a resend) would be a second final answer to one request.
    struct answered_request {
        std::string call_id;
        std::string cseq;
        // The core's own 202.
        bool by_core = false;
    };
    std::deque<answered_request> answered;

    // Clears the record for reuse (the self-subscription's Expires 0).
    void reset();
    // Some device is not offline.
    bool online() const;
    // The message went to the agent less than agent_answer_wait before now and is not answered.
    bool awaiting_agent(const std::string& call_id, std::uint32_t number, record_time now) const;
    // Notes a message just handed to the agent, forgetting those it never answered.
    void handed_to_agent(const std::string& call_id, std::uint32_t number, std::optional<sha1_hash> item,
                         record_time now);
    // The answer the agent has had to this request; null when none is remembered.
    const answered_request* answer_given(const std::string& call_id, const std::string& cseq) const;
    // Remembers the answer, forgetting the oldest beyond the last few dozen.
    void answer_noted(const std::string& call_id, const std::string& cseq, bool by_core);
    void answer_lost(const std::string& call_id, const std::string& cseq);
    // Drops messages first stored more than 14 days before now, taking their share out of
    // the digest when one is given; true when any went.
    bool purge_undelivered(record_time now, sha1_hash* digest = nullptr);
    // What the SIP texts read and change of this record.
    sip_dialog dialog();
};

// The contacts of the logged-in user. Runs on the communicator thread only.
class subscriptions {
public:
    // The user's key pair by user name; none for an unknown user. Opens the settings file
    // unless replaced (tests).
    using key_lookup = std::function<std::optional<user_key_pair>(const std::string& name)>;
    // Starts the put of the pair's presence record; true when one was started.
    using presence_put = std::function<bool(IDht* dht, communicator* comm, subscription& sub,
                                            std::function<void()> done, unsigned flags,
                                            const sign_public_key_t& record_public,
                                            const sign_secret_key_t& record_secret)>;

    // Opens messages.sqlite3 in the configuration directory.
    subscriptions();
    explicit subscriptions(std::unique_ptr<read_messages> store);
    ~subscriptions();
    subscriptions(const subscriptions&) = delete;
    subscriptions& operator=(const subscriptions&) = delete;

    void set_local_sip_port(int port) { sip_port_ = port; }
    int local_sip_port() const { return sip_port_; }
    void set_relay_only(bool relay_only) { relay_only_ = relay_only; }
    bool relay_only() const { return relay_only_; }
    void set_long_announce_intervals(bool long_intervals);
    bool long_announce_intervals() const { return reannounce_period_minutes_ != 50; }
    const std::string& user_name() const { return user_name_; }
    void set_user_name(const std::string& name) { user_name_ = name; }
    std::int64_t reannounce_period_minutes() const { return reannounce_period_minutes_; }

    read_messages_interface& store() { return *store_; }

    void set_clock(std::function<record_time()> clock) { clock_ = std::move(clock); }
    void set_key_lookup(key_lookup lookup) { key_lookup_ = std::move(lookup); }
    void set_presence_put(presence_put put) { presence_put_ = std::move(put); }
    // The manager the OFFLINE requests of announce go through.
    void set_connections(connection_manager_interface* connections) { connections_ = connections; }
    record_time now() const;

    // Merges the record the loopback SIP entry built from a SUBSCRIBE into the registry and
    // returns the stored one (references stay valid until it is unsubscribed).
    subscription& subscribe(IDht* dht, communicator* comm, const subscription& incoming);
    // Throws std::out_of_range("user_not_found") for an unknown contact.
    subscription& find(const public_key_t& contact);
    // The subscription whose contact key is given as 32 bytes; null when none.
    subscription* find_bytes(const std::string& contact_key);
    subscription* find_key(const std::uint8_t* contact_key32);
    // Also finds a record removed with messages still waiting (see retained_).
    subscription* find_record(const std::uint8_t* contact_key32);

    // Derives the pair's record keys and starts the presence-record put; sends OFFLINE to
    // the contact's devices when the contact is being left. True when a put was started.
    bool announce(IDht* dht, communicator* comm, subscription& sub, std::function<void()> done, unsigned flags);
    void unsubscribe(subscription& sub, connection_manager_interface* connections);

    // Keeps a MESSAGE or WHISPER until a device acknowledges it: 0 not one, 1 stored now,
    // else the new attempt count of a message already stored.
    int store_undelivered(subscription& sub, const char* data, int length, const secret_key_t& secret);
    // Removes one of the contact's waiting messages (a device acknowledged it).
    void remove_undelivered(subscription& sub, std::size_t index);

    // Shutting down: every record goes; those with waiting messages are kept (see retained_).
    void remove_all();
    // Runs the function now when there is no subscription, else when the last one goes.
    void when_empty(std::function<void()> done);

    std::size_t count() const { return list_.size(); }
    std::size_t count_online() const;
    void for_each(const std::function<void(subscription&)>& visit);
    // Also the records removed with messages still waiting (unregistered, or at shutdown):
    // their items stay in the DHT until a SUBSCRIBE takes them up again.
    void for_each_waiting(const std::function<void(subscription&)>& visit);

    // Outgoing routing: one packet of the local agent to the addressed contact's devices.
    // -2 no such contact, -1 neither sent nor stored, 0 sent, 1 sent over a fresh
    // connection, 2 stored for later.
    int forward_outgoing(sip::packet& packet, connection_manager_interface* connections, communicator* comm);
    // One packet to one device: -1 not sent, 0 sent, 1 sent over a connection that replaced a stale one.
    int send_packet_impl(connection_manager_interface* connections, communicator* comm, subscription& contact,
                         std::uint32_t device_id, peer_device& device, const char* data, int length, bool allow_relay,
                         bool is_request);
    void on_connection_up(const public_key_t& key, unsigned connection_id);

    // Incoming routing: one packet from a peer, `signer` the key its connection proved.
    // False when it is rejected.
    bool forward_incoming(sip::packet& packet, const public_key_t& signer, const chat_endpoint& route,
                          socket_interface& sip_socket, unsigned connection_id,
                          connection_manager_interface* connections, communicator* comm);
    // A request written in the peer's name, as its agent would send it, to the local agent, rewritten
    // as forward_incoming rewrites what the peer sends; nothing of the peer's devices changes.
    bool deliver_in_peer_name(sip::packet& packet, const public_key_t& peer, socket_interface& sip_socket);
    // Re-sends the contact's due undelivered messages to every device.
    void send_undelivered(subscription& contact, connection_manager_interface* connections, communicator* comm);
    void on_connection_error(const public_key_t& peer, unsigned connection_id,
                             connection_manager_interface* connections, communicator* comm,
                             const boost::system::error_code& error);

    // One write of stored messages to the disk, whole file or journal record: what it holds,
    // to hand back to contacts_saved or contacts_not_saved once it ended.
    struct contact_write {
        std::uint64_t id = 0;
        // Of the file: the digest of the messages written. Of a journal record: the sum of
        // the digests of the messages it adds.
        sha1_hash digest{};
        bool whole = true;
        std::size_t messages = 0;
        std::size_t bytes = 0;
        // Of the file: the change of the friends it holds (friends_version_ when built).
        std::uint64_t friends_version = 0;
    };

    // Contact file: whether something changed since the disk last held everything; the
    // file's dictionary; the contacts and messages a file holds.
    bool contacts_changed();
    contact_write save_contacts(BencodedDict& root);
    void contacts_saved(const contact_write& write);
    void contacts_not_saved(const contact_write& write);
    void load_contacts(const BencodedDict& root, const secret_key_t& secret);
    // Saves to the file now when something changed; false on failure (retried next time).
    bool save_contact_file(const std::string& path);

    // Contact journal (contact_journal.h): the record of the messages stored since the last
    // write that no write holds yet, sealed for the DHT first so that it keeps their nonce
    // and link; messages 0 when there are none.
    contact_write journal_messages(BencodedDict& record, const secret_key_t& secret);
    // Stored messages that no write holds yet, and ones that a write still under way holds.
    bool has_unwritten_messages() const;
    bool has_messages_being_written() const;
    // Nothing left since the disk last held everything, or since the writes under way: the
    // change is messages stored, which a journal record can add.
    bool only_messages_added() const;
    // Of every waiting message, kept as messages come and go.
    const sha1_hash& waiting_digest() const { return digest_; }

    // ONLINE and OFFLINE requests sent to devices that still wait for their 200.
    struct pending_request {
        public_key_t contact;
        std::string cseq;
        std::string call_id;
        record_time sent = time_never;
    };
    std::vector<pending_request>& pending() { return pending_; }

private:
    std::optional<user_key_pair> keys_for(const std::string& name);
    // The subscription of the local user `user` to the contact `contact`; null when none.
    subscription* find_pair(const public_key_t& contact, const public_key_t& user);
    chat_endpoint our_relays(communicator* comm) const;
    // The waiting digest computed from every message.
    sha1_hash current_digest() const;
    void message_stored(const subscription& sub, const undelivered_message& message);
    void message_removed(const undelivered_message& message);
    void keep_friend(const public_key_t& contact);
    void forget_friend(const public_key_t& contact);

    std::vector<std::unique_ptr<subscription>> list_;
    // Records removed while messages still wait in them: kept for the contact file and the
    // DHT, and taken up again by the contact's next SUBSCRIBE.
    std::vector<std::unique_ptr<subscription>> retained_;
    std::string user_name_;
    std::function<void()> empty_callback_;
    std::int32_t reannounce_index_ = 0;
    std::int32_t ping_index_ = 0;
    int sip_port_ = 7013;
    bool need_save_ = false;
    bool relay_only_ = false;
    // Of the messages the disk holds, and of what it will hold once the writes under way end.
    sha1_hash saved_digest_{};
    sha1_hash expected_digest_{};
    sha1_hash digest_{};
    // A stored message that reached no disk write yet (writer 0) or one under way.
    struct unwritten_message {
        public_key_t contact;
        std::string cseq;
        std::string call_id;
        sha1_hash digest{};
        std::uint64_t writer = 0;
    };
    std::vector<unwritten_message> unwritten_;
    // The user's friends: the contacts the agent subscribed to and did not leave with an
    // Expires 0. The contact file keeps them across restarts, with or without waiting
    // messages; a contact kept there only for its messages is marked as left.
    std::set<public_key_t> friends_;
    // Counts changes of friends_; of the last file written, and of the one being written.
    std::uint64_t friends_version_ = 0;
    std::uint64_t saved_friends_version_ = 0;
    std::uint64_t expected_friends_version_ = 0;
    std::uint64_t last_write_id_ = 0;
    std::vector<pending_request> pending_;
    std::unique_ptr<read_messages> store_;
    bool new_offline_messages_ = false;
    std::int64_t reannounce_period_minutes_ = 50;
    std::function<record_time()> clock_;
    key_lookup key_lookup_;
    presence_put presence_put_;
    connection_manager_interface* connections_ = nullptr;
    // Value of the x-device-id header set by forward_outgoing; the packet refers to it after the call.
    char device_id_text_[16] = {};

    friend class subscriptions_test_access;
};

// Serialisers between the two worlds a packet crosses: for peers with our key as the
// user, and for the local agent on 127.0.0.1 with its own user name and creation times
// corrected by the sending device's clock offset (microseconds).
int rewrite_for_peer(char* buffer, int capacity, const std::string& user, sip::packet& packet);
// Where a device's earlier messages were shown: for a stated creation time, the messages
// around it, and the time chosen for it.
struct creation_order {
    std::function<std::pair<std::optional<shown_creation>, std::optional<shown_creation>>(std::int64_t stated_ms)>
        around;
    std::function<void(const shown_creation&)> shown;
};
// With `order`, a creation time also keeps the device's order (see ordered_creation_time).
int rewrite_for_local_agent(char* buffer, int capacity, int port, const std::string& user, std::int64_t& offset,
                            sip::packet& packet, const creation_order* order = nullptr);
// rewrite_for_local_agent for a MESSAGE or WHISPER of a contact's device, whose order the
// store keeps across restarts.
int rewrite_device_message(char* buffer, int capacity, int port, const std::string& user, std::int64_t offset,
                           read_messages_interface& store, std::int64_t subscription, std::uint32_t device,
                           sip::packet& packet);
// The creation time shown for a device's message (milliseconds since 1970): its time in our
// clock, moved where needed so that it is never earlier than that of a message the device
// created before it (`before`, the one shown with the latest stated time not after it) nor
// later than that of one it created after (`after`), whatever order they come in. Messages
// re-sent after a reconnection carry offsets that move by more than the time between their
// creations. A neighbour more than a minute away from the message, by either clock, orders
// nothing, and no message is shown more than a minute before its time in our clock: a device
// whose clock steps back, or one message stated far ahead, holds no later one in the past.
std::int64_t ordered_creation_time(std::int64_t stated_ms, std::int64_t corrected_ms, std::int64_t now_ms,
                                   const std::optional<shown_creation>& before,
                                   const std::optional<shown_creation>& after);
// False when the send failed (logged).
bool deliver_to_local_agent(sip::packet& packet, const boost::asio::ip::udp::endpoint& agent,
                            socket_interface& sip_socket, bool relayed);
