// The receiving side of the connection manager on a fake clock: CHALLENGE, RESPONSE,
// DATA, ENDPOINT SWITCH and RESET, with the hardening against replays, loops and floods.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "core/transport/connection_manager_test_net.h"
#include "core/transport/log_capture.h"

using namespace tavlo::test;

namespace {

// Fixture on top of alice_and_bob, which supplies net, alice and bob on the fake clock. It adds a
// log capture and two helpers. One finds the newest datagram of a kind that was put on the wire.
// The other hands a datagram straight to one peer's manager, so a test can replay, reorder or
// spoof a source without going through net's queue.
class HaliteDispatchTest : public alice_and_bob {
protected:
    // Collects log lines so a test can check which diagnostic a dropped packet produced.
    log_capture log;

    bool logged(const std::string& part) const { return log.saw(part); }

    // Walks net.sent from the back, so the newest datagram of that kind wins. It throws when there
    // is none, which fails the test instead of handing back a reference to nothing.
    const datagram& last_sent(unsigned char kind) const
    {
        for (auto it = net.sent.rbegin(); it != net.sent.rend(); ++it)
            if (it->kind() == kind) return *it;
        throw std::runtime_error("no such datagram");
    }

    // Skips net's queue entirely: the bytes reach process_packet as if they came from `from`. The
    // result is whether the manager took the packet.
    bool deliver_to(fake_peer& peer, const datagram& d, udp_endpoint from)
    {
        return peer.manager->process_packet(d.bytes.data(), d.bytes.size(), source_route(from));
    }
};

TEST_F(HaliteDispatchTest, DatagramsThatAreNotHaliteAreLeftToOthers)
{
    // A 40-byte buffer that begins with the magic, with kind 'D' at offset 5 and version 0 at
    // offset 4.
    std::string datagram(40, '\0');
    datagram.replace(0, 4, "VMCH");
    datagram[5] = 'D';
    // One byte short of a whole header: not halite.
    EXPECT_FALSE(bob.manager->process_packet(datagram.data(), 39, source_route(alice.socket.address)));
    // At full length but with version 1: still not halite.
    datagram[4] = 1;
    EXPECT_FALSE(bob.manager->process_packet(datagram.data(), 40, source_route(alice.socket.address)));
    // Neither datagram draws any answer, not even a RESET.
    EXPECT_TRUE(net.sent.empty());
}

TEST_F(HaliteDispatchTest, ASecondChallengeForTheSameConnectionIsDropped)
{
    const unsigned id = connect_alice_to_bob();
    // Half a second on, alice's tick repeats the REQUEST for the still-pending connection.
    net.clock.advance_seconds(0.5);
    alice.manager->tick();  // a second REQUEST
    net.deliver(2);         // both REQUESTs reach bob, two CHALLENGEs queue up
    ASSERT_EQ(net.queue.size(), 2u);
    const datagram first = net.queue[0];
    const datagram second = net.queue[1];
    // The queue is emptied so the two CHALLENGEs reach alice only through deliver_to, in the order
    // chosen here.
    net.queue.clear();
    EXPECT_TRUE(deliver_to(alice, first, bob.socket.address));
    EXPECT_TRUE(alice.manager->is_established(id));
    // The first CHALLENGE already established the connection, so the second finds no pending
    // connection and is refused.
    EXPECT_FALSE(deliver_to(alice, second, bob.socket.address));
    EXPECT_TRUE(logged("Connection not found for the receiving halite challenge"));
}

TEST_F(HaliteDispatchTest, DataForUnknownOrPendingKeysIsAnsweredWithAReset)
{
    connect_alice_to_bob();
    // The REQUEST's first 40 bytes are its header, which carries the pending connection's key.
    // Offset 5 is the kind, and the 30 'x' bytes stand in for a body.
    const datagram request = net.queue.front();
    // A DATA-shaped datagram under the pending connection's key.
    std::string forged = request.bytes.substr(0, 40) + std::string(30, 'x');
    forged[5] = 'D';
    EXPECT_FALSE(alice.manager->process_packet(forged.data(), forged.size(), source_route(bob.socket.address)));
    // A DATA under a key that is only pending draws exactly one RESET ('X'), sent back to where
    // the DATA came from.
    EXPECT_EQ(net.count_sent('X'), 1);
    EXPECT_EQ(last_sent('X').to, bob.socket.address);

    // A RESET for a key nobody knows here draws no answer.
    const auto before = net.sent.size();
    forged[5] = 'X';
    // Offset 8 starts the key in the header, so flipping one bit there names a connection nobody
    // holds.
    forged[8] ^= 1;
    EXPECT_FALSE(alice.manager->process_packet(forged.data(), forged.size(), source_route(bob.socket.address)));
    // Nothing was sent for the RESET, so an unknown RESET cannot start an exchange of RESETs.
    EXPECT_EQ(net.sent.size(), before);
}

TEST_F(HaliteDispatchTest, RequestRefusedByTheFilterIsTakenButUnanswered)
{
    std::vector<unsigned char> purposes;
    // The filter records every purpose it is asked about and refuses all of them.
    bob.manager->filter = [&](const chat_endpoint&, unsigned char purpose) {
        purposes.push_back(purpose);
        return false;
    };
    alice.manager->connect(direct_route(bob.socket.address), bob.public_key(), 2, chat_endpoint());
    const datagram request = net.queue.front();
    net.queue.clear();
    // The REQUEST counts as handled even though the filter refused it.
    EXPECT_TRUE(deliver_to(bob, request, alice.socket.address));
    // The purpose given to connect, 2, reaches the filter unchanged.
    EXPECT_THAT(purposes, ::testing::ElementsAre(2));
    // A refused REQUEST gets no CHALLENGE ('K').
    EXPECT_EQ(net.count_sent('K'), 0);
}

TEST_F(HaliteDispatchTest, DataFromAnUnacceptedSourceIsRefusedWithoutMovingTheWindow)
{
    auto [alice_id, bob_id] = established_pair();
    alice.manager->send(alice_id, "first", 5, bob.public_key());
    alice.manager->send(alice_id, "second", 6, bob.public_key());
    const datagram first = net.queue[0];
    const datagram second = net.queue[1];
    net.queue.clear();

    // The later packet arrives first, from an address bob does not expect. It is refused and
    // answered with a RESET to that wrong source.
    EXPECT_FALSE(deliver_to(bob, second, ep("10.7.7.7", 9999)));
    EXPECT_TRUE(logged("incoming packet has incorrect source IP: 10.7.7.7:9999 {}. expected: 10.0.0.1:4001 {}"));
    EXPECT_EQ(last_sent('X').to, ep("10.7.7.7", 9999));

    // Both packets are still taken in order from the right address. The wrong-source attempt
    // therefore did not mark "second" as seen in bob's receive window.
    EXPECT_TRUE(deliver_to(bob, first, alice.socket.address));
    EXPECT_TRUE(deliver_to(bob, second, alice.socket.address));
    // "hello" is the payload established_pair already carried.
    EXPECT_THAT(bob.payloads(), ::testing::ElementsAre("hello", "first", "second"));
    (void)bob_id;
}

TEST_F(HaliteDispatchTest, AThrowingHandlerStopsTheReportAndUsesUpThePacket)
{
    auto [alice_id, bob_id] = established_pair();
    int later_calls = 0;
    // Inserted at the front so it runs before every other handler.
    bob.manager->handlers.insert(bob.manager->handlers.begin(),
                                 [](const boost::system::error_code&, const char*, int, unsigned, const public_key_t&,
                                    const chat_endpoint&) { throw std::runtime_error("handler failed"); });
    bob.manager->handlers.push_back([&](const boost::system::error_code&, const char*, int, unsigned,
                                        const public_key_t&, const chat_endpoint&) { ++later_calls; });
    alice.manager->send(alice_id, "x", 1, bob.public_key());
    const datagram data = net.queue.front();
    net.queue.clear();
    // The throw ends the report: process_packet returns false and the handler added at the back
    // never runs.
    EXPECT_FALSE(deliver_to(bob, data, alice.socket.address));
    EXPECT_EQ(later_calls, 0);
    // With the thrower removed, the same packet would reach the later handler if it were accepted
    // again.
    bob.manager->handlers.erase(bob.manager->handlers.begin());
    EXPECT_FALSE(deliver_to(bob, data, alice.socket.address)) << "the packet's key is used up";
    EXPECT_EQ(later_calls, 0);
    (void)bob_id;
}

TEST_F(HaliteDispatchTest, ResetTiming)
{
    struct step {
        double at;  // seconds after the connection was made
        bool ends_at_once;
    };
    // Each case builds a fresh pair, so the clock offset is measured from that pair's creation.
    for (const step s : {step{1.9, false}, step{2.0, true}}) {
        SCOPED_TRACE(s.at);
        auto [alice_id, bob_id] = established_pair();
        net.clock.advance_seconds(s.at);
        bob.manager->close(bob_id);  // bob forgets the connection
        alice.manager->send(alice_id, "lost", 4, bob.public_key());
        net.deliver();  // bob answers the DATA with a RESET
        // At 1.9 s the RESET is held back and the connection stays up; at 2.0 s it ends the
        // connection at once.
        EXPECT_EQ(alice.manager->is_established(alice_id), !s.ends_at_once);
        if (!s.ends_at_once) {
            // Remembered, and acted on once the connection is old enough.
            EXPECT_TRUE(alice.manager->has_pending());
            // This brings the deferred case to 2.4 s, past the 2.0 s point, so the next tick
            // applies the remembered RESET.
            net.clock.advance_seconds(0.5);
            alice.manager->tick();
            EXPECT_FALSE(alice.manager->is_established(alice_id));
        }
        // Whether deferred or immediate, exactly one ECONNRESET is reported. It carries the
        // connection id and the route as it was before the reset.
        ASSERT_EQ(alice.count(ECONNRESET), 1);
        EXPECT_EQ(alice.events.back().id, alice_id);
        EXPECT_EQ(alice.events.back().routes.best_endpoint(), bob.socket.address);
        // After the reset the id resolves to a default endpoint.
        EXPECT_EQ(alice.manager->endpoint(alice_id).best_endpoint(), udp_endpoint());
        // Events are cleared so the next case counts from zero.
        alice.events.clear();
    }
}

TEST_F(HaliteDispatchTest, ARelayedSwitchIsConfirmedWithOurRelayAndDataKeepsFlowing)
{
    const auto alice_relay = ep("10.9.0.1", 5000);
    const auto bob_relay = ep("10.9.0.2", 5000);
    const std::string alice_token(22, 'a');
    const std::string bob_token(22, 'b');
    alice.relays.records.push_back({alice_relay, alice_token});
    bob.relays.records.push_back({bob_relay, ""});  // no token yet: skipped
    bob.relays.records.push_back({ep("10.9.0.3", 5000), bob_token});
    auto [alice_id, bob_id] = established_pair();
    const chat_endpoint before = alice.manager->endpoint(alice_id);

    chat_endpoint own;
    // Alice's new route set holds only her relay entry, enabled, with her token.
    own.enable(chat_endpoint::add_relay_entry(own.relays, alice_relay, alice_token));
    alice.manager->switch_endpoint(alice_id, own);
    net.deliver();  // the 'S' reaches bob directly; his 'C' goes back through alice's relay
    const datagram& confirm = last_sent('C');
    // Bob answers through the relay alice named and carries her token, not his own.
    EXPECT_EQ(confirm.to, alice_relay);
    EXPECT_EQ(confirm.token, alice_token);

    // The 'C' arrives through alice's relay; it names bob's first relay that has a token.
    EXPECT_TRUE(deliver_to(alice, confirm, alice_relay));
    std::string token;
    // Taking the 'C' switches alice's route for bob to bob's first relay that has a token,
    // together with that token.
    EXPECT_EQ(alice.manager->endpoint(alice_id).best_endpoint(&token), ep("10.9.0.3", 5000));
    EXPECT_EQ(token, bob_token);

    // Bob's DATA now comes to alice through her relay and is taken, no RESET.
    const int resets = net.count_sent('X');
    bob.manager->send(bob_id, "via relay", 9, alice.public_key());
    const datagram& relayed = last_sent('D');
    EXPECT_EQ(relayed.to, alice_relay);
    chat_endpoint relay_source;
    // This source describes arrival through alice's relay. Its token ('z') is not alice's and
    // fixed routes are disabled, yet the DATA is still accepted.
    relay_source.enable(chat_endpoint::add_relay_entry(relay_source.relays, alice_relay, std::string(22, 'z')));
    relay_source.disable(chat_endpoint::fixed_bits);
    EXPECT_TRUE(alice.manager->process_packet(relayed.bytes.data(), relayed.bytes.size(), relay_source));
    EXPECT_EQ(alice.payloads().back(), "via relay");
    // No RESET was sent for the relayed DATA.
    EXPECT_EQ(net.count_sent('X'), resets);

    // Back to direct: the routes are what they were and a direct 'S' is not answered.
    chat_endpoint direct;
    // Slot 2 of the fixed routes holds alice's own direct address.
    direct.fixed[2] = alice.socket.address;
    alice.manager->switch_endpoint(alice_id, direct);
    const int confirms = net.count_sent('C');
    chat_endpoint bob_relay_source;
    bob_relay_source.enable(
        chat_endpoint::add_relay_entry(bob_relay_source.relays, ep("10.9.0.3", 5000), std::string(22, 'y')));
    const datagram& back = last_sent('S');
    EXPECT_EQ(back.to, ep("10.9.0.3", 5000));
    EXPECT_TRUE(bob.manager->process_packet(back.bytes.data(), back.bytes.size(), bob_relay_source));
    // A switch back to a direct route draws no 'C'.
    EXPECT_EQ(net.count_sent('C'), confirms);
    // endpoint_text compares the whole route sets, so every route must match, not only the best
    // one.
    EXPECT_EQ(endpoint_text(alice.manager->endpoint(alice_id)), endpoint_text(before));
    // Bob now reaches alice directly again.
    EXPECT_EQ(bob.manager->endpoint(bob_id).best_endpoint(), alice.socket.address);
}

// ---- regressions

TEST_F(HaliteDispatchTest, AReplayedResponseMakesNoSecondConnection)
{
    // Bob keeps exactly one connection from a RESPONSE no matter how often it is replayed.
    const unsigned id = connect_alice_to_bob();
    alice.manager->send(id, "x", 1, bob.public_key());
    net.deliver();
    const datagram response = last_sent('R');
    ASSERT_EQ(bob.manager->connection_count(), 1u);

    // The replayed RESPONSE is accepted as a packet but creates nothing new.
    EXPECT_TRUE(deliver_to(bob, response, alice.socket.address));
    EXPECT_EQ(bob.manager->connection_count(), 1u);

    // Not even after bob has dropped the connection, while the cookie still opens.
    bob.manager->close(bob.events.back().id);
    net.clock.advance_seconds(30);
    // Thirty seconds after bob closed the connection, the replay is again accepted and still
    // builds no connection.
    EXPECT_TRUE(deliver_to(bob, response, alice.socket.address));
    EXPECT_EQ(bob.manager->connection_count(), 0u);
}

TEST_F(HaliteDispatchTest, TwoPeersThatRejectEachOtherDoNotPingPongResets)
{
    auto [alice_id, bob_id] = established_pair();
    net.clock.advance_seconds(5);
    // Both sides now appear from addresses the other does not accept.
    net.translate = [](const udp_endpoint& from) { return udp_endpoint(from.address(), from.port() + 1000); };
    alice.manager->send(alice_id, "x", 1, bob.public_key());
    // Up to 1000 deliveries are allowed, and the call returns how many actually happened.
    const int delivered = net.deliver(1000);
    EXPECT_LT(delivered, 10) << "datagrams kept bouncing";
    // Only one RESET is ever sent; its arrival from a rejected address draws no answer.
    EXPECT_EQ(net.count_sent('X'), 1);
    // A RESET from a rejected address does not end the connection on either side.
    EXPECT_TRUE(alice.manager->is_established(alice_id));
    EXPECT_TRUE(bob.manager->is_established(bob_id));
}

TEST_F(HaliteDispatchTest, ALostResponseHeals)
{
    bool dropped = false;
    net.drop = [&](const datagram& d) {
        // Drops only the first RESPONSE ('R') and lets every later datagram through.
        if (d.kind() != 'R' || dropped) return false;
        dropped = true;
        return true;
    };
    const unsigned id = connect_alice_to_bob();
    alice.manager->send(id, "early", 5, bob.public_key());
    net.deliver();
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(alice.manager->is_established(id));
    EXPECT_TRUE(alice.manager->has_pending()) << "unconfirmed: the tick must keep running fast";
    // The early DATA drew a RESET, and the RESET an immediate copy of the RESPONSE.
    ASSERT_EQ(bob.manager->connection_count(), 1u);

    // Sends a second DATA and returns the id bob reports for it, which is his side of the healed
    // connection.
    const unsigned bob_id = [&] {
        alice.manager->send(id, "after", 5, bob.public_key());
        net.deliver();
        return bob.events.back().id;
    }();
    EXPECT_EQ(bob.payloads().back(), "after");
    bob.manager->send(bob_id, "answer", 6, alice.public_key());
    net.deliver();
    EXPECT_EQ(alice.payloads().back(), "answer");
    // Bob's answer confirms the connection, so alice no longer needs fast ticks.
    EXPECT_FALSE(alice.manager->has_pending());
    // Ten ticks at 0.5 s cover 5 s. Afterwards the total is still two RESPONSEs, the lost one and
    // the copy the RESET drew, with no further resends and no error event.
    for (int i = 0; i < 10; ++i) {
        net.clock.advance_seconds(0.5);
        alice.manager->tick();
    }
    EXPECT_EQ(net.count_sent('R'), 2);
    EXPECT_EQ(alice.count(ECONNRESET) + alice.count(ECONNREFUSED), 0);
}

TEST_F(HaliteDispatchTest, AResponseNobodyConfirmsIsResentFiveTimesThenFails)
{
    // Every RESPONSE is dropped, so alice never sees a confirmation.
    net.drop = [](const datagram& d) { return d.kind() == 'R'; };
    const unsigned id = connect_alice_to_bob();
    net.deliver();
    // Eight ticks at 0.5 s span 4 s.
    for (int i = 0; i < 8; ++i) {
        net.clock.advance_seconds(0.5);
        alice.manager->tick();
    }
    // Six RESPONSEs in all: the first one and five resends. After that the connection fails with a
    // single ECONNREFUSED.
    EXPECT_EQ(net.count_sent('R'), 6);
    ASSERT_EQ(alice.count(ECONNREFUSED), 1);
    EXPECT_EQ(alice.events.back().id, id);
    EXPECT_FALSE(alice.manager->is_established(id));
}

TEST_F(HaliteDispatchTest, SixtyFourLostPacketsInARowResetTheConnection)
{
    // 63 lost packets in a row are tolerated; 64 reset the connection.
    for (const int lost : {63, 64}) {
        SCOPED_TRACE(lost);
        auto [alice_id, bob_id] = established_pair();
        int to_drop = lost;
        // The post-decrement drops exactly the first `lost` DATA datagrams and lets the rest
        // through.
        net.drop = [&](const datagram& d) { return d.kind() == 'D' && to_drop-- > 0; };
        // lost + 1 packets are sent, so exactly one arrives after the gap.
        for (int i = 0; i <= lost; ++i) alice.manager->send(alice_id, "n", 1, bob.public_key());
        // Events are cleared so only reports caused by this delivery are counted.
        bob.events.clear();
        net.deliver();
        // Dropping is switched off so the next case's established_pair handshake is untouched.
        net.drop = nullptr;
        if (lost == 63) {
            EXPECT_THAT(bob.payloads(), ::testing::ElementsAre("n"));
            EXPECT_TRUE(bob.manager->is_established(bob_id));
        } else {
            ASSERT_EQ(bob.count(ECONNRESET), 1);
            EXPECT_EQ(bob.events.back().id, bob_id);
            EXPECT_FALSE(bob.manager->is_established(bob_id));
        }
    }
}

// The reset's handler reconnects, as the chat layer does, with nothing to send yet: the
// other side, which still held the old connection, confirms the new one, and both carry
// data again.
TEST_F(HaliteDispatchTest, AConnectionResetByAGapIsReopenedFromItsHandlerAndStaysUp)
{
    auto [alice_id, bob_id] = established_pair();
    unsigned bob_new = 0;
    // Reconnects only for bob's own ECONNRESET, and keeps the new id that reconnect returns.
    bob.manager->handlers.push_back([&](const boost::system::error_code& error, const char*, int, unsigned id,
                                        const public_key_t&, const chat_endpoint&) {
        if (error.value() == ECONNRESET && id == bob_id)
            bob_new = bob.manager->reconnect(id, direct_route(alice.socket.address));
    });
    // The first 100 DATA are dropped, well past the 64-packet gap. The 101st arrives and triggers
    // the reset.
    int to_drop = 100;
    net.drop = [&](const datagram& d) { return d.kind() == 'D' && to_drop-- > 0; };
    for (int i = 0; i <= 100; ++i) alice.manager->send(alice_id, "n", 1, bob.public_key());
    net.deliver();
    net.drop = nullptr;
    ASSERT_EQ(bob.count(ECONNRESET), 1);
    ASSERT_NE(bob_new, 0u);
    bob.events.clear();
    alice.events.clear();
    // Twenty rounds of 0.5 s, 10 s in all, with both sides ticking and delivering.
    for (int i = 0; i < 20; ++i) {
        net.clock.advance_seconds(0.5);
        alice.manager->tick();
        bob.manager->tick();
        net.deliver();
    }
    EXPECT_TRUE(bob.manager->is_established(bob_new)) << "the handshake was given up";
    EXPECT_EQ(bob.count(ECONNREFUSED), 0);
    EXPECT_TRUE(alice.payloads().empty()) << "the confirmation is not a payload";

    bob.manager->send(bob_new, "again", 5, alice.public_key());
    net.deliver();
    EXPECT_THAT(alice.payloads(), ::testing::ElementsAre("again"));
    // Alice's id for the reopened connection comes from the event for "again", and it differs from
    // her old id.
    const unsigned alice_new = alice.events.back().id;
    EXPECT_NE(alice_new, alice_id);
    alice.manager->send(alice_new, "back", 4, bob.public_key());
    net.deliver();
    EXPECT_THAT(bob.payloads(), ::testing::ElementsAre("back"));
}

TEST_F(HaliteDispatchTest, AForgedPacketFarAheadDoesNotResetTheConnection)
{
    auto [alice_id, bob_id] = established_pair();
    alice.manager->send(alice_id, "n", 1, bob.public_key());
    datagram forged = net.queue.front();
    net.queue.clear();
    // Bob refuses the forged packet, and its far-ahead counter is not counted as a gap that resets
    // the connection.
    forged.bytes[6] = static_cast<char>(forged.bytes[6] + 1);  // 256 counters ahead
    EXPECT_FALSE(deliver_to(bob, forged, alice.socket.address));
    EXPECT_TRUE(bob.manager->is_established(bob_id));
    EXPECT_EQ(bob.count(ECONNRESET), 0);
}

TEST_F(HaliteDispatchTest, RequestsFromOneSourceAreRateLimited)
{
    alice.manager->connect(direct_route(bob.socket.address), bob.public_key(), 1, chat_endpoint());
    const datagram request = net.queue.front();
    net.queue.clear();
    // Only the number of CHALLENGEs matters here, so the return value is ignored.
    for (int i = 0; i < 40; ++i) deliver_to(bob, request, alice.socket.address);
    const int answered = net.count_sent('K');
    // Of 40 identical REQUESTs from one address, 16 are answered.
    EXPECT_EQ(answered, 16);
    // Another source is not affected, and the first one recovers with time.
    deliver_to(bob, request, ep("10.0.0.3", 4003));
    EXPECT_EQ(net.count_sent('K'), answered + 1);
    net.clock.advance_seconds(1);
    for (int i = 0; i < 40; ++i) deliver_to(bob, request, alice.socket.address);
    // One second later the same address gets 8 more answers out of 40.
    EXPECT_EQ(net.count_sent('K'), answered + 1 + 8);
}

TEST_F(HaliteDispatchTest, ForeignRelaysAreCappedAndDroppedWithoutAToken)
{
    // REQUESTs naming relay routes make bob reach relays he did not know.
    for (int i = 0; i < 20; ++i) {
        chat_endpoint own_relay;
        // Each client names its own relay on a distinct port, 6000 + i, with a token.
        own_relay.enable(chat_endpoint::add_relay_entry(own_relay.relays, ep("10.8.0.1", static_cast<unsigned short>(6000 + i)),
                                                        std::string(22, 't')));
        const std::string address = "10.1.0." + std::to_string(1 + i);
        // Every client gets a distinct id byte and address, so each counts as a separate peer and
        // source.
        fake_peer client(net, static_cast<std::uint8_t>(10 + i), ep(address.c_str(), 7000), net.clock);
        client.manager->connect(direct_route(bob.socket.address), bob.public_key(), 1, own_relay);
        net.deliver();
        // Takes the client off the network again before the local is destroyed at the end of the
        // iteration.
        net.peers.pop_back();
    }
    // Twenty relays were named, but bob stores no more than max_foreign_relays of them.
    EXPECT_EQ(bob.relays.records.size(), connection_manager::max_foreign_relays);
    // The second field of a record is its token. Filling it marks the relay as one that answered.
    bob.relays.records[0].second = std::string(22, 'k');  // that relay has answered us
    net.clock.advance_seconds(601);
    bob.manager->tick();
    // After 601 s and a tick, only the relay with a token is left.
    ASSERT_EQ(bob.relays.records.size(), 1u);
    EXPECT_EQ(bob.relays.records[0].first, ep("10.8.0.1", 6000));
}

TEST_F(HaliteDispatchTest, APeerHoldsOnlySoManyConnectionsTheOldestMakesWay)
{
    const std::size_t limit = connection_manager::max_connections_per_peer;
    std::vector<unsigned> bob_ids;
    // limit + 1 connections from the same peer.
    for (std::size_t i = 0; i <= limit; ++i) {
        net.clock.advance_seconds(1);  // REQUESTs stay within the rate limit
        const unsigned id = connect_alice_to_bob();
        // The DATA makes bob report the connection, which is how its id is learned.
        alice.manager->send(id, "x", 1, bob.public_key());
        net.deliver();
        bob_ids.push_back(bob.events.back().id);
    }
    EXPECT_EQ(bob.manager->connection_count(), limit);
    ASSERT_EQ(bob.count(2), 1) << "the evicted connection is reported as idle";
    // Error value 2 marks the eviction; find that event to check which connection was evicted.
    const auto evicted = std::find_if(bob.events.begin(), bob.events.end(), [](const event& e) { return e.error == 2; });
    // The evicted connection is the oldest one, and the newest stays up.
    EXPECT_EQ(evicted->id, bob_ids.front());
    EXPECT_FALSE(bob.manager->is_established(bob_ids.front()));
    EXPECT_TRUE(bob.manager->is_established(bob_ids.back()));
}

TEST_F(HaliteDispatchTest, AChallengeIsNeverSentToABareAddressNamedInARequest)
{
    chat_endpoint named;
    // The REQUEST names a bare address in fixed slot 2, unrelated to where alice sends from.
    named.fixed[2] = ep("10.66.66.66", 53);
    alice.manager->connect(direct_route(bob.socket.address), bob.public_key(), 1, named);
    // Only the REQUEST is delivered, so the single CHALLENGE can be inspected before it moves.
    net.deliver(1);
    ASSERT_EQ(net.count_sent('K'), 1);
    // The CHALLENGE goes to the REQUEST's source address, not to the address named inside it.
    EXPECT_EQ(last_sent('K').to, alice.socket.address);
}

}  // namespace
