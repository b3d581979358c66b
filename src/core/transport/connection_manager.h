#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/foundation/key_handle.h"
#include "core/foundation/log.h"
#include "core/transport/chat_endpoint.h"
#include "core/transport/connection_manager_interface.h"
#include "core/transport/halite_crypto.h"
#include "core/transport/halite_packets.h"
#include "core/transport/relay_sender.h"

class connection_manager;
class random_source;
class socket_interface;
class steady_clock_source;

// How far a connection's handshake has come. Changed only by the event functions of
// halite_connection, so the whole life of a handshake reads in one place.
enum class handshake_state : std::uint8_t {
    // Client, in `pending`: REQUESTs go out until a CHALLENGE comes.
    requesting,
    // Client: the RESPONSE went out and is resent until a packet of the server opens.
    confirming,
    // Both sides have the keys; every server record starts here.
    open,
    // Open, but a valid RESET came while the record was too young to act on it.
    reset_held,
};

// One halite connection, on either side. Moved between the manager's maps by move
// construction; destroying it wipes its keys.
struct halite_connection {
    explicit halite_connection(connection_manager& manager);
    halite_connection(halite_connection&&) = default;
    halite_connection& operator=(halite_connection&&) = delete;
    ~halite_connection();

    void send_request();
    void send_response(const unsigned char* cookie, const std::string& relay_token);
    void resend_response();
    void send_data(const void* data, std::size_t length);
    // Sends a sealed datagram to the best route of `peer`; throws system_error on a socket error.
    void send_sealed(const unsigned char* datagram, std::size_t length, int counter);
    void read_challenge(const halite_header& header, const unsigned char* payload, std::size_t length,
                        const chat_endpoint& source);
    void read_endpoint_switch(const halite_header& header, const unsigned char* payload, std::size_t length);
    void send_endpoint_switch(const chat_endpoint& routes, unsigned char kind);
    void check_reset(const halite_header& header, const unsigned char* payload, std::size_t length) const;

    // Handshake events.
    // Client: the CHALLENGE was accepted; the RESPONSE is on its way.
    void on_challenge_accepted();
    // Server: the record was made from a valid RESPONSE.
    void on_response_accepted();
    // A packet of the other side opened under the connection's keys.
    void on_packet_opened();
    // A valid RESET came while the record was young. True when the RESPONSE should go
    // again (it was most likely lost and DATA overtook it).
    bool on_young_reset();

    bool established() const { return handshake != handshake_state::requesting; }
    // Whether the record needs the fast tick: a handshake, a RESPONSE or a RESET in progress.
    bool in_progress() const { return handshake != handshake_state::open; }

    public_key_t own_ephemeral_key;
    secret_key_t own_ephemeral_secret;
    public_key_t peer_ephemeral_key;
    public_key_t wire_key;
    public_key_t peer_key;
    public_key_t own_key;
    secret_key_t own_secret;
    send_ratchet sender;
    receive_window receiver;
    std::uint32_t id = 0;
    handshake_state handshake = handshake_state::requesting;
    std::uint8_t request_count = 0;
    std::uint8_t pass_count = 0;
    std::uint8_t purpose = 0;
    std::int64_t last_send = 0;
    std::int64_t created = 0;
    chat_endpoint peer;
    chat_endpoint saved_peer;
    chat_endpoint accepted_sources;
    chat_endpoint own_relay;
    connection_manager* manager;
    std::list<std::string> queued;

    // Made by a RESPONSE (this side is the server).
    bool server_side = false;
    // Server: where the RESPONSE came from (address and relay token, not port).
    std::string origin;
    // Whether a payload has gone either way since the handshake.
    bool carried_traffic = false;
    // The RESPONSE as sent, kept while confirming.
    std::vector<unsigned char> response;
    std::uint8_t response_resends = 0;
    std::int64_t response_sent = 0;
    std::int64_t last_gap_check = 0;
    // When the server last answered a resent RESPONSE with an empty DATA.
    std::int64_t last_confirmation = 0;
    handshake_nonces nonces;
};

// The encrypted connections of one logged-in user with other peers' devices. Runs on one
// thread; nothing is locked.
class connection_manager final : public connection_manager_interface {
public:
    using endpoint_type = boost::asio::ip::udp::endpoint;

    // Limits on what other peers can make this side keep.
    static constexpr std::size_t max_connections = 1024;
    static constexpr std::size_t max_connections_per_peer = 32;
    // Records of strangers one source address may hold.
    static constexpr std::size_t max_connections_per_source = max_connections / 16;
    static constexpr std::size_t max_foreign_relays = 16;
    static constexpr std::int64_t foreign_relay_grace_ns = 600'000'000'000;
    static constexpr std::int64_t replay_window_ns = 180'000'000'000;
    static constexpr std::size_t max_replay_entries = 4096;
    static constexpr int max_response_resends = 5;
    static constexpr std::int64_t confirmation_interval_ns = 400'000'000;

    connection_manager(socket_interface* socket, const std::uint8_t* own_public, const std::uint8_t* own_secret,
                       relay_sender* relays);
    connection_manager(socket_interface* socket, const std::uint8_t* own_public, const std::uint8_t* own_secret,
                       relay_sender* relays, steady_clock_source& clock, random_source& random);
    ~connection_manager();
    connection_manager(const connection_manager&) = delete;
    connection_manager& operator=(const connection_manager&) = delete;

    // connection_manager_interface
    const std::uint8_t* public_key() override;
    const std::uint8_t* secret_key() override;
    bool send(unsigned id, const void* data, std::size_t length, const public_key_t& peer_key) override;
    unsigned connect(const chat_endpoint& peer_routes, const public_key_t& peer_key, unsigned char purpose,
                     const chat_endpoint& own_relay_routes) override;
    unsigned reconnect(unsigned id, const chat_endpoint& new_peer_routes) override;
    void close(unsigned id) override;
    chat_endpoint endpoint(unsigned id) override;
    bool is_established(unsigned id) override;
    std::int64_t age(unsigned id, std::int64_t now) override;
    bool should_replace(unsigned current_id, unsigned candidate_id) override;

    // True when the datagram was taken as halite and handled; false when it is not halite
    // or was dropped. Never lets a std::exception out.
    bool process_packet(const void* data, std::size_t length, const chat_endpoint& source);
    void tick();
    // Whether the tick should run at its fast pace: handshakes pending, or established
    // connections still waiting for their first packet or for a RESET to mature.
    bool has_pending() const;
    std::list<std::string>* queued_payloads(unsigned id) override;
    // Moves an established connection between relayed and direct routes; own_routes may be
    // changed in place.
    void switch_endpoint(unsigned id, chat_endpoint& own_routes);
    unsigned new_connection_id();
    // Records in `established` and `pending`.
    std::size_t connection_count() const;

    // Runs the callback now when nothing is pending, else when `pending` next becomes empty.
    void when_no_pending(std::function<void()> callback) override;
    // Client handshakes in progress.
    std::size_t handshake_count() const { return pending_.size(); }

    void route_packet(const unsigned char* datagram, std::size_t length, const endpoint_type& route,
                      const std::string* token, boost::system::error_code& error);
    void send_reset(const unsigned char* key, const chat_endpoint& routes);

    std::vector<connection_event_handler> handlers;
    endpoint_filter filter;
    // Who the user's contacts are; unset, nobody is. Strangers' records make way for
    // contacts' and for our own.
    contact_test is_contact;
    bool relay_preferred = false;
    // Replaces the process-wide id generator (tests).
    std::function<std::uint32_t()> id_source;

    std::int64_t now() const;
    steady_clock_source& clock() { return *clock_; }
    random_source& random() { return *random_; }
    void count_sent(std::size_t length, int counter);

private:
    friend struct halite_connection;
    using connection_map = std::unordered_map<unsigned, halite_connection>;

    struct replay_entry {
        std::int64_t seen;
        bool contact;
    };
    struct rate_bucket {
        double tokens;
        std::int64_t last;
    };

    // The record in `established`, else `pending`, else `closing`; null when none.
    halite_connection* find_any(unsigned id);
    halite_connection* find_by_wire_key(connection_map& map, const unsigned char* key);
    void erase_pending(unsigned id);
    void report(const boost::system::error_code& error, const char* data, int length, const halite_connection& record,
                const chat_endpoint& routes);
    void report_and_destroy_closing(const boost::system::error_code& error);
    void retransmit(halite_connection& record);
    bool send_request_walking_routes(halite_connection& record);
    void handshake_failed(unsigned id);
    void confirm_responses();
    void mature_resets();
    void housekeeping();
    bool allow_request(const chat_endpoint& source);
    bool allow_reset(const unsigned char* key);

    // halite_dispatch.cpp
    bool dispatch(const unsigned char* data, std::size_t length, const chat_endpoint& source);
    void handle_request(const halite_header& header, const unsigned char* payload, std::size_t length,
                        const chat_endpoint& source);
    void send_challenge(const unsigned char* client_ephemeral_public, const chat_endpoint& reply_routes,
                        const chat_endpoint& echo_routes);
    void handle_response(const halite_header& header, const unsigned char* payload, std::size_t length,
                         const chat_endpoint& source);
    bool handle_challenge(const halite_header& header, const unsigned char* payload, std::size_t length,
                          const chat_endpoint& source);
    bool handle_data(halite_connection& record, const halite_header& header, const unsigned char* payload,
                     std::size_t length);
    bool handle_reset(halite_connection& record, const halite_header& header, const unsigned char* payload,
                      std::size_t length);
    bool gap_is_genuine(halite_connection& record, const halite_header& header, const unsigned char* payload,
                        std::size_t length);
    void end_connection(unsigned id, const boost::system::error_code& error);
    void make_room_for(const public_key_t& peer_key);
    bool is_contact_key(const public_key_t& key) const;
    bool make_room(bool trusted);
    bool make_room_at_source(const std::string& origin);
    bool forget_stranger_replay();
    void evict(halite_connection& record);

    relay_sender* relays_;
    steady_clock_source* clock_;
    random_source* random_;
    socket_interface* socket_;
    connection_map established_;
    connection_map pending_;
    connection_map closing_;
    std::int64_t last_idle_check_ = 0;
    public_key_t own_key_;
    secret_key_t own_secret_;
    cookie_secrets cookie_keys_;
    std::function<void()> on_no_pending_;

    std::map<std::string, replay_entry> replay_cache_;
    std::map<std::string, rate_bucket> request_buckets_;
    std::map<std::string, std::int64_t> recent_resets_;
    rate_bucket reset_budget_{0, 0};
    std::vector<std::pair<endpoint_type, std::int64_t>> foreign_relays_;
    // Strangers choose how many packets we refuse: what we say about them is limited.
    log_rate_limiter stranger_warnings_;
};

// Private, link-local and loopback addresses.
bool is_local_address(const boost::asio::ip::address& address);
// "address:port {token in hex}" of the best route, cut to 99 characters.
std::string endpoint_text(const chat_endpoint& routes);
// Who sent a datagram, for the limits per source: the address of its best route (without
// the port, which costs a sender nothing to change) and its relay token.
std::string origin_of(const chat_endpoint& source);
// Whether a packet from `source` may belong to a connection that accepts `accepted`.
bool source_accepted(const chat_endpoint& accepted, const chat_endpoint& source);
