// Feeds arbitrary datagrams to one DHT node's packet handler. The first byte picks the
// sender (local or public, which changes what the node trusts) and whether a tick follows.
// With bit 2 set the node has a lookup running (a get, a mutable get, a scrape or a vote) and
// the datagram comes from the node it asked, with the query's transaction id written over the
// first "1:t4:" id, so that hostile replies reach the lookup processes. Every datagram is also
// read twice, in place and through the parse tree, and the two readings must agree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/dht/dht_clock.h"
#include "core/dht/dht_impl.h"
#include "core/dht/krpc_message.h"
#include "core/dht/udp_socket_interface.h"
// The tests' whole-message text.
#include "core/dht/krpc_reading.h"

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

    // Earlier inputs may have made the node forget its peer.
    void keep_peer()
    {
        unsigned char id[20];
        std::memset(id, 0x42, sizeof id);
        node->update_node(DhtNodeAddress{DhtId::from_bytes(id), peer}, true, 30);
    }

    void start_lookup(int kind)
    {
        static const unsigned char target[20] = {0x42, 0x42, 0x41};
        static const unsigned char key[32] = {7};
        static const unsigned char secret[64] = {};
        DhtTarget t;
        std::memcpy(t.data(), target, 20);
        switch (kind) {
        case 0: node->get([](void*, const std::vector<char>&) {}, nullptr, t); break;
        case 1:
            node->put(key, secret, nullptr, nullptr,
                      [](void*, const std::vector<char>&, int64_t, const NetAddress&) { return 0; }, nullptr,
                      kDhtFlagLookupOnly | kDhtFlagCompareAndSwap, 3);
            break;
        case 2: node->scrape(target, [](void*, const unsigned char*, int, int) {}, nullptr); break;
        default: node->vote(nullptr, target, 1, [](void*, const unsigned char*, const int*) {}); break;
        }
    }

    const NetAddress peer{0x7f000002u, 6881};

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
    NetAddress from = (mode & 1) ? NetAddress(0x7f000001u + (mode >> 4), 6881)
                                 : NetAddress(0x05060700u + (mode >> 4), uint16_t(6881 + (mode >> 4)));
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (mode & 4) {
        h.keep_peer();
        if (!h.node->has_active_lookups()) h.start_lookup((mode >> 3) & 3);
        uint32_t tid;
        if (h.node->newest_transaction(&tid)) {
            static const char kTid[] = "1:t4:";
            for (size_t i = 0; i + 5 + 4 <= bytes.size(); ++i) {
                if (std::memcmp(bytes.data() + i, kTid, 5) != 0) continue;
                std::memcpy(bytes.data() + i + 5, &tid, 4);
                break;
            }
        }
        from = h.peer;
    }
    DhtMessage message, tree;
    message.parse(bytes.data(), bytes.size());
    tree.parse_tree(bytes.data(), bytes.size());
    if (dht_test::reading_of(message) != dht_test::reading_of(tree)) __builtin_trap();
    h.node->handle_packet(nullptr, bytes.data(), bytes.size(), from);
    h.node->handle_bencoded_packet(nullptr, bytes.data(), bytes.size(), from);
    if (mode & 2) {
        h.clock.advance_seconds(1);
        h.node->tick();
    }
    return 0;
}
