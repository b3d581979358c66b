// The RTP tunnel handshake and what follows it on tunnel connections, as the peer of a call
// (or anyone else with a connection to us) could send it. A call is set up first: our agent
// calls the peer, and (by the first byte) the peer's 200 opens our outgoing tunnels. Then
// each step delivers a datagram on one of the connections (optionally behind the handshake
// prefix, so that the handshake reader sees hostile dictionaries), reports a connection up
// or refused, or lets time pass. Media goes to closed ports on loopback; nothing may crash.
#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <boost/asio/io_service.hpp>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <string_view>

#include "core/communicator/rtp_tunnel_manager.h"
#include "core/communicator/sip_packet.h"
#include "core/communicator/subscriptions.h"
#include "core/foundation/hex.h"
#include "core/transport/connection_manager_interface.h"
#include "core/transport/steady_clock_source.h"
#include "fuzz_support.h"
#include "seeded_key_pair.h"

namespace {

using tavlo::fuzz::key_pair;

class manual_clock final : public steady_clock_source {
public:
    std::int64_t now_ns() override { return now; }
    std::int64_t now = 5'000'000'000'000;
};

// Hands out connection ids from 100 and takes every send; nothing leaves the process.
class fake_connections final : public connection_manager_interface {
public:
    const std::uint8_t* public_key() override { return nullptr; }
    const std::uint8_t* secret_key() override { return nullptr; }
    bool send(unsigned id, const void*, std::size_t, const public_key_t&) override { return id != 0; }
    unsigned connect(const chat_endpoint&, const public_key_t&, unsigned char, const chat_endpoint&) override
    {
        return next_id++;
    }
    unsigned reconnect(unsigned id, const chat_endpoint&) override { return id; }
    void close(unsigned) override {}
    chat_endpoint endpoint(unsigned) override { return {}; }
    bool is_established(unsigned) override { return true; }
    std::int64_t age(unsigned, std::int64_t) override { return 0; }
    bool should_replace(unsigned, unsigned) override { return false; }
    std::list<std::string>* queued_payloads(unsigned) override { return nullptr; }

    unsigned next_id = 100;
};

struct keys {
    keys()
    {
        if (sodium_init() < 0) std::abort();
    }
    key_pair me{31}, peer{32}, stranger{33};
};

keys& fixed_keys()
{
    static keys k;
    return k;
}

public_key_t key_of(const key_pair& pair)
{
    return public_key_t::from_bytes(pair.public_key);
}

const std::string call_id = "call-1";

std::string audio_sdp(int rtp_port)
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
           std::to_string(rtp_port) + " RTP/AVP 0\r\n";
}

std::string with_sdp(std::string head, const std::string& body)
{
    return head + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string our_invite()
{
    const std::string callee = hex_encode(fixed_keys().peer.public_key, 32);
    return with_sdp("INVITE sip:" + callee + "@127.0.0.1:7013 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9\r\n"
                    "From: <sip:caller@127.0.0.1>;tag=1\r\nTo: <sip:" + callee + "@127.0.0.1>\r\nCall-ID: " +
                        call_id + "\r\nCSeq: 1 INVITE\r\n",
                    audio_sdp(5000));
}

std::string peer_ok()
{
    return with_sdp("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9\r\nFrom: <sip:caller@127.0.0.1>;tag=1\r\n"
                    "To: <sip:callee@127.0.0.1>;tag=2\r\nCall-ID: " + call_id + "\r\nCSeq: 1 INVITE\r\n",
                    audio_sdp(4000));
}

std::uint8_t front_byte(FuzzedDataProvider& input)
{
    const auto bytes = input.ConsumeBytes<std::uint8_t>(1);
    return bytes.empty() ? 0 : bytes[0];
}

void write_seeds()
{
    using tavlo::fuzz::provider_piece;
    // Step byte: bits 0-1 the connection (our tunnels 100 and 101, a new one, the call's
    // SIP connection), bit 2 the stranger as sender, bit 3 behind "tunnel ", bits 4-6 the kind,
    // bit 7 which of two other connections.
    tavlo::fuzz::write_seed("handshake_from_peer", std::string(1, '\0') + "\x0a" + provider_piece("d1:c6:call-11:pi5000ee"));
    tavlo::fuzz::write_seed("tunnel_acks", std::string(1, '\1') + "\x08" + provider_piece("d1:r2:oke") + "\x09" +
                                               provider_piece("d1:r2:oke") + "\x10" + "\x11" + "\x02" +
                                               provider_piece(std::string_view("\x80\x00\x00\x01rtp", 7)));
    tavlo::fuzz::write_seed("handshake_then_media", std::string(1, '\1') + "\x0a" +
                                                        provider_piece("d1:c6:call-11:pi5001ee") + "\x02" +
                                                        provider_piece(std::string_view("\x80\x00\x00\x01rtp", 7)) + "\x30" + "\x20");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavlo::fuzz::private_configuration_directory();
    fixed_keys();
    tavlo::fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 4096) return 0;
    static boost::asio::io_service io;
    const keys& k = fixed_keys();
    manual_clock clock;
    fake_connections connections;
    rtp_tunnel_manager manager(io, connections, clock);
    subscription contact;
    chat_endpoint source;
    std::array<char, rtp_tunnel_manager::sip_buffer_size> buffer{};

    const std::string invite = our_invite();
    sip::packet outgoing(invite.data(), invite.size(), true);
    manager.outgoing_sip(outgoing);
    if (data[0] & 1) {
        const std::string ok = peer_ok();
        sip::packet answer(ok.data(), ok.size(), true);
        (void)manager.incoming_sip(answer, contact, buffer.data(), static_cast<int>(buffer.size()), 7, key_of(k.peer),
                                   source);
    }

    FuzzedDataProvider input(data + 1, size - 1);
    for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
        const std::uint8_t op = front_byte(input);
        unsigned id = 0;
        switch (op & 3) {
        case 0: id = 100; break;
        case 1: id = 101; break;
        case 2: id = 500 + (op >> 7); break;
        default: id = 7; break;
        }
        const public_key_t sender = key_of((op & 4) ? k.stranger : k.peer);
        switch ((op >> 4) & 7) {
        case 0: {
            std::string datagram = input.ConsumeRandomLengthString();
            if (op & 8) datagram.insert(0, "tunnel ");
            manager.on_tunnel_packet({}, datagram.data(), static_cast<int>(datagram.size()), id, sender, source);
            break;
        }
        case 1:
            (void)manager.tunnel_connected(id);
            (void)manager.take_held_packet();
            break;
        case 2:
            clock.now += static_cast<std::int64_t>(front_byte(input)) * 500'000'000;
            manager.tick();
            break;
        case 3:
            manager.on_tunnel_packet(boost::system::error_code(ECONNREFUSED, boost::system::system_category()),
                                     nullptr, 0, id, sender, source);
            break;
        default: {
            // Replayed under a connection the tunnel already answered on.
            std::string datagram = "tunnel " + input.ConsumeRandomLengthString();
            manager.on_tunnel_packet({}, datagram.data(), static_cast<int>(datagram.size()), id, sender, source);
            manager.on_tunnel_packet({}, datagram.data(), static_cast<int>(datagram.size()), id, sender, source);
            break;
        }
        }
    }
    manager.close_all();
    io.restart();
    io.poll();
    return 0;
}
