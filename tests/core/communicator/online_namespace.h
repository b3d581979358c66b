#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/fake_gateway.h"
#include "support/netns.h"

namespace tavlo::test {

// Whether the process's namespace has an IPv4 default route, which is what the core's network
// monitor needs to call the machine online.
inline bool has_ipv4_default_route()
{
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // the column names
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string device, destination, gateway, flags, references, use, metric, mask;
        if (fields >> device >> destination >> gateway >> flags >> references >> use >> metric >> mask &&
            destination == "00000000" && mask == "00000000")
            return true;
    }
    return false;
}

// Not every machine (nor every container) has a default route, so a test that needs the core
// online moves, while this object lives, into a namespace of its own with one, to a gateway
// that forwards nothing, as the two-core bed does. The threads and sockets it makes meanwhile
// live there. Made on the main thread, before anything of the test opens a socket.
class online_namespace {
public:
    online_namespace()
    {
        if (!netns_unavailable_reason().empty()) return;
        network_.emplace();
        inside_.emplace(network_->client());
    }

    // Empty when the core can see the machine online; otherwise why it cannot, for a skip.
    std::string unavailable_reason() const
    {
        if (inside_ || has_ipv4_default_route()) return {};
        return "this machine has no IPv4 default route, so the core never goes online, and " +
               netns_unavailable_reason();
    }

private:
    std::optional<gateway_network> network_;
    std::optional<main_thread_in_netns> inside_;
};

}  // namespace tavlo::test
