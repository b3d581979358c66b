#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace tavlo::test {

// The core-host program on loopback in a process of its own: its own configuration
// directory, memory key store, no routers or servers, port mapping off, SIP on a free port.
class core_host_runner {
public:
    // all_addresses: the core listens on every address and serves whichever agent registers,
    // with no port named.
    explicit core_host_runner(const std::string& program, bool all_addresses = false);
    ~core_host_runner();
    core_host_runner(const core_host_runner&) = delete;
    core_host_runner& operator=(const core_host_runner&) = delete;

    // 0 when the core did not start.
    std::uint16_t sip_port() const { return sip_port_; }
    // Its configuration directory.
    std::string directory() const { return dir_.str(); }
    // Names the test's agent port to the core (0 withdraws it); the core's answer, -1 when
    // none came.
    int name_agent(std::uint16_t port);
    // Everything it printed so far (its log included).
    std::string output();
    // Asks it to stop and waits; its exit status (-1 when it had to be killed).
    int stop();

private:
    std::string read_line(std::chrono::milliseconds deadline);

    temp_dir dir_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::string all_;
    std::uint16_t sip_port_ = 0;
};

}  // namespace tavlo::test
