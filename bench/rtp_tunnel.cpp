// RTP through one call tunnel: two cores on loopback with real connection managers, a call
// set up through their tunnel managers, and one agent's RTP socket sending 172-byte packets
// (20 ms of G.711) to its tunnel socket until the other agent receives them. "direct" sends
// the same packets from agent to agent without the tunnel, for the floor the tunnel adds to.
// Every forwarded packet also writes a log line; run with 2>/dev/null.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <boost/asio/io_service.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/communicator/rtp_tunnel_manager.h"
#include "core/communicator/sip_packet.h"
#include "core/communicator/subscriptions.h"
#include "core/foundation/hex.h"
#include "core/transport/connection_manager.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/udp_socket.h"

namespace {

using udp_endpoint = boost::asio::ip::udp::endpoint;
using clock_type = std::chrono::steady_clock;

const boost::asio::ip::address loopback = boost::asio::ip::address_v4::loopback();
constexpr std::size_t rtp_size = 172;

// Stands in for one agent's RTP or RTCP port: bound to a free loopback port, it only counts
// arrivals, which the benchmarks poll to see packets land.
struct media_socket {
    explicit media_socket(boost::asio::io_service& io) : socket(std::make_shared<udp_socket>(io))
    {
        boost::system::error_code error;
        socket->bind_and_receive([this](char*, unsigned long, const udp_endpoint&) { ++received; },
                                 udp_endpoint(loopback, 0), error);
        if (error) throw std::runtime_error("bind");
    }
    // Shuts the socket down, since its receive callback writes to this object's counter.
    ~media_socket() { socket->shutdown(); }
    std::uint16_t port() const { return socket->local_endpoint().port(); }
    void send(std::uint16_t to, const char* data, std::size_t length)
    {
        boost::system::error_code error;
        socket->send_to(data, length, udp_endpoint(loopback, to), error);
    }

    std::shared_ptr<udp_socket> socket;
    std::size_t received = 0;
};

// Build order matters: the wrapper needs the bound external socket, the connection manager needs
// the wrapper and key pair, and the tunnel manager needs the connection manager.
struct core {
    core(boost::asio::io_service& io, unsigned char seed) : external(std::make_shared<udp_socket>(io))
    {
        unsigned char bytes[crypto_box_SEEDBYTES];
        // A seed filled with one byte gives crypto_box_seed_keypair a fixed key pair, so cores
        // built with 21 and 22 always get the same two distinct keys.
        std::memset(bytes, seed, sizeof bytes);
        crypto_box_seed_keypair(public_bytes, secret_bytes, bytes);
        boost::system::error_code error;
        external->bind_and_receive(
            [this](char* data, unsigned long length, const udp_endpoint& from) {
                chat_endpoint route;
                // Each arriving datagram is handed on with a route whose fixed slot 0 is flagged
                // and holds the sender's address.
                route.flags = chat_endpoint::fixed_bit(0);
                route.fixed[0] = from;
                connections->process_packet(data, length, route);
            },
            udp_endpoint(loopback, 0), error);
        if (error) throw std::runtime_error("bind");
        wrapper = std::make_unique<socket_wrapper>(external.get());
        connections = std::make_unique<connection_manager>(wrapper.get(), public_bytes, secret_bytes, nullptr);
        tunnels = std::make_unique<rtp_tunnel_manager>(io, *connections);
        // Every connection event goes to the tunnel manager; for an error-free, zero-length event
        // on a tunnel the manager reports connected, the held packet's bytes are copied into held
        // first, and call_bed waits on that.
        connections->handlers.push_back([this](const boost::system::error_code& e, const char* data, int length,
                                               unsigned id, const public_key_t& peer, const chat_endpoint& route) {
            // tunnels is reset first in the destructor, so an event arriving during teardown is
            // dropped here.
            if (!tunnels) return;
            if (!e && length == 0 && tunnels->tunnel_connected(id)) held = tunnels->take_held_packet().bytes;
            tunnels->on_tunnel_packet(e, data, length, id, peer, route);
        });
    }
    ~core()
    {
        tunnels.reset();
        external->shutdown();
    }
    public_key_t key() const { return public_key_t::from_bytes(public_bytes); }
    chat_endpoint route() const
    {
        chat_endpoint r;
        r.fixed[0] = external->local_endpoint();
        return r;
    }
    void agent_sends(const std::string& text)
    {
        sip::packet p(text.data(), text.size(), true);
        tunnels->outgoing_sip(p);
    }
    // Feeds SIP to this core as if it came over the network from the given core, with that core's
    // key and route; the reply written into out is not used.
    void peer_sends(const std::string& text, core& from)
    {
        sip::packet p(text.data(), text.size(), true);
        std::array<char, rtp_tunnel_manager::sip_buffer_size> out{};
        tunnels->incoming_sip(p, contact, out.data(), static_cast<int>(out.size()), 1, from.key(), from.route());
    }

    unsigned char public_bytes[32];
    unsigned char secret_bytes[32];
    std::shared_ptr<udp_socket> external;
    std::unique_ptr<socket_wrapper> wrapper;
    std::unique_ptr<connection_manager> connections;
    std::unique_ptr<rtp_tunnel_manager> tunnels;
    subscription contact;
    std::string held;
};

// Builds a SIP message from a start line, minimal headers and an SDP body that advertises the RTP
// port on its m= line and the RTCP port on a=rtcp; Content-Length is the body's byte count.
std::string sdp_message(const std::string& start, const std::string& call_id, std::uint16_t rtp, std::uint16_t rtcp)
{
    const std::string body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=b\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                             std::to_string(rtp) + " RTP/AVP 0\r\na=rtcp:" + std::to_string(rtcp) +
                             " IN IP4 127.0.0.1\r\n";
    return start + "\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9\r\nCall-ID: " + call_id +
           "\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Two cores with one call between agents A and B; a_to_b is the tunnel socket A sends RTP to.
struct call_bed {
    // Each direction takes two steps: the sending agent emits the SIP, then the other core takes
    // it as from the network. Set-up waits until the receiver has a held packet and the sender has
    // two incoming tunnels, first for the INVITE and then for the 200 OK.
    call_bed()
    {
        const std::string call_id = "bench-call";
        // The INVITE's request URI carries B's public key as 64 hex characters.
        const std::string invite = sdp_message("INVITE sip:" + hex_encode(b.public_bytes, 32) + "@127.0.0.1 SIP/2.0",
                                               call_id, a_rtp.port(), a_rtcp.port());
        a.agent_sends(invite);
        b.peer_sends(invite, a);
        run_until([&] { return !b.held.empty() && a.tunnels->incoming_tunnel_count() == 2; });
        const std::string ok = sdp_message("SIP/2.0 200 OK", call_id, b_rtp.port(), b_rtcp.port());
        b.agent_sends(ok);
        a.peer_sends(ok, b);
        run_until([&] { return !a.held.empty() && b.tunnels->incoming_tunnel_count() == 2; });
        // A zero port means the tunnel manager has no tunnel toward B's RTP port, so the bed
        // throws rather than send into nothing.
        a_to_b = a.tunnels->tunnel_port_for(b_rtp.port());
        if (a_to_b == 0) throw std::runtime_error("no tunnel");
    }

    // Drives both cores by polling io and ticking each connection manager until done holds,
    // throwing after ten seconds.
    void run_until(const std::function<bool()>& done)
    {
        const auto deadline = clock_type::now() + std::chrono::seconds(10);
        while (!done()) {
            if (clock_type::now() > deadline) throw std::runtime_error("call set-up timed out");
            io.poll();
            a.connections->tick();
            b.connections->tick();
        }
    }

    // Declared first, so io is built before, and destroyed after, the cores and sockets that use
    // it.
    boost::asio::io_service io;
    core a{io, 21};
    core b{io, 22};
    media_socket a_rtp{io}, a_rtcp{io}, b_rtp{io}, b_rtcp{io};
    std::uint16_t a_to_b = 0;
};

// Sends a batch, then polls until the other agent has all of it.
void throughput(benchmark::State& state, bool tunnel)
{
    // Each benchmark run builds a fresh bed, so call set-up stays outside the timed loop.
    call_bed bed;
    const std::size_t batch = static_cast<std::size_t>(state.range(0));
    std::array<char, rtp_size> packet{};
    packet[0] = static_cast<char>(0x80);
    // The tunnel case sends to A's tunnel socket toward B; the direct case sends straight to B's
    // RTP port.
    const std::uint16_t to = tunnel ? bed.a_to_b : bed.b_rtp.port();
    for (auto _ : state) {
        // received keeps growing across iterations, so the target is this batch on top of it.
        const std::size_t target = bed.b_rtp.received + batch;
        for (std::size_t i = 0; i < batch; ++i) bed.a_rtp.send(to, packet.data(), packet.size());
        while (bed.b_rtp.received < target) bed.io.poll();
    }
    // Counting each packet as an item makes the reported rate packets per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

void rtp_tunnel_throughput(benchmark::State& state) { throughput(state, true); }
void rtp_direct_throughput(benchmark::State& state) { throughput(state, false); }

// One packet at a time from send to arrival; median and p99 in microseconds.
void latency(benchmark::State& state, bool tunnel)
{
    call_bed bed;
    std::array<char, rtp_size> packet{};
    packet[0] = static_cast<char>(0x80);
    const std::uint16_t to = tunnel ? bed.a_to_b : bed.b_rtp.port();
    std::vector<double> samples;
    for (auto _ : state) {
        // Only one packet is in flight at a time, so each sample covers one full send-to-arrival
        // trip.
        const std::size_t target = bed.b_rtp.received + 1;
        const auto start = clock_type::now();
        bed.a_rtp.send(to, packet.data(), packet.size());
        while (bed.b_rtp.received < target) bed.io.poll();
        samples.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_us"] = samples[samples.size() / 2];
        // With 20000 samples the p99 index is 19800; min keeps the index in range for small
        // counts, e.g. one sample gives index 0.
        state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
}

void rtp_tunnel_latency(benchmark::State& state) { latency(state, true); }
void rtp_direct_latency(benchmark::State& state) { latency(state, false); }

}  // namespace

// Batches of 1 and 32 packets per timed iteration.
BENCHMARK(rtp_tunnel_throughput)->Arg(1)->Arg(32);
BENCHMARK(rtp_direct_throughput)->Arg(1)->Arg(32);
// A fixed 20000 iterations, so each latency counter rests on 20000 samples.
BENCHMARK(rtp_tunnel_latency)->Iterations(20000);
BENCHMARK(rtp_direct_latency)->Iterations(20000);

BENCHMARK_MAIN();
