// One host flooding the node with queries must not take the whole reply budget: the others
// are still answered. Virtual time; the socket keeps what the node sends.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dht_test_util.h"

namespace {

using namespace dht_test;

constexpr int kRate = 8000;
constexpr int kSeconds = 180;
constexpr int kFloodPerSecond = 200;

std::string ping_from(char id_fill, const std::string& tid)
{
    return query("ping", "2:id20:" + id_of(id_fill), tid);
}

std::string find_node_from(char id_fill, const std::string& tid)
{
    return query("find_node", "2:id20:" + id_of(id_fill) + "6:target20:" + id_of('T'), tid);
}

struct FloodResult {
    int others_asked = 0;
    int others_answered = 0;
    size_t flood_bytes_answered = 0;
    size_t most_sent_in_a_second = 0;
};

// Floods from `flooder(i)` for three minutes; every other second a fresh host on its own /24 pings.
FloodResult run_flood(const std::function<std::string(int)>& flooder)
{
    CapturingSocket socket;
    NodeFixture fx(&socket);
    fx.node->suspend_queries();  // only answers go out
    fx.node->enable(false, 0);
    fx.node->enable(true, kRate);
    FloodResult r;
    int sent_by_flood = 0;
    for (int s = 0; s < kSeconds; ++s) {
        size_t sent_this_second = 0;
        for (int i = 0; i < kFloodPerSecond; ++i) {
            const std::string q = find_node_from('f', "fl");
            const size_t before = socket.sent.size();
            fx.node->handle_packet(nullptr, reinterpret_cast<const unsigned char*>(q.data()), q.size(),
                                   addr(flooder(sent_by_flood++).c_str()));
            if (socket.sent.size() > before) {
                r.flood_bytes_answered += socket.sent.back().data.size();
                sent_this_second += socket.sent.back().data.size();
            }
        }
        if (s % 2 == 0) {
            const std::string from = "5.6." + std::to_string(s / 2) + ".9:7000";
            const std::string q = ping_from('o', "ot");
            const size_t before = socket.sent.size();
            fx.node->handle_packet(nullptr, reinterpret_cast<const unsigned char*>(q.data()), q.size(),
                                   addr(from.c_str()));
            ++r.others_asked;
            if (socket.sent.size() > before) {
                ++r.others_answered;
                sent_this_second += socket.sent.back().data.size();
            }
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
    // The flood takes at most an eighth of the rate per second, plus a burst of two seconds' worth.
    const size_t fair_part = size_t(kSeconds) * kRate / 8 + 2 * kRate / 8 + 1500;
    struct Case {
        const char* what;
        std::function<std::string(int)> flooder;
    } cases[] = {
        {"one address", [](int) { return std::string("1.2.3.4:6881"); }},
        {"one address, many ports", [](int i) { return "1.2.3.4:" + std::to_string(1024 + i % 60000); }},
        {"one /24", [](int i) { return "1.2.3." + std::to_string(1 + i % 254) + ":6881"; }},
    };
    for (const Case& c : cases) {
        const FloodResult r = run_flood(c.flooder);
        EXPECT_EQ(r.others_answered, r.others_asked) << c.what;
        EXPECT_GT(r.flood_bytes_answered, 0u) << c.what << ": the flooder keeps its own share";
        EXPECT_LE(r.flood_bytes_answered, fair_part) << c.what;
    }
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
    EXPECT_GT(r.flood_bytes_answered, size_t(kSeconds - 3) * kRate) << "the budget is still spent on answers";
}

}  // namespace
