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
#include "core/api/libcommunicator.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/log.h"
#include "core/platform/key_store.h"
#include "core/settings/settings_key.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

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
            std::fprintf(stderr, "usage: tavlo_core_host --dir DIR [--sip-port PORT] [--all-addresses]\n");
            return 2;
        }
    }
    if (dir.empty()) {
        std::fprintf(stderr, "tavlo_core_host: --dir is required\n");
        return 2;
    }
    set_configuration_directory(dir);

    velmora_communicator handle;
    communicator_create(&handle);
    const int started = communicator_start(&handle, sip_port, run_locally ? 1 : 0);
    // The log gathers its lines: those of the start (the external port among them) come first.
    log_flush();
    std::printf("started %d\n", started);
    if (started == 0) std::printf("listening %d\n", communicator_listening_port(&handle));
    std::fflush(stdout);

    if (started == 0) {
        std::string line;
        while (std::getline(std::cin, line) && line != "stop") {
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
