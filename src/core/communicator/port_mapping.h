#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

struct IGDdatas;

// A gateway where the UPnP mapping succeeded: one entry per successful AddPortMapping, so a
// gateway found through two devices is listed twice.
struct upnp_gateway {
    std::string control_url;
    std::string service_type;  // at most 128 bytes, as the gateway search returned it
};

constexpr int natpmp_lifetime_seconds = 720;
constexpr std::chrono::seconds natpmp_renewal_period{480};

// The port-mapping jobs. All of them block (UPnP discovery alone waits a second), so they run
// on the worker thread only. `state` is the communicator's (2 = stopping) and is only read;
// `mapped` and `gateways` belong to the worker thread while jobs may run.

// Maps UDP `port` to the same port on the default gateway (lifetime > 0) or removes the
// mapping (lifetime 0 or less; nothing is sent unless `mapped`).
void natpmp_map_port(unsigned port, int lifetime, const std::atomic<int>& state, bool& mapped);
// Parses a gateway's device description into `data`, which starts empty. false, with nothing
// parsed, for one that is not text (it holds a NUL) or is longer than any gateway's.
bool parse_gateway_description(std::string_view description, IGDdatas& data);
// Maps UDP `port` on every connected Internet gateway found by discovery.
void upnp_add_port_mapping(int port, std::vector<upnp_gateway>& gateways);
// Removes the mapping from every gateway of the list and empties it.
void upnp_delete_port_mapping(int port, std::vector<upnp_gateway>& gateways);

// The communicator's port mappings: posts the jobs above to the worker loop at start-up, on
// an IP change and after the run loop, and renews the NAT-PMP mapping on a timer of the
// communicator's loop. With `enabled` false nothing is ever posted or sent.
//
// start, refresh, stop_renewal and remove are called on the communicator thread, which also
// runs the renewal timer. The object must outlive both loops' handlers: destroy it only after
// the worker thread has been joined and the communicator loop has finished.
class port_mapping {
public:
    enum class job { upnp_add, natpmp_map, natpmp_unmap, upnp_delete };
    // Runs on the worker thread after each job, also after a failed one.
    using job_done = std::function<void(job)>;

    port_mapping(boost::asio::io_service& io_service, boost::asio::io_service& worker_io_service,
                 const std::atomic<int>& state, std::function<int()> external_port, bool enabled,
                 job_done on_job_done = {},
                 std::chrono::steady_clock::duration renewal_period = natpmp_renewal_period);
    ~port_mapping();
    port_mapping(const port_mapping&) = delete;
    port_mapping& operator=(const port_mapping&) = delete;

    // Start-up: posts the UPnP and NAT-PMP mapping jobs and arms the renewal timer.
    void start();
    // After an IP change: posts both mapping jobs again.
    void refresh();
    // Stopping: cancels the renewal timer.
    void stop_renewal();
    // After the run loop: posts the NAT-PMP removal and then the UPnP removal.
    void remove();

    // Read on the worker thread, or while no job is queued or running.
    bool natpmp_mapped() const { return natpmp_mapped_; }
    const std::vector<upnp_gateway>& upnp_gateways() const { return upnp_gateways_; }

private:
    void post_mapping_jobs();
    void post(job kind, std::function<void()> body);
    void arm_natpmp_timer();
    void on_natpmp_timer(const boost::system::error_code& error);

    boost::asio::io_service& worker_io_service_;
    const std::atomic<int>& state_;
    std::function<int()> external_port_;
    const bool enabled_;
    job_done on_job_done_;
    const std::chrono::steady_clock::duration renewal_period_;
    boost::asio::steady_timer natpmp_timer_;
    // Touched only by the jobs on the worker thread.
    std::vector<upnp_gateway> upnp_gateways_;
    bool natpmp_mapped_ = false;
};
