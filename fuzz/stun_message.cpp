// Feeds hostile datagrams to the STUN/TURN reader, and to the TURN and relay clients as if
// they came from their servers. The reader either refuses or hands back views that lie
// inside the input and survive a write-and-read-again; the clients never read or write past
// the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/transport/chat_endpoint.h"
#include "core/transport/relay_server.h"
#include "core/transport/stun_message.h"
#include "core/transport/turn_allocation.h"

namespace {

void check(bool condition)
{
    if (!condition) std::abort();
}

void check_message(const std::uint8_t* data, std::size_t size)
{
    const auto message = stun_parse(data, size);
    if (!message) return;
    const char* begin = reinterpret_cast<const char*>(data);

    stun_message_writer again(message->type, message->transaction_id);
    for (const auto& a : message->attributes) {
        check(a.value.data() >= begin && a.value.data() + a.value.size() <= begin + size);
        message->xor_address(a.type);
        if (a.type != stun_attr_fingerprint) again.add(a.type, a.value.data(), a.value.size());
    }
    message->error_code();
    if (message->find(stun_attr_fingerprint)) again.add_fingerprint();

    const auto reread = stun_parse(again.bytes().data(), again.bytes().size());
    check(reread.has_value());
    check(reread->type == message->type && reread->transaction_id == message->transaction_id);
    check(reread->attributes.size() == message->attributes.size());
    for (std::size_t i = 0; i < message->attributes.size(); ++i) {
        check(reread->attributes[i].type == message->attributes[i].type);
        check(reread->attributes[i].value == message->attributes[i].value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    check_message(data, size);

    static const boost::asio::ip::udp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), 3478);
    // No socket: whatever it would answer goes nowhere.
    static turn_allocation turn(nullptr, server);
    std::vector<char> buffer(data, data + size);
    buffer.push_back('\0');
    std::size_t length = size;
    chat_endpoint peer;
    if (turn.unwrap_data(server, buffer.data(), length, peer)) check(length <= size);

    static relay_server relay(nullptr, server);
    relay.ping();  // so that a reply may match
    buffer.assign(data, data + size);
    buffer.push_back('\0');
    length = size;
    chat_endpoint route;
    if (relay.process_packet(server, buffer.data(), length, route) & relay_server::handled) check(length <= size);
    return 0;
}
