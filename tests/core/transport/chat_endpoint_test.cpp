/*
 * Tests chat_endpoint, the set of routes to one peer. It holds four fixed slots (local at 0,
 * public at 2, TURN at 3), a relay_part of up to five relay entries each with its own token, and a
 * flags word with one bit per route. best_endpoint picks the first enabled route, fixed slots
 * before relays, and hands back its token. disable_best_ep clears that route's bit, so repeated
 * calls walk the routes in order. uses_relay tells whether the chosen route goes through a relay
 * or the TURN slot.
 */
#include "core/transport/chat_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/transport/log_capture.h"

namespace {

using endpoint = boost::asio::ip::udp::endpoint;
using tavlo::test::log_capture;

endpoint ep(const char* address, unsigned short port)
{
    return {boost::asio::ip::make_address(address), port};
}

std::string token(char fill)
{
    // Accepted tokens are exactly relay_token_size long, and tests tell them apart by their fill
    // character.
    return std::string(relay_token_size, fill);
}

// A local and a public address, then two relays (tokens 'a' and 'b').
chat_endpoint local_public_and_two_relays()
{
    chat_endpoint routes;
    routes.fixed[0] = ep("192.168.1.5", 5000);
    routes.fixed[2] = ep("198.51.100.5", 5000);
    chat_endpoint::add_relay_entry(routes.relays, ep("203.0.113.1", 7000), token('a'));
    chat_endpoint::add_relay_entry(routes.relays, ep("203.0.113.2", 7000), token('b'));
    return routes;
}

}  // namespace

TEST(ChatEndpoint, NewValueIsEmptyWithEveryRouteEnabled)
{
    const chat_endpoint routes;
    EXPECT_EQ(chat_endpoint::all_bits, routes.flags);
    EXPECT_TRUE(chat_endpoint::has_no_relay_entries(routes.relays));
    EXPECT_FALSE(routes.has_enabled_ep());
    EXPECT_FALSE(routes.uses_relay());
    std::string t = "stale";
    // best_endpoint overwrites the token it is given, here with an empty string because there is
    // no route.
    EXPECT_TRUE(chat_endpoint::is_empty(routes.best_endpoint(&t)));
    EXPECT_EQ("", t);
}

TEST(ChatEndpoint, RelayEntriesFillThenReplaceRoundRobin)
{
    relay_part part;
    // The five relay entries use bits 16 to 256, one per index. Once all five are used, the sixth
    // and seventh replace indexes 0 and 1 in turn.
    const std::uint32_t expected_bits[] = {16, 32, 64, 128, 256, 16, 32};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(expected_bits[i], chat_endpoint::add_relay_entry(part, ep("203.0.113.1", 1000 + i), token('a' + i)))
            << "entry " << i;
    }
    EXPECT_EQ(5, chat_endpoint::relay_entry_count(part));
    EXPECT_EQ(ep("203.0.113.1", 1005), part.endpoints[0]);
    EXPECT_EQ(ep("203.0.113.1", 1006), part.endpoints[1]);
    // next_victim now points at index 2, the next entry to be replaced.
    EXPECT_EQ(2, part.next_victim);

    // A known address keeps its index and takes the new token.
    EXPECT_EQ(64u, chat_endpoint::add_relay_entry(part, ep("203.0.113.1", 1002), token('z')));
    // Updating the token of a known address adds no entry.
    EXPECT_EQ(5, part.count);
    EXPECT_EQ(token('z'), part.tokens[2]);
}

TEST(ChatEndpoint, RefusedRelayRoutesChangeNothing)
{
    struct refused_case {
        const char* name;
        endpoint where;
        std::string token;
    };
    const refused_case cases[] = {
        {"port 0", ep("203.0.113.1", 0), token('a')},
        {"address 0.0.0.0", ep("0.0.0.0", 4000), token('a')},
        {"empty token", ep("203.0.113.1", 4000), ""},
        {"short token", ep("203.0.113.1", 4000), std::string(21, 'a')},
        {"long token", ep("203.0.113.1", 4000), std::string(23, 'a')},
    };
    for (const auto& c : cases) {
        relay_part part;
        // A refused entry returns bit 0 and leaves count at zero. Tokens one byte short or one
        // byte long are refused like an empty one.
        EXPECT_EQ(0u, chat_endpoint::add_relay_entry(part, c.where, c.token)) << c.name;
        EXPECT_EQ(0, part.count) << c.name;
    }
}

TEST(ChatEndpoint, RelayFlagsOverrideDirectRoutes)
{
    chat_endpoint routes = local_public_and_two_relays();
    // All fixed bits and relay 0 are off, so relay 1 is the only enabled route.
    routes.flags = chat_endpoint::relay_bits & ~chat_endpoint::relay_bit(0);

    std::string t;
    EXPECT_EQ(ep("203.0.113.2", 7000), routes.best_endpoint(&t));
    EXPECT_EQ(token('b'), t);
    EXPECT_TRUE(routes.uses_relay());
}

TEST(ChatEndpoint, DisablingWalksTheRoutesInOrderThenFallsBack)
{
    chat_endpoint routes = local_public_and_two_relays();

    struct step {
        endpoint route;
        bool relayed;
    };
    const step walk[] = {
        {ep("192.168.1.5", 5000), false},
        {ep("198.51.100.5", 5000), false},
        {ep("203.0.113.1", 7000), true},
        {ep("203.0.113.2", 7000), true},
    };
    for (const auto& s : walk) {
        ASSERT_TRUE(routes.has_enabled_ep());
        EXPECT_EQ(s.route, routes.best_endpoint());
        EXPECT_EQ(s.relayed, routes.uses_relay());
        // Each call clears the bit of the route just chosen, so the next best route is the
        // following step of the walk.
        routes.disable_best_ep();
    }
    EXPECT_FALSE(routes.has_enabled_ep());
    // Nothing enabled: still a real route, never an empty address.
    EXPECT_EQ(ep("192.168.1.5", 5000), routes.best_endpoint());

    log_capture log;
    routes.disable_best_ep();
    // A further disable with nothing enabled only logs. The message is matched exactly, so
    // changing its text breaks this test.
    EXPECT_TRUE(log.saw("disable_best_ep() called on chat_endpoint that has all eps disabled already."));
}

TEST(ChatEndpoint, BestRouteIsNeverEmptyWhileARouteIsEnabled)
{
    // A relay bit of an entry not in use next to a used entry whose bit is clear.
    chat_endpoint routes;
    chat_endpoint::add_relay_entry(routes.relays, ep("203.0.113.1", 7000), token('a'));
    // Only relay index 3 is flagged, but only index 0 holds an entry, so that bit points at no
    // route.
    routes.flags = chat_endpoint::relay_bit(3);
    ASSERT_TRUE(routes.has_enabled_ep());
    std::string t;
    // Instead of returning the empty endpoint of index 3, best_endpoint falls back to the entry
    // that is in use.
    EXPECT_EQ(ep("203.0.113.1", 7000), routes.best_endpoint(&t));
    EXPECT_EQ(token('a'), t);
    EXPECT_TRUE(routes.uses_relay());

    // Disabling first drops the stray bit, then reports that nothing is left.
    routes.disable_best_ep();
    EXPECT_FALSE(routes.has_enabled_ep());

    // The TURN slot with address 0.0.0.0 is no route, whatever its port.
    chat_endpoint turn;
    // An unspecified address rules out the slot even with a nonzero port.
    turn.fixed[3] = ep("0.0.0.0", 3478);
    EXPECT_FALSE(turn.has_enabled_ep());
    EXPECT_TRUE(chat_endpoint::is_empty(turn.best_endpoint()));
}

TEST(ChatEndpoint, TurnRouteCountsAsRelayed)
{
    chat_endpoint routes;
    routes.fixed[3] = ep("198.51.100.77", 49152);
    EXPECT_EQ(ep("198.51.100.77", 49152), routes.best_endpoint());
    // The TURN slot counts as relayed. Once fixed[1] is set it is chosen ahead of slot 3, and
    // uses_relay turns false.
    EXPECT_TRUE(routes.uses_relay());
    routes.fixed[1] = ep("10.0.0.9", 5000);
    EXPECT_FALSE(routes.uses_relay());
}

TEST(ChatEndpoint, RelayPartsCompareAsSetsOfRoutes)
{
    relay_part a, b, c;
    chat_endpoint::add_relay_entry(a, ep("203.0.113.1", 7000), token('a'));
    chat_endpoint::add_relay_entry(a, ep("203.0.113.2", 7000), token('b'));
    chat_endpoint::add_relay_entry(b, ep("203.0.113.2", 7000), token('b'));
    chat_endpoint::add_relay_entry(b, ep("203.0.113.1", 7000), token('a'));
    chat_endpoint::add_relay_entry(c, ep("203.0.113.2", 7000), token('b'));
    chat_endpoint::add_relay_entry(c, ep("203.0.113.1", 7000), token('x'));

    // Insertion order does not matter, but a different token for the same address makes the parts
    // differ.
    EXPECT_TRUE(chat_endpoint::equals(a, b));
    EXPECT_FALSE(chat_endpoint::equals(a, c));
    EXPECT_TRUE(chat_endpoint::equals(relay_part{}, relay_part{}));
    EXPECT_FALSE(chat_endpoint::equals(a, relay_part{}));

    EXPECT_TRUE(chat_endpoint::contains(a, ep("203.0.113.2", 7000)));
    // contains compares the port as well as the address.
    EXPECT_FALSE(chat_endpoint::contains(a, ep("203.0.113.2", 7001)));
    // Unused entries hold empty endpoints, which are no route.
    EXPECT_FALSE(chat_endpoint::contains(a, endpoint()));

    relay_part merged;
    chat_endpoint::add_relay_entries(merged, a);
    EXPECT_TRUE(chat_endpoint::equals(merged, a));
    chat_endpoint::clear_relay_entries(merged);
    EXPECT_TRUE(chat_endpoint::has_no_relay_entries(merged));
    // Clearing empties the tokens too, not just the count.
    EXPECT_TRUE(merged.tokens[0].empty());
}

TEST(ChatEndpoint, ClearingFixedRoutesKeepsTheRelays)
{
    chat_endpoint routes;
    routes.fixed[0] = ep("192.168.1.5", 5000);
    chat_endpoint::add_relay_entry(routes.relays, ep("203.0.113.1", 7000), token('a'));
    routes.clear_fixed();
    // clear_fixed switches off only the fixed bits, so the relay entry becomes the best route.
    EXPECT_EQ(chat_endpoint::all_bits & ~chat_endpoint::fixed_bits, routes.flags);
    EXPECT_EQ(ep("203.0.113.1", 7000), routes.best_endpoint());

    routes.clear();
    EXPECT_EQ(chat_endpoint::all_bits, routes.flags);
    // clear also drops the relay entries: flags return to all_bits, yet nothing is enabled.
    EXPECT_FALSE(routes.has_enabled_ep());
}
