#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/communicator/dht_blob.h"
#include "core/communicator/peer_device.h"
#include "core/foundation/key_handle.h"
#include "core/settings/settings_user.h"
#include "core/transport/chat_endpoint.h"

class IDht;
class NetAddress;
class subscriptions;
struct subscription;
class connection_manager_interface;
class socket_interface;

// What the presence-record and offline-item callbacks need of the running core. The DHT
// calls them long after the call that started a request, so they reach the core only
// through this. It also owns every context handed to the DHT, so that a request the DHT
// drops without its final callback (shutdown, an abandoned lookup) leaks nothing; it must
// outlive the DHT node.
class presence_host {
public:
    presence_host();
    virtual ~presence_host();
    presence_host(const presence_host&) = delete;
    presence_host& operator=(const presence_host&) = delete;

    // Null when the core has none (yet).
    virtual subscriptions* subs() = 0;
    // Null before the first REGISTER.
    virtual connection_manager_interface* connections() = 0;
    // The core is shutting down: no new fetch starts and no ONLINE goes out.
    virtual bool stopping() = 0;
    // The logged-in user's key pair; never creates a user.
    virtual std::optional<user_key_pair> keys_for_user(const std::string& name) = 0;
    // ONLINE or OFFLINE to the contact's devices that are due for one.
    virtual void send_presence_notification(subscription& contact, bool online) = 0;
    // Runs the job later on the communicator thread (outside the current call chain).
    virtual void defer(std::function<void()> job) = 0;

    // What our own entry of a record carries.
    virtual boost::asio::ip::udp::endpoint external_endpoint(boost::system::error_code& error) = 0;
    virtual std::vector<boost::asio::ip::address> local_addresses(boost::system::error_code& error) = 0;
    // Local port of the external socket; 0 when unknown.
    virtual unsigned short external_port() = 0;
    // Relayed address of the TURN allocation; empty while unknown.
    virtual boost::asio::ip::udp::endpoint turn_address() = 0;
    // Our relay servers whose connection is up, with their tokens.
    virtual chat_endpoint relay_routes() = 0;

    // Where fetched offline messages go: the loopback SIP socket and its port.
    virtual socket_interface* agent_socket() = 0;
    virtual int listening_port() = 0;

    // The last outstanding offline put has ended (the shutdown may wait for this).
    virtual void offline_puts_settled() {}
    // A put of the contact's record has ended for good (not restarted for a queued announce).
    virtual void record_put_ended(const public_key_t& /*contact*/) {}

    // Placeholder device ids.
    std::mt19937& random() { return rng_; }

    // Context bookkeeping (see the class comment); used by the callbacks only.
    template <typename Context, typename... Args>
    Context* new_context(Args&&... args)
    {
        auto owned = std::make_unique<Context>(std::forward<Args>(args)...);
        Context* raw = owned.get();
        adopt(raw, [](void* p) { delete static_cast<Context*>(p); });
        owned.release();
        return raw;
    }
    void free_context(void* context);
    std::size_t live_contexts() const;

    // Offline items put and not yet completed.
    std::uint32_t offline_outstanding = 0;

private:
    void adopt(void* context, void (*deleter)(void*));

    struct owned_context;
    std::vector<owned_context> contexts_;
    std::mt19937 rng_;
};

// One announce of the pair's presence record, from IDht::put until free_dht_context.
struct dht_request_context {
    presence_host* comm = nullptr;
    public_key_t contact_key;
    unsigned flags = 0;
    std::function<void()> done;
    IDht* dht = nullptr;
    sign_public_key_t sign_public;
    sign_secret_key_t sign_secret;
    // Set while IDht::put runs: an end reported from inside it is handled later, so that
    // the caller's subscription reference stays valid.
    bool starting = false;
    bool ended_while_starting = false;
    // Released early (an abandoned announce); only a late final callback frees it.
    bool finished = false;
    // What put_callback wrote into our entry's "om" (valid once built).
    bool built = false;
    sha1_hash written_om{};
};

// The DHT callbacks of the announce.
int data_callback(void* context, const std::vector<char>& value, std::int64_t sequence, const NetAddress& source);
int put_callback(void* context, std::vector<char>& value, std::int64_t sequence, const NetAddress& source);
void free_dht_context(void* context, int stored);

// Starts the put of the pair's record (the subscriptions' presence_put) and, for an active
// contact, the fetch of offline items seen but never received. True when started.
bool start_presence_put(presence_host& host, IDht* dht, subscription& sub, std::function<void()> done,
                        unsigned flags, const sign_public_key_t& record_public, const sign_secret_key_t& record_secret);

// The newest undelivered message whose item the DHT can hold; null when none.
const sha1_hash* newest_stored_target(const subscription& sub);
// Some item waits that the pair's record is not known to name, so the contact cannot find it.
bool record_lags_messages(const subscription& sub);

// Folds devices learned from a record into the subscription's devices: a known device
// takes the learned routes only from a newer entry; the rest keep their connection state.
void merge_devices(peer_device_map& into, const peer_device_map& learned);

// Before merge_devices: a device whose newer entry names other routes than our connection to
// it still shakes hands with (the contact restarted on another port) is dialled again at the
// new routes at once, with what waited for the old handshake.
void follow_moved_devices(peer_device_map& devices, const peer_device_map& learned,
                          connection_manager_interface* connections, const public_key_t& contact);

// Our routes as our entry carries them; what cannot be learned is left out and logged.
chat_endpoint own_blob_entries(presence_host& host);

// One log line per entry that is not a placeholder.
void dump(const std::vector<dht_blob_entry>& entries, std::uint32_t our_device_id);
