/*
 * With no check set, every destination passes; otherwise the check runs before each datagram
 * reaches the wrapped socket.
 */
#include "core/communicator/agent_socket.h"

void agent_socket::send(const boost::asio::ip::udp::endpoint& destination, const void* data, int length,
                        boost::system::error_code& error)
{
    if (may_send_ && !may_send_(destination)) {
        error = boost::asio::error::access_denied;
        return;
    }
    socket_.send(destination, data, length, error);
}
