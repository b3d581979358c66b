// The real program quits, its friend (a peer on the namespace test bed) writes five messages,
// which his core keeps, and both start again: his core sends them again in one burst once the
// program is back, and its transcript shows them in the order he wrote them.
//
// The program's core corrects a message's creation time by the mean clock offset of the
// sending device, and each request of the burst adds a sample to that mean. The program's core
// is made to remember the friend's device as seconds behind its clock, so the mean falls by a
// hundred milliseconds or more with each packet of his after the start: far more than the
// milliseconds between the messages' creations.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/acceptance/ui_program.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::bed_peerbot_options;
using tavlo::test::eventually_true;
using tavlo::test::peerbot;
using tavlo::test::program_and_peer;
using tavlo::test::row_of;
using tavlo::test::shown_program;
using tavlo::test::store_file;
using tavlo::test::widget_remote;

constexpr int kBurst = 5;
// How far behind its clock the program's core takes the friend's to run; the program stays
// away at least as long, so that no corrected time reaches the present and is cut there.
constexpr std::chrono::milliseconds kBehind = 6s;
const std::string kContacts = "contactListTableView";
const std::string kTranscript = "conversationSplitViewPane/tableView";

// The numbers of the burst's messages in the order the transcript shows them, top to bottom.
std::vector<int> shown_order(const widget_remote& look)
{
    const std::string prefix = "burst ";
    std::vector<std::pair<int, int>> rows;  // row, number
    for (const auto& w : look.widgets(kTranscript))
        if (w.name == "messageLabel" && w.text.rfind(prefix, 0) == 0)
            rows.emplace_back(w.row, std::atoi(w.text.c_str() + prefix.size()));
    std::sort(rows.begin(), rows.end());
    std::vector<int> out;
    for (const auto& [row, number] : rows) out.push_back(number);
    return out;
}

// The device the friend's requests came from, as the program's core logs it; 0 when none came.
std::uint32_t device_of(const std::string& log, const std::string& friend_key)
{
    const std::string said = "incoming SIP-REQUEST from " + friend_key + " [dev: ";
    const auto at = log.find(said);
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::strtoul(log.c_str() + at + said.size(), nullptr, 16));
}

// How many offline items the program's core fetched from the DHT, as its log tells.
int items_fetched(const std::string& log)
{
    const std::string said = "get_callback: buffer_size = ";
    int count = 0;
    for (auto at = log.find(said); at != std::string::npos; at = log.find(said, at + 1))
        count += std::atoi(log.c_str() + at + said.size()) > 0 ? 1 : 0;
    return count;
}

// Writes into the stopped program's core store that the friend's device runs `behind` its
// clock, as a core that met it so would have kept.
testing::AssertionResult remember_clock_behind(const std::string& core_store, const std::string& friend_key,
                                               std::uint32_t device, std::chrono::milliseconds behind)
{
    store_file store(core_store, true);
    if (!store.open()) return testing::AssertionFailure() << "cannot open " << core_store;
    if (!store.run("insert into devices(subscription_id, device_id, clock_offset) select subscription_id, " +
                   std::to_string(static_cast<std::int32_t>(device)) + ", " + std::to_string(behind.count()) +
                   " from subscriptions where hex(public_key) = upper('" + friend_key +
                   "') on conflict(subscription_id, device_id) do update set clock_offset = excluded.clock_offset"))
        return testing::AssertionFailure() << sqlite3_errmsg(store.handle());
    if (sqlite3_changes(store.handle()) != 1) return testing::AssertionFailure() << "the store does not know the friend";
    return testing::AssertionSuccess();
}

TEST(ui_offline_burst, messages_kept_while_the_program_was_away_show_in_the_order_they_were_written)
{
    TAVLO_REQUIRE_NETNS();
    program_and_peer both;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    // A live message: the program's core logs the device the friend writes from.
    const auto live = both.bob->send(both.my_key, "before the burst");
    ASSERT_TRUE(both.bob->wait_for("confirmed " + std::to_string(live) + " 200", 30s)) << both.last_words();

    // The program quits in order, and the friend's core hears it leave.
    const std::size_t before_quit = both.bob->event_count();
    both.program->process->signal(SIGTERM);
    ASSERT_EQ(both.program->process->wait_exit(30s), 0) << both.last_words();
    // Written out by now.
    const std::uint32_t device = device_of(both.program->process->log(), both.bob_key);
    ASSERT_NE(device, 0u) << both.last_words();
    ASSERT_TRUE(both.bob->wait_for("presence " + both.my_key + " closed", 30s, before_quit)) << both.last_words();

    // Five messages in one go, each kept for later. The DHT sleeps until the friend has quit,
    // so that his core keeps them for direct delivery and for the DHT at its next start.
    both.bed.pause_swarm(true);
    const std::size_t before_burst = both.bob->event_count();
    for (int i = 0; i < kBurst; ++i) both.bob->command("send " + both.my_key + " burst " + std::to_string(i));
    ASSERT_TRUE(eventually_true([&] { return both.bob->events("sending ").size() == 1 + kBurst; }, 30s))
        << both.last_words();
    const auto named = both.bob->events("sending ");
    for (std::size_t i = 1; i < named.size(); ++i) {
        const auto answer = both.bob->wait_for("confirmed " + named[i].substr(8) + " ", 60s, before_burst);
        ASSERT_TRUE(answer) << both.last_words();
        ASSERT_EQ(answer->substr(answer->rfind(' ') + 1), "202") << "kept for later, not delivered";
    }
    const auto written = std::chrono::steady_clock::now();
    ASSERT_EQ(both.bob->quit(), 0) << both.last_words();
    both.bed.pause_swarm(false);

    // Both start again, the program first. The friend's core puts the five in the DHT only on
    // its first pass, 15 s after its start: it sends them again directly before then, as soon
    // as it finds the program.
    ASSERT_TRUE(
        remember_clock_behind(both.profile.application_folder() + "/messages.sqlite3", both.bob_key, device, kBehind));
    // The user comes back once the messages are older than the friend's clock is behind.
    std::this_thread::sleep_until(written + kBehind);
    both.program = std::make_unique<shown_program>(both.profile, both.x, &both.bed, std::vector<std::string>{"TZ=UTC"});
    auto& look = both.program->look;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    both.bob = std::make_unique<peerbot>(&both.bed.core_namespace(1), bed_peerbot_options(both.bed, 1));
    both.bob->start();
    ASSERT_EQ(both.bob->register_user(), 200) << both.last_words();
    both.befriend();
    store_file store(both.profile.store());
    ASSERT_TRUE(eventually_true(
        [&] { return store.value("SELECT count(*) FROM Message WHERE data LIKE 'burst %'") == std::to_string(kBurst); },
        120s))
        << both.last_words();

    // The conversation read again.
    const int row = row_of(look, kContacts, {"ContactOnlineCell", "ContactOfflineCell"});
    ASSERT_GE(row, 0) << both.last_words();
    ASSERT_TRUE(look.act("clickrow " + kContacts + " " + std::to_string(row)));
    std::vector<int> shown;
    ASSERT_TRUE(eventually_true([&] { return (shown = shown_order(look)).size() == kBurst; }, 20s))
        << testing::PrintToString(shown) << "\n" << both.last_words();
    std::string order;
    for (const int n : shown) order += " " + std::to_string(n);
    std::string times;
    for (const auto& t : store.column("SELECT timestamp FROM Message WHERE data LIKE 'burst %' ORDER BY data")) times += " " + t;
    std::printf("  shown in the order%s; stored times%s\n", order.c_str(), times.c_str());
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << "shown in the order" << order;

    // Its log is written out once it has quit: the DHT walk found none of the five.
    both.program->process->signal(SIGTERM);
    ASSERT_EQ(both.program->process->wait_exit(30s), 0);
    EXPECT_EQ(items_fetched(both.program->process->log()), 0) << "the five came from the DHT, not directly";
}

}  // namespace
