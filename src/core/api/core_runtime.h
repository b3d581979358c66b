#pragma once

#include <functional>
#include <string>

class steady_clock_source;

// The running core behind a handle, kept apart from the interface header so that the two
// can be compiled without seeing each other's types.
struct velmora_communicator_impl;

// Throws what building the core throws.
velmora_communicator_impl* core_runtime_create();
void core_runtime_destroy(velmora_communicator_impl* impl);
int core_runtime_start(velmora_communicator_impl* impl, int sip_port, bool run_locally);
int core_runtime_stop(velmora_communicator_impl* impl);
void core_runtime_set_connectivity(velmora_communicator_impl* impl, int state);
void core_runtime_set_long_announce_intervals(velmora_communicator_impl* impl, bool long_intervals);
int core_runtime_listening_port(velmora_communicator_impl* impl);
int core_runtime_set_agent_port(velmora_communicator_impl* impl, int port);
void core_runtime_add_router(velmora_communicator_impl* impl, const std::string& host);
void core_runtime_set_external_port(velmora_communicator_impl* impl, int port);
void core_runtime_set_dht_rate_limit(velmora_communicator_impl* impl, int limit);
void core_runtime_set_relay_only(velmora_communicator_impl* impl, bool relay_only);
void core_runtime_send_statistics(velmora_communicator_impl* impl, const long long* counters, int count);

// For test programs only; the product's call tunnels keep the steady clock.
// Before start: the call tunnels read `clock`, which outlives the core.
void core_runtime_set_call_tunnel_clock(velmora_communicator_impl* impl, steady_clock_source* clock);
// Runs `move` (which moves that clock) and then the call tunnels' checks on the core's thread,
// with no datagram between them, and waits for both; false when the core is not running or
// did not get to them within ten seconds.
bool core_runtime_move_call_tunnel_clock(velmora_communicator_impl* impl, std::function<void()> move);
