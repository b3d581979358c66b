// Queries served per second by a DHT node on 127.0.0.1, by query kind, against a raw UDP
// echo of the same datagrams. The queries come from a separate load process (this program
// again, started with --load), bounded in count and time; nothing leaves the loopback interface.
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
#include <string>
#include <vector>

#include "core/dht/dht_clock.h"
#include "core/dht/dht_impl.h"
#include "core/dht/udp_socket_interface.h"
#include "core/foundation/hex.h"
#include "core/foundation/sha1.h"
// The tests' loopback socket and hash callback.
#include "core/dht/dht_test_util.h"
#include "support/spawn.h"

namespace {

using dht_test::LoopbackSocket;
using dht_test::sha1_callback;

constexpr int kMaxQueries = 300000;
constexpr auto kMaxDuration = std::chrono::seconds(3);
constexpr int kWindow = 16;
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
    const std::string value = "117:" + std::string(117, 'v');
    const sha1_hash h = sha1_digest(value.data(), value.size());
    const std::string target(reinterpret_cast<const char*>(h.data()), 20);
    bool existed = false;
    unsigned char requester[20] = {};
    ImmutableEntry* item = node->immutable_store().find_or_add(DhtId::from_bytes(h.data()), requester, 1,
                                                                clock.monotonic_seconds(), &existed);
    item->value.assign(value.begin(), value.end());

    int result_pipe[2];
    if (::pipe2(result_pipe, O_CLOEXEC) != 0) return 0;
    tavlo::test::spawn_options options;
    options.arguments = {kLoadFlag, std::to_string(server.local_address().port), kind, hex_encode(target)};
    options.descriptors = {{result_pipe[1], STDOUT_FILENO}};
    const pid_t child = tavlo::test::spawn_process(tavlo::test::this_program(), options);
    if (child < 0) {
        ::close(result_pipe[0]);
        ::close(result_pipe[1]);
        node->release();
        return 0;
    }
    ::close(result_pipe[1]);
    double rate = 0;
    unsigned char buffer[2048];
    for (;;) {
        pollfd p[2] = {{server.fd(), POLLIN, 0}, {result_pipe[0], POLLIN, 0}};
        if (::poll(p, 2, 1000) < 0) break;
        if (p[1].revents) {
            (void)!::read(result_pipe[0], &rate, sizeof rate);
            break;
        }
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
    ::close(result_pipe[0]);
    ::waitpid(child, nullptr, 0);
    node->release();
    return rate;
}

void BM_Serve(benchmark::State& state, const char* kind)
{
    double echo = 0, dht = 0;
    for (auto _ : state) {
        echo = serve(kind, true);
        dht = serve(kind, false);
    }
    state.counters["echo_per_s"] = echo;
    state.counters["dht_per_s"] = dht;
    state.counters["ratio"] = echo > 0 ? dht / echo : 0;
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
