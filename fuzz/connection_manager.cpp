// Drives two connection managers, a client and a server, with a script of hostile and
// genuine datagrams. Each input byte picks a step: hand over the next datagram one side
// sent (as is or with one byte changed), inject bytes from one of a few sources (optionally
// behind a valid header so the reader past the first checks is reached), let time pass, or
// send data. Nothing reaches a socket: every send is recorded. process_packet must never
// throw, and nothing may crash.
#include <sodium.h>

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/transport/chat_endpoint.h"
#include "core/transport/connection_manager.h"
#include "core/transport/halite_packets.h"
#include "core/transport/random_source.h"
#include "core/transport/relay_sender.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/steady_clock_source.h"
#include "seeded_key_pair.h"

namespace {

using udp_endpoint = boost::asio::ip::udp::endpoint;

// max_steps caps a script at 96 operations. max_outbox caps each socket's record at 64 datagrams;
// sends beyond that are dropped without an error.
constexpr std::size_t max_steps = 96;
constexpr std::size_t max_outbox = 64;

udp_endpoint address(std::uint32_t ip, std::uint16_t port)
{
    return udp_endpoint(boost::asio::ip::address_v4(ip), port);
}

const udp_endpoint client_address = address(0x7F000001, 40001);
const udp_endpoint server_address = address(0x7F000001, 40002);
const udp_endpoint stranger_address = address(0x0A000005, 5000);
const udp_endpoint relay_address = address(0x7F000001, 40003);
// The same token appears in relay routes, in the relay sender's own routes and in forwarded
// datagrams.
const std::string relay_token(relay_token_size, 'r');

using tavlo::fuzz::key_pair;

struct keys {
    keys()
    {
        if (sodium_init() < 0) __builtin_trap();
    }
    key_pair client{11}, server{12};
};

// Built once per process as a function-local static, so every input uses the same two key pairs.
keys& fixed_keys()
{
    static keys k;
    return k;
}

// Starts at 1 s and moves only when the script lets time pass.
class virtual_clock final : public steady_clock_source {
public:
    std::int64_t now_ns() override { return now; }
    std::int64_t now = 1'000'000'000;
};

// Deterministic bytes that continue across calls: 131, 6, 137, ... (k * 131 mod 256), so a given
// input replays the same way.
class counting_random final : public random_source {
public:
    void fill(unsigned char* out, std::size_t length) override
    {
        for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(next_++ * 131u);
    }

private:
    unsigned next_ = 1;
};

struct sent_datagram {
    udp_endpoint to;
    std::vector<unsigned char> bytes;
};

class recording_socket final : public socket_interface {
public:
    // Never reports an error. A negative length, or a full outbox, is ignored.
    void send(const udp_endpoint& destination, const void* data, int length, boost::system::error_code& error) override
    {
        error.clear();
        if (length < 0 || outbox.size() >= max_outbox) return;
        const auto* bytes = static_cast<const unsigned char*>(data);
        outbox.push_back({destination, std::vector<unsigned char>(bytes, bytes + length)});
    }
    std::uint16_t local_port() override { return port; }

    std::deque<sent_datagram> outbox;
    std::uint16_t port = 0;
};

// Forwards into the same outbox, so a relayed datagram is handed over like a direct one.
class recording_relays final : public relay_sender {
public:
    explicit recording_relays(recording_socket& socket) : socket_(socket) {}

    // Forwards only to relay_address and returns false for any other server. Forwarded bytes join
    // the direct sends in the outbox.
    bool forward(const endpoint& server, const void* data, std::size_t length, const std::string&) override
    {
        if (!(server == relay_address)) return false;
        boost::system::error_code ignored;
        socket_.send(server, data, static_cast<int>(length), ignored);
        return true;
    }
    void add_relay(const endpoint&) override {}
    void remove_relay(const endpoint&) override {}
    bool has_token(const endpoint& server) const override { return server == relay_address; }
    std::vector<std::pair<endpoint, std::string>> own_routes() const override { return {{relay_address, relay_token}}; }

private:
    recording_socket& socket_;
};

chat_endpoint direct_route(const udp_endpoint& where)
{
    chat_endpoint routes;
    routes.fixed[2] = where;
    return routes;
}

chat_endpoint relay_route()
{
    chat_endpoint routes;
    chat_endpoint::add_relay_entry(routes.relays, relay_address, relay_token);
    return routes;
}

// selector % 5 picks the source: 0 client, 1 server, 2 stranger, 3 relay, 4 an empty endpoint. For
// example, selector 0x83 (131) gives 1, the server.
chat_endpoint source_for(unsigned selector)
{
    switch (selector % 5) {
    case 0:
        return direct_route(client_address);
    case 1:
        return direct_route(server_address);
    case 2:
        return direct_route(stranger_address);
    case 3:
        return relay_route();
    default:
        return chat_endpoint();
    }
}

// The clock, random source, socket and relays are declared before the manager, so they exist by
// the time it is built with them. The handler stores the id of each connection that completes
// without error. Client ids start at 0x1000 and server ids at 0x2000.
struct side {
    side(const key_pair& own, std::uint16_t port, std::uint32_t first_id)
        : relays(socket), manager(&socket, own.public_key, own.secret_key, &relays, clock, random)
    {
        socket.port = port;
        manager.id_source = [next = first_id]() mutable { return next++; };
        manager.handlers.push_back([this](const boost::system::error_code& error, const char*, int, unsigned id,
                                          const public_key_t&, const chat_endpoint&) {
            if (!error) last_connected = id;
        });
    }

    virtual_clock clock;
    counting_random random;
    recording_socket socket;
    recording_relays relays;
    connection_manager manager;
    unsigned last_connected = 0;
};

// Once the input is used up, byte returns 0, and take returns at most what is left.
struct reader {
    const std::uint8_t* data;
    std::size_t size;

    bool empty() const { return size == 0; }
    unsigned byte()
    {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    std::vector<unsigned char> take(std::size_t n)
    {
        n = n < size ? n : size;
        std::vector<unsigned char> out(data, data + n);
        data += n;
        size -= n;
        return out;
    }
};

void deliver(side& to, const unsigned char* bytes, std::size_t length, const chat_endpoint& source)
{
    // Never throws by contract; an escaping exception is a finding.
    try {
        to.manager.process_packet(bytes, length, source);
    } catch (...) {
        __builtin_trap();
    }
}

// The next datagram `from` sent, with the source the receiver would see for it.
bool next_sent(side& from, const udp_endpoint& own_address, sent_datagram& out, chat_endpoint& source)
{
    if (from.socket.outbox.empty()) return false;
    out = std::move(from.socket.outbox.front());
    from.socket.outbox.pop_front();
    // A datagram sent to the relay arrives as if through the relay. Any other datagram arrives
    // from the sender's own address.
    source = out.to == relay_address ? relay_route() : direct_route(own_address);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Longer inputs are skipped. At most 96 steps run anyway, so the extra bytes would add little.
    if (size > 4096) return 0;
    keys& k = fixed_keys();
    side client(k.client, 40001, 0x1000);
    side server(k.server, 40002, 0x2000);
    reader in{data, size};

    // The first byte's top bit picks the client's own relay route. The same byte is also read as
    // the first operation.
    const chat_endpoint own_relay = (size > 0 && (data[0] & 0x80)) ? relay_route() : chat_endpoint();
    // The connect runs before the script, so the client's outbox already holds its first
    // datagrams. `id` is the target of later sends and closes.
    const unsigned id = client.manager.connect(direct_route(server_address),
                                               public_key_t::from_bytes(k.server.public_key), 1, own_relay);

    for (std::size_t step = 0; step < max_steps && !in.empty(); ++step) {
        const unsigned op = in.byte();
        // The low bit picks the direction and (op >> 1) % 6 the action. For example, op 0x05 sends
        // raw bytes to the server.
        const bool to_server = op & 1;
        side& from = to_server ? client : server;
        side& to = to_server ? server : client;
        const udp_endpoint& from_address = to_server ? client_address : server_address;
        switch ((op >> 1) % 6) {
        case 0: {  // hand over as sent
            sent_datagram sent;
            chat_endpoint source;
            if (next_sent(from, from_address, sent, source))
                deliver(to, sent.bytes.data(), sent.bytes.size(), source);
            break;
        }
        case 1: {  // hand over with one byte changed
            sent_datagram sent;
            chat_endpoint source;
            const unsigned where = in.byte() | in.byte() << 8;
            const unsigned value = in.byte();
            if (next_sent(from, from_address, sent, source) && !sent.bytes.empty()) {
                // OR-ing 1 into the value makes the XOR nonzero, so the chosen byte always
                // changes.
                sent.bytes[where % sent.bytes.size()] ^= static_cast<unsigned char>(value | 1);
                deliver(to, sent.bytes.data(), sent.bytes.size(), source);
            }
            break;
        }
        case 2: {  // raw bytes from a chosen source
            const unsigned selector = in.byte();
            // The low byte plus two more bits give a length from 0 to 1023.
            const std::size_t length = in.byte() | (in.byte() & 0x03) << 8;
            std::vector<unsigned char> bytes = in.take(length);
            if (selector & 0x80) {
                // Behind a well-formed start, so the reader past the header checks runs.
                std::vector<unsigned char> framed(halite::header_size, 0);
                std::memcpy(framed.data(), halite::magic, sizeof(halite::magic));
                framed[4] = halite::version;
                // The magic goes in first and the version at byte 4. Input bytes fill the rest of
                // the header, and anything left over follows it.
                const std::size_t keep = bytes.size() < halite::header_size - 5 ? bytes.size() : halite::header_size - 5;
                // An empty take has no data pointer, and memcpy may not be handed null.
                std::copy_n(bytes.begin(), keep, framed.begin() + 5);
                framed.insert(framed.end(), bytes.begin() + static_cast<std::ptrdiff_t>(keep), bytes.end());
                bytes = std::move(framed);
            }
            deliver(to, bytes.data(), bytes.size(), source_for(selector));
            break;
        }
        case 3: {  // replay the last datagram handed over again: dropped duplicates stay harmless
            // The front is copied and not removed, so a later hand-over delivers the same datagram
            // a second time.
            if (!from.socket.outbox.empty()) {
                const sent_datagram copy = from.socket.outbox.front();
                deliver(to, copy.bytes.data(), copy.bytes.size(), direct_route(from_address));
            }
            break;
        }
        case 4: {  // time passes
            // Each step moves time forward by a multiple of 250 ms, up to 255 x 0.25 = 63.75 s.
            // Both clocks move together before both sides tick.
            const std::int64_t step_ns = static_cast<std::int64_t>(in.byte()) * 250'000'000;
            client.clock.now += step_ns;
            server.clock.now += step_ns;
            client.manager.tick();
            server.manager.tick();
            break;
        }
        default: {  // application data, or a close
            // Bit 0 picks the sender. Bit 1 picks the target: the sender's last connection instead
            // of `id`. Bit 2 closes instead of sending. Bits 3 to 7 give a payload of 0 to 31
            // bytes: 0x29 has the server send 5 bytes to `id`.
            const unsigned choice = in.byte();
            side& sender = (choice & 1) ? server : client;
            const unsigned target = (choice & 2) ? sender.last_connected : id;
            const public_key_t peer =
                public_key_t::from_bytes((&sender == &client) ? k.server.public_key : k.client.public_key);
            if (choice & 4) {
                sender.manager.close(target);
            } else {
                const std::vector<unsigned char> payload = in.take(choice >> 3);
                sender.manager.send(target, payload.data(), payload.size(), peer);
            }
            break;
        }
        }
    }
    return 0;
}
