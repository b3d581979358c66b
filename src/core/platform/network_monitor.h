#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/platform/connectivity_state.h"

struct nlmsghdr;

// True when the main routing table holds a default route (IPv4 preferred, then IPv6;
// the lowest metric wins; routes without a gateway count). Writes the route's interface
// name into `name` (at least 16 bytes, may be null), empty when there is none. A failed
// routing-table dump is logged and answers true, so a broken check never reads as offline.
bool get_default_route_if(char* name);

struct network_monitor_delays {
    // From an event to the first check of the default route.
    std::chrono::milliseconds first_check{3000};
    // Between checks while the state the event suggests has not arrived.
    std::chrono::milliseconds retry{1000};
    // Checks after one event, at most.
    unsigned budget = 15;
    // Pause before reading again after a failed receive.
    std::chrono::milliseconds error_backoff{1000};
    // Replaces get_default_route_if; for tests.
    std::function<bool(std::string& name)> route_check;
};

// Watches the kernel's link and route events on the communicator's io_service and, some
// time after one, checks the default route and reports ONLINE, OFFLINE or CHANGED. Every
// member runs on the io_service's thread; the object has no lock.
class network_monitor {
public:
    using callback = std::function<void(libcommunicator::connectivity_state)>;

    network_monitor(callback report, boost::asio::io_service& io, network_monitor_delays delays = {});
    ~network_monitor();
    network_monitor(const network_monitor&) = delete;
    network_monitor& operator=(const network_monitor&) = delete;

    // Opens the event socket and starts reading; a monitor that cannot open it logs and
    // stays stopped.
    void start();
    // Closes the event socket and drops a pending check; start may be called again.
    void stop();
    bool started() const { return started_; }

    // The communicator marks the state down before sleep, so that the first check after
    // wake that finds a default route reports ONLINE.
    void set_current_state(bool up) { current_up_ = up; }
    bool current_state() const { return current_up_; }
    const std::string& interface_name() const { return name_; }

    // Acts on one datagram of rtnetlink messages as if the event socket had read it.
    void handle_datagram(const void* data, std::size_t length);

private:
    enum class expectation { none, up, down };

    void receive();
    void on_event(const boost::system::error_code& error, std::size_t bytes);
    void on_recheck(const boost::system::error_code& error);
    void on_backoff(const boost::system::error_code& error);
    expectation classify(const nlmsghdr* message);
    void arm(bool expected_up);
    bool check(std::string& name);
    void load_links();

    callback report_;
    bool started_ = false;
    unsigned run_ = 0;  // counts starts
    boost::asio::generic::raw_protocol::socket socket_;
    boost::asio::generic::raw_protocol::endpoint sender_;
    std::array<unsigned char, 16384> buffer_{};
    boost::asio::steady_timer recheck_timer_;
    boost::asio::steady_timer backoff_timer_;
    std::string name_;
    unsigned budget_ = 0;
    bool expected_up_ = false;
    bool current_up_ = false;
    network_monitor_delays delays_;
    // Interface index -> whether it was running when last seen, to tell a new link and a
    // carrier change apart.
    std::map<int, bool> links_;
    // Handlers hold it weakly: a completion already queued when the monitor is destroyed
    // (a receive that had finished, a timer that had expired) must not reach it.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};
