#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>

class udp_socket;

// What the connection layer and the relay and TURN clients send through.
class socket_interface {
public:
    virtual void send(const boost::asio::ip::udp::endpoint& destination, const void* data, int length,
                      boost::system::error_code& error) = 0;
    // Host order; 0 when unknown.
    virtual std::uint16_t local_port() = 0;

protected:
    ~socket_interface() = default;
};

// A socket_interface over a udp_socket it does not own.
class socket_wrapper final : public socket_interface {
public:
    explicit socket_wrapper(udp_socket* socket) : socket_(socket) {}

    void send(const boost::asio::ip::udp::endpoint& destination, const void* data, int length,
              boost::system::error_code& error) override;
    std::uint16_t local_port() override;

private:
    udp_socket* socket_;
};
