/*
 * Tests the relay record and relay list in three stages. First comes a capturing socket with
 * scripted random bytes and a fake clock, checking exact bencoded ping and forward datagrams,
 * which replies are accepted, and token, timeout and route handling. Then come real loopback
 * sockets against a relay double. Last, two connection managers whose direct route is lost carry
 * all traffic across relays. Helpers build replies by hand and run each incoming datagram through
 * process_packet in a buffer with a spare byte, returning the result flags and what is left of the
 * buffer.
 */
#include "core/transport/relay_server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/foundation/tracking_counters.h"
#include "core/transport/connection_manager.h"
#include "core/transport/manager_node_traffic.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/udp_socket.h"
#include "support/manager_node.h"
#include "support/relay_double.h"
#include "support/wait.h"
#include "transport_fakes.h"

namespace {

using boost::asio::ip::make_address;
using endpoint = boost::asio::ip::udp::endpoint;
using tavlo::test::exchange;
using tavlo::test::fake_clock;
using tavlo::test::last_data_id;
using tavlo::test::relay_double;

// The address every record under test is built for; replies must come from exactly this host and
// port, so tests use port 12001 or other hosts as foreign sources.
const endpoint server_address(make_address("127.0.0.1"), 12000);
// Two distinct 22-byte tokens, so a change of token is visible when a reply carries the other one.
const std::string token_a(22, 'A');
const std::string token_b(22, 'B');

// For captured sends, to is the destination; receive fills it with the sender instead, which
// receive_through then passes to process_packet as the source.
struct sent_datagram {
    endpoint to;
    std::string bytes;
};

// Keeps what would have gone out.
class capturing_socket final : public socket_interface {
public:
    // Never fails: clears error and stores a copy of the bytes, so tests can compare exact wire
    // forms and counts.
    void send(const endpoint& destination, const void* data, int length, boost::system::error_code& error) override
    {
        error = {};
        sent.push_back({destination, std::string(static_cast<const char*>(data), static_cast<std::size_t>(length))});
    }
    std::uint16_t local_port() override { return 4000; }

    std::vector<sent_datagram> sent;
};

// Hands out the given bytes, then zeros.
class scripted_random final : public random_source {
public:
    explicit scripted_random(std::string bytes) : bytes_(std::move(bytes)) {}
    // Consumes the script in order across calls; each ping draws eight bytes for its id, so
    // le64(7) + le64(8) yields id 7, then id 8, then zero-filled ids.
    void fill(unsigned char* out, std::size_t length) override
    {
        for (std::size_t i = 0; i < length; ++i)
            out[i] = at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_++]) : 0;
    }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

// Eight bytes, least significant first: le64(1) is 0x01 followed by seven zero bytes.
std::string le64(std::uint64_t v)
{
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// Bencoded string: benc("tok") is "3:tok".
std::string benc(const std::string& s)
{
    return std::to_string(s.size()) + ":" + s;
}

// Our address as the relay reports it: 10.0.0.7:8080.
const std::string reported_ip("\x0a\x00\x00\x07\x1f\x90", 6);

// Builds a reply dictionary with ip, q, t and token keys; t carries the id as le64, so
// ping_reply(7, token_a) answers the ping whose id is 7.
std::string ping_reply(std::uint64_t id, const std::string& token, const std::string& ip = reported_ip)
{
    return "d2:ip" + benc(ip) + "1:q4:ping1:t" + benc(le64(id)) + "5:token" + benc(token) + "e";
}

// The forward header dictionary with the payload appended raw after its closing e;
// forward_from("tok", "xyz") is "d1:q7:forward5:token3:tokexyz", the same form
// relay_server::forward sends.
std::string forward_from(const std::string& token, const std::string& payload)
{
    return "d1:q7:forward5:token" + benc(token) + "e" + payload;
}

// Runs a datagram through a record the way the socket entry does: in a buffer with room.
struct offered {
    // Flags returned by process_packet, such as relay_server::handled and new_token, or 0 when the
    // datagram was not claimed.
    int result;
    // The buffer up to the length process_packet left: the unwrapped payload for a claimed
    // forward, empty for a consumed ping reply, the whole datagram when refused.
    std::string left;
};
offered offer(relay_server& relay, const endpoint& source, const std::string& datagram, chat_endpoint& peer)
{
    // One spare byte beyond the datagram, since a claimed forward writes a terminating zero after
    // the payload.
    std::vector<char> buffer(datagram.size() + 1);
    std::memcpy(buffer.data(), datagram.data(), datagram.size());
    std::size_t length = datagram.size();
    const int result = relay.process_packet(source, buffer.data(), length, peer);
    return {result, std::string(buffer.data(), length)};
}

// Everything the core logs while it lives.
class log_capture {
public:
    // The hook may run on other threads, such as a manager node's, so every access to lines_ takes
    // mutex_.
    log_capture()
    {
        set_log_hook([this](log_level, std::string_view message) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(message);
        });
    }
    ~log_capture() { set_log_hook({}); }
    // Returns a copy made under the lock, so callers can iterate while the hook keeps appending.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) const
    {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Random bytes le64(1) make the ping id 1, so the 24-byte datagram is the 15-byte prefix
// d1:q4:ping1:t8:, the eight id bytes and the closing e.
TEST(RelayServer, PingAndForwardGoOutInTheirWireForm)
{
    capturing_socket socket;
    scripted_random random(le64(1));
    relay_server relay(&socket, server_address, &random);

    const auto tx_before = tracking_snapshot();
    EXPECT_TRUE(relay.ping());
    ASSERT_EQ(socket.sent.size(), 1u);
    EXPECT_EQ(socket.sent[0].to, server_address);
    EXPECT_EQ(socket.sent[0].bytes, std::string("d1:q4:ping1:t8:\x01\0\0\0\0\0\0\0e", 24));
    const auto tx_after = tracking_snapshot();
    // Both counters grow by the datagram length plus a fixed 28 per send.
    EXPECT_EQ(tx_after[RelTx] - tx_before[RelTx], 24 + 28);
    EXPECT_EQ(tx_after[BytesTx] - tx_before[BytesTx], 24 + 28);

    // An unanswered ping keeps its id.
    relay.ping();
    ASSERT_EQ(socket.sent.size(), 2u);
    EXPECT_EQ(socket.sent[1].bytes, socket.sent[0].bytes);

    EXPECT_TRUE(relay.forward("xyz", 3, "tok"));
    ASSERT_EQ(socket.sent.size(), 3u);
    EXPECT_EQ(socket.sent[2].bytes, "d1:q7:forward5:token3:tokexyz");
    // 26 bytes of header plus the 3-byte payload.
    EXPECT_EQ(socket.sent[2].bytes.size(), 29u);

    // An empty token and an oversized one are refused before anything is sent, so the count stays
    // at three.
    EXPECT_FALSE(relay.forward("xyz", 3, ""));
    EXPECT_FALSE(relay.forward("xyz", 3, std::string(2000, 't')));
    EXPECT_EQ(socket.sent.size(), 3u);
}

// A suspended record sends neither pings nor forwards; promotion to gateway resumes sending, as
// the single ping after it shows.
TEST(RelayServer, SuspendedRecordBuildsButDoesNotSend)
{
    capturing_socket socket;
    relay_server relay(&socket, server_address);
    relay.suspend();
    relay.ping();
    relay.forward("x", 1, token_a);
    EXPECT_TRUE(socket.sent.empty());
    relay.promote_to_gateway();
    relay.ping();
    EXPECT_EQ(socket.sent.size(), 1u);
}

TEST(RelayServer, PingRepliesAreCheckedBeforeTheyCount)
{
    capturing_socket socket;
    scripted_random random(le64(7) + le64(8));
    relay_server relay(&socket, server_address, &random);
    chat_endpoint peer;
    relay.ping();

    const endpoint other_port(server_address.address(), 12001);
    struct row {
        const char* name;
        endpoint source;
        std::string datagram;
    };
    // Each row fails a different check; none may return a flag or set the token, and none may
    // clear the outstanding id 7, since the accepted reply below still uses it.
    const row refused[] = {
        {"another port of the server's host", other_port, ping_reply(7, token_a)},
        {"wrong transaction id", server_address, ping_reply(8, token_a)},
        {"no token", server_address, "d2:ip" + benc(reported_ip) + "1:q4:ping1:t8:" + le64(7) + "e"},
        {"empty token", server_address, ping_reply(7, "")},
        {"unknown query", server_address, "d1:q4:pong1:t8:" + le64(7) + "5:token" + benc(token_a) + "e"},
        {"not a dictionary", server_address, "l4:pinge"},
        {"cut short", server_address, ping_reply(7, token_a).substr(0, 30)},
    };
    for (const auto& r : refused) {
        const auto got = offer(relay, r.source, r.datagram, peer);
        EXPECT_EQ(got.result, 0) << r.name;
        EXPECT_TRUE(relay.token().empty()) << r.name;
    }

    // The whole reply is consumed, the ip field sets own_address, and ping_id drops to 0, so
    // nothing is outstanding and a repeat is refused.
    const auto accepted = offer(relay, server_address, ping_reply(7, token_a), peer);
    EXPECT_EQ(accepted.result, relay_server::handled);
    EXPECT_TRUE(accepted.left.empty());
    EXPECT_EQ(relay.token(), token_a);
    EXPECT_EQ(relay.own_address(), endpoint(make_address("10.0.0.7"), 8080));
    EXPECT_EQ(relay.ping_id(), 0u);

    // The same reply again is a duplicate.
    EXPECT_EQ(offer(relay, server_address, ping_reply(7, token_a), peer).result, 0);

    // After a new ping with a fresh id, a reply to the old one is refused.
    relay.ping();
    // The second eight scripted bytes give id 8; a reply still carrying 7 no longer matches and
    // leaves token_a in place.
    EXPECT_EQ(relay.ping_id(), 8u);
    EXPECT_EQ(offer(relay, server_address, ping_reply(7, token_b), peer).result, 0);
    EXPECT_EQ(relay.token(), token_a);

    const std::string ipv6(std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01\x30\x39");
    // An 18-byte ip field is read as an IPv6 address with its port, and the matching reply
    // replaces the token.
    EXPECT_EQ(offer(relay, server_address, ping_reply(8, token_b, ipv6), peer).result, relay_server::handled);
    EXPECT_EQ(relay.own_address(), endpoint(make_address("2001:db8::1"), 12345));
    EXPECT_EQ(relay.token(), token_b);
}

// As a plain record the first reply brings no new_token flag; after promotion the token is
// cleared, so the gateway flags each reply whose token differs from the one it holds: empty to A,
// A to A unflagged, A to B.
TEST(RelayServer, OnlyTheGatewayReportsANewToken)
{
    capturing_socket socket;
    scripted_random random(le64(1) + le64(2) + le64(3) + le64(4));
    relay_server relay(&socket, server_address, &random);
    chat_endpoint peer;

    relay.ping();
    EXPECT_EQ(offer(relay, server_address, ping_reply(1, token_a), peer).result, relay_server::handled);

    relay.promote_to_gateway();
    EXPECT_EQ(relay.state(), relay_server::state_gateway);
    EXPECT_TRUE(relay.token().empty());
    struct step {
        std::uint64_t id;
        const std::string& token;
        int expected;
    };
    const step steps[] = {
        {2, token_a, relay_server::handled | relay_server::new_token},
        {3, token_a, relay_server::handled},
        {4, token_b, relay_server::handled | relay_server::new_token},
    };
    for (const auto& s : steps) {
        relay.ping();
        EXPECT_EQ(offer(relay, server_address, ping_reply(s.id, s.token), peer).result, s.expected) << s.id;
        EXPECT_EQ(relay.state(), relay_server::state_gateway);
    }
}

// With scripted id 5 and a fake clock: a 5-second ping deadline, one resend of the same datagram,
// then failure after a further 5 seconds.
TEST(RelayServer, TwoLostPingsGiveTheServerUpUntilItAnswersAgain)
{
    capturing_socket socket;
    fake_clock clock;
    scripted_random random(le64(5));
    relay_server relay(&socket, server_address, &random, &clock);
    chat_endpoint peer;

    EXPECT_TRUE(relay.check_ping_timeout());  // nothing outstanding
    relay.ping();
    clock.advance_seconds(4.9);
    EXPECT_TRUE(relay.check_ping_timeout());
    EXPECT_EQ(socket.sent.size(), 1u);

    clock.advance_seconds(0.1);
    // At exactly 5 seconds the first timeout resends the identical ping and keeps the record
    // answering.
    EXPECT_TRUE(relay.check_ping_timeout());
    ASSERT_EQ(socket.sent.size(), 2u);
    EXPECT_EQ(socket.sent[1].bytes, socket.sent[0].bytes);
    EXPECT_EQ(relay.state(), relay_server::state_answering);

    clock.advance_seconds(5);
    // The second lapse returns false, marks the record failed and sends nothing more.
    EXPECT_FALSE(relay.check_ping_timeout());
    EXPECT_EQ(relay.state(), relay_server::state_failed);
    EXPECT_EQ(socket.sent.size(), 2u);
    EXPECT_TRUE(relay.check_ping_timeout());  // given up: no deadline left

    // A late reply to the same id 5 still counts and brings the record back to answering.
    EXPECT_EQ(offer(relay, server_address, ping_reply(5, token_a), peer).result, relay_server::handled);
    EXPECT_EQ(relay.state(), relay_server::state_answering);
}

TEST(RelayServer, ForwardFromOurServerUnwrapsThePayloadAndAddsTheRoute)
{
    capturing_socket socket;
    fake_clock clock;
    relay_server relay(&socket, server_address, nullptr, &clock);
    relay.set_background_counting(true);

    chat_endpoint peer;
    peer.flags = 0;
    const std::string payload = "VMCH\0payload";
    // Prefilled with '#' so the zero after the payload is proven to be written by process_packet,
    // not left over.
    std::vector<char> buffer(200, '#');
    const std::string datagram = forward_from(token_b, payload);
    std::memcpy(buffer.data(), datagram.data(), datagram.size());
    std::size_t length = datagram.size();

    // Claimed forward: the header is removed and the payload moved to the buffer's start, length
    // shrinks to the payload size, and the peer gains one relay entry of server address and token.
    EXPECT_EQ(relay.process_packet(server_address, buffer.data(), length, peer), relay_server::handled);
    EXPECT_EQ(std::string(buffer.data(), length), payload);
    EXPECT_EQ(buffer[length], '\0');
    ASSERT_EQ(chat_endpoint::relay_entry_count(peer.relays), 1);
    EXPECT_EQ(peer.relays.endpoints[0], server_address);
    EXPECT_EQ(peer.relays.tokens[0], token_b);
    // flags goes from 0 to relay_bit(0), the bit of the entry in slot 0.
    EXPECT_EQ(peer.flags, chat_endpoint::relay_bit(0));
    // With background counting on, the forward counts once; turning it off resets the count to 0.
    EXPECT_EQ(relay.background_count(), 1);
    relay.set_background_counting(false);
    EXPECT_EQ(relay.background_count(), 0);
}

TEST(RelayServer, ForwardsFromAnyOtherSourceAreNotOurs)
{
    capturing_socket socket;
    relay_server relay(&socket, server_address);
    chat_endpoint peer;
    const std::string datagram = forward_from(token_b, "payload");
    // Same host on another port, another host on the same port, and the IPv6 loopback: none
    // matches the record's address exactly, so the buffer stays intact and no route is added.
    const endpoint others[] = {endpoint(make_address("127.0.0.1"), 12001), endpoint(make_address("127.0.0.2"), 12000),
                               endpoint(make_address("::1"), 12000)};
    for (const endpoint& source : others) {
        const auto got = offer(relay, source, datagram, peer);
        EXPECT_EQ(got.result, 0) << source;
        EXPECT_EQ(got.left, datagram) << source;
        EXPECT_TRUE(chat_endpoint::has_no_relay_entries(peer.relays)) << source;
    }
}

TEST(RelayServer, TokensNeverReachTheLog)
{
    log_capture log;
    capturing_socket socket;
    scripted_random random(le64(9));
    relay_server relay(&socket, server_address, &random);
    relay.promote_to_gateway();
    chat_endpoint peer;
    // 22 characters like the other test tokens; every captured line is checked for its raw form
    // and its hex encoding, including the token and forward messages.
    const std::string secret_token = "0123456789abcdefghijkl";

    relay.ping();
    ASSERT_EQ(offer(relay, server_address, ping_reply(9, secret_token), peer).result,
              relay_server::handled | relay_server::new_token);
    relay.forward("x", 1, secret_token);
    offer(relay, server_address, forward_from(secret_token, "x"), peer);

    EXPECT_TRUE(log.contains("Token received from the relay server"));
    EXPECT_TRUE(log.contains("Data is being sent through the relay server"));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(secret_token), std::string::npos) << line;
        EXPECT_EQ(line.find(hex_encode(secret_token)), std::string::npos) << line;
    }
}

TEST(RelayList, FindsRecordsByAddressAndLetsOnlyLearnedOnesGo)
{
    capturing_socket socket;
    scripted_random random(le64(1) + le64(2));
    relay_list relays(&socket, &random);
    const endpoint second(make_address("127.0.0.1"), 12002);

    // add returns the existing record for an address already in the list, so the second add yields
    // the same object.
    relay_server& first = relays.add(server_address);
    EXPECT_EQ(&relays.add(server_address), &first);
    relays.add_relay(second);
    ASSERT_EQ(relays.records().size(), 2u);

    // Forwards go through the record of that address only.
    EXPECT_FALSE(relays.forward(endpoint(make_address("127.0.0.1"), 9), "x", 1, token_a));
    // Port 9 has no record, so nothing was sent; only the forward through second reached the
    // socket.
    EXPECT_TRUE(relays.forward(second, "x", 1, token_a));
    ASSERT_EQ(socket.sent.size(), 1u);
    EXPECT_EQ(socket.sent[0].to, second);

    // Routes are where we hold a token, in list order.
    chat_endpoint peer;
    // first gets id 1 and second id 2 from the scripted bytes, so the reply with id 2 below
    // matches only the record of second.
    first.promote_to_gateway();
    first.ping();
    relays.find(second)->ping();
    EXPECT_TRUE(relays.own_routes().empty());
    std::string reply = ping_reply(2, token_b);
    std::vector<char> buffer(reply.begin(), reply.end());
    buffer.push_back(0);
    std::size_t length = reply.size();
    relay_server* claimed = nullptr;
    // The list hands the datagram to the record of its source address and reports that record
    // through claimed.
    EXPECT_EQ(relays.process_packet(second, buffer.data(), length, peer, &claimed), relay_server::handled);
    EXPECT_EQ(claimed, relays.find(second));
    EXPECT_FALSE(relays.has_token(server_address));
    EXPECT_TRUE(relays.has_token(second));
    const auto routes = relays.own_routes();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].first, second);
    EXPECT_EQ(routes[0].second, token_b);

    // Only relays learned from peers go again, and not while one is the gateway.
    const endpoint third(make_address("127.0.0.1"), 12003);
    relays.add(third);
    relays.add_relay(third);  // already ours
    // Records taken with add stay: neither server_address nor third is removed, so the count is
    // still three.
    relays.remove_relay(server_address);
    relays.remove_relay(third);
    ASSERT_EQ(relays.records().size(), 3u);
    // second was learned through add_relay, but as gateway it is kept too.
    relays.find(second)->promote_to_gateway();
    relays.remove_relay(second);
    ASSERT_EQ(relays.records().size(), 3u);
    const endpoint fourth(make_address("127.0.0.1"), 12004);
    // fourth is known only through add_relay, so removing it drops the record and find returns
    // nullptr.
    relays.add_relay(fourth);
    ASSERT_EQ(relays.records().size(), 4u);
    relays.remove_relay(fourth);
    EXPECT_EQ(relays.records().size(), 3u);
    EXPECT_EQ(relays.find(fourth), nullptr);
}

// A device on loopback: a socket_interface over its own UDP socket, with a blocking read.
class loopback_device final : public socket_interface {
public:
    // Binds loopback port 0 so the system picks a free port; address() reports it.
    loopback_device() : socket_(service_)
    {
        socket_.open(boost::asio::ip::udp::v4());
        socket_.bind(endpoint(make_address("127.0.0.1"), 0));
    }

    void send(const endpoint& destination, const void* data, int length, boost::system::error_code& error) override
    {
        socket_.send_to(boost::asio::buffer(data, static_cast<std::size_t>(length)), destination, 0, error);
    }
    std::uint16_t local_port() override { return socket_.local_endpoint().port(); }
    endpoint address() const { return socket_.local_endpoint(); }

    std::optional<sent_datagram> receive(int timeout_ms = 5000)
    {
        // Waits up to timeout_ms for a readable socket and returns nullopt on timeout or poll
        // error, so a missing datagram fails a test instead of blocking it.
        pollfd fd{socket_.native_handle(), POLLIN, 0};
        if (::poll(&fd, 1, timeout_ms) <= 0) return std::nullopt;
        char buffer[2048];
        endpoint from;
        const std::size_t got = socket_.receive_from(boost::asio::buffer(buffer), from);
        return sent_datagram{from, std::string(buffer, got)};
    }

    // Reads datagrams and offers each to the relays until one is claimed; returns what
    // is left of it.
    std::optional<offered> receive_through(relay_list& relays, chat_endpoint& peer, int timeout_ms = 5000)
    {
        // Reads a single datagram; its sender, kept in to, becomes the source, and a zero byte is
        // appended as the spare room process_packet needs.
        const auto datagram = receive(timeout_ms);
        if (!datagram) return std::nullopt;
        std::vector<char> buffer(datagram->bytes.begin(), datagram->bytes.end());
        buffer.push_back(0);
        std::size_t length = datagram->bytes.size();
        const int result = relays.process_packet(datagram->to, buffer.data(), length, peer);
        return offered{result, std::string(buffer.data(), length)};
    }

private:
    boost::asio::io_service service_;
    boost::asio::ip::udp::socket socket_;
};

// Pings the first record and takes the reply; true when a token came back.
bool register_at(loopback_device& device, relay_list& relays)
{
    // One ping and one reply: the first record's token must be non-empty afterwards.
    relays.records()[0]->ping();
    chat_endpoint ignored;
    const auto got = device.receive_through(relays, ignored);
    return got && (got->result & relay_server::handled) && !relays.records()[0]->token().empty();
}

struct two_devices {
    loopback_device a, b;
    // Declared after a and b, so both devices exist before the lists take their addresses.
    relay_list relays_a{&a}, relays_b{&b};

    // Both devices take the relay and register at it.
    void register_both(const endpoint& relay)
    {
        relays_a.add(relay);
        relays_b.add(relay);
        ASSERT_TRUE(register_at(a, relays_a));
        ASSERT_TRUE(register_at(b, relays_b));
    }
};

TEST(RelayDouble, DevicesLearnTheirAddressAndTokenAndReachEachOther)
{
    relay_double relay;
    two_devices d;
    ASSERT_NO_FATAL_FAILURE(d.register_both(relay.address()));
    // own_address equals the loopback endpoint the device is bound to, and the token matches what
    // the double handed out for it.
    EXPECT_EQ(d.relays_a.records()[0]->own_address(), d.a.address());
    EXPECT_EQ(d.relays_a.records()[0]->token(), relay.token_of(d.a.address()));
    EXPECT_EQ(d.relays_a.records()[0]->token().size(), relay_token_size);

    // A to B by B's token; B learns the route back under A's token and answers on it.
    ASSERT_TRUE(d.relays_a.forward(relay.address(), "hello B", 7, d.relays_b.records()[0]->token()));
    chat_endpoint from_a;
    // B claims the forward because it holds a record for the relay's address; the unwrapped
    // payload remains and from_a learns the relay with A's token.
    auto got = d.b.receive_through(d.relays_b, from_a);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result, relay_server::handled);
    EXPECT_EQ(got->left, "hello B");
    std::string route_token;
    // best_endpoint picks the relay entry and writes its token, which is A's token at the relay.
    EXPECT_EQ(from_a.best_endpoint(&route_token), relay.address());
    EXPECT_EQ(route_token, relay.token_of(d.a.address()));

    ASSERT_TRUE(d.relays_b.forward(relay.address(), "hello A", 7, route_token));
    chat_endpoint from_b;
    got = d.a.receive_through(d.relays_a, from_b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->left, "hello A");
    // One delivery per direction.
    EXPECT_EQ(relay.forwards_delivered(), 2u);
}

TEST(RelayDouble, AReplyWithAnotherIdIsRefused)
{
    relay_double relay;
    loopback_device device;
    relay_list relays(&device);
    relays.add(relay.address());
    relay.set_wrong_id(true);

    // The double answers under another id, so the reply is refused and the ping stays outstanding;
    // register_at then pings anew and succeeds once ids match.
    relays.records()[0]->ping();
    chat_endpoint peer;
    const auto got = device.receive_through(relays, peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result, 0);
    EXPECT_TRUE(relays.records()[0]->token().empty());
    EXPECT_NE(relays.records()[0]->ping_id(), 0u);

    relay.set_wrong_id(false);
    EXPECT_TRUE(register_at(device, relays));
}

TEST(RelayDouble, RotatedTokensAreLearnedAtTheNextPing)
{
    relay_double relay;
    two_devices d;
    d.relays_a.add(relay.address());
    // B's record is the gateway, so a changed token comes back flagged as new.
    d.relays_b.add(relay.address()).promote_to_gateway();
    ASSERT_TRUE(register_at(d.a, d.relays_a));
    ASSERT_TRUE(register_at(d.b, d.relays_b));
    const std::string old_token = d.relays_b.records()[0]->token();

    // After rotation the old token is unknown to the relay; the forward is dropped there, and the
    // test polls until the double has counted it.
    relay.rotate_tokens();
    d.relays_a.forward(relay.address(), "lost", 4, old_token);
    ASSERT_TRUE(tavlo::test::wait_until([&] { return relay.forwards_unknown() == 1; }));

    d.relays_b.records()[0]->ping();
    chat_endpoint ignored;
    const auto got = d.b.receive_through(d.relays_b, ignored);
    ASSERT_TRUE(got);
    // The gateway record flags the changed token, and A's next forward with it reaches B.
    EXPECT_EQ(got->result, relay_server::handled | relay_server::new_token);
    const std::string new_token = d.relays_b.records()[0]->token();
    EXPECT_NE(new_token, old_token);
    EXPECT_EQ(new_token, relay.token_of(d.b.address()));

    d.relays_a.forward(relay.address(), "found", 5, new_token);
    chat_endpoint from_a;
    const auto delivered = d.b.receive_through(d.relays_b, from_a);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->left, "found");
}

TEST(RelayDouble, ForwardsThroughARelayWeDoNotUseAreRefused)
{
    relay_double ours, foreign;
    two_devices d;
    d.relays_a.add(foreign.address());
    d.relays_b.add(ours.address());
    ASSERT_TRUE(register_at(d.a, d.relays_a));

    // B is known at the foreign relay (it pinged it once) but keeps no record of it.
    {
        // A temporary list registers B at the foreign relay and is destroyed at the end of the
        // block, leaving relays_b with only ours.
        relay_list once(&d.b);
        once.add(foreign.address());
        ASSERT_TRUE(register_at(d.b, once));
    }
    d.relays_a.forward(foreign.address(), "sneak", 5, foreign.token_of(d.b.address()));
    chat_endpoint peer;
    const auto got = d.b.receive_through(d.relays_b, peer);
    ASSERT_TRUE(got);
    // The forward arrives from foreign's address, which no record in relays_b matches, so it is
    // not claimed and adds no route.
    EXPECT_EQ(got->result, 0);
    EXPECT_TRUE(chat_endpoint::has_no_relay_entries(peer.relays));
}

TEST(RelayDouble, DroppedPingsEndInGivingUp)
{
    relay_double relay;
    loopback_device device;
    fake_clock clock;
    relay_list relays(&device, nullptr, &clock);
    relays.add(relay.address());
    // The double drops every ping, so the first lapse resends and the second gives up; receive(50)
    // then confirms no reply arrived.
    relay.set_drop(true);

    relays.records()[0]->ping();
    clock.advance_seconds(5);
    EXPECT_TRUE(relays.records()[0]->check_ping_timeout());
    clock.advance_seconds(5);
    EXPECT_FALSE(relays.records()[0]->check_ping_timeout());
    EXPECT_EQ(relays.records()[0]->state(), relay_server::state_failed);
    EXPECT_FALSE(device.receive(50));
}

TEST(RelayDouble, ReorderSwapsForwardsAndDelayHoldsThem)
{
    relay_double relay;
    two_devices d;
    ASSERT_NO_FATAL_FAILURE(d.register_both(relay.address()));
    const std::string to_b = d.relays_b.records()[0]->token();

    // Reorder makes the double deliver the second forward before the first.
    relay.set_reorder(true);
    d.relays_a.forward(relay.address(), "first", 5, to_b);
    d.relays_a.forward(relay.address(), "second", 6, to_b);
    chat_endpoint peer;
    auto got = d.b.receive_through(d.relays_b, peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->left, "second");
    got = d.b.receive_through(d.relays_b, peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->left, "first");

    relay.set_reorder(false);
    // Delay holds each forward for at least 150 ms, measured from just before the send.
    relay.set_delay(std::chrono::milliseconds(150));
    const auto sent_at = std::chrono::steady_clock::now();
    d.relays_a.forward(relay.address(), "late", 4, to_b);
    got = d.b.receive_through(d.relays_b, peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->left, "late");
    EXPECT_GE(std::chrono::steady_clock::now() - sent_at, std::chrono::milliseconds(150));
}

}  // namespace

namespace {

// One device whose direct route is black-holed: a udp_socket, its relay records and a
// connection manager on a thread of their own. Only datagrams that a relay record claims
// reach the manager; everything sent to the device directly is lost.
class relayed_node : public tavlo::test::manager_node {
public:
    // The options lambda runs at once to build the base's options; the datagram callback captures
    // this and routes every incoming datagram to on_datagram.
    explicit relayed_node(std::uint8_t seed)
        : manager_node(seed, [this] {
              tavlo::test::manager_node_options options;
              options.relays = true;
              options.datagram = [this](char* data, unsigned long length, const endpoint& sender) {
                  on_datagram(data, length, sender);
              };
              return options;
          }())
    {
    }

    // Makes the relay our gateway and waits for our token there.
    bool register_at(const endpoint& relay)
    {
        // run executes on the node's own thread; promotion then ping sends the registration, and
        // wait_until polls has_token there until the reply arrives.
        run([&] {
            relay_server& record = relays->add(relay);
            record.promote_to_gateway();
            record.ping();
        });
        return tavlo::test::wait_until([&] { return run([&] { return relays->has_token(relay); }); });
    }

    // Our relay routes as the presence record would publish them.
    chat_endpoint own_routes()
    {
        return run([&] {
            chat_endpoint routes;
            // Each server and token pair becomes a relay entry in a chat_endpoint, the form
            // connect takes.
            for (const auto& [server, token] : relays->own_routes())
                chat_endpoint::add_relay_entry(routes.relays, server, token);
            return routes;
        });
    }

    std::atomic<int> direct_lost{0};

private:
    void on_datagram(char* data, unsigned long length, const endpoint& sender)
    {
        std::size_t left = length;
        chat_endpoint source;
        // Claimed datagrams that leave bytes carry a payload for the manager, with source naming
        // the relay route; claimed ones left empty, such as ping replies, stop here.
        if (relays->process_packet(sender, data, left, source) & relay_server::handled) {
            if (left > 0) manager->process_packet(data, left, source);
            return;
        }
        // Not claimed by any relay record, so counted as direct traffic and dropped.
        ++direct_lost;
    }
};

void connect_through_relays(relayed_node& alice, relayed_node& bob)
{
    // Bob's routes as Alice would find them: his direct address first, then his relay.
    chat_endpoint to_bob = bob.own_routes();
    // Setting fixed[0] puts Bob's direct address ahead of his relay; datagrams tried there land in
    // direct_lost, which the end checks.
    to_bob.fixed[0] = bob.address;
    const chat_endpoint alice_relays = alice.own_routes();
    const unsigned id = alice.run([&] { return alice.manager->connect(to_bob, bob.public_key(), 1, alice_relays); });
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(tavlo::test::wait_until([&] { return alice.run([&] { return alice.manager->is_established(id); }); }))
        << "no handshake through the relay";

    ASSERT_TRUE(exchange(alice, id, bob, "a", 1000)) << "Bob got " << bob.received();
    // Bob answers on the connection his data arrived on.
    const unsigned bob_id = last_data_id(bob);
    ASSERT_TRUE(exchange(bob, bob_id, alice, "b", 1000)) << "Alice got " << alice.received();

    for (auto* side : {&alice, &bob}) {
        std::lock_guard<std::mutex> lock(side->mutex);
        // Each side must hold 1000 distinct payloads and have recorded no errors.
        EXPECT_EQ(std::set<std::string>(side->payloads.begin(), side->payloads.end()).size(), 1000u);
        EXPECT_TRUE(side->errors.empty());
    }
    EXPECT_GT(bob.direct_lost.load(), 0) << "the direct route was never tried";
}

TEST(RelayedConnection, ThousandDataEachWayThroughOneRelay)
{
    relay_double relay;
    relayed_node alice(1), bob(2);
    ASSERT_TRUE(alice.register_at(relay.address()));
    ASSERT_TRUE(bob.register_at(relay.address()));
    connect_through_relays(alice, bob);
    // Every one of the 2000 data datagrams crosses the relay, so at least 2000 forwards are
    // delivered.
    EXPECT_GE(relay.forwards_delivered(), 2000u);
}

TEST(RelayedConnection, ThousandDataEachWayBetweenDevicesOnDifferentRelays)
{
    relay_double relay_a, relay_b;
    relayed_node alice(1), bob(2);
    ASSERT_TRUE(alice.register_at(relay_a.address()));
    ASSERT_TRUE(bob.register_at(relay_b.address()));
    connect_through_relays(alice, bob);
    // Both relays must carry traffic, and together at least the 2000 data datagrams.
    EXPECT_GT(relay_a.forwards_delivered(), 0u);
    EXPECT_GT(relay_b.forwards_delivered(), 0u);
    EXPECT_GE(relay_a.forwards_delivered() + relay_b.forwards_delivered(), 2000u);
}

}  // namespace
