// The loopback SIP entry of a core that is not running: every datagram from the agent's
// address goes through intake, dispatch and the answers, which find no bound socket.
#include "core/communicator/communicator.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/platform/key_store.h"
#include "core/platform/memory_key_store.h"
#include "support/loopback_config.h"

#include <boost/filesystem/operations.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string directory;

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
    const boost::asio::ip::udp::endpoint agent(boost::asio::ip::address_v4::loopback(), 5060);
    core().incoming_sip_packet(copy.data(), copy.size(), agent);
    return 0;
}
