#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/dht/net_address.h"

// A UDP socket of the core: one receive loop into a fixed buffer, one handler, and sends
// that repair a descriptor gone bad by reopening it on the same local endpoint. Held by
// std::shared_ptr; a pending receive keeps the object alive.
class udp_socket : public std::enable_shared_from_this<udp_socket> {
public:
    using endpoint = boost::asio::ip::udp::endpoint;
    using receive_handler =
        std::function<void(char*, unsigned long, boost::asio::ip::basic_endpoint<boost::asio::ip::udp> const&)>;

    static constexpr std::size_t receive_buffer_size = 2000;

    // Opened for IPv4 on the owner's io_service.
    explicit udp_socket(boost::asio::io_service& service);
    ~udp_socket();
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;

    // Binds and starts the receive loop; datagrams longer than the buffer arrive cut.
    void bind_and_receive(receive_handler handler, const endpoint& local, boost::system::error_code& error);
    // The bound address; IPv4 0.0.0.0 port 0 when closed or unknown.
    endpoint local_endpoint() const;
    // Bytes sent, or -1 with the error.
    int send_to(const void* data, std::size_t length, const endpoint& destination, boost::system::error_code& error);
    // Closes and opens again on the same local endpoint (and port), then receives again.
    void reopen(boost::system::error_code& error);
    // As reopen, on `port` of the same address, or on one the system chooses anew for 0; then
    // as if first bound there. A port that is taken is an error: the socket is left closed.
    void take_port(unsigned short port, boost::system::error_code& error);
    // The kernel's receive queue (SO_RCVBUF), kept across repairs.
    void set_receive_buffer_size(int bytes, boost::system::error_code& error);
    // Takes datagrams from `peer` only, across repairs too: the kernel keeps every other
    // source out of the queue. Sends may still go anywhere.
    void connect(const endpoint& peer, boost::system::error_code& error);
    // Drops every datagram received so far, read from the kernel or not yet: the handler
    // sees only what arrives from now on. How many were dropped.
    std::size_t drop_received();
    // Ends the receive loop and closes the descriptor; the object stays usable for nothing.
    void shutdown();
    // Has the kernel stamp each datagram with the time it reached this host (wall clock, ns):
    // a datagram read late still tells when it came. Called before bind_and_receive.
    void stamp_arrivals(boost::system::error_code& error);
    // The stamp of the datagram the handler is given now; none when not stamped.
    std::optional<std::int64_t> arrival_ns() const { return arrival_ns_; }

    bool is_open() const { return socket_.is_open(); }
    boost::asio::ip::udp::socket& native_socket() { return socket_; }

private:
    void start_receive();
    void on_receive(const boost::system::error_code& error, std::size_t length, unsigned generation);
    void on_readable(const boost::system::error_code& error, unsigned generation);
    // false when the loop ends (closing) or was started again for a receive begun before a drop.
    bool receive_is_current(unsigned generation);
    // false when the receive loop must not go on (an error it handled, or the handler ended it).
    bool handle_receive_error(const boost::system::error_code& error);
    void close_descriptor();

    std::array<char, receive_buffer_size> buffer_{};
    boost::asio::ip::udp::socket socket_;
    endpoint sender_;
    endpoint local_;
    // Whether the owner asked for any port: a repair that cannot get the old port back may
    // then take another one.
    bool any_port_ = false;
    receive_handler handler_;
    bool closing_ = false;
    int receive_queue_bytes_ = 0;
    // Whether the descriptor shared its port (SO_REUSEPORT) when last seen, kept across repairs.
    bool share_port_ = false;
    std::optional<endpoint> peer_;
    // A receive started before the last drop_received: what it brings is dropped.
    unsigned generation_ = 0;
    bool stamped_ = false;
    std::optional<std::int64_t> arrival_ns_;
};

NetAddress to_dht_address(const boost::asio::ip::udp::endpoint& endpoint);
boost::asio::ip::udp::endpoint to_udp_endpoint(const NetAddress& address);

// The host's IPv4 interface addresses in interface order, without loopback and duplicates.
std::vector<boost::asio::ip::address> local_ipv4_addresses(boost::system::error_code& error);
