#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/agent/sip_client.h"
#include "recording_listeners.h"
#include "support/udp_port_pair.h"

namespace tavlo::test {

// Tests hear and play nothing: calls' media runs on the null sound device.
inline vmccore::agent_options test_agent_options()
{
    vmccore::agent_options options;
    options.sound_device.kind = media::sound_device_kind::null_device;
    return options;
}

// The agent's own timers on time the test moves by hand (for one agent at a time). A move
// returns once the agent has run every timer that fell due, what they sent included.
class manual_agent_clock final : public vmccore::agent_clock {
public:
    std::int64_t now_ms() override { return now_.load(); }
    void on_jump(std::function<void()> moved) override
    {
        std::lock_guard lock(mutex_);
        moved_ = std::move(moved);
    }
    void advance(std::chrono::milliseconds by)
    {
        std::lock_guard lock(mutex_);
        now_ += by.count();
        if (moved_) moved_();
    }
    // Moves to this long after the clock's origin.
    void advance_to(std::chrono::milliseconds since_origin) { advance(since_origin - std::chrono::milliseconds(now_.load())); }

private:
    std::atomic<std::int64_t> now_{0};
    std::mutex mutex_;
    std::function<void()> moved_;
};

// An agent with its listeners, talking to the core at `core_port`.
struct agent_under_test {
    explicit agent_under_test(std::uint16_t core_port, vmccore::agent_options options = test_agent_options())
    {
        agent = std::make_unique<vmccore::CPJSipClient>(0, core_port, rtp_base_port, &notify, &clock,
                                                        std::move(options));
    }
    // Its calls take RTP/RTCP pairs from here upward.
    const std::uint16_t rtp_base_port = free_udp_pair();
    recording_notify notify;
    settable_clock clock;
    std::unique_ptr<vmccore::CPJSipClient> agent;
};

}  // namespace tavlo::test
