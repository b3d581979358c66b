// One host flooding the node with queries must not take the whole reply budget: the others
// are still answered. Virtual time; the socket keeps what the node sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "dht_test_util.h"

namespace {

using namespace dht_test;

constexpr int kRate = 8000;
constexpr int kSeconds = 180;
constexpr int kFloodPerSecond = 200;
constexpr int kCrowdPerSecond = 8;

std::string ping_from(char id_fill, const std::string& tid)
{
    return query("ping", "2:id20:" + id_of(id_fill), tid);
}

std::string find_node_from(char id_fill, const std::string& tid)
{
    return query("find_node", "2:id20:" + id_of(id_fill) + "6:target20:" + id_of('T'), tid);
}

struct FloodResult {
    int pings_asked = 0;
    int pings_answered = 0;
    int crowd_asked = 0;
    int crowd_answered = 0;
    int flood_answered = 0;
    size_t most_sent_in_a_second = 0;
};

std::string host_on_its_own_24(int s)
{
    return "5.6." + std::to_string(s) + ".9:7000";
}

// Three minutes of flood from `flooder(i)`. Each second a crowd of hosts, each on a /24 of
// its own, asks once; every other second `pinger(s)` pings, by default a fresh host.
FloodResult run_flood(const std::function<std::string(int)>& flooder,
                      const std::function<std::string(int)>& pinger = host_on_its_own_24)
{
    CapturingSocket socket;
    NodeFixture fx(&socket);
    fx.node->suspend_queries();  // only answers go out
    fx.node->enable(false, 0);
    fx.node->enable(true, kRate);
    FloodResult r;
    int flood_sent = 0;
    size_t sent_this_second = 0;
    auto ask = [&](const std::string& q, const std::string& from) {
        const size_t before = socket.sent.size();
        fx.node->handle_packet(nullptr, reinterpret_cast<const unsigned char*>(q.data()), q.size(),
                               addr(from.c_str()));
        if (socket.sent.size() == before) return false;
        sent_this_second += socket.sent.back().data.size();
        return true;
    };
    for (int s = 0; s < kSeconds; ++s) {
        sent_this_second = 0;
        for (int i = 0; i < kFloodPerSecond; ++i) {
            if (ask(find_node_from('f', "fl"), flooder(flood_sent++))) ++r.flood_answered;
            // The crowd's queries arrive in the middle of the flood.
            if (i % (kFloodPerSecond / kCrowdPerSecond) == kFloodPerSecond / kCrowdPerSecond - 1) {
                const int j = i / (kFloodPerSecond / kCrowdPerSecond);
                ++r.crowd_asked;
                if (ask(find_node_from('c', "cr"), "7." + std::to_string(s) + "." + std::to_string(j) + ".1:6881"))
                    ++r.crowd_answered;
            }
        }
        if (s % 2 == 0) {
            ++r.pings_asked;
            if (ask(ping_from('o', "ot"), pinger(s / 2))) ++r.pings_answered;
        }
        r.most_sent_in_a_second = std::max(r.most_sent_in_a_second, sent_this_second);
        socket.sent.clear();
        fx.clock.advance_seconds(1);
        fx.node->tick();
    }
    return r;
}

TEST(DhtFairness, OneHostFloodingLeavesRoomForTheOthers)
{
    struct Case {
        const char* what;
        std::function<std::string(int)> flooder;
    } cases[] = {
        {"one address", [](int) { return std::string("1.2.3.4:6881"); }},
        {"one address, many ports", [](int i) { return "1.2.3.4:" + std::to_string(1024 + i % 60000); }},
        {"one /24", [](int i) { return "1.2.3." + std::to_string(1 + i % 254) + ":6881"; }},
        {"one host on the local network", [](int) { return std::string("10.1.2.3:6881"); }},
        {"one local host, many ports", [](int i) { return "192.168.1.20:" + std::to_string(1024 + i % 60000); }},
        {"this machine", [](int) { return std::string("127.0.0.1:6881"); }},
    };
    for (const Case& c : cases) {
        const FloodResult r = run_flood(c.flooder);
        EXPECT_EQ(r.pings_answered, r.pings_asked) << c.what;
        EXPECT_EQ(r.crowd_answered, r.crowd_asked) << c.what;
        // What the others leave unused still goes to the flooder, within the node's budget.
        EXPECT_GT(r.flood_answered, kSeconds * 10) << c.what;
        EXPECT_LE(r.most_sent_in_a_second, size_t(3 * kRate + 1500)) << c.what;
    }
}

// Local addresses cost a flooder nothing: one host can hold many of its network's, and any user
// of the machine can send from all of 127/8. Together they hold one source's share.
TEST(DhtFairness, ManyLocalAddressesTogetherLeaveRoomForTheOthers)
{
    struct Case {
        const char* what;
        std::function<std::string(int)> flooder;
    } cases[] = {
        {"16 addresses on the local network",
         [](int i) { return "192.168.1." + std::to_string(100 + i % 16) + ":6881"; }},
        {"254 addresses on the local network",
         [](int i) { return "10.0.7." + std::to_string(1 + i % 254) + ":6881"; }},
        {"this machine from all of 127/8",
         [](int i) { return "127." + std::to_string(i % 256) + "." + std::to_string(i / 256 % 256) + ".1:6881"; }},
    };
    for (const Case& c : cases) {
        const FloodResult r = run_flood(c.flooder);
        // Not every one: a querier whose two slots both fall on flooders' counts as past its
        // share too, and the more flooding addresses, the likelier that is.
        EXPECT_GE(r.pings_answered * 10, r.pings_asked * 9) << c.what << ": " << r.pings_answered << " of "
                                                             << r.pings_asked << " pings answered";
        EXPECT_GE(r.crowd_answered * 10, r.crowd_asked * 9) << c.what << ": " << r.crowd_answered << " of "
                                                             << r.crowd_asked << " crowd queries answered";
        EXPECT_GT(r.flood_answered, kSeconds * 10) << c.what;
        EXPECT_LE(r.most_sent_in_a_second, size_t(3 * kRate + 1500)) << c.what;
    }
}

// Local addresses together hold one source's share, but one local host flooding still leaves
// room for its neighbours on the same network.
TEST(DhtFairness, OneLocalHostFloodingLeavesRoomForItsNeighbours)
{
    const FloodResult r = run_flood([](int) { return std::string("192.168.1.20:6881"); },
                                    [](int s) { return "192.168.1." + std::to_string(30 + s % 2) + ":7000"; });
    EXPECT_EQ(r.pings_answered, r.pings_asked);
    EXPECT_EQ(r.crowd_answered, r.crowd_asked);
}

// A flood from ever new sources cannot grow the node's state or lift the global budget.
TEST(DhtFairness, SpoofedSourcesStayWithinTheGlobalBudget)
{
    const FloodResult r = run_flood([](int i) {
        return std::to_string(11 + (i >> 16) % 80) + "." + std::to_string((i >> 8) & 0xff) + "." +
               std::to_string(i & 0xff) + ".1:6881";
    });
    // Never more than the quota's ceiling (3 s of rate) plus the one answer that crossed zero.
    EXPECT_LE(r.most_sent_in_a_second, size_t(3 * kRate + 1500));
    EXPECT_GT(r.flood_answered, kSeconds * 10) << "the budget is still spent on answers";
}

}  // namespace
