// DATA through one connection between two connection managers on loopback, each on its own
// thread, against a bare UDP echo on loopback. Compare with bench_halite_crypto (sealing and
// opening alone) for the crypto limit.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/manager_node.h"

namespace {

using udp_endpoint = boost::asio::ip::udp::endpoint;

// At most this many packets on their way; more would overflow the loopback socket buffers
// and measure the kernel dropping datagrams instead.
constexpr std::int64_t window = 256;
// The window is checked before each batch, so up to window + batch − 1 = 287 packets can be in
// flight.
constexpr int batch = 32;

class node : public tavlo::test::manager_node {
public:
    explicit node(std::uint8_t seed, bool ack_first = false)
        : manager_node(seed, [&] {
              tavlo::test::manager_node_options options;
              options.answer_first = ack_first;  // confirms the handshake
              options.tick = std::chrono::milliseconds(500);
              options.receive_buffer = 4 << 20;
              // Errors are ignored; a call with no data marks the connection up, and each call
              // with data counts one packet and its length.
              options.event = [this](const boost::system::error_code& error, const char* data, int length, unsigned) {
                  if (error) return;
                  if (data) {
                      bytes += length;
                      ++received;
                  } else {
                      connected = true;
                  }
              };
              return options;
          }())
    {
    }

    // Atomic because the node's thread writes them while the benchmark thread reads them.
    std::atomic<std::int64_t> received{0};
    std::atomic<std::int64_t> bytes{0};
    std::atomic<bool> connected{false};
};

void managers_data(benchmark::State& state)
{
    node alice(1), bob(2, true);
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
    const public_key_t bob_key = public_key_t::from_bytes(bob.keys.public_key);
    chat_endpoint to_bob;
    to_bob.fixed[0] = bob.address;
    // connect runs on Alice's thread and returns the connection id; the spin then waits for her
    // connected event.
    const unsigned id = alice.run([&] { return alice.manager->connect(to_bob, bob_key, 1, chat_endpoint()); });
    while (!alice.connected) std::this_thread::yield();

    std::int64_t sent = 0;
    for (auto _ : state) {
        while (sent - bob.received >= window) std::this_thread::yield();
        // Sends run on Alice's own thread, one batch per call.
        alice.run([&] {
            for (int i = 0; i < batch; ++i) alice.manager->send(id, payload.data(), payload.size(), bob_key);
        });
        sent += batch;
    }
    // After timing, up to 2 s for packets still in flight; only what Bob actually received counts
    // as processed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (bob.received < sent && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    state.SetItemsProcessed(bob.received);
    state.SetBytesProcessed(bob.bytes);
    // Whatever is still missing after the drain is reported as lost.
    state.counters["lost"] = static_cast<double>(sent - bob.received);
}

// A bare UDP echo on loopback: each item is one datagram there and one back.
void raw_udp_echo(benchmark::State& state)
{
    auto open = [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        const int buffer = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        // The 200 ms receive timeout lets both loops recheck their stop flags instead of blocking
        // forever.
        timeval timeout{0, 200'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        return fd;
    };
    const int client = open();
    const int echo = open();
    sockaddr_in echo_address{};
    socklen_t size = sizeof(echo_address);
    ::getsockname(echo, reinterpret_cast<sockaddr*>(&echo_address), &size);

    std::atomic<bool> stop{false};
    std::thread echo_thread([&] {
        char buffer[2048];
        while (!stop) {
            sockaddr_in from{};
            socklen_t from_size = sizeof(from);
            const ssize_t n = ::recvfrom(echo, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
            // Echoes each datagram to whoever sent it.
            if (n > 0) ::sendto(echo, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_size);
        }
    });

    const std::string payload(static_cast<std::size_t>(state.range(0)) + 57, 'p');  // a DATA datagram's size
    std::atomic<std::int64_t> echoed{0};
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        char buffer[2048];
        while (!done)
            if (::recv(client, buffer, sizeof(buffer), 0) > 0) ++echoed;
    });
    std::int64_t sent = 0;
    for (auto _ : state) {
        while (sent - echoed >= window) std::this_thread::yield();
        for (int i = 0; i < batch; ++i)
            ::sendto(client, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&echo_address),
                     sizeof(echo_address));
        sent += batch;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (echoed < sent && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    state.SetItemsProcessed(echoed);
    // Bytes count the payload size per echo, not the larger datagram, so they compare with
    // managers_data's payload bytes.
    state.SetBytesProcessed(echoed * state.range(0));
    state.counters["lost"] = static_cast<double>(sent - echoed);
    // Both threads see the flags within one 200 ms receive timeout.
    done = stop = true;
    receiver.join();
    echo_thread.join();
    ::close(client);
    ::close(echo);
}

}  // namespace

// Real time, because the work happens on other threads and the benchmark thread's CPU time would
// undercount it.
BENCHMARK(managers_data)->Arg(64)->Arg(512)->Arg(1200)->UseRealTime();
BENCHMARK(raw_udp_echo)->Arg(64)->Arg(512)->Arg(1200)->UseRealTime();
BENCHMARK_MAIN();
