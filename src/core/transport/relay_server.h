#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/transport/chat_endpoint.h"
#include "core/transport/relay_sender.h"

class BencodedDict;
class socket_interface;
class random_source;
class steady_clock_source;

// The core's client of one chat relay server: pings it to learn our address and our token
// there, wraps packets for devices known to the server by their tokens, and unwraps what
// the server forwards to us. Communicator thread only.
class relay_server {
public:
    using endpoint = boost::asio::ip::udp::endpoint;

    enum : std::int32_t { state_answering = 0, state_failed = 1, state_gateway = 2 };

    // process_packet result bits.
    static constexpr int handled = 1;
    static constexpr int new_token = 256;

    static constexpr std::int64_t ping_timeout_ns = 5'000'000'000;

    relay_server(socket_interface* socket, const endpoint& server, random_source* random = nullptr,
                 steady_clock_source* clock = nullptr);
    relay_server(const relay_server&) = delete;
    relay_server& operator=(const relay_server&) = delete;

    // Sends a ping; an unanswered one keeps its transaction id. Always true.
    bool ping();
    // On the 1-second timer: retries a lost ping once; false when the server has just been
    // given up (state failed).
    bool check_ping_timeout();
    // A datagram from `source`. Bit 0 of the result: it was a message of this relay (a ping
    // reply, now consumed with length 0, or a forward whose payload now starts the buffer
    // with its length in `length`, the sending device's route added to `peer`). Bit 8: the
    // gateway's token changed. Only messages from this record's server are taken. The
    // buffer must have room for one byte past `length`.
    int process_packet(const endpoint& source, char* buffer, std::size_t& length, chat_endpoint& peer);
    // Sends the payload to the device known to the server by `token`; false only for an
    // empty token.
    bool forward(const void* payload, std::size_t length, const std::string& token);

    void promote_to_gateway();
    void resume();
    void set_background_counting(bool on);

    const endpoint& server() const { return server_; }
    const std::string& token() const { return token_; }
    const endpoint& own_address() const { return own_address_; }
    std::int32_t state() const { return state_; }
    std::uint64_t ping_id() const { return ping_id_; }
    std::int32_t background_count() const { return background_count_; }

    // Nothing in the core sets it; while set, pings and forwards are built but not sent.
    void suspend() { suspended_ = true; }

private:
    int handle_ping_reply(const endpoint& source, std::size_t& length, const BencodedDict& reply,
                          const std::string& reply_token);
    int handle_forward(const endpoint& source, char* buffer, std::size_t& length, std::size_t header_length,
                       const std::string& sender_token, chat_endpoint& peer);
    void send(const void* data, std::size_t length);

    socket_interface* socket_;
    endpoint server_;
    endpoint own_address_;
    std::string token_;
    std::uint64_t ping_id_ = 0;
    random_source* random_;
    steady_clock_source* clock_;
    bool suspended_ = false;
    std::int32_t failures_ = 0;
    std::int32_t state_ = state_answering;
    bool background_ = false;
    std::int32_t background_count_ = 0;
    std::int64_t background_start_ = 0;
    std::optional<std::int64_t> ping_deadline_;
};

// The records of every relay server the core uses, in order: those resolved from the
// settings and those learned from peers. The communicator owns the list; the connection
// manager reaches it through relay_sender.
class relay_list final : public relay_sender {
public:
    using records_type = std::vector<std::unique_ptr<relay_server>>;

    explicit relay_list(socket_interface* socket, random_source* random = nullptr,
                        steady_clock_source* clock = nullptr);

    records_type& records() { return records_; }
    const records_type& records() const { return records_; }
    relay_server* find(const endpoint& server) const;
    // The record for a relay server of our own, appended when there is none yet.
    relay_server& add(const endpoint& server);

    // Offers an incoming datagram to each record in order until one claims it; the result
    // of that record (0 when none did), and the record through `claimed_by`.
    int process_packet(const endpoint& source, char* buffer, std::size_t& length, chat_endpoint& peer,
                       relay_server** claimed_by = nullptr);

    bool forward(const endpoint& server, const void* data, std::size_t length, const std::string& token) override;
    // A relay a peer named; only such records can be removed again, and only while they
    // are not the gateway.
    void add_relay(const endpoint& server) override;
    void remove_relay(const endpoint& server) override;
    bool has_token(const endpoint& server) const override;
    std::vector<std::pair<endpoint, std::string>> own_routes() const override;

private:
    socket_interface* socket_;
    random_source* random_;
    steady_clock_source* clock_;
    records_type records_;
    std::vector<endpoint> learned_;
};
