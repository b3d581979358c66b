// The communicator's timers, connectivity and sleep/wake handling, name resolution of
// routers and servers, the contact-file save and the statistics check-in.
#include "core/communicator/communicator.h"
#include "core/communicator/contact_file.h"
#include "core/communicator/contact_journal.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include <boost/system/system_error.hpp>

#include "core/bencoding/benc_entity.h"
#include "core/dht/dht.h"
#include "core/communicator/rtp_tunnel_manager.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/hex.h"
#include "core/foundation/locked_file.h"
#include "core/foundation/log.h"
#include "core/foundation/stats_files.h"
#include "core/settings/sealed_file.h"
#include "core/settings/settings_file.h"
#include "core/transport/connection_manager.h"
#include "core/transport/relay_server.h"
#include "core/transport/turn_allocation.h"
#include "core/transport/udp_socket.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives the communicator's periodic work from a few Asio timers. A one-second DHT tick runs the
// reannounce countdown, the call tunnels, a watchdog that turns a long UNKNOWN connectivity into
// OFFLINE, the DHT and subscription ticks, the contact-file save every 15 ticks and the relay
// checks; separate timers purge messages, announce subscriptions, tick connections and ping
// relays. Connectivity, sleep/wake and IP-change events mostly re-arm these timers or shorten the
// reannounce countdown. Router, relay and TURN names are resolved asynchronously, and each
// completion handler checks for a stop before touching state. Contact saves build their data on
// this thread, write it on the worker service and post the result back, so counters and
// subscriptions change only here.
constexpr int unknown_ticks_before_offline = 12;
constexpr int min_dht_nodes_for_announce = 10;

// Enum values 0 to 3 map in order to the four names; anything outside that range, such as a cast
// from a bad integer, logs as "INVALID" instead of reading past the array.
const char* connectivity_name(libcommunicator::connectivity_state state)
{
    static const char* const names[] = {"UNKNOWN", "ONLINE", "OFFLINE", "CHANGED"};
    const int index = static_cast<int>(state);
    return index >= 0 && index < 4 ? names[index] : "INVALID";
}

// The common rule of every timer handler: a cancelled wait ends silently, another error is
// logged and the timer is not re-armed.
bool timer_fired(const boost::system::error_code& error, const char* text)
{
    if (!error) return true;
    if (error == boost::asio::error::operation_aborted) return false;
    log_error(text, error.value(), error.message().c_str());
    return false;
}

// Runs one piece of a handler, so that a failure ends that piece and not the handler.
template <typename Step>
void guarded(const char* what, Step&& step)
{
    try {
        step();
    } catch (const boost::system::system_error& e) {
        log_error("%s failed: (%d) %s", what, e.code().value(), e.what());
    } catch (const std::exception& e) {
        log_error("%s failed: %s", what, e.what());
    }
}

// Looks a relay or TURN server up, IPv4 only and only while this machine has an address; a
// failure of the handler is logged under `what`.
template <typename Handler>
void resolve_server(boost::asio::ip::udp::resolver& resolver, const std::string& host, const std::string& port,
                    const char* what, Handler on_resolved)
{
    log_info("resolving: %s:%s", host.c_str(), port.c_str());
    const boost::asio::ip::udp::resolver::query query(boost::asio::ip::udp::v4(), host, port,
                                                      boost::asio::ip::resolver_query_base::address_configured);
    resolver.async_resolve(query, [what, on_resolved](const boost::system::error_code& error,
                                                      boost::asio::ip::udp::resolver::iterator it) {
        try {
            on_resolved(error, it);
        } catch (const std::exception& e) {
            log_error("%s: %s", what, e.what());
        }
    });
}

}  // namespace

// Swaps in a relay list driven by the given clock, and stops arm_dht_timer from arming itself, so
// from then on the caller is expected to call the tick handlers.
void communicator::use_manual_ticks(steady_clock_source* relay_clock)
{
    manual_ticks_ = true;
    relays_ = std::make_unique<relay_list>(peer_socket_.get(), nullptr, relay_clock);
}

void communicator::check_call_tunnels()
{
    if (tunnels_) guarded("call tunnels", [&] { tunnels_->tick(); });
}

// Re-armed by on_dht_timer at the end of every tick, so the DHT tick keeps a one-second period as
// long as no tick ends early.
void communicator::arm_dht_timer()
{
    if (manual_ticks_) return;
    dht_timer_.expires_from_now(seconds(1));
    dht_timer_.async_wait([this](const boost::system::error_code& error) { on_dht_timer(error); });
}

void communicator::arm_purge_timer()
{
    purge_timer_.expires_from_now(seconds(120));
    purge_timer_.async_wait([this](const boost::system::error_code& error) { on_purge_timer(error); });
}

void communicator::arm_announce_timer()
{
    announce_timer_.expires_from_now(seconds(15));
    announce_timer_.async_wait([this](const boost::system::error_code& error) { on_announce_timer(error); });
}

// Every step runs inside its own guarded call, so a throw in one step still lets the later steps
// and the re-arm at the end run.
void communicator::on_dht_timer(const boost::system::error_code& error)
{
    if (!timer_fired(error, "DHT timer failed: (%d) %s")) return;
    if (shutdown_done_) return;

    guarded("reannounce", [&] {
        // The countdown counts DHT ticks: arm_reannounce(10, ...) sets it to 10, and the announce
        // runs on the tenth tick after, when the decrement reaches 0; a value of 0 means nothing
        // is pending.
        if (reannounce_countdown_ <= 0 || state_.load() == 2) return;
        if (--reannounce_countdown_ != 0) return;
        log_info("reannounce subscriptions timer fired!");
        // Disabling and re-enabling the DHT before the refresh restarts its bootstrap, as a wake
        // or IP change asks for.
        if (bootstrap_on_reannounce_ && dht_) {
            dht_->enable(false, dht_rate_limit_);
            dht_->enable(true, dht_rate_limit_);
            dht_->refresh_now();
        }
        const int nodes = dht_ ? dht_->node_count() : 0;
        // With fewer than 10 DHT nodes the announce waits; for example 4 nodes sets the countdown
        // to 5, so it retries five ticks later, and the force-close and bootstrap flags are kept
        // until an announce succeeds.
        if (nodes >= min_dht_nodes_for_announce) {
            periodic_.announce_all(dht_, connections_.get(), this, force_close_on_reannounce_);
            force_close_on_reannounce_ = false;
            bootstrap_on_reannounce_ = false;
        } else {
            log_info("not enough peers (%d), wait another 5 seconds", nodes);
            reannounce_countdown_ = 5;
        }
    });

    check_call_tunnels();

    // Any known connectivity resets the count, so only 12 UNKNOWN ticks in a row set OFFLINE.
    if (connectivity_ != libcommunicator::UNKNOWN) {
        unknown_ticks_ = 0;
    } else if (++unknown_ticks_ >= unknown_ticks_before_offline) {
        guarded("connectivity watchdog", [&] {
            // set_connectivity clears offline_guessed_, so the flag must be set after the call; it
            // is true only if the state really became OFFLINE, which a stop prevents.
            set_connectivity(libcommunicator::OFFLINE);
            offline_guessed_ = connectivity_ == libcommunicator::OFFLINE;
        });
        unknown_ticks_ = 0;
    }

    if (dht_) guarded("DHT tick", [&] { dht_->tick(); });
    guarded("subscriptions tick", [&] { periodic_.tick(connections_.get(), dht_, this); });

    guarded("contact file", [&] {
        // Starting from 0 the file is saved at once and the countdown becomes 14 after this tick;
        // it reaches 0 again fifteen ticks later, so a save is tried every 15 ticks.
        if (contact_save_countdown_ <= 0) {
            contact_save_countdown_ = 15;
            maybe_save_contacts();
        }
        --contact_save_countdown_;
    });

    // The post-decrement resolves only on the tick where the countdown goes from 1 to 0; after
    // relay_health_check sets 600, that is about 600 ticks later.
    if (relay_reresolve_countdown_ > 0) {
        if (relay_reresolve_countdown_-- == 1) guarded("relay resolution", [&] { resolve_relay_servers(); });
    }
    guarded("relay health", [&] { relay_health_check(); });

    arm_dht_timer();
    arm_connection_tick();
}

// Re-arming comes before the purge, so a purge that throws still leaves the two-minute cycle
// running.
void communicator::on_purge_timer(const boost::system::error_code& error)
{
    if (!timer_fired(error, "subscriptions timer failed: (%d) %s")) return;
    if (shutdown_done_) return;
    arm_purge_timer();
    guarded("purging received messages", [&] { subscriptions_.store().purge_old(); });
}

// Every 15 seconds announces new messages, pings some subscriptions and publishes offline
// messages; each of these catches its own exceptions so one failure does not skip the others.
void communicator::on_announce_timer(const boost::system::error_code& error)
{
    if (!timer_fired(error, "subscriptions timer failed: (%d) %s")) return;
    if (state_.load() == 2) return;
    arm_announce_timer();
    try {
        periodic_.announce_new_messages(dht_, this);
    } catch (const std::exception& e) {
        log_error("failed to announce subscriptions: %s", e.what());
    }
    try {
        periodic_.ping_some(connections_.get(), this);
    } catch (const std::exception& e) {
        log_error("failed to ping subscriptions: %s", e.what());
    }
    announce_messages(false);
}

// Without user keys nothing is published, and the missing keys are logged only when a user name is
// set. final_pass is passed on to the offline-message store unchanged.
void communicator::announce_messages(bool final_pass)
{
    try {
        if (!user_keys_) {
            if (!subscriptions_.user_name().empty())
                log_error("failed to announce messages: no keys for user \"%s\"", subscriptions_.user_name().c_str());
            return;
        }
        if (dht_) offline_.put_offline_messages(dht_, user_keys_->secret_key, final_pass);
    } catch (const std::exception& e) {
        log_error("failed to announce messages: %s", e.what());
    }
}

// For each record whose check_ping_timeout() returns false, and only while no record is a gateway,
// the last record in the list that is not failed is promoted to gateway and pinged. If every
// record is failed, a fresh name resolution is scheduled 600 DHT ticks ahead instead.
void communicator::relay_health_check()
{
    auto& records = relays_->records();
    for (auto& relay : records) {
        if (relay->check_ping_timeout()) continue;
        bool gateway = false;
        for (const auto& other : records) gateway = gateway || other->state() == relay_server::state_gateway;
        if (gateway) continue;
        relay_server* candidate = nullptr;
        for (auto& other : records)
            if (other->state() != relay_server::state_failed) candidate = other.get();
        if (candidate) {
            candidate->promote_to_gateway();
            candidate->ping();
        } else {
            relay_reresolve_countdown_ = 600;
        }
    }
}

// Re-arms only when the pending state differs from the current speed, so the one-second DHT tick
// does not restart the timer each second. expires_from_now cancels the wait already queued, which
// then ends as operation_aborted and is dropped silently by timer_fired.
void communicator::arm_connection_tick()
{
    if (!connections_ || shutdown_done_) return;
    const bool pending = connections_->has_pending();
    if (pending == connection_tick_fast_) return;
    connection_tick_fast_ = pending;
    // Pending connection work is ticked every 500 ms; with nothing pending the timer waits 600 000
    // ms, ten minutes.
    connection_tick_timer_.expires_from_now(pending ? milliseconds(500) : milliseconds(600'000));
    connection_tick_timer_.async_wait([this](const boost::system::error_code& e) { on_connection_tick(e); });
}

// Re-arms itself with the speed taken after the tick, so a tick that clears the last pending
// connection drops to the slow period at once.
void communicator::on_connection_tick(const boost::system::error_code& error)
{
    if (!timer_fired(error, "on_connection_tick failed: (%d) %s")) return;
    // Past the shutdown the sockets are closed: nothing is resent on them.
    if (!connections_ || shutdown_done_) return;
    guarded("connection tick", [&] { connections_->tick(); });
    connection_tick_fast_ = connections_->has_pending();
    connection_tick_timer_.expires_from_now(connection_tick_fast_ ? milliseconds(500) : milliseconds(600'000));
    connection_tick_timer_.async_wait([this](const boost::system::error_code& e) { on_connection_tick(e); });
}

void communicator::on_relay_ping_timer(const boost::system::error_code& error)
{
    if (!timer_fired(error, "turn refresh timer failed: (%d) %s")) return;
    // A wait that ended just before a stop was not cancelled by it, and must not arm again.
    if (state_.load() == 2) return;
    log_info("relay server ping period is %d seconds", relay_ping_period_);
    // Re-armed before the pings, so the period continues even when a ping or the TURN refresh
    // fails.
    relay_ping_timer_.expires_from_now(seconds(relay_ping_period_));
    relay_ping_timer_.async_wait([this](const boost::system::error_code& e) { on_relay_ping_timer(e); });
    for (auto& relay : relays_->records())
        if (relay->state() == relay_server::state_gateway) guarded("relay ping", [&] { relay->ping(); });
    if (turn_) guarded("TURN refresh", [&] { turn_->refresh(); });
}

// The earlier deadline wins: with 3 ticks left, arm_reannounce(10, ...) keeps 3, while with 0
// (none pending) it sets 10. The two flags are OR-ed in, so a later call cannot clear a
// force-close or bootstrap that is already asked for; they are cleared only when an announce runs.
void communicator::arm_reannounce(int seconds_from_now, bool force_close, bool bootstrap)
{
    if (reannounce_countdown_ == 0 || reannounce_countdown_ > seconds_from_now) reannounce_countdown_ = seconds_from_now;
    force_close_on_reannounce_ |= force_close;
    bootstrap_on_reannounce_ |= bootstrap;
    log_info("arming reannounce timer (%d seconds). timeout: %d seconds%s%s", seconds_from_now, reannounce_countdown_,
             force_close_on_reannounce_ ? ", force closing all connections" : "",
             bootstrap ? " and bootstrapping now." : "");
}

// With no relay records there is nothing to ping, so the names are resolved instead, and
// on_relay_servers_resolved arms the ping timer once results arrive.
void communicator::arm_relay_ping()
{
    if (relays_->records().empty()) {
        resolve_relay_servers();
        return;
    }
    // Every relay is resumed and the first ping follows after 200 ms instead of a full period, so
    // the relays are retried soon after a wake or a change of network.
    for (auto& relay : relays_->records()) relay->resume();
    relay_ping_timer_.expires_from_now(milliseconds(200));
    relay_ping_timer_.async_wait([this](const boost::system::error_code& e) { on_relay_ping_timer(e); });
    log_info("arming ping period timer (%d milliseconds).", 200);
}

// Event 1 is handled as waking and 0 as falling asleep; other values are ignored. On waking, a
// reannounce is set for 10 ticks with force-close and bootstrap.
void communicator::on_power_event(int event)
{
    if (state_.load() == 2) return;
    if (event == 1) {
        log_info("in wakingup handler");
        guarded("wake", [&] {
            arm_relay_ping();
            arm_reannounce(10, true, true);
        });
    } else if (event == 0) {
        log_info("in falling sleep handler");
        network_monitor_.set_current_state(false);
        guarded("sleep", [&] { periodic_.logout(dht_, connections_.get(), this, nullptr, 1); });
    }
}

// connectivity_ still holds the previous state inside the switch, which the OFFLINE check in the
// ONLINE branch depends on; it is updated only after the switch, and not at all for an unknown
// value.
void communicator::set_connectivity(libcommunicator::connectivity_state state)
{
    log_info("connectivity changing to %s", connectivity_name(state));
    if (state_.load() == 2) return;
    switch (state) {
    case libcommunicator::UNKNOWN:
        for (auto& relay : relays_->records()) relay->resume();
        for (auto& relay : relays_->records())
            if (relay->state() == relay_server::state_gateway) relay->ping();
        break;
    case libcommunicator::ONLINE:
    case libcommunicator::CHANGED:
        tracking_add(OnlineChangedEvent, 1);
        log_info("we are now online");
        resolve_dht_routers();
        guarded("relay ping", [&] { arm_relay_ping(); });
        // Going offline forgot every friend's device; nothing else looks for them for minutes.
        if (connectivity_ == libcommunicator::OFFLINE)
            guarded("finding friends again", [&] { periodic_.find_again(dht_, this); });
        // A change of network resets the address votes, since the old external address no longer
        // holds; plain ONLINE instead sends the "open" notice.
        if (state == libcommunicator::CHANGED)
            address_voter_.reset();
        else
            notify_self("open");
        break;
    case libcommunicator::OFFLINE:
        log_info("we are now offline");
        tracking_add(OfflineEvent, 1);
        // Going offline forgets the known devices, which is why coming back online runs
        // find_again.
        periodic_.clear_devices();
        notify_self("closed");
        break;
    default:
        return;
    }
    connectivity_ = state;
    offline_guessed_ = false;
}

// The port mapping is refreshed on every change. Gateway relays that report a different own
// address are resumed and pinged so they report again.
void communicator::on_ip_changed(const boost::asio::ip::udp::endpoint& new_external)
{
    log_info("communicator::on_ip_changed");
    if (state_.load() == 2) return;
    port_mapping_.refresh();
    bool confirmed = false;
    for (auto& relay : relays_->records()) {
        if (relay->state() != relay_server::state_gateway) continue;
        if (relay->own_address() == new_external) {
            confirmed = true;
        } else {
            relay->resume();
            relay->ping();
        }
    }
    // With relays, only a change a gateway relay confirms counts; the first one is only noted.
    if (!relays_->records().empty() && !confirmed) return;
    // The first counted change only sets ip_change_seen_; each later one sets a reannounce within
    // 5 ticks, with force-close and bootstrap.
    if (ip_change_seen_) arm_reannounce(5, true, true);
    ip_change_seen_ = true;
}

void communicator::resolve_dht_routers()
{
    // Look-ups are asynchronous: a slow name server must not stall the communicator thread.
    if (routers_resolving_ || dht_routers_.empty()) return;
    routers_resolving_ = true;
    // The router list moves into a shared copy and the member is emptied. A failed look-up pushes
    // its router back, so the next call retries only those: of 3 routers, if 2 resolve and 1
    // fails, dht_routers_ then holds just the failed one.
    auto pending = std::make_shared<std::vector<core_host_port>>(dht_routers_);
    dht_routers_.clear();
    // Shared by every callback; the last completion, whatever its outcome, clears
    // routers_resolving_ so a later call can start again.
    auto remaining = std::make_shared<std::size_t>(pending->size());
    for (const auto& router : *pending) {
        const boost::asio::ip::udp::resolver::query query(router.host, std::to_string(router.port));
        resolver_.async_resolve(query, [this, router, remaining](const boost::system::error_code& error,
                                                                 boost::asio::ip::udp::resolver::iterator it) {
            try {
                if (error) {
                    if (error != boost::asio::error::operation_aborted)
                        log_error("Failed to resolve \"%s\": (%d) %s", router.host.c_str(), error.value(),
                                  error.message().c_str());
                    dht_routers_.push_back(router);
                } else if (state_.load() == 2) {
                    // A look-up begun at the start that ends after a stop: the node is closing.
                } else {
                    log_info("dht router is at \"%s\"", router.host.c_str());
                    for (; it != boost::asio::ip::udp::resolver::iterator(); ++it) {
                        const auto endpoint = it->endpoint();
                        // Only IPv4 results become bootstrap nodes, and none are added when there
                        // is no DHT.
                        if (endpoint.address().is_v4() && dht_) dht_->add_bootstrap_node(to_dht_address(endpoint));
                    }
                }
            } catch (const std::exception& e) {
                log_error("dht router \"%s\": %s", router.host.c_str(), e.what());
            }
            if (--*remaining == 0) routers_resolving_ = false;
        });
    }
}

void communicator::resolve_relay_servers()
{
    // Up to five host/port pairs are read from the settings; an empty host skips its slot.
    static const std::pair<string_setting, int_setting> slots[] = {
        {string_setting::relay_server_host, int_setting::relay_server_port},
        {string_setting::relay_server_host_2, int_setting::relay_server_port_2},
        {string_setting::relay_server_host_3, int_setting::relay_server_port_3},
        {string_setting::relay_server_host_4, int_setting::relay_server_port_4},
        {string_setting::relay_server_host_5, int_setting::relay_server_port_5},
    };
    try {
        settings_file settings;
        const int period = settings.get_int(int_setting::relay_ping_period);
        // A period below 1 in the settings is ignored and the current period kept.
        if (period >= 1) relay_ping_period_ = period;
        log_info("relay server ping period is %d seconds", relay_ping_period_);
        bool any = false;
        for (const auto& [host_index, port_index] : slots) {
            const std::string host = settings.get_string(host_index);
            if (host.empty()) {
                log_info("relay server empty");
                continue;
            }
            any = true;
            const std::string port = std::to_string(settings.get_int(port_index));
            // Each host is resolved on its own, so on_relay_servers_resolved runs once per host,
            // and each run restarts the ping timer.
            resolve_server(resolver_, host, port, "relay servers",
                           [this](const boost::system::error_code& error, boost::asio::ip::udp::resolver::iterator it) {
                               on_relay_servers_resolved(error, it);
                           });
        }
        // With no host configured at all, the existing relay records are dropped.
        if (!any) relays_->records().clear();
    } catch (const boost::system::system_error& e) {
        log_error("Unable to access settings file. (%d) %s\n", e.code().value(), e.what());
    } catch (const std::exception& e) {
        log_error("Unable to resolve relay server name %s\n", e.what());
    }
}

// An empty host in the settings removes any current TURN allocation; otherwise the allocation is
// replaced only once the look-up succeeds.
void communicator::resolve_turn_server()
{
    try {
        settings_file settings;
        const std::string host = settings.get_string(string_setting::turn_server_host);
        if (host.empty()) {
            replace_turn(nullptr);
            return;
        }
        const std::string port = std::to_string(settings.get_int(int_setting::turn_server_port));
        resolve_server(resolver_, host, port, "TURN server",
                       [this](const boost::system::error_code& error, boost::asio::ip::udp::resolver::iterator it) {
                           on_turn_server_resolved(error, it);
                       });
    } catch (const boost::system::system_error& e) {
        log_error("Unable to access settings file. (%d) %s\n", e.code().value(), e.what());
    } catch (const std::exception& e) {
        log_error("Unable to resolve turn server name %s\n", e.what());
    }
}

// An aborted look-up ends silently; other errors are logged and leave the relay list as it is.
void communicator::on_relay_servers_resolved(const boost::system::error_code& error,
                                             boost::asio::ip::udp::resolver::iterator it)
{
    if (error) {
        if (error != boost::asio::error::operation_aborted)
            log_error("failed to look up RELAY server address: (%d) %s\n", error.value(), error.message().c_str());
        return;
    }
    if (state_.load() == 2) return;
    int connected = 0;
    for (const auto& relay : relays_->records())
        if (relay->state() == relay_server::state_gateway) ++connected;
    std::vector<boost::asio::ip::udp::endpoint> fresh;
    for (; it != boost::asio::ip::udp::resolver::iterator(); ++it) {
        const auto endpoint = it->endpoint();
        log_info("  relay-server: %s:%u\n", endpoint.address().to_string().c_str(), endpoint.port());
        if (relay_server* known = relays_->find(endpoint)) {
            // A known relay that had failed is revived only while no gateway exists, so at most
            // one relay becomes gateway in a single call.
            if (known->state() == relay_server::state_failed && connected <= 0) {
                known->promote_to_gateway();
                known->ping();
                ++connected;
            }
        } else {
            fresh.push_back(endpoint);
        }
    }
    // Shuffles the new endpoints before they are added: i runs from 0 to size-2 and swaps with a
    // random index from i to size-1. Which new server becomes the gateway is therefore random;
    // with 3 new endpoints and no gateway, all 3 are added but only the first after shuffling is
    // promoted.
    for (std::size_t i = 0; i + 1 < fresh.size(); ++i) {
        std::uniform_int_distribution<std::size_t> offset(0, fresh.size() - i - 1);
        std::swap(fresh[i], fresh[i + offset(rng_)]);
    }
    for (const auto& endpoint : fresh) {
        relay_server& relay = relays_->add(endpoint);
        if (connected < 1) {
            relay.promote_to_gateway();
            relay.ping();
            ++connected;
        }
    }
    log_info("relay server ping period is %d seconds", relay_ping_period_);
    // expires_from_now cancels any ping wait already queued, which then ends as operation_aborted,
    // so only one ping cycle stays armed.
    relay_ping_timer_.expires_from_now(seconds(relay_ping_period_));
    relay_ping_timer_.async_wait([this](const boost::system::error_code& e) { on_relay_ping_timer(e); });
}

void communicator::on_turn_server_resolved(const boost::system::error_code& error,
                                           boost::asio::ip::udp::resolver::iterator it)
{
    // Any error other than an abort drops the current allocation, so the peer TURN socket is left
    // with none.
    if (error) {
        if (error == boost::asio::error::operation_aborted) return;
        log_error("failed to look up TURN server address: (%d) %s\n", error.value(), error.message().c_str());
        replace_turn(nullptr);
        return;
    }
    std::vector<boost::asio::ip::udp::endpoint> results;
    for (; it != boost::asio::ip::udp::resolver::iterator(); ++it) {
        results.push_back(it->endpoint());
        log_info("  turn-server: %s\n", it->endpoint().address().to_string().c_str());
    }
    if (results.empty() || state_.load() == 2) return;
    // One of the resolved addresses is picked at random with std::rand, and the new allocation is
    // started at once.
    replace_turn(std::make_unique<turn_allocation>(dht_socket_.get(),
                                                   results[static_cast<std::size_t>(std::rand()) % results.size()]));
    turn_->allocate();
}

// The socket is detached first because the move assignment destroys the old allocation, and the
// socket must not hold a pointer to it when that happens.
void communicator::replace_turn(std::unique_ptr<turn_allocation> next)
{
    peer_turn_socket_->set_allocation(nullptr);
    turn_ = std::move(next);
    peer_turn_socket_->set_allocation(turn_.get());
}

boost::asio::ip::udp::endpoint communicator::external_endpoint(boost::system::error_code& error)
{
    NetAddress voted;
    if (address_voter_.external_address(&voted)) {
        if (voted.port == 0) voted.port = static_cast<uint16_t>(dht_port_);
        const auto endpoint = to_udp_endpoint(voted);
        if (!(endpoint.address().is_v4() && endpoint.address().to_v4().to_uint() == 0)) return endpoint;
    }
    const auto addresses = local_ipv4_addresses(error);
    const auto port = static_cast<unsigned short>(dht_port_);
    if (!addresses.empty()) return {addresses.front(), port};
    return {boost::asio::ip::address_v4::any(), port};
}

void communicator::maybe_save_contacts(contact_save how)
{
    save_contacts({}, how);
}

void communicator::save_contacts(std::function<void(bool saved)> done, contact_save how)
{
    log_info("maybe_save_contacts()");
    const bool changed = subscriptions_.contacts_changed();
    const bool unwritten = subscriptions_.has_unwritten_messages();
    // In "whole" mode a non-empty journal is enough to need a save, so the file is rewritten to
    // take in the journal even with no contact changes.
    const bool journal_in_use = journal_bytes_ > 0 || journal_needs_whole_save_;
    const bool needed = how == contact_save::answer  ? unwritten
                        : how == contact_save::whole ? changed || journal_in_use
                                                     : changed;
    if (!needed) {
        log_info("no need_save");
        if (done) done(true);
        return;
    }
    if (!user_keys_) {
        log_info("no key for user: %s", subscriptions_.user_name().c_str());
        if (done) done(false);
        return;
    }
    if (contact_file_blocked_) {
        // The file there could not be read nor moved aside: writing would destroy it.
        log_error("not saving the contact list over the file that could not be read");
        if (done) done(false);
        return;
    }
    // A 202 waits for its own messages only; the file is rewritten when messages went, when
    // the journal has outgrown it, or at shutdown.
    constexpr std::uint64_t journal_floor = 256 * 1024;
    // The journal is used only while it is intact. "answer" mode always appends; "changes" mode
    // appends only when just messages were added and the journal is no larger than the file or 256
    // KiB, whichever is more. With a 100 KiB file, a 200 KiB journal still appends but a 300 KiB
    // one forces a whole rewrite.
    const bool journal =
        journal_ && !journal_needs_whole_save_ &&
        (how == contact_save::answer ||
         (how == contact_save::changes && subscriptions_.only_messages_added() &&
          journal_bytes_ <= std::max(contact_file_bytes_, journal_floor)));
    if (!journal) {
        save_whole_contact_file(std::move(done));
    } else if (unwritten) {
        append_to_contact_journal(std::move(done));
    } else {
        // Only writes under way hold the change.
        if (done) done(true);
    }
}

// The dictionary is built on this thread from subscriptions_, the write runs on the worker
// service, and the result is posted back to io_service_, so subscriptions_ and the journal
// counters change only on this thread; done runs there too.
void communicator::save_whole_contact_file(std::function<void(bool saved)> done)
{
    auto root = std::make_shared<BencodedDict>();
    const subscriptions::contact_write write = subscriptions_.save_contacts(*root);
    const std::string path = contact_file_path(user_keys_->public_key);
    worker_io_service_.post([this, root, path, write, journal = journal_, done = std::move(done)] {
        bool saved = false;
        try {
            log_info("saving undelivered messages to disk");
            // A whole new file or the old one, whatever happens mid-write.
            if (journal)
                journal->save_whole(path, *root);
            else
                write_contact_file(path, *root);
            saved = true;
        } catch (const std::exception& e) {
            log_error("failed to save the contact file: %s", e.what());
        }
        // Only a written file counts as saved; a failed write is tried again later.
        io_service_.post([this, write, saved, done] {
            if (saved) {
                subscriptions_.contacts_saved(write);
                // A whole file holds everything, so the journal counts start over and the new file
                // size becomes the limit for the next journal.
                journal_needs_whole_save_ = false;
                journal_bytes_ = 0;
                contact_file_bytes_ = write.bytes;
            } else {
                subscriptions_.contacts_not_saved(write);
                // After a failure the next save cannot use the journal and must rewrite the whole
                // file.
                journal_needs_whole_save_ = true;
            }
            if (done) done(saved);
        });
    });
}

void communicator::append_to_contact_journal(std::function<void(bool saved)> done)
{
    auto record = std::make_shared<BencodedDict>();
    // Messages are taken with the user's secret key; when there are none, done(true) runs at once
    // and nothing goes to the worker.
    const subscriptions::contact_write write = subscriptions_.journal_messages(*record, user_keys_->secret_key);
    if (write.messages == 0) {
        if (done) done(true);
        return;
    }
    worker_io_service_.post([this, record, write, journal = journal_, done = std::move(done)] {
        bool saved = false;
        try {
            log_info("saving undelivered messages to disk");
            journal->append(*record);
            saved = true;
        } catch (const std::exception& e) {
            log_error("failed to save the contact journal: %s", e.what());
        }
        io_service_.post([this, write, saved, done] {
            if (saved) {
                subscriptions_.contacts_saved(write);
                // The appended bytes add up towards the size limit in save_contacts that forces a
                // whole rewrite.
                journal_bytes_ += write.bytes;
            } else {
                subscriptions_.contacts_not_saved(write);
                journal_needs_whole_save_ = true;
            }
            if (done) done(saved);
        });
    });
}

void communicator::stats_check_in(const std::vector<long long>& counters)
{
    try {
        // since_last stays 0 when no earlier time is stored (a stored value below 1) or when the
        // settings file fails; the current time is stored for the next check-in.
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        std::int64_t since_last = 0;
        try {
            settings_file settings;
            const std::int64_t last = settings.get_int(int_setting::last_stats_time);
            if (last >= 1) since_last = now - last;
            settings.set_int(int_setting::last_stats_time, static_cast<std::int32_t>(now));
        } catch (const std::exception& e) {
            // Only the time since the last check-in is lost; the counters are still kept.
            log_error("statistics check-in without the settings file: %s", e.what());
        }
        // The caller's counters are widened to 64-bit before they are handed on along with the
        // subscription and online counts.
        const std::vector<std::int64_t> app(counters.begin(), counters.end());
        stats_check_in_counters(app.data(), app.size(), static_cast<std::int64_t>(subscriptions_.count()),
                                static_cast<std::int64_t>(subscriptions_.count_online()), since_last);
        if (stats_job_starter_) stats_job_starter_(worker_io_service_);
        // Only subscriptions that are online add their contact key to the contact statistics.
        subscriptions_.for_each([](subscription& entry) {
            if (entry.online()) contact_stats_add(entry.contact_key.data());
        });
    } catch (const std::exception& e) {
        log_error("statistics check-in failed: %s", e.what());
    }
}
