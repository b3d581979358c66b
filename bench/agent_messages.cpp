// The user agent's message path: the time from SendTextMessage to the reported final answer,
// against a real core (the core-host program on loopback; a subscribed offline contact, so
// the core answers 202 itself) and against a scripted core-format peer that answers 200 at
// once (the agent's own share); a burst of 1,000 messages, each confirmed exactly once; and
// how long the agent takes to start and to stop.
//
//   bench_agent_messages [messages]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_bench.h"
#include "core/agent/client_notify.h"
#include "core/agent/sip_client.h"
#include "support/core_host_runner.h"
#include "support/notify_without_calls.h"
#include "support/sip_core_peer.h"
#include "support/udp_port_pair.h"

namespace {

using tavlo::bench::percentile;
using tavlo::bench::wall_clock;

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tavlo::test::free_udp_pair;

// Counts results per message id and wakes whoever waits for one.
class result_counter : public tavlo::test::notify_without_calls {
public:
    // Each report for an id adds one to that id's count, so a second report shows as a count of 2,
    // while the code map keeps only the last code reported.
    void OnMessageSendResult(std::uint64_t id, std::int64_t code) override
    {
        {
            std::lock_guard lock(mutex_);
            ++results_[id];
            codes_[id] = code;
        }
        // Notified after the lock is released, so woken waiters can take the mutex at once; wait
        // and wait_all share this one condition variable, so every report wakes every waiter and
        // each rechecks its own predicate.
        changed_.notify_all();
    }
    bool wait(std::uint64_t id, std::chrono::milliseconds deadline)
    {
        std::unique_lock lock(mutex_);
        // The predicate also covers a report that arrived before wait was called; returns false
        // only when the deadline passes with no report for id.
        return changed_.wait_for(lock, deadline, [&] { return results_.count(id) > 0; });
    }
    bool wait_all(std::size_t n, std::chrono::milliseconds deadline)
    {
        std::unique_lock lock(mutex_);
        // Counts distinct ids, not reports, across every run made with this counter, so a
        // duplicate report never brings n closer.
        return changed_.wait_for(lock, deadline, [&] { return results_.size() >= n; });
    }
    // Returns a copy taken under the lock, so the caller can read it while callbacks keep
    // arriving.
    std::map<std::uint64_t, int> results()
    {
        std::lock_guard lock(mutex_);
        return results_;
    }
    std::map<std::uint64_t, std::int64_t> codes()
    {
        std::lock_guard lock(mutex_);
        return codes_;
    }
    void OnPresenceNotify(const std::vector<std::pair<std::string, std::string>>&) override {}
    // Set on any response code, failures included; main only waits for some answer before it
    // measures.
    void OnRegisterResponse(std::int64_t) override { registered = true; }
    void OnOptionsResponse(std::int64_t) override {}
    void OnSubscribeResponse(const std::string&, std::int64_t) override { subscribed = true; }
    void OnMessageReceived(const std::string&, const std::string&, const std::string&, const std::vector<std::string>&,
                           const std::vector<std::string>&, const std::vector<std::uint32_t>&, std::int64_t,
                           std::uint16_t, std::uint64_t) override
    {
    }

    // Atomic because the agent's callbacks set these while main polls them from its own thread.
    std::atomic<bool> registered{false};
    std::atomic<bool> subscribed{false};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, int> results_;
    std::map<std::uint64_t, std::int64_t> codes_;
};

// Sends one message at a time and times each to its report; microseconds.
std::vector<double> round_trips(vmccore::CPJSipClient& agent, result_counter& counter, const std::string& contact,
                                int messages, std::uint64_t first_id)
{
    // Stops at the first failed send or 5 s wait, so the result can be shorter than messages;
    // print_latency shows that as "n/wanted reported".
    std::vector<double> micros;
    for (int i = 0; i < messages; ++i) {
        // Ids are first_id + i. The warm-up starts at 1,000,000 and the measured run at 0, so with
        // one counter shared by both, no measured wait finds an id already reported.
        const std::uint64_t id = first_id + static_cast<std::uint64_t>(i);
        const auto start = clock_type::now();
        if (agent.SendTextMessage("benchmark", contact, "default_user", id, true, 0, {}, {}, {}, 0, 0) != 0) break;
        if (!counter.wait(id, 5s)) break;
        micros.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
    return micros;
}

// Percentiles of an empty run print as 0.
void print_latency(const char* what, const std::vector<double>& micros, int wanted)
{
    std::printf("%s: %zu/%d reported, median %.0f us, p99 %.0f us\n", what, micros.size(), wanted,
                percentile(micros, 0.5), percentile(micros, 0.99));
}

}  // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, which measures no messages.
    const int messages = argc > 1 ? std::atoi(argv[1]) : 2000;
    const std::string contact(64, 'e');
    wall_clock clock;

    {
        // The scripted peer, its counter and agent all end with this block, before the core host
        // is started.
        tavlo::test::sip_core_peer peer;
        result_counter counter;
        vmccore::CPJSipClient agent(0, peer.port(), free_udp_pair(), &counter, &clock);
        // Warm-up; its timings are dropped.
        round_trips(agent, counter, contact, 200, 1'000'000);  // warm-up
        print_latency("scripted peer, 200", round_trips(agent, counter, contact, messages, 0), messages);
    }

    tavlo::test::core_host_runner core(TAVLO_CORE_HOST);
    // A SIP port of 0 is how the runner reports that the core host did not come up.
    if (core.sip_port() == 0) {
        std::fprintf(stderr, "the core host did not start\n");
        return 1;
    }
    {
        result_counter counter;
        vmccore::CPJSipClient agent(0, core.sip_port(), free_udp_pair(), &counter, &clock);
        // The core must know the agent's bound port before the agent registers; nonzero means it
        // refused.
        if (core.name_agent(agent.BoundSipPort()) != 0) {
            std::fprintf(stderr, "the core did not take the agent's port\n");
            return 1;
        }
        agent.SendRegister("default_user", true);
        agent.SendSubscribe("default_user", contact, true);
        // Waits at most 20 s and then measures even if either answer is still missing.
        const auto end = clock_type::now() + 20s;
        while (!(counter.registered && counter.subscribed) && clock_type::now() < end) std::this_thread::sleep_for(1ms);
        round_trips(agent, counter, contact, 200, 1'000'000);
        print_latency("real core, 202 for an offline contact", round_trips(agent, counter, contact, messages, 0),
                      messages);

        // Burst ids start at 2,000,000, clear of the measured ids (0 up) and the warm-up ids
        // (1,000,000 up).
        const std::uint64_t burst_base = 2'000'000;
        const auto start = clock_type::now();
        // All 1,000 are sent without waiting on any report, and send failures are not counted.
        for (std::uint64_t i = 0; i < 1000; ++i)
            agent.SendTextMessage("burst", contact, "default_user", burst_base + i, true, 0, {}, {}, {}, 0, 0);
        // The counter already holds the measured and warm-up ids, so all three ranges are awaited:
        // with the default 2,000 messages, 3,200 distinct ids. The measured time includes this
        // wait.
        counter.wait_all(messages + 200 + 1000, 60s);
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        // This pause comes after the time is taken, so late duplicate reports are counted but not
        // timed.
        std::this_thread::sleep_for(1s);  // room for any second report
        int once = 0, more = 0, missing = 0, accepted = 0;
        const auto results = counter.results();
        const auto codes = counter.codes();
        for (std::uint64_t i = 0; i < 1000; ++i) {
            const auto it = results.find(burst_base + i);
            if (it == results.end()) ++missing;
            else if (it->second == 1) ++once;
            else ++more;
            // Only the last code per id is kept, so an id reported twice counts as 202 only if its
            // last report was 202.
            if (codes.count(burst_base + i) && codes.at(burst_base + i) == 202) ++accepted;
        }
        std::printf("burst of 1000 against the real core: %d reported once, %d more than once, %d never; "
                    "%d answered 202; %.3f s\n",
                    once, more, missing, accepted, seconds);
    }

    // Twenty agents in turn, each with a fresh counter and port pair; start is the constructor's
    // time, stop the destructor's through reset.
    std::vector<double> starts, stops;
    for (int i = 0; i < 20; ++i) {
        result_counter counter;
        const auto a = clock_type::now();
        auto agent = std::make_unique<vmccore::CPJSipClient>(0, core.sip_port(), free_udp_pair(), &counter, &clock);
        const auto b = clock_type::now();
        agent.reset();
        const auto c = clock_type::now();
        starts.push_back(std::chrono::duration<double, std::milli>(b - a).count());
        stops.push_back(std::chrono::duration<double, std::milli>(c - b).count());
    }
    std::printf("agent start: median %.2f ms, max %.2f ms; stop: median %.2f ms, max %.2f ms\n",
                percentile(starts, 0.5), percentile(starts, 1.0), percentile(stops, 0.5), percentile(stops, 1.0));
    return 0;
}
