/*
 * Tests rtp_tunnel_manager, which rewrites SIP between a local agent and its peers so that each
 * media port travels through its own tunnel connection. Most tests drive one manager against
 * fake_connections, which records connects, sends and closes and lets the test play tunnel events
 * by hand. A manual_clock together with explicit tick() calls makes every timeout deterministic.
 * Loopback agent_socket objects exercise the real UDP forwarding between agents and tunnel ports.
 * The TwoCores group joins two managers through real connection_manager instances on loopback, all
 * polled from one io_service.
 */
#include "core/communicator/rtp_tunnel_manager.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/io_service.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/communicator/sip_packet.h"
#include "core/communicator/subscriptions.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/foundation/tracking_counters.h"
#include "core/transport/connection_manager.h"
#include "core/transport/connection_manager_interface.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/steady_clock_source.h"
#include "core/transport/udp_socket.h"
#include "support/other_user.h"
#include "support/wait.h"

namespace {

using udp_endpoint = boost::asio::ip::udp::endpoint;
using action = rtp_tunnel_manager::call_action;

// Every socket in these tests binds to loopback, so media between agents and tunnel ports stays on
// the host.
const boost::asio::ip::address loopback = boost::asio::ip::address_v4::loopback();

// The manager reads time only from this clock, so its timeouts move only when a test calls
// advance(). The clock starts at 5 000 s.
class manual_clock final : public steady_clock_source {
public:
    std::int64_t now_ns() override { return now; }
    // Converts seconds to nanoseconds and truncates the result: advance(1.5) adds 1 500 000 000 to
    // now.
    void advance(double seconds) { now += static_cast<std::int64_t>(seconds * 1e9); }
    std::int64_t now = 5'000'000'000'000;
};

struct key_pair {
    // Fills the whole seed with one byte value, so a given seed yields the same key pair on every
    // run. The fixture uses seeds 1, 2 and 3 for me, peer and stranger.
    explicit key_pair(unsigned char seed)
    {
        unsigned char bytes[crypto_box_SEEDBYTES];
        std::memset(bytes, seed, sizeof bytes);
        crypto_box_seed_keypair(public_bytes.data(), secret_bytes.data(), bytes);
    }
    public_key_t key() const { return public_key_t::from_bytes(public_bytes.data()); }
    // Hex form of the 32-byte public key. Tests put it in the Request-URI and the To header to
    // name the callee.
    std::string hex() const { return hex_encode(public_bytes.data(), 32); }

    std::array<unsigned char, 32> public_bytes{};
    std::array<unsigned char, 32> secret_bytes{};
};

// The SDP an agent offers for one audio section.
std::string audio_sdp(int rtp_port, const char* extra = "")
{
    // Only the RTP port is written. With no a=rtcp line the tests expect the manager to use port+1
    // for RTCP, so 4000 implies 4001. extra is appended after the m= line, which lets callers add
    // attributes or further m= sections.
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
           std::to_string(rtp_port) + " RTP/AVP 0\r\n" + extra;
}

std::string with_body(std::string head, const std::string& body, bool sdp = true)
{
    // Content-Type is added only when sdp is true. Content-Length always counts the body bytes, so
    // an empty body gives "Content-Length: 0".
    if (sdp) head += "Content-Type: application/sdp\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return head;
}

std::string invite(const std::string& call_id, const std::string& callee_hex, const std::string& body, bool sdp = true)
{
    // The Request-URI and the To header name the callee by its key hex. CSeq is fixed at "1
    // INVITE", which later tests compare with the CANCEL and ACK built from this INVITE.
    return with_body("INVITE sip:" + callee_hex + "@127.0.0.1:7013 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9\r\n"
                     "From: <sip:caller@127.0.0.1>;tag=1\r\nTo: <sip:" + callee_hex + "@127.0.0.1>\r\nCall-ID: " +
                         call_id + "\r\nCSeq: 1 INVITE\r\nx-device-id: 2a\r\n",
                     body, sdp);
}

std::string response(const std::string& status, const std::string& call_id, const std::string& body = "",
                     const char* cseq = "1 INVITE")
{
    // Whether the response carries SDP follows from the body alone, so an empty body gives a
    // response without a body. cseq lets a test target a re-INVITE ("2 INVITE") or a CANCEL ("1
    // CANCEL") instead of the first INVITE.
    return with_body("SIP/2.0 " + status + "\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9\r\n"
                     "From: <sip:caller@127.0.0.1>;tag=1\r\nTo: <sip:callee@127.0.0.1>;tag=2\r\nCall-ID: " +
                         call_id + "\r\nCSeq: " + cseq + "\r\n",
                     body, !body.empty());
}

std::string request(const std::string& method, const std::string& call_id)
{
    // An in-dialog request with CSeq 2 and no body. It carries a Call-ID but no From or To header.
    return with_body(method + " sip:callee@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z8\r\n"
                              "Call-ID: " + call_id + "\r\nCSeq: 2 " + method + "\r\n",
                     "", false);
}

// Records what the manager asks of the connection layer; tests play the events.
class fake_connections final : public connection_manager_interface {
public:
    // One recorded send: the connection id and the exact bytes sent on it.
    struct sent {
        unsigned id;
        std::string data;
    };

    const std::uint8_t* public_key() override { return nullptr; }
    const std::uint8_t* secret_key() override { return nullptr; }
    // Every send is recorded, even one to id 0, and only id 0 reports failure.
    bool send(unsigned id, const void* data, std::size_t length, const public_key_t&) override
    {
        sends.push_back({id, std::string(static_cast<const char*>(data), length)});
        return id != 0;
    }
    // Ids come from next_id, so on a fresh fixture the first two connects get 100 and 101. Tests
    // address these as the RTP and RTCP tunnels.
    unsigned connect(const chat_endpoint& routes, const public_key_t&, unsigned char purpose,
                     const chat_endpoint& own) override
    {
        // As the connection manager does when its first REQUEST cannot leave.
        if (network_down)
            throw boost::system::system_error(boost::system::error_code(ENETUNREACH, boost::system::system_category()));
        // Purpose, peer routes and own routes are kept in parallel vectors with one entry per
        // successful connect. A connect that throws records nothing.
        purposes.push_back(purpose);
        peer_routes.push_back(routes);
        own_routes.push_back(own);
        return next_id++;
    }
    // reconnect keeps the same id and is_established always reports true. Only the test's own
    // tunnel_connected() calls therefore decide when a tunnel counts as up.
    unsigned reconnect(unsigned id, const chat_endpoint&) override { return id; }
    void close(unsigned id) override { closed.push_back(id); }
    chat_endpoint endpoint(unsigned) override { return {}; }
    bool is_established(unsigned) override { return true; }
    std::int64_t age(unsigned, std::int64_t) override { return 0; }
    bool should_replace(unsigned, unsigned) override { return false; }
    std::list<std::string>* queued_payloads(unsigned) override { return nullptr; }

    // Filters the send log to one connection and keeps the send order, so a test can compare the
    // handshake and whatever followed it.
    std::vector<std::string> sent_to(unsigned id) const
    {
        std::vector<std::string> out;
        for (const auto& s : sends)
            if (s.id == id) out.push_back(s.data);
        return out;
    }

    // connect hands out ids from this value upward. Tests find the most recent id as next_id - 1.
    unsigned next_id = 100;
    // When set, connect throws ENETUNREACH as a boost system_error. The manager sees this as its
    // own network being down.
    bool network_down = false;
    std::vector<unsigned char> purposes;
    std::vector<chat_endpoint> peer_routes;
    std::vector<chat_endpoint> own_routes;
    std::vector<sent> sends;
    std::vector<unsigned> closed;
};

// A local agent's media socket on loopback that keeps what it receives.
struct agent_socket {
    // Binds to loopback port 0 so the system picks a free port. The receive callback captures
    // this, so an agent_socket must stay where it was constructed.
    explicit agent_socket(boost::asio::io_service& io) : socket(std::make_shared<udp_socket>(io))
    {
        boost::system::error_code error;
        socket->bind_and_receive(
            [this](char* data, unsigned long length, const udp_endpoint& from) {
                // Each datagram is stored together with its sender, so tests can check both the
                // content and the source port the tunnel used.
                received.emplace_back(data, length);
                senders.push_back(from);
            },
            udp_endpoint(loopback, 0), error);
        EXPECT_FALSE(error);
    }
    // The socket is shut down so the callback stops before received and senders are destroyed.
    ~agent_socket() { socket->shutdown(); }
    std::uint16_t port() const { return socket->local_endpoint().port(); }
    // Sends to a loopback port. A send error fails the current test but does not stop it.
    void send_to(std::uint16_t port, const std::string& data)
    {
        boost::system::error_code error;
        socket->send_to(data.data(), data.size(), udp_endpoint(loopback, port), error);
        EXPECT_FALSE(error);
    }

    std::shared_ptr<udp_socket> socket;
    std::vector<std::string> received;
    std::vector<udp_endpoint> senders;
};

// Log lines the manager writes, to check refusals by their texts.
struct log_capture {
    // While the object lives, every log line is copied into lines. The destructor installs an
    // empty hook.
    log_capture()
    {
        set_log_hook([this](log_level, std::string_view line) { lines.emplace_back(line); });
    }
    ~log_capture() { set_log_hook({}); }
    // Uses a substring match, so a test needs only a distinctive part of the log message.
    bool saw(std::string_view text) const
    {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

// The tracking counters are shared by every test in the process. Tests therefore read a counter
// before acting and compare the difference afterwards.
std::int64_t counter(tracking_counter c) { return tracking_counters[c].load(); }

const boost::system::error_code no_error;

// One core's manager against the fake connection layer.
class TunnelManager : public ::testing::Test {
protected:
    // The manager is built from io, connections and clock. These are declared before it, so they
    // are constructed first and destroyed after it.
    TunnelManager() : manager(io, connections, clock) {}

    // Plays a SIP message arriving from a peer with the given key on SIP connection 7.
    // incoming_sip may rewrite it into buffer, and packet keeps the result for body() and
    // method().
    action peer_sends(const std::string& text, const key_pair& from)
    {
        packet.reset(text.data(), text.size(), true);
        return manager.incoming_sip(packet, contact, buffer.data(), static_cast<int>(buffer.size()), 7,
                                    from.key(), source);
    }
    // Plays a message from the local agent towards a peer. The rewritten copy is not kept.
    void agent_sends(const std::string& text)
    {
        sip::packet out(text.data(), text.size(), true);
        manager.outgoing_sip(out);
    }
    // Plays data, or an empty event, on tunnel connection id as if it came from the given key,
    // with no error set.
    void peer_event(unsigned id, const std::string& data, const key_pair& from)
    {
        manager.on_tunnel_packet(no_error, data.data(), static_cast<int>(data.size()), id, from.key(), source);
    }
    // Returns packet's current body, so after peer_sends it shows the SDP as the manager rewrote
    // it.
    std::string body() { return std::string(packet.body().view()); }

    // Callee side: the peer's INVITE for the agent ports 4000 and 4001 opens two tunnels.
    void take_call(const std::string& call_id = "call-1")
    {
        // Each offered media port becomes one RTP tunnel and one RTCP tunnel. Offering 4000 and
        // 4001 gives connections 100 and 101 on a fresh fixture.
        ASSERT_EQ(peer_sends(invite(call_id, me.hex(), audio_sdp(4000)), peer), action::hold);
        ASSERT_EQ(manager.outgoing_tunnel_count(), 2u);
    }

    boost::asio::io_service io;
    manual_clock clock;
    fake_connections connections;
    rtp_tunnel_manager manager;
    subscription contact;
    chat_endpoint source;
    sip::packet packet;
    std::array<char, rtp_tunnel_manager::sip_buffer_size> buffer{};
    key_pair me{1};
    key_pair peer{2};
    key_pair stranger{3};
};

TEST_F(TunnelManager, PeerInviteOpensTunnelsAndIsHeldUntilAllConnect)
{
    // Sets a route for the peer, which is checked below to be the route the manager connects to.
    source.fixed[0] = udp_endpoint(loopback, 40000);
    const auto calls = counter(TotalCalls);
    take_call();
    EXPECT_EQ(counter(TotalCalls), calls + 1);
    EXPECT_EQ(manager.current_call_id(), "call-1");
    // Both tunnels use the same connection purpose.
    EXPECT_EQ(connections.purposes, (std::vector<unsigned char>{2, 2}));
    EXPECT_EQ(connections.peer_routes[0].fixed[0], source.fixed[0]);
    // After the "tunnel " prefix, the handshake is a bencoded dictionary. Key c holds the Call-ID
    // as a length-prefixed string and key p holds the agent's port as an integer.
    EXPECT_EQ(connections.sent_to(100), (std::vector<std::string>{"tunnel d1:c6:call-11:pi4000ee"}));
    EXPECT_EQ(connections.sent_to(101), (std::vector<std::string>{"tunnel d1:c6:call-11:pi4001ee"}));

    // The agent is pointed at the loopback tunnel sockets.
    const std::uint16_t rtp = manager.tunnel_port_for(4000);
    const std::uint16_t rtcp = manager.tunnel_port_for(4001);
    // Each of the agent's ports maps to a tunnel port on loopback, and the agent is told to use
    // that tunnel port.
    ASSERT_NE(rtp, 0);
    ASSERT_NE(rtcp, 0);
    // In the rewritten SDP, the m= line carries the RTP tunnel port and an a=rtcp line names the
    // RTCP tunnel port. Content-Length is recomputed for the new body.
    const std::string sdp = body();
    EXPECT_NE(sdp.find("m=audio " + std::to_string(rtp) + " RTP/AVP 0\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=rtcp:" + std::to_string(rtcp) + " IN IP4 127.0.0.1"), std::string::npos) << sdp;
    EXPECT_EQ(packet.header("content-length"), std::to_string(sdp.size()));

    // The caller's retransmission is not delivered ahead of the held INVITE.
    EXPECT_EQ(peer_sends(invite("call-1", me.hex(), audio_sdp(4000)), peer), action::hold);

    // tunnel_connected reports whether the call's tunnels are now all up. Id 999 is unknown, id
    // 100 still leaves 101 pending, and id 101 completes the set.
    EXPECT_FALSE(manager.tunnel_connected(999));
    EXPECT_FALSE(manager.tunnel_connected(100));
    EXPECT_TRUE(manager.tunnel_connected(101));
    // The released INVITE keeps the SIP connection id it arrived on (7) and its rewritten SDP.
    const auto held = manager.take_held_packet();
    EXPECT_EQ(held.connection_id, 7u);
    sip::packet delivered(held.bytes.data(), held.bytes.size(), false);
    EXPECT_EQ(delivered.method(), "invite");
    EXPECT_NE(std::string(delivered.body().view()).find(std::to_string(rtp)), std::string::npos);
    EXPECT_FALSE(manager.has_held_packet());

    // After release, a re-INVITE is rewritten through the same tunnels and delivered at once.
    EXPECT_EQ(peer_sends(invite("call-1", me.hex(), audio_sdp(4000)), peer), action::deliver);
    EXPECT_NE(body().find("m=audio " + std::to_string(rtp)), std::string::npos);
    EXPECT_EQ(manager.outgoing_tunnel_count(), 2u);
}

TEST_F(TunnelManager, SecondCallIsBusyAndOthersCannotTouchTheFirst)
{
    take_call();
    // The stranger gets busy whether or not its INVITE carries SDP, and packet is rewritten in
    // place into the busy method checked here.
    for (bool sdp : {true, false}) {
        EXPECT_EQ(peer_sends(invite("call-2", me.hex(), audio_sdp(5000), sdp), stranger), action::busy);
        EXPECT_EQ(packet.method(), "x-tavlo-busy");
    }
    // Knowing the Call-ID is not enough to join or end the call.
    EXPECT_EQ(peer_sends(invite("call-1", me.hex(), audio_sdp(5000)), stranger), action::busy);
    // Neither the stranger's BYE nor its 603 for call-1 may end the call.
    peer_sends(request("BYE", "call-1"), stranger);
    peer_sends(response("603 Decline", "call-1"), stranger);
    EXPECT_EQ(manager.current_call_id(), "call-1");
    EXPECT_EQ(manager.outgoing_tunnel_count(), 2u);
    EXPECT_TRUE(connections.closed.empty());
}

TEST_F(TunnelManager, CallEndingPacketsCloseOnlyTheCurrentCall)
{
    // Each case starts a fresh call-1, sends one message from the agent or from the peer, and
    // states whether that message must end the call.
    struct Case {
        const char* name;
        bool from_agent;
        std::string text;
        bool ends;
    };
    const Case cases[] = {
        {"peer BYE", false, request("BYE", "call-1"), true},
        {"agent BYE", true, request("BYE", "call-1"), true},
        {"peer CANCEL", false, request("CANCEL", "call-1"), true},
        {"agent 486", true, response("486 Busy Here", "call-1"), true},
        {"agent 487", true, response("487 Request Terminated", "call-1"), true},
        {"agent 603", true, response("603 Decline", "call-1"), true},
        {"agent 480 before answer", true, response("480 Temporarily Unavailable", "call-1"), true},
        {"BYE of another call", false, request("BYE", "other"), false},
        {"603 of another call", true, response("603 Decline", "other"), false},
        {"180 Ringing", true, response("180 Ringing", "call-1"), false},
        {"INFO", false, request("INFO", "call-1"), false},
    };
    for (const Case& c : cases) {
        take_call();
        // closed is cleared so it counts only what this case closes. Ending the call closes both
        // of its tunnels.
        connections.closed.clear();
        if (c.from_agent)
            agent_sends(c.text);
        else
            peer_sends(c.text, peer);
        EXPECT_EQ(manager.current_call_id().empty(), c.ends) << c.name;
        EXPECT_EQ(connections.closed.size(), c.ends ? 2u : 0u) << c.name;
        if (c.ends) {
            EXPECT_EQ(manager.outgoing_tunnel_count(), 0u) << c.name;
            EXPECT_FALSE(manager.has_held_packet()) << c.name;
            // The next call is taken, not refused as busy.
            EXPECT_EQ(peer_sends(invite("call-next", me.hex(), audio_sdp(4000)), peer), action::hold) << c.name;
        }
        // Ends whichever call is now current, call-1 or call-next, so the next case starts idle.
        // The ASSERT stops the loop if a call remains.
        agent_sends(request("BYE", manager.current_call_id()));
        ASSERT_TRUE(manager.current_call_id().empty());
    }
}

TEST_F(TunnelManager, ReInviteFailureAfterAnswerKeepsTheCall)
{
    take_call();
    // The agent's 200 answers the call. The 488 carries CSeq "2 INVITE", marking a failed
    // re-INVITE, so the answered call stays. A 480 sent before any answer does end the call.
    agent_sends(response("200 OK", "call-1", audio_sdp(8000)));
    agent_sends(response("488 Not Acceptable Here", "call-1", "", "2 INVITE"));
    EXPECT_EQ(manager.current_call_id(), "call-1");
}

TEST_F(TunnelManager, InviteWithoutSdpOrMediaIsDeliveredNotHeld)
{
    // An INVITE with no SDP body, or with SDP but no m= line, gives nothing to tunnel. It is
    // delivered at once and no call is recorded.
    EXPECT_EQ(peer_sends(invite("call-1", me.hex(), "", false), peer), action::deliver);
    EXPECT_EQ(peer_sends(invite("call-2", me.hex(), "v=0\r\ns=none\r\n"), peer), action::deliver);
    EXPECT_FALSE(manager.has_held_packet());
    EXPECT_EQ(manager.outgoing_tunnel_count(), 0u);
    EXPECT_TRUE(manager.current_call_id().empty());
}

TEST_F(TunnelManager, PeerOffersAreCappedPerCall)
{
    std::string sdp = "v=0\r\n";
    // The 20 sections use ports 10000, 10002 and so on up to 10038. The tunnel count stops at
    // max_tunnels_per_call, and no connect is made beyond it.
    for (int i = 0; i < 20; ++i) sdp += "m=audio " + std::to_string(10000 + 2 * i) + " RTP/AVP 0\r\n";
    EXPECT_EQ(peer_sends(invite("call-1", me.hex(), sdp), peer), action::hold);
    EXPECT_EQ(manager.outgoing_tunnel_count(), rtp_tunnel_manager::max_tunnels_per_call);
    EXPECT_EQ(connections.purposes.size(), rtp_tunnel_manager::max_tunnels_per_call);
}

// Caller side: our agent's INVITE names the peer and our media ports.
class CallerSide : public TunnelManager {
protected:
    // Our agent invites the peer using agent_rtp's real port, so media forwarded to that port can
    // be observed. This makes call-1 current before any tunnel exists.
    void place_call()
    {
        agent_sends(invite("call-1", peer.hex(), audio_sdp(agent_rtp.port())));
        ASSERT_EQ(manager.current_call_id(), "call-1");
    }
    std::string handshake(const std::string& call_id, int port)
    {
        // Builds a handshake for any Call-ID and port. For "call-1" and 4000 it gives "tunnel
        // d1:c6:call-11:pi4000ee", the same bytes the callee side sends.
        return "tunnel d1:c" + std::to_string(call_id.size()) + ":" + call_id + "1:pi" + std::to_string(port) + "ee";
    }

    agent_socket agent_rtp{io};
};

TEST_F(CallerSide, HandshakesAreCheckedBeforeATunnelIsMade)
{
    // Declared first so the hook also records place_call's lines and is removed last.
    log_capture log;
    place_call();
    const int rtp = agent_rtp.port();
    // The agent's ports are RTP taken from its SDP and RTCP as RTP+1. These are the only ports a
    // peer's handshake may name.
    EXPECT_EQ(manager.local_agent_ports(), (std::vector<std::uint16_t>{static_cast<std::uint16_t>(rtp),
                                                                       static_cast<std::uint16_t>(rtp + 1)}));
    struct Case {
        const char* name;
        const key_pair* from;
        std::string data;
        const char* log_text;
    };
    const Case refused[] = {
        {"another contact", &stranger, handshake("call-1", rtp), "not in the current call"},
        {"another call", &peer, handshake("call-2", rtp), "Bad or missing callid in tunnel handshake"},
        {"no call-id", &peer, "tunnel d1:pi" + std::to_string(rtp) + "ee", "Bad or missing callid"},
        {"a port not of our agent", &peer, handshake("call-1", 9), "Bad or missing port number in tunnel handhake"},
        {"no port", &peer, "tunnel d1:c6:call-1e", "Bad or missing port number"},
        {"not bencoding", &peer, "tunnel d1:c6:call", "error parsing tunnel handshake"},
    };
    for (const Case& c : refused) {
        log.lines.clear();
        connections.sends.clear();
        // Id 50 never came from connect, so each event here stands for a tunnel the peer opened.
        // For every refusal, a log line names the reason, nothing is sent back and no tunnel is
        // recorded.
        peer_event(50, c.data, *c.from);
        EXPECT_TRUE(log.saw(c.log_text)) << c.name;
        EXPECT_TRUE(connections.sends.empty()) << c.name;
        EXPECT_EQ(manager.incoming_tunnel_count(), 0u) << c.name;
    }
    // Short data and data that is no handshake pass unnoticed.
    log.lines.clear();
    // Data too short to hold a handshake, or data without the handshake prefix, is passed over
    // without any log line.
    peer_event(50, "tunnel d", peer);
    peer_event(50, "hello there, peer", peer);
    EXPECT_TRUE(log.lines.empty());

    peer_event(50, handshake("call-1", rtp), peer);
    // An accepted handshake is answered on the same connection with the dictionary r = "ok", and
    // the call becomes active.
    EXPECT_EQ(connections.sent_to(50), (std::vector<std::string>{"tunnel d1:r2:oke"}));
    EXPECT_EQ(manager.incoming_tunnel_count(), 1u);
    EXPECT_TRUE(manager.call_active());
    // A repeated handshake is answered again and changes nothing.
    peer_event(50, handshake("call-1", rtp + 1), peer);
    EXPECT_EQ(connections.sent_to(50).size(), 2u);
    EXPECT_EQ(manager.incoming_tunnel_count(), 1u);

    // Media on the tunnel reaches the agent's port that the first handshake named.
    peer_event(50, "rtp-payload-1", peer);
    // wait_until keeps polling io until the forwarded datagram reaches agent_rtp's socket.
    ASSERT_TRUE(tavlo::test::wait_until([&] {
        io.poll();
        return !agent_rtp.received.empty();
    }));
    EXPECT_EQ(agent_rtp.received[0], "rtp-payload-1");
}

TEST_F(CallerSide, IncomingTunnelsAreBoundedPerCall)
{
    // An offer of ten media sections: twenty ports of our agent.
    std::string sections;
    // Together with the agent's own m= line the offer has 11 sections, so local_agent_ports holds
    // at least 22 ports.
    for (int i = 0; i < 10; ++i) sections += "m=audio " + std::to_string(30000 + 2 * i) + " RTP/AVP 0\r\n";
    agent_sends(invite("call-1", peer.hex(), audio_sdp(agent_rtp.port(), sections.c_str())));
    const auto ports = manager.local_agent_ports();
    ASSERT_GE(ports.size(), 2 * rtp_tunnel_manager::max_tunnels_per_call);
    unsigned id = 0;
    // Each port's handshake arrives on a new connection id. Acceptance stops at
    // max_tunnels_per_call, and only accepted handshakes are answered, so the number of sends
    // equals the cap.
    for (const std::uint16_t port : ports) peer_event(++id, handshake("call-1", port), peer);
    EXPECT_EQ(manager.incoming_tunnel_count(), rtp_tunnel_manager::max_tunnels_per_call);
    EXPECT_EQ(connections.sends.size(), rtp_tunnel_manager::max_tunnels_per_call);

    // A new tunnel for a port takes the place of the one the peer had for it.
    const auto closed = connections.closed.size();
    // Four more tunnels for ports[0] arrive, each on a new id. Each one replaces and closes the
    // previous tunnel, so the count stays at the cap and four closes are added.
    for (int i = 0; i < 4; ++i) peer_event(++id, handshake("call-1", ports[0]), peer);
    EXPECT_EQ(manager.incoming_tunnel_count(), rtp_tunnel_manager::max_tunnels_per_call);
    EXPECT_EQ(connections.closed.size(), closed + 4);
}

TEST_F(CallerSide, HoldsThe200UntilItsTunnelsConnectAndTakesMediaOnlyFromTheAgent)
{
    place_call();
    // With a=rtcp-mux the peer takes RTP and RTCP on one port. Only one tunnel is made, and the
    // rewritten SDP has no rtcp attribute at all.
    ASSERT_EQ(peer_sends(response("200 OK", "call-1", audio_sdp(6000, "a=rtcp-mux\r\n")), peer), action::hold);
    ASSERT_EQ(manager.outgoing_tunnel_count(), 1u);
    EXPECT_EQ(body().find("rtcp"), std::string::npos);
    EXPECT_EQ(connections.purposes.size(), 1u);
    // With a single tunnel, that tunnel's own connection completes the set immediately.
    EXPECT_TRUE(manager.tunnel_connected(100));
    EXPECT_EQ(manager.take_held_packet().connection_id, 7u);

    const std::uint16_t tunnel = manager.tunnel_port_for(6000);
    agent_socket other(io);
    // Both datagrams go to the same tunnel port. Only the one from agent_rtp, whose port is in the
    // agent's SDP, is forwarded to the peer.
    other.send_to(tunnel, "from-elsewhere");
    agent_rtp.send_to(tunnel, "from-agent");
    ASSERT_TRUE(tavlo::test::wait_until([&] {
        io.poll();
        return connections.sent_to(100).size() >= 2;
    }));
    // One extra poll lets a late "from-elsewhere" datagram arrive before the sends are counted.
    io.poll();
    const auto sent = connections.sent_to(100);
    ASSERT_EQ(sent.size(), 2u);  // the handshake and the agent's datagram
    EXPECT_EQ(sent[1], "from-agent");
}

// The peer's 200 is held for tunnels that cannot be made: the call fails as a call that never
// came up, not as one to bring back.
TEST_F(CallerSide, RefusedTunnelWhileThe200IsHeldEndsTheCall)
{
    place_call();
    ASSERT_EQ(peer_sends(response("200 OK", "call-1", audio_sdp(6000)), peer), action::hold);
    // A connect failure arrives as ECONNREFUSED with no data on tunnel 100 while the 200 is held.
    // The call is dropped together with the held packet.
    const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category());
    manager.on_tunnel_packet(refused, nullptr, 0, 100, peer.key(), source);
    EXPECT_TRUE(manager.current_call_id().empty());
    EXPECT_FALSE(manager.has_held_packet());
    EXPECT_EQ(connections.purposes.size(), 2u) << "no tunnel is opened again";
}

TEST_F(CallerSide, OwnRelayRoutesAreUsedWhenGiven)
{
    chat_endpoint relays;
    relays.fixed[1] = udp_endpoint(loopback, 3478);
    // The manager asks this callback for its own routes when it connects. The relay sits in slot 1
    // to show the routes are passed through unchanged.
    manager.set_own_relay_routes([&] { return relays; });
    place_call();
    peer_sends(response("200 OK", "call-1", audio_sdp(6000)), peer);
    ASSERT_EQ(connections.own_routes.size(), 2u);
    EXPECT_EQ(connections.own_routes[0].fixed[1], relays.fixed[1]);
}

TEST_F(CallerSide, Another200OrAnotherPeerOpensNothing)
{
    place_call();
    // A 200 for another Call-ID, or one from a key other than the invited peer, is delivered
    // without making any tunnel.
    EXPECT_EQ(peer_sends(response("200 OK", "call-x", audio_sdp(6000)), peer), action::deliver);
    EXPECT_EQ(peer_sends(response("200 OK", "call-1", audio_sdp(6000)), stranger), action::deliver);
    EXPECT_TRUE(connections.purposes.empty());
}

TEST_F(TunnelManager, UnansweredHandshakesAreResentFiveTimesThenTheCallIsOver)
{
    take_call();
    const auto failures = counter(CallConnectFailures);
    // Answers that are not exactly "ok" do not count.
    peer_event(100, "tunnel d1:r4:okaye", peer);
    peer_event(100, "tunnel d1:r2:OKe", peer);
    // Ticks come 1.5 s apart and each one resends the handshake. This gives 1 + 5 = 6 sends on
    // tunnel 100, and the call survives all of them.
    for (int i = 0; i < 5; ++i) {
        clock.advance(1.5);
        manager.tick();
    }
    EXPECT_EQ(connections.sent_to(100).size(), 6u);
    EXPECT_EQ(manager.current_call_id(), "call-1");
    // The sixth overdue tick gives up. The call ends, one connect failure is counted, and the held
    // INVITE is dropped with it.
    clock.advance(1.5);
    manager.tick();
    EXPECT_EQ(counter(CallConnectFailures), failures + 1);
    EXPECT_TRUE(manager.current_call_id().empty());
    EXPECT_FALSE(manager.has_held_packet());
    // A stranger's call is now taken, which shows that nothing of the first call keeps the manager
    // busy.
    EXPECT_EQ(peer_sends(invite("call-2", me.hex(), audio_sdp(4000)), stranger), action::hold);
}

TEST_F(TunnelManager, AcknowledgedTunnelsAreNotResent)
{
    take_call();
    // Both tunnels are acknowledged, so 10 ticks over 15 s resend nothing and the ringing call is
    // kept.
    peer_event(100, "tunnel d1:r2:oke", peer);
    peer_event(101, "tunnel d1:r2:oke", peer);
    for (int i = 0; i < 10; ++i) {
        clock.advance(1.5);
        manager.tick();
    }
    EXPECT_EQ(connections.sent_to(100).size(), 1u);
    EXPECT_EQ(manager.current_call_id(), "call-1");  // ringing: silence is fine
}

TEST_F(TunnelManager, HeldInviteIsDroppedWhenItsTunnelsNeverConnect)
{
    take_call();
    // The tunnels are acknowledged but never connected. tunnel_connected(100) alone leaves 101
    // pending, so the INVITE stays held.
    peer_event(100, "tunnel d1:r2:oke", peer);
    peer_event(101, "tunnel d1:r2:oke", peer);
    EXPECT_FALSE(manager.tunnel_connected(100));
    // After 29 s the INVITE is still held, and 2 s later, at 31 s, it is dropped along with the
    // call. The limit therefore lies between those two times.
    for (int i = 0; i < 29; ++i) {
        clock.advance(1);
        manager.tick();
    }
    EXPECT_TRUE(manager.has_held_packet());
    clock.advance(2);
    manager.tick();
    EXPECT_FALSE(manager.has_held_packet());
    EXPECT_TRUE(manager.current_call_id().empty());
}

TEST_F(TunnelManager, RefusedTunnelEndsTheCall)
{
    take_call();
    const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category());
    // An error on a connection the call does not own (555) is ignored.
    manager.on_tunnel_packet(refused, nullptr, 0, 555, peer.key(), source);
    EXPECT_EQ(manager.current_call_id(), "call-1");
    manager.on_tunnel_packet(refused, nullptr, 0, 101, peer.key(), source);
    EXPECT_TRUE(manager.current_call_id().empty());
}

TEST_F(TunnelManager, SilentAnsweredCallIsGivenUpAfterThirtySeconds)
{
    take_call();
    peer_event(100, "tunnel d1:r2:oke", peer);
    peer_event(101, "tunnel d1:r2:oke", peer);
    // The agent's 200 answers the call, and silence is measured from here. At 29 s the call stays;
    // at 30 s it ends and CallFailures grows by one.
    agent_sends(response("200 OK", "call-1", audio_sdp(8000)));
    const auto failures = counter(CallFailures);
    clock.advance(29);
    manager.tick();
    EXPECT_EQ(manager.current_call_id(), "call-1");
    clock.advance(1);
    manager.tick();
    EXPECT_TRUE(manager.current_call_id().empty());
    EXPECT_EQ(counter(CallFailures), failures + 1);
}

// The agent's 200 to the peer's INVITE: its own side in To, with its tag, and where it listens.
std::string agent_answer(const std::string& call_id, int rtp_port, int rtcp_port)
{
    // CSeq 7 and the Contact header let the dialog tests check that the BYE and CANCEL are built
    // from these exact values.
    return with_body("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9\r\n"
                     "From: <sip:caller@127.0.0.1>;tag=1\r\nTo: <sip:callee@127.0.0.1>;tag=2\r\nCall-ID: " +
                         call_id + "\r\nCSeq: 7 INVITE\r\nContact: <sip:default_user@127.0.0.1:5062>\r\n",
                     audio_sdp(rtp_port, ("a=rtcp:" + std::to_string(rtcp_port) + " IN IP4 127.0.0.1\r\n").c_str()));
}

// A peer that dies mid-call sends nothing more, while our agent keeps talking into the tunnels.
class DeadPeer : public TunnelManager {
protected:
    DeadPeer()
    {
        // Keeps each dialog the manager reports as a hangup for the agent.
        manager.set_agent_hangup([this](const local_call_dialog& d) { hangups.push_back(d); });
        // Keeps the requests the manager makes to the agent in a peer's name. Every one of them
        // must name the peer.
        manager.set_agent_request([this](const std::string& request, const public_key_t& from) {
            EXPECT_TRUE(from == peer.key());
            requests.push_back(request);
        });
    }
    // Bob's side: the peer's INVITE is answered by our agent, and the peer's tunnel to it is up.
    void answered_call(const std::string& call_id = "call-1")
    {
        // The peer's INVITE uses CSeq 7, so the hangup's CSeq of 8 can be checked as one above it.
        ASSERT_EQ(peer_sends(with_body("INVITE sip:" + me.hex() + "@127.0.0.1:7013 SIP/2.0\r\nVia: SIP/2.0/UDP "
                                       "127.0.0.1:5060;branch=z9\r\nFrom: <sip:caller@127.0.0.1>;tag=1\r\nTo: <sip:" +
                                           me.hex() + "@127.0.0.1>\r\nCall-ID: " + call_id +
                                           "\r\nCSeq: 7 INVITE\r\nx-device-id: 2a\r\n",
                                       audio_sdp(4000)),
                             peer),
                  action::hold);
        // When 100 reports false, the || also calls tunnel_connected(101). Both tunnels end up
        // connected and the held INVITE can be taken.
        ASSERT_TRUE(manager.tunnel_connected(100) || manager.tunnel_connected(101));
        manager.take_held_packet();
        peer_event(100, "tunnel d1:r2:oke", peer);
        peer_event(101, "tunnel d1:r2:oke", peer);
        // The agent answers with its real RTP and RTCP sockets. The peer's incoming tunnel on id
        // 200 then targets agent_rtp.
        agent_sends(agent_answer(call_id, agent_rtp.port(), agent_rtcp.port()));
        peer_event(200, handshake(call_id, agent_rtp.port()), peer);
        ASSERT_EQ(manager.incoming_tunnel_count(), 1u);
    }
    std::string handshake(const std::string& call_id, int port)
    {
        // Builds the same bytes as CallerSide::handshake, since DeadPeer derives from
        // TunnelManager instead.
        return "tunnel d1:c" + std::to_string(call_id.size()) + ":" + call_id + "1:pi" + std::to_string(port) + "ee";
    }
    // One second of the call: our agent's datagram goes out, the peer's comes in when it lives.
    void second(bool peer_alive)
    {
        // One second of the call. The agent sends RTP and RTCP into the tunnel ports for 4000 and
        // 4001, and the test waits until both leave as sends. The peer replies on tunnel 200 only
        // when alive, then the clock advances 1 s and tick() runs.
        const std::size_t sent = connections.sends.size();
        agent_rtp.send_to(manager.tunnel_port_for(4000), "rtp from us");
        agent_rtcp.send_to(manager.tunnel_port_for(4001), "rtcp from us");
        ASSERT_TRUE(tavlo::test::wait_until([&] {
            io.poll();
            return connections.sends.size() >= sent + 2;
        })) << "our agent's media leaves on both tunnels";
        if (peer_alive) peer_event(200, "rtp from the peer", peer);
        clock.advance(1);
        manager.tick();
    }

    // What reached our agent's RTP socket so far.
    std::size_t heard_by_agent()
    {
        // Polls first so that datagrams already sent to the socket are counted.
        io.poll();
        return agent_rtp.received.size();
    }

    agent_socket agent_rtp{io};
    agent_socket agent_rtcp{io};
    std::vector<local_call_dialog> hangups;
    std::vector<std::string> requests;
};

// Another user binds a live tunnel's port on another address, to send audio into the call as
// 127.0.0.1:<the tunnel's port> (IP_PKTINFO).
TEST_F(DeadPeer, AnotherUserCannotHoldATunnelsPortToSendToTheAgentAsTheTunnel)
{
    // The check starts a process as another user, which needs root; without root the test is
    // skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    answered_call();
    peer_event(200, "rtp from the peer", peer);
    ASSERT_TRUE(tavlo::test::wait_until([&] {
        io.poll();
        return !agent_rtp.senders.empty();
    }));
    // The source port the incoming tunnel uses towards the agent is a third port that no one else
    // may take.
    const std::uint16_t incoming = agent_rtp.senders[0].port();
    std::vector<tavlo::test::port_grab> grabs;
    // Four addresses times two sharing settings give eight attempts for each port.
    for (const char* address : {"127.0.0.2", "0.0.0.0", "::", "::ffff:127.0.0.2"})
        for (const bool shared : {false, true}) grabs.push_back({address, shared, shared, false});
    for (const std::uint16_t port : {manager.tunnel_port_for(4000), manager.tunnel_port_for(4001), incoming}) {
        ASSERT_NE(port, 0);
        // Each attempt must fail with EADDRINUSE. A result of 0 means the other user bound the
        // port and sent from it.
        const auto results = tavlo::test::grab_as_other_user(port, grabs, "forged audio", agent_rtp.port());
        ASSERT_EQ(results.size(), grabs.size()) << "the other user's process ran";
        for (std::size_t i = 0; i < grabs.size(); ++i)
            EXPECT_EQ(results[i], EADDRINUSE) << "port " << port << " at " << describe(grabs[i])
                                              << (results[i] == 0 ? ": bound, and sent as the tunnel" : "");
    }
    // Whatever the child sent was queued at the agent before this.
    peer_event(200, "mark", peer);
    // The agent must hold exactly the peer's two datagrams in order, with nothing between them.
    ASSERT_TRUE(tavlo::test::wait_until([&] {
        io.poll();
        return agent_rtp.received.size() >= 2;
    }));
    EXPECT_EQ(agent_rtp.received, (std::vector<std::string>{"rtp from the peer", "mark"}));
}

TEST_F(DeadPeer, CallEndsAtTheAgentWhenNothingArrivesForThirtySecondsThoughWeSend)
{
    answered_call();
    // Media that arrives keeps the call, whatever the time.
    for (int i = 0; i < 40; ++i) second(i % 10 == 0);
    // The peer sends on seconds 0, 10, 20 and 30 of the loop, never more than 10 s apart. The call
    // stays and the agent gets no hangup.
    EXPECT_EQ(manager.current_call_id(), "call-1");
    EXPECT_TRUE(hangups.empty());

    // From the last arrival (second 30 of the loop, 10 s ago) to the limit.
    const auto failures = counter(CallFailures);
    // Counting from the arrival at second 30: 9 seconds remained in the loop and 19 more make 29
    // s, so the next second reaches 30 s.
    for (int i = 0; i < 19 && !manager.current_call_id().empty(); ++i) second(false);
    EXPECT_EQ(manager.current_call_id(), "call-1") << "29 s without a datagram from the peer";
    second(false);
    EXPECT_TRUE(manager.current_call_id().empty()) << "30 s without one";
    EXPECT_EQ(counter(CallFailures), failures + 1);
    EXPECT_FALSE(connections.closed.empty());

    // The agent is told in the peer's name, within the dialog its 200 made.
    ASSERT_EQ(hangups.size(), 1u);
    // remote is the peer's From, and local is the To header with the agent's tag from its 200.
    // target is the agent's Contact URI, and CSeq is the INVITE's 7 plus 1.
    EXPECT_EQ(hangups[0].call_id, "call-1");
    EXPECT_EQ(hangups[0].remote, "<sip:caller@127.0.0.1>;tag=1");
    EXPECT_EQ(hangups[0].local, "<sip:callee@127.0.0.1>;tag=2");
    EXPECT_EQ(hangups[0].target, "sip:default_user@127.0.0.1:5062");
    EXPECT_EQ(hangups[0].cseq, 8u) << "above the peer's INVITE";

    char text[2000];
    // write_local_bye renders the dialog as text, using 7013 as the Via port, and returns its
    // length. The length must be positive before the text is parsed.
    const int length = write_local_bye(hangups[0], 7013, text, sizeof text);
    ASSERT_GT(length, 0);
    sip::packet bye(text, static_cast<std::uint64_t>(length), true);
    EXPECT_EQ(bye.method(), "bye");
    EXPECT_EQ(bye.uri(), "sip:default_user@127.0.0.1:5062");
    EXPECT_EQ(bye.header("from"), "<sip:caller@127.0.0.1>;tag=1");
    EXPECT_EQ(bye.header("to"), "<sip:callee@127.0.0.1>;tag=2");
    EXPECT_EQ(bye.header("cseq"), "8 BYE");
    EXPECT_EQ(bye.header("call-id"), "call-1");
    // rfind at position 0 checks that Via starts with this prefix.
    EXPECT_EQ(bye.header("via").rfind("SIP/2.0/UDP 127.0.0.1:7013;branch=noforward", 0), 0u) << bye.header("via");
}

TEST_F(DeadPeer, CallerSideEndsTheCallWithThePeersTagFromIts200)
{
    // Here our agent calls the peer with CSeq 3, its own tag "mine" and its own Contact.
    agent_sends(with_body("INVITE sip:" + peer.hex() + "@127.0.0.1:7013 SIP/2.0\r\nVia: SIP/2.0/UDP "
                          "127.0.0.1:5062;branch=z9a\r\nFrom: <sip:default_user@127.0.0.1>;tag=mine\r\nTo: <sip:" +
                              peer.hex() + "@127.0.0.1>\r\nCall-ID: out-1\r\nCSeq: 3 INVITE\r\n"
                                           "Contact: <sip:default_user@127.0.0.1:5062>\r\n",
                          audio_sdp(agent_rtp.port())));
    ASSERT_EQ(manager.current_call_id(), "out-1");
    // The peer opens its tunnel to agent_rtp on id 300 before its 200 arrives.
    peer_event(300, handshake("out-1", agent_rtp.port()), peer);
    const std::string ok = with_body("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9a\r\n"
                                     "From: <sip:" + me.hex() + "@127.0.0.1>;tag=mine\r\nTo: <sip:" + peer.hex() +
                                         "@127.0.0.1>;tag=theirs\r\nCall-ID: out-1\r\nCSeq: 3 INVITE\r\n"
                                         "x-device-id: 2a\r\n",
                                     audio_sdp(6000));
    // The peer's 200 adds tag "theirs" to To. It is held until both outgoing tunnels connect.
    ASSERT_EQ(peer_sends(ok, peer), action::hold);
    // Tunnel 100 is marked first so that the call for 101 reports the set complete.
    manager.tunnel_connected(100);
    ASSERT_TRUE(manager.tunnel_connected(101));
    manager.take_held_packet();
    peer_event(100, "tunnel d1:r2:oke", peer);
    peer_event(101, "tunnel d1:r2:oke", peer);

    // No media arrives after the answer. At 29 s the call stays; at 30 s it ends with a hangup
    // whose remote is the peer's To with its tag and whose local is the agent's From.
    clock.advance(29);
    manager.tick();
    EXPECT_TRUE(hangups.empty());
    clock.advance(1);
    manager.tick();
    EXPECT_TRUE(manager.current_call_id().empty());
    ASSERT_EQ(hangups.size(), 1u);
    EXPECT_EQ(hangups[0].remote, "<sip:" + peer.hex() + "@127.0.0.1>;tag=theirs");
    EXPECT_EQ(hangups[0].local, "<sip:default_user@127.0.0.1>;tag=mine");
    EXPECT_EQ(hangups[0].target, "sip:default_user@127.0.0.1:5062");
    // This side's hangup carries CSeq 1, not a value based on the agent's CSeq 3.
    EXPECT_EQ(hangups[0].cseq, 1u);
}

TEST_F(DeadPeer, NewCallFromThePeerOfAQuietCallRingsAndEndsTheEarlierOne)
{
    answered_call();
    peer_event(200, "rtp from the peer", peer);
    // Kept so the same bytes can be sent twice, refused the first time and taken the second.
    const std::string again = invite("call-2", me.hex(), audio_sdp(4100));
    // While media came a moment ago the call lives; a stranger or an offer without media is busy whatever the quiet.
    clock.advance(1);
    // One second after the peer's media the call counts as alive, so the peer's new call gets
    // busy.
    EXPECT_EQ(peer_sends(again, peer), action::busy);
    clock.advance(5);
    // After 6 s of quiet, a stranger's offer and the peer's offer without SDP are still busy, and
    // call-1 stays.
    EXPECT_EQ(peer_sends(invite("call-2", me.hex(), audio_sdp(4100)), stranger), action::busy);
    EXPECT_EQ(peer_sends(invite("call-2", me.hex(), "", false), peer), action::busy);
    EXPECT_EQ(manager.current_call_id(), "call-1");
    EXPECT_TRUE(hangups.empty());

    // The peer came back and calls again: its earlier call is gone from its side.
    EXPECT_EQ(peer_sends(again, peer), action::hold);
    // The same offer from the peer after 6 quiet seconds ends call-1, reports its hangup and
    // becomes current. The threshold for this lies above 1 s and at most 6 s of quiet.
    EXPECT_EQ(manager.current_call_id(), "call-2");
    ASSERT_EQ(hangups.size(), 1u);
    EXPECT_EQ(hangups[0].call_id, "call-1");
    EXPECT_EQ(manager.incoming_tunnel_count(), 0u) << "the earlier call's tunnels are closed";
}

// An RTCP report as an agent sends it every few seconds: version 2, packet type 201 (RR).
const std::string rtcp_report("\x80\xc9\x00\x01\x00\x00\x00\x2a", 8);

TEST_F(DeadPeer, RtcpAloneDoesNotKeepAnAnsweredCall)
{
    answered_call();
    const auto failures = counter(CallFailures);
    // The audio's tunnel is broken; the peer's RTCP still arrives every five seconds.
    for (int i = 1; i <= 29; ++i) {
        // The peer's RTCP arrives on seconds 5, 10 and so on up to 25, and again at 30. None of it
        // resets the silence, so 30 s after the answer the call ends.
        if (i % 5 == 0) peer_event(200, rtcp_report, peer);
        clock.advance(1);
        manager.tick();
    }
    EXPECT_EQ(manager.current_call_id(), "call-1");
    peer_event(200, rtcp_report, peer);
    clock.advance(1);
    manager.tick();
    EXPECT_TRUE(manager.current_call_id().empty()) << "30 s without audio end the call";
    EXPECT_EQ(counter(CallFailures), failures + 1);
    EXPECT_EQ(hangups.size(), 1u);
}

// A drop of the link breaks the call's connections: the peer's datagrams are too far ahead when
// the link returns, or the peer answers ours with a RESET. The call goes on over new ones.
TEST_F(DeadPeer, TunnelsWhoseConnectionsBreakDuringTheCallAreOpenedAgain)
{
    answered_call();
    peer_event(200, "rtp before the drop", peer);
    ASSERT_TRUE(tavlo::test::wait_until([&] { return heard_by_agent() == 1; }));
    // This is the source port the agent heard the peer's tunnel from. After the peer's tunnel is
    // replaced below, the agent must hear it from this same port.
    const udp_endpoint tunnel_source = agent_rtp.senders[0];
    const std::uint16_t rtp_port = manager.tunnel_port_for(4000), rtcp_port = manager.tunnel_port_for(4001);
    const boost::system::error_code reset(ECONNRESET, boost::system::system_category());

    struct Case {
        const char* name;
        int error;
    };
    // A reset and a refused handshake on a live call's tunnel both lead to a new connection for
    // the same agent port.
    const Case cases[] = {{"reset", ECONNRESET}, {"handshake failed", ECONNREFUSED}};
    unsigned broken = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t connects = connections.purposes.size();
        const boost::system::error_code error(c.error, boost::system::system_category());
        // Breaks the current RTP tunnel: first 100, then the connection made in the previous case.
        manager.on_tunnel_packet(error, nullptr, 0, broken, peer.key(), source);
        ASSERT_EQ(connections.purposes.size(), connects + 1) << "a new connection for the tunnel";
        // The fake connect returns next_id++, so the newest id is next_id - 1.
        const unsigned fresh = connections.next_id - 1;
        EXPECT_EQ(connections.purposes.back(), rtp_tunnel_manager::tunnel_purpose);
        EXPECT_EQ(connections.sent_to(fresh), (std::vector<std::string>{handshake("call-1", 4000)}));
        EXPECT_EQ(manager.current_call_id(), "call-1");
        EXPECT_EQ(manager.tunnel_port_for(4000), rtp_port) << "the agent keeps sending where it did";
        EXPECT_EQ(manager.tunnel_port_for(4001), rtcp_port);

        // Audio waits for the connection rather than piling up behind its handshake.
        agent_rtp.send_to(rtp_port, "while connecting");
        // Polls once. The datagram sent while connecting must not follow the handshake on the
        // fresh connection.
        io.poll();
        EXPECT_EQ(connections.sent_to(fresh).size(), 1u);
        // The fresh tunnel carries audio only after it connects and the peer answers "ok".
        manager.tunnel_connected(fresh);
        peer_event(fresh, "tunnel d1:r2:oke", peer);
        agent_rtp.send_to(rtp_port, "after the drop");
        ASSERT_TRUE(tavlo::test::wait_until([&] {
            io.poll();
            return connections.sent_to(fresh).size() == 2;
        }));
        EXPECT_EQ(connections.sent_to(fresh)[1], "after the drop");
        broken = fresh;
    }

    // Broken while our own network is still down: the tunnel waits for it, port and all.
    connections.network_down = true;
    // With network_down set, connect throws. The manager keeps the tunnel port for 4000 and
    // retries on a later tick.
    const std::size_t connects = connections.purposes.size();
    manager.on_tunnel_packet(reset, nullptr, 0, broken, peer.key(), source);
    EXPECT_EQ(manager.tunnel_port_for(4000), rtp_port);
    connections.network_down = false;
    clock.advance(1);
    // Once the network is back, one tick makes the connect and sends the handshake for 4000.
    manager.tick();
    ASSERT_EQ(connections.purposes.size(), connects + 1) << "opened again at the next tick";
    EXPECT_EQ(connections.sent_to(connections.next_id - 1), (std::vector<std::string>{handshake("call-1", 4000)}));
    EXPECT_EQ(manager.current_call_id(), "call-1");

    // The peer's tunnel to our agent broke too; the one it opens instead plays to our agent from
    // the same port, the only one our agent takes audio from.
    manager.on_tunnel_packet(reset, nullptr, 0, 200, peer.key(), source);
    // The peer opens a replacement incoming tunnel on id 201 for the agent's RTP port, and it is
    // accepted.
    peer_event(201, handshake("call-1", agent_rtp.port()), peer);
    EXPECT_EQ(connections.sent_to(201), (std::vector<std::string>{"tunnel d1:r2:oke"}));
    EXPECT_EQ(manager.incoming_tunnel_count(), 1u);
    peer_event(201, "rtp after the drop", peer);
    ASSERT_TRUE(tavlo::test::wait_until([&] { return heard_by_agent() == 2; }));
    EXPECT_EQ(agent_rtp.received[1], "rtp after the drop");
    // The source must match the one seen before the drop.
    EXPECT_EQ(agent_rtp.senders[1], tunnel_source);
    EXPECT_TRUE(hangups.empty());
}

// Bob's side of Alice's call while his agent rings: her core is asked now and then whether it
// still has the call, and the call ends at his agent as though she had cancelled it once it has
// no answer, or when her core shows it lost the call.
TEST_F(DeadPeer, CallRingingHereEndsWithACancelInTheCallersNameOnceTheCallerIsGone)
{
    // Kept so the CANCEL and ACK can be compared with it field by field.
    const std::string call = invite("call-1", me.hex(), audio_sdp(4000));
    const auto ring = [&] {
        requests.clear();
        ASSERT_EQ(peer_sends(call, peer), action::hold);
        // Marks both tunnels of the newest call connected: next_id - 2 for RTP and next_id - 1 for
        // RTCP.
        manager.tunnel_connected(connections.next_id - 2);
        ASSERT_TRUE(manager.tunnel_connected(connections.next_id - 1));
        // ASSERT inside a lambda only returns from the lambda, so each call to ring() is wrapped
        // in ASSERT_NO_FATAL_FAILURE to stop the test.
        ASSERT_EQ(manager.take_held_packet().bytes.substr(0, 7), "INVITE ");
        peer_event(connections.next_id - 2, "tunnel d1:r2:oke", peer);
        peer_event(connections.next_id - 1, "tunnel d1:r2:oke", peer);
    };

    ASSERT_NO_FATAL_FAILURE(ring());
    const unsigned rtp = connections.next_id - 2;
    // Alice's core answers every question for a minute, longer than anyone lets a call ring.
    for (int i = 0; i < 60; ++i) {
        // Each tick may ask again on the RTP tunnel by resending the handshake. Once more than one
        // send exists, the peer answers "ok" every second.
        clock.advance(1);
        manager.tick();
        if (connections.sent_to(rtp).size() > 1) peer_event(rtp, "tunnel d1:r2:oke", peer);
    }
    EXPECT_EQ(manager.current_call_id(), "call-1");
    EXPECT_TRUE(requests.empty());
    // Over 60 s, at least 25 handshakes mean a question about every two seconds, and the last
    // thing sent is the handshake itself.
    EXPECT_GE(connections.sent_to(rtp).size(), 25u) << "asked every two seconds";
    EXPECT_EQ(connections.sent_to(rtp).back(), handshake("call-1", 4000));

    // Then her program is gone: nothing comes back.
    const auto failures = counter(CallFailures);
    // Nine seconds pass with no answer and no CANCEL yet. The tenth ends the call, counts one
    // failure and sends one CANCEL. There is no hangup, since the agent never answered.
    for (int i = 0; i < 9; ++i) {
        clock.advance(1);
        manager.tick();
    }
    EXPECT_TRUE(requests.empty()) << "9 s without an answer";
    clock.advance(1);
    manager.tick();
    EXPECT_TRUE(manager.current_call_id().empty()) << "10 s without one";
    EXPECT_EQ(counter(CallFailures), failures + 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(hangups.empty());
    // Her INVITE's transaction and dialog, so that the agent's INVITE server transaction takes it.
    sip::packet cancel(requests[0].data(), requests[0].size(), true);
    // The CANCEL must copy the INVITE's Request-URI, Via, From and To, and keep its CSeq number 1
    // with method CANCEL.
    sip::packet original(call.data(), call.size(), true);
    EXPECT_EQ(cancel.method(), "cancel");
    EXPECT_EQ(cancel.uri(), original.uri());
    EXPECT_EQ(cancel.header("via"), original.header("via"));
    EXPECT_EQ(cancel.header("from"), original.header("from"));
    EXPECT_EQ(cancel.header("to"), original.header("to"));
    EXPECT_EQ(cancel.header("call-id"), "call-1");
    EXPECT_EQ(cancel.header("cseq"), "1 CANCEL");
    EXPECT_EQ(cancel.header("content-length"), "0");
    // Her agent cannot take our agent's answers; her core's part is played here: the 487 (each
    // copy of it) is acknowledged in her name, and nothing of the call goes on towards her.
    struct agent_packet {
        // text is an agent response towards the gone caller. acknowledged says whether the manager
        // must answer it with an ACK in the caller's name.
        std::string text;
        bool acknowledged;
    };
    // The 200 to the CANCEL needs no ACK. Each 487 to the INVITE, including the repeated copy,
    // gets one.
    for (const agent_packet& p : {agent_packet{response("200 OK", "call-1", "", "1 CANCEL"), false},
                                  agent_packet{response("487 Request Terminated", "call-1"), true},
                                  agent_packet{response("487 Request Terminated", "call-1"), true}}) {
        requests.clear();
        sip::packet answer(p.text.data(), p.text.size(), true);
        manager.outgoing_sip(answer);
        // for_gone_caller tells the code calling outgoing_sip that this packet belongs to the
        // ended call and goes no further.
        EXPECT_TRUE(manager.for_gone_caller(answer)) << p.text;
        ASSERT_EQ(requests.size(), p.acknowledged ? 1u : 0u) << p.text;
        if (!p.acknowledged) continue;
        sip::packet ack(requests[0].data(), requests[0].size(), true);
        EXPECT_EQ(ack.method(), "ack");
        EXPECT_EQ(ack.uri(), original.uri());
        EXPECT_EQ(ack.header("via"), original.header("via")) << "her INVITE's transaction";
        // The ACK's To header adds the agent's tag 2 taken from its 487.
        EXPECT_EQ(ack.header("to"), original.header("to") + ";tag=2") << "with our agent's tag";
        EXPECT_EQ(ack.header("cseq"), "1 ACK");
    }
    const std::string other = response("487 Request Terminated", "call-2");
    // A response for call-2 is not claimed by the ended call.
    sip::packet other_call(other.data(), other.size(), true);
    EXPECT_FALSE(manager.for_gone_caller(other_call)) << "another call's packets go on";

    // Her core restarted and answers the question with a RESET: the CANCEL goes at once.
    ASSERT_NO_FATAL_FAILURE(ring());
    const boost::system::error_code reset(ECONNRESET, boost::system::system_category());
    // A reset on the newest ring's second tunnel ends the ringing call at once with exactly one
    // CANCEL.
    manager.on_tunnel_packet(reset, nullptr, 0, connections.next_id - 1, peer.key(), source);
    EXPECT_TRUE(manager.current_call_id().empty());
    EXPECT_EQ(requests.size(), 1u);

    // Once our agent answered, the silence of the call decides, not the ringing's.
    ASSERT_NO_FATAL_FAILURE(ring());
    // After the agent answers, 20 s pass with no media and no answers to questions. The call stays
    // and no CANCEL goes out, because only the 30 s media silence applies now.
    agent_sends(agent_answer("call-1", agent_rtp.port(), agent_rtcp.port()));
    for (int i = 0; i < 20; ++i) {
        clock.advance(1);
        manager.tick();
    }
    EXPECT_EQ(manager.current_call_id(), "call-1");
    EXPECT_TRUE(requests.empty());
}

TEST_F(TunnelManager, CallTimeCountsWholeSecondsFromTheAnswer)
{
    for (double seconds : {0.5, 61.9}) {
        // The duration counts whole seconds, truncated: 0.5 s adds 0 and 61.9 s adds 61. Each
        // round's BYE ends the call, so the next round's take_call starts idle.
        take_call();
        agent_sends(response("200 OK", "call-1", audio_sdp(8000)));
        const auto before = counter(TotalCallDuration);
        clock.advance(seconds);
        agent_sends(request("BYE", "call-1"));
        EXPECT_EQ(counter(TotalCallDuration) - before, static_cast<std::int64_t>(seconds)) << seconds;
    }
}

TEST_F(CallerSide, UnansweredOutgoingCallIsForgotten)
{
    place_call();
    // With no 200, the call remains at 30 s and is gone at 70 s, so the limit lies between those
    // two.
    clock.advance(30);
    manager.tick();
    EXPECT_EQ(manager.current_call_id(), "call-1");
    clock.advance(40);
    manager.tick();
    EXPECT_TRUE(manager.current_call_id().empty());
}

TEST_F(TunnelManager, NothingIsForwardedAfterCloseAll)
{
    take_call();
    // After close_all, neither the "ok" nor 10 s of ticks produce sends. The two recorded sends
    // are the first handshakes.
    manager.close_all();
    peer_event(100, "tunnel d1:r2:oke", peer);
    clock.advance(10);
    manager.tick();
    EXPECT_EQ(connections.sends.size(), 2u);
}

// ---- two cores joined by real connection managers on loopback

struct core_side {
    // Each core owns a real loopback socket that feeds a connection_manager through a
    // socket_wrapper, plus a tunnel manager on top of that connection manager.
    core_side(boost::asio::io_service& io, unsigned char seed) : keys(seed), external(std::make_shared<udp_socket>(io))
    {
        boost::system::error_code error;
        external->bind_and_receive(
            [this](char* data, unsigned long length, const udp_endpoint& from) {
                chat_endpoint route;
                // Every datagram is passed on as arriving over fixed route slot 0 from its sender.
                route.flags = chat_endpoint::fixed_bit(0);
                route.fixed[0] = from;
                connections->process_packet(data, length, route);
            },
            udp_endpoint(loopback, 0), error);
        EXPECT_FALSE(error);
        wrapper = std::make_unique<socket_wrapper>(external.get());
        connections = std::make_unique<connection_manager>(wrapper.get(), keys.public_bytes.data(),
                                                           keys.secret_bytes.data(), nullptr);
        tunnels = std::make_unique<rtp_tunnel_manager>(io, *connections);
        // Handles every connection event. A no-error event with no data goes to tunnel_connected;
        // if that completes the set, the held packet is moved into delivered. Every event then
        // goes to on_tunnel_packet.
        connections->handlers.push_back([this](const boost::system::error_code& e, const char* data, int length,
                                               unsigned id, const public_key_t& peer, const chat_endpoint& route) {
            // The handler can still run after the destructor has reset tunnels.
            if (!tunnels) return;
            if (!e && length == 0 && tunnels->tunnel_connected(id) && tunnels->has_held_packet())
                delivered.push_back(tunnels->take_held_packet().bytes);
            tunnels->on_tunnel_packet(e, data, length, id, peer, route);
        });
    }
    ~core_side()
    {
        // The manager is destroyed before the socket stops, and the handler then finds tunnels
        // empty.
        tunnels.reset();
        external->shutdown();
    }
    // The route by which the peer reaches this core: its socket's real loopback endpoint in slot
    // 0.
    chat_endpoint route() const
    {
        chat_endpoint r;
        r.fixed[0] = external->local_endpoint();
        return r;
    }
    // What the communicator does with a peer's packet: deliver, hold or answer busy.
    action receive(const std::string& text, core_side& from)
    {
        // Uses SIP connection id 1. Only a delivered packet is appended here; a held one reaches
        // delivered through the connection handler.
        sip::packet p(text.data(), text.size(), true);
        std::array<char, rtp_tunnel_manager::sip_buffer_size> out{};
        const action a = tunnels->incoming_sip(p, contact, out.data(), static_cast<int>(out.size()), 1,
                                               from.keys.key(), from.route());
        if (a == action::deliver) delivered.emplace_back(p.data(), p.size());
        return a;
    }
    void agent_sends(const std::string& text)
    {
        sip::packet p(text.data(), text.size(), true);
        tunnels->outgoing_sip(p);
    }
    // The media port the agent was told to send to, from the last delivered SDP.
    std::uint16_t offered_port(int section_line) const
    {
        // Reads the last delivered packet. section_line 0 gives the first number after "m=audio ",
        // the RTP port. Section_line 1 moves on to the first "a=rtcp:" after it, so "a=rtcp:5123
        // IN IP4 ..." gives 5123.
        sip::packet p(delivered.back().data(), delivered.back().size(), false);
        const std::string sdp(p.body().view());
        std::size_t at = sdp.find("m=audio ");
        for (int i = 0; i < section_line; ++i) at = sdp.find("a=rtcp:", at);
        at = sdp.find_first_of("0123456789", at);
        return static_cast<std::uint16_t>(std::stoi(sdp.substr(at)));
    }

    key_pair keys;
    std::shared_ptr<udp_socket> external;
    std::unique_ptr<socket_wrapper> wrapper;
    std::unique_ptr<connection_manager> connections;
    std::unique_ptr<rtp_tunnel_manager> tunnels;
    subscription contact;
    std::vector<std::string> delivered;
};

class TwoCores : public ::testing::Test {
protected:
    // Each attempt polls io and ticks both connection managers, so handshakes, retries and
    // connects progress without sleeping.
    bool run_until(const std::function<bool()>& done)
    {
        return tavlo::test::wait_until([&] {
            io.poll();
            alice.connections->tick();
            bob.connections->tick();
            return done();
        });
    }

    // Alice's agent calls Bob's; both agents send media from the ports they offer.
    void set_up_call(const std::string& call_id)
    {
        // The same INVITE text goes to alice's manager as leaving and to bob's as arriving, as the
        // communicators between them would carry it.
        alice.agent_sends(invite(call_id, bob.keys.hex(), audio_sdp(alice_rtp.port())));
        ASSERT_EQ(bob.receive(invite(call_id, bob.keys.hex(), audio_sdp(alice_rtp.port())), alice), action::hold);
        ASSERT_TRUE(run_until([&] { return !bob.delivered.empty(); })) << "the INVITE was never released";
        // alice counts two incoming tunnels once bob's RTP and RTCP handshakes are accepted.
        ASSERT_TRUE(run_until([&] { return alice.tunnels->incoming_tunnel_count() == 2; }));

        const std::string ok = response("200 OK", call_id, audio_sdp(bob_rtp.port()));
        bob.agent_sends(ok);
        // The 200 takes the same path in the other direction and is held until alice's tunnels to
        // bob connect.
        ASSERT_EQ(alice.receive(ok, bob), action::hold);
        ASSERT_TRUE(run_until([&] { return !alice.delivered.empty(); })) << "the 200 was never released";
        ASSERT_TRUE(run_until([&] { return bob.tunnels->incoming_tunnel_count() == 2; }));
    }

    boost::asio::io_service io;
    core_side alice{io, 11};
    core_side bob{io, 12};
    agent_socket alice_rtp{io};
    agent_socket alice_rtcp{io};
    agent_socket bob_rtp{io};
    agent_socket bob_rtcp{io};
};

TEST_F(TwoCores, MediaFlowsBothWaysThroughTheTunnelsAndByeClosesThem)
{
    // The agents' sockets have whatever ports the system gave them, so RTCP is named explicitly.
    const std::string alice_sdp =
        audio_sdp(alice_rtp.port(), ("a=rtcp:" + std::to_string(alice_rtcp.port()) + " IN IP4 127.0.0.1\r\n").c_str());
    // The two SDPs use the sockets' real ports, so each offered_port value can be checked against
    // a real socket.
    const std::string bob_sdp =
        audio_sdp(bob_rtp.port(), ("a=rtcp:" + std::to_string(bob_rtcp.port()) + " IN IP4 127.0.0.1\r\n").c_str());
    // RtpTx is read here so that only this call's traffic is compared.
    const auto rtp_tx = counter(RtpTx);

    const std::string call = invite("call-a", bob.keys.hex(), alice_sdp);
    alice.agent_sends(call);
    // Bob holds the INVITE until his tunnels to alice connect, so nothing is delivered yet.
    ASSERT_EQ(bob.receive(call, alice), action::hold);
    EXPECT_TRUE(bob.delivered.empty());
    ASSERT_TRUE(run_until([&] { return !bob.delivered.empty(); })) << "the INVITE was never released";
    ASSERT_TRUE(run_until([&] { return alice.tunnels->incoming_tunnel_count() == 2; }));

    const std::string ok = response("200 OK", "call-a", bob_sdp);
    bob.agent_sends(ok);
    ASSERT_EQ(alice.receive(ok, bob), action::hold);
    ASSERT_TRUE(run_until([&] { return !alice.delivered.empty(); })) << "the 200 was never released";
    ASSERT_TRUE(run_until([&] { return bob.tunnels->incoming_tunnel_count() == 2; }));

    // Each agent sends RTP and RTCP where its SDP told it to.
    const std::uint16_t bob_to_alice_rtp = bob.offered_port(0), bob_to_alice_rtcp = bob.offered_port(1);
    // Each agent sends to the tunnel ports named in the SDP delivered to it. Bob's delivered
    // INVITE gives the ports bob's agent uses towards alice.
    const std::uint16_t alice_to_bob_rtp = alice.offered_port(0), alice_to_bob_rtcp = alice.offered_port(1);
    alice_rtp.send_to(alice_to_bob_rtp, "rtp a->b");
    alice_rtcp.send_to(alice_to_bob_rtcp, "rtcp a->b");
    bob_rtp.send_to(bob_to_alice_rtp, "rtp b->a");
    bob_rtcp.send_to(bob_to_alice_rtcp, "rtcp b->a");
    ASSERT_TRUE(run_until([&] {
        return !bob_rtp.received.empty() && !bob_rtcp.received.empty() && !alice_rtp.received.empty() &&
               !alice_rtcp.received.empty();
    }));
    EXPECT_EQ(bob_rtp.received[0], "rtp a->b");
    EXPECT_EQ(bob_rtcp.received[0], "rtcp a->b");
    EXPECT_EQ(alice_rtp.received[0], "rtp b->a");
    EXPECT_EQ(alice_rtcp.received[0], "rtcp b->a");
    EXPECT_GE(counter(RtpTx) - rtp_tx, 4 * 28);

    const std::string bye = request("BYE", "call-a");
    // The BYE passes out through alice's manager and into bob's. Each one ends the call and closes
    // all its tunnels.
    alice.agent_sends(bye);
    EXPECT_EQ(bob.receive(bye, alice), action::deliver);
    for (core_side* side : {&alice, &bob}) {
        EXPECT_TRUE(side->tunnels->current_call_id().empty());
        EXPECT_EQ(side->tunnels->outgoing_tunnel_count() + side->tunnels->incoming_tunnel_count(), 0u);
    }
    // Media sent after the end goes nowhere.
    alice_rtp.send_to(alice_to_bob_rtp, "late");
    // The late datagram is dropped, so bob's agent still holds a single datagram.
    io.poll();
    EXPECT_EQ(bob_rtp.received.size(), 1u);
}

TEST_F(TwoCores, BusyDuringACallAndANewCallAfterAFailedOne)
{
    set_up_call("call-1");
    // A third core with its own key calls bob while he is busy.
    core_side carol(io, 13);
    const std::string second = invite("call-2", bob.keys.hex(), audio_sdp(5555));
    EXPECT_EQ(bob.receive(second, carol), action::busy);
    EXPECT_EQ(bob.tunnels->current_call_id(), "call-1");

    // Bob's agent ends the call with 603: both cores close it and forget its Call-ID.
    const std::string decline = response("603 Decline", "call-1");
    // The 603 ends bob's call as it leaves his agent and ends alice's call as it arrives at her
    // manager.
    bob.agent_sends(decline);
    EXPECT_EQ(alice.receive(decline, bob), action::deliver);
    EXPECT_TRUE(alice.tunnels->current_call_id().empty());
    EXPECT_TRUE(bob.tunnels->current_call_id().empty());

    bob.delivered.clear();
    // The same INVITE from carol is now held, and call-2 becomes current.
    EXPECT_EQ(bob.receive(second, carol), action::hold);
    EXPECT_EQ(bob.tunnels->current_call_id(), "call-2");
}

}  // namespace
