// The communicator's construction, its thread's start-up and run loop, the worker thread
// and the two-stage shutdown.
#include "core/communicator/communicator.h"

#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <mutex>

#include <boost/system/system_error.hpp>

#include "core/bencoding/benc_entity.h"
#include "core/dht/dht.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/hex.h"
#include "core/foundation/locked_file.h"
#include "core/foundation/log.h"
#include "core/foundation/sha1.h"
#include "core/foundation/stats_files.h"
#include "core/foundation/system_info.h"
#include "core/settings/hashed_file.h"
#include "core/settings/settings_directory.h"
#include "core/settings/settings_file.h"
#include "core/communicator/agent_socket.h"
#include "core/communicator/rtp_tunnel_manager.h"
#include "core/transport/connection_manager.h"
#include "core/transport/random_source.h"
#include "core/transport/relay_server.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/turn_allocation.h"
#include "core/transport/udp_socket.h"

namespace {

// External ports drawn before the system is asked for one.
constexpr int bind_attempts = 5;
constexpr int external_port_base = 20000;
constexpr int external_port_span = 40000;
// Run locally with no SIP port asked for: how many are drawn from the unprivileged range, then
// how many of the system's choice are tried, when each is taken or held on another address by
// someone else, who may hold the system's whole range there.
constexpr int sip_port_draws = 16;
constexpr int sip_port_tries = 8;
// How long a quit waits for peers: a device gone under its handshake or a stale DHT node under
// a put must not hold it. What they left unanswered is redone at the next start, since the
// messages stay in the contact file.
constexpr std::chrono::milliseconds shutdown_deadline{1500};
// How long, in all, a quit waits for puts whose nodes answer: a message already answered
// 202 must reach the DHT before the core goes, or the contact waits for our next start.
constexpr std::chrono::milliseconds put_deadline{4000};

void sha1_callback(unsigned char digest[20], const unsigned char* bytes, size_t length)
{
    const sha1_hash hash = sha1_digest(bytes, length);
    std::copy(hash.begin(), hash.end(), digest);
}

// Drawn, not counted up from a clock-seeded start: another user of the machine must not be
// able to foresee the ports and hold them all.
int draw_external_port(random_source& random)
{
    std::uint32_t value = 0;
    random.fill(reinterpret_cast<unsigned char*>(&value), sizeof value);
    return external_port_base + static_cast<int>(value % external_port_span);
}

void dht_log(const char* text)
{
    log_info("\x1b[33mDHT: %s\x1b[0m", text);
}

void ed25519_sign(unsigned char signature[64], const unsigned char* message, size_t length,
                  const unsigned char secret_key[64])
{
    crypto_sign_ed25519_detached(signature, nullptr, message, length, secret_key);
}

bool ed25519_verify(const unsigned char signature[64], const unsigned char* message, size_t length,
                    const unsigned char public_key[32])
{
    return crypto_sign_ed25519_verify_detached(signature, message, length, public_key) == 0;
}

}  // namespace

// Tells the communicator when the voters elect a new external address.
class communicator::ip_observer final : public ip_change_observer {
public:
    explicit ip_observer(communicator* owner) : owner_(owner) {}
    void ip_changed(const NetAddress& address) override { owner_->on_ip_changed(to_udp_endpoint(address)); }

private:
    communicator* owner_;
};

communicator::communicator()
    : dht_routers_(current_core_config().dht_routers),
      sip_socket_(std::make_shared<udp_socket>(io_service_)),
      dht_socket_(std::make_shared<udp_socket>(io_service_)),
      sip_sender_(std::make_unique<agent_socket>(
          sip_socket_.get(), [this](const udp_socket::endpoint& destination) { return may_reach_agent(destination); })),
      peer_socket_(std::make_unique<socket_wrapper>(dht_socket_.get())),
      peer_turn_socket_(std::make_unique<turn_socket>(peer_socket_.get())),
      relays_(std::make_unique<relay_list>(peer_socket_.get())),
      resolver_(io_service_),
      periodic_(subscriptions_),
      dht_host_(make_dht_host()),
      offline_(*dht_host_),
      address_voter_(sha1_callback),
      port_random_(&default_random_source()),
      connection_tick_timer_(io_service_),
      dht_timer_(io_service_),
      purge_timer_(io_service_),
      announce_timer_(io_service_),
      relay_ping_timer_(io_service_),
      port_mapping_(io_service_, worker_io_service_, state_, [this] { return dht_port_; },
                    current_core_config().port_mapping),
      power_monitor_(io_service_, [this](int event) { on_power_event(event); }),
      network_monitor_([this](libcommunicator::connectivity_state state) { set_connectivity(state); }, io_service_)
{
    set_dht_log_callback(dht_log);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    dht_port_ = draw_external_port(*port_random_);
    std::random_device random_source("/dev/urandom");
    rng_.seed(random_source());
    subscriptions_.set_presence_put([this](IDht* node, communicator*, subscription& sub, std::function<void()> done,
                                           unsigned flags, const sign_public_key_t& record_public,
                                           const sign_secret_key_t& record_secret) {
        return start_presence_put(*dht_host_, node, sub, std::move(done), flags, record_public, record_secret);
    });
    subscriptions_.set_key_lookup([this](const std::string& name) { return keys_for_user(name); });
    periodic_.stopping = [this] { return state_.load() == 2; };
    work_ = std::make_unique<boost::asio::io_service::work>(io_service_);
}

communicator::~communicator()
{
    // The connection manager goes before the subscriptions that point at it.
    subscriptions_.set_connections(nullptr);
    power_monitor_.stop();
    replace_turn(nullptr);
    if (dht_) {
        dht_->release();
        dht_ = nullptr;
    }
}

void communicator::set_relay_only(bool relay_only)
{
    relay_only_ = relay_only;
    subscriptions_.set_relay_only(relay_only);
}

bool communicator::bind_external_socket()
{
    log_info("attempting to bind the dht external port to %d", dht_port_);
    boost::system::error_code error;
    // A burst of messages from a contact arrives faster than it is read; the default queue
    // of a couple of hundred datagrams would drop the rest.
    dht_socket_->set_receive_buffer_size(0x80000, error);
    if (error) log_error("cannot enlarge the receive queue of the external socket: %s", error.message().c_str());
    error.clear();
    // Any port serves, since peers learn ours from the record we publish: after a few drawn
    // ones the system picks, so that nobody holding ports can keep the core from starting.
    for (int attempt = 1;; ++attempt) {
        const udp_socket::endpoint local(boost::asio::ip::address_v4::any(), static_cast<unsigned short>(dht_port_));
        dht_socket_->bind_and_receive(
            [this](char* data, unsigned long length, const udp_socket::endpoint& sender) {
                incoming_packet(data, length, sender);
            },
            local, error);
        if (!error) break;
        if (dht_port_ == 0) {
            log_error("Failed to bind DHT socket to port %d: (%d) %s", dht_port_, error.value(),
                      error.message().c_str());
            return false;
        }
        error.clear();
        if (attempt < bind_attempts) {
            dht_port_ = draw_external_port(*port_random_);
            log_info("port busy; retrying with dht port %d", dht_port_);
        } else {
            dht_port_ = 0;
            log_info("ports busy; letting the system choose the dht port");
        }
    }
    if (dht_port_ == 0) {
        dht_port_ = dht_socket_->local_endpoint().port();
        log_info("bound the dht external port to %d, of the system's choice", dht_port_);
    }
    return true;
}

bool communicator::bind_sip_socket()
{
    subscriptions_.set_local_sip_port(sip_port_);
    boost::system::error_code option_error;
    sip_socket_->set_receive_buffer_size(0x80000, option_error);
    if (option_error) throw boost::system::system_error(option_error, "set_option");
    const auto address = run_locally_ ? boost::asio::ip::address(boost::asio::ip::address_v4::loopback())
                                      : boost::asio::ip::address(boost::asio::ip::address_v4::any());
    if (run_locally_) {
        // Early, so that the kernel stamps datagrams as they come long before an agent is named.
        sip_socket_->stamp_arrivals(option_error);
        if (option_error) throw boost::system::system_error(option_error, "SO_TIMESTAMPNS");
    }
    // A port the caller asked for is its to move when taken; any other is chosen again.
    const int draws = run_locally_ && sip_port_ == 0 ? sip_port_draws : 0;
    const int attempts = sip_port_ != 0 ? 1 : draws + sip_port_tries;
    bool receiving = false;
    boost::system::error_code error;
    for (int attempt = 1;; ++attempt) {
        const int port = attempt <= draws ? draw_unprivileged_port(*port_random_) : sip_port_;
        if (receiving) {
            sip_socket_->take_port(static_cast<unsigned short>(port), error);
        } else {
            sip_socket_->bind_and_receive(
                [this](char* data, unsigned long length, const udp_socket::endpoint& sender) {
                    incoming_sip_packet(data, length, sender);
                },
                udp_socket::endpoint(address, static_cast<unsigned short>(port)), error);
            receiving = !error;
        }
        if (error) {
            log_error("Failed to bind SIP socket to port %d: (%d) %s", port, error.value(), error.message().c_str());
        } else if (run_locally_) {
            sip_guard_ = loopback_port_guard(sip_socket_->native_socket().native_handle());
            if (sip_guard_.held()) break;
            log_error("SIP port %d is held on another address", listening_port());
        } else {
            break;
        }
        if (attempt >= attempts) return false;
        error.clear();
    }
    // With port 0 the system chose one; what peers' packets are rewritten to must be it.
    subscriptions_.set_local_sip_port(listening_port());
    return true;
}

void communicator::run(std::promise<int>* result)
{
    std::signal(SIGPIPE, SIG_IGN);
    bool answered = false;
    const auto answer = [&](int value) {
        if (answered || !result) return;
        answered = true;
        result->set_value(value);
    };
    // The starter waits on the result: it must get one whatever happens here.
    if (state_.load() != 0) {
        log_error("communicator already ran; make a new one to start again");
        answer(4);
        return;
    }

    static std::once_flag started_once;
    std::call_once(started_once, [] {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        log_info("communicator was started at %lld", static_cast<long long>(now.count()));
    });

    std::unique_ptr<udp_socket_adaptor> adaptor;
    std::unique_ptr<ip_observer> observer;
    bool started = false;
    const auto clear_borrowed = [&] {
        address_voter_.set_observer(nullptr);
        dht_socket_adaptor_ = nullptr;
    };

    try {
        try {
            settings_file settings;
            log_info("Tavlo version: %s, running on: %s", settings.get_string(string_setting::app_version).c_str(),
                     os_version_string().c_str());
            // Nothing of ours writes there yet: what a temporary file is left of was interrupted.
            settings.remove_stale_temporary_files();
        } catch (const std::exception& e) {
            log_error("cannot read the version from the settings file: %s", e.what());
        }
        contact_stats_clear();
        // Nothing adds to stats.dat yet: a damaged one is moved aside, not added to and reported.
        if (stats_file_damaged()) {
            log_error("stats.dat is damaged");
            set_aside_bad_file(stats_file_path());
        }

        adaptor = std::make_unique<udp_socket_adaptor>(dht_socket_.get());
        dht_socket_adaptor_ = adaptor.get();
        IDht* created = nullptr;
        create_dht(
            &created, adaptor.get(), adaptor.get(),
            [this](const unsigned char* data, size_t size) { save_dht_state(data, size); },
            [this](BencEntity& out) { load_dht_state(out); }, &address_voter_);
        if (dht_) dht_->release();
        dht_ = created;
        dht_->set_sha1_callback(sha1_callback);
        dht_->set_ed25519_sign_callback(ed25519_sign);
        dht_->set_ed25519_verify_callback(ed25519_verify);
        dht_->set_version("ct", 0, 1);
        dht_->set_refresh_bucket_count(6);

        state_.store(1);
        observer = std::make_unique<ip_observer>(this);
        address_voter_.set_observer(observer.get());

        if (!bind_external_socket() || !bind_sip_socket()) {
            clear_borrowed();
            dht_socket_->shutdown();
            sip_socket_->shutdown();
            sip_guard_.release();
            answer(5);
            return;
        }

        resolve_dht_routers();
        dht_->enable(true, dht_rate_limit_);
        arm_dht_timer();
        arm_purge_timer();
        arm_announce_timer();

        worker_work_ = std::make_unique<boost::asio::io_service::work>(worker_io_service_);
        worker_thread_ = std::make_unique<std::thread>([this] { worker_main(); });
        port_mapping_.start();

        log_info("listening on port %d %s", listening_port(), run_locally_ ? "locally" : "for all addresses");
        resolve_turn_server();
        resolve_relay_servers();
        network_monitor_.start();
        started = true;
    } catch (const boost::system::system_error& e) {
        log_error("Error: (%d) %s", e.code().value(), e.what());
    } catch (const std::exception& e) {
        log_error("Error: %s", e.what());
    }
    if (!started) {
        // Start-up failed part way: undo what runs and hand the starter a code.
        log_error("communicator failed to start");
        clear_borrowed();
        dht_socket_->shutdown();
        sip_socket_->shutdown();
        sip_guard_.release();
        worker_work_.reset();
        if (worker_thread_) {
            worker_thread_->join();
            worker_thread_.reset();
        }
        answer(4);
        return;
    }
    answer(0);

    // Runs until the shutdown has let the loop run out of work. A handler that lets a failure
    // escape loses only its own item: the loop is entered again.
    for (;;) {
        try {
            boost::system::error_code error;
            io_service_.run(error);
            if (error) {
                log_error("io_service::run: (%d) %s", error.value(), error.message().c_str());
                break;
            }
            if (state_.load() == 2) break;
            io_service_.reset();
        } catch (const boost::system::system_error& e) {
            log_error("Error: (%d) %s", e.code().value(), e.what());
        } catch (const std::exception& e) {
            log_error("Error: %s", e.what());
        }
    }

    after_run_loop();
    clear_borrowed();
}

void communicator::after_run_loop()
{
    port_mapping_.remove();
    worker_work_.reset();
    log_info("waiting for worker thread");
    if (worker_thread_) {
        worker_thread_->join();
        worker_thread_.reset();
    }
    contact_stats_clear();
}

void communicator::worker_main()
{
    if (thread_init_) thread_init_();
    // Each job catches its own failures; one that does not is logged here and the worker
    // goes on with the next job.
    for (;;) {
        try {
            boost::system::error_code error;
            worker_io_service_.run(error);
            if (error) log_error("worker io_service::run: (%d) %s", error.value(), error.message().c_str());
            return;
        } catch (const std::exception& e) {
            log_error("worker job failed: %s", e.what());
        }
    }
}

void communicator::stop()
{
    io_service_.dispatch([this] { graceful_shutdown(); });
}

void communicator::graceful_shutdown()
{
    if (state_.load() == 2) {
        on_shutdown_complete();
        return;
    }
    log_info("initiating graceful shutdown");
    try {
        flush_core_counters();
        log_info("Tracking stats are written into disk successfully!");
    } catch (const std::exception& e) {
        log_error("Error in writing stats into disk: %s", e.what());
    }
    state_.store(2);
    boost::system::error_code ignored;
    purge_timer_.cancel(ignored);
    announce_timer_.cancel(ignored);
    announce_messages(true);
    announce_unadvertised();
    port_mapping_.stop_renewal();
    relay_ping_timer_.cancel(ignored);
    power_monitor_.stop();
    close_tunnels();
    // The DHT keeps serving the offline item and record puts started above; it is suspended
    // when they have settled (or the deadline passes).
    maybe_save_contacts(contact_save::whole);

    put_answers_at_shutdown_ = dht_ ? dht_->put_answers() : 0;
    purge_timer_.expires_from_now(shutdown_deadline);
    purge_timer_.async_wait([this](const boost::system::error_code& error) { on_shutdown_deadline(error); });
    periodic_.logout(dht_, connections_.get(), this, [this] { on_offline_sent(); }, 2);
    network_monitor_.stop();
}

void communicator::on_shutdown_deadline(const boost::system::error_code& error)
{
    if (!error && !shutdown_done_) {
        const auto items = static_cast<unsigned>(dht_host_ ? dht_host_->offline_outstanding : 0);
        const auto records = static_cast<unsigned>(awaited_records_.size());
        const bool answered = dht_ && dht_->put_answers() != put_answers_at_shutdown_;
        if (items + records > 0 && !put_wait_extended_ && answered) {
            put_wait_extended_ = true;
            log_info("waiting up to %lld ms more for %u offline puts and %u record puts, as their nodes answer",
                     static_cast<long long>((put_deadline - shutdown_deadline).count()), items, records);
            purge_timer_.expires_from_now(put_deadline - shutdown_deadline);
            purge_timer_.async_wait([this](const boost::system::error_code& e) { on_shutdown_deadline(e); });
            return;
        }
        log_info("peers did not answer in time; %u offline puts and %u record puts are left for the next start",
                 items, records);
    }
    on_shutdown_complete();
}

void communicator::on_offline_sent()
{
    if (subscriptions_.count() != 0) return;
    subscriptions_.when_empty([this] {
        // An OFFLINE notice queued behind a handshake leaves only when the handshake ends.
        if (!connections_ || connections_->handshake_count() == 0) {
            on_devices_gone();
            return;
        }
        log_info("waiting for pending handshakes before shutdown");
        // Not from inside the connection manager, which is still removing the record.
        connections_->when_no_pending([this] { io_service_.post([this] { on_devices_gone(); }); });
    });
}

void communicator::on_devices_gone()
{
    devices_gone_ = true;
    maybe_finish_shutdown();
}

void communicator::announce_unadvertised()
{
    if (!dht_ || !connections_) return;
    subscriptions_.for_each([this](subscription& sub) {
        if (!record_lags_messages(sub)) return;
        // A put that has not built its value yet will name the newest item; one that has is
        // followed by a queued one.
        const bool pending = sub.put_state != 0;
        if (subscriptions_.announce(dht_, this, sub, nullptr, 0) || pending) {
            log_info("announcing waiting offline messages before shutdown: %s",
                     hex_encode(sub.contact_key.data(), 32).c_str());
            awaited_records_.push_back(sub.contact_key);
        }
    });
}

void communicator::on_record_put_ended(const public_key_t& contact)
{
    if (state_.load() != 2) return;
    const auto found = std::find(awaited_records_.begin(), awaited_records_.end(), contact);
    if (found == awaited_records_.end()) return;
    awaited_records_.erase(found);
    // Not from inside the DHT's callback: finishing shuts the DHT down.
    io_service_.post([this] { maybe_finish_shutdown(); });
}

void communicator::maybe_finish_shutdown()
{
    // Past the peers' deadline only the puts are waited for.
    if ((!devices_gone_ && !put_wait_extended_) || shutdown_done_) return;
    if (dht_host_ && dht_host_->offline_outstanding > 0) {
        log_info("waiting for %u offline puts", static_cast<unsigned>(dht_host_->offline_outstanding));
        return;
    }
    if (!awaited_records_.empty()) {
        log_info("waiting for %u record puts", static_cast<unsigned>(awaited_records_.size()));
        return;
    }
    on_shutdown_complete();
}

void communicator::on_shutdown_complete()
{
    if (shutdown_done_) {
        log_info("shutdown complete (already completed, ignoring)");
        return;
    }
    log_info("shutdown complete. exiting");
    shutdown_done_ = true;
    maybe_save_contacts(contact_save::whole);
    boost::system::error_code ignored;
    purge_timer_.cancel(ignored);
    announce_timer_.cancel(ignored);
    port_mapping_.stop_renewal();
    relay_ping_timer_.cancel(ignored);
    power_monitor_.stop();
    close_tunnels();
    resolver_.cancel();
    connection_tick_timer_.cancel(ignored);
    dht_timer_.cancel(ignored);
    network_monitor_.stop();
    if (dht_) {
        try {
            dht_->suspend_queries();
            dht_->shutdown();
        } catch (const std::exception& e) {
            log_error("DHT shutdown failed: %s", e.what());
        }
    }
    work_.reset();
    // Closing also ends the receive loops, so nothing of the sockets keeps the loop running.
    // The guard keeps the SIP port until the core is released: the agent may still be waiting
    // for answers from it, and another user who took the port could answer in the core's name.
    sip_socket_->shutdown();
    forget_agent();
    dht_socket_->shutdown();
}

void communicator::close_tunnels()
{
    if (!tunnels_) return;
    try {
        tunnels_->close_all();
    } catch (const std::exception& e) {
        log_error("closing call tunnels failed: %s", e.what());
    }
}

int communicator::listening_port()
{
    return sip_socket_->local_endpoint().port();
}

void communicator::set_long_announce_intervals(bool long_intervals)
{
    if (state_.load() == 1) subscriptions_.set_long_announce_intervals(long_intervals);
}

void communicator::add_dht_router(const std::string& host, int port)
{
    dht_routers_.push_back(core_host_port{host, static_cast<std::uint16_t>(port)});
}

void communicator::post_connectivity(libcommunicator::connectivity_state state)
{
    io_service_.post([this, state] { set_connectivity(state); });
}

void communicator::send_stats(const long long* counters, int count)
{
    if (count < 0) count = 0;
    if (count > static_cast<int>(tracking_counter_count)) count = static_cast<int>(tracking_counter_count);
    std::vector<long long> copy(counters, counters + count);
    io_service_.post([this, copy = std::move(copy)] { stats_check_in(copy); });
}

void communicator::save_dht_state(const unsigned char* data, size_t size)
{
    const std::string path = dht_state_path();
    try {
        // Written beside and renamed over: a full disk or a kill keeps the previous state.
        replace_file(path, data, size);
    } catch (const boost::system::system_error& e) {
        log_error("failed to save DHT state to disk: (%d) %s", e.code().value(), e.what());
    } catch (const std::exception& e) {
        log_error("failed to save DHT state to disk: %s", e.what());
    }
}

void communicator::load_dht_state(BencEntity& out)
{
    try {
        read_hashed_file(out, dht_state_path());
    } catch (const std::exception& e) {
        log_error("failed to load DHT state: %s", e.what());
    }
}
