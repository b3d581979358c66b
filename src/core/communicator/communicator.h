#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/communicator/offline_messages.h"
#include "core/communicator/periodic_work.h"
#include "core/communicator/port_mapping.h"
#include "core/communicator/presence_record.h"
#include "core/communicator/subscriptions.h"
#include "core/dht/external_address_voter.h"
#include "core/dht/udp_socket_interface.h"
#include "core/foundation/core_config.h"
#include "core/foundation/log.h"
#include "core/platform/connectivity_state.h"
#include "core/platform/loopback_port_guard.h"
#include "core/platform/network_monitor.h"
#include "core/platform/power_monitor.h"
#include "core/settings/settings_user.h"
#include "core/transport/chat_endpoint.h"

class BencEntity;
class IDht;
class agent_socket;
class connection_manager;
class contact_journal;
class random_source;
class relay_list;
class rtp_tunnel_manager;
class settings_file_interface;
class socket_wrapper;
class steady_clock_source;
class turn_allocation;
class turn_socket;
class udp_socket;

namespace sip {
class packet;
}

// What the DHT sends through: the external socket, with every datagram counted, by kind as
// the DHT tells it.
class udp_socket_adaptor final : public UDPSocketInterface {
public:
    explicit udp_socket_adaptor(udp_socket* socket) : socket_(socket) {}

    void send_to(const NetAddress& destination, const unsigned char* bytes, size_t length, uint32_t flags) override;
    NetAddress local_address() override;
    void received(DhtDatagramKind kind, size_t length) override;

    // Whether the DHT said what a datagram it was handed was.
    bool heard_received() const { return heard_received_; }

private:
    NetAddress local_;
    udp_socket* socket_;
    bool enabled_ = true;
    bool heard_received_ = false;
};

// The sent-counter index of a KRPC message's kind (the received counter is the next one), or
// -1 for a message that is not counted by kind.
int classify_dht_message(const BencEntity& dictionary);

// Whether a decrypted peer payload looks like SIP: a status line, or a first line of
// printable ASCII with exactly two spaces.
bool looks_like_sip(const char* data, int length);

// The running chat core: the loopback SIP socket the local agent talks to, the external
// socket that carries the DHT and the peer traffic, the DHT node, the subscriptions, the
// timers and the port mappings. Everything it owns is touched on the communicator thread
// only (the one running `run`); other threads post to `service()`.
class communicator {
public:
    // Hands the statistics upload to the worker loop; the core interface supplies it.
    using stats_job_starter = std::function<void(boost::asio::io_service& worker)>;

    communicator();
    ~communicator();
    communicator(const communicator&) = delete;
    communicator& operator=(const communicator&) = delete;

    // The communicator thread's body. Puts 0 into the result once running, 5 when a socket
    // cannot be bound and 4 when start-up fails otherwise or the communicator already ran;
    // returns after the run loop and the worker thread have ended.
    void run(std::promise<int>* result);
    // Hands the graceful shutdown to the communicator thread; returns at once.
    void stop();

    void post_connectivity(libcommunicator::connectivity_state state);
    void set_long_announce_intervals(bool long_intervals);
    void add_dht_router(const std::string& host, int port);
    // The loopback SIP socket's port; 0 when it is not bound. Any thread.
    int listening_port();
    // Copies the counters and posts the statistics check-in; returns at once.
    void send_stats(const long long* counters, int count);

    boost::asio::io_service& service() { return io_service_; }

    // Before run, from the starting thread.
    void set_run_locally(bool run_locally) { run_locally_ = run_locally; }
    void set_sip_port(int port) { sip_port_ = port; }
    void set_stats_job_starter(stats_job_starter starter) { stats_job_starter_ = std::move(starter); }
    // Runs first on every thread the communicator starts (the crash reporter's signal stack).
    void set_thread_init(std::function<void()> init) { thread_init_ = std::move(init); }
    // Virtual time for tests: no timer drives the once-a-second work, each `tick_now` (on the
    // communicator thread) is one second of it, and the relays read `relay_clock`.
    void use_manual_ticks(steady_clock_source* relay_clock);
    void tick_now() { on_dht_timer({}); }
    // For test programs: the call tunnels (their silence and set-up limits, handshake resends)
    // read `clock`, which outlives the communicator, in place of the steady clock. Before run.
    void set_call_tunnel_clock(steady_clock_source* clock) { tunnel_clock_ = clock; }
    // The call tunnels' part of the once-a-second work, now; on the communicator thread.
    void check_call_tunnels();
    // The wall clock the agent's naming is timed by against the kernel's arrival stamps, in
    // nanoseconds (the system clock's by default): for tests that set it back or act at the
    // naming. Before run.
    void set_naming_clock(std::function<std::int64_t()> now_ns) { naming_clock_ = std::move(now_ns); }
    // Where the external ports tried after a busy one are drawn from (libsodium's by default);
    // the source outlives the run. Before run.
    void set_port_random(random_source& source) { port_random_ = &source; }
    // On the communicator thread (the core interface dispatches these).
    void set_dht_port(int port) { dht_port_ = port; }
    void set_dht_rate_limit(int limit) { dht_rate_limit_ = limit; }
    void set_relay_only(bool relay_only);
    // Run locally, nothing from the loopback counts until this names the port the program's
    // own agent sends from (0: none now; see communicator_set_agent_port). false when another
    // user holds the port.
    bool pin_agent(std::uint16_t port);

    // Receive handlers and events, on the communicator thread.
    void incoming_sip_packet(const char* data, unsigned long length, const boost::asio::ip::udp::endpoint& sender);
    void incoming_packet(char* data, unsigned long length, const boost::asio::ip::udp::endpoint& sender);
    void on_packet(const boost::system::error_code& error, const char* data, int length, unsigned connection_id,
                   const public_key_t& peer, const chat_endpoint& route);
    bool accept_endpoint(const chat_endpoint& candidate, unsigned char purpose);
    void set_connectivity(libcommunicator::connectivity_state state);
    void on_power_event(int event);
    void on_ip_changed(const boost::asio::ip::udp::endpoint& new_external);
    void on_shutdown_complete();
    void on_offline_sent();
    void on_devices_gone();
    void on_record_put_ended(const public_key_t& contact);

    chat_endpoint active_relays() const;
    boost::asio::ip::udp::endpoint external_endpoint(boost::system::error_code& error);
    static std::uint32_t device_id_for(const std::string& device_uuid, const public_key_t& contact_key);

    // What tests and the host program may look at, on the communicator thread or once it ended.
    int state() const { return state_.load(); }
    int dht_port() const { return dht_port_; }
    bool shutdown_done() const { return shutdown_done_; }
    libcommunicator::connectivity_state connectivity() const { return connectivity_.load(); }
    const std::string& user_name() const { return subscriptions_.user_name(); }
    udp_socket* sip_socket() { return sip_socket_.get(); }
    udp_socket* external_socket() { return dht_socket_.get(); }
    connection_manager* connections() { return connections_.get(); }

private:
    class ip_observer;
    class dht_host;
    friend class dht_host;

    // Start-up pieces of run; false when a socket could not be bound.
    bool bind_external_socket();
    bool bind_sip_socket();
    void after_run_loop();
    void close_tunnels();
    void graceful_shutdown();
    void worker_main();

    // Timers and connectivity.
    void arm_dht_timer();
    void arm_purge_timer();
    void arm_announce_timer();
    void on_dht_timer(const boost::system::error_code& error);
    void on_purge_timer(const boost::system::error_code& error);
    void on_announce_timer(const boost::system::error_code& error);
    void on_connection_tick(const boost::system::error_code& error);
    void on_relay_ping_timer(const boost::system::error_code& error);
    void arm_connection_tick();
    void arm_reannounce(int seconds, bool force_close, bool bootstrap);
    void arm_relay_ping();
    void resolve_dht_routers();
    void resolve_relay_servers();
    void on_relay_servers_resolved(const boost::system::error_code& error,
                                   boost::asio::ip::udp::resolver::iterator results);
    void resolve_turn_server();
    // The only way turn_ changes, so that the connection manager's socket never holds a
    // dangling allocation.
    void replace_turn(std::unique_ptr<turn_allocation> next);
    void on_turn_server_resolved(const boost::system::error_code& error,
                                 boost::asio::ip::udp::resolver::iterator results);
    void relay_health_check();
    void announce_messages(bool final_pass);
    // At shutdown: announces the record of every pair whose newest waiting item it does not
    // name yet, so that the contact finds the items while we are gone.
    void announce_unadvertised();
    void maybe_finish_shutdown();
    void on_shutdown_deadline(const boost::system::error_code& error);
    // How a save writes: what changed (messages stored only: a journal record, else the
    // whole file), what a 202 needs (the stored messages no write holds yet), or the whole
    // file with the journal taken in (at shutdown, so that the file alone holds everything).
    enum class contact_save { changes, answer, whole };
    void maybe_save_contacts(contact_save how = contact_save::changes);
    // Writes what changed and runs done(true) once the disk holds the messages stored so
    // far, done(false) when they cannot be written.
    void save_contacts(std::function<void(bool saved)> done, contact_save how = contact_save::changes);
    void save_whole_contact_file(std::function<void(bool saved)> done);
    void append_to_contact_journal(std::function<void(bool saved)> done);
    // Answers a MESSAGE kept for later delivery once the contact file holds it.
    void accept_once_saved(sip::packet& packet, const boost::asio::ip::udp::endpoint& sender);
    // Runs done once a save begun after this call has ended; the messages stored while one
    // save runs share the next, so a burst costs a few writes instead of one each.
    void save_contacts_for_answer(std::function<void(bool saved)> done);
    void run_answer_save();
    void stats_check_in(const std::vector<long long>& counters);

    // Loopback SIP.
    bool accept_sip_sender(const boost::asio::ip::udp::endpoint& sender);
    void forget_agent();
    // Whether what is meant for the agent may be sent there (checked before every send).
    bool may_reach_agent(const boost::asio::ip::udp::endpoint& destination);
    // Whether a datagram from the named agent's port reached this host before it was named.
    bool came_before_naming(const boost::asio::ip::udp::endpoint& sender);
    // Counts a refused datagram; whether it is logged, with the count: at most one line a
    // second for all sources, so that a flood from many ports writes no log.
    bool log_refusal();
    // Whether a send the core itself refused (to a port no longer the agent's) is logged: at
    // most once a second for each destination.
    bool log_unsent_to(const boost::asio::ip::udp::endpoint& destination);
    void handle_sip_request(sip::packet& packet, const boost::asio::ip::udp::endpoint& sender);
    void handle_register(sip::packet& packet, const boost::asio::ip::udp::endpoint& sender);
    void handle_subscribe(sip::packet& packet, const boost::asio::ip::udp::endpoint& sender);
    void handle_publish(sip::packet& packet, const boost::asio::ip::udp::endpoint& sender);
    void forward_path(sip::packet& packet, const boost::asio::ip::udp::endpoint& sender);
    void forward_local_request(sip::packet& packet, const boost::asio::ip::udp::endpoint& sender);
    void login(settings_file_interface& settings);
    void notify_self(const char* status);
    void notify_presence(subscription& sub);
    // Ends a call at the local agent in the peer's name: the peer can no longer do it.
    void hang_up_agent_call(const local_call_dialog& dialog);
    // Hands a request written as the peer's agent would send it (a CANCEL) to the local agent.
    void deliver_in_peer_name(const std::string& request, const public_key_t& peer);
    void load_contact_file();
    std::optional<user_key_pair> keys_for_user(const std::string& name);
    std::unique_ptr<presence_host> make_dht_host();
    sip_dialog_lookup contact_lookup();

    // DHT callbacks.
    void save_dht_state(const unsigned char* data, size_t size);
    void load_dht_state(BencEntity& out);

    boost::asio::io_service io_service_;
    std::unique_ptr<boost::asio::io_service::work> work_;
    std::vector<core_host_port> dht_routers_;
    bool routers_resolving_ = false;
    bool run_locally_ = true;
    int sip_port_ = 7013;
    std::shared_ptr<udp_socket> sip_socket_;
    // Run locally, keeps the SIP port from other users, who could otherwise send to the agent
    // as the core; held past the stop, until the core is released (after the agent has gone).
    loopback_port_guard sip_guard_;
    std::shared_ptr<udp_socket> dht_socket_;
    // What is sent to the agent after the datagram it answers: checked, as the agent may be gone.
    std::unique_ptr<agent_socket> sip_sender_;
    // What the relays send through: the external socket.
    std::unique_ptr<socket_wrapper> peer_socket_;
    // What the connection manager sends through: the external socket, except that peers who
    // reached us through our TURN allocation are answered through it. Follows turn_.
    std::unique_ptr<turn_socket> peer_turn_socket_;
    std::unique_ptr<relay_list> relays_;
    boost::asio::ip::udp::resolver resolver_;
    std::atomic<int> state_{0};
    int reannounce_countdown_ = 0;
    int dht_rate_limit_ = 8000;
    subscriptions subscriptions_;
    periodic_work periodic_;
    // What the DHT callbacks of the presence records and offline items reach the core by; it
    // owns their contexts, so it outlives the DHT node (released in the destructor's body).
    std::unique_ptr<presence_host> dht_host_;
    offline_messages offline_;
    subscription self_subscription_;
    ExternalAddressVoter address_voter_;
    bool ip_change_seen_ = false;
    bool force_close_on_reannounce_ = false;
    bool bootstrap_on_reannounce_ = false;
    int dht_port_ = 0;
    // The logged-in user's key pair, kept in key slots from the first REGISTER on.
    std::optional<user_key_pair> user_keys_;
    // The user's contact file could be neither read nor moved aside: it is never written over.
    bool contact_file_blocked_ = false;
    // Made at login; used on the worker thread only from then on.
    std::shared_ptr<contact_journal> journal_;
    // Not every record of the journal is in the file (or the file may have changed under it):
    // the next save is whole.
    bool journal_needs_whole_save_ = false;
    // About the bytes the journal and the file hold: a journal grown past the file is folded in.
    std::uint64_t journal_bytes_ = 0;
    std::uint64_t contact_file_bytes_ = 0;
    // The agent's address: run locally, the one the program named (the socket then takes
    // nothing else); else the one REGISTER came from. SIP from anywhere else is refused.
    std::optional<boost::asio::ip::udp::endpoint> agent_;
    // Holds the named agent's port against other users while it is named.
    loopback_port_guard agent_guard_;
    // When the agent was named, by the wall clock the kernel stamps arrivals with, and by the steady one.
    std::int64_t agent_named_at_ = 0;
    std::function<std::int64_t()> naming_clock_;
    record_time agent_named_steady_ = 0;
    random_source* port_random_;
    // Datagrams refused so far, and when a refusal was last logged (steady clock, ns).
    unsigned long long refusals_ = 0;
    std::int64_t refusal_logged_ = 0;
    // When a refused send to each destination was last logged (steady clock, ns).
    std::map<boost::asio::ip::udp::endpoint, std::int64_t> unsent_logged_;
    std::unique_ptr<connection_manager> connections_;
    // Call tunnels; made with the connection manager and gone before it.
    std::unique_ptr<rtp_tunnel_manager> tunnels_;
    steady_clock_source* tunnel_clock_ = nullptr;
    bool connection_tick_fast_ = false;
    boost::asio::steady_timer connection_tick_timer_;
    IDht* dht_ = nullptr;
    UDPSocketInterface* dht_socket_adaptor_ = nullptr;
    boost::asio::steady_timer dht_timer_;
    int contact_save_countdown_ = 15;
    boost::asio::steady_timer purge_timer_;
    boost::asio::steady_timer announce_timer_;
    boost::asio::io_service worker_io_service_;
    std::unique_ptr<boost::asio::io_service::work> worker_work_;
    std::unique_ptr<std::thread> worker_thread_;
    int relay_reresolve_countdown_ = 0;
    std::mt19937 rng_;
    std::unique_ptr<turn_allocation> turn_;
    boost::asio::steady_timer relay_ping_timer_;
    int relay_ping_period_ = 60;
    // Written on the communicator thread only; atomic so that tests and the host may watch it.
    std::atomic<libcommunicator::connectivity_state> connectivity_{libcommunicator::UNKNOWN};
    int unknown_ticks_ = 0;
    // OFFLINE came from the watchdog's silence, not from the network monitor or the host: the
    // first packet from outside proves it wrong, as it does UNKNOWN.
    bool offline_guessed_ = false;
    stats_job_starter stats_job_starter_;
    std::function<void()> thread_init_;
    port_mapping port_mapping_;
    power_monitor power_monitor_;
    network_monitor network_monitor_;
    bool shutdown_done_ = false;
    // Every device has been told we go offline; the shutdown then waits only for the
    // offline puts it forced.
    bool devices_gone_ = false;
    // Contacts whose record put the shutdown waits for.
    std::vector<public_key_t> awaited_records_;
    // The DHT's put answers when the shutdown began: puts whose nodes answer are worth a
    // longer wait at a quit than puts that meet silence.
    std::uint64_t put_answers_at_shutdown_ = 0;
    bool put_wait_extended_ = false;
    bool relay_only_ = false;
    std::vector<std::function<void(bool saved)>> answer_waiters_;
    bool answer_save_running_ = false;
    bool manual_ticks_ = false;
    // A stranger's flood of bad datagrams must not fill the disk with our warnings.
    log_rate_limiter external_warnings_;
};
