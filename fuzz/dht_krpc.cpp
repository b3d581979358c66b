// Feeds arbitrary datagrams to one DHT node's packet handler. The first byte picks the
// sender (local or public, which changes what the node trusts) and whether a tick follows.
#include <cstddef>
#include <cstdint>

#include "core/dht/dht_clock.h"
#include "core/dht/dht_impl.h"
#include "core/dht/krpc_message.h"
#include "core/dht/udp_socket_interface.h"

namespace {

class DiscardSocket : public UDPSocketInterface {
public:
    void send_to(const NetAddress&, const unsigned char*, size_t, uint32_t) override {}
    NetAddress local_address() override { return NetAddress(0x7f000001u, 6881); }
};

struct Harness {
    Harness()
    {
        DhtEnvironment env;
        env.clock = &clock;
        env.seeded = true;
        env.seed = 7;
        node = new DhtImpl(&socket, &socket, nullptr, nullptr, nullptr, env);
        node->add_ref();
        node->set_ed25519_verify_callback([](const unsigned char*, const unsigned char*, size_t, const unsigned char*) {
            return true;  // lets mutable puts reach the store
        });
        node->set_skip_recently_seen(false);
        node->enable(true, 0);
    }

    ManualDhtClock clock;
    DiscardSocket socket;
    DhtImpl* node = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness h;
    if (size < 1 || size > 4096) return 0;
    const uint8_t mode = data[0];
    const NetAddress from = (mode & 1) ? NetAddress(0x7f000001u + (mode >> 4), 6881)
                                       : NetAddress(0x05060700u + (mode >> 4), uint16_t(6881 + (mode >> 4)));
    DhtMessage message;
    message.parse(data + 1, size - 1);
    h.node->handle_packet(nullptr, data + 1, size - 1, from);
    h.node->handle_bencoded_packet(nullptr, data + 1, size - 1, from);
    if (mode & 2) {
        h.clock.advance_seconds(1);
        h.node->tick();
    }
    return 0;
}
