// The loopback SIP entry: the core as registrar, presence server and outgoing proxy of
// the local agent.
#include "core/communicator/communicator.h"
#include "core/communicator/agent_socket.h"
#include "core/communicator/contact_file.h"
#include "core/communicator/contact_journal.h"

#include <sodium.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/communicator/rtp_tunnel_manager.h"
#include "core/communicator/sip_packet.h"
#include "core/communicator/sip_texts.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/foundation/stats_files.h"
#include "core/bencoding/benc_entity.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/locked_file.h"
#include "core/settings/sealed_file.h"
#include "core/settings/settings_directory.h"
#include "core/settings/settings_file.h"
#include "core/transport/connection_manager.h"
#include "core/transport/relay_server.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/turn_allocation.h"
#include "core/transport/udp_socket.h"

namespace {

using udp_endpoint = boost::asio::ip::udp::endpoint;

// Minimum age of a contact's last announcement before forward_local_request announces it again;
// for example, an announcement made 90 s ago is left alone and one made 150 s ago is repeated.
constexpr std::chrono::seconds reannounce_age{120};

// The clock the kernel stamps datagrams with.
std::int64_t wall_clock_ns()
{
    // Nanoseconds since the epoch. Without a naming_clock_, pin_agent stores this in
    // agent_named_at_, and came_before_naming compares it with the kernel's arrival stamp, so both
    // sides must use the same clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Monotonic nanoseconds. Wall clock changes do not move it, so it is used for rate limits,
// subscription expiry and the ten-second window after naming.
record_time steady_now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string address_text(const udp_endpoint& endpoint)
{
    return endpoint.address().to_string();
}

bool contains(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

// Expiry of a SUBSCRIBE: the value it asked for and the time it ends.
std::pair<int, record_time> subscribe_expiry(const std::string& header, record_time now)
{
    // Converts whole seconds into a steady-clock deadline in nanoseconds counted from now.
    const auto seconds = [now](std::int64_t s) { return now + s * 1'000'000'000LL; };
    // A missing Expires header is reported as -1 and is given a 300-second lifetime.
    if (header.empty()) return {-1, seconds(300)};
    // atoi returns 0 for text that is not a number, so such a header is treated as an unsubscribe.
    const int value = std::atoi(header.c_str());
    // Zero means unsubscribe: the caller sees 0 and the subscription never expires on its own.
    if (value == 0) return {0, time_never};
    if (value == -1) return {-1, seconds(300)};
    // Values of at least 60 are kept as asked, so "3600" gives {3600, now + 3600 s}.
    if (value >= 60) return {value, seconds(value)};
    // Shorter or other negative values keep the asked number but get a 60-second lifetime: "30"
    // gives {30, now + 60 s}.
    return {value, seconds(60)};
}

}  // namespace

// Derives a stable 32-bit id from the device uuid and a contact key. The same pair always gives
// the same id, and each contact sees a different id for the same device.
std::uint32_t communicator::device_id_for(const std::string& device_uuid, const public_key_t& contact_key)
{
    // Fixed layout of 20 uuid bytes then 32 key bytes. A shorter uuid leaves zero padding, and a
    // longer one is cut at 20 bytes.
    unsigned char input[52] = {};
    std::memcpy(input, device_uuid.data(), std::min<std::size_t>(device_uuid.size(), 20));
    std::memcpy(input + 20, contact_key.data(), 32);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, input, sizeof input);
    // The first four digest bytes, read big-endian, form the id.
    const std::uint32_t id = (std::uint32_t(digest[0]) << 24) | (std::uint32_t(digest[1]) << 16) |
                             (std::uint32_t(digest[2]) << 8) | std::uint32_t(digest[3]);
    log_info("our device id: %x uuid: %s contact: %s", id, device_uuid.c_str(),
             hex_encode(contact_key.data(), 32).c_str());
    return id;
}

// Tells callers whether to log this refusal. The first refusal is always logged, later ones at
// most once per second, and every refusal is counted.
bool communicator::log_refusal()
{
    const record_time now = steady_now();
    // The counter goes up even when the log line is suppressed, so the next logged line reports
    // the true total.
    if (++refusals_ > 1 && now - refusal_logged_ < 1'000'000'000LL) return false;
    refusal_logged_ = now;
    return true;
}

// Allows one "nothing sent" log line per destination per second, with memory bounded at 1024
// destinations.
bool communicator::log_unsent_to(const udp_endpoint& destination)
{
    constexpr std::size_t most_destinations = 1024;
    const record_time now = steady_now();
    const record_time second = 1'000'000'000LL;
    const auto found = unsent_logged_.find(destination);
    if (found != unsent_logged_.end()) {
        // A destination seen within the last second stays quiet, and its stamp is not refreshed,
        // so it logs again a second after its last logged line.
        if (now - found->second < second) return false;
        found->second = now;
        return true;
    }
    // When the map is full, stale entries are dropped. If all 1024 are still fresh, the new
    // destination is neither logged nor remembered.
    if (unsent_logged_.size() >= most_destinations) {
        std::erase_if(unsent_logged_, [&](const auto& entry) { return now - entry.second >= second; });
        if (unsent_logged_.size() >= most_destinations) return false;
    }
    unsent_logged_.emplace(destination, now);
    return true;
}

// Decides whether a datagram may enter. It returns true when it comes from the named agent and did
// not arrive before the naming, or from any sender when no agent is pinned and the core does not
// run locally. It refuses in every other case.
bool communicator::accept_sip_sender(const udp_endpoint& sender)
{
    if (agent_ && *agent_ == sender) return !came_before_naming(sender);
    // Not run locally, the agent is learnt from the sender of a REGISTER, so anyone may speak
    // until then.
    if (!agent_ && !run_locally_) return true;
    if (log_refusal()) {
        if (agent_)
            log_error("packet from %s:%d refused: the agent is at %s:%d (%llu refused in all)",
                      address_text(sender).c_str(), sender.port(), address_text(*agent_).c_str(), agent_->port(),
                      refusals_);
        else
            log_error("packet from %s:%d refused: the program has not named its agent's port (%llu refused in all)",
                      address_text(sender).c_str(), sender.port(), refusals_);
    }
    return false;
}

// Returns false only when a run-local naming cannot be held. Not run locally there is nothing to
// pin, and success is reported.
bool communicator::pin_agent(std::uint16_t port)
{
    if (!run_locally_) return true;
    // The old agent is forgotten first, so any failure below leaves no agent rather than a stale
    // one.
    forget_agent();
    // Stopped, the core hears nothing any more: the port is not held for it either.
    if (shutdown_done_) return true;
    // Port 0 withdraws the agent; afterwards every datagram is refused until a port is named
    // again.
    if (port == 0) {
        log_info("the agent's SIP port is withdrawn");
        return true;
    }
    // Held on every address for as long as the port is named: no other user can have bound it
    // before (the kernel refuses the guard then) nor bind it later, so whatever comes from it
    // from now on is the user's, and what is sent there reaches only the user.
    loopback_port_guard guard = loopback_port_guard::holding(port);
    // The guard is local here: on failure it is dropped with this call and nothing stays bound.
    if (!guard.held()) {
        log_error("the agent's SIP port %u is refused: another user holds it, or it is not shared", port);
        return false;
    }
    const udp_endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
    std::size_t dropped = 0;
    // Only an open socket can be connected. Connecting a UDP socket makes the kernel deliver
    // datagrams from this endpoint only.
    if (listening_port() != 0) {
        boost::system::error_code error;
        sip_socket_->connect(endpoint, error);
        if (error) {
            log_error("cannot take SIP from the agent's port %u only: %s", port, error.message().c_str());
            // The agent stays forgotten after this failure.
            return false;
        }
        // Whoever held the port before the guard may have sent as the agent.
        dropped = sip_socket_->drop_received();
    }
    agent_ = endpoint;
    agent_guard_ = std::move(guard);
    // naming_clock_, when set, replaces the wall clock for the comparison with arrival stamps.
    agent_named_at_ = naming_clock_ ? naming_clock_() : wall_clock_ns();
    // Steady time of the naming bounds how long arrival stamps are looked at.
    agent_named_steady_ = steady_now();
    log_info("the agent's SIP port is %u; %zu datagrams that came before are dropped", port, dropped);
    return true;
}

bool communicator::came_before_naming(const udp_endpoint& sender)
{
    if (!run_locally_) return false;
    // A datagram sent before the port was named but still on its way through the kernel then
    // comes after the drop: its stamp tells. Looked at only shortly after the naming, so that
    // a wall clock set back later never shuts the agent out.
    constexpr record_time stamps_matter = 10'000'000'000LL;
    const auto arrival = sip_socket_->arrival_ns();
    // For example, with the naming at steady time T, a datagram read at T + 12 s passes even if
    // its stamp is older, because the 10 s window has closed. A socket giving no stamp never
    // refuses.
    if (!arrival || *arrival >= agent_named_at_ || steady_now() - agent_named_steady_ > stamps_matter) return false;
    if (log_refusal())
        log_error("packet from %s:%d refused: it came before the agent's port was named (%llu refused in all)",
                  address_text(sender).c_str(), sender.port(), refusals_);
    return true;
}

void communicator::forget_agent()
{
    // Releasing the guard frees the port, so the next pin_agent starts from nothing.
    agent_.reset();
    agent_guard_.release();
}

// Gates sends when run locally: only the currently named agent endpoint may receive. Callbacks
// that run later check it because the agent may have changed meanwhile.
bool communicator::may_reach_agent(const udp_endpoint& destination)
{
    if (!run_locally_ || (agent_ && *agent_ == destination)) return true;
    if (log_unsent_to(destination))
        log_error("nothing sent to %s:%d: it is not the agent's port", address_text(destination).c_str(),
                  destination.port());
    return false;
}

// Order matters: sender check, keepalive, parse, registration gate, size limit, then dispatch. A
// later step relies on the earlier ones having passed. Parse errors and other exceptions are
// logged and the datagram is dropped.
void communicator::incoming_sip_packet(const char* data, unsigned long length, const udp_endpoint& sender)
{
    try {
        if (!accept_sip_sender(sender)) return;
        // Datagrams under five bytes are taken as keepalives and never parsed.
        if (length < 5) {
            log_info("\x1b[36mkeepalive from UAC\x1b[0m");
            return;
        }
        // The packet borrows the socket's buffer, so it must not outlive this call;
        // accept_once_saved copies it for that reason.
        sip::packet packet(data, length, false);
        if (!agent_ && !subscriptions_.user_name().empty()) {
            // Listening on every address, the agent unregistered: until one registers, no port
            // speaks for the user.
            bool registering = false;
            // A start line that cannot be parsed counts as not registering, so the datagram is
            // refused.
            try {
                registering = packet.method() == "register";
            } catch (const sip::packet::parse_error&) {
            }
            if (!registering) {
                if (log_refusal())
                    log_error("packet from %s:%d refused: no agent is registered (%llu refused in all)",
                              address_text(sender).c_str(), sender.port(), refusals_);
                return;
            }
        }
        if (log_debug_enabled()) log_debug("<=== [internal] %s:%d", address_text(sender).c_str(), sender.port());
        const std::string method = packet.method();
        // Responses, whose method reads as "sip/2.0", and ACKs must not be answered.
        const bool answerable = method != "sip/2.0" && method != "ack";
        if (length > sip_max_request_size) {
            // Too big to reach a peer in one packet: refused whole, nothing of it is kept.
            if (answerable) {
                send_local_response(packet.headers(), *sip_socket_, sender, sip_too_large_code, sip_too_large_reason,
                                    0);
            } else {
                log_error("dropping %lu-byte %s from the agent: too large", length, method.c_str());
            }
            return;
        }
        handle_sip_request(packet, sender);
    } catch (const sip::packet::parse_error& e) {
        log_error("incoming_sip_packet: unknown packet from: %s:%d %s", address_text(sender).c_str(), sender.port(),
                  e.describe());
    } catch (const std::exception& e) {
        log_error("error in incoming_sip_packet: %s:%d [%s]", address_text(sender).c_str(), sender.port(), e.what());
    }
}

// OPTIONS is answered locally and still forwarded. REGISTER, SUBSCRIBE and PUBLISH are handled by
// the core alone, and every other method goes out through forward_path.
void communicator::handle_sip_request(sip::packet& packet, const udp_endpoint& sender)
{
    const std::string method = packet.method();
    if (method == "publish") log_info("\x1b[36mPUBLISH %s\x1b[0m", packet.uri().c_str());
    if (method == "options") {
        send_local_response(packet.headers(), *sip_socket_, sender, 200, "OK", 0);
        forward_path(packet, sender);
    } else if (method == "register") {
        handle_register(packet, sender);
    } else if (method == "subscribe") {
        handle_subscribe(packet, sender);
    } else if (method == "publish") {
        handle_publish(packet, sender);
    } else {
        forward_path(packet, sender);
    }
}

// Sends an agent request toward peers. A Via branch of "noforward" stops it, an unregistered core
// drops it, and the tunnels see it before the subscriptions do.
void communicator::forward_path(sip::packet& packet, const udp_endpoint& sender)
{
    if (contains(packet.header("via"), "branch=noforward")) return;
    if (subscriptions_.user_name().empty()) {
        log_error("not registered!");
        return;
    }
    if (tunnels_) {
        try {
            tunnels_->outgoing_sip(packet);
            // for_gone_caller means the tunnels dealt with a request for a call that is gone, so
            // it is not forwarded.
            if (tunnels_->for_gone_caller(packet)) return;
        } catch (const std::exception& e) {
            // A tunnel failure is only logged, and the request is still forwarded.
            log_error("call tunnels: %s", e.what());
        }
    }
    // A copy parses afresh: what the tunnels looked at stays as it was.
    sip::packet copy(packet);
    forward_local_request(copy, sender);
    // Forwarding may start connection work, so the connection tick is armed again.
    arm_connection_tick();
}

// Logs in or out for the agent. An Expires of exactly "0" logs out and forgets the agent; any
// other value stores the user's keys, logs in and answers 200. A 500 is sent when the keys cannot
// be read, stored or created.
void communicator::handle_register(sip::packet& packet, const udp_endpoint& sender)
{
    std::string name = sip_user_of(packet.header("contact"));
    // An exact string match, so only the text "0" logs out.
    if (packet.header("expires") == "0") {
        periodic_.logout(dht_, connections_.get(), this, nullptr, 0);
        send_local_response(packet.headers(), *sip_socket_, sender, 200, "OK", 0);
        // The agent is leaving: nothing speaks for the user until the program names a port
        // again (run locally) or another agent registers.
        forget_agent();
        return;
    }
    // Set before the lookup so the subscriptions carry the name even if the lookup fails.
    subscriptions_.set_user_name(name);
    settings_file settings;
    std::optional<user_key_pair> keys;
    try {
        keys = settings.keys_for_user(name, false);
    } catch (const std::exception& e) {
        log_error("cannot read the user's keys: %s", e.what());
        send_local_response(packet.headers(), *sip_socket_, sender, 500, "Settings unavailable", 0);
        return;
    }
    try {
        // The 200 tells the agent the user's identity is kept: a new key is stored first.
        if (keys) settings.commit();
    } catch (const std::exception& e) {
        log_error("cannot store the user's keys: %s", e.what());
        // A key that could not be stored counts as no key, so the agent gets a 500 instead of a
        // 200.
        keys.reset();
    }
    if (!keys) {
        log_error("failed to create keypair\n");
        send_local_response(packet.headers(), *sip_socket_, sender, 500, "Failed to create keypair", 0);
        return;
    }
    log_info("my name: \"%s\" key: \"%s\"", name.c_str(), hex_encode(keys->public_key.data(), 32).c_str());
    // keys_for_user may have settled on another name for a new store's first user.
    subscriptions_.set_user_name(name);
    login(settings);
    // When run locally, the agent comes only from pin_agent and never from a REGISTER.
    if (!run_locally_) agent_ = sender;
    send_local_response(packet.headers(), *sip_socket_, sender, 200, "OK", std::rand());
}

// Builds the peer side once. Later registrations find connections_ set and change nothing here,
// even under another name.
void communicator::login(settings_file_interface& settings)
{
    if (connections_) return;
    auto keys = settings.lookup_keys(subscriptions_.user_name());
    if (!keys) {
        log_error("No keys available for currently logged-in user.\n");
        return;
    }
    // user_keys_ must be set before load_contact_file, which derives the contact file path from
    // the public key.
    user_keys_ = std::move(keys);
    connections_ = std::make_unique<connection_manager>(peer_turn_socket_.get(), user_keys_->public_key.data(),
                                                        user_keys_->secret_key.data(), relays_.get());
    // Handlers run in the order pushed: on_packet sees each peer packet before the tunnels do.
    connections_->handlers.push_back([this](const boost::system::error_code& error, const char* data, int length,
                                            unsigned id, const public_key_t& peer, const chat_endpoint& route) {
        on_packet(error, data, length, id, peer, route);
    });
    tunnels_ = tunnel_clock_ ? std::make_unique<rtp_tunnel_manager>(io_service_, *connections_, *tunnel_clock_)
                             : std::make_unique<rtp_tunnel_manager>(io_service_, *connections_);
    tunnels_->set_own_relay_routes([this] {
        // Relay-only mode offers the active relays. Otherwise an endpoint with no flags tells the
        // tunnels there is no route of their own.
        if (relay_only_) return active_relays();
        chat_endpoint none;
        none.flags = 0;
        return none;
    });
    connections_->handlers.push_back([this](const boost::system::error_code& error, const char* data, int length,
                                            unsigned id, const public_key_t& peer, const chat_endpoint& route) {
        // tunnels_ is read when a packet arrives; it was set just above, before this handler can
        // run.
        tunnels_->on_tunnel_packet(error, data, length, id, peer, route);
    });
    tunnels_->set_agent_hangup([this](const local_call_dialog& dialog) { hang_up_agent_call(dialog); });
    tunnels_->set_agent_request(
        [this](const std::string& request, const public_key_t& peer) { deliver_in_peer_name(request, peer); });
    // The tick starts fast only when nothing is pending.
    connection_tick_fast_ = !connections_->has_pending();
    arm_connection_tick();
    connections_->filter = [this](const chat_endpoint& candidate, unsigned char purpose) {
        return accept_endpoint(candidate, purpose);
    };
    connections_->is_contact = [this](const public_key_t& key) {
        return subscriptions_.find_key(key.data()) != nullptr;
    };
    // The subscriptions send ONLINE and OFFLINE through it (an unsubscribe, Expires 0).
    subscriptions_.set_connections(connections_.get());
    // Loaded last, once the connections are in place for the subscriptions to use.
    load_contact_file();
}

// Ends a call at the agent by sending it a BYE built from the dialog. Nothing is sent when no
// agent is named or the text does not fit the buffer.
void communicator::hang_up_agent_call(const local_call_dialog& dialog)
{
    if (!agent_) {
        log_info("the BYE for call [%s] is not sent: no agent is named", dialog.call_id.c_str());
        return;
    }
    char text[sip_text_buffer_size];
    const int length = write_local_bye(dialog, static_cast<std::uint16_t>(listening_port()), text, sizeof text);
    // A length of zero or less means the BYE did not fit the buffer.
    if (length <= 0) {
        log_error("the BYE for call [%s] does not fit; not sent", dialog.call_id.c_str());
        return;
    }
    boost::system::error_code error;
    sip_sender_->send(*agent_, text, length, error);
    if (error) log_error("cannot end call [%s] at the agent: (%d) %s", dialog.call_id.c_str(), error.value(),
                         error.message().c_str());
}

// Rebuilds contacts from the contact file plus its journal. It then decides whether the file must
// be kept aside and whether the journal must wait for a whole save, and records the sizes used by
// later saves.
void communicator::load_contact_file()
{
    const std::string path = contact_file_path(user_keys_->public_key);
    const std::string journal_path = contact_journal_path(path);
    const contact_file_stamp stamp = contact_file_stamp_of(path);
    bool keep_aside = false;
    BencodedDict from_file;
    BencodedDict journal_only;
    // Switched to an empty dictionary when the file cannot be used, so the journal replays onto
    // nothing stale.
    BencodedDict* root = &from_file;
    try {
        read_contact_file(path, from_file);
        if (from_file.type != BencEntity::kDict) throw file_damaged_error("contact file is not a dictionary");
    } catch (const boost::system::system_error& e) {
        log_error("failed to load contact list: %s", e.what());
        // A missing file (ENOENT) is normal for a new user and is not kept aside; any other read
        // error is.
        keep_aside = e.code().value() != ENOENT;
        root = &journal_only;
    } catch (const std::exception& e) {
        log_error("failed to load contact list: %s", e.what());
        keep_aside = true;
        root = &journal_only;
    }
    // The messages stored after the file was last written whole.
    contact_journal_replay replay;
    bool journal_failed = false;
    try {
        // Replays the records onto the chosen root. The stamp lets the journal tell whether it
        // follows this file.
        replay = replay_contact_journal(journal_path, stamp, *root);
        if (replay.records > 0) log_info("%zu offline messages taken from the contact journal", replay.messages);
        if (replay.unreadable) {
            log_error("contact journal damaged after %zu records; the rest is kept aside", replay.records);
            // The damaged journal is preserved aside; the records read before the damage are kept.
            preserve_bad_settings_file(journal_path);
        } else if (replay.bad_length > 0) {
            log_info("contact journal ends in a cut write of %llu bytes",
                     static_cast<unsigned long long>(replay.bad_length));
        }
    } catch (const std::exception& e) {
        log_error("failed to read the contact journal: %s", e.what());
        journal_failed = true;
    }
    try {
        // A failure here leaves the contacts as far as they loaded, and the rest still runs.
        subscriptions_.load_contacts(*root, user_keys_->secret_key);
    } catch (const std::exception& e) {
        log_error("failed to load contact list: %s", e.what());
    }
    // The next save would replace the messages it may still hold.
    if (keep_aside && !set_aside_bad_file(path)) contact_file_blocked_ = true;
    // Until the file is written whole the journal must stay as it is: it may hold what only
    // memory holds besides, or follow a file that is no longer there.
    journal_needs_whole_save_ = keep_aside || journal_failed;
    // The journal continues after its last good record, so a cut write at its end is overwritten.
    journal_ = std::make_shared<contact_journal>(journal_path, stamp, replay.good_length, journal_needs_whole_save_);
    journal_bytes_ = replay.good_length;
    boost::system::error_code ignored;
    const auto file_size = boost::filesystem::file_size(path, ignored);
    // A missing or unreadable file counts as zero bytes.
    contact_file_bytes_ = ignored ? 0 : static_cast<std::uint64_t>(file_size);
}

// Answers a stored message only after the contacts are saved: 202 when written, 480 when only held
// in memory.
void communicator::accept_once_saved(sip::packet& packet, const udp_endpoint& sender)
{
    // The request borrows the socket's buffer, which the next datagram overwrites: keep its own bytes.
    auto request = std::make_shared<sip::packet>(packet.data(), packet.size(), true);
    save_contacts_for_answer([this, request, sender](bool saved) {
        // The socket may be gone, or the agent renamed, by the time the save ends; then no answer
        // is sent.
        if (!sip_socket_ || !may_reach_agent(sender)) return;
        try {
            if (saved) {
                send_local_response(request->headers(), *sip_socket_, sender, 202, "ACCEPTED", 0);
            } else {
                // Kept in memory only: the agent must not count it as stored.
                send_error_to_local_agent(*request, *sip_socket_, sender, 480, "Temporarily Unavailable",
                                          "*FAILED TO DELIVER MESSAGE*", contact_lookup());
            }
        } catch (const std::exception& e) {
            log_error("error answering a stored message: %s", e.what());
        }
    });
}

// Queues an answer. While a save is running, new waiters wait for the next save, so each answer
// follows a write that began after its message was stored.
void communicator::save_contacts_for_answer(std::function<void(bool saved)> done)
{
    answer_waiters_.push_back(std::move(done));
    if (!answer_save_running_) run_answer_save();
}

// Takes every queued waiter into one save. When it ends, all of them get the same result, and a
// further save starts if more waited meanwhile.
void communicator::run_answer_save()
{
    answer_save_running_ = true;
    auto waiters = std::move(answer_waiters_);
    // A moved-from vector is in an unspecified state; clearing it makes the queue surely empty.
    answer_waiters_.clear();
    auto answer = [this, waiters = std::move(waiters)](bool saved) {
        for (const auto& waiter : waiters) waiter(saved);
        answer_save_running_ = false;
        if (!answer_waiters_.empty()) run_answer_save();
    };
    if (!subscriptions_.has_unwritten_messages() && subscriptions_.has_messages_being_written()) {
        // A timed save holds the messages: answer once the writes before this one ended
        // (the worker runs them in order), or write again what they failed to.
        worker_io_service_.post([this, answer = std::move(answer)]() mutable {
            io_service_.post([this, answer = std::move(answer)]() mutable {
                save_contacts(std::move(answer), contact_save::answer);
            });
        });
        return;
    }
    save_contacts(std::move(answer), contact_save::answer);
}

// Tells the agent a contact's presence. When the contact is online, the contact is counted in
// stats, the agent gets "open", and messages waiting for that contact are sent once connections
// exist; otherwise the agent gets "closed".
void communicator::notify_presence(subscription& sub)
{
    if (sub.online()) {
        contact_stats_add(sub.contact_key.data());
        make_presence_notify(*sip_sender_, sub.dialog(), "open");
        if (connections_) subscriptions_.send_undelivered(sub, connections_.get(), this);
    } else {
        make_presence_notify(*sip_sender_, sub.dialog(), "closed");
    }
}

// An unregistered core sends no answer, and non-presence events get a bare 200. A subscription to
// the user's own name is kept in self_subscription_. Any other target must be 64 hex characters
// naming a 32-byte key, and is stored in the subscriptions and notified at once.
void communicator::handle_subscribe(sip::packet& packet, const udp_endpoint& sender)
{
    const std::string& user = subscriptions_.user_name();
    if (user.empty()) {
        log_error("not registered!");
        return;
    }
    const std::string target = sip_user_of(packet.uri());
    const bool self = target == user;
    if (!contains(packet.header("event"), "presence") && !contains(packet.header("allow-events"), "presence")) {
        send_local_response(packet.headers(), *sip_socket_, sender, 200, "OK", std::rand());
        log_info("don't know what to do with this subscription");
        return;
    }

    const std::string from = packet.header("from");
    const std::string to = packet.header("to");
    const std::string call_id = packet.header("call-id");
    const int etag = std::rand();
    const auto [expires, expiry] = subscribe_expiry(packet.header("expires"), steady_now());

    std::optional<std::string> contact;
    // An invalid target gets a 200 and, unless it unsubscribes, one "closed" NOTIFY on a dialog
    // that is not stored.
    if (!self) {
        contact = hex_decode(target);
        if (!contact || contact->size() != 32) {
            log_info("subscribe to unknown user, [invalid key]: %s (len=%d expected 64)", packet.uri().c_str(),
                     static_cast<int>(packet.uri().size()));
            send_local_response(packet.headers(), *sip_socket_, sender, 200, "OK", etag);
            const std::string decoded = contact ? hex_encode(*contact) : std::string();
            if (expires != 0) {
                subscription temporary;
                temporary.call_id = call_id;
                temporary.expiry = expiry;
                temporary.agent_endpoint = sender;
                temporary.from = from;
                temporary.to = to;
                temporary.etag = etag;
                make_presence_notify(*sip_sender_, temporary.dialog(), "closed");
                log_info("unknown subscription: %s", decoded.c_str());
            } else {
                log_info("removing unknown subscription: %s", decoded.c_str());
            }
            return;
        }
    }

    std::string from_user = sip_user_of(from);
    settings_file settings;
    // With no keys for the From user, the agent gets a 404.
    const auto keys = settings.keys_for_user(from_user, true);
    if (!keys) {
        log_error("could not find any keys for user. %s\n", from_user.c_str());
        send_local_response(packet.headers(), *sip_socket_, sender, 404, "No such user", etag);
        return;
    }
    const std::string device_uuid = settings.get_string(string_setting::device_uuid);

    subscription fresh;
    // A self subscription is written in place; any other is built in fresh and moved into the
    // store.
    subscription& record = self ? self_subscription_ : fresh;
    record.user_key = keys->public_key;
    record.call_id = call_id;
    record.expiry = expiry;
    record.agent_endpoint = sender;
    record.cseq = 1;
    if (self) {
        // The self record has an empty contact key and device id 0.
        record.contact_key = public_key_t();
        record.device_id = 0;
    } else {
        record.contact_key = public_key_t::from_bytes(std::string_view(*contact));
        record.notify = [this](subscription& sub) { notify_presence(sub); };
        record.device_id = device_id_for(device_uuid, record.contact_key);
        record.store_id = subscriptions_.store().subscription_id(record.contact_key);
    }
    record.from = from;
    record.to = to;
    record.etag = etag;

    if (self) {
        // Expires 0 clears the self subscription; otherwise the agent is told at once that the
        // user is open.
        if (expires == 0)
            self_subscription_.reset();
        else
            make_presence_notify(*sip_sender_, self_subscription_.dialog(), "open");
        send_local_response(packet.headers(), *sip_socket_, sender, 200, "OK", 0);
        return;
    }
    log_error("adding user: %s", packet.uri().c_str());
    // The store may already hold this contact, so the answer and the notify use the returned
    // record and its etag.
    subscription& stored = subscriptions_.subscribe(dht_, this, std::move(fresh));
    send_local_response(packet.headers(), *sip_socket_, sender, 200, "OK", stored.etag);
    if (stored.notify) stored.notify(stored);
}

// Always answers 200. With a self subscription, the 200 carries its etag and the agent is then
// told the current connectivity; only OFFLINE and ONLINE send a NOTIFY.
void communicator::handle_publish(sip::packet& packet, const udp_endpoint& sender)
{
    const bool subscribed = !self_subscription_.call_id.empty();
    send_local_response(packet.headers(), *sip_socket_, sender, 200, "OK",
                        subscribed ? self_subscription_.etag : std::rand());
    if (!subscribed) return;
    if (connectivity_ == libcommunicator::OFFLINE) notify_self("closed");
    if (connectivity_ == libcommunicator::ONLINE) notify_self("open");
}

void communicator::notify_self(const char* status)
{
    if (self_subscription_.call_id.empty()) return;
    make_presence_notify(*sip_sender_, self_subscription_.dialog(), status);
}

// Maps raw contact key bytes to that contact's dialog. It throws out_of_range for a key with no
// subscription, so error replies can address the contact's dialog.
sip_dialog_lookup communicator::contact_lookup()
{
    return [this](const std::string& contact_key) -> sip_dialog {
        subscription* found = subscriptions_.find_bytes(contact_key);
        if (!found) throw std::out_of_range("user_not_found");
        return found->dialog();
    };
}

void communicator::forward_local_request(sip::packet& packet, const udp_endpoint& sender)
{
    try {
        char timestamp[16];
        set_timestamp_header(packet, timestamp, sizeof timestamp);
        // Result codes: -2 gives a 404, -1 gives a 480, 0 ends here, and 2 waits for a save; any
        // other value falls through to the announce check.
        const int result = subscriptions_.forward_outgoing(packet, connections_.get(), this);
        switch (result) {
        case -2:
            send_error_to_local_agent(packet, *sip_socket_, sender, 404, "Not Found", "*FAILED TO DELIVER MESSAGE*",
                                      contact_lookup());
            break;
        case -1:
            send_error_to_local_agent(packet, *sip_socket_, sender, 480, "Temporarily Unavailable",
                                      "*FAILED TO DELIVER MESSAGE*", contact_lookup());
            break;
        case 0:
            return;
        case 2:
            accept_once_saved(packet, sender);
            return;
        default:
            break;
        }
        // Only a To user that decodes to a 32-byte key is considered for a new announcement.
        const auto key = hex_decode(sip_user_of(packet.header("to")));
        if (!key || key->size() != 32) return;
        subscription& contact = subscriptions_.find(public_key_t::from_bytes(std::string_view(*key)));
        const record_time age = steady_now() - contact.last_announce;
        // For example, a contact announced 90 s ago is left alone, while one never announced or
        // announced 150 s ago is announced again.
        if (contact.last_announce == time_never ||
            age >= std::chrono::duration_cast<std::chrono::nanoseconds>(reannounce_age).count())
            subscriptions_.announce(dht_, this, contact, nullptr, 0);
    } catch (const std::exception& e) {
        log_error("error forwarding SIP packet: %s:%d [%s]", address_text(sender).c_str(), sender.port(), e.what());
    }
}
