#include "core/communicator/rtp_tunnel_manager.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/bencoding/benc_entity.h"
#include "core/communicator/sip_packet.h"
#include "core/communicator/sip_rewrite.h"
#include "core/communicator/sip_texts.h"
#include "core/communicator/subscriptions.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/foundation/tracking_counters.h"
#include "core/platform/loopback_port_guard.h"
#include "core/transport/connection_manager_interface.h"
#include "core/transport/steady_clock_source.h"
#include "core/transport/udp_socket.h"

namespace {

// Every handshake datagram begins with these bytes, followed by a bencoded dictionary.
// handle_tunnel_event tells a handshake from media by this prefix alone.
constexpr std::string_view handshake_prefix = "tunnel ";
// The accepting side's answer is the prefix and the dictionary {r: "ok"}. on_handshake checks for
// exactly this two-byte "ok" on an outgoing connection.
constexpr std::string_view handshake_answer = "tunnel d1:r2:oke";
// The handshake goes in one small datagram; a longer call-id cannot be tunnelled.
constexpr std::size_t max_handshake_size = 256;
// now() returns steady-clock nanoseconds, so every limit and age here is in nanoseconds.
constexpr std::int64_t second_ns = 1'000'000'000;
// An outgoing INVITE that never reached a peer's tunnels (no answer, no CANCEL from our
// agent after its transaction timed out) stops counting as the current call after this.
constexpr std::int64_t setup_limit_ns = 64 * second_ns;

// Agent media is accepted only from this address, and tunnel sockets bind only to it.
const boost::asio::ip::address loopback_address = boost::asio::ip::address_v4::loopback();

// A parsed response has the protocol version as its method and the status code as its uri, so a
// 200 shows as "sip/2.0" and "200".
bool is_ok_response(sip::packet& packet) { return packet.method() == "sip/2.0" && packet.uri() == "200"; }

std::uint32_t cseq_number(sip::packet& packet)
{
    // strtoul reads the leading digits of the CSeq header, so "42 INVITE" gives 42. A header
    // without a number gives 0.
    return static_cast<std::uint32_t>(std::strtoul(packet.header("cseq").c_str(), nullptr, 10));
}

// Matches the method part of CSeq case-sensitively. A response to a BYE ("2 BYE") does not match.
bool answers_invite(sip::packet& packet) { return packet.header("cseq").find("INVITE") != std::string::npos; }

// A final failure status: three digits, 3xx to 6xx.
bool is_failure_status(const std::string& status)
{
    // "486" and "603" pass. "180", "200" and "4x6" fail, as does any text that is not exactly
    // three characters long.
    return status.size() == 3 && status[0] >= '3' && status[0] <= '6' && std::isdigit(static_cast<unsigned char>(status[1])) &&
           std::isdigit(static_cast<unsigned char>(status[2]));
}

// RTCP as RFC 5761 tells it from RTP: version 2 and a packet type of 192 to 223 where RTP has
// its marker bit and payload type.
bool is_rtcp(const char* data, int length)
{
    // Anything shorter than an RTCP header counts as RTP.
    if (length < 8) return false;
    const auto first = static_cast<unsigned char>(data[0]), type = static_cast<unsigned char>(data[1]);
    // The top two bits of the first byte are the version, so 0x80 >> 6 == 2. A second byte of 200
    // (a sender report) is in range, while RTP payload types with or without the marker bit stay
    // below 192.
    return first >> 6 == 2 && type >= 192 && type <= 223;
}

// Case-sensitive test on the raw text of a held packet: only a request line that starts with
// "INVITE " matches.
bool is_invite_text(std::string_view text) { return text.substr(0, 7) == "INVITE "; }

// How many ports of the system's choice a tunnel socket tries before giving up, when each is
// held on another address by someone else.
constexpr int tunnel_port_tries = 8;

// A socket on 127.0.0.1 whose port no other user holds on any address, so that nobody else
// can send to the agent as the tunnel; closed, with `error` set, when none could be had.
std::shared_ptr<udp_socket> open_loopback_socket(boost::asio::io_service& service, udp_socket::receive_handler handler,
                                                 loopback_port_guard& guard, boost::system::error_code& error)
{
    // Each attempt binds a fresh socket to port 0, so that the system picks a new port every time.
    for (int attempt = 1;; ++attempt) {
        auto socket = std::make_shared<udp_socket>(service);
        socket->bind_and_receive(handler, udp_socket::endpoint(loopback_address, 0), error);
        // A failed bind is not retried. The caller gets the socket back with `error` set.
        if (error) return socket;
        // The guard is built from the native handle of this socket. The caller stores it next to
        // the socket in the tunnel.
        guard = loopback_port_guard(socket->native_socket().native_handle());
        if (guard.held()) return socket;
        log_info("tunnel port %u is held on another address; taking another", socket->local_endpoint().port());
        // The socket whose port was taken is shut before the next try. After tunnel_port_tries
        // attempts the last socket is returned closed, with address_in_use set. Callers therefore
        // always get a socket and must check `error` or is_open().
        socket->shutdown();
        if (attempt >= tunnel_port_tries) {
            error = boost::asio::error::address_in_use;
            return socket;
        }
    }
}

}  // namespace

// Uses the default steady clock; the other constructor lets a different clock source drive every
// timer.
rtp_tunnel_manager::rtp_tunnel_manager(boost::asio::io_service& service, connection_manager_interface& connections)
    : rtp_tunnel_manager(service, connections, default_steady_clock())
{
}

rtp_tunnel_manager::rtp_tunnel_manager(boost::asio::io_service& service, connection_manager_interface& connections,
                                       steady_clock_source& clock)
    : service_(service), connections_(connections), clock_(clock)
{
}

// Both maps may hold sockets with receives still pending. Shutting each one before the members go
// away keeps the handlers, which capture `this`, from running later.
rtp_tunnel_manager::~rtp_tunnel_manager()
{
    // A pending receive must not reach a destroyed manager.
    for (auto& [id, tunnel] : outgoing_)
        if (tunnel.socket) tunnel.socket->shutdown();
    for (auto& [id, tunnel] : incoming_)
        if (tunnel.socket) tunnel.socket->shutdown();
}

std::int64_t rtp_tunnel_manager::now() const { return clock_.now_ns(); }

// Returns the loopback port of the outgoing tunnel serving a remote media port, or 0 when there is
// none. open_tunnels uses this to skip ports that already have a tunnel.
std::uint16_t rtp_tunnel_manager::tunnel_port_for(std::uint16_t remote_port) const
{
    for (const auto& [id, tunnel] : outgoing_)
        if (tunnel.remote_port == remote_port) return tunnel.local_port;
    return 0;
}

bool rtp_tunnel_manager::ends_current_call(sip::packet& packet)
{
    // Only packets of the current call can end it. With no call set, nothing ends one.
    if (call_id_.empty() || packet.header("call-id") != call_id_) return false;
    const std::string& method = packet.method();
    if (method == "bye" || method == "cancel") return true;
    if (method != "sip/2.0") return false;
    const std::string& status = packet.uri();
    // Busy (486), request terminated (487) and decline (603) end the call even after it was
    // answered.
    if (status == "486" || status == "487" || status == "603") return true;
    // Any other refusal of the INVITE before it was answered fails the call just as well.
    return !answered_ && is_failure_status(status) && answers_invite(packet);
}

// Asked only for an INVITE whose call-id differs from the current one. The latest sign of life is
// the later of the last audio and the answer. When that is at least stale_call_ns old, the earlier
// call is taken as over.
bool rtp_tunnel_manager::earlier_call_is_dead(sip::packet& packet, const public_key_t& sender)
{
    // Only the peer of the call speaks for it, and only a call that was live can go quiet.
    if (!peer_known_ || !(sender == peer_key_) || !answered_) return false;
    // The peer's core keeps one call: a new offer of media means its tunnels of the earlier one are gone.
    if (packet.header("content-type") != "application/sdp" || sdp_media_ports(packet).empty()) return false;
    return now() - std::max(last_audio_, answered_at_) >= stale_call_ns;
}

void rtp_tunnel_manager::note_peer_request(sip::packet& packet, const public_key_t& sender)
{
    // Tracks only the current peer's packets of the current call. Everything else leaves dialog_
    // as it was.
    if (call_id_.empty() || !peer_known_ || !(sender == peer_key_) || packet.header("call-id") != call_id_) return;
    if (packet.method() == "sip/2.0") {
        // The peer's answer to our INVITE names its side of the dialog, with its tag.
        if (is_ok_response(packet) && answers_invite(packet)) dialog_.remote = packet.header("to");
        return;
    }
    // Keeps dialog_.cseq above every CSeq the peer has used. A peer request with CSeq 5 raises it
    // to 6; a later CSeq 3 leaves it at 6.
    dialog_.cseq = std::max(dialog_.cseq, cseq_number(packet) + 1);
}

// Only the first answer stamps answered_at_ and restarts the audio clock, so the idle limit counts
// from the answer. Clearing ringing_invite_ stops caller_is_gone and switches hang_up_agent to its
// dialog path.
void rtp_tunnel_manager::mark_answered()
{
    if (!answered_) {
        answered_at_ = now();
        last_audio_ = answered_at_;
    }
    answered_ = true;
    ringing_invite_.clear();
}

// Ends the call at the agent in one of two ways. Before an answer, it hands the agent a CANCEL
// written in the peer's name from the ringing INVITE. After an answer, it passes the full dialog
// to agent_hangup_. Each path does nothing when its callback or data is missing.
void rtp_tunnel_manager::hang_up_agent()
{
    if (!answered_) {
        if (ringing_invite_.empty() || !agent_request_ || !peer_known_) return;
        sip::packet invite(ringing_invite_.data(), ringing_invite_.size(), false);
        char text[sip_text_buffer_size];
        const int length = write_peer_cancel(invite, text, sizeof text);
        // A CANCEL that could not be written leaves gone_* unchanged, and nothing is sent.
        if (length <= 0) return;
        log_info("ending call [%s] at the agent: its caller is gone", call_id_.c_str());
        // These are copies because the caller usually runs close_tunnels next, which clears
        // ringing_invite_ and call_id_. for_gone_caller then still needs the INVITE to acknowledge
        // the agent's final response.
        gone_invite_ = ringing_invite_;
        gone_call_id_ = call_id_;
        gone_caller_ = peer_key_;
        agent_request_(std::string(text, static_cast<std::size_t>(length)), peer_key_);
        return;
    }
    if (!agent_hangup_ || dialog_.local.empty() || dialog_.remote.empty() || dialog_.target.empty()) return;
    log_info("ending call [%s] at the agent: the peer is gone", call_id_.c_str());
    agent_hangup_(dialog_);
}

bool rtp_tunnel_manager::for_gone_caller(sip::packet& packet)
{
    // Returns true for every packet carrying the gone call's call-id, whether or not it gets an
    // acknowledgement.
    if (gone_call_id_.empty() || packet.header("call-id") != gone_call_id_) return false;
    sip::packet invite(gone_invite_.data(), gone_invite_.size(), false);
    const std::string& call_id = gone_call_id_;
    // Only a final failure the agent sends for the INVITE gets an ACK. The response's To header
    // carries the agent's tag for the ACK.
    if (packet.method() == "sip/2.0" && answers_invite(packet) && is_failure_status(packet.uri()) && agent_request_) {
        char text[sip_text_buffer_size];
        const int length = write_peer_ack(invite, packet.header("to"), text, sizeof text);
        if (length > 0) {
            log_info("acknowledging the agent's %s for call [%s] in its gone caller's name", packet.uri().c_str(),
                     call_id.c_str());
            agent_request_(std::string(text, static_cast<std::size_t>(length)), gone_caller_);
        }
    }
    return true;
}

void rtp_tunnel_manager::learn_local_ports(sip::packet& packet)
{
    // The agent's media ports are collected from its SDP. forward_agent_media and on_handshake
    // accept only these ports.
    const auto ports = sdp_media_ports(packet);
    for (const std::uint16_t port : ports) {
        // The cap is checked before duplicates are removed. A port offered again in the 200 OK
        // still takes a place until unique() drops it.
        if (local_ports_.size() >= 2 * max_tunnels_per_call) break;
        local_ports_.push_back(port);
    }
    // Sorting and removing duplicates is what the binary_search calls on local_ports_ need.
    std::sort(local_ports_.begin(), local_ports_.end());
    local_ports_.erase(std::unique(local_ports_.begin(), local_ports_.end()), local_ports_.end());
    for (const std::uint16_t port : ports) log_info("local UAC rtp port: %u", port);
}

void rtp_tunnel_manager::outgoing_sip(sip::packet& packet)
{
    // Checked before the SDP test, so that a BYE or CANCEL without a body still closes the
    // tunnels.
    if (ends_current_call(packet)) {
        close_tunnels();
        return;
    }
    if (packet.header("content-type") != "application/sdp") return;

    const std::string call_id = packet.header("call-id");
    if (packet.method() == "invite") {
        // A retransmitted INVITE or a re-INVITE of the same call keeps its tunnels. Only a new
        // call-id starts over.
        const bool new_call = call_id != call_id_;
        if (new_call) close_tunnels();
        // The user part of the request URI, hex-decoded, must be exactly a public key. Otherwise
        // the peer stays unknown, and every sender counts as the call's peer.
        const auto key = hex_decode(sip_user_of(packet.uri()));
        if (key && key->size() == public_key_t::size()) {
            peer_key_ = public_key_t::from_bytes(*key);
            peer_known_ = true;
        } else {
            log_error("INVITE does not address a public key: [%s]", packet.uri().c_str());
            peer_known_ = false;
        }
        learn_local_ports(packet);
        // The call is still recorded without ports, but it is counted in TotalCalls only when
        // ports were found.
        if (local_ports_.empty()) {
            log_error("failed to parse rtp port from SDP packet");
            packet.dump(false);
        } else if (new_call) {
            tracking_add(TotalCalls, 1);
        }
        if (new_call) {
            call_id_ = call_id;
            call_set_at_ = now();
            answered_ = false;
            dialog_ = {};
            dialog_.call_id = call_id;
            dialog_.local = packet.header("from");
            // The INVITE's Contact is where in-dialog requests to the agent's own side are
            // addressed.
            dialog_.target = angle_uri(packet.header("contact"));
        }
        return;
    }
    if (is_ok_response(packet)) {
        // A 200 OK from our agent answers the peer's INVITE. This counts only for the call already
        // recorded by incoming_sip.
        if (!call_id_.empty() && call_id == call_id_) {
            learn_local_ports(packet);
            // call_start_ marks the start of the call's duration as added to TotalCallDuration by
            // close_tunnels.
            call_start_ = now();
            call_active_ = true;
            mark_answered();
            // Our agent answers a request of the peer: To is its own side, From the peer's.
            dialog_.call_id = call_id;
            dialog_.local = packet.header("to");
            dialog_.remote = packet.header("from");
            dialog_.target = angle_uri(packet.header("contact"));
        } else {
            log_error("outgoing 200 OK does not refer to the current call [%s] current call is [%s]", call_id.c_str(),
                      call_id_.c_str());
        }
    }
}

rtp_tunnel_manager::call_action rtp_tunnel_manager::incoming_sip(sip::packet& packet, subscription& contact,
                                                                 char* buffer, int size, unsigned connection_id,
                                                                 const public_key_t& sender,
                                                                 const chat_endpoint& source)
{
    const std::string call_id = packet.header("call-id");
    // Only the peer of the call may change it; anyone else's packet for it is a stranger's.
    const bool from_call_peer = !peer_known_ || sender == peer_key_;
    if (from_call_peer && ends_current_call(packet)) {
        close_tunnels();
        return call_action::deliver;
    }
    const bool invite = packet.method() == "invite";
    // A peer whose answered call has gone quiet may call again. The earlier call is hung up and
    // cleared, and this INVITE then goes on as a new call because call_id_ is now empty.
    if (invite && !call_id_.empty() && call_id != call_id_ && earlier_call_is_dead(packet, sender)) {
        log_info("a new call from the peer of call [%s], silent for %lld ms: that call is over", call_id_.c_str(),
                 static_cast<long long>((now() - std::max(last_audio_, answered_at_)) / 1'000'000));
        tracking_add(CallFailures, 1);
        hang_up_agent();
        close_tunnels();
    }
    // After the clearing above, call_id_ is empty, so note_peer_request leaves the dialog alone.
    note_peer_request(packet, sender);
    // One call at a time, whether or not the INVITE offers media.
    if (invite && !call_id_.empty() && (call_id != call_id_ || !from_call_peer)) {
        // A second call, or an INVITE of this call from someone other than its peer, is renamed to
        // this method and reported as busy.
        packet.set_method("x-tavlo-busy");
        return call_action::busy;
    }
    // Packets without SDP pass unchanged; only SDP has ports to rewrite.
    if (packet.header("content-type") != "application/sdp") return call_action::deliver;

    // A 200 OK to an INVITE is the answer that opens tunnels for a call our agent placed.
    const bool ok_to_invite = is_ok_response(packet) && answers_invite(packet);
    // A retransmission of the held packet: the first one goes to the agent once the tunnels are up.
    if (has_held_packet() && from_call_peer && call_id == call_id_ && (invite || ok_to_invite))
        return call_action::hold;

    // An INVITE opens tunnels when there is no call yet, or when the current call has no outgoing
    // tunnels. A 200 OK does so only for the current call, with no tunnels yet, from its peer.
    bool open = false;
    if (invite) {
        open = call_id_.empty() || outgoing_.empty();
    } else if (ok_to_invite && outgoing_.empty() && !call_id_.empty() && call_id == call_id_) {
        if (from_call_peer)
            open = true;
        else
            log_error("200 OK for the current call from another peer: %s", hex_encode(sender.data(), 32).c_str());
    }
    if (!open) {
        // Not opening: the SDP is rewritten with the tunnels already open. With none, each port
        // maps to itself, so 5004 stays 5004.
        auto ports = tunnel_port_map();
        if (ports.empty()) {
            log_info("got an sdp payload without any open tunnels");
            for (const std::uint16_t port : sdp_media_ports(packet)) ports[port] = port;
        }
        rewrite_packet(packet, buffer, size, ports);
        return call_action::deliver;
    }

    // open_call sets the peer and the call state, then opens tunnels. The SDP is then rewritten to
    // the new tunnels' loopback ports.
    open_call(packet, contact, sender, source, invite);
    rewrite_packet(packet, buffer, size, tunnel_port_map());
    // When no tunnel could be opened, the packet is delivered at once rather than held with
    // nothing to wait for.
    if (outgoing_.empty()) return call_action::deliver;
    // rewrite_packet pointed the packet at `buffer`, so the held bytes are the rewritten ones.
    // held_since_ starts the hold_limit_ns clock in check_tunnels.
    held_.bytes.assign(packet.data(), packet.size());
    held_.connection_id = connection_id;
    held_since_ = now();
    return call_action::hold;
}

void rtp_tunnel_manager::open_call(sip::packet& packet, subscription& contact, const public_key_t& sender,
                                   const chat_endpoint& source, bool invite)
{
    const std::string device_text = packet.header("x-device-id");
    // The device id is hex; a missing or unreadable header gives 0 and usually no known device.
    const auto device_id = static_cast<std::uint32_t>(std::strtoul(device_text.c_str(), nullptr, 16));
    const auto device = contact.devices.find(device_id);
    if (device != contact.devices.end()) {
        // A known device's stored routes are taken, overlaid with the source's non-empty fixed
        // entries and merged with its relays. All routes are then enabled. An unknown device uses
        // the source endpoint as it is.
        peer_endpoint_ = device->second.routes;
        for (std::size_t i = 0; i < source.fixed.size(); ++i)
            if (!chat_endpoint::is_empty(source.fixed[i])) peer_endpoint_.fixed[i] = source.fixed[i];
        chat_endpoint::add_relay_entries(peer_endpoint_.relays, source.relays);
        peer_endpoint_.enable(chat_endpoint::all_bits);
    } else {
        peer_endpoint_ = source;
    }
    peer_key_ = sender;
    peer_known_ = true;

    auto ports = sdp_media_ports(packet);
    // Only an INVITE of a new call that offers media resets the call state. A re-INVITE of the
    // current call keeps its dialog.
    if (invite) {
        const std::string call_id = packet.header("call-id");
        if (call_id != call_id_ && !ports.empty()) {
            tracking_add(TotalCalls, 1);
            call_id_ = call_id;
            call_set_at_ = now();
            answered_ = false;
            dialog_ = {};
            dialog_.call_id = call_id;
            note_peer_request(packet, sender);
        }
    } else {
        // A 200 OK to our INVITE is the answer, so the call counts as answered from here.
        mark_answered();
    }
    open_tunnels(ports);
}

void rtp_tunnel_manager::open_tunnels(const std::vector<std::uint16_t>& ports)
{
    for (const std::uint16_t port : ports) {
        // A port that already has a tunnel is skipped, so a repeated offer opens nothing new.
        if (tunnel_port_for(port) != 0) continue;
        if (outgoing_.size() >= max_tunnels_per_call) {
            log_error("the peer offers more media ports than a call may tunnel, port %d left out", port);
            continue;
        }
        log_info("connecting outgoing rtp tunnel for port %d", port);
        const chat_endpoint own_relays = own_relays_ ? own_relays_() : chat_endpoint();
        const unsigned id = connections_.connect(peer_endpoint_, peer_key_, tunnel_purpose, own_relays);
        // 0, or an id already used by either map, means no usable connection; the port is left
        // without a tunnel.
        if (id == 0 || outgoing_.count(id) || incoming_.count(id)) {
            log_error("no connection for the rtp tunnel of port %d", port);
            continue;
        }
        // The entry exists before its socket. A socket that fails still leaves the tunnel, with
        // local port 0, and its handshake is still sent.
        outgoing_tunnel& tunnel = outgoing_[id];
        tunnel.remote_port = port;
        tunnel.last_activity = now();
        boost::system::error_code error;
        // The tunnel may move to another connection (reopen_tunnel); its remote port stays.
        tunnel.socket = open_loopback_socket(
            service_,
            [this, port](char* data, unsigned long length, const udp_socket::endpoint& from) {
                // The handler looks up the connection by remote port at each packet, so after
                // reopen_tunnel changes the id the same socket still finds it. When the tunnel is
                // gone this gives 0, and forward_agent_media drops the packet.
                on_rtp_packet(connection_serving(port), data, length, from);
            },
            tunnel.guard, error);
        if (error) log_error("failed to open RTP socket: (%d) %s", error.value(), error.message().c_str());
        tunnel.local_port = tunnel.socket->is_open() ? tunnel.socket->local_endpoint().port() : 0;
        send_handshake(id, tunnel);
    }
}

void rtp_tunnel_manager::send_handshake(unsigned connection_id, outgoing_tunnel& tunnel)
{
    // For call-id "abc" and port 5004 the message is "tunnel d1:c3:abc1:pi5004ee".
    std::string message(handshake_prefix);
    message += "d1:c" + std::to_string(call_id_.size()) + ":" + call_id_ + "1:pi" +
               std::to_string(tunnel.remote_port) + "ee";
    // A message that is too long is never sent and does not touch last_activity.
    if (message.size() > max_handshake_size) {
        log_error("call-id too long for the tunnel handshake");
        return;
    }
    // Stamped before the send, so a send that throws is retried only after handshake_resend_ns.
    tunnel.last_activity = now();
    try {
        connections_.send(connection_id, message.data(), message.size(), peer_key_);
    } catch (const std::exception& e) {
        // Sent again at a later tick; the other tunnels' turns must not be lost with it.
        log_error("cannot send the rtp tunnel handshake for port %u: %s", tunnel.remote_port, e.what());
    }
}

unsigned rtp_tunnel_manager::connection_serving(std::uint16_t remote_port) const
{
    for (const auto& [id, tunnel] : outgoing_)
        if (tunnel.remote_port == remote_port) return id;
    return 0;
}

void rtp_tunnel_manager::on_tunnel_error(const boost::system::error_code& error, unsigned connection_id)
{
    // Aborted operations come from our own shutdowns and closes, not from a broken tunnel.
    if (error == boost::asio::error::operation_aborted || error == std::errc::operation_canceled) return;
    // An incoming tunnel's entry stays in the map; on_handshake replaces it when the peer reopens
    // the port.
    if (const auto incoming = incoming_.find(connection_id); incoming != incoming_.end()) {
        // The peer opens it again once it finds it broken; the new tunnel takes this one's socket.
        log_info("the peer's rtp tunnel %08x for port %u ended: (%d) %s", connection_id, incoming->second.agent_port,
                 error.value(), error.message().c_str());
        return;
    }
    if (!outgoing_.count(connection_id)) return;
    // Once the call is up, audio comes back over a new connection after a drop shorter than the
    // silence limit, which ends the call otherwise.
    const bool refused = error == boost::system::error_code(ECONNREFUSED, boost::system::system_category());
    const bool reset = error == boost::system::error_code(ECONNRESET, boost::system::system_category());
    // Before the call is established, refused and reset end the call. Any other error, and every
    // error afterwards, reopens the tunnel.
    if (call_established() || (!refused && !reset)) {
        reopen_tunnel(connection_id);
        return;
    }
    // Before that the peer could not be reached, or it lost the call.
    log_info("rtp tunnel %08x of call [%s] ended before the call was up: (%d) %s", connection_id, call_id_.c_str(),
             error.value(), error.message().c_str());
    tracking_add(CallConnectFailures, 1);
    hang_up_agent();
    close_tunnels();
}

void rtp_tunnel_manager::reopen_tunnel(unsigned connection_id)
{
    // Extracting the node lets the key change to the new connection id while the socket, guard and
    // loopback port stay the same.
    auto node = outgoing_.extract(connection_id);
    if (node.empty()) return;
    outgoing_tunnel& tunnel = node.mapped();
    // The old connection is closed before a new one is asked for.
    connections_.close(connection_id);
    tunnel.connected = false;
    tunnel.acknowledged = false;
    tunnel.resend_count = 0;
    tunnel.last_activity = now();
    const chat_endpoint own_relays = own_relays_ ? own_relays_() : chat_endpoint();
    unsigned id = 0;
    try {
        id = connections_.connect(peer_endpoint_, peer_key_, tunnel_purpose, own_relays);
    } catch (const std::exception& e) {
        // Our own network is still down.
        if (!tunnel.lost) log_error("cannot reopen the rtp tunnel for port %u: %s", tunnel.remote_port, e.what());
        // The lost flag keeps the error to one log line per run of failures. check_tunnels retries
        // lost tunnels at each tick.
        tunnel.lost = true;
        outgoing_.insert(std::move(node));
        return;
    }
    if (id == 0 || outgoing_.count(id) || incoming_.count(id)) {
        // Tried again at every tick while the call lives.
        if (!tunnel.lost) log_error("no connection to reopen the rtp tunnel for port %u", tunnel.remote_port);
        tunnel.lost = true;
        outgoing_.insert(std::move(node));
        return;
    }
    log_info("reopening the rtp tunnel for port %u: connection %08x ended, %08x takes its place", tunnel.remote_port,
             connection_id, id);
    tunnel.lost = false;
    // Re-keyed to the new id; the position returned by insert gives the tunnel back for its
    // handshake.
    node.key() = id;
    send_handshake(id, outgoing_.insert(std::move(node)).position->second);
}

rtp_tunnel_manager::port_map rtp_tunnel_manager::tunnel_port_map() const
{
    port_map ports;
    // Maps each remote media port to the loopback port of its tunnel.
    for (const auto& [id, tunnel] : outgoing_) ports[tunnel.remote_port] = tunnel.local_port;
    return ports;
}

void rtp_tunnel_manager::rewrite_packet(sip::packet& packet, char* buffer, int size, const port_map& ports)
{
    // The packet is serialized into `buffer` with every header kept, and the SDP ports are
    // replaced through `ports`.
    const int length = rewrite_serialize(
        packet, buffer, size, keep_all_headers,
        [&ports](const char* body, int body_length, char* out, int capacity) {
            return rewrite_sdp(ports, body, body_length, out, capacity);
        },
        {});
    // From here the packet reads the rewritten bytes in `buffer`.
    packet.reset(buffer, static_cast<std::uint64_t>(length), false);
    log_info("rewritten SDP payload");
    packet.dump(false);
}

void rtp_tunnel_manager::on_tunnel_packet(const boost::system::error_code& error, const char* data, int length,
                                          unsigned connection_id, const public_key_t& peer, const chat_endpoint&)
{
    // Exceptions stop here, so that one bad event does not reach the connection manager's caller.
    try {
        handle_tunnel_event(error, data, length, connection_id, peer);
    } catch (const std::exception& e) {
        log_error("RTP tunnel event failed: %s", e.what());
    }
}

void rtp_tunnel_manager::handle_tunnel_event(const boost::system::error_code& error, const char* data, int length,
                                             unsigned connection_id, const public_key_t& peer)
{
    // Nothing is handled once close_all has run.
    if (!enabled_) return;
    if (error) {
        on_tunnel_error(error, connection_id);
        return;
    }
    if (!data || length <= 0) return;

    // The length test guarantees the seven prefix bytes can be read before they are compared.
    const bool handshake = length >= 10 && std::string_view(data, handshake_prefix.size()) == handshake_prefix;
    const auto incoming = incoming_.find(connection_id);
    // A resent handshake (our answer was lost) must be answered again, not played to the agent;
    // RTP and RTCP never start with these bytes.
    if (incoming != incoming_.end() && !handshake) {
        incoming_tunnel& tunnel = incoming->second;
        log_debug("forwarding incoming rtp to the UAC [port: %u]", tunnel.agent_port);
        tracking_add(RtpRx, tracking_datagram_bytes(static_cast<std::size_t>(length)));
        boost::system::error_code send_error;
        tunnel.socket->send_to(data, static_cast<std::size_t>(length),
                               udp_socket::endpoint(loopback_address, tunnel.agent_port), send_error);
        // Any packet counts as hearing from the peer. Only RTP counts as audio, so RTCP alone does
        // not keep an answered call alive past idle_limit_ns.
        last_heard_ = now();
        if (!is_rtcp(data, length)) last_audio_ = last_heard_;
        if (send_error)
            log_error("   \x1b[41mfailed to forward incoming packet from tunnel: (%d) %s\x1b[0m", send_error.value(),
                      send_error.message().c_str());
        else
            tunnel.last_activity = now();
        return;
    }
    // Media on an outgoing or an unknown connection is dropped. Only handshakes go on.
    if (!handshake) return;
    on_handshake(data, length, connection_id, peer);
}

void rtp_tunnel_manager::on_handshake(const char* data, int length, unsigned connection_id, const public_key_t& peer)
{
    BencEntity value;
    // The dictionary is parsed from just after the prefix and bounded by the end of the datagram.
    if (!BencEntity::parse(data + handshake_prefix.size(), value, data + length)) {
        log_info("error parsing tunnel handshake");
        return;
    }
    if (value.type != BencEntity::kDict) return;
    const auto& dict = static_cast<const BencodedDict&>(value);

    const auto outgoing = outgoing_.find(connection_id);
    // On our own connection the only handshake expected is the peer's answer. An "ok" stops the
    // resends and counts as hearing from the peer.
    if (outgoing != outgoing_.end()) {
        std::size_t answer_length = 0;
        const char* answer = dict.get_string("r", &answer_length);
        if (answer && answer_length == 2 && std::memcmp(answer, "ok", 2) == 0) {
            outgoing->second.acknowledged = true;
            outgoing->second.resend_count = 0;
            last_heard_ = now();
        } else {
            log_info("Bad response in tunnel ack");
        }
        return;
    }

    // Incoming tunnels are taken only from the current call's peer.
    if (!peer_known_ || !(peer == peer_key_)) {
        log_info("tunnel handshake from a peer that is not in the current call: %s", hex_encode(peer.data(), 32).c_str());
        return;
    }
    std::size_t call_id_length = 0;
    const char* call_id = dict.get_string("c", &call_id_length);
    // The call-id must match the current call exactly, so a handshake of an earlier call is
    // refused.
    if (!call_id || call_id_.empty() || std::string_view(call_id, call_id_length) != call_id_) {
        log_info("Bad or missing callid in tunnel handshake");
        return;
    }
    // The port must be one of the agent's own media ports, so a tunnel can only deliver to the
    // agent.
    const std::int64_t port = dict.get_int64("p", 0);
    if (port <= 0 || port > 0xFFFF ||
        !std::binary_search(local_ports_.begin(), local_ports_.end(), static_cast<std::uint16_t>(port))) {
        log_info("Bad or missing port number in tunnel handhake");
        return;
    }
    // A known connection is a resent handshake: it is answered again, and nothing else changes.
    const bool known = incoming_.count(connection_id) != 0;
    // One tunnel per port: a new one for a port takes the place of a connection the peer found broken.
    const auto replaced = std::find_if(incoming_.begin(), incoming_.end(),
                                       [port](const auto& entry) { return entry.second.agent_port == port; });
    // The cap counts only new ports. A replacement or a resend is accepted even when the call has
    // all its tunnels.
    if (!known && replaced == incoming_.end() && incoming_.size() >= max_tunnels_per_call) {
        log_error("refusing RTP tunnel from %s: the call has all its tunnels", hex_encode(peer.data(), 32).c_str());
        return;
    }
    log_info("accepted new incoming RTP tunnel from %s, port:%d, connid: %d", hex_encode(peer.data(), 32).c_str(),
             static_cast<int>(port), static_cast<int>(connection_id));
    // The answer goes out before the tunnel is recorded. If the send throws, on_tunnel_packet
    // catches it and no tunnel is recorded.
    connections_.send(connection_id, handshake_answer.data(), handshake_answer.size(), peer);
    last_heard_ = now();
    if (known) return;

    incoming_tunnel tunnel;
    if (replaced != incoming_.end()) {
        // The agent takes its media only from the port it first heard it from.
        log_info("the peer reopened its rtp tunnel for port %u: %08x takes the place of %08x",
                 static_cast<unsigned>(port), connection_id, replaced->first);
        connections_.close(replaced->first);
        // The replaced entry's socket and guard move over, so the agent keeps getting media from
        // the same loopback port.
        tunnel = std::move(replaced->second);
        incoming_.erase(replaced);
    } else {
        boost::system::error_code error;
        // Only sends to the agent; what arrives on it is dropped.
        tunnel.socket = open_loopback_socket(
            service_, [](char*, unsigned long, const udp_socket::endpoint&) {}, tunnel.guard, error);
        if (error) log_error("failed to open RTP socket: (%d) %s", error.value(), error.message().c_str());
    }
    tunnel.agent_port = static_cast<std::uint16_t>(port);
    tunnel.last_activity = now();
    incoming_.emplace(connection_id, std::move(tunnel));
    // A tunnel reopened after a drop does not start the answered call's time again.
    if (!answered_ || !call_active_) call_start_ = now();
    call_active_ = true;
}

void rtp_tunnel_manager::on_rtp_packet(unsigned connection_id, const char* data, std::size_t length,
                                       const boost::asio::ip::udp::endpoint& source)
{
    try {
        // Runs in the socket's receive handler; exceptions stop here.
        forward_agent_media(connection_id, data, length, source);
    } catch (const std::exception& e) {
        log_error("RTP tunnel send failed: %s", e.what());
    }
}

void rtp_tunnel_manager::forward_agent_media(unsigned connection_id, const char* data, std::size_t length,
                                             const boost::asio::ip::udp::endpoint& source)
{
    if (!enabled_) return;
    // Only the local agent's media may enter a tunnel.
    if (source.address() != loopback_address ||
        !std::binary_search(local_ports_.begin(), local_ports_.end(), source.port()))
        return;
    const auto found = outgoing_.find(connection_id);
    if (found == outgoing_.end()) {
        log_error("received outgoing RTP packet without an established connection");
        return;
    }
    // Audio queued behind a reopening tunnel's handshake would play late all at once.
    if (!found->second.connected) return;
    // A send that reports failure counts neither as activity nor in RtpTx.
    if (!connections_.send(connection_id, data, length, peer_key_)) return;
    found->second.last_activity = now();
    tracking_add(RtpTx, tracking_datagram_bytes(length));
}

bool rtp_tunnel_manager::tunnel_connected(unsigned connection_id)
{
    // Marks the tunnel connected. The result is true only when every outgoing tunnel is connected,
    // and false for an unknown id.
    const auto found = outgoing_.find(connection_id);
    if (found == outgoing_.end()) return false;
    found->second.connected = true;
    return std::all_of(outgoing_.begin(), outgoing_.end(), [](const auto& entry) { return entry.second.connected; });
}

rtp_tunnel_manager::held_packet rtp_tunnel_manager::take_held_packet()
{
    // Moving out and resetting leaves held_ empty, so has_held_packet stops holding
    // retransmissions.
    held_packet out = std::move(held_);
    held_ = {};
    // A held INVITE reaches the agent now, so the call starts ringing. Both ring clocks start from
    // here for caller_is_gone.
    if (is_invite_text(out.bytes)) {
        ringing_invite_ = out.bytes;
        // The caller is back with the same call: it speaks for itself again.
        if (call_id_ == gone_call_id_) gone_call_id_.clear();
        last_heard_ = now();
        last_probe_ = last_heard_;
    }
    return out;
}

void rtp_tunnel_manager::tick()
{
    try {
        // Exceptions stop here, so that one failed tick does not stop the next.
        check_tunnels();
    } catch (const std::exception& e) {
        log_error("RTP tunnel tick failed: %s", e.what());
    }
}

void rtp_tunnel_manager::check_tunnels()
{
    if (!enabled_) return;
    const std::int64_t t = now();
    bool give_up = false;
    std::vector<unsigned> lost;
    // Lost tunnels are only collected in this loop. reopen_tunnel extracts and reinserts entries,
    // which would break iteration over outgoing_.
    for (auto& [id, tunnel] : outgoing_) {
        if (tunnel.lost) {
            lost.push_back(id);
            continue;
        }
        // A reopened tunnel's handshake waits for its connection; the connection gives up by itself.
        if (call_established() && !tunnel.connected) continue;
        // An unacknowledged handshake is resent every handshake_resend_ns. After
        // max_handshake_resends the whole call is given up, and the break leaves the other tunnels
        // unchecked.
        if (!tunnel.acknowledged && t - tunnel.last_activity > handshake_resend_ns) {
            if (tunnel.resend_count < max_handshake_resends) {
                ++tunnel.resend_count;
                send_handshake(id, tunnel);
            } else {
                log_error("the RTP tunnel for port %u was never acknowledged", tunnel.remote_port);
                tracking_add(CallConnectFailures, 1);
                give_up = true;
                break;
            }
        }
    }
    if (!give_up)
        for (const unsigned id : lost) reopen_tunnel(id);
    // Silence is normal while the call rings; an answered call carries audio both ways. Our own
    // sends say nothing of the peer: only what arrives shows that it is still there.
    if (!give_up && answered_ && t - std::max(last_audio_, answered_at_) >= idle_limit_ns) {
        log_error("no media through the RTP tunnels from the peer for %lld s",
                  static_cast<long long>((t - std::max(last_audio_, answered_at_)) / second_ns));
        tracking_add(CallFailures, 1);
        give_up = true;
    }
    // A held packet whose tunnels never all connected is dropped with the call.
    if (!give_up && has_held_packet() && t - held_since_ > hold_limit_ns) {
        log_error("the call's RTP tunnels did not connect in time, dropping the held packet");
        tracking_add(CallConnectFailures, 1);
        give_up = true;
    }
    if (!give_up && caller_is_gone(t)) {
        log_error("the caller of call [%s] is gone: its core has not answered for %lld s", call_id_.c_str(),
                  static_cast<long long>((t - last_heard_) / second_ns));
        tracking_add(CallFailures, 1);
        give_up = true;
    }
    // A call recorded without any tunnel and never answered is forgotten after setup_limit_ns.
    if (!give_up && !call_id_.empty() && outgoing_.empty() && incoming_.empty() && !answered_ &&
        t - call_set_at_ > setup_limit_ns) {
        log_info("forgetting call [%s]: no tunnel was set up for it", call_id_.c_str());
        tracking_add(CallFailures, 1);
        give_up = true;
    }
    // A call whose tunnels failed is over: a later call must not be taken for a second one, and
    // an answered one must not stay up at the agent with nobody at the other end.
    if (give_up) {
        hang_up_agent();
        close_tunnels();
    }
}

bool rtp_tunnel_manager::caller_is_gone(std::int64_t t)
{
    // Applies only while an INVITE delivered to the agent rings unanswered.
    if (ringing_invite_.empty() || answered_) return false;
    if (t - last_heard_ >= ring_silence_ns) return true;
    // Every ring_probe_ns the handshakes are sent again. Each answer refreshes last_heard_ in
    // on_handshake, so a caller that is still there never reaches ring_silence_ns.
    if (t - last_probe_ >= ring_probe_ns) {
        last_probe_ = t;
        // The caller's core answers a handshake it already took as it did the first time.
        for (auto& [id, tunnel] : outgoing_)
            if (!tunnel.lost) send_handshake(id, tunnel);
    }
    return false;
}

void rtp_tunnel_manager::close_tunnels()
{
    log_info("closing the RTP tunnel.");
    // The maps are moved out first, so the loops run over local copies while the members are
    // already empty.
    auto outgoing = std::move(outgoing_);
    auto incoming = std::move(incoming_);
    outgoing_.clear();
    incoming_.clear();
    for (auto& [id, tunnel] : outgoing) {
        if (tunnel.socket) tunnel.socket->shutdown();
        connections_.close(id);
    }
    for (auto& [id, tunnel] : incoming) {
        if (tunnel.socket) tunnel.socket->shutdown();
        connections_.close(id);
    }
    // The gone_* members are not cleared here, so for_gone_caller can still acknowledge the
    // agent's answer to a CANCEL after the call is closed.
    call_id_.clear();
    local_ports_.clear();
    held_ = {};
    answered_ = false;
    answered_at_ = 0;
    last_audio_ = 0;
    last_heard_ = 0;
    ringing_invite_.clear();
    dialog_ = {};
    peer_known_ = false;
    if (call_active_) {
        // Adds whole seconds only: a call of 90.7 s adds 90, and one under a second adds nothing.
        const std::int64_t elapsed = now() - call_start_;
        if (elapsed >= second_ns) tracking_add(TotalCallDuration, elapsed / second_ns);
    }
    call_active_ = false;
}

void rtp_tunnel_manager::close_all()
{
    // Disabled first, so handlers and ticks that still run do nothing. The maps and connections
    // are left as they are, while sockets are shut and guards released.
    enabled_ = false;
    for (auto& [id, tunnel] : outgoing_) {
        if (tunnel.socket) tunnel.socket->shutdown();
        tunnel.guard.release();
    }
    for (auto& [id, tunnel] : incoming_) {
        if (tunnel.socket) tunnel.socket->shutdown();
        tunnel.guard.release();
    }
}
