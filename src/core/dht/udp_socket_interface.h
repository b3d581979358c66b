#pragma once

#include <cstddef>
#include <cstdint>

#include "core/dht/net_address.h"

// The datagram socket the DHT node sends through; its owner delivers what arrives.
class UDPSocketInterface {
public:
    UDPSocketInterface() = default;
    UDPSocketInterface(const UDPSocketInterface&) = delete;
    UDPSocketInterface& operator=(const UDPSocketInterface&) = delete;

    // `flags` is always 0 from the DHT; implementations may ignore it.
    virtual void send_to(const NetAddress& destination, const unsigned char* bytes, size_t length, uint32_t flags) = 0;
    virtual NetAddress local_address() = 0;

    virtual ~UDPSocketInterface() = default;
};
