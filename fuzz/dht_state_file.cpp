// dht.dat as it may lie on disk, read the way the communicator hands it to a new DHT node:
// the node takes its id, the external address it voted for, its table depth and the nodes
// it knew from the file. Making the node, running it and saving its state again must never
// fail, and the saved state must load into a node again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/bencoding/benc_entity.h"
#include "core/dht/dht_clock.h"
#include "core/dht/dht_impl.h"
#include "core/dht/external_address_voter.h"
#include "core/dht/udp_socket_interface.h"
#include "core/foundation/sha1.h"
#include "core/settings/hashed_file.h"
#include "fuzz_support.h"

namespace {

class discard_socket final : public UDPSocketInterface {
public:
    void send_to(const NetAddress&, const unsigned char*, size_t, uint32_t) override {}
    NetAddress local_address() override { return NetAddress(0x7f000001u, 6881); }
};

const std::string& path()
{
    static const std::string p = tavlo::fuzz::private_configuration_directory() + "dht.dat";
    return p;
}

void sha1(unsigned char digest[20], const unsigned char* bytes, size_t length)
{
    const sha1_hash hash = sha1_digest(bytes, length);
    std::copy(hash.begin(), hash.end(), digest);
}

// Seeds are saved at this time; a node reads a state ten minutes old, or it would take no
// nodes from it.
constexpr std::int64_t seed_time = 1'800'000'000;
constexpr std::int64_t read_time = seed_time + 600;

// One node over the file at path(), started at wall time `now`; returns the state it saves
// at shutdown.
std::string run_node(std::int64_t now, void (*prepare)(DhtImpl&) = nullptr)
{
    ManualDhtClock clock(now);
    discard_socket socket;
    ExternalAddressVoter voter(sha1, &clock);
    std::string saved;
    DhtEnvironment environment;
    environment.clock = &clock;
    environment.seeded = true;
    environment.seed = 11;
    auto* node = new DhtImpl(
        &socket, &socket, [&](const unsigned char* bytes, size_t length) { saved.assign(reinterpret_cast<const char*>(bytes), length); },
        [](BencEntity& state) {
            // As the communicator loads it: a damaged file leaves the node without one.
            try {
                read_hashed_file(state, path());
            } catch (const std::exception&) {
            }
        },
        &voter, environment);
    node->add_ref();
    node->set_sha1_callback(sha1);
    if (prepare) prepare(*node);
    node->tick();
    clock.advance_seconds(5);
    node->tick();
    node->shutdown();
    node->release();
    return saved;
}

void write_seeds()
{
    // The node's own writer: a state saved with a few nodes known.
    tavlo::fuzz::put_file(path(), "");
    const std::string state = run_node(seed_time, [](DhtImpl& node) {
        for (std::uint32_t i = 0; i < 6; ++i) {
            unsigned char id[20];
            std::fill(std::begin(id), std::end(id), static_cast<unsigned char>(0x10 * i + 1));
            node.update_node(DhtNodeAddress{DhtId::from_bytes(id), NetAddress(0x7f000002u + i, 6881)}, true, 40);
        }
    });
    tavlo::fuzz::write_seed("saved_state", state);
    // The same with the checksum trailer a hashed file may carry.
    BencodedDict parsed;
    parse_hashed_bencoding(parsed, reinterpret_cast<const std::uint8_t*>(state.data()), state.size());
    std::string with_trailer = state;
    const auto checksum = hashed_file_checksum(state.data(), state.size());
    with_trailer.append(reinterpret_cast<const char*>(checksum.data()), checksum.size());
    with_trailer += "hash";
    tavlo::fuzz::write_seed("saved_state_with_trailer", with_trailer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavlo::fuzz::private_configuration_directory();
    tavlo::fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096) return 0;
    tavlo::fuzz::put_file(path(), std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string saved = run_node(read_time);
    if (saved.empty()) std::abort();
    // What the node saved is a state file a node can start from.
    tavlo::fuzz::put_file(path(), saved);
    (void)run_node(read_time + 600);
    return 0;
}
