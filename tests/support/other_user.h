#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavlo::test {

// The user no program here runs as, for what another user of the machine can do.
constexpr uid_t other_user = 65534;

// One way another user may try to take a UDP port.
struct port_grab {
    const char* address;  // an IPv4 or IPv6 literal
    bool reuse_address = false;
    bool reuse_port = false;
    bool v6_only = false;  // IPv6 only: false leaves the socket dual-stack
};

// "127.0.0.2:P SO_REUSEPORT": for failure messages.
std::string describe(const port_grab& grab);

// Tries every grab of `port` in a child process running as other_user (root only), each on a
// socket of its own, and gives each bind's errno (0 when it bound). A socket that binds sends
// `datagram`, when not empty, to 127.0.0.1:`to_port` as from 127.0.0.1 (IP_PKTINFO) and
// closes. Empty when the child could not run or become that user.
std::vector<int> grab_as_other_user(std::uint16_t port, const std::vector<port_grab>& grabs,
                                    const std::string& datagram = {}, std::uint16_t to_port = 0);

}  // namespace tavlo::test
