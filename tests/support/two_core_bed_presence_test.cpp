// Presence on a network too small for the records to land anywhere but on the two users' own
// nodes.
#include "support/two_core_bed.h"
#include "support/two_core_bed_users.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::bed_user;
using tavlo::test::two_core_bed;

long long ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A network of the two users' nodes alone, with no router: Ann's core knows no node and Ben's
// knows only Ann's, so each core's table holds just the other and each stores the pair's record
// only on the other's node. The record each needs is then in its own node's store and nowhere
// else: a router or a third node in reach would hold a copy and hide a lookup that never reads
// its own node.
TEST(two_core_presence, two_users_whose_tables_hold_only_each_other_see_each_other_within_20_s)
{
    TAVLO_REQUIRE_NETNS();
    two_core_bed bed(0);
    tavlo::test::write_dht_state(bed.core_dir(0) + "/dht.dat", {});
    bed.start_core(0);
    bed_user ann = tavlo::test::log_in(bed, 0);
    tavlo::test::write_dht_state(bed.core_dir(1) + "/dht.dat",
                                 {{bed.core_address(0), bed.core(0).external_port()}});
    bed.start_core(1);
    bed_user ben = tavlo::test::log_in(bed, 1);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(tavlo::test::subscribe(*ann.agent, ben.key, "ann-watches-ben"));
    ASSERT_TRUE(tavlo::test::subscribe(*ben.agent, ann.key, "ben-watches-ann"));
    std::optional<long long> ann_sees, ben_sees;
    tavlo::test::wait_until(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (!ann_sees && tavlo::test::sees(*ann.agent, "open", 0ms)) ann_sees = ms(now - start);
            if (!ben_sees && tavlo::test::sees(*ben.agent, "open", 0ms)) ben_sees = ms(now - start);
            return ann_sees && ben_sees;
        },
        20s);

    std::vector<long long> pings;
    const std::string ann_node = bed.core_address(0) + ":" + std::to_string(bed.core(0).external_port());
    for (int k = 0; k < 5; ++k)
        if (const auto took = tavlo::test::dht_ping(bed.core_namespace(1), ann_node)) pings.push_back(took->count());
    std::sort(pings.begin(), pings.end());
    const long long round_trip_us = pings.empty() ? -1 : pings[pings.size() / 2];
    std::printf("[ figures  ] subscribed to online on a network of the two users' nodes: Ann sees Ben %lld ms, "
                "Ben sees Ann %lld ms; one DHT round trip %lld us\n",
                ann_sees.value_or(-1), ben_sees.value_or(-1), round_trip_us);
    RecordProperty("online_ann_ms", std::to_string(ann_sees.value_or(-1)));
    RecordProperty("online_ben_ms", std::to_string(ben_sees.value_or(-1)));
    RecordProperty("dht_round_trip_us", std::to_string(round_trip_us));
    EXPECT_TRUE(ann_sees) << "Ann sees Ben online within 20 s";
    EXPECT_TRUE(ben_sees) << "Ben sees Ann online within 20 s";
}

}  // namespace
