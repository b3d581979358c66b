// DATA through one connection between two connection managers on loopback, each on its own
// thread, against a bare UDP echo on loopback. Compare with bench_halite_crypto (sealing and
// opening alone) for the crypto limit.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "core/transport/connection_manager.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/transport_fakes.h"
#include "core/transport/udp_socket.h"

namespace {

using udp_endpoint = boost::asio::ip::udp::endpoint;

// At most this many packets on their way; more would overflow the loopback socket buffers
// and measure the kernel dropping datagrams instead.
constexpr std::int64_t window = 256;
constexpr int batch = 32;

class node {
public:
    explicit node(std::uint8_t seed, bool ack_first = false) : keys(seed), acks(ack_first), timer_(io_)
    {
        socket_ = std::make_shared<udp_socket>(io_);
        wrapper_ = std::make_unique<socket_wrapper>(socket_.get());
        boost::system::error_code error;
        socket_->bind_and_receive(
            [this](char* data, unsigned long length, const udp_endpoint& sender) {
                chat_endpoint source;
                source.fixed[0] = sender;
                source.flags = 1;
                manager->process_packet(data, length, source);
            },
            udp_endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), error);
        const int buffer = 4 << 20;
        ::setsockopt(socket_->native_socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        address = socket_->local_endpoint();
        manager = std::make_unique<connection_manager>(wrapper_.get(), keys.public_key, keys.secret_key, nullptr);
        manager->handlers.push_back([this](const boost::system::error_code& error, const char* data, int length,
                                           unsigned id, const public_key_t& peer, const chat_endpoint&) {
            if (error) return;
            if (data) {
                bytes += length;
                if (received++ == 0 && acks) manager->send(id, "ack", 3, peer);  // confirms the handshake
            } else {
                connected = true;
            }
        });
        arm_tick();
        thread_ = std::thread([this] { io_.run(); });
    }

    ~node()
    {
        run([this] {
            timer_.cancel();
            socket_->shutdown();
            manager.reset();
        });
        work_.reset();
        thread_.join();
    }

    template <typename F>
    auto run(F job) -> decltype(job())
    {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        io_.post([&task] { task(); });
        return result.get();
    }

    tavlo::test::test_key_pair keys;
    const bool acks;
    udp_endpoint address;
    std::unique_ptr<connection_manager> manager;
    std::atomic<std::int64_t> received{0};
    std::atomic<std::int64_t> bytes{0};
    std::atomic<bool> connected{false};

private:
    void arm_tick()
    {
        timer_.expires_after(std::chrono::milliseconds(500));
        timer_.async_wait([this](const boost::system::error_code& error) {
            if (error || !manager) return;
            manager->tick();
            arm_tick();
        });
    }

    boost::asio::io_service io_;
    std::unique_ptr<boost::asio::io_service::work> work_ = std::make_unique<boost::asio::io_service::work>(io_);
    boost::asio::steady_timer timer_;
    std::shared_ptr<udp_socket> socket_;
    std::unique_ptr<socket_wrapper> wrapper_;
    std::thread thread_;
};

void managers_data(benchmark::State& state)
{
    node alice(1), bob(2, true);
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
    const public_key_t bob_key = public_key_t::from_bytes(bob.keys.public_key);
    chat_endpoint to_bob;
    to_bob.fixed[0] = bob.address;
    const unsigned id = alice.run([&] { return alice.manager->connect(to_bob, bob_key, 1, chat_endpoint()); });
    while (!alice.connected) std::this_thread::yield();

    std::int64_t sent = 0;
    for (auto _ : state) {
        while (sent - bob.received >= window) std::this_thread::yield();
        alice.run([&] {
            for (int i = 0; i < batch; ++i) alice.manager->send(id, payload.data(), payload.size(), bob_key);
        });
        sent += batch;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (bob.received < sent && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    state.SetItemsProcessed(bob.received);
    state.SetBytesProcessed(bob.bytes);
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
    state.SetBytesProcessed(echoed * state.range(0));
    state.counters["lost"] = static_cast<double>(sent - echoed);
    done = stop = true;
    receiver.join();
    echo_thread.join();
    ::close(client);
    ::close(echo);
}

}  // namespace

BENCHMARK(managers_data)->Arg(64)->Arg(512)->Arg(1200)->UseRealTime();
BENCHMARK(raw_udp_echo)->Arg(64)->Arg(512)->Arg(1200)->UseRealTime();
BENCHMARK_MAIN();
