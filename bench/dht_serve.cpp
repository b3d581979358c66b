// Queries served per second on 127.0.0.1, by query kind, against a raw UDP echo of the same
// datagrams in the same run: the bare DHT node, and the whole core (its external socket, its
// counters, its node) with the quota off. The queries come from a separate load process (this
// program again, started with --load), bounded in count and time; nothing leaves the loopback
// interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/communicator/communicator.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/platform/key_store.h"
#include "core/platform/memory_key_store.h"
#include "core/settings/settings_key.h"
#include "core/transport/udp_socket.h"

#include "core/dht/dht_clock.h"
#include "core/dht/dht_impl.h"
#include "core/dht/udp_socket_interface.h"
#include "core/foundation/hex.h"
#include "core/foundation/sha1.h"
// The tests' loopback socket and hash callback.
#include "core/dht/dht_test_util.h"
#include "support/loopback_config.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

using dht_test::LoopbackSocket;
using dht_test::sha1_callback;

constexpr int kMaxQueries = 300000;
constexpr auto kMaxDuration = std::chrono::seconds(3);
constexpr int kWindow = 64;
// bench_dht_serve --load PORT KIND TARGET: the load process, writing its rate to its output.
constexpr const char* kLoadFlag = "--load";

// Bursts of replies must not overflow the default receive queue.
void enlarge_receive_queue(const LoopbackSocket& socket)
{
    int size = 4 << 20;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// A node on virtual time: the caller sets it up, then `start_with_table` starts it.
DhtImpl* new_node(UDPSocketInterface& socket, ManualDhtClock& clock)
{
    DhtEnvironment env;
    env.clock = &clock;
    env.seeded = true;
    env.seed = 3;
    auto* node = new DhtImpl(&socket, &socket, nullptr, nullptr, nullptr, env);
    node->add_ref();
    return node;
}

// Enables the node with 64 nodes in its table, 200 s into its life, as a serving node is.
void start_with_table(DhtImpl* node, ManualDhtClock& clock)
{
    node->enable(true, 0);
    for (int i = 0; i < 64; ++i) {
        unsigned char id[20];
        for (int k = 0; k < 20; ++k) id[k] = static_cast<unsigned char>(i * 37 + k * 11);
        node->update_node(DhtNodeAddress{DhtId::from_bytes(id), NetAddress(0x7f000100u + uint32_t(i), 7000)}, true,
                          40);
    }
    clock.advance_seconds(200);
}

std::string query_for(const std::string& kind, uint32_t n, const std::string& target)
{
    const std::string tid(reinterpret_cast<const char*>(&n), 4);
    const std::string id = "2:id20:" + std::string(20, 'L');
    if (kind == "ping") return "d1:ad" + id + "e1:q4:ping1:t4:" + tid + "1:v4:Zq\x01\x02" + "1:y1:qe";
    const std::string tail = "1:t4:" + tid + "1:v4:Zq\x01\x02" + "1:y1:qe";
    // The same query without "v" takes the general parser, as most other clients' queries do.
    if (kind == "find_node_parsed") {
        return "d1:ad" + id + "6:target20:" + target + "e1:q9:find_node1:t4:" + tid + "1:y1:qe";
    }
    if (kind == "find_node") return "d1:ad" + id + "6:target20:" + target + "e1:q9:find_node" + tail;
    return "d1:ad" + id + "6:target20:" + target + "e1:q3:get" + tail;
}

// The load process: keeps a window of queries in flight and reports replies per second.
double run_load(uint16_t server_port, const std::string& kind, const std::string& target)
{
    LoopbackSocket s;
    enlarge_receive_queue(s);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server_port);
    const auto start = std::chrono::steady_clock::now();
    int sent = 0, received = 0, in_flight = 0;
    unsigned char buffer[2048];
    while (received < kMaxQueries && std::chrono::steady_clock::now() - start < kMaxDuration) {
        while (in_flight < kWindow && sent < kMaxQueries) {
            const std::string q = query_for(kind, uint32_t(sent++), target);
            ::sendto(s.fd(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ++in_flight;
        }
        pollfd p{s.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            in_flight = 0;  // count what was lost and refill the window
            continue;
        }
        if (::recv(s.fd(), buffer, sizeof buffer, 0) > 0) {
            ++received;
            --in_flight;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return received / seconds;
}

// Starts the load process against `port`; the read end of its result pipe, or -1.
int start_load(uint16_t port, const std::string& kind, const std::string& target, pid_t* child)
{
    int result_pipe[2];
    if (::pipe2(result_pipe, O_CLOEXEC) != 0) return -1;
    tavlo::test::spawn_options options;
    options.arguments = {kLoadFlag, std::to_string(port), kind, hex_encode(target)};
    options.descriptors = {{result_pipe[1], STDOUT_FILENO}};
    *child = tavlo::test::spawn_process(tavlo::test::this_program(), options);
    ::close(result_pipe[1]);
    if (*child < 0) {
        ::close(result_pipe[0]);
        return -1;
    }
    return result_pipe[0];
}

// Waits for the load process's rate.
double finish_load(int result_fd, pid_t child)
{
    double rate = 0;
    if (::read(result_fd, &rate, sizeof rate) != sizeof rate) rate = 0;
    ::close(result_fd);
    ::waitpid(child, nullptr, 0);
    return rate;
}

// The target of get and find_node: a stored 120-byte item's name.
std::string stored_value()
{
    return "117:" + std::string(117, 'v');
}

std::string stored_target()
{
    const std::string value = stored_value();
    const sha1_hash h = sha1_digest(value.data(), value.size());
    return std::string(reinterpret_cast<const char*>(h.data()), 20);
}

// The whole core on a thread of its own, over a temporary directory, with the DHT quota off;
// serves one load run and returns its rate.
double serve_core(const std::string& kind)
{
    tavlo::test::temp_dir dir;
    set_configuration_directory(dir.str());
    set_settings_key_store(std::make_shared<memory_key_store>());
    forget_settings_encryption_key();
    set_core_config(tavlo::test::loopback_config());
    double rate = 0;
    {
        communicator core;
        core.set_sip_port(0);
        core.set_dht_port(0);
        core.set_dht_rate_limit(0);
        std::promise<int> started;
        auto answer = started.get_future();
        std::thread thread([&] { core.run(&started); });
        if (answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready && answer.get() == 0) {
            pid_t child = -1;
            const int result = start_load(core.external_socket()->local_endpoint().port(), kind, stored_target(), &child);
            if (result >= 0) rate = finish_load(result, child);
        }
        core.stop();
        thread.join();
    }
    set_core_config(core_config_defaults());
    set_settings_key_store(nullptr);
    forget_settings_encryption_key();
    set_configuration_directory("");
    return rate;
}

// Serves one load run (echo or node) and returns the load process's rate.
double serve(const std::string& kind, bool echo)
{
    LoopbackSocket server;
    enlarge_receive_queue(server);
    ManualDhtClock clock;
    DhtImpl* node = new_node(server, clock);
    node->set_version("ct", 0, 1);
    node->set_sha1_callback(sha1_callback);
    start_with_table(node, clock);
    // A stored 120-byte item for get.
    const std::string value = stored_value();
    const std::string target = stored_target();
    bool existed = false;
    unsigned char requester[20] = {};
    ImmutableEntry* item =
        node->immutable_store().find_or_add(DhtId::from_bytes(reinterpret_cast<const unsigned char*>(target.data())),
                                            requester, 1, clock.monotonic_seconds(), &existed);
    item->value.assign(value.begin(), value.end());

    pid_t child = -1;
    const int result = start_load(server.local_address().port, kind, target, &child);
    if (result < 0) {
        node->release();
        return 0;
    }
    double rate = 0;
    unsigned char buffer[2048];
    for (;;) {
        pollfd p[2] = {{server.fd(), POLLIN, 0}, {result, POLLIN, 0}};
        if (::poll(p, 2, 1000) < 0) break;
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(server.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        if (echo) {
            ::sendto(server.fd(), buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        } else {
            node->handle_packet(&server, buffer, size_t(n),
                                NetAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from)));
        }
    }
    rate = finish_load(result, child);
    node->release();
    return rate;
}

// ratio: the bare node beside the echo; core_ratio: the whole core with its quota off.
void BM_Serve(benchmark::State& state, const char* kind)
{
    double echo = 0, dht = 0, core = 0;
    for (auto _ : state) {
        echo = serve(kind, true);
        dht = serve(kind, false);
        core = serve_core(kind);
    }
    state.counters["echo_per_s"] = echo;
    state.counters["dht_per_s"] = dht;
    state.counters["core_per_s"] = core;
    state.counters["ratio"] = echo > 0 ? dht / echo : 0;
    state.counters["core_ratio"] = echo > 0 ? core / echo : 0;
}

class DiscardSocket : public UDPSocketInterface {
public:
    void send_to(const NetAddress&, const unsigned char*, size_t, uint32_t) override {}
    NetAddress local_address() override { return NetAddress(0x7f000001u, 1); }
};

// The node's own cost per query, without sockets.
void BM_Handle(benchmark::State& state, const char* kind)
{
    DiscardSocket socket;
    ManualDhtClock clock;
    DhtImpl* node = new_node(socket, clock);
    start_with_table(node, clock);
    const std::string q = query_for(kind, 1, std::string(20, 't'));
    const NetAddress from(0x7f000001u, 5000);
    for (auto _ : state) {
        node->handle_packet(&socket, reinterpret_cast<const unsigned char*>(q.data()), q.size(), from);
    }
    node->release();
}

void BM_Parse(benchmark::State& state)
{
    const std::string q = query_for("get", 1, std::string(20, 't'));
    for (auto _ : state) {
        DhtMessage m;
        m.parse(reinterpret_cast<const unsigned char*>(q.data()), q.size());
        benchmark::DoNotOptimize(m.parsed);
    }
}

BENCHMARK_CAPTURE(BM_Handle, ping, "ping");
BENCHMARK_CAPTURE(BM_Handle, find_node, "find_node");
BENCHMARK_CAPTURE(BM_Handle, get, "get");
BENCHMARK_CAPTURE(BM_Handle, find_node_parsed, "find_node_parsed");
BENCHMARK(BM_Parse);
BENCHMARK_CAPTURE(BM_Serve, ping, "ping")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Serve, find_node, "find_node")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Serve, get, "get")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Serve, find_node_parsed, "find_node_parsed")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], kLoadFlag) == 0) {
        const auto target = hex_decode(argv[4]);
        if (!target) return 2;
        const double rate = run_load(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], *target);
        return ::write(STDOUT_FILENO, &rate, sizeof rate) == sizeof rate ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
