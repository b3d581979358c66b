#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// The connection manager's view of the core's relay-server records: it forwards through
// them, appends records for relay addresses that peers name, and asks for this side's own
// relay routes. The owner of the records implements it.
class relay_sender {
public:
    using endpoint = boost::asio::ip::udp::endpoint;

    // Forwards the datagram through the record for `server` to the device known there by
    // `token`; false when no record has that address.
    virtual bool forward(const endpoint& server, const void* data, std::size_t length, const std::string& token) = 0;
    // Appends a record for a relay address learned from a peer.
    virtual void add_relay(const endpoint& server) = 0;
    virtual void remove_relay(const endpoint& server) = 0;
    // Whether this side holds a token at that relay, i.e. the server has answered it.
    virtual bool has_token(const endpoint& server) const = 0;
    // This side's route (relay address, own token there) at every relay where it has a
    // token, in list order.
    virtual std::vector<std::pair<endpoint, std::string>> own_routes() const = 0;

protected:
    ~relay_sender() = default;
};
