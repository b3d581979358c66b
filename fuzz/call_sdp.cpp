// Hostile SDP bodies from a peer: the call rewrite must stay inside its output, whatever
// the body, the port map and the room it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/communicator/rtp_tunnel_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 6) return 0;
    // Two ports of the map and the output room come from the first bytes.
    rtp_tunnel_manager::port_map ports;
    const auto first = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    ports[first] = static_cast<std::uint16_t>(first + 2000);
    ports[static_cast<std::uint16_t>(first + 1)] = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    const int capacity = (data[4] << 8 | data[5]) % 2100;
    const std::vector<char> body(data + 6, data + size);
    std::vector<char> out(static_cast<std::size_t>(capacity));
    const int written = rtp_tunnel_manager::rewrite_sdp(ports, body.empty() ? nullptr : body.data(),
                                                        static_cast<int>(body.size()),
                                                        out.empty() ? nullptr : out.data(), capacity);
    if (written < 0 || written > capacity) std::abort();
    return 0;
}
