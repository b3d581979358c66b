/*
 * Owns the core object and the thread that runs it, behind the opaque handle type. Start launches
 * the thread and blocks on a promise that the core fulfils with its start result. Stop asks the
 * core to stop, joins the thread and drops it, so the thread pointer serves as the running flag.
 * The setters queue lambdas on the core's io service with a raw pointer to the core. The
 * agent-port call and the clock move post their work and wait up to ten seconds for it.
 */
#include "core/api/core_runtime.h"

#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "core/communicator/communicator.h"
#include "core/foundation/log.h"
#include "core/server/crash_report.h"
#include "core/server/statistics.h"
#include "core/settings/settings_file.h"

struct velmora_communicator_impl {
    communicator core;
    // Present from start until stop: the handle counts as running meanwhile.
    std::unique_ptr<std::thread> thread;
};

velmora_communicator_impl* core_runtime_create()
{
    // Held by unique_ptr so that a throw while building or configuring frees the object; it is
    // released only once fully set up.
    auto impl = std::make_unique<velmora_communicator_impl>();
    impl->core.set_stats_job_starter([](boost::asio::io_service& worker) { start_stats_job(worker); });
    impl->core.set_thread_init(crash_report_thread_init);
    return impl.release();
}

void core_runtime_destroy(velmora_communicator_impl* impl)
{
    delete impl;
}

int core_runtime_start(velmora_communicator_impl* impl, int sip_port, bool run_locally)
{
    // A thread left over from a start that failed after launching also lands here.
    if (impl->thread) return 3;
    install_crash_handler();
    impl->core.set_run_locally(run_locally);
    impl->core.set_sip_port(sip_port);
    try {
        settings_file settings;
        // The settings_file is scoped to this try, so it is gone before the thread starts.
        settings.set_int(int_setting::launch_count, settings.get_int(int_setting::launch_count) + 1);
    } catch (const std::exception& e) {
        // Only a statistic: the core still starts, and reports its own failures.
        log_error("cannot count the launch: %s", e.what());
    }
    // Shared so the promise outlives this function; if the thread ends without setting it, its
    // destruction makes answer.get() throw broken_promise.
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> answer = result->get_future();
    try {
        // Captures the core's address and the shared promise; run gets the raw promise to fulfil
        // with its start code.
        impl->thread = std::make_unique<std::thread>([core = &impl->core, result] {
            crash_report_thread_init();
            core->run(result.get());
        });
    } catch (const std::exception& e) {
        log_error("thread constructor failed: %s", e.what());
        return 4;
    }
    try {
        return answer.get();
    } catch (const std::exception& e) {
        // The thread ended without an answer.
        log_error("communicator thread gave no start result: %s", e.what());
        return 4;
    }
}

int core_runtime_stop(velmora_communicator_impl* impl)
{
    if (!impl->thread) return 2;
    log_info("stopping communicator");
    impl->core.stop();
    // join blocks until run has returned; resetting afterwards marks the handle stopped, so a
    // second stop returns 2.
    impl->thread->join();
    impl->thread.reset();
    log_info("stopped");
    return 0;
}

void core_runtime_set_connectivity(velmora_communicator_impl* impl, int state)
{
    // Checked against the enum's first and last values so that the cast below stays valid: -1 or 4
    // is logged and dropped.
    if (state < libcommunicator::UNKNOWN || state > libcommunicator::CHANGED) {
        log_error("ignoring unknown connectivity state %d", state);
        return;
    }
    communicator* core = &impl->core;
    // dispatch runs the handler at once when called on the core's own thread, and otherwise queues
    // it.
    core->service().dispatch(
        [core, state] { core->post_connectivity(static_cast<libcommunicator::connectivity_state>(state)); });
}

void core_runtime_set_long_announce_intervals(velmora_communicator_impl* impl, bool long_intervals)
{
    communicator* core = &impl->core;
    core->service().dispatch([core, long_intervals] { core->set_long_announce_intervals(long_intervals); });
}

int core_runtime_listening_port(velmora_communicator_impl* impl)
{
    return impl->core.listening_port();
}

int core_runtime_set_agent_port(velmora_communicator_impl* impl, int port)
{
    if (!impl->thread) return 2;
    communicator* core = &impl->core;
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> pinned = done->get_future();
    // post never runs the handler inline; the shared promise is still alive if the handler runs
    // after a time-out.
    core->service().post([core, port, done] { done->set_value(core->pin_agent(static_cast<std::uint16_t>(port))); });
    try {
        if (pinned.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            log_error("the core did not take the agent's port %d in time", port);
            return 4;
        }
        // A false from pin_agent becomes 9, the port held by another user.
        return pinned.get() ? 0 : 9;
    } catch (const std::exception& e) {
        log_error("the core did not take the agent's port %d: %s", port, e.what());
        return 4;
    }
}

void core_runtime_add_router(velmora_communicator_impl* impl, const std::string& host)
{
    communicator* core = &impl->core;
    core->service().dispatch([core, host] { core->add_dht_router(host, 6881); });
}

void core_runtime_set_external_port(velmora_communicator_impl* impl, int port)
{
    communicator* core = &impl->core;
    core->service().dispatch([core, port] { core->set_dht_port(port); });
}

void core_runtime_set_dht_rate_limit(velmora_communicator_impl* impl, int limit)
{
    communicator* core = &impl->core;
    core->service().dispatch([core, limit] { core->set_dht_rate_limit(limit); });
}

void core_runtime_set_relay_only(velmora_communicator_impl* impl, bool relay_only)
{
    communicator* core = &impl->core;
    core->service().dispatch([core, relay_only] { core->set_relay_only(relay_only); });
}

void core_runtime_send_statistics(velmora_communicator_impl* impl, const long long* counters, int count)
{
    impl->core.send_stats(counters, count);
}

void core_runtime_set_call_tunnel_clock(velmora_communicator_impl* impl, steady_clock_source* clock)
{
    impl->core.set_call_tunnel_clock(clock);
}

bool core_runtime_move_call_tunnel_clock(velmora_communicator_impl* impl, std::function<void()> move)
{
    if (!impl->thread) return false;
    communicator* core = &impl->core;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> checked = done->get_future();
    // move and the tunnel checks share one handler, so no other queued work, datagrams included,
    // runs between them.
    core->service().post([core, move = std::move(move), done] {
        move();
        core->check_call_tunnels();
        done->set_value();
    });
    // After a time-out the handler may still run later; done keeps its promise alive for it.
    return checked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}
