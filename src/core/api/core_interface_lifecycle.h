#pragma once

#include <string>

#include "core/api/libcommunicator.h"

// The calls with a handle: create the chat core, run it on its own thread, change a few of
// its values while it runs, hand it the application's usage counters and tear it down.
// Create, start, stop and release block the caller; the setters and the counters only
// queue work on the core's thread. No exception leaves these functions.

// Builds the core on the caller's thread. When it cannot be built the failure is logged and
// the handle stays empty; start on an empty handle then returns 4.
void communicator_create(velmora_communicator* handle);
void communicator_new(velmora_communicator* handle);
// 0 running; 3 already running (also after a start that returned 5, until stop); 5 a socket
// could not be bound; 4 the core could not start otherwise, or it was stopped before (a
// stopped core is not started again: release it and create a new one).
int communicator_start(velmora_communicator* handle, int sip_port, int run_locally);
// 0 stopped (after the graceful shutdown, at most about 30 s); 2 not running.
int communicator_stop(velmora_communicator* handle);
// Stops a running core first; the caller frees the handle record afterwards.
void communicator_destroy(velmora_communicator* handle);
void communicator_release(velmora_communicator* handle);

// state: 0 UNKNOWN, 1 ONLINE, 2 OFFLINE, 3 CHANGED; other values are ignored.
void communicator_set_connectivity(velmora_communicator* handle, int state);
void communicator_set_long_announce_intervals(velmora_communicator* handle, bool long_intervals);
// The loopback SIP socket's port; 0 when it is not bound.
int communicator_listening_port(velmora_communicator* handle);
// Adds a DHT bootstrap router on port 6881.
void communicator_add_router(velmora_communicator* handle, const std::string& host);
void communicator_set_external_port(velmora_communicator* handle, int port);
void communicator_set_dht_rate_limit(velmora_communicator* handle, int limit);
// 0 stored; 6 below 30 seconds; 4 the settings file failed. The handle is not used.
int communicator_set_relay_ping_period(velmora_communicator* handle, int seconds);
void communicator_set_relay_only(velmora_communicator* handle, bool relay_only);
// The counters are copied before the call returns.
void communicator_send_application_statistics(velmora_communicator* handle, const long long* counters, int count);
