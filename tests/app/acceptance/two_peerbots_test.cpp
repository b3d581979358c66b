// Two users, each the application's whole stack without windows (a peerbot), on cores in
// network namespaces of their own with the bed's DHT swarm between them: they register, see
// each other, exchange a message once, stop in order and get what was left for them; and a
// burst of thousands arrives whole, once and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/peerbot/peerbot_driver.h"
#include "support/two_core_bed.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::bed_peerbot_options;
using tavlo::test::peerbot;
using tavlo::test::two_core_bed;
using tavlo::test::wait_until;
using clock_type = std::chrono::steady_clock;

// Where the time went, printed with the test's output.
class stopwatch {
public:
    void lap(const char* what)
    {
        const auto now = clock_type::now();
        std::printf("  %-40s %7.2f s\n", what, std::chrono::duration<double>(now - last_).count());
        last_ = now;
    }

private:
    clock_type::time_point last_ = clock_type::now();
};

struct user {
    std::unique_ptr<peerbot> bot;
    std::string key;
};

user bring_up(two_core_bed& bed, int i, const std::string& nickname)
{
    user u;
    u.bot = std::make_unique<peerbot>(&bed.core_namespace(i), bed_peerbot_options(bed, i));
    u.key = u.bot->create(nickname);
    u.bot->start();
    EXPECT_EQ(u.bot->register_user(), 200) << u.bot->last_words();
    return u;
}

bool sees(const user& watcher, const std::string& key, const std::string& status, std::size_t from = 0)
{
    const auto lines = watcher.bot->events();
    for (std::size_t k = from; k < lines.size(); ++k)
        if (lines[k] == "presence " + key + " " + status) return true;
    return false;
}

// Subscribes both ways until each sees the other open. Finding each other takes the cores a
// while; a refreshed subscription, as the application's keep-alive sends it, announces again.
bool meet(user& a, user& b)
{
    for (int round = 0; round < 8; ++round) {
        a.bot->subscribe(b.key);
        b.bot->subscribe(a.key);
        if (wait_until([&] { return sees(a, b.key, "open") && sees(b, a.key, "open"); }, 15s)) return true;
    }
    return false;
}

// The index of the first event that equals the line, or the count when none does.
std::size_t index_of(const peerbot& bot, const std::string& line)
{
    const auto lines = bot.events();
    std::size_t k = 0;
    while (k < lines.size() && lines[k] != line) ++k;
    return k;
}

// The UDP sockets of a namespace that dropped datagrams, "address/port:drops" each (the
// address as /proc/net/udp writes it), from the table's drops column; " none" when none did.
std::string udp_drops(const tavlo::test::netns& ns)
{
    std::string table;
    if (ns.exec({"cat", "/proc/net/udp"}, &table) != 0) return "?";
    std::istringstream rows(table);
    std::string out;
    std::string row;
    std::getline(rows, row);  // the heading
    while (std::getline(rows, row)) {
        std::istringstream in(row);
        std::vector<std::string> fields;
        for (std::string field; in >> field;) fields.push_back(field);
        if (fields.size() < 13 || fields.back() == "0") continue;
        const std::string& local = fields[1];
        const unsigned long port = std::strtoul(local.substr(local.find(':') + 1).c_str(), nullptr, 16);
        out += " " + local.substr(0, local.find(':')) + "/" + std::to_string(port) + ":" + fields.back();
    }
    return out.empty() ? " none" : out;
}

std::string message_line(const user& from, std::uint64_t id, const std::string& text)
{
    return "message " + from.key + " " + std::to_string(id) + " " + text;
}

TEST(two_peerbots, register_meet_exchange_once_stop_in_order_and_get_what_was_left_after_a_restart)
{
    TAVLO_REQUIRE_NETNS();
    stopwatch time;
    two_core_bed bed(12);
    time.lap("bed with its swarm");

    user alice = bring_up(bed, 0, "Alice");
    user bob = bring_up(bed, 1, "Bob");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(alice.key.size(), 64u);
    ASSERT_EQ(bob.key.size(), 64u);
    ASSERT_NE(alice.key, bob.key);
    time.lap("both created, started, registered 200");

    ASSERT_TRUE(meet(alice, bob)) << alice.bot->last_words() << "\n" << bob.bot->last_words();
    time.lap("each sees the other open");

    // A message: confirmed 200 once at Alice's, received once at Bob's.
    const std::uint64_t hello = alice.bot->send(bob.key, "hello bob");
    ASSERT_TRUE(alice.bot->wait_for("confirmed " + std::to_string(hello) + " ", 30s)) << alice.bot->last_words();
    ASSERT_TRUE(bob.bot->wait_for("message ", 30s)) << bob.bot->last_words();
    time.lap("message confirmed and received");
    std::this_thread::sleep_for(2s);  // room for any repeat to show
    time.lap("no repeat within 2 s");
    EXPECT_EQ(alice.bot->events("confirmed "), std::vector<std::string>{"confirmed " + std::to_string(hello) + " 200"});
    EXPECT_EQ(bob.bot->events("message "), std::vector<std::string>{message_line(alice, hello, "hello bob")});
    EXPECT_EQ(bob.bot->events("repeat "), std::vector<std::string>{}) << "handed to the application once";

    // A whisper the other way, its text over two lines.
    const std::uint64_t psst = bob.bot->send(alice.key, "psst\nalice", 25);
    const std::string whisper = "whisper " + bob.key + " " + std::to_string(psst) + " 25 psst\\nalice";
    ASSERT_TRUE(alice.bot->wait_for(whisper, 30s)) << alice.bot->last_words();
    ASSERT_TRUE(bob.bot->wait_for("confirmed " + std::to_string(psst) + " 200", 30s)) << bob.bot->last_words();
    time.lap("whisper confirmed and received");

    // A call: Alice rings Bob, he answers, she hangs up; each side hears of its end once.
    const std::size_t alice_before_call = alice.bot->event_count();
    const std::size_t bob_before_call = bob.bot->event_count();
    alice.bot->command("call " + bob.key);
    const auto placed = alice.bot->wait_for("call placed ", 30s, alice_before_call);
    ASSERT_TRUE(placed) << alice.bot->last_words();
    const std::string alice_call = placed->substr(std::string("call placed ").size());
    const auto incoming = bob.bot->wait_for("call incoming ", 30s, bob_before_call);
    ASSERT_TRUE(incoming) << bob.bot->last_words();
    EXPECT_EQ(incoming->substr(incoming->rfind(' ') + 1), alice.key);
    const std::string bob_call = incoming->substr(14, incoming->rfind(' ') - 14);
    ASSERT_TRUE(alice.bot->wait_for("call ringing " + alice_call, 30s, alice_before_call)) << alice.bot->last_words();
    bob.bot->command("answer " + bob_call);
    ASSERT_TRUE(alice.bot->wait_for("call started " + alice_call, 30s, alice_before_call)) << alice.bot->last_words();
    ASSERT_TRUE(bob.bot->wait_for("call started " + bob_call, 30s, bob_before_call)) << bob.bot->last_words();
    alice.bot->command("hangup " + alice_call);
    ASSERT_TRUE(alice.bot->wait_for("call ended " + alice_call, 30s, alice_before_call)) << alice.bot->last_words();
    ASSERT_TRUE(bob.bot->wait_for("call ended " + bob_call, 30s, bob_before_call)) << bob.bot->last_words();
    EXPECT_FALSE(wait_until([&] { return bob.bot->events("call ended ").size() > 1; }, 2s));
    EXPECT_EQ(alice.bot->events("call ended ").size(), 1u);
    EXPECT_TRUE(alice.bot->events("error ").empty());
    EXPECT_TRUE(bob.bot->events("error ").empty());
    time.lap("call rung, answered and hung up");

    // Bob stops: the core's stop runs beside the agent's, and the stop ends within the core's
    // 30 s shutdown bound.
    const std::size_t before_stop = bob.bot->event_count();
    const std::size_t alice_before = alice.bot->event_count();
    const long stop_ms = bob.bot->stop();
    time.lap("Bob's stop");
    std::printf("  Bob's stop took %ld ms by the program's own clock\n", stop_ms);
    EXPECT_LT(stop_ms, 32000);
    const auto teardown = bob.bot->events("core ");
    ASSERT_EQ(teardown, (std::vector<std::string>{"core stopping", "core stopped"})) << bob.bot->last_words();
    EXPECT_GE(index_of(*bob.bot, "core stopping"), before_stop) << "said by this stop";
    EXPECT_LT(index_of(*bob.bot, "core stopped"), index_of(*bob.bot, "stopped " + std::to_string(stop_ms)))
        << "the stop completes after the core has shut down";

    // Alice's core hears Bob leave and keeps what she writes now.
    ASSERT_TRUE(wait_until([&] { return sees(alice, bob.key, "closed", alice_before); }, 30s))
        << alice.bot->last_words();
    const std::uint64_t left = alice.bot->send(bob.key, "left for you");
    const auto kept = alice.bot->wait_for("confirmed " + std::to_string(left) + " ", 30s);
    ASSERT_TRUE(kept) << alice.bot->last_words();
    EXPECT_EQ(*kept, "confirmed " + std::to_string(left) + " 202") << "kept for later, not delivered";
    time.lap("Bob seen closed, message kept");

    // Bob starts again over the same folder: same key, and the message reaches him once.
    const std::size_t before_restart = bob.bot->event_count();
    bob.bot->start();
    EXPECT_EQ(bob.bot->register_user(), 200);
    bob.bot->command("key");
    ASSERT_EQ(bob.bot->wait_for("key ", 10s, before_restart), "key " + bob.key);
    bob.bot->subscribe(alice.key);
    const std::string expected = message_line(alice, left, "left for you");
    ASSERT_TRUE(bob.bot->wait_for(expected, 120s, before_restart)) << bob.bot->last_words();
    time.lap("Bob back, message delivered");
    // Fetched from the DHT and handed over directly as well, it still shows once.
    EXPECT_FALSE(wait_until([&] { return bob.bot->events("message ").size() > 2; }, 20s));
    time.lap("no repeat within 20 s");
    EXPECT_EQ(bob.bot->events("message "), (std::vector<std::string>{message_line(alice, hello, "hello bob"), expected}));
    EXPECT_EQ(bob.bot->events("repeat "), std::vector<std::string>{}) << "handed to the application once";

    // Each stop of a running pair, with its contact up or already gone, ends within the bound.
    const long alice_stop_ms = alice.bot->stop();
    time.lap("Alice's stop");
    const long bob_stop_ms = bob.bot->stop();
    time.lap("Bob's second stop");
    std::printf("  stops by the programs' clocks: Alice %ld ms, Bob %ld ms\n", alice_stop_ms, bob_stop_ms);
    EXPECT_LT(alice_stop_ms, 32000);
    EXPECT_LT(bob_stop_ms, 32000);
    EXPECT_EQ(alice.bot->events("core stopping"), std::vector<std::string>{"core stopping"});
    EXPECT_EQ(alice.bot->quit(), 0);
    EXPECT_EQ(bob.bot->quit(), 0);
    time.lap("both quit");
}

// A burst far larger than the sockets' queues between the two programs (TAVLO_BURST messages,
// 3,000 by default): every message reaches Bob's application once and in the order Alice
// wrote them (a repeat his store would know again aside), and Alice hears one final answer
// for each, 200. No socket on the way drops a datagram.
TEST(two_peerbots, a_burst_arrives_complete_once_and_in_order)
{
    TAVLO_REQUIRE_NETNS();
    const char* knob = std::getenv("TAVLO_BURST");
    const int burst = knob && std::atoi(knob) > 0 ? std::atoi(knob) : 3000;
    two_core_bed bed(12);
    user alice = bring_up(bed, 0, "Alice");
    user bob = bring_up(bed, 1, "Bob");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(meet(alice, bob)) << alice.bot->last_words() << "\n" << bob.bot->last_words();
    const std::string drops_before = udp_drops(bed.core_namespace(0)) + udp_drops(bed.core_namespace(1));

    const auto start = clock_type::now();
    for (int i = 0; i < burst; ++i) alice.bot->command("send " + bob.key + " burst-" + std::to_string(i));
    const auto all_in = [&] { return bob.bot->events("message ").size() >= static_cast<std::size_t>(burst); };
    const bool all_arrived = wait_until(all_in, 300s);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    ASSERT_TRUE(wait_until([&] { return alice.bot->events("sending ").size() == static_cast<std::size_t>(burst); }, 30s));
    (void)wait_until([&] { return alice.bot->events("confirmed ").size() >= static_cast<std::size_t>(burst); }, 60s);
    // Room for a repeat or a late second answer to show.
    (void)wait_until([&] { return bob.bot->events("message ").size() > static_cast<std::size_t>(burst); }, 2s);

    int repeated = 0;
    int out_of_order = 0;
    std::map<std::string, int> copies;
    int last = -1;
    for (const auto& line : bob.bot->events("message ")) {
        const int i = std::atoi(line.c_str() + line.rfind('-') + 1);
        if (++copies[line] > 1) ++repeated;
        if (i < last) ++out_of_order;
        last = std::max(last, i);
    }
    const int missing = burst - static_cast<int>(copies.size());
    std::map<std::string, std::vector<std::string>> answers;
    for (const auto& line : alice.bot->events("confirmed ")) {
        const auto space = line.find(' ', 10);
        answers[line.substr(10, space - 10)].push_back(line.substr(space + 1));
    }
    int not_200 = 0;
    int answered_twice = 0;
    for (const auto& [id, codes] : answers) {
        if (codes.size() > 1) ++answered_twice;
        if (codes.back() != "200") ++not_200;
    }
    // Handed over again (an answer slower than the first resend): the store knows it again.
    const std::size_t handed_again = bob.bot->events("repeat ").size();
    const std::string alice_drops = udp_drops(bed.core_namespace(0));
    const std::string bob_drops = udp_drops(bed.core_namespace(1));
    std::printf("  %d sent in %.1f s (%.0f a second): %d missing, %d stored twice, %d out of order, %zu handed "
                "over again; %zu answered, %d finally not 200, %d answered more than once\n",
                burst, seconds, burst / seconds, missing, repeated, out_of_order, handed_again, answers.size(),
                not_200, answered_twice);
    std::printf("  sockets that dropped datagrams (address/port:drops): Alice's namespace%s; Bob's%s\n",
                alice_drops.c_str(), bob_drops.c_str());
    EXPECT_TRUE(all_arrived);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(repeated, 0);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(burst));
    EXPECT_EQ(not_200, 0);
    EXPECT_EQ(answered_twice, 0);
    EXPECT_EQ(alice_drops + bob_drops, drops_before) << "a full queue on the way";
    EXPECT_EQ(alice.bot->quit(), 0);
    EXPECT_EQ(bob.bot->quit(), 0);
}

}  // namespace
