#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "core/communicator/record_time.h"
#include "core/foundation/key_handle.h"

class IDht;
class communicator;
class connection_manager_interface;
class subscriptions;
struct subscription;

namespace sip {
class packet;
}

// The work of the subscriptions that timers drive: ONLINE and OFFLINE to the contacts'
// devices with their re-sends, pushing waiting messages to online devices, and the
// announces of the pair records (new messages, rotation, empty records, forced). Runs on the
// communicator thread; times come from the subscriptions' clock.
class periodic_work {
public:
    // One ONLINE or OFFLINE waiting for the device's answer.
    struct pending_request {
        record_time sent_at;
        public_key_t contact;
        std::shared_ptr<sip::packet> packet;
        std::uint32_t device_id;
        std::uint32_t attempts;
    };

    explicit periodic_work(subscriptions& subs);
    ~periodic_work();
    periodic_work(const periodic_work&) = delete;
    periodic_work& operator=(const periodic_work&) = delete;

    // Every second: re-sends unanswered requests (at 2, 6 and 12 s) and gives the device up
    // at 20 s, pushes waiting messages to online contacts, re-announces empty records, and
    // announces again what was announced while the DHT knew no nodes, once it does.
    void tick(connection_manager_interface* connections, IDht* dht, communicator* comm);
    // ONLINE (true) or OFFLINE to the contact's devices that are due for one.
    void send_presence_notification(subscription& contact, bool online, connection_manager_interface* connections,
                                    communicator* comm);
    // Every 15 s, in this order, before the offline puts.
    void announce_new_messages(IDht* dht, communicator* comm);
    void ping_some(connection_manager_interface* connections, communicator* comm);
    // After a wake-up or a network change: every contact active again and announced;
    // force_close drops every connection and sends ONLINE afresh.
    void announce_all(IDht* dht, connection_manager_interface* connections, communicator* comm, bool force_close);
    // mode 0: unregistered, 1: going to sleep (both announce our entry without routes and send
    // OFFLINE; done runs as each put ends), 2: shutting down (OFFLINE to every connected
    // device at once, every subscription removed, then done).
    void logout(IDht* dht, connection_manager_interface* connections, communicator* comm, std::function<void()> done,
                int mode);
    // The network is gone: every device is forgotten, and kept aside for the dialogs that were
    // under way (see subscription::devices_before_offline).
    void clear_devices();
    // The network is back: every active contact's record is read again at once, as at start,
    // so that its devices are found and greeted; a put still under way goes first.
    void find_again(IDht* dht, communicator* comm);

    const std::list<pending_request>& pending() const { return pending_; }

    std::int64_t ping_period_minutes = 5;
    std::int64_t online_guard_seconds = 40;
    std::int64_t empty_record_retry_seconds = 60;
    // How long an announce caught up on waits for the put it was queued behind.
    std::int64_t catch_up_wait_seconds = 30;
    record_time last_ping_step;
    record_time last_reannounce_step;
    // No ONLINE goes out while this says the core is shutting down.
    std::function<bool()> stopping;

private:
    // A rotating position in the subscriptions that stays on its record when others go.
    struct rotation {
        std::size_t index = 0;
        const subscription* at = nullptr;
    };

    void drop_answered();
    void forget(std::list<pending_request>::iterator request);
    void add_pending(record_time now, subscription& contact, const std::shared_ptr<sip::packet>& packet,
                     std::uint32_t device_id);
    std::vector<subscription*> snapshot();
    static void resync(rotation& position, const std::vector<subscription*>& list);
    // The records put while the DHT had no nodes to put them on (at start, before the
    // bootstrap answered; after the network was lost) reached nobody, and the contact meets
    // us only through them: they go again as soon as there are nodes, not a minute later.
    void catch_up_on_dht(IDht* dht, communicator* comm);

    subscriptions& subs_;
    std::list<pending_request> pending_;
    rotation ping_;
    rotation reannounce_;
    bool dht_has_nodes_ = false;
    record_time dht_empty_since_;
    std::vector<public_key_t> catch_up_;
    record_time catch_up_until_ = time_never;
};
