#pragma once

#include <cstddef>

// Bounds on every HTTP(S) exchange of the core, so that a stalled or hostile server never
// holds a thread for good or fills memory. Process-wide; tests shorten them.
struct transfer_limits {
    long connect_timeout_ms = 15000;   // TCP and TLS handshake
    long low_speed_bytes = 1;          // slower than this per second ...
    long low_speed_seconds = 30;       // ... for this long aborts the exchange
    long overall_timeout_ms = 120000;  // cap on one whole exchange
    std::size_t reply_limit = 32u << 20;  // default cap on a reply body
};

transfer_limits current_transfer_limits();
void set_transfer_limits(const transfer_limits& limits);
