// Presence where finding the friend is hard: a network too small for the records to land
// anywhere but on the two users' own nodes, and a link that drops for a few seconds.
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
using tavlo::test::connectivity_lines;
using tavlo::test::greetings_answered;
using tavlo::test::sip_agent;
using tavlo::test::two_core_bed;
using tavlo::test::wait_until;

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

// Ann's link drops for 5 s while both cores run and comes back with its default route, as a
// network manager puts it back. Ben's core never notices; Ann's forgot Ben's device when it went
// offline and must find it again, or Ben stays offline to her until his next periodic ONLINE,
// minutes later, and what she writes meanwhile waits in the DHT.
TEST(two_core_presence, after_a_5_s_link_drop_the_friend_shows_online_within_20_s_and_takes_a_message_directly)
{
    TAVLO_REQUIRE_NETNS();
    using clock_type = std::chrono::steady_clock;
    two_core_bed bed;
    // Ann's machine has a default route from the start, so her core starts online.
    bed.add_default_route(0);
    bed.start_core(0);
    bed.start_core(1);
    bed_user ann = tavlo::test::log_in(bed, 0);
    bed_user ben = tavlo::test::log_in(bed, 1);
    ASSERT_TRUE(tavlo::test::meet(ann, ben));
    // Ben's core must not be greeting Ann when her link drops: its resend would reach her after
    // the return and find Ben for her. A core that met its friend only through the friend's
    // greeting never greets, but 30 s leave nothing of the start in flight either.
    wait_until([&] { return greetings_answered(bed.core(0)) && greetings_answered(bed.core(1)); }, 30s);

    const std::size_t before_drop = ann.agent->received_count();
    const auto dropped = clock_type::now();
    bed.set_link(0, false);
    ASSERT_TRUE(wait_until(
        [&] {
            return clock_type::now() - dropped >= 5s &&
                   tavlo::test::count_lines(bed.core(0), "connectivity changing to OFFLINE") > 0;
        },
        30s))
        << "Ann's core notices the drop:" << connectivity_lines(bed.core(0));
    ASSERT_TRUE(tavlo::test::sees(*ann.agent, "closed", 0ms, before_drop)) << "Ben shows offline to Ann meanwhile";

    const std::size_t before_return = ann.agent->received_count();
    bed.set_link(0, true);
    const auto returned = clock_type::now();
    std::optional<long long> online_after;
    const auto ben_open = [&](const std::string& d) {
        return d.rfind("NOTIFY ", 0) == 0 && sip_agent::header_of(d, "from").find(ben.key) != std::string::npos &&
               d.find("<impp:basic>open<") != std::string::npos;
    };
    if (ann.agent->wait_for(ben_open, 20s, before_return)) online_after = ms(clock_type::now() - returned);
    EXPECT_TRUE(online_after) << "Ann sees Ben online within 20 s of the return:" << connectivity_lines(bed.core(0));

    // Typed 5 s after the return, or once Ben shows online when that took longer.
    wait_until([&] { return clock_type::now() - returned >= 5s; }, 5s);
    ann.agent->send_raw(
        tavlo::test::request_text(*ann.agent, "MESSAGE", ben.key, "after-the-drop", "", "are you still there?"));
    const auto answer = ann.agent->wait_for_response("after-the-drop", 30s);
    ASSERT_TRUE(answer) << "the message is answered";
    EXPECT_EQ(sip_agent::status_of(*answer), "200") << "Ben's agent answers it, not Ann's core keeping it for later";
    std::printf("[ figures  ] after a 5 s link drop: Ann sees Ben online %lld ms after the return; a message 5 s after "
                "it is answered %s\n",
                online_after.value_or(-1), sip_agent::status_of(*answer).c_str());
    RecordProperty("online_after_return_ms", std::to_string(online_after.value_or(-1)));
}

}  // namespace
