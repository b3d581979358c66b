// The sending side of the connection manager on a fake clock: handshake, queueing, the
// REQUEST schedule, failure, idle closing and the interface slots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

#include "core/transport/connection_manager_test_net.h"

using namespace tavlo::test;

namespace {

// The error value carried by the event of a connection closed by the idle sweep, counted through
// alice.count below.
constexpr int eof_value = 2;

// Adds to alice_and_bob a helper that drives alice's manager with ticks and records when its
// REQUEST datagrams ('Q') go out.
class ConnectionManagerTest : public alice_and_bob {
protected:
    // Times (seconds after the start) of the REQUESTs sent while ticking every 500 ms.
    std::vector<double> tick_for(double total, std::int64_t start)
    {
        std::vector<double> times;
        // seen indexes into net.sent and persists across calls to note, so each datagram is
        // inspected once.
        std::size_t seen = 0;
        auto note = [&] {
            for (; seen < net.sent.size(); ++seen)
                if (net.sent[seen].kind() == 'Q') times.push_back(static_cast<double>(net.clock.now - start) / 1e9);
        };
        // Catches datagrams sent before the first tick, such as the REQUEST that connect sends at
        // once, which is stamped 0.
        note();
        for (double t = 0; t < total; t += 0.5) {
            // The clock moves 0.5 s before each tick, so a run of 6.5 s makes 13 ticks, the last
            // at 6.5.
            net.clock.advance_seconds(0.5);
            alice.manager->tick();
            note();
        }
        return times;
    }
};

TEST_F(ConnectionManagerTest, PayloadsQueuedDuringTheHandshakeGoOutInOrderRightAfterTheResponse)
{
    const unsigned id = connect_alice_to_bob();
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(alice.manager->is_established(id));
    for (const std::string text : {"one", "two", "three"})
        EXPECT_TRUE(alice.manager->send(id, text.data(), text.size(), bob.public_key()));
    EXPECT_EQ(alice.manager->queued_payloads(id)->size(), 3u);

    // After this single deliver call the handshake is complete and bob already holds the three
    // queued payloads, in order.
    net.deliver();

    EXPECT_TRUE(alice.manager->is_established(id));
    EXPECT_TRUE(alice.manager->queued_payloads(id)->empty());
    ASSERT_EQ(alice.events.size(), 1u);
    EXPECT_EQ(alice.events[0].error, 0);
    // alice's only event is the established connection, with error 0 and no data.
    EXPECT_TRUE(alice.events[0].data.empty());
    EXPECT_THAT(bob.payloads(), ::testing::ElementsAre("one", "two", "three"));
    EXPECT_EQ(bob.events[0].peer_key, std::string(reinterpret_cast<const char*>(alice.keys.public_key), 32));

    // Both directions now carry DATA.
    bob.manager->send(bob.events[0].id, "back", 4, alice.public_key());
    alice.manager->send(id, "more", 4, bob.public_key());
    net.deliver();
    EXPECT_EQ(alice.payloads(), std::vector<std::string>{"back"});
    EXPECT_EQ(bob.payloads().back(), "more");
}

TEST_F(ConnectionManagerTest, SendRefusesIdZeroUnknownIdsAndAnotherUsersKey)
{
    const unsigned id = connect_alice_to_bob();
    EXPECT_FALSE(alice.manager->send(0, "x", 1, bob.public_key()));
    EXPECT_FALSE(alice.manager->send(id + 1, "x", 1, bob.public_key()));
    const auto before = net.sent.size();
    // A key other than the connection's peer throws instead of returning false, and nothing is
    // sent or queued.
    EXPECT_THROW(alice.manager->send(id, "x", 1, alice.public_key()), std::invalid_argument);
    EXPECT_EQ(net.sent.size(), before);
    EXPECT_TRUE(alice.manager->queued_payloads(id)->empty());
}

TEST_F(ConnectionManagerTest, RequestsFollowTheRetryScheduleAndTheHandshakeFailsAfterThreePasses)
{
    // Every datagram is lost, so the handshake can only time out.
    net.drop = [](const datagram&) { return true; };
    const std::int64_t start = net.clock.now;
    const unsigned id = connect_alice_to_bob();
    alice.manager->send(id, "kept", 4, bob.public_key());
    // Set by a handler added after connect, at the moment the failure is reported, to show the
    // queued payload still exists at that point.
    std::size_t queued_in_handler = 0;
    alice.manager->handlers.push_back([&](const boost::system::error_code& error, const char*, int, unsigned failed,
                                          const public_key_t&, const chat_endpoint&) {
        if (error.value() == ECONNREFUSED) queued_in_handler = alice.manager->queued_payloads(failed)->size();
    });

    const auto times = tick_for(6.5, start);

    // The schedule is the REQUEST from connect at 0, then three passes of three REQUESTs half a
    // second apart with a one-second pause after each pass. The failure follows at 6.5 s, one
    // second after the last REQUEST.
    EXPECT_THAT(times, ::testing::ElementsAre(0.0, 0.5, 1.0, 1.5, 2.5, 3.0, 3.5, 4.5, 5.0, 5.5));
    ASSERT_EQ(alice.count(ECONNREFUSED), 1);
    const auto& failed = alice.events.back();
    EXPECT_EQ(failed.id, id);
    // The reported routes hold no route at all. Per the chat_endpoint tests, routes that were
    // merely all disabled would still name one.
    EXPECT_EQ(failed.routes.best_endpoint(), udp_endpoint());
    EXPECT_EQ(static_cast<double>(net.clock.now - start) / 1e9, 6.5);
    EXPECT_EQ(queued_in_handler, 1u);
    // Once the handler has run, the connection and its queue are gone, so queued_payloads gives
    // null.
    EXPECT_EQ(alice.manager->queued_payloads(id), nullptr);
    EXPECT_FALSE(alice.manager->has_pending());
}

TEST_F(ConnectionManagerTest, SocketErrorsWalkEveryRouteWithoutWaiting)
{
    chat_endpoint routes;
    routes.fixed[0] = ep("192.168.1.2", 4002);
    routes.fixed[2] = ep("10.0.0.2", 4002);
    const unsigned id = alice.manager->connect(routes, bob.public_key(), 1, chat_endpoint());
    // Refusal is installed after connect, so connect's first REQUEST still goes out. On the next
    // tick every send is refused, and both routes are used up within that one tick.
    alice.socket.refuse = [](const udp_endpoint&) { return true; };
    net.clock.advance_seconds(0.5);
    alice.manager->tick();
    EXPECT_EQ(alice.count(ECONNREFUSED), 1);
    EXPECT_EQ(alice.events.back().id, id);
}

TEST_F(ConnectionManagerTest, AHandshakeThatCannotBeSealedFailsAloneWhileTheOthersGoOn)
{
    chat_endpoint own_relay;
    // enable takes the bit that add_relay_entry returns, so own_relay holds one enabled relay
    // entry.
    own_relay.enable(chat_endpoint::add_relay_entry(own_relay.relays, ep("10.9.9.9", 5000), std::string(22, 'r')));
    struct bad_record {
        const char* name;
        chat_endpoint routes;
        public_key_t key;
        chat_endpoint own_relay;
    };
    const bad_record cases[] = {
        {"a peer key of zeros", direct_route(bob.socket.address), public_key_t(), chat_endpoint()},
        // With own relay routes the REQUEST names the route to the server, which holds IPv4 only.
        {"an IPv6 route the REQUEST cannot name", direct_route(ep("fd00::2", 4002)), bob.public_key(), own_relay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for every case so that the good handshake stays unanswered during the ticks.
        net.drop = [](const datagram&) { return true; };
        const unsigned good = connect_alice_to_bob();
        // connect throws for the bad record, yet its single failure event arrives during the ticks
        // below.
        EXPECT_ANY_THROW(alice.manager->connect(c.routes, c.key, 1, c.own_relay));
        const int requests = net.count_sent('Q');
        const int failures = alice.count(ECONNREFUSED);

        // Four half-second ticks after connect: by the schedule above, the good handshake sends at
        // the first three and pauses at the fourth.
        for (int tick = 0; tick < 4; ++tick) {
            net.clock.advance_seconds(0.5);
            EXPECT_NO_THROW(alice.manager->tick());
        }

        EXPECT_EQ(net.count_sent('Q') - requests, 3) << "the good handshake keeps its schedule";
        ASSERT_EQ(alice.count(ECONNREFUSED), failures + 1) << "the bad one is reported failed once";
        EXPECT_EQ(alice.events.back().peer_key, std::string(reinterpret_cast<const char*>(c.key.data()), 32));
        EXPECT_NE(alice.events.back().id, good);
        // Only the good handshake remains. Closing it at the end of each case keeps this count at
        // one for the next case.
        EXPECT_EQ(alice.manager->connection_count(), 1u) << "and is gone";

        // The first deliver flushes what is in flight under the drop rule. Then, with the network
        // clear, a tick one second later resends and the handshake completes.
        net.deliver();
        net.drop = nullptr;
        net.clock.advance_seconds(1);
        alice.manager->tick();
        net.deliver();
        EXPECT_TRUE(alice.manager->is_established(good));
        alice.manager->close(good);
    }
}

TEST_F(ConnectionManagerTest, RelayPreferredSendsTheFirstRequestThroughTheRelay)
{
    const auto relay = ep("10.9.9.9", 5000);
    // alice's own relay record carries token 'a'. The REQUEST must use the token from the peer's
    // routes, 'b', not the token from that record.
    alice.relays.records.push_back({relay, std::string(22, 'a')});
    chat_endpoint routes = direct_route(bob.socket.address);
    routes.enable(chat_endpoint::add_relay_entry(routes.relays, relay, std::string(22, 'b')));
    alice.manager->relay_preferred = true;
    alice.manager->connect(routes, bob.public_key(), 1, chat_endpoint());
    // With relay_preferred the single REQUEST goes to the relay even though a direct route exists.
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.sent[0].to, relay);
    EXPECT_EQ(net.sent[0].token, std::string(22, 'b'));
}

TEST_F(ConnectionManagerTest, IdleConnectionsCloseAtTheSweepAfterThreeHundredSeconds)
{
    auto [quiet, quiet_bob] = established_pair();
    auto [busy, busy_bob] = established_pair();
    const std::int64_t start = net.clock.now;
    alice.manager->tick();  // the first sweep starts the 600 s period

    // The next sweep comes 600 s later: quiet last sent 301 s before it, busy 299 s.
    net.clock.now = start + 300'000'000'000;
    alice.manager->send(quiet, "q", 1, bob.public_key());
    alice.manager->tick();
    // No tick follows this send, so busy's last activity stays at 302 s and no sweep runs before
    // 601 s.
    net.clock.now = start + 302'000'000'000;
    alice.manager->send(busy, "b", 1, bob.public_key());
    EXPECT_EQ(alice.count(eof_value), 0);

    net.clock.now = start + 601'000'000'000;
    alice.manager->tick();
    ASSERT_EQ(alice.count(eof_value), 1);
    // Only the connection silent for more than 300 s is closed, and its event carries empty
    // routes.
    EXPECT_EQ(alice.events.back().id, quiet);
    EXPECT_EQ(alice.events.back().routes.best_endpoint(), udp_endpoint());
    EXPECT_FALSE(alice.manager->is_established(quiet));
    EXPECT_TRUE(alice.manager->is_established(busy));
    (void)quiet_bob;
    (void)busy_bob;
}

TEST_F(ConnectionManagerTest, ReconnectAgeAndShouldReplace)
{
    // Dropping only 'K' datagrams leaves this handshake pending after delivery.
    net.drop = [](const datagram& d) { return d.kind() == 'K'; };
    const unsigned pending = connect_alice_to_bob();
    net.deliver();
    // A connection still in its handshake is not reconnected, and 0 reports that.
    EXPECT_EQ(alice.manager->reconnect(pending, direct_route(bob.socket.address)), 0u);
    net.drop = nullptr;

    auto [old_id, bob_id] = established_pair();
    const unsigned fresh = alice.manager->reconnect(old_id, direct_route(bob.socket.address));
    ASSERT_NE(fresh, 0u);
    EXPECT_NE(fresh, old_id);
    // reconnect leaves the old connection established. The new one becomes established only after
    // delivery.
    EXPECT_TRUE(alice.manager->is_established(old_id));
    net.deliver();
    EXPECT_TRUE(alice.manager->is_established(fresh));

    // An unknown id has the largest possible age. For a known one, age is the given time minus the
    // record's stamp in clock units: here 7.
    EXPECT_EQ(alice.manager->age(12345, net.clock.now), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(alice.manager->age(fresh, net.clock.now + 7), 7);
    // An unknown first id counts as replaceable, and an established record is not replaced by a
    // pending one.
    EXPECT_TRUE(alice.manager->should_replace(12345, old_id));
    EXPECT_FALSE(alice.manager->should_replace(old_id, pending));
    // Same route text: the newer record wins, whichever way round it is asked.
    net.clock.advance_seconds(1);
    const unsigned newest = alice.manager->reconnect(old_id, direct_route(bob.socket.address));
    net.deliver();
    EXPECT_TRUE(alice.manager->should_replace(old_id, newest));
    EXPECT_FALSE(alice.manager->should_replace(newest, old_id));
    (void)bob_id;
}

TEST_F(ConnectionManagerTest, TenIdCollisionsInARowMakeConnectReturnZero)
{
    // Every draw returns 77, so the second connect finds the id taken on each retry and gives up
    // with 0.
    alice.manager->id_source = [] { return 77u; };
    EXPECT_EQ(connect_alice_to_bob(), 77u);
    EXPECT_EQ(connect_alice_to_bob(), 0u);
}

TEST_F(ConnectionManagerTest, CloseRemovesWithoutEventOrPacket)
{
    auto [id, bob_id] = established_pair();
    const auto before = net.sent.size();
    const auto events = alice.events.size();
    alice.manager->close(id);
    EXPECT_FALSE(alice.manager->is_established(id));
    // After close, endpoint(id) gives routes with no best endpoint.
    EXPECT_EQ(alice.manager->endpoint(id).best_endpoint(), udp_endpoint());
    EXPECT_EQ(net.sent.size(), before);
    EXPECT_EQ(alice.events.size(), events);
    (void)bob_id;
}

TEST_F(ConnectionManagerTest, WhenNoPendingRunsAtOnceOrWhenTheLastHandshakeEnds)
{
    int runs = 0;
    // With nothing pending, the callback runs inside when_no_pending itself.
    alice.manager->when_no_pending([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    connect_alice_to_bob();
    // With a handshake pending, the callback is held until delivery completes that handshake.
    alice.manager->when_no_pending([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    net.deliver();
    EXPECT_EQ(runs, 2);
}

}  // namespace
