// Runs one chat core in a process of its own, through the core interface, so that tests can
// drive several cores (each with its own configuration directory, and in its own network
// namespace when they must reach each other). Servers, routers and switches come from the
// environment (TAVLO_DHT_ROUTERS, TAVLO_RELAY_HOST, TAVLO_TURN_HOST, TAVLO_PORT_MAPPING, ...).
//
//   tavlo_core_host --dir DIR [--sip-port PORT] [--all-addresses]
//
// Prints "started <code>" and, when running, "listening <port>"; then runs until its
// standard input ends or reads "stop", and prints "stopped <code>". The exit status is 0
// after a clean start and stop.
//
// "agent <port>" names the port of the test's agent to the core (0 withdraws it) and prints
// "agent <port>: <code>" once the core has taken it; a core run locally hears no agent before,
// and takes the name only when the agent's socket on 127.0.0.1 shares its port with
// SO_REUSEPORT (as Tavlo's agent does): a third-party agent is served only with
// --all-addresses, or when named with such a socket.
//
// "advance <ms>" moves the clock of the core's call tunnels that far ahead and runs their
// checks on it at once, with no datagram between, then prints "tunnel clock +<total ms> ms"
// after the log lines they wrote: a test crosses the tunnels' 30 s silence limit without
// waiting for it.
#include "core/api/core_runtime.h"
#include "core/api/libcommunicator.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/log.h"
#include "core/platform/key_store.h"
#include "core/settings/settings_key.h"
#include "core/transport/steady_clock_source.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The steady clock plus what the test moved it by.
class movable_clock final : public steady_clock_source {
public:
    std::int64_t now_ns() override { return steady_.now_ns() + ahead_ns_.load(); }
    void advance_ms(std::int64_t ms) { ahead_ns_ += ms * 1'000'000; }
    std::int64_t ahead_ms() const { return ahead_ns_.load() / 1'000'000; }

private:
    system_steady_clock steady_;
    std::atomic<std::int64_t> ahead_ns_{0};
};

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string dir;
    int sip_port = 7013;
    bool run_locally = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--dir" && i + 1 < args.size()) {
            dir = args[++i];
        } else if (args[i] == "--sip-port" && i + 1 < args.size()) {
            sip_port = std::atoi(args[++i].c_str());
        } else if (args[i] == "--all-addresses") {
            run_locally = false;
        } else {
            std::fprintf(stderr,
                         "usage: tavlo_core_host --dir DIR [--sip-port PORT] [--all-addresses]\n"
                         "  --all-addresses  listen on every address and serve whichever agent registers.\n"
                         "  Without it the core hears only the agent named on standard input (\"agent PORT\"),\n"
                         "  and takes that name only when the agent's socket on 127.0.0.1 shares its port\n"
                         "  (SO_REUSEPORT): a third-party agent is served only with --all-addresses, or when\n"
                         "  named with such a socket.\n");
            return 2;
        }
    }
    if (dir.empty()) {
        std::fprintf(stderr, "tavlo_core_host: --dir is required\n");
        return 2;
    }
    set_configuration_directory(dir);

    movable_clock tunnel_clock;
    velmora_communicator handle;
    communicator_create(&handle);
    if (handle.impl) core_runtime_set_call_tunnel_clock(handle.impl, &tunnel_clock);
    const int started = communicator_start(&handle, sip_port, run_locally ? 1 : 0);
    // The log gathers its lines: those of the start (the external port among them) come first.
    log_flush();
    std::printf("started %d\n", started);
    if (started == 0) std::printf("listening %d\n", communicator_listening_port(&handle));
    std::fflush(stdout);

    if (started == 0) {
        std::string line;
        while (std::getline(std::cin, line) && line != "stop") {
            if (line.rfind("agent ", 0) == 0) {
                const int port = std::atoi(line.c_str() + 6);
                const int named = communicator_set_agent_port(&handle, port);
                log_flush();
                std::printf("agent %d: %d\n", port, named);
                std::fflush(stdout);
                continue;
            }
            if (line.rfind("advance ", 0) != 0) continue;
            const std::int64_t by = std::atoll(line.c_str() + 8);
            const bool checked =
                core_runtime_move_call_tunnel_clock(handle.impl, [&tunnel_clock, by] { tunnel_clock.advance_ms(by); });
            log_flush();
            if (checked)
                std::printf("tunnel clock +%lld ms\n", static_cast<long long>(tunnel_clock.ahead_ms()));
            else
                std::printf("tunnel clock: the core did not run its checks\n");
            std::fflush(stdout);
        }
    }
    const int stopped = communicator_stop(&handle);
    log_flush();
    std::printf("stopped %d\n", stopped);
    std::fflush(stdout);
    communicator_release(&handle);
    // Let the key material go while its pool still exists, not in the exit handlers.
    forget_settings_encryption_key();
    set_settings_key_store(nullptr);
    return started == 0 && stopped == 0 ? 0 : 1;
}
