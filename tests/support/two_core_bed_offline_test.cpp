#include "support/two_core_bed.h"
#include "support/two_core_bed_users.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/spawn.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::core_process;
using tavlo::test::sip_agent;
using tavlo::test::two_core_bed;
using tavlo::test::wait_until;

using user = tavlo::test::bed_user;
using tavlo::test::count_lines;
using tavlo::test::log_in;
using tavlo::test::request_text;
using tavlo::test::sees;
using tavlo::test::subscribe;

// Bodies of the MESSAGEs handed to the agent, in arrival order.
std::vector<std::string> messages(const user& u)
{
    std::vector<std::string> out;
    for (const auto& d : u.agent->received())
        if (d.rfind("MESSAGE ", 0) == 0) out.push_back(d.substr(d.find("\r\n\r\n") + 4));
    return out;
}

// Final answers the agent got to its request of this Call-ID. Asks the core something first:
// once its answer is in, so is everything the core sent the agent before.
int answers_to(const user& u, const std::string& call_id)
{
    const auto asked = u.agent->wait_for_response(u.agent->send_options("default_user", true));
    if (!asked) return -1;
    const auto received = u.agent->received();
    return static_cast<int>(std::count_if(received.begin(), received.end(), [&](const std::string& d) {
        return std::atoi(sip_agent::status_of(d).c_str()) >= 200 && sip_agent::header_of(d, "call-id") == call_id;
    }));
}

// Milliseconds since 1970 on the system clock, which the cores' processes share.
std::int64_t system_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes into a stopped core's received-message store that the contact's device runs `ms`
// behind this clock, as a core that met it before would have kept.
testing::AssertionResult store_clock_offset(const std::string& dir, const std::string& contact_hex,
                                            std::uint32_t device, std::int64_t ms)
{
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2((dir + "/messages.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
    if (opened != SQLITE_OK) return testing::AssertionFailure() << "cannot open the store: " << sqlite3_errstr(opened);
    const std::string text = "insert into devices(subscription_id, device_id, clock_offset) select subscription_id, " +
                             std::to_string(static_cast<std::int32_t>(device)) + ", " + std::to_string(ms) +
                             " from subscriptions where hex(public_key) = upper('" + contact_hex +
                             "') on conflict(subscription_id, device_id) do update set clock_offset = excluded.clock_offset";
    char* error = nullptr;
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "?";
        sqlite3_free(error);
        return testing::AssertionFailure() << message;
    }
    if (sqlite3_changes(db) != 1) return testing::AssertionFailure() << "the store does not know the contact";
    return testing::AssertionSuccess();
}

// Alice and Bob on two cores, subscribed to each other and seeing each other online.
class offline_messages_across_the_bed : public tavlo::test::two_users_on_the_bed<> {
protected:
    void SetUp() override
    {
        two_users_on_the_bed::SetUp();
        both_started = !IsSkipped() && !HasFatalFailure();
    }

    void TearDown() override
    {
        // What the cores said about the DHT and offline items tells where a failure began.
        if (!HasFailure() || !both_started) return;
        for (int i = 0; i < 2; ++i)
            for (const auto& l : bed->core(i).lines())
                if (l.find("offline") != std::string::npos || l.find("Dht") != std::string::npos ||
                    l.find("get_callback") != std::string::npos || l.find("DHT") != std::string::npos)
                    std::printf("core %d: %s\n", i, l.c_str());
    }

    // Stops Bob's core and sees Alice's agent told so. Only once the cores have answered each
    // other's greetings: an ONLINE of his still queued behind a handshake would leave after his
    // goodbye and show him online again, and Alice's messages would wait for his answer.
    void stop_bob()
    {
        // A core that learnt the other's device from its greeting sends none of its own.
        const auto all_answered = [&](int i) {
            return count_lines(bed->core(i), "notification sent to :") <= count_lines(bed->core(i), "ACKed request: ");
        };
        ASSERT_TRUE(wait_until([&] { return all_answered(0) && all_answered(1); }, 30s))
            << "every ONLINE the cores sent each other is answered";
        const std::size_t seen = alice.agent->received_count();
        ASSERT_EQ(bed->core(1).stop(), 0);
        ASSERT_TRUE(sees(*alice.agent, "closed", 30s, seen)) << "Bob's core says goodbye on its way out";
    }

    // Stops Bob's core and has Alice write three messages, which her core keeps.
    void write_three_messages_to_a_stopped_bob()
    {
        stop_bob();
        if (HasFatalFailure()) return;
        for (int i = 1; i <= 3; ++i) {
            const std::string id = "left-" + std::to_string(i);
            alice.agent->send_raw(request_text(*alice.agent, "MESSAGE", bob.key, id, "", "message " + std::to_string(i)));
            const auto answer = alice.agent->wait_for_response(id, 10s);
            ASSERT_TRUE(answer);
            EXPECT_EQ(sip_agent::status_of(*answer), "202") << "kept for later, not delivered";
        }
    }

    // As above, and waits until Alice's core has stored the three in the DHT.
    void leave_three_messages_for_a_stopped_bob()
    {
        write_three_messages_to_a_stopped_bob();
        if (HasFatalFailure()) return;
        leave_the_three_in_the_dht();
    }

    // Waits until Alice's core has stored three messages in the DHT.
    void leave_the_three_in_the_dht()
    {
        core_process& core = bed->core(0);
        ASSERT_TRUE(wait_until([&] { return count_lines(core, "Dht PUT (message)") >= 3; }, 60s));
        ASSERT_TRUE(wait_until(
            [&] {
                // The last put's end is logged after it: the items were stored, not refused.
                const auto lines = core.lines();
                std::size_t last_put = 0;
                for (std::size_t k = 0; k < lines.size(); ++k)
                    if (lines[k].find("Dht PUT (message)") != std::string::npos) last_put = k;
                for (std::size_t k = last_put + 1; k < lines.size(); ++k)
                    if (lines[k].find("offline message outstanding = 0") != std::string::npos) return true;
                return false;
            },
            60s))
            << "the puts end once the storing nodes answered";
    }

    user bring_bob_back()
    {
        bed->start_core(1);
        user back = log_in(*bed, 1);
        EXPECT_EQ(back.key, bob.key);
        EXPECT_TRUE(subscribe(*back.agent, alice.key, "bob-watches-alice-again"));
        return back;
    }

    // Bob's core, with Alice's stopped, hands the three to his agent once each, in order.
    void expect_the_three_fetched_from_the_dht(user back)
    {
        ASSERT_TRUE(wait_until([&] { return messages(back).size() >= 3; }, 120s)) << messages(back).size();
        EXPECT_FALSE(wait_until([&] { return messages(back).size() > 3; }, 20s));
        EXPECT_EQ(messages(back), three);
        EXPECT_GE(count_lines(bed->core(1), "get_callback: buffer_size = ") -
                      count_lines(bed->core(1), "get_callback: buffer_size = 0"),
                  3)
            << "each was fetched from the DHT";
    }

    const std::vector<std::string> three{"message 1", "message 2", "message 3"};
    bool both_started = false;
};

TEST_F(offline_messages_across_the_bed, messages_left_for_a_stopped_core_arrive_once_each_in_order_after_it_starts)
{
    leave_three_messages_for_a_stopped_bob();
    if (HasFatalFailure()) return;
    user back = bring_bob_back();
    ASSERT_TRUE(wait_until([&] { return messages(back).size() >= 3; }, 120s)) << messages(back).size();
    // Delivered directly and found in the DHT as well, each still reaches Bob once.
    EXPECT_FALSE(wait_until([&] { return messages(back).size() > 3; }, 20s));
    EXPECT_EQ(messages(back), three);
    // Bob's answers end at Alice's core: her agent had its one answer to each, the 202.
    EXPECT_TRUE(wait_until([&] { return count_lines(bed->core(0), "ACKed message") >= 3; }, 30s));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(answers_to(alice, "left-" + std::to_string(i)), 1) << i;
}

TEST_F(offline_messages_across_the_bed, messages_reach_the_contact_from_the_dht_after_the_sender_has_stopped)
{
    leave_three_messages_for_a_stopped_bob();
    if (HasFatalFailure()) return;
    // Stopped while the announce that names the items may still be on its way: the stop
    // lets it finish before the core goes.
    ASSERT_FALSE(bed->core(0).wait_for_line("Announcing for new offline messages", 150s).empty());
    ASSERT_EQ(bed->core(0).stop(40s), 0);
    expect_the_three_fetched_from_the_dht(bring_bob_back());
}

TEST_F(offline_messages_across_the_bed, messages_left_moments_before_the_sender_stops_reach_the_contact_from_the_dht)
{
    write_three_messages_to_a_stopped_bob();
    if (HasFatalFailure()) return;
    // At once after the last 202: no pass of the 15 s timer has stored anything yet.
    ASSERT_EQ(bed->core(0).stop(40s), 0);
    expect_the_three_fetched_from_the_dht(bring_bob_back());
}

TEST_F(offline_messages_across_the_bed, a_quit_while_the_dht_does_not_answer_ends_soon_and_the_next_start_puts_the_messages)
{
    write_three_messages_to_a_stopped_bob();
    if (HasFatalFailure()) return;
    // The nodes Alice's core would put the messages on are asleep when she quits.
    bed->pause_swarm(true);
    const auto asked = std::chrono::steady_clock::now();
    const int stopped = bed->core(0).stop(40s);
    const auto took = std::chrono::steady_clock::now() - asked;
    bed->pause_swarm(false);
    ASSERT_EQ(stopped, 0);
    std::printf("[ figures  ] quit while the DHT does not answer: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Up to 4 s for the peers when answers to queries sent just before the pause come back
    // late; the rest is the process's end and the disk's last writes, which a loaded machine
    // slows. A quit with puts in flight is bounded at 8 s.
    EXPECT_LT(took, 8s);

    // At her next start her core puts them again; they reach Bob from the DHT after she has
    // gone again. Her state file kept no node that failed to answer her quit, often none at
    // all, and this swarm is younger than the two minutes a node must be known before it is
    // handed out: its router would give her nothing to store on, where the router of a DHT
    // that has run longer hands its nodes out at once. She starts knowing them, as such a
    // bootstrap would leave her.
    tavlo::test::write_dht_state(bed->core_dir(0) + "/dht.dat", bed->swarm_nodes());
    bed->start_core(0);
    user again = log_in(*bed, 0);
    ASSERT_TRUE(subscribe(*again.agent, bob.key, "alice-watches-bob-again"));
    leave_the_three_in_the_dht();
    if (HasFatalFailure()) return;
    ASSERT_EQ(bed->core(0).stop(40s), 0);
    expect_the_three_fetched_from_the_dht(bring_bob_back());
}

// The bed held to the one CPU the test started on, where busy workers are added once the
// users have met: the cores answer late, as on a machine at full load.
class offline_messages_on_a_busy_cpu : public offline_messages_across_the_bed {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before_, &before_), 0);
        // Every process of the bed is started from this thread and keeps its one CPU.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
        pinned_ = true;
        offline_messages_across_the_bed::SetUp();
    }

    void TearDown() override
    {
        for (const pid_t worker : workers_) {
            ::kill(worker, SIGKILL);
            tavlo::test::wait_for_exit(worker, 10s);
        }
        if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
        offline_messages_across_the_bed::TearDown();
    }

    // Alice's core starts again knowing Bob's DHT node, as a program that ran beside his keeps
    // it in its state: her puts then ask his node too, until they know it has gone.
    void restart_alice_knowing_bobs_node()
    {
        ASSERT_EQ(bed->core(0).stop(), 0);
        auto nodes = bed->swarm_nodes();
        nodes.emplace_back(bed->core_address(1), bed->core(1).external_port());
        tavlo::test::write_dht_state(bed->core_dir(0) + "/dht.dat", nodes);
        bed->start_core(0);
        const std::string key = alice.key;
        alice = log_in(*bed, 0);
        ASSERT_EQ(alice.key, key);
        ASSERT_TRUE(subscribe(*alice.agent, bob.key, "alice-watches-bob-again"));
        ASSERT_TRUE(sees(*alice.agent, "open", 60s)) << "Alice's core finds Bob again";
    }

    void load_the_cpu(int count)
    {
        tavlo::test::spawn_options options;
        options.arguments = {"-c", "while :; do :; done"};
        for (int i = 0; i < count; ++i) {
            const pid_t worker = tavlo::test::spawn_process("/bin/sh", options);
            ASSERT_GT(worker, 0);
            workers_.push_back(worker);
        }
    }

private:
    cpu_set_t before_{};
    bool pinned_ = false;
    std::vector<pid_t> workers_;
};

TEST_F(offline_messages_on_a_busy_cpu, messages_answered_202_just_before_the_sender_quits_reach_the_contact_from_the_dht)
{
    restart_alice_knowing_bobs_node();
    if (HasFatalFailure()) return;
    load_the_cpu(2);
    if (HasFatalFailure()) return;
    write_three_messages_to_a_stopped_bob();
    if (HasFatalFailure()) return;
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(bed->core(0).stop(40s), 0);
    const auto took = std::chrono::steady_clock::now() - asked;
    std::printf("[ figures  ] quit with three messages to put, on a busy CPU: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // A handshake to Bob's gone device may still run out the peers' deadline; no put may.
    EXPECT_EQ(count_lines(bed->core(0), "left for the next start"),
              count_lines(bed->core(0), "; 0 offline puts and 0 record puts are left"))
        << "the quit waits for the puts";
    EXPECT_LT(took, 8s);
    expect_the_three_fetched_from_the_dht(bring_bob_back());
}

// Alice writes five messages while Bob's core is stopped; her core sends them again in one
// burst once his is back. His core remembers her device's clock 6 s behind his, so its mean
// offset falls by a hundred milliseconds or more with every packet of hers after his start:
// more than the millisecond between the messages' creations.
TEST_F(offline_messages_across_the_bed, a_burst_sent_again_after_the_receivers_start_is_shown_in_creation_order)
{
    // One live message tells the device Alice writes from.
    alice.agent->send_raw(request_text(*alice.agent, "MESSAGE", bob.key, "live", "", "live"));
    const auto live = bob.agent->wait_for([](const std::string& d) { return d.rfind("MESSAGE ", 0) == 0; }, 30s);
    ASSERT_TRUE(live);
    const auto device = static_cast<std::uint32_t>(std::stoul(sip_agent::header_of(*live, "x-device-id"), nullptr, 16));
    // Answered before Bob's core stops, or it would come again after his start.
    const auto delivered = alice.agent->wait_for_response("live", 30s);
    ASSERT_TRUE(delivered);
    ASSERT_EQ(sip_agent::status_of(*delivered), "200");

    stop_bob();
    if (HasFatalFailure()) return;
    // Created a minute ago, so that no correction reaches the present and is cut there.
    const std::int64_t created = system_ms() - 60000;
    std::vector<std::string> bodies;
    for (int i = 0; i < 5; ++i) {
        const std::string id = "burst-" + std::to_string(i);
        bodies.push_back("burst " + std::to_string(i));
        alice.agent->send_raw(request_text(*alice.agent, "MESSAGE", bob.key, id,
                                           "X-Created: " + std::to_string(created + i) + "\r\n", bodies.back()));
        const auto answer = alice.agent->wait_for_response(id, 10s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(sip_agent::status_of(*answer), "202");
    }
    ASSERT_TRUE(store_clock_offset(bed->core_dir(1), alice.key, device, 6000));

    user back = bring_bob_back();
    std::vector<std::string> got;
    std::vector<std::int64_t> shown;
    ASSERT_TRUE(wait_until(
        [&] {
            got.clear();
            shown.clear();
            for (const auto& d : back.agent->received()) {
                if (d.rfind("MESSAGE ", 0) != 0) continue;
                const std::string body = d.substr(d.find("\r\n\r\n") + 4);
                if (body.rfind("burst ", 0) != 0) continue;
                got.push_back(body);
                shown.push_back(std::stoll(sip_agent::header_of(d, "x-created")));
            }
            return got.size() >= 5;
        },
        120s))
        << got.size();
    EXPECT_EQ(got, bodies);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()) &&
                std::adjacent_find(shown.begin(), shown.end()) == shown.end())
        << "shown times in creation order: " << testing::PrintToString(shown);
    // Corrected for a device behind Bob's clock, never by more than it was ever thought to be.
    EXPECT_GT(shown[0], created);
    EXPECT_LE(shown[0], created + 6000);
}

}  // namespace
