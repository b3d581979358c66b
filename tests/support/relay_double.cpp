/*
 * Plays a UDP relay for tests, with one background thread running an asio service. Each datagram
 * is parsed as a bencoded dict. A "ping" gets back its sender's compact address and a per-sender
 * token. A "forward" is sent to the device holding the named token: its trailing payload goes
 * under a header carrying the sender's token. Switches and counters are atomics set and read from
 * the test thread, and the token map is shared under a mutex. The held forward and the timers are
 * touched only on the service thread.
 */
#include "support/relay_double.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "core/bencoding/benc_entity.h"

namespace tavlo::test {

namespace {

// Length in bytes of every token handed out.
constexpr std::size_t token_size = 22;

std::string bencoded_string(const std::string& bytes)
{
    // Example: "abc" becomes "3:abc"; the prefix counts bytes, so binary tokens encode correctly.
    return std::to_string(bytes.size()) + ":" + bytes;
}

std::string compact_address(const boost::asio::ip::udp::endpoint& where)
{
    std::string out;
    if (where.address().is_v4()) {
        const auto bytes = where.address().to_v4().to_bytes();
        out.assign(bytes.begin(), bytes.end());
    } else {
        const auto bytes = where.address().to_v6().to_bytes();
        out.assign(bytes.begin(), bytes.end());
    }
    // Raw address bytes followed by the port in network order. Port 258 appends bytes 1 and 2, so
    // an IPv4 endpoint gives 6 bytes and IPv6 gives 18.
    out.push_back(static_cast<char>(where.port() >> 8));
    out.push_back(static_cast<char>(where.port() & 0xFF));
    return out;
}

}  // namespace

struct relay_double::state {
    boost::asio::io_service service;
    boost::asio::ip::udp::socket socket{service};
    std::array<char, 2048> buffer{};
    // Holds the source of the datagram in buffer while handle runs, because receive() is re-armed
    // only after handle returns.
    endpoint sender;
    std::thread thread;

    std::atomic<bool> drop{false};
    std::atomic<long> delay_ms{0};
    std::atomic<bool> reorder{false};
    std::atomic<bool> wrong_id{false};
    std::atomic<std::size_t> pings{0};
    std::atomic<std::size_t> delivered{0};
    std::atomic<std::size_t> unknown{0};

    mutable std::mutex mutex;
    // Keyed by the device's endpoint; a token is created on a device's first ping or forward.
    std::map<endpoint, std::string> tokens;  // device -> its token
    std::mt19937_64 random{std::random_device{}()};

    // A forward held back while reordering.
    std::optional<std::pair<endpoint, std::string>> held;
    boost::asio::steady_timer held_timer{service};
    // Answers held back by the delay switch.
    std::list<std::unique_ptr<boost::asio::steady_timer>> timers;

    std::string token_for(const endpoint& device)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // operator[] inserts an empty token for an unseen device, and the next line replaces it,
        // so every device looked up ends with a token.
        auto& token = tokens[device];
        if (token.empty()) token = fresh_token();
        return token;
    }

    std::string fresh_token()
    {
        std::string token(token_size, '\0');
        // Each byte takes the low byte of one draw, so tokens may hold any byte value, zero
        // included.
        for (auto& c : token) c = static_cast<char>(random() & 0xFF);
        return token;
    }

    std::optional<endpoint> device_of(const std::string& token)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Linear scan over all devices; after rotate_tokens an old token matches none.
        for (const auto& [device, held_token] : tokens)
            if (held_token == token) return device;
        return std::nullopt;
    }

    void receive()
    {
        socket.async_receive_from(boost::asio::buffer(buffer), sender,
                                  [this](const boost::system::error_code& error, std::size_t length) {
                                      // Abort comes from the service shutting down. Other errors
                                      // are skipped and the receive re-armed, so one bad datagram
                                      // does not end listening.
                                      if (error == boost::asio::error::operation_aborted) return;
                                      if (!error) handle(length);
                                      receive();
                                  });
    }

    void send_later(const endpoint& to, std::string datagram)
    {
        // The delay is read at send time, so a change applies to answers sent after it.
        const long delay = delay_ms.load();
        if (delay <= 0) {
            boost::system::error_code ignored;
            socket.send_to(boost::asio::buffer(datagram), to, 0, ignored);
            return;
        }
        // The list owns each timer until it fires, and the handler removes its own entry after
        // sending. The datagram is captured by value so it outlives this call.
        timers.push_back(std::make_unique<boost::asio::steady_timer>(service, std::chrono::milliseconds(delay)));
        auto* timer = timers.back().get();
        timer->async_wait([this, timer, to, datagram](const boost::system::error_code& error) {
            if (error) return;
            boost::system::error_code ignored;
            socket.send_to(boost::asio::buffer(datagram), to, 0, ignored);
            timers.remove_if([timer](const auto& t) { return t.get() == timer; });
        });
    }

    void handle(std::size_t length)
    {
        if (drop) return;
        BencEntity value;
        const auto* start = reinterpret_cast<const unsigned char*>(buffer.data());
        // parse returns the position just past the dict, or null on failure; anything that is not
        // a whole dict at the front is dropped.
        const unsigned char* end = BencEntity::parse(start, value, start + length);
        if (!end || value.type != BencEntity::kDict) return;
        const auto& dict = static_cast<const BencodedDict&>(value);
        const std::string q = dict.get_std_string("q");
        if (q == "ping") {
            answer_ping(dict);
        } else if (q == "forward") {
            const std::string to_token = dict.get_std_string("token");
            // For a forward, the bytes after the dict are the payload, passed on untouched.
            const auto header = static_cast<std::size_t>(end - start);
            const std::string payload(reinterpret_cast<const char*>(end), length - header);
            deliver(to_token, payload);
        }
    }

    void answer_ping(const BencodedDict& ping)
    {
        ++pings;
        std::string id = ping.get_std_string("t");
        // Flips bits of the first byte only, so the id keeps its length but differs from the one
        // asked; an empty id stays empty.
        if (wrong_id && !id.empty()) id[0] = static_cast<char>(id[0] ^ 0x5A);
        // Keys appear sorted (ip, q, t, token), as bencoded dicts require; a device's first ping
        // creates its token here.
        const std::string reply = "d2:ip" + bencoded_string(compact_address(sender)) + "1:q4:ping1:t" +
                                  bencoded_string(id) + "5:token" + bencoded_string(token_for(sender)) + "e";
        send_later(sender, reply);
    }

    void deliver(const std::string& to_token, const std::string& payload)
    {
        const auto to = device_of(to_token);
        if (!to) {
            ++unknown;
            return;
        }
        // The sender is stamped with its own token, created on the spot if it has never pinged.
        std::string datagram = "d1:q7:forward5:token" + bencoded_string(token_for(sender)) + "e" + payload;
        // Counted when accepted for delivery, before any delay or reordering holds it back.
        ++delivered;
        if (!reorder) {
            send_later(*to, std::move(datagram));
            return;
        }
        // A second forward arrives while one is held: the new one goes out first, then the held
        // one, which gives the swapped order.
        if (held) {
            auto earlier = std::move(*held);
            held.reset();
            // Cancelling ends the pending wait with an error, so its handler returns without
            // sending again.
            held_timer.cancel();
            send_later(*to, std::move(datagram));
            send_later(earlier.first, std::move(earlier.second));
            return;
        }
        held.emplace(*to, std::move(datagram));
        // A lone forward is released by this timer after 500 ms if no second one comes.
        held_timer.expires_from_now(std::chrono::milliseconds(500));
        held_timer.async_wait([this](const boost::system::error_code& error) {
            if (error || !held) return;
            auto earlier = std::move(*held);
            held.reset();
            send_later(earlier.first, std::move(earlier.second));
        });
    }
};

relay_double::relay_double() : state_(std::make_unique<state>())
{
    state_->socket.open(boost::asio::ip::udp::v4());
    state_->socket.bind(endpoint(boost::asio::ip::address_v4::loopback(), 0));
    // The first receive is armed before run starts, so the service has work and does not return at
    // once.
    state_->receive();
    state_->thread = std::thread([s = state_.get()] { s->service.run(); });
}

relay_double::~relay_double()
{
    // Stopping the service ends run on the thread; pending timers and held forwards are dropped
    // unsent.
    state_->service.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

relay_double::endpoint relay_double::address() const
{
    return state_->socket.local_endpoint();
}

void relay_double::set_drop(bool on)
{
    state_->drop = on;
}

void relay_double::set_delay(std::chrono::milliseconds delay)
{
    state_->delay_ms = static_cast<long>(delay.count());
}

void relay_double::set_reorder(bool on)
{
    state_->reorder = on;
}

void relay_double::set_wrong_id(bool on)
{
    state_->wrong_id = on;
}

void relay_double::rotate_tokens()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Every known device gets a fresh token at once; the previous tokens are gone, so forwards
    // naming them count as unknown.
    for (auto& [device, token] : state_->tokens) token = state_->fresh_token();
}

std::string relay_double::token_of(const endpoint& device) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto found = state_->tokens.find(device);
    return found == state_->tokens.end() ? std::string() : found->second;
}

std::size_t relay_double::pings_received() const
{
    return state_->pings;
}

std::size_t relay_double::forwards_delivered() const
{
    return state_->delivered;
}

std::size_t relay_double::forwards_unknown() const
{
    return state_->unknown;
}

}  // namespace tavlo::test
