#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavlo::test {

// A scripted local SIP agent: one UDP socket on 127.0.0.1 that talks to a core's loopback
// SIP port the way the application's agent does. It records every datagram it receives and
// answers the core's requests (NOTIFY, MESSAGE, ...) with 200 unless told to withhold them.
// A core run locally hears it once its port is named to the core.
class sip_agent {
public:
    // local_port 0: one of the system's choice.
    explicit sip_agent(std::uint16_t core_port, std::uint16_t local_port = 0);
    ~sip_agent();
    sip_agent(const sip_agent&) = delete;
    sip_agent& operator=(const sip_agent&) = delete;

    std::uint16_t port() const { return port_; }
    void set_core_port(std::uint16_t port) { core_port_ = port; }
    // While false, requests from the core get no 200.
    void answer_requests(bool answer) { answer_requests_ = answer; }

    void send_raw(std::string_view datagram);

    // As `expires`: leaves the Expires header out.
    static constexpr int no_expires = -1000000;

    // Each sends one request and returns its Call-ID.
    std::string send_register(const std::string& user, int expires = 3600);
    std::string send_subscribe(const std::string& user, const std::string& target, int expires = 3600,
                               const std::string& event = "presence");
    // method "MESSAGE" or "WHISPER"; the body as text/plain.
    std::string send_message(const std::string& method, const std::string& user, const std::string& to,
                             const std::string& body, const std::string& message_id = "1",
                             int timeout_seconds = 30);
    std::string send_options(const std::string& user, bool noforward);
    // The request with padding in its body, so that the datagram has `size` bytes.
    std::string send_sized_message(const std::string& user, const std::string& to, std::size_t size);

    std::vector<std::string> received() const;
    // The first datagram received from now on (or, with `seen` 0, at all) that matches.
    std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds deadline = std::chrono::seconds(10),
                                        std::size_t seen = 0) const;
    // The response to the request with this Call-ID.
    std::optional<std::string> wait_for_response(const std::string& call_id,
                                                 std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    std::size_t received_count() const;

    // "200" of "SIP/2.0 200 OK"; "" for a request.
    static std::string status_of(const std::string& datagram);
    // The first line.
    static std::string first_line(const std::string& datagram);
    // The value of the first header of that name (any case); "" when absent.
    static std::string header_of(const std::string& datagram, std::string_view name);

private:
    void receive_loop();
    std::string next_call_id();
    std::string common_headers(const std::string& method, const std::string& from_user, const std::string& to_uri,
                               const std::string& call_id);

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::uint16_t> core_port_;
    std::atomic<bool> answer_requests_{true};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    int sequence_ = 0;
    std::thread thread_;
};

}  // namespace tavlo::test
