#pragma once

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>

namespace tavlo::test {

// A UDP proxy on loopback that loses, reorders and duplicates a given share of the datagrams
// passing through it. A client sends to front(); the proxy forwards to the target from a
// socket of its own and sends the target's answers back to the client, so each side sees
// the proxy as the other.
class udp_proxy {
public:
    using endpoint = boost::asio::ip::udp::endpoint;

    struct faults {
        double loss = 0;
        double reorder = 0;
        double duplicate = 0;
    };

    udp_proxy(const endpoint& target, faults shares, unsigned seed);
    ~udp_proxy();
    udp_proxy(const udp_proxy&) = delete;
    udp_proxy& operator=(const udp_proxy&) = delete;

    endpoint front() const { return front_; }
    void set_faults(faults shares);

    std::uint64_t forwarded() const { return forwarded_; }
    std::uint64_t lost() const { return lost_; }
    std::uint64_t reordered() const { return reordered_; }
    std::uint64_t duplicated() const { return duplicated_; }

private:
    struct held_datagram;
    void run();

    int front_socket_ = -1;
    int back_socket_ = -1;
    endpoint front_;
    endpoint target_;
    std::mutex mutex_;
    faults faults_;
    std::mt19937 random_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> lost_{0};
    std::atomic<std::uint64_t> reordered_{0};
    std::atomic<std::uint64_t> duplicated_{0};
    std::thread thread_;
};

}  // namespace tavlo::test
