#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/communicator/sip_texts.h"
#include "core/foundation/key_handle.h"
#include "core/platform/loopback_port_guard.h"
#include "core/transport/chat_endpoint.h"

class connection_manager_interface;
class steady_clock_source;
class udp_socket;
struct subscription;

namespace sip {
class packet;
}

// Carries the audio of the one current call. For every RTP and RTCP port the other side's
// agent offers, the core opens a halite connection of purpose 2 to the peer device and a
// loopback UDP socket, points the local agent's media at those sockets by rewriting the
// peer's SDP, and forwards datagrams between sockets and connections. The INVITE (callee
// side) or its 200 (caller side) is held until every tunnel this core opened is connected.
// Runs on the communicator thread only.
class rtp_tunnel_manager {
public:
    using port_map = std::map<std::uint16_t, std::uint16_t>;

    // What the communicator does with a peer's SIP packet after incoming_sip.
    enum class call_action {
        deliver,  // hand it to the local agent now
        hold,     // kept here until the tunnels are connected (see tunnel_connected)
        busy,     // an INVITE during another call: answer 486 "Busy Here", do not deliver
    };

    struct held_packet {
        std::string bytes;
        unsigned connection_id = 0;
    };

    static constexpr unsigned char tunnel_purpose = 2;
    // A call needs an RTP and an RTCP port per media section; a peer may not make us open
    // more sockets and connections than a few sections' worth.
    static constexpr std::size_t max_tunnels_per_call = 8;
    static constexpr int max_handshake_resends = 5;
    static constexpr std::int64_t handshake_resend_ns = 1'000'000'000;
    // An answered call through which no audio arrived from the peer for this long is over: the
    // peer's program or its network is gone. The peer's RTCP, a datagram every few seconds, does
    // not count: it flows on while the audio's tunnel is broken.
    static constexpr std::int64_t idle_limit_ns = 30'000'000'000;
    // While our agent rings for the peer's call, the peer's core is asked this often whether it
    // still has the call (the tunnel handshake again), and the call is over, its caller gone,
    // when nothing came back for the limit.
    static constexpr std::int64_t ring_probe_ns = 2'000'000'000;
    static constexpr std::int64_t ring_silence_ns = 10'000'000'000;
    // A live call brings media every few tens of milliseconds; the peer of a call this quiet
    // that calls again has lost the earlier call (a restart), and the new call rings.
    static constexpr std::int64_t stale_call_ns = 2'000'000'000;
    // A held INVITE or 200 whose tunnels never all connect is dropped after this long.
    static constexpr std::int64_t hold_limit_ns = 30'000'000'000;
    static constexpr int sip_buffer_size = 5000;

    rtp_tunnel_manager(boost::asio::io_service& service, connection_manager_interface& connections);
    rtp_tunnel_manager(boost::asio::io_service& service, connection_manager_interface& connections,
                       steady_clock_source& clock);
    ~rtp_tunnel_manager();
    rtp_tunnel_manager(const rtp_tunnel_manager&) = delete;
    rtp_tunnel_manager& operator=(const rtp_tunnel_manager&) = delete;

    // Our relay routes for tunnel connections; the communicator gives its active relays
    // while in relay-only mode. Unset, tunnels connect without relay routes of ours.
    void set_own_relay_routes(std::function<chat_endpoint()> routes) { own_relays_ = std::move(routes); }
    // How a call the peer can no longer end is ended at the local agent (a BYE in the peer's
    // name). Unset, only the tunnels close.
    void set_agent_hangup(std::function<void(const local_call_dialog&)> hangup) { agent_hangup_ = std::move(hangup); }
    // How a request written in the peer's name, as the peer's agent would send it, reaches the
    // local agent: the CANCEL of a call that rings here after its caller is gone.
    using peer_request_sender = std::function<void(const std::string& request, const public_key_t& peer)>;
    void set_agent_request(peer_request_sender send) { agent_request_ = std::move(send); }

    // A packet the local agent sends to a peer; inspected, never changed.
    void outgoing_sip(sip::packet& packet);
    // True for a packet of the local agent about a call ended here in its gone caller's name:
    // it goes to nobody. The agent's final refusal of that INVITE is acknowledged here in the
    // caller's name, so that the agent stops sending it again.
    bool for_gone_caller(sip::packet& packet);
    // A packet a peer sent; may be rewritten in place into `buffer` (at least
    // sip_buffer_size bytes, which must outlive the packet's use). A busy INVITE also gets
    // the method "x-tavlo-busy". Throws sip::packet::parse_error for a packet that does not parse.
    call_action incoming_sip(sip::packet& packet, subscription& contact, char* buffer, int size,
                             unsigned connection_id, const public_key_t& sender, const chat_endpoint& source);
    // The connection manager's event handler: sees every event of every connection.
    void on_tunnel_packet(const boost::system::error_code& error, const char* data, int length,
                          unsigned connection_id, const public_key_t& peer, const chat_endpoint& source);
    // A connected event: true when the id is one of our outgoing tunnels and now every one
    // of them is connected; then a held packet, if any, is ready for take_held_packet.
    bool tunnel_connected(unsigned connection_id);
    // The held INVITE or 200 (empty bytes when none); the hold is emptied.
    held_packet take_held_packet();
    bool has_held_packet() const { return !held_.bytes.empty(); }

    void tick();
    // Shutdown: nothing is forwarded any more and every tunnel socket is closed.
    void close_all();

    // Points the SDP body at 127.0.0.1 and the mapped ports; returns the bytes written to out.
    static int rewrite_sdp(const port_map& ports, const char* body, int length, char* out, int capacity);

    // State as tests and the communicator see it.
    const std::string& current_call_id() const { return call_id_; }
    const std::vector<std::uint16_t>& local_agent_ports() const { return local_ports_; }
    std::size_t outgoing_tunnel_count() const { return outgoing_.size(); }
    std::size_t incoming_tunnel_count() const { return incoming_.size(); }
    bool call_active() const { return call_active_; }
    // The loopback port of the outgoing tunnel serving the peer agent's port; 0 when none.
    std::uint16_t tunnel_port_for(std::uint16_t remote_port) const;

private:
    struct outgoing_tunnel {
        std::uint16_t local_port = 0;
        std::uint16_t remote_port = 0;
        std::shared_ptr<udp_socket> socket;
        // Keeps the port from other users while the tunnel lives.
        loopback_port_guard guard;
        std::int64_t last_activity = 0;
        std::uint8_t resend_count = 0;
        bool connected = false;
        bool acknowledged = false;
        // Its connection ended while the call lived and no new one could be made yet.
        bool lost = false;
    };
    struct incoming_tunnel {
        std::uint16_t agent_port = 0;
        std::shared_ptr<udp_socket> socket;
        loopback_port_guard guard;
        std::int64_t last_activity = 0;
    };

    bool ends_current_call(sip::packet& packet);
    bool earlier_call_is_dead(sip::packet& packet, const public_key_t& sender);
    void note_peer_request(sip::packet& packet, const public_key_t& sender);
    void mark_answered();
    // Answered, and the answer is with the agent: audio flows.
    bool call_established() const { return answered_ && !has_held_packet(); }
    // Ends the call at the local agent in the peer's name: a BYE once answered, a CANCEL while it rings.
    void hang_up_agent();
    void learn_local_ports(sip::packet& packet);
    void open_call(sip::packet& packet, subscription& contact, const public_key_t& sender,
                   const chat_endpoint& source, bool invite);
    void open_tunnels(const std::vector<std::uint16_t>& ports);
    void send_handshake(unsigned connection_id, outgoing_tunnel& tunnel);
    void on_tunnel_error(const boost::system::error_code& error, unsigned connection_id);
    // Moves an outgoing tunnel to a new connection; its socket, and so what the agent was told, stay.
    void reopen_tunnel(unsigned connection_id);
    unsigned connection_serving(std::uint16_t remote_port) const;
    void rewrite_packet(sip::packet& packet, char* buffer, int size, const port_map& ports);
    port_map tunnel_port_map() const;
    void on_rtp_packet(unsigned connection_id, const char* data, std::size_t length,
                       const boost::asio::ip::udp::endpoint& source);
    void forward_agent_media(unsigned connection_id, const char* data, std::size_t length,
                             const boost::asio::ip::udp::endpoint& source);
    void handle_tunnel_event(const boost::system::error_code& error, const char* data, int length,
                             unsigned connection_id, const public_key_t& peer);
    void check_tunnels();
    // While our agent rings: true when the caller's core stopped answering.
    bool caller_is_gone(std::int64_t t);
    void on_handshake(const char* data, int length, unsigned connection_id, const public_key_t& peer);
    void close_tunnels();
    std::int64_t now() const;

    boost::asio::io_service& service_;
    connection_manager_interface& connections_;
    steady_clock_source& clock_;
    std::function<chat_endpoint()> own_relays_;
    std::function<void(const local_call_dialog&)> agent_hangup_;
    peer_request_sender agent_request_;

    held_packet held_;
    std::int64_t held_since_ = 0;
    bool enabled_ = true;
    std::string call_id_;
    std::vector<std::uint16_t> local_ports_;
    std::map<unsigned, outgoing_tunnel> outgoing_;
    std::map<unsigned, incoming_tunnel> incoming_;
    public_key_t peer_key_;
    bool peer_known_ = false;
    chat_endpoint peer_endpoint_;
    std::int64_t call_start_ = 0;
    // When the current call-id was set.
    std::int64_t call_set_at_ = 0;
    bool call_active_ = false;
    // The INVITE of the current call has been answered with a 200.
    bool answered_ = false;
    std::int64_t answered_at_ = 0;
    // When the peer's audio (RTP, not RTCP) last arrived.
    std::int64_t last_audio_ = 0;
    // When anything of the current call last came from the peer's core (media, handshake or answer).
    std::int64_t last_heard_ = 0;
    // The peer's INVITE, as it sent it, while our agent rings for it; empty otherwise.
    std::string ringing_invite_;
    // The INVITE of the last call ended at our agent because its caller was gone, and that caller.
    std::string gone_invite_;
    std::string gone_call_id_;
    public_key_t gone_caller_;
    std::int64_t last_probe_ = 0;
    local_call_dialog dialog_;
};
