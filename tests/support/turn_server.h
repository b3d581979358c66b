#pragma once

#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>

namespace tavlo::test {

// The packaged TURN server, started for one test on 127.0.0.1 (UDP only, no TLS, loopback
// peers allowed) with its database, log and pid file in a temporary directory, and stopped
// when the object goes away. Without a user it lets anyone allocate; with one it asks for
// credentials (401).
class turn_server {
public:
    using endpoint = boost::asio::ip::udp::endpoint;

    struct options {
        // "name:password"; empty for anonymous access.
        std::string user;
    };

    // Whether the server program is installed; tests skip when it is not.
    static bool available();

    explicit turn_server(options settings = {});
    ~turn_server();
    turn_server(const turn_server&) = delete;
    turn_server& operator=(const turn_server&) = delete;

    // Stops the server and starts it again on the same ports: every allocation is gone.
    bool restart();

    // Whether it started and answers on its port.
    bool running() const;
    endpoint address() const;
    // What the server wrote to its log, for failure messages.
    std::string log_text() const;

    struct state;

private:
    std::unique_ptr<state> state_;
};

}  // namespace tavlo::test
