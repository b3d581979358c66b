#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tavlo::test {

// A chat relay server on 127.0.0.1 for tests, on a thread of its own. Answers the bencoded
// ping with the sender's address and a 22-byte token it keeps for that sender, and forwards
// "forward" datagrams to the device holding the named token, stamped with the sender's
// token. Switches make it misbehave; any number of instances may run side by side.
class relay_double {
public:
    using endpoint = boost::asio::ip::udp::endpoint;

    relay_double();
    ~relay_double();
    relay_double(const relay_double&) = delete;
    relay_double& operator=(const relay_double&) = delete;

    endpoint address() const;

    // Ignore every datagram.
    void set_drop(bool on);
    // Hold every answer and forward this long before sending it.
    void set_delay(std::chrono::milliseconds delay);
    // Send each pair of forwards in swapped order (a lone one goes out after 500 ms).
    void set_reorder(bool on);
    // Answer pings with a transaction id that is not the one asked.
    void set_wrong_id(bool on);
    // Give every known device a new token; the old ones no longer reach anyone.
    void rotate_tokens();

    // The token the relay holds for that device; empty when it has not seen it.
    std::string token_of(const endpoint& device) const;
    std::size_t pings_received() const;
    std::size_t forwards_delivered() const;
    // Forwards that named a token nobody holds.
    std::size_t forwards_unknown() const;

    struct state;

private:
    std::unique_ptr<state> state_;
};

}  // namespace tavlo::test
