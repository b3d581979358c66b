#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/chat_endpoint.h"
#include "core/transport/connection_manager.h"
#include "core/transport/relay_server.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/transport_fakes.h"
#include "core/transport/turn_allocation.h"
#include "core/transport/udp_socket.h"

namespace tavlo::test {

// What the loopback nodes of different tests do differently.
struct manager_node_options {
    // A relay list of the node's own, handed to the manager.
    bool relays = false;
    // An allocation at this TURN server that the manager sends through.
    std::optional<boost::asio::ip::udp::endpoint> turn_server;
    // Answers the first DATA at once, as the core does, so the client learns the handshake held.
    bool answer_first = false;
    std::chrono::milliseconds tick{100};
    // Bulk senders overflow the default receive buffer; zero keeps it.
    int receive_buffer = 0;
    // Sees every datagram before the manager (relay or TURN unwrapping); none hands it on as
    // having come straight from its sender.
    std::function<void(char* data, unsigned long length, const boost::asio::ip::udp::endpoint& sender)> datagram;
    // Takes the manager's events instead of the recording under the mutex.
    std::function<void(const boost::system::error_code& error, const char* data, int length, unsigned id)> event;
};

// One side of a loopback test: a socket, a connection manager and its tick timer on a thread
// of their own. The manager is only touched on that thread; run() takes work there.
class manager_node {
    // First, so that everything bound to it goes before it.
    boost::asio::io_service io_;
    std::unique_ptr<boost::asio::io_service::work> work_ = std::make_unique<boost::asio::io_service::work>(io_);
    boost::asio::steady_timer timer_;
    std::shared_ptr<udp_socket> socket_;
    std::unique_ptr<socket_wrapper> direct_;
    std::unique_ptr<turn_socket> through_;

public:
    explicit manager_node(std::uint8_t seed, manager_node_options options = {})
        : timer_(io_), keys(seed), options_(std::move(options))
    {
        socket_ = std::make_shared<udp_socket>(io_);
        direct_ = std::make_unique<socket_wrapper>(socket_.get());
        socket_interface* manager_socket = direct_.get();
        if (options_.relays) relays = std::make_unique<relay_list>(direct_.get());
        if (options_.turn_server) {
            turn = std::make_unique<turn_allocation>(socket_.get(), *options_.turn_server);
            through_ = std::make_unique<turn_socket>(direct_.get(), turn.get());
            manager_socket = through_.get();
        }
        boost::system::error_code error;
        socket_->bind_and_receive(
            [this](char* data, unsigned long length, const boost::asio::ip::udp::endpoint& sender) {
                if (options_.datagram)
                    options_.datagram(data, length, sender);
                else
                    deliver_direct(data, length, sender);
            },
            boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), error);
        if (error) throw boost::system::system_error(error);
        if (options_.receive_buffer > 0)
            ::setsockopt(socket_->native_socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer,
                         sizeof(options_.receive_buffer));
        address = socket_->local_endpoint();
        manager = std::make_unique<connection_manager>(manager_socket, keys.public_key, keys.secret_key, relays.get());
        manager->handlers.push_back([this](const boost::system::error_code& error, const char* data, int length,
                                           unsigned id, const public_key_t& peer, const chat_endpoint&) {
            if (options_.event)
                options_.event(error, data, length, id);
            else
                record(error, data, length, id);
            if (!error && data && options_.answer_first && !answered_) {
                answered_ = true;
                manager->send(id, "ack", 3, peer);
            }
        });
        arm_tick();
        thread_ = std::thread([this] { io_.run(); });
    }

    ~manager_node()
    {
        run([this] {
            timer_.cancel();
            socket_->shutdown();
            manager.reset();
        });
        work_.reset();
        thread_.join();
    }

    manager_node(const manager_node&) = delete;
    manager_node& operator=(const manager_node&) = delete;

    template <typename F>
    auto run(F job) -> decltype(job())
    {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        io_.post([&task] { task(); });
        return result.get();
    }

    // Hands a datagram to the manager as having come straight from its sender.
    void deliver_direct(char* data, unsigned long length, const boost::asio::ip::udp::endpoint& sender)
    {
        chat_endpoint source;
        source.fixed[0] = sender;
        source.flags = chat_endpoint::fixed_bit(0);
        manager->process_packet(data, length, source);
    }

    std::size_t received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return payloads.size();
    }

    public_key_t public_key() const { return public_key_t::from_bytes(keys.public_key); }

    test_key_pair keys;
    boost::asio::ip::udp::endpoint address;
    std::unique_ptr<relay_list> relays;
    std::unique_ptr<turn_allocation> turn;
    std::unique_ptr<connection_manager> manager;
    std::mutex mutex;
    std::vector<std::string> payloads;
    std::vector<int> errors;
    unsigned data_id = 0;
    unsigned connected_id = 0;

private:
    void record(const boost::system::error_code& error, const char* data, int length, unsigned id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (error) {
            errors.push_back(error.value());
        } else if (data) {
            payloads.emplace_back(data, static_cast<std::size_t>(length));
            data_id = id;
        } else {
            connected_id = id;
        }
    }

    void arm_tick()
    {
        timer_.expires_after(options_.tick);
        timer_.async_wait([this](const boost::system::error_code& error) {
            if (error || !manager) return;
            manager->tick();
            arm_tick();
        });
    }

    manager_node_options options_;
    bool answered_ = false;
    std::thread thread_;
};

}  // namespace tavlo::test
