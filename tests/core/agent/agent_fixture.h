#pragma once

#include <cstdint>
#include <memory>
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

// An agent with its listeners, talking to the core at `core_port`.
struct agent_under_test {
    explicit agent_under_test(std::uint16_t core_port, vmccore::agent_options options = test_agent_options())
    {
        agent = std::make_unique<vmccore::CPJSipClient>(0, core_port, free_udp_pair(), &notify, &clock,
                                                        std::move(options));
    }
    recording_notify notify;
    settable_clock clock;
    std::unique_ptr<vmccore::CPJSipClient> agent;
};

}  // namespace tavlo::test
