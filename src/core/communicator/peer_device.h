#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "core/communicator/record_time.h"
#include "core/transport/chat_endpoint.h"

// The last clock-offset samples of one device (our clock minus its "X-Timestamp", in
// microseconds) and their mean, which corrects the creation times the device reports.
class clock_offset_window {
public:
    static constexpr std::size_t capacity = 10;

    // Keeps the sample, dropping the oldest when the ring is full; returns the new mean.
    std::int64_t add(std::int64_t sample_us);

    // Mean of the samples held, truncated towards zero; 0 while empty.
    std::int64_t mean() const { return mean_; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

private:
    std::array<std::int64_t, capacity> samples_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    std::int64_t mean_ = 0;
};

// One device of a contact.
struct peer_device {
    record_time last_seen = time_never;
    record_time last_ack = time_never;
    // The request on the current connection that still waits for its response.
    record_time last_request_sent = time_never;
    record_time last_request_received = time_never;
    record_time last_online_attempt = time_never;
    clock_offset_window clock_offsets;
    // Microseconds; kept equal to clock_offsets.mean() by add_clock_offset.
    std::int64_t clock_offset = 0;
    // Sequence number of the device's entry in the pair's presence record; 0 when learned from traffic.
    std::int64_t record_seq = 0;
    chat_endpoint routes;
    std::int32_t reset_retries = 0;
    // The halite connection to the device; 0 for none.
    std::uint32_t connection_id = 0;
    // Last presence request sent to it.
    enum notification : std::int32_t { none = 0, online_sent = 1, offline_sent = 2 };
    std::int32_t last_notification = none;
    // A contact is online while any of its devices is not offline.
    bool offline = true;

    void add_clock_offset(std::int64_t sample_us) { clock_offset = clock_offsets.add(sample_us); }
};

// A contact's devices by device id, in ascending order.
using peer_device_map = std::map<std::uint32_t, peer_device>;

// A new device record unless the id is known: then the known record is returned untouched
// and inserted is false.
std::pair<peer_device&, bool> insert_peer_device(peer_device_map& devices, std::uint32_t device_id);
