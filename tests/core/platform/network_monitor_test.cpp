/*
 * Tests network_monitor, which watches rtnetlink events, checks the default route after relevant
 * ones and reports ONLINE, OFFLINE or CHANGED. The network_monitor_state fixture builds rtnetlink
 * datagrams by hand, feeds them to handle_datagram and replaces the route lookup with a stub. The
 * stub counts checks and answers from fields the test sets, while reports and retry log lines are
 * collected under one mutex. Construction, calls and destruction of the monitor all run on the
 * io_service's thread, and the test thread waits on posted tasks. The network_monitor_netns
 * fixture instead lets a real kernel drive the monitor and get_default_route_if through veth pairs
 * in a private network namespace.
 */
#include "core/platform/network_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "core/foundation/log.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using libcommunicator::connectivity_state;
using namespace std::chrono_literals;

namespace {

// Builds datagrams of rtnetlink messages the way the kernel lays them out.
class datagram {
public:
    // A link message is an ifinfomsg with no attributes: only family, index and running flags are
    // filled in.
    datagram& link(std::uint16_t type, int index, unsigned flags, unsigned char family = AF_UNSPEC)
    {
        ifinfomsg body{};
        body.ifi_family = family;
        body.ifi_index = index;
        body.ifi_flags = flags;
        return add(type, &body, sizeof body, {});
    }

    // The full table id goes into an RTA_TABLE attribute, while rtm_table keeps it only below 256.
    // Table 100 gives 100 in both; table 300 would give RT_TABLE_UNSPEC in the header and 300 in
    // the attribute.
    datagram& route(std::uint16_t type, unsigned char family, unsigned char dst_len, std::uint32_t table = RT_TABLE_MAIN,
                    unsigned char route_type = RTN_UNICAST)
    {
        rtmsg body{};
        body.rtm_family = family;
        body.rtm_dst_len = dst_len;
        body.rtm_type = route_type;
        body.rtm_table = static_cast<unsigned char>(table < 256 ? table : std::uint32_t{RT_TABLE_UNSPEC});
        // RTA_SPACE(4) is 8 bytes: a 4-byte attribute header followed by the 4-byte table id.
        std::vector<unsigned char> attributes(RTA_SPACE(sizeof table));
        auto* a = reinterpret_cast<rtattr*>(attributes.data());
        a->rta_type = RTA_TABLE;
        a->rta_len = RTA_LENGTH(sizeof table);
        std::memcpy(RTA_DATA(a), &table, sizeof table);
        return add(type, &body, sizeof body, attributes);
    }

    datagram& address(std::uint16_t type)
    {
        ifaddrmsg body{};
        body.ifa_family = AF_INET;
        return add(type, &body, sizeof body, {});
    }

    const void* data() const { return words_.data(); }
    std::size_t size() const { return size_; }

private:
    // Appends one message padded to NLMSG_ALIGN, so the next header starts on a 4-byte boundary. A
    // link message is NLMSG_LENGTH(16) = 32 bytes. A route message is NLMSG_LENGTH(12 + 8) = 36
    // bytes, with the attribute placed after the aligned 12-byte body.
    datagram& add(std::uint16_t type, const void* body, std::size_t body_size, const std::vector<unsigned char>& tail)
    {
        const std::size_t length = NLMSG_LENGTH(body_size + tail.size());
        std::vector<unsigned char> bytes(NLMSG_ALIGN(length));
        nlmsghdr header{};
        header.nlmsg_len = static_cast<std::uint32_t>(length);
        header.nlmsg_type = type;
        std::memcpy(bytes.data(), &header, sizeof header);
        std::memcpy(bytes.data() + NLMSG_HDRLEN, body, body_size);
        if (!tail.empty()) std::memcpy(bytes.data() + NLMSG_HDRLEN + NLMSG_ALIGN(body_size), tail.data(), tail.size());
        // Every message is padded to a multiple of 4, so the division is exact. Resizing
        // zero-fills the new words, which leaves the padding zero.
        words_.resize((size_ + bytes.size()) / 4);
        std::memcpy(reinterpret_cast<unsigned char*>(words_.data()) + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
        return *this;
    }

    std::vector<std::uint32_t> words_;  // keeps the headers aligned
    std::size_t size_ = 0;
};

// Up with carrier counts as running; `stopped` is up without IFF_RUNNING, a link that lost its
// carrier.
constexpr unsigned running = IFF_UP | IFF_RUNNING;
constexpr unsigned stopped = IFF_UP;

// An io_service on a thread of its own, inside a fresh network namespace when this process
// may make one, so that no event of the host's network disturbs the test.
class io_thread {
public:
    // Without a namespace the thread runs in the host's network.
    io_thread()
    {
        if (tavlo::test::netns_unavailable_reason().empty()) ns_.emplace();
        auto body = [this] { io_.run(); };
        thread_ = ns_ ? ns_->thread(body) : std::thread(body);
    }
    ~io_thread()
    {
        // Releasing the work guard lets run() return once the queue is empty; the join must come
        // before io_ is destroyed.
        work_.reset();
        thread_.join();
    }

    boost::asio::io_service& io() { return io_; }
    const tavlo::test::netns* ns() const { return ns_ ? &*ns_ : nullptr; }

    // Runs `f` on the io_service's thread and waits for it.
    template <typename F>
    auto call(F&& f) -> decltype(f())
    {
        // The task lives on the caller's stack and is captured by reference. result.get() keeps it
        // alive until the io thread has run it. An exception from f comes back through the future.
        // This must not be called from the io thread itself, where the posted task could never run
        // while the caller waits.
        std::packaged_task<decltype(f())()> task(std::forward<F>(f));
        auto result = task.get_future();
        io_.post([&task] { task(); });
        return result.get();
    }

private:
    std::optional<tavlo::test::netns> ns_;
    boost::asio::io_service io_;
    boost::asio::executor_work_guard<boost::asio::io_service::executor_type> work_{io_.get_executor()};
    std::thread thread_;
};

class network_monitor_state : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Messages are logged from the io thread, hence the lock; only the two retry lines are
        // kept.
        set_log_hook([this](log_level, std::string_view message) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (message == "  expected down, trying again" || message == "  expected up, trying again")
                retry_lines_.emplace_back(message);
        });
    }

    void TearDown() override
    {
        // The monitor was built on the io thread and is destroyed there too, before the hook is
        // cleared.
        if (monitor_) runner_.call([this] { monitor_.reset(); });
        set_log_hook({});
    }

    // Builds and starts the monitor on the io thread with a route that is `up` on `name`.
    void make(bool up, const std::string& name)
    {
        set_route(up, name);
        network_monitor_delays delays;
        // With a 20 ms first check, 5 ms retries and a budget of 15, an event that never settles
        // runs exactly 15 checks: the first plus 14 retries.
        delays.first_check = 20ms;
        delays.retry = 5ms;
        delays.budget = 15;
        // The stub stands in for the default-route lookup. It counts each call and answers with
        // whatever set_route last stored.
        delays.route_check = [this](std::string& out) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++checks_;
            out = route_up_ ? route_name_ : std::string();
            return route_up_;
        };
        runner_.call([&] {
            monitor_ = std::make_unique<network_monitor>(
                [this](connectivity_state state) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    reports_.push_back(state);
                },
                runner_.io(), delays);
            monitor_->start();
            // An ASSERT failing here leaves only this lambda; the failure is still recorded for
            // the test.
            ASSERT_TRUE(monitor_->started());
        });
        std::lock_guard<std::mutex> lock(mutex_);
        checks_ = 0;  // the one at construction
    }

    // Changes only what the next check will find; the monitor hears of it only through a delivered
    // datagram.
    void set_route(bool up, const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        route_up_ = up;
        route_name_ = name;
    }

    void deliver(const datagram& d)
    {
        // `d` is referenced from the io thread; call() waits, so it is still alive.
        runner_.call([&] { monitor_->handle_datagram(d.data(), d.size()); });
    }

    int checks()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return checks_;
    }

    std::vector<connectivity_state> reports()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

    std::vector<std::string> retry_lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return retry_lines_;
    }

    // Waits until `n` checks ran, then lets the io thread finish the handler that ran the last.
    bool wait_checks(int n)
    {
        // Returns whether `n` checks were reached, not whether more ran, which is why the tests
        // compare the exact count afterwards.
        const bool reached = tavlo::test::wait_until([&] { return checks() >= n; });
        runner_.call([] {});
        return reached;
    }

    // Declared first, so it is destroyed last, after TearDown has already destroyed the monitor on
    // its thread.
    io_thread runner_;
    std::unique_ptr<network_monitor> monitor_;
    std::mutex mutex_;
    bool route_up_ = false;
    std::string route_name_;
    int checks_ = 0;
    std::vector<connectivity_state> reports_;
    std::vector<std::string> retry_lines_;
};

TEST_F(network_monitor_state, link_off_with_the_route_kept_retries_fifteen_times_then_reports_changed)
{
    make(true, "eth0");
    // A new running link, then the same link losing its carrier, in one datagram: the walk
    // must reach the second message.
    deliver(datagram().link(RTM_NEWLINK, 42, running).link(RTM_NEWLINK, 42, stopped));

    // The stub still reports a route on eth0, so the check that expects the route gone keeps
    // retrying until the budget of 15 runs out. It then reports CHANGED once, after logging one
    // retry line for each of the 14 retries.
    ASSERT_TRUE(wait_checks(15));
    EXPECT_EQ(reports(), std::vector<connectivity_state>{libcommunicator::CHANGED});
    EXPECT_EQ(checks(), 15);
    EXPECT_EQ(retry_lines(), std::vector<std::string>(14, "  expected down, trying again"));
}

TEST_F(network_monitor_state, each_event_leads_to_the_report_its_route_calls_for)
{
    struct step {
        const char* what;
        bool up_before;
        const char* name_before;
        datagram event;
        bool up_after;
        const char* name_after;
        std::vector<connectivity_state> reports;
        int checks;
    };
    // Each step starts a fresh monitor in the "before" state, then changes the route to the
    // "after" state before delivering the event. The route moving to wlan0 is reported as ONLINE,
    // not CHANGED. A running link with no route gives no report after 15 checks. A route added on
    // the interface the monitor already knew gives CHANGED.
    const std::vector<step> steps = {
        {"link on brings a route", false, "", datagram().link(RTM_NEWLINK, 50, running), true, "eth1",
         {libcommunicator::ONLINE}, 1},
        {"route moves to another link", true, "eth0", datagram().route(RTM_NEWROUTE, AF_INET, 0), true, "wlan0",
         {libcommunicator::ONLINE}, 1},
        {"default route removed", true, "eth0", datagram().route(RTM_DELROUTE, AF_INET, 0), false, "",
         {libcommunicator::OFFLINE}, 1},
        {"link removed", true, "eth0", datagram().link(RTM_DELLINK, 51, stopped), false, "",
         {libcommunicator::OFFLINE}, 1},
        {"IPv6 default route added", false, "", datagram().route(RTM_NEWROUTE, AF_INET6, 0), true, "eth0",
         {libcommunicator::ONLINE}, 1},
        {"link on without any route", false, "", datagram().link(RTM_NEWLINK, 52, running), false, "", {}, 15},
        {"default route added on the same link", true, "eth0", datagram().route(RTM_NEWROUTE, AF_INET, 0), true,
         "eth0", {libcommunicator::CHANGED}, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        make(s.up_before, s.name_before);
        set_route(s.up_after, s.name_after);
        deliver(s.event);
        ASSERT_TRUE(wait_checks(s.checks));
        EXPECT_EQ(reports(), s.reports);
        EXPECT_EQ(checks(), s.checks);
        // current_state and interface_name are read on the io thread, where the monitor lives.
        runner_.call([&] {
            EXPECT_EQ(monitor_->current_state(), s.up_after);
            EXPECT_EQ(monitor_->interface_name(), s.name_after);
        });
        runner_.call([this] { monitor_.reset(); });
        std::lock_guard<std::mutex> lock(mutex_);
        // Reports are cleared under the lock, while no monitor is left to add to them.
        reports_.clear();
    }
}

TEST_F(network_monitor_state, messages_that_say_nothing_about_the_default_route_are_ignored)
{
    make(true, "eth0");
    // Each message is outside what the monitor acts on: a non-default prefix, table 100, an
    // unreachable route, a bridge-family link, the loopback link and an address message.
    deliver(datagram()
                .route(RTM_NEWROUTE, AF_INET, 24)                             // not a default route
                .route(RTM_NEWROUTE, AF_INET, 0, 100)                         // another table
                .route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, RTN_UNREACHABLE)
                .link(RTM_NEWLINK, 60, running, AF_BRIDGE)                    // a bridge port
                .link(RTM_NEWLINK, 1, IFF_UP | IFF_RUNNING | IFF_LOOPBACK)
                .address(RTM_NEWADDR));
    // 200 ms is ten times the 20 ms first-check delay, so no check means no event was seen.
    EXPECT_FALSE(tavlo::test::wait_until([&] { return checks() > 0; }, 200ms));

    // A known link whose running flag did not change is no event either.
    deliver(datagram().link(RTM_NEWLINK, 61, running));
    ASSERT_TRUE(wait_checks(1));
    // The same flags again are no change, so no second check follows.
    deliver(datagram().link(RTM_NEWLINK, 61, running));
    EXPECT_FALSE(tavlo::test::wait_until([&] { return checks() > 1; }, 200ms));
}

TEST_F(network_monitor_state, a_second_event_restarts_the_checks_and_the_budget)
{
    make(true, "eth0");
    deliver(datagram().link(RTM_NEWLINK, 70, running).link(RTM_NEWLINK, 70, stopped));
    ASSERT_TRUE(tavlo::test::wait_until([&] { return checks() >= 5; }));
    // Delivering again and reading checks_ in one io task gives the exact count at the moment of
    // the restart.
    const int before = runner_.call([&] {
        datagram again;
        again.link(RTM_NEWLINK, 70, running).link(RTM_NEWLINK, 70, stopped);
        monitor_->handle_datagram(again.data(), again.size());
        std::lock_guard<std::mutex> lock(mutex_);
        return checks_;
    });
    // Fewer than 15 checks shows the first run was still retrying when the second event came.
    ASSERT_LT(before, 15);
    // Exactly 15 more checks and a single report: the second event starts a new budget instead of
    // adding to the old run.
    ASSERT_TRUE(wait_checks(before + 15));
    EXPECT_EQ(checks(), before + 15);
    EXPECT_EQ(reports(), std::vector<connectivity_state>{libcommunicator::CHANGED});
}

TEST_F(network_monitor_state, stop_drops_the_pending_check_and_start_works_again)
{
    make(true, "eth0");
    set_route(false, "");
    runner_.call([&] {
        datagram d;
        d.route(RTM_DELROUTE, AF_INET, 0);
        monitor_->handle_datagram(d.data(), d.size());
        // A datagram handled after stop must schedule nothing, and the pending check from the one
        // before it is dropped.
        monitor_->stop();
        monitor_->handle_datagram(d.data(), d.size());
    });
    EXPECT_FALSE(tavlo::test::wait_until([&] { return checks() > 0; }, 200ms));
    EXPECT_TRUE(reports().empty());

    runner_.call([&] {
        monitor_->start();
        ASSERT_TRUE(monitor_->started());
    });
    // After a restart, events lead to checks again; the route is still down, so the report is
    // OFFLINE.
    deliver(datagram().route(RTM_DELROUTE, AF_INET, 0));
    ASSERT_TRUE(wait_checks(1));
    EXPECT_EQ(reports(), std::vector<connectivity_state>{libcommunicator::OFFLINE});
}

TEST_F(network_monitor_state, a_check_already_due_when_the_monitor_is_destroyed_never_reaches_it)
{
    make(true, "eth0");
    set_route(false, "");
    runner_.call([&] {
        datagram d;
        d.route(RTM_DELROUTE, AF_INET, 0);
        monitor_->handle_datagram(d.data(), d.size());
        // The io thread is held past the first check, so its completion is queued behind
        // the destruction posted here rather than cancelled by it.
        std::this_thread::sleep_for(60ms);
        runner_.io().post([this] { monitor_.reset(); });
    });
    // The first empty task runs after the destruction and the second after anything queued behind
    // it. No check ran, so the expired timer's handler never reached the destroyed monitor.
    runner_.call([] {});
    runner_.call([] {});
    EXPECT_EQ(checks(), 0);
    EXPECT_TRUE(reports().empty());
}

TEST_F(network_monitor_state, a_state_marked_down_before_sleep_reports_online_at_the_next_check)
{
    make(true, "eth0");
    // The monitor now believes it was down while the stub still says eth0 is up, so the check
    // reports ONLINE rather than CHANGED.
    runner_.call([&] { monitor_->set_current_state(false); });
    deliver(datagram().link(RTM_NEWLINK, 80, running));
    ASSERT_TRUE(wait_checks(1));
    EXPECT_EQ(reports(), std::vector<connectivity_state>{libcommunicator::ONLINE});
}

// The kernel side, in a namespace of the test's own.
class network_monitor_netns : public ::testing::Test {
protected:
    void SetUp() override
    {
        TAVLO_REQUIRE_NETNS();
        ns_.emplace();
        tavlo::test::add_veth(*ns_, "v0", *ns_, "v1");
        tavlo::test::add_veth(*ns_, "w0", *ns_, "w1");
        ns_->ip("addr add 10.200.0.1/24 dev v0");
        ns_->ip("addr add 10.201.0.1/24 dev w0");
        ns_->ip("-6 addr add fd00:200::1/64 dev v0 nodad");
    }

    std::pair<bool, std::string> default_route() const
    {
        return ns_->run([] {
            // The buffer is filled beforehand so that an expected empty name shows the function
            // wrote it even when no route was found.
            char name[IF_NAMESIZE + 1] = "garbage";
            const bool up = get_default_route_if(name);
            return std::make_pair(up, std::string(name));
        });
    }

    std::optional<tavlo::test::netns> ns_;
};

TEST_F(network_monitor_netns, default_route_search_follows_the_main_table)
{
    struct setup {
        std::vector<std::string> commands;
        bool up;
        const char* name;
    };
    // The cases are: no route; a gateway route; a route without a gateway; two metrics, where the
    // lower one on w0 wins; IPv6 only; IPv6 on v0 with IPv4 on w0, which yields w0; a route in
    // table 100; and an unreachable default, which both count as no route.
    const std::vector<setup> cases = {
        {{}, false, ""},
        {{"route add default via 10.200.0.2 dev v0"}, true, "v0"},
        {{"route add default dev w0"}, true, "w0"},  // no gateway, like a VPN link
        {{"route add default via 10.200.0.2 dev v0 metric 200", "route add default via 10.201.0.2 dev w0 metric 100"},
         true,
         "w0"},
        {{"-6 route add default via fd00:200::2 dev v0"}, true, "v0"},
        {{"-6 route add default via fd00:200::2 dev v0", "route add default via 10.201.0.2 dev w0"}, true, "w0"},
        {{"route add default via 10.200.0.2 dev v0 table 100"}, false, ""},
        {{"route add unreachable default"}, false, ""},
    };
    for (const auto& c : cases) {
        std::string all;
        for (const auto& command : c.commands) all += command + "; ";
        SCOPED_TRACE(all);
        for (const auto& command : c.commands) ns_->ip(command);
        EXPECT_EQ(default_route(), std::make_pair(c.up, std::string(c.name)));
        // Routes added by `ip route add` carry proto boot by default, so this flush removes them
        // while keeping the connected routes made for the addresses.
        ns_->ip("route flush table main proto boot");
        ns_->exec({"ip", "route", "flush", "table", "100"});
        ns_->exec({"ip", "-6", "route", "del", "default"});
        ns_->exec({"ip", "route", "del", "unreachable", "default"});
    }
}

TEST_F(network_monitor_netns, route_and_link_changes_are_reported)
{
    std::mutex mutex;
    std::vector<connectivity_state> reports;
    auto seen = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    };

    boost::asio::io_service io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner = ns_->thread([&] { io.run(); });
    std::unique_ptr<network_monitor> monitor;
    // Posts `f` to the io thread and waits for it, in the same way as io_thread::call.
    auto on_io = [&](auto f) {
        std::packaged_task<void()> task(f);
        auto done = task.get_future();
        io.post([&] { task(); });
        done.get();
    };
    network_monitor_delays delays;
    delays.first_check = 50ms;
    delays.retry = 20ms;
    on_io([&] {
        monitor = std::make_unique<network_monitor>(
            [&](connectivity_state s) {
                std::lock_guard<std::mutex> lock(mutex);
                reports.push_back(s);
            },
            io, delays);
        // No default route exists in the namespace yet, so the state starts down.
        EXPECT_FALSE(monitor->current_state());
        monitor->start();
        EXPECT_TRUE(monitor->started());
    });

    using states = std::vector<connectivity_state>;
    // Each route change below adds exactly one report, which the growing size counts.
    ns_->ip("route add default via 10.200.0.2 dev v0");
    EXPECT_TRUE(tavlo::test::wait_until([&] { return seen() == states{libcommunicator::ONLINE}; }));
    ns_->ip("route del default");
    EXPECT_TRUE(tavlo::test::wait_until([&] { return seen().size() == 2; }));
    ns_->ip("route add default via 10.200.0.2 dev v0");
    EXPECT_TRUE(tavlo::test::wait_until([&] { return seen().size() == 3; }));
    // The kernel drops the route with the link without announcing it; the link event must do.
    ns_->ip("link set v0 down");
    EXPECT_TRUE(tavlo::test::wait_until([&] { return seen().size() == 4; }));
    EXPECT_EQ(seen(), (states{libcommunicator::ONLINE, libcommunicator::OFFLINE, libcommunicator::ONLINE,
                              libcommunicator::OFFLINE}));

    on_io([&] { monitor.reset(); });
    work.reset();
    runner.join();
}

// A burst of route changes is made larger than the monitor's event socket can queue while the io
// thread is blocked. The test then expects the monitor to log the overrun and report one CHANGED
// for the unchanged default route on v0.
TEST_F(network_monitor_netns, an_overrun_of_the_event_socket_counts_as_a_change)
{
    ns_->ip("route add default via 10.200.0.2 dev v0");
    std::mutex mutex;
    std::vector<connectivity_state> reports;
    int overruns = 0;
    set_log_hook([&](log_level, std::string_view message) {
        std::lock_guard<std::mutex> lock(mutex);
        if (message == "network events overran, checking the default route") ++overruns;
    });

    boost::asio::io_service io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner = ns_->thread([&] { io.run(); });
    std::unique_ptr<network_monitor> monitor;
    std::promise<void> unblock;
    network_monitor_delays delays;
    delays.first_check = 20ms;
    std::promise<void> started;
    io.post([&] {
        monitor = std::make_unique<network_monitor>(
            [&](connectivity_state s) {
                std::lock_guard<std::mutex> lock(mutex);
                reports.push_back(s);
            },
            io, delays);
        monitor->start();
        // The test thread waits for this signal, so the monitor is listening before any route is
        // added.
        started.set_value();
        // Nothing is read while the kernel queues far more than the socket holds.
        unblock.get_future().wait();
    });
    started.get_future().wait();

    const tavlo::test::temp_dir dir;
    const std::string batch = dir.str() + "/routes";
    {
        std::ofstream out(batch);
        for (int i = 0; i < 6000; ++i) out << "route add 10.50." << i / 250 << "." << i % 250 + 1 << "/32 dev v0\n";
    }
    ns_->ip("-batch " + batch);
    // Unblocking lets the monitor read what is left and meet the overrun.
    unblock.set_value();

    EXPECT_TRUE(tavlo::test::wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !reports.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(reports, std::vector<connectivity_state>{libcommunicator::CHANGED});
        EXPECT_GE(overruns, 1);
    }
    std::promise<void> gone;
    io.post([&] {
        monitor.reset();
        gone.set_value();
    });
    // The monitor is destroyed on the io thread before the hook is cleared, since the hook
    // captures locals by reference.
    gone.get_future().wait();
    set_log_hook({});
    work.reset();
    runner.join();
}

}  // namespace
