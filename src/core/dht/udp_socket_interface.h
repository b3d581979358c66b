#pragma once

#include <cstddef>
#include <cstdint>

#include "core/dht/net_address.h"

// What a KRPC datagram is, as far as the traffic counters tell kinds apart.
enum DhtDatagramKind : uint32_t {
    kDhtDatagramOther = 0,  // not counted by kind (errors, other queries, what does not parse)
    kDhtDatagramPut,        // a put with a signature
    kDhtDatagramImmutablePut,
    kDhtDatagramGet,
    kDhtDatagramGetPeers,
    kDhtDatagramFindNode,
    kDhtDatagramPing,
    kDhtDatagramReply,
};

// The datagram socket the DHT node sends through; its owner delivers what arrives.
class UDPSocketInterface {
public:
    UDPSocketInterface() = default;
    UDPSocketInterface(const UDPSocketInterface&) = delete;
    UDPSocketInterface& operator=(const UDPSocketInterface&) = delete;

    // `flags` is the datagram's `DhtDatagramKind` when the DHT sends; implementations may ignore it.
    virtual void send_to(const NetAddress& destination, const unsigned char* bytes, size_t length, uint32_t flags) = 0;
    virtual NetAddress local_address() = 0;
    // What a datagram handed to the node with this socket turned out to be, once the node read it,
    // so that nobody reads it twice. Not called for what the node refused unread.
    virtual void received(DhtDatagramKind, size_t) {}

    virtual ~UDPSocketInterface() = default;
};
