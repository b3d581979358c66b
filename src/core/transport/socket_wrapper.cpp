/*
 * Adapts a udp_socket to socket_interface. send rejects negative lengths, passes the rest to
 * send_to and logs any failure. local_port reports 0 when no socket is open.
 */
#include "core/transport/socket_wrapper.h"

#include "core/foundation/log.h"
#include "core/transport/udp_socket.h"

void socket_wrapper::send(const boost::asio::ip::udp::endpoint& destination, const void* data, int length,
                          boost::system::error_code& error)
{
    if (length < 0) {
        error = boost::asio::error::invalid_argument;
    } else {
        socket_->send_to(data, static_cast<std::size_t>(length), destination, error);
    }
    if (error) {
        // The escape sequences colour the line red on terminals that honour ANSI codes.
        log_error("  \x1b[41mFAILED TO SEND MESSAGE to %s:%d: (%d) %s\x1b[0m", destination.address().to_string().c_str(),
                  destination.port(), error.value(), error.message().c_str());
    }
}

std::uint16_t socket_wrapper::local_port()
{
    if (!socket_ || !socket_->is_open()) return 0;
    return socket_->local_endpoint().port();
}
