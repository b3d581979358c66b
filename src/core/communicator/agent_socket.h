#pragma once

#include <boost/asio/ip/udp.hpp>

#include <functional>

#include "core/transport/socket_wrapper.h"

// What the core sends to its agent through: the loopback SIP socket, with every destination
// checked first. Once the agent has gone, another user may bind the port it used; what the
// core would still send there (a contact's message, a NOTIFY) must not reach that user.
class agent_socket final : public socket_interface {
public:
    using destination_check = std::function<bool(const boost::asio::ip::udp::endpoint&)>;

    agent_socket(udp_socket* socket, destination_check may_send)
        : socket_(socket), may_send_(std::move(may_send))
    {
    }

    // A refused destination fails with access_denied; nothing is sent.
    void send(const boost::asio::ip::udp::endpoint& destination, const void* data, int length,
              boost::system::error_code& error) override;
    std::uint16_t local_port() override { return socket_.local_port(); }

private:
    socket_wrapper socket_;
    destination_check may_send_;
};
