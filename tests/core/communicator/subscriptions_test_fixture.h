/*
 * Fakes and helpers for the subscriptions tests. core bundles one user's subscriptions with a
 * store file named after the user in the given directory, a clock the test sets, and a key lookup
 * that answers only for the core's own name. fake_connections records sends, connects, reconnects
 * and closes in memory and can hold a callback until handshakes end. agent_request and
 * agent_response build SIP text as the local agent writes it, and header_of and method_of parse
 * sent bytes back. While a log_capture lives, it collects log lines for the tests to search.
 */
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/communicator/read_messages.h"
#include "core/communicator/sip_packet.h"
#include "core/communicator/subscriptions.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/platform/key_store.h"
#include "core/platform/memory_key_store.h"
#include "core/settings/settings_key.h"
#include "core/transport/connection_manager_interface.h"
#include "core/transport/socket_wrapper.h"
#include "support/temp_dir.h"

namespace subs_test {

// Test times are multiples of this, e.g. 3600 * second for the hour-long expiry of
// core::subscribe.
constexpr record_time second = 1000000000LL;

// Connections as the routers see them: every send is recorded, nothing leaves the process.
class fake_connections final : public connection_manager_interface {
public:
    struct sent {
        unsigned id;
        std::string bytes;
    };

    const std::uint8_t* public_key() override { return nullptr; }
    const std::uint8_t* secret_key() override { return nullptr; }
    // Id 0 counts as no connection and is refused, as is every send while refuse is set. Otherwise
    // the payload is copied and recorded.
    bool send(unsigned id, const void* data, std::size_t length, const public_key_t&) override
    {
        if (refuse || id == 0) return false;
        sends.push_back({id, std::string(static_cast<const char*>(data), length)});
        return true;
    }
    // Hands out ids from next_id upward and keeps the routes, so endpoint() can report them later.
    unsigned connect(const chat_endpoint& peer_routes, const public_key_t&, unsigned char, const chat_endpoint&) override
    {
        const unsigned id = next_id++;
        routes[id] = peer_routes;
        connects.push_back(id);
        return id;
    }
    unsigned reconnect(unsigned, const chat_endpoint& new_routes) override
    {
        const unsigned id = next_id++;
        routes[id] = new_routes;
        reconnects.push_back(id);
        return id;
    }
    void close(unsigned id) override { closed.push_back(id); }
    chat_endpoint endpoint(unsigned id) override { return routes.count(id) ? routes[id] : chat_endpoint(); }
    // Every id counts as established while all_established is true. Otherwise only ids present in
    // established count, whatever bool is stored for them.
    bool is_established(unsigned id) override { return established.count(id) != 0 || all_established; }
    std::int64_t age(unsigned, std::int64_t) override { return connection_age; }
    bool should_replace(unsigned, unsigned) override { return replace; }
    // Ids without a queue entry yield null, so only ids a test filled have queued payloads.
    std::list<std::string>* queued_payloads(unsigned id) override { return queued.count(id) ? &queued[id] : nullptr; }
    // Runs the callback at once when no handshakes are pending. Otherwise it keeps only the latest
    // callback for the test to invoke through on_no_pending.
    void when_no_pending(std::function<void()> callback) override
    {
        if (handshakes == 0)
            callback();
        else
            on_no_pending = std::move(callback);
    }

    // Sends since the last call.
    std::vector<sent> take()
    {
        // Swapping empties sends, so each call returns only what was sent since the previous call.
        std::vector<sent> out;
        out.swap(sends);
        return out;
    }

    std::vector<sent> sends;
    std::vector<unsigned> connects;
    std::vector<unsigned> reconnects;
    std::vector<unsigned> closed;
    std::map<unsigned, chat_endpoint> routes;
    std::map<unsigned, bool> established;
    std::map<unsigned, std::list<std::string>> queued;
    bool all_established = true;
    bool refuse = false;
    // What should_replace answers.
    bool replace = false;
    std::int64_t connection_age = 0;
    // Starting at 100 keeps generated ids apart from ids tests set by hand, such as 55.
    unsigned next_id = 100;
    // Handshakes in progress, and what waits for them to end.
    int handshakes = 0;
    std::function<void()> on_no_pending;
};

// The loopback SIP socket towards the local agent.
class fake_agent_socket final : public socket_interface {
public:
    // Always succeeds, recording each payload and its destination in the same order.
    void send(const boost::asio::ip::udp::endpoint& destination, const void* data, int length,
              boost::system::error_code& error) override
    {
        error = {};
        delivered.push_back(std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)));
        destinations.push_back(destination);
    }
    std::uint16_t local_port() override { return 7013; }

    std::vector<std::string> delivered;
    std::vector<boost::asio::ip::udp::endpoint> destinations;
};

struct key_pair {
    public_key_t public_key;
    secret_key_t secret_key;
    // Each instance makes a fresh random box key pair; hex() of the 32 public key bytes serves as
    // the SIP user part.
    key_pair() { crypto_box_keypair(public_key.data(), secret_key.data()); }
    std::string hex() const { return hex_encode(public_key.data(), 32); }
};

// One core's subscriptions with its own message store, keys, clock and fakes.
struct core {
    // The store file is named after the core, so two cores in one directory use separate files.
    // The clock hook reads the clock member, so a test moves time by adding to clock.
    core(const std::string& directory, const std::string& name, const key_pair& me)
        : user(name), keys(me), subs(std::make_unique<read_messages>(directory + "/" + name + ".sqlite3"))
    {
        subs.set_user_name(name);
        subs.set_clock([this] { return clock; });
        subs.set_key_lookup([this](const std::string& asked) -> std::optional<user_key_pair> {
            if (asked != user) return std::nullopt;
            return user_key_pair{keys.secret_key, keys.public_key};
        });
        subs.set_connections(&connections);
    }

    // A SUBSCRIBE of the local agent for the contact, as the loopback SIP entry builds it.
    subscription& subscribe(const key_pair& contact, const std::string& call_id = "sub-1",
                            std::uint32_t device_id = 0x5a5a)
    {
        subscription incoming;
        incoming.user_key = keys.public_key;
        incoming.contact_key = contact.public_key;
        incoming.call_id = call_id;
        incoming.expiry = clock + 3600 * second;
        incoming.agent_endpoint = {boost::asio::ip::address_v4::loopback(), 5060};
        incoming.from = "<sip:" + user + "@127.0.0.1>;tag=abc";
        incoming.to = "<sip:" + contact.hex() + "@127.0.0.1>";
        incoming.etag = 77;
        incoming.device_id = device_id;
        incoming.store_id = subs.store().subscription_id(contact.public_key);
        // Each notify appends whether the subscription is online, for tests that check what the
        // agent was told.
        incoming.notify = [this](subscription& sub) { notifications.push_back(sub.online()); };
        return subs.subscribe(nullptr, nullptr, incoming);
    }

    std::string user;
    key_pair keys;
    record_time clock = 1000 * second;
    subscriptions subs;
    fake_connections connections;
    fake_agent_socket agent;
    std::vector<bool> notifications;
};

// A request of the local agent to the contact.
inline std::string agent_request(const std::string& method, const std::string& user, const key_pair& contact,
                                 const std::string& call_id, int cseq, const std::string& extra_headers = "",
                                 const std::string& body = "hello")
{
    // The method is uppercased for the request line and the CSeq. The Via branch ends with the
    // call id, and Content-Length is the body's size.
    std::string upper = method;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper + " sip:" + contact.hex() + "@127.0.0.1 SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK" + call_id + "\r\n" + "From: <sip:" + user +
           "@127.0.0.1>;tag=11\r\n" + "To: <sip:" + contact.hex() + "@127.0.0.1>\r\n" + "Call-ID: " + call_id +
           "\r\n" + "CSeq: " + std::to_string(cseq) + " " + upper + "\r\n" + extra_headers +
           "Content-Type: text/plain\r\n" + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The local agent's answer to a request it received (already rewritten for it).
inline std::string agent_response(sip::packet& request, int code = 200)
{
    // The reason phrase is always "OK"; only the code varies. The five dialog headers are copied
    // from the request.
    std::string text = "SIP/2.0 " + std::to_string(code) + " OK\r\n";
    for (const char* name : {"via", "from", "to", "call-id", "cseq"})
        text += std::string(name) + ": " + request.header(name) + "\r\n";
    return text + "Content-Length: 0\r\n\r\n";
}

inline std::string header_of(const std::string& bytes, const char* name)
{
    sip::packet packet(bytes.data(), bytes.size(), false);
    return packet.header(name);
}

inline std::string method_of(const std::string& bytes)
{
    sip::packet packet(bytes.data(), bytes.size(), false);
    return packet.method();
}

// Clears every route and sets only fixed slot 2 to the given port, with flags naming that slot
// alone.
inline chat_endpoint direct_route(unsigned short port = 4000)
{
    chat_endpoint route;
    route.clear();
    route.fixed[2] = {boost::asio::ip::make_address_v4("203.0.113.7"), port};
    route.flags = chat_endpoint::fixed_bit(2);
    return route;
}

// Collects log lines for the checks of what the core reported.
class log_capture {
public:
    // The hook may append lines while contains reads them, so both take the mutex. The destructor
    // removes the hook so no line reaches a destroyed capture.
    log_capture()
    {
        set_log_hook([this](log_level, std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~log_capture() { set_log_hook(nullptr); }
    bool contains(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace subs_test
