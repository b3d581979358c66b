// A message for an offline contact: the time from the agent's SendTextMessage to the core's
// 202 (the message is on the disk), with 0, 1,000 and 5,000 messages already waiting,
// beside the disk's own durable replace of a small file in the same folder (written,
// flushed, renamed, folder flushed), measured just before each level.
//
//   bench_offline_store [messages per level]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_bench.h"
#include "core/agent/client_notify.h"
#include "core/agent/sip_client.h"
#include "support/core_host_runner.h"
#include "support/notify_without_calls.h"
#include "support/udp_port_pair.h"

namespace {

using tavlo::bench::percentile;
using tavlo::bench::wall_clock;

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tavlo::test::free_udp_pair;

// Records each send result's code by id under a lock and wakes every waiter; the registered and
// subscribed flags are atomics set by the callbacks and polled by main.
class result_counter : public tavlo::test::notify_without_calls {
public:
    void OnMessageSendResult(std::uint64_t id, std::int64_t code) override
    {
        {
            std::lock_guard lock(mutex_);
            // A second result for the same id overwrites the first code.
            codes_[id] = code;
        }
        changed_.notify_all();
    }
    bool wait(std::uint64_t id, std::chrono::milliseconds deadline)
    {
        std::unique_lock lock(mutex_);
        // The predicate form rechecks after each wake-up; false means the deadline passed with no
        // code for `id`.
        return changed_.wait_for(lock, deadline, [&] { return codes_.count(id) > 0; });
    }
    bool wait_all(std::size_t n, std::chrono::milliseconds deadline)
    {
        std::unique_lock lock(mutex_);
        // Counts distinct ids with a result; since ids run from 0 upward, n equal to next_id means
        // every message sent so far has one.
        return changed_.wait_for(lock, deadline, [&] { return codes_.size() >= n; });
    }
    std::int64_t code(std::uint64_t id)
    {
        std::lock_guard lock(mutex_);
        // 0 when no result has come, so such a message counts as not accepted.
        return codes_.count(id) ? codes_[id] : 0;
    }
    void OnPresenceNotify(const std::vector<std::pair<std::string, std::string>>&) override {}
    void OnRegisterResponse(std::int64_t) override { registered = true; }
    void OnOptionsResponse(std::int64_t) override {}
    void OnSubscribeResponse(const std::string&, std::int64_t) override { subscribed = true; }
    void OnMessageReceived(const std::string&, const std::string&, const std::string&, const std::vector<std::string>&,
                           const std::vector<std::string>&, const std::vector<std::uint32_t>&, std::int64_t,
                           std::uint16_t, std::uint64_t) override
    {
    }

    std::atomic<bool> registered{false};
    std::atomic<bool> subscribed{false};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, std::int64_t> codes_;
};

// Write, flush, rename over the old one, flush the folder: the least a durable replace costs.
std::vector<double> durable_replaces(const std::string& directory, int rounds)
{
    // Each round is timed from opening the temporary file to flushing the folder; any failing step
    // ends the rounds, so fewer samples may come back.
    const std::string path = directory + "/reference.dat";
    const std::string temporary = directory + "/reference.tmp";
    const std::string bytes(1024, 'r');
    std::vector<double> micros;
    for (int i = 0; i < rounds; ++i) {
        const auto start = clock_type::now();
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) break;
        const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                             ::fsync(fd) == 0;
        ::close(fd);
        if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) break;
        const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) break;
        ::fsync(folder);
        ::close(folder);
        micros.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
    ::unlink(path.c_str());
    return micros;
}

}  // namespace

int main(int argc, char** argv)
{
    // At least one timed message per level: a non-numeric argument gives 0 from atoi, raised to 1.
    const int messages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    // The contact's key is 64 'e' characters; every message, waiting or timed, goes to it.
    const std::string contact(64, 'e');
    wall_clock clock;

    tavlo::test::core_host_runner core(TAVLO_CORE_HOST);
    if (core.sip_port() == 0) {
        std::fprintf(stderr, "the core host did not start\n");
        return 1;
    }
    result_counter counter;
    vmccore::CPJSipClient agent(0, core.sip_port(), free_udp_pair(), &counter, &clock);
    if (core.name_agent(agent.BoundSipPort()) != 0) {
        std::fprintf(stderr, "the core did not take the agent's port\n");
        return 1;
    }
    agent.SendRegister("default_user", true);
    agent.SendSubscribe("default_user", contact, true);
    // Polls every 1 ms, for up to 20 s.
    const auto end = clock_type::now() + 20s;
    while (!(counter.registered && counter.subscribed) && clock_type::now() < end) std::this_thread::sleep_for(1ms);
    if (!(counter.registered && counter.subscribed)) {
        std::fprintf(stderr, "the agent did not register and subscribe\n");
        return 1;
    }

    std::uint64_t next_id = 0;
    std::size_t waiting = 0;
    int not_accepted = 0;
    // Messages sent a window at a time until `target` wait; they are not timed.
    auto fill_to = [&](std::size_t target) {
        while (waiting < target) {
            // Windows of at most 200: going from 0 to 1,000 takes 5 windows, from 1,000 to 5,000
            // takes 20.
            const std::size_t window = std::min<std::size_t>(200, target - waiting);
            const std::uint64_t first = next_id;
            for (std::size_t i = 0; i < window; ++i, ++next_id)
                agent.SendTextMessage("waiting " + std::to_string(next_id), contact, "default_user", next_id, true, 0,
                                      {}, {}, {}, 0, 0);
            // The wait's result is not checked; ids still without a code count as not accepted in
            // the loop below.
            counter.wait_all(static_cast<std::size_t>(next_id), 60s);
            for (std::uint64_t id = first; id < next_id; ++id)
                if (counter.code(id) != 202) ++not_accepted;
            waiting += window;
        }
    };

    std::printf("offline contact, %d timed messages per level, one at a time\n", messages);
    // Levels are cumulative and `waiting` includes timed messages: with 300 per level,
    // fill_to(1000) sends only 700 untimed ones.
    for (const std::size_t level : {std::size_t{0}, std::size_t{1000}, std::size_t{5000}}) {
        fill_to(level);
        // The disk reference is measured in the core's own directory, just before this level's
        // timed messages.
        const std::vector<double> reference = durable_replaces(core.directory(), 100);
        std::vector<double> micros;
        for (int i = 0; i < messages; ++i) {
            const std::uint64_t id = next_id++;
            const auto start = clock_type::now();
            // A non-zero return or no result within 10 s ends the level early; the printed count
            // of timed messages against `messages` shows it.
            if (agent.SendTextMessage("timed " + std::to_string(id), contact, "default_user", id, true, 0, {}, {}, {}, 0,
                                      0) != 0)
                break;
            if (!counter.wait(id, 10s)) break;
            micros.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
            if (counter.code(id) != 202) ++not_accepted;
            ++waiting;
        }
        const double ref = percentile(reference, 0.5);
        std::printf("%5zu waiting: 202 median %6.0f us, p99 %6.0f us (%zu/%d) | durable replace median %6.0f us, "
                    "p99 %6.0f us | 202 median / replace median %.2f\n",
                    level, percentile(micros, 0.5), percentile(micros, 0.99), micros.size(), messages, ref,
                    percentile(reference, 0.99), ref > 0 ? percentile(micros, 0.5) / ref : 0.0);
    }
    std::printf("answers other than 202: %d\n", not_accepted);
    // Exits with 1 if any answer, untimed or timed, was not 202.
    return not_accepted == 0 ? 0 : 1;
}
