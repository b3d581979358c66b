#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/communicator/record_time.h"
#include "core/foundation/key_handle.h"
#include "core/foundation/sha1.h"

class IDht;
class presence_host;

// One offline put or fetch, owned by the DHT request until its callback frees it.
struct dht_item_context {
    presence_host* comm = nullptr;
    public_key_t contact_key;
    IDht* dht = nullptr;
    sha1_hash target{};
};

// The storing side: undelivered messages go into the DHT as sealed immutable items, new
// ones within a pass or two, each one again about once per offline cycle.
class offline_messages {
public:
    explicit offline_messages(presence_host& host) : host_(host) {}

    // One pass (every 15 s; force once at shutdown, when every never-put message goes).
    void put_offline_messages(IDht* dht, const secret_key_t& secret, bool force);

    // When the last pass that put something ran; the pace counts from here.
    record_time last_offline_pass = 0;

private:
    presence_host& host_;
    // Messages already reported as too large for the DHT, by Call-ID and CSeq.
    std::set<std::pair<std::string, std::string>> too_large_logged_;
};

// The offline cycle T in minutes for the subscriptions' interval profile.
std::int64_t offline_cycle_minutes(bool long_intervals);

// Fetches the item at target for the contact; get_callback delivers it.
void start_offline_fetch(presence_host& host, IDht* dht, const public_key_t& contact_key, const sha1_hash& target);

// The DHT callbacks of offline items.
void offline_put_done(void* context, int stored);
void get_callback(void* context, const std::vector<char>& value);
