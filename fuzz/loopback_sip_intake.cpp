// The loopback SIP entry of a core that is not running: every datagram comes from the agent's
// port, which the harness holds and has named to the core, and goes through intake, dispatch
// and the answers, which find no bound socket.
#include "core/communicator/communicator.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/platform/key_store.h"
#include "core/platform/memory_key_store.h"
#include "support/loopback_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/filesystem/operations.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string directory;

// A loopback socket shared as the agent shares its port, held for the whole run; its port.
std::uint16_t agent_port()
{
    static const std::uint16_t port = [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        const int on = 1;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
            std::abort();
        return ntohs(local.sin_port);
    }();
    return port;
}

communicator& core()
{
    static communicator* instance = [] {
        char pattern[] = "/tmp/tavlo-fuzz-XXXXXX";
        const char* made_dir = ::mkdtemp(pattern);
        if (!made_dir) std::abort();
        directory = made_dir;
        set_configuration_directory(directory + "/");
        set_settings_key_store(std::make_shared<memory_key_store>());
        set_core_config(tavlo::test::loopback_config());
        auto* made = new communicator();
        if (!made->pin_agent(agent_port())) std::abort();
        // The core lives for the whole run; ending without the static destructors spares the
        // key pools and the key store an order they do not define.
        std::atexit([] {
            boost::system::error_code ignored;
            boost::filesystem::remove_all(directory, ignored);
            std::_Exit(0);
        });
        return made;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4000) return 0;
    std::vector<char> copy(data, data + size);
    communicator& running = core();
    const boost::asio::ip::udp::endpoint agent(boost::asio::ip::address_v4::loopback(), agent_port());
    running.incoming_sip_packet(copy.data(), copy.size(), agent);
    return 0;
}
