#pragma once

#include <cstdint>

// Whether the UDP ports the core and the SIP user agent want can be bound now. Every user of a
// machine shares 127.0.0.1, so another user's Tavlo (or any program) may hold them; the
// application holds both ends of the loopback link and can take other ports instead.
namespace LoopbackPorts {

// True when the port can be bound on 127.0.0.1 (on every address when loopbackOnly is false).
bool udpPortIsFree(std::uint16_t port, bool loopbackOnly = true);
// True when the port and the one above it can both be bound on every address, as the agent
// binds its pair on 127.0.0.1 and holds it on all the others.
bool udpPairIsFree(std::uint16_t port);
// A free pair: the first from `from` upward in steps of two, else (and at once for 0) one of
// the system's choice; 0 when none was found.
std::uint16_t freeUdpPairFrom(std::uint16_t from);

}  // namespace LoopbackPorts
