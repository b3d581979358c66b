#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavlo::test {

// A scripted stand-in for the core's loopback SIP side: one UDP socket on 127.0.0.1 that
// records what the agent sends and answers it the way the core writes its responses (the
// request's headers copied, "content-length: 0"), with the status chosen per method. Tests
// use it for what a real core cannot be made to do: stay silent, answer late, repeat itself.
class sip_core_peer {
public:
    sip_core_peer();
    ~sip_core_peer();
    sip_core_peer(const sip_core_peer&) = delete;
    sip_core_peer& operator=(const sip_core_peer&) = delete;

    std::uint16_t port() const { return port_; }

    struct datagram {
        std::string text;
        std::uint16_t from_port = 0;
        std::chrono::steady_clock::time_point at;
    };

    // Requests of this method are answered with the status (0: not at all).
    void answer(const std::string& method, int status, const std::string& reason = "OK");

    void send_to(std::uint16_t port, std::string_view text);
    // The core's answer to a request: status line, the request's headers, no body.
    static std::string response_to(const std::string& request, int status, const std::string& reason);

    std::vector<datagram> received() const;
    std::size_t received_count() const;
    std::optional<datagram> wait_for(const std::function<bool(const std::string&)>& match,
                                     std::chrono::milliseconds deadline = std::chrono::seconds(10),
                                     std::size_t seen = 0) const;
    // Received requests of this method.
    std::vector<datagram> requests(const std::string& method) const;

    static std::string header_of(const std::string& text, std::string_view name);

private:
    void receive_loop();

    int fd_ = -1;
    std::uint16_t port_ = 0;
    bool stopping_ = false;
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::vector<datagram> received_;
    std::thread thread_;
};

}  // namespace tavlo::test
