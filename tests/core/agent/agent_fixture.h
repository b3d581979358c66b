#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/agent/sip_client.h"
#include "recording_listeners.h"
#include "support/udp_port_pair.h"

namespace tavlo::test {

// An agent with its listeners, talking to the core at `core_port`.
struct agent_under_test {
    explicit agent_under_test(std::uint16_t core_port, vmccore::agent_options options = {})
    {
        agent = std::make_unique<vmccore::CPJSipClient>(0, core_port, free_udp_pair(), &notify, &clock,
                                                        std::move(options));
    }
    recording_notify notify;
    settable_clock clock;
    std::unique_ptr<vmccore::CPJSipClient> agent;
};

}  // namespace tavlo::test
