// The TURN server's side of our allocation: replies to our Allocate, Refresh and
// CreatePermission requests and Data indications, as anyone who can send from the server's
// address could make them. The client first asks for an allocation; then each step of the
// input delivers a datagram (optionally carrying the transaction id of one of our
// outstanding requests, so that the reply readers past the id check run), lets the timer
// run, or sends. The requests go to a closed port on loopback; nothing may crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/transport/chat_endpoint.h"
#include "core/transport/random_source.h"
#include "core/transport/stun_message.h"
#include "core/transport/turn_allocation.h"
#include "core/transport/udp_socket.h"
#include "fuzz_support.h"

namespace {

using endpoint = boost::asio::ip::udp::endpoint;
using boost::asio::ip::address_v4;

// Transaction ids count up, and the harness remembers the ones handed out.
class recorded_random final : public random_source {
public:
    void fill(unsigned char* out, std::size_t length) override
    {
        for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(next_ + i);
        ++next_;
        if (length == 12) {
            stun_transaction_id id;
            std::memcpy(id.data(), out, id.size());
            ids.push_front(id);
            if (ids.size() > 16) ids.pop_back();
        }
    }
    std::deque<stun_transaction_id> ids;

private:
    unsigned next_ = 1;
};

struct network {
    network() : socket(std::make_shared<udp_socket>(service))
    {
        boost::system::error_code error;
        socket->bind_and_receive([](char*, unsigned long, const endpoint&) {}, endpoint(address_v4::loopback(), 0),
                                error);
        if (error) std::abort();
        // A port on loopback with nobody behind it: what the client sends is dropped there.
        const auto closed = std::make_shared<udp_socket>(service);
        closed->bind_and_receive([](char*, unsigned long, const endpoint&) {}, endpoint(address_v4::loopback(), 0),
                                error);
        if (error) std::abort();
        server = closed->local_endpoint();
        closed->shutdown();
    }
    boost::asio::io_service service;
    // The socket hands out weak references to itself: it must be shared.
    std::shared_ptr<udp_socket> socket;
    endpoint server;
};

network& net()
{
    static network n;
    return n;
}

// Steps are read from the front, so that a seed reads in the order it runs.
std::uint8_t front_byte(FuzzedDataProvider& input)
{
    const auto bytes = input.ConsumeBytes<std::uint8_t>(1);
    return bytes.empty() ? 0 : bytes[0];
}

const endpoint relayed(address_v4(0xC6336407u), 50000);
const endpoint peer(address_v4(0xCB007105u), 41000);

void write_seeds()
{
    const stun_transaction_id id{};
    auto piece = [](const stun_message_writer& message) { return tavlo::fuzz::provider_piece(message.bytes()); };
    // Step bytes: 0x80 asks for the id of our newest request; 0x81 hands it to unwrap_data.
    stun_message_writer allocated(stun_message_type(stun_allocate, stun_success), id);
    allocated.add_xor_address(stun_attr_xor_relayed_address, relayed);
    allocated.add_xor_address(stun_attr_xor_mapped_address, endpoint(address_v4(0xC6336401u), 41000));
    allocated.add_u32(stun_attr_lifetime, 600);
    allocated.add_fingerprint();
    stun_message_writer refused(stun_message_type(stun_allocate, stun_error), id);
    const unsigned char unauthorised[] = {0, 0, 4, 1, 'U', 'n', 'a', 'u', 't', 'h', 'o', 'r', 'i', 's', 'e', 'd'};
    refused.add(stun_attr_error_code, unauthorised, sizeof unauthorised);
    refused.add(stun_attr_realm, "example.org", 11);
    refused.add(stun_attr_nonce, "f00dcafe", 8);
    stun_message_writer data(stun_message_type(stun_data, stun_indication), id);
    data.add_xor_address(stun_attr_xor_peer_address, peer);
    data.add(stun_attr_data, "halite payload", 14);
    stun_message_writer refreshed(stun_message_type(stun_refresh, stun_success), id);
    refreshed.add_u32(stun_attr_lifetime, 600);
    stun_message_writer permitted(stun_message_type(stun_create_permission, stun_success), id);

    tavlo::fuzz::write_seed("allocated", "\x80" + piece(allocated));
    tavlo::fuzz::write_seed("refused", "\x80" + piece(refused));
    // Allocated, a Refresh and a permission asked for, answered, then data through it.
    tavlo::fuzz::write_seed("allocated_then_data",
                            "\x80" + piece(allocated) + "\x04\x05" + "\x03" + "\x88" + piece(refreshed) +
                                "\x80" + piece(permitted) + "\x81" + piece(data) + "\x05" + "\x01" + piece(data));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavlo::fuzz::private_configuration_directory();
    net();
    tavlo::fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096) return 0;
    FuzzedDataProvider input(data, size);
    recorded_random random;
    turn_allocation turn(net().socket.get(), net().server, &random);
    turn.allocate();
    for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
        const std::uint8_t op = front_byte(input);
        switch (op & 0x07) {
        case 0:
        case 1:
        case 2: {  // a datagram: a reply, or anything from the server or from elsewhere
            std::string bytes = input.ConsumeRandomLengthString();
            if ((op & 0x80) && bytes.size() >= stun_header_size && !random.ids.empty()) {
                const stun_transaction_id& id = random.ids[(op >> 3) % 16 % random.ids.size()];
                std::memcpy(bytes.data() + 8, id.data(), id.size());
            }
            if ((op & 0x07) == 0) {
                turn.handle_response(bytes.data(), bytes.size());
                break;
            }
            // Exactly the datagram's bytes, so that a read past them is caught.
            std::vector<char> buffer(bytes.begin(), bytes.end());
            std::size_t length = buffer.size();
            chat_endpoint route;
            endpoint from_peer;
            const endpoint source = (op & 0x07) == 1 ? net().server : peer;
            if (turn.unwrap_data(source, buffer.data(), length, route, &from_peer) && length > buffer.size())
                std::abort();
            break;
        }
        case 3:
            turn.refresh();
            break;
        case 4: {
            turn.create_permission(address_v4(0xCB007100u | front_byte(input)));
            break;
        }
        default: {
            const std::string payload = input.ConsumeRandomLengthString(64);
            turn.send_indication(peer, payload.data(), payload.size());
            break;
        }
        }
    }
    return 0;
}
