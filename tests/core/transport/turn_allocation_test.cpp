/*
 * Tests turn_allocation, the client side of a TURN relay, first against scripted replies from
 * plain UDP sockets and then against a packaged TURN server when one is installed. A client_socket
 * stands for the core's socket and queues what arrives until the test pumps its io_service. feed
 * hands each datagram to unwrap_data as the receive path does, so replies change the allocation's
 * state and Data indications come back unwrapped. The scripted tests check which replies count,
 * that a refusal is not answered before the next timer run, and that permissions follow the
 * allocation; the server tests add a turn_socket for sending and two connection managers linked
 * only through the relayed address.
 */
#include "core/transport/turn_allocation.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/foundation/tracking_counters.h"
#include "core/transport/connection_manager.h"
#include "core/transport/manager_node_traffic.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/udp_socket.h"
#include "support/manager_node.h"
#include "support/turn_server.h"
#include "support/wait.h"
#include "transport_fakes.h"

namespace {

using boost::asio::ip::make_address;
using endpoint = boost::asio::ip::udp::endpoint;
using namespace std::chrono_literals;
using tavlo::test::exchange;
using tavlo::test::last_data_id;

// One received datagram with its source, copied out of the socket's buffer.
struct datagram {
    endpoint from;
    std::string bytes;
};

// The core's side: a udp_socket on loopback whose datagrams pile up until the test takes
// them, with the socket's loop pumped on the test's thread.
class client_socket {
public:
    // socket_ is built from service_, so service_ must stay declared before it; the handler only
    // queues, so nothing is handled until next() polls the service on the test's thread.
    client_socket() : socket_(std::make_shared<udp_socket>(service_))
    {
        boost::system::error_code error;
        socket_->bind_and_receive(
            [this](char* data, unsigned long length, const endpoint& from) {
                inbox_.push_back({from, std::string(data, length)});
            },
            endpoint(make_address("127.0.0.1"), 0), error);
        // A failed bind throws, so no test runs with an unbound client.
        if (error) throw boost::system::system_error(error);
    }
    // Shutting down aborts the pending receive; restart is needed because an earlier poll that ran
    // out of work leaves the service stopped, and the final poll runs the aborted handler while
    // the socket and service still exist.
    ~client_socket()
    {
        socket_->shutdown();
        service_.restart();
        service_.poll();
    }

    udp_socket* socket() { return socket_.get(); }
    endpoint address() const { return socket_->local_endpoint(); }

    // Polls the service until the handler has queued a datagram or the deadline passes, then hands
    // out the oldest; nullopt means nothing came in time, which tests use to assert silence.
    std::optional<datagram> next(std::chrono::milliseconds deadline = 5s)
    {
        const bool got = tavlo::test::wait_until(
            [&] {
                service_.poll();
                return !inbox_.empty();
            },
            deadline);
        if (!got) return std::nullopt;
        auto d = std::move(inbox_.front());
        inbox_.pop_front();
        return d;
    }

private:
    boost::asio::io_service service_;
    std::shared_ptr<udp_socket> socket_;
    std::deque<datagram> inbox_;
};

// A plain UDP socket for the other end: a scripted server or a peer.
class plain_socket {
public:
    explicit plain_socket(const char* address = "127.0.0.1") : socket_(service_)
    {
        socket_.open(boost::asio::ip::udp::v4());
        socket_.bind(endpoint(make_address(address), 0));
    }
    endpoint address() const { return socket_.local_endpoint(); }
    void send(const endpoint& to, const std::string& bytes) { socket_.send_to(boost::asio::buffer(bytes), to); }
    // Waits in poll() first, so a silent socket yields nullopt after timeout_ms instead of
    // blocking in receive_from; nullopt also covers a poll error.
    std::optional<datagram> receive(int timeout_ms = 5000)
    {
        pollfd fd{socket_.native_handle(), POLLIN, 0};
        if (::poll(&fd, 1, timeout_ms) <= 0) return std::nullopt;
        char buffer[2048];
        endpoint from;
        const std::size_t got = socket_.receive_from(boost::asio::buffer(buffer), from);
        return datagram{from, std::string(buffer, got)};
    }

private:
    boost::asio::io_service service_;
    boost::asio::ip::udp::socket socket_;
};

// Builds a byte string from integer literals for comparing wire bytes, e.g. bytes({0x00, 0x03})
// gives the two bytes of an Allocate's type.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// The transaction id is the 12 bytes after the 2-byte type, 2-byte length and 4-byte cookie,
// offsets 8 to 19; the message must hold at least 20 bytes.
stun_transaction_id id_of(const std::string& message)
{
    stun_transaction_id id;
    std::copy(message.begin() + 8, message.begin() + 20, id.begin());
    return id;
}

// Hands a datagram to the allocation as the socket entry does; true when it was data.
bool feed(turn_allocation& turn, const datagram& d, std::string* payload = nullptr, chat_endpoint* peer = nullptr,
          endpoint* from_peer = nullptr)
{
    // unwrap_data rewrites the buffer in place and shrinks length to the payload, so it works on a
    // copy and only the first length bytes are kept; without a caller's chat_endpoint a local one
    // takes the route and is thrown away.
    std::string buffer = d.bytes;
    std::size_t length = buffer.size();
    chat_endpoint ignored;
    const bool data = turn.unwrap_data(d.from, buffer.data(), length, peer ? *peer : ignored, from_peer);
    if (payload) *payload = buffer.substr(0, length);
    return data;
}

// A success reply carrying the relayed address and a 300-second lifetime, ending in a fingerprint
// so that stun_parse accepts it.
std::string allocate_success(const stun_transaction_id& id, const endpoint& relayed)
{
    stun_message_writer w(stun_message_type(stun_allocate, stun_success), id);
    w.add_xor_address(stun_attr_xor_relayed_address, relayed);
    w.add_u32(stun_attr_lifetime, 300);
    w.add_fingerprint();
    return w.bytes();
}

// ERROR-CODE carries the class and the number in its last two bytes: 437 becomes 4 and 37, 401
// becomes 4 and 1.
std::string error_reply(std::uint16_t method, const stun_transaction_id& id, int code)
{
    stun_message_writer w(stun_message_type(method, stun_error), id);
    const unsigned char value[4] = {0, 0, static_cast<unsigned char>(code / 100),
                                    static_cast<unsigned char>(code % 100)};
    w.add(stun_attr_error_code, value, sizeof(value));
    return w.bytes();
}

TEST(TurnAllocation, RequestsGoOutInTheirWireForm)
{
    const stun_transaction_id id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::string allocate = turn_allocate_request(id);
    // 56 bytes are the 20-byte header plus 36 of attributes: 8 each for REQUESTED-TRANSPORT,
    // LIFETIME, EVEN-PORT and the fingerprint and 4 for the empty DONT-FRAGMENT, which is the 36
    // in the length field.
    ASSERT_EQ(allocate.size(), 56u);
    EXPECT_EQ(allocate.substr(0, 8), bytes({0x00, 0x03, 0x00, 36, 0x21, 0x12, 0xA4, 0x42}));
    EXPECT_EQ(allocate.substr(20, 28), bytes({0x00, 0x19, 0x00, 0x04, 17, 0, 0, 0,          // REQUESTED-TRANSPORT
                                              0x00, 0x0D, 0x00, 0x04, 0, 0, 0x01, 0x2C,     // LIFETIME 300
                                              0x00, 0x1A, 0x00, 0x00,                       // DONT-FRAGMENT
                                              0x00, 0x18, 0x00, 0x01, 0x80, 0, 0, 0}));     // EVEN-PORT, R
    // The fingerprint comes last, at offset 48, after the header and the 28 bytes of the other
    // attributes.
    EXPECT_EQ(allocate.substr(48, 4), bytes({0x80, 0x28, 0x00, 0x04}));
    EXPECT_TRUE(stun_parse(allocate.data(), allocate.size()));  // the fingerprint holds

    const std::string refresh = turn_refresh_request(id, 600);
    // The Refresh holds only LIFETIME and the fingerprint, 16 bytes after the header; 600 seconds
    // appear as 0x02 0x58.
    ASSERT_EQ(refresh.size(), 36u);
    EXPECT_EQ(refresh.substr(0, 4), bytes({0x00, 0x04, 0x00, 16}));
    EXPECT_EQ(refresh.substr(20, 12), bytes({0x00, 0x0D, 0x00, 0x04, 0, 0, 0x02, 0x58, 0x80, 0x28, 0x00, 0x04}));
    EXPECT_TRUE(stun_parse(refresh.data(), refresh.size()));

    // The peer address is XOR-encoded, so it is checked through the parser rather than as raw
    // bytes; a permission carries port 0.
    const std::string permission = turn_create_permission_request(id, {make_address("192.0.2.1")});
    const auto parsed = stun_parse(permission.data(), permission.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, 0x0008);
    EXPECT_EQ(parsed->xor_address(stun_attr_xor_peer_address), endpoint(make_address("192.0.2.1"), 0));

    // A Send indication carries the peer with its port and the payload as DATA; the last argument
    // is the payload length.
    const std::string send = turn_send_indication(id, endpoint(make_address("192.0.2.1"), 4000), "hi", 2);
    const auto indication = stun_parse(send.data(), send.size());
    ASSERT_TRUE(indication);
    EXPECT_EQ(indication->type, 0x0016);
    EXPECT_EQ(indication->find(stun_attr_data)->value, "hi");
    EXPECT_EQ(indication->xor_address(stun_attr_xor_peer_address), endpoint(make_address("192.0.2.1"), 4000));
}

TEST(TurnAllocation, OnlyRepliesToOurOwnRequestsCount)
{
    client_socket client;
    plain_socket server;
    turn_allocation turn(client.socket(), server.address());
    const endpoint relayed(make_address("127.0.0.1"), 50000);

    // allocate() sends the 56-byte Allocate from the client's socket and leaves the allocation in
    // state_requested until a matching success arrives.
    ASSERT_TRUE(turn.allocate());
    const auto first = server.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->from, client.address());
    EXPECT_EQ(first->bytes.size(), 56u);
    const auto ours = id_of(first->bytes);

    // Unanswered: the timer run repeats it under the same id.
    ASSERT_TRUE(turn.refresh());
    const auto again = server.receive();
    ASSERT_TRUE(again);
    // Same bytes, hence the same transaction id, so a late reply to the first send still matches.
    EXPECT_EQ(again->bytes, first->bytes);

    // Flipping one bit gives an id the allocation never sent.
    stun_transaction_id foreign = ours;
    foreign[0] ^= 1;
    plain_socket other_port;
    struct row {
        const char* name;
        plain_socket& sender;
        std::string reply;
    };
    // Each row is one reason a datagram is not the Allocate's answer: a wrong id, the right id
    // from another port than the server's, a request rather than a reply, and a reply for another
    // method; each must leave the state alone and send nothing.
    const row ignored[] = {
        {"another transaction id", server, allocate_success(foreign, relayed)},
        {"another port of the server's host", other_port, allocate_success(ours, relayed)},
        {"a request, not a reply", server, turn_refresh_request(ours, 600)},
        {"another method", server, error_reply(stun_refresh, ours, 437)},
    };
    for (const auto& r : ignored) {
        r.sender.send(client.address(), r.reply);
        const auto got = client.next();
        ASSERT_TRUE(got) << r.name;
        EXPECT_FALSE(feed(turn, *got)) << r.name;
        EXPECT_EQ(turn.state(), turn_allocation::state_requested) << r.name;
        // A 50 ms wait on the server shows that nothing went back.
        EXPECT_FALSE(server.receive(50)) << r.name << ": nothing may be sent in answer";
    }

    server.send(client.address(), allocate_success(ours, relayed));
    const auto reply = client.next();
    ASSERT_TRUE(reply);
    // The matching success is handled inside unwrap_data but is not data, so feed returns false
    // while the state moves to state_allocated and the relayed address is learned.
    EXPECT_FALSE(feed(turn, *reply));
    EXPECT_EQ(turn.state(), turn_allocation::state_allocated);
    EXPECT_EQ(turn.relayed(), relayed);

    // Replayed, the same reply no longer matches anything.
    EXPECT_FALSE(turn.handle_response(reply->bytes.data(), reply->bytes.size()));
}

TEST(TurnAllocation, ErrorRepliesWaitForTheNextTimerRun)
{
    client_socket client;
    plain_socket server;
    turn_allocation turn(client.socket(), server.address());

    // Each run sends an Allocate (0x0003) and gets 401; as the state stays state_requested,
    // refresh() on the later runs sends an Allocate again rather than a Refresh.
    for (int run = 0; run < 3; ++run) {
        if (run == 0)
            turn.allocate();
        else
            turn.refresh();
        const auto request = server.receive();
        ASSERT_TRUE(request) << run;
        const auto parsed = stun_parse(request->bytes.data(), request->bytes.size());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->type, 0x0003) << run;
        const std::string refusal = error_reply(stun_allocate, parsed->transaction_id, 401);
        // handle_response returns true for a refusal that matches one of ours, though the
        // allocation stays requested.
        EXPECT_TRUE(turn.handle_response(refusal.data(), refusal.size())) << run;
        EXPECT_FALSE(server.receive(100)) << run << ": a refusal must not be answered at once";
    }
    EXPECT_EQ(turn.state(), turn_allocation::state_requested);
}

TEST(TurnAllocation, OnlyAMismatchOnRefreshLosesTheAllocation)
{
    struct row {
        int code;
        std::int32_t state_after;
        std::uint16_t next_request;
    };
    // 437 on a Refresh means the server no longer knows the allocation: the state falls back to
    // requested, the relayed address is cleared and the next run sends an Allocate; 401 and 500
    // keep the allocation and the next run repeats the Refresh (0x0004).
    const row rows[] = {
        {437, turn_allocation::state_requested, 0x0003},
        {401, turn_allocation::state_allocated, 0x0004},
        {500, turn_allocation::state_allocated, 0x0004},
    };
    for (const auto& r : rows) {
        // Each row gets fresh sockets and a fresh allocation, so no reply from one row can match
        // another.
        client_socket client;
        plain_socket server;
        turn_allocation turn(client.socket(), server.address());
        turn.allocate();
        const auto allocate = server.receive();
        ASSERT_TRUE(allocate);
        const std::string granted = allocate_success(id_of(allocate->bytes), {make_address("127.0.0.1"), 50000});
        ASSERT_TRUE(turn.handle_response(granted.data(), granted.size()));

        turn.refresh();
        const auto refresh = server.receive();
        ASSERT_TRUE(refresh);
        const std::string refusal = error_reply(stun_refresh, id_of(refresh->bytes), r.code);
        EXPECT_TRUE(turn.handle_response(refusal.data(), refusal.size())) << r.code;
        EXPECT_EQ(turn.state(), r.state_after) << r.code;
        // relayed() is the default endpoint exactly in the rows that lose the allocation.
        EXPECT_EQ(turn.relayed() == endpoint(), r.state_after == turn_allocation::state_requested) << r.code;
        EXPECT_FALSE(server.receive(50)) << r.code << ": a refusal must not be answered at once";

        turn.refresh();
        const auto next = server.receive();
        ASSERT_TRUE(next) << r.code;
        EXPECT_EQ(stun_parse(next->bytes.data(), next->bytes.size())->type, r.next_request) << r.code;
    }
}

TEST(TurnAllocation, PermissionsWaitForTheAllocationAndAreRenewedWithIt)
{
    client_socket client;
    plain_socket server;
    turn_allocation turn(client.socket(), server.address());
    const auto v4 = make_address("192.0.2.1");
    const auto v6 = make_address("2001:db8::1");

    turn.allocate();
    const auto allocate = server.receive();
    ASSERT_TRUE(allocate);
    // Before the allocation is granted create_permission returns false and sends nothing, yet the
    // IPv4 address is still sent once the success arrives.
    EXPECT_FALSE(turn.create_permission(v4));
    EXPECT_FALSE(turn.create_permission(v6));
    EXPECT_FALSE(server.receive(50)) << "nothing to let in before there is an allocation";

    // Collects the peer addresses of one CreatePermission request, which may carry several
    // XOR-PEER-ADDRESS attributes.
    auto permission_peers = [&](const datagram& d) {
        const auto parsed = stun_parse(d.bytes.data(), d.bytes.size());
        EXPECT_TRUE(parsed);
        EXPECT_EQ(parsed->type, 0x0008);
        std::vector<boost::asio::ip::address> peers;
        for (const auto& where : parsed->xor_addresses(stun_attr_xor_peer_address)) peers.push_back(where.address());
        return peers;
    };
    const std::string granted = allocate_success(id_of(allocate->bytes), {make_address("127.0.0.1"), 50000});
    // Handling the success sends the pending CreatePermission at once, without waiting for a run.
    ASSERT_TRUE(turn.handle_response(granted.data(), granted.size()));
    auto sent = server.receive();
    ASSERT_TRUE(sent);
    // An IPv4 allocation cannot let an IPv6 peer in; asking would fail the whole request.
    EXPECT_EQ(permission_peers(*sent), std::vector<boost::asio::ip::address>{v4});

    // A run sends the Refresh first and then renews the known permissions in a new
    // CreatePermission; the test reads them in that order.
    turn.refresh();
    sent = server.receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(stun_parse(sent->bytes.data(), sent->bytes.size())->type, 0x0004);
    sent = server.receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(permission_peers(*sent), std::vector<boost::asio::ip::address>{v4});

    // A known peer costs nothing more until the next run.
    EXPECT_TRUE(turn.create_permission(v4));
    EXPECT_FALSE(server.receive(50));
}

TEST(TurnAllocation, DataIndicationFromTheServerIsUnwrapped)
{
    client_socket client;
    plain_socket server, other_port;
    turn_allocation turn(client.socket(), server.address());
    const endpoint peer_address(make_address("198.51.100.7"), 4242);
    const std::string payload(100, 'p');

    // No request matches this indication; Data indications are taken by source and type, not by
    // transaction id.
    stun_message_writer w(stun_message_type(stun_data, stun_indication), {9, 9, 9});
    w.add_xor_address(stun_attr_xor_peer_address, peer_address);
    w.add(stun_attr_data, payload.data(), payload.size());
    const std::string indication = w.bytes();

    server.send(client.address(), indication);
    auto got = client.next();
    ASSERT_TRUE(got);
    std::string unwrapped;
    chat_endpoint peer;
    peer.flags = 0;
    endpoint from_peer;
    // The payload is moved to the front of the buffer, the peer's address goes into slot 3 of the
    // route with only that slot's flag set (flags was cleared first), and from_peer gets the same
    // address.
    ASSERT_TRUE(feed(turn, *got, &unwrapped, &peer, &from_peer));
    EXPECT_EQ(unwrapped, payload);
    EXPECT_EQ(peer.fixed[3], peer_address);
    EXPECT_EQ(peer.flags, chat_endpoint::fixed_bit(3));
    EXPECT_EQ(from_peer, peer_address);

    // Without a peer address the route can only name the server.
    stun_message_writer anonymous(stun_message_type(stun_data, stun_indication), {8});
    anonymous.add(stun_attr_data, "x", 1);
    server.send(client.address(), anonymous.bytes());
    got = client.next();
    ASSERT_TRUE(got);
    chat_endpoint unnamed;
    ASSERT_TRUE(feed(turn, *got, &unwrapped, &unnamed));
    EXPECT_EQ(unwrapped, "x");
    // With no XOR-PEER-ADDRESS, slot 3 falls back to the server's address.
    EXPECT_EQ(unnamed.fixed[3], server.address());

    // The same valid indication from a port that is not the server's is not unwrapped.
    other_port.send(client.address(), indication);
    got = client.next();
    ASSERT_TRUE(got);
    EXPECT_FALSE(feed(turn, *got));

    stun_message_writer no_data(stun_message_type(stun_data, stun_indication), {1});
    no_data.add_xor_address(stun_attr_xor_peer_address, peer_address);
    // Each must be rejected: an indication without DATA, text that is not STUN, and the valid
    // indication cut to 40 bytes so its length field claims more than is left.
    for (const std::string& bad : {no_data.bytes(), std::string("VMCH not stun at all"), indication.substr(0, 40)}) {
        server.send(client.address(), bad);
        got = client.next();
        ASSERT_TRUE(got);
        EXPECT_FALSE(feed(turn, *got));
    }
}

// Against the packaged TURN server.
class TurnServerTest : public ::testing::Test {
protected:
    // Every test of this fixture is skipped, not failed, on machines without the server.
    void SetUp() override
    {
        if (!tavlo::test::turn_server::available()) GTEST_SKIP() << "turnserver is not installed (coturn)";
    }

    // Takes the next datagram from the server, hands it to the allocation and returns its
    // parsed form; fails the test when none comes.
    std::optional<stun_message> next_reply(client_socket& client, turn_allocation& turn, std::string& keep)
    {
        auto d = client.next();
        if (!d) return std::nullopt;
        keep = d->bytes;
        // feed is called for its effect on the allocation; its result is ignored, as only the
        // state change matters here.
        feed(turn, *d);
        return stun_parse(keep.data(), keep.size());
    }

    // Sends one Allocate and requires an immediate success; a refusal prints its error code.
    void allocate(client_socket& client, turn_allocation& turn)
    {
        turn.allocate();
        std::string keep;
        const auto reply = next_reply(client, turn, keep);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->type, stun_message_type(stun_allocate, stun_success)) << reply->error_code().value_or(0);
        ASSERT_EQ(turn.state(), turn_allocation::state_allocated);
    }
};

TEST_F(TurnServerTest, AllocationIsLearnedAndRefreshedAtEveryRun)
{
    tavlo::test::turn_server server;
    ASSERT_TRUE(server.running()) << server.log_text();
    client_socket client;
    turn_allocation turn(client.socket(), server.address());

    allocate(client, turn);
    EXPECT_EQ(turn.relayed().address(), make_address("127.0.0.1"));
    EXPECT_GT(turn.relayed().port(), server.address().port());

    // Each run with a live allocation sends one Refresh and gets its success, keeping
    // state_allocated.
    for (int run = 0; run < 3; ++run) {
        ASSERT_TRUE(turn.refresh());
        std::string keep;
        const auto reply = next_reply(client, turn, keep);
        ASSERT_TRUE(reply) << run;
        EXPECT_EQ(reply->type, stun_message_type(stun_refresh, stun_success)) << run;
        EXPECT_EQ(turn.state(), turn_allocation::state_allocated) << run;
    }
}

TEST_F(TurnServerTest, LostAllocationCostsOneRequestPerRun)
{
    tavlo::test::turn_server server;
    ASSERT_TRUE(server.running()) << server.log_text();
    client_socket client;
    turn_allocation turn(client.socket(), server.address());
    allocate(client, turn);

    // A second Allocate on the same address is refused with 437 and not repeated at once.
    turn_allocation twin(client.socket(), server.address());
    // twin shares the client's socket and so the source address the server already holds an
    // allocation for.
    twin.allocate();
    std::string keep;
    auto reply = next_reply(client, twin, keep);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error_code(), 437);
    EXPECT_EQ(twin.state(), turn_allocation::state_requested);
    // 300 ms of silence shows twin sent no second Allocate after the refusal.
    EXPECT_FALSE(client.next(300ms)) << "the refusal was answered at once";

    // The server restarts and forgets the allocation; the next Refresh gets 437.
    ASSERT_TRUE(server.restart()) << server.log_text();
    // The restarted server has no allocation, so this Refresh is refused with 437.
    turn.refresh();
    reply = next_reply(client, turn, keep);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error_code(), 437);
    EXPECT_EQ(turn.state(), turn_allocation::state_requested);
    EXPECT_EQ(turn.relayed(), endpoint());
    EXPECT_FALSE(client.next(300ms)) << "the refusal was answered at once";

    // The next run allocates again, with one request.
    turn.refresh();
    // Back in state_requested, refresh() sends an Allocate rather than a Refresh, and its one
    // success makes the allocation live again.
    reply = next_reply(client, turn, keep);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, stun_message_type(stun_allocate, stun_success));
    EXPECT_EQ(turn.state(), turn_allocation::state_allocated);
    EXPECT_NE(turn.relayed(), endpoint());
    EXPECT_FALSE(client.next(300ms));
}

TEST_F(TurnServerTest, ServerAskingForCredentialsGetsOneAllocatePerRun)
{
    tavlo::test::turn_server server({"tavlo:secret"});
    ASSERT_TRUE(server.running()) << server.log_text();
    client_socket client;
    turn_allocation turn(client.socket(), server.address());

    // RelTx is read before and after, so only this test's sends count.
    const auto sent_before = tracking_snapshot()[RelTx];
    for (int run = 0; run < 3; ++run) {
        if (run == 0)
            turn.allocate();
        else
            turn.refresh();
        std::string keep;
        const auto reply = next_reply(client, turn, keep);
        ASSERT_TRUE(reply) << run;
        EXPECT_EQ(reply->type, stun_message_type(stun_allocate, stun_error)) << run;
        EXPECT_EQ(reply->error_code(), 401) << run;
        EXPECT_FALSE(client.next(300ms)) << run << ": the refusal was answered at once";
    }
    // The expectation adds 28 bytes to each 56-byte Allocate, so one Allocate per run gives 3 × 84
    // = 252; a second request in any run would break the equality.
    EXPECT_EQ(tracking_snapshot()[RelTx] - sent_before, 3 * (56 + 28));
    EXPECT_EQ(turn.state(), turn_allocation::state_requested);
    EXPECT_EQ(turn.relayed(), endpoint());
}

TEST_F(TurnServerTest, PeerDatagramToTheRelayedAddressReachesUnwrapData)
{
    tavlo::test::turn_server server;
    ASSERT_TRUE(server.running()) << server.log_text();
    client_socket client;
    turn_allocation turn(client.socket(), server.address());
    allocate(client, turn);

    plain_socket peer;
    // With a live allocation, create_permission sends a CreatePermission for the peer's address
    // and returns true.
    ASSERT_TRUE(turn.create_permission(peer.address().address()));
    std::string keep;
    const auto installed = next_reply(client, turn, keep);
    ASSERT_TRUE(installed);
    ASSERT_EQ(installed->type, stun_message_type(stun_create_permission, stun_success));

    const std::string payload = "VMCH a halite datagram from the peer";
    // The peer writes to the relayed address; the server wraps it in a Data indication sent from
    // its own address.
    peer.send(turn.relayed(), payload);
    const auto indication = client.next();
    ASSERT_TRUE(indication);
    EXPECT_EQ(indication->from, server.address());
    std::string unwrapped;
    chat_endpoint route;
    endpoint from_peer;
    // Slot 3 of the route names the peer, and from_peer agrees.
    ASSERT_TRUE(feed(turn, *indication, &unwrapped, &route, &from_peer));
    EXPECT_EQ(unwrapped, payload);
    EXPECT_EQ(route.fixed[3], peer.address());
    EXPECT_EQ(from_peer, peer.address());

    // And back along the route: a Send indication leaves the server from the relayed address.
    plain_socket direct_peer;
    // turn_socket sends through the allocation to peers reached via the relay and straight through
    // the wrapper to anyone else.
    socket_wrapper direct(client.socket());
    turn_socket through(&direct, &turn);
    boost::system::error_code error;
    // The route's best endpoint is the peer; the peer sees the relayed address as source, so this
    // went out as a Send indication.
    through.send(route.best_endpoint(), "answer", 6, error);
    ASSERT_FALSE(error);
    auto answer = peer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->from, turn.relayed());
    EXPECT_EQ(answer->bytes, "answer");

    // Anyone else is sent to directly.
    through.send(direct_peer.address(), "direct", 6, error);
    ASSERT_FALSE(error);
    answer = direct_peer.receive();
    ASSERT_TRUE(answer);
    // The source is the client's own address: no relay was involved.
    EXPECT_EQ(answer->from, client.address());
    EXPECT_EQ(answer->bytes, "direct");

    // Permissions are renewed with every refresh.
    turn.refresh();
    // The Refresh and CreatePermission replies may come in either order, so two replies are read
    // and each kind is looked for.
    bool refreshed = false, renewed = false;
    for (int i = 0; i < 2; ++i) {
        const auto reply = next_reply(client, turn, keep);
        ASSERT_TRUE(reply);
        refreshed = refreshed || reply->type == stun_message_type(stun_refresh, stun_success);
        renewed = renewed || reply->type == stun_message_type(stun_create_permission, stun_success);
    }
    EXPECT_TRUE(refreshed);
    EXPECT_TRUE(renewed);
}

TEST_F(TurnServerTest, PeersWeTalkToCanReachUsAtTheRelayedAddress)
{
    tavlo::test::turn_server server;
    ASSERT_TRUE(server.running()) << server.log_text();
    client_socket client;
    turn_allocation turn(client.socket(), server.address());
    allocate(client, turn);
    socket_wrapper direct(client.socket());
    turn_socket through(&direct, &turn);

    plain_socket stranger("127.0.0.2");
    stranger.send(turn.relayed(), "knock");
    EXPECT_FALSE(client.next(300ms)) << "a peer without permission got through";

    // Talking to it lets it in.
    boost::system::error_code error;
    // Sending to the stranger also installs a permission for its address, whose success reply
    // follows.
    through.send(stranger.address(), "hello", 5, error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(stranger.receive());
    std::string keep;
    const auto installed = next_reply(client, turn, keep);
    ASSERT_TRUE(installed);
    ASSERT_EQ(installed->type, stun_message_type(stun_create_permission, stun_success));

    stranger.send(turn.relayed(), "knock again");
    const auto indication = client.next();
    ASSERT_TRUE(indication);
    std::string unwrapped;
    chat_endpoint route;
    ASSERT_TRUE(feed(turn, *indication, &unwrapped, &route));
    EXPECT_EQ(unwrapped, "knock again");
    EXPECT_EQ(route.fixed[3], stranger.address());
    // reaches() is true for the stranger once its permission is in place.
    EXPECT_TRUE(turn.reaches(stranger.address()));
}

// A device on its own thread: a udp_socket, a connection manager and, when given a TURN
// server, an allocation that the manager sends through. With an allocation its direct
// address is black-holed: only what comes through the TURN server reaches the manager.
class turn_node : public tavlo::test::manager_node {
public:
    // The options are built by a lambda run at once inside the base initializer; the datagram
    // callback captures this and calls on_datagram.
    turn_node(std::uint8_t seed, const endpoint* turn_server)
        : manager_node(seed, [&] {
              tavlo::test::manager_node_options options;
              if (turn_server) options.turn_server = *turn_server;
              options.datagram = [this](char* data, unsigned long length, const endpoint& sender) {
                  on_datagram(data, length, sender);
              };
              return options;
          }())
    {
    }

    // Without an allocation: everyone who sent us anything.
    std::set<endpoint> senders;

private:
    // Without an allocation every sender is recorded under the node's mutex, since the test reads
    // senders from its own thread, and the datagram is delivered directly. With one, every
    // datagram goes through unwrap_data: replies update the allocation, and only a Data indication
    // from the server with a non-empty payload reaches the manager, its route in source; anything
    // arriving straight at the socket is dropped.
    void on_datagram(char* data, unsigned long length, const endpoint& sender)
    {
        if (!turn) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                senders.insert(sender);
            }
            deliver_direct(data, length, sender);
            return;
        }
        std::size_t left = length;
        chat_endpoint source;
        source.flags = 0;
        // left starts at the whole datagram and is shrunk to the payload by unwrap_data; an empty
        // payload is not passed on.
        if (turn->unwrap_data(sender, data, left, source) && left > 0) manager->process_packet(data, left, source);
    }
};

TEST_F(TurnServerTest, ConnectionThroughTheRelayedAddressCarriesData)
{
    tavlo::test::turn_server server;
    ASSERT_TRUE(server.running()) << server.log_text();
    const endpoint server_address = server.address();
    turn_node alice(1, nullptr);
    turn_node bob(2, &server_address);

    // Bob's allocation is made, and its state read, on his own thread through run, while the test
    // waits for state_allocated.
    bob.run([&] { bob.turn->allocate(); });
    ASSERT_TRUE(tavlo::test::wait_until(
        [&] { return bob.run([&] { return bob.turn->state() == turn_allocation::state_allocated; }); }));
    // Bob lets his contact's address in, as he does for the devices he talks to.
    bob.run([&] { bob.turn->create_permission(alice.address.address()); });

    // Alice knows Bob only by the relayed address he publishes.
    chat_endpoint to_bob;
    to_bob.fixed[3] = bob.run([&] { return bob.turn->relayed(); });
    // Alice connects to the relayed address with Bob's key; a zero id means the connect was
    // refused.
    const unsigned id = alice.run([&] { return alice.manager->connect(to_bob, bob.public_key(), 1, chat_endpoint()); });
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(tavlo::test::wait_until([&] { return alice.run([&] { return alice.manager->is_established(id); }); }))
        << "no handshake through the relayed address";

    ASSERT_TRUE(exchange(alice, id, bob, "a", 300)) << "Bob got " << bob.received();
    // Bob answers on the connection id his manager gave the data that reached him.
    const unsigned bob_id = last_data_id(bob);
    ASSERT_TRUE(exchange(bob, bob_id, alice, "b", 300)) << "Alice got " << alice.received();
    for (auto* side : {&alice, &bob}) {
        std::lock_guard<std::mutex> lock(side->mutex);
        EXPECT_TRUE(side->errors.empty());
    }
    std::lock_guard<std::mutex> lock(alice.mutex);
    // Alice has no allocation, so senders holds every source she heard from; only the relayed
    // address shows Bob's replies went out through the TURN server.
    EXPECT_EQ(alice.senders, std::set<endpoint>{to_bob.fixed[3]}) << "Bob answered around his allocation";
}

}  // namespace
