#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/io_service.hpp>

struct power_monitor_options {
    // Empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured).
    std::string bus_address;
    // How long the sleep inhibitor is kept after the sleep report has run, so that what
    // the report sent can leave before the machine sleeps.
    std::chrono::milliseconds release_grace{1000};
};

// Hands sleep (0) and wake (1) of the computer to a callback run on the io_service. A thread
// of its own listens to the login manager on the system bus and holds a "delay" sleep
// inhibitor while the communicator goes offline. The monitor must outlive the handlers it
// posted: destroy it only after its io_service has stopped running handlers.
class power_monitor {
public:
    using callback = std::function<void(int)>;

    power_monitor(boost::asio::io_service& io, callback report, power_monitor_options options = {});
    ~power_monitor();
    power_monitor(const power_monitor&) = delete;
    power_monitor& operator=(const power_monitor&) = delete;

    // Posts the callback with `value`, as a power message would.
    void notify(int value);
    // Ends the monitor thread (also one that has not reached its loop yet); no report
    // follows and the inhibitor is released.
    void stop();

private:
    struct session;
    friend struct session;

    void run();
    void report(int value, std::uint64_t sleep_number);
    void wake_thread();

    boost::asio::io_service& io_;
    callback report_;
    power_monitor_options options_;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    // The number of the last sleep whose report has run on the io_service.
    std::atomic<std::uint64_t> reported_sleep_{0};
    std::thread thread_;
};
