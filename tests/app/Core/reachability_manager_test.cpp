#include "Core/reachability_manager.h"

#include "app/support/app_wait.h"
#include "support/netns.h"
#include "support/scoped_environment.h"

#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tavlo::test::spin_until;

TEST(ReachabilityManager, FlipsWithALoopbackListenerComingAndGoing)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    const quint16 port = listener.serverPort();

    ReachabilityOptions options;
    options.host = QStringLiteral("127.0.0.1");
    options.port = port;
    options.probeTimeout = 1000ms;
    options.recheckInterval = 100ms;
    ReachabilityManager manager(options);
    EXPECT_FALSE(manager.isReachable()) << "no before the first probe";

    manager.startMonitoringReachability();
    ASSERT_TRUE(spin_until([&] { return manager.isReachable(); }, 10s));
    listener.close();
    ASSERT_TRUE(spin_until([&] { return !manager.isReachable(); }, 10s)) << "the server went away";
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, port));
    ASSERT_TRUE(spin_until([&] { return manager.isReachable(); }, 10s)) << "and came back";
    manager.startMonitoringReachability();  // a second start changes nothing
    EXPECT_TRUE(manager.isReachable());
}

TEST(ReachabilityManager, ProbesOnlyAHostTheEnvironmentNames)
{
    tavlo::test::scoped_environment environment;
    struct Case {
        const char* setting;
        QString host;
        std::uint16_t port;
    };
    for (const Case& c : {Case{nullptr, "", 443}, Case{"127.0.0.3", "127.0.0.3", 443},
                          Case{"localhost:8080", "localhost", 8080}, Case{"  ", "", 443}}) {
        SCOPED_TRACE(c.setting ? c.setting : "none");
        environment.set(ReachabilityHostEnvironmentVariable, c.setting);
        const ReachabilityOptions options = ReachabilityOptions::standard();
        EXPECT_EQ(options.host, c.host);
        EXPECT_EQ(options.port, c.port);
    }
}

// In a namespace of its own, where routes come and go at the test's word: reachable exactly
// while a default route leads out over a link that is up and not loopback.
TEST(ReachabilityManager, FollowsTheDefaultRouteWithoutAHost)
{
    TAVLO_REQUIRE_NETNS();
    tavlo::test::scoped_environment environment;
    environment.set(ReachabilityHostEnvironmentVariable, nullptr);
    tavlo::test::netns ns;
    // A link whose far end is in the namespace too: whatever goes out stays there.
    tavlo::test::add_veth(ns, "out0", ns, "far0");
    ns.ip("addr add 192.0.2.10/24 dev out0");

    // The manager's threads open their sockets in the namespace.
    tavlo::test::main_thread_in inside(ns);
    ReachabilityOptions options;
    options.useNetworkInformation = false;
    ReachabilityManager manager(options);
    manager.startMonitoringReachability();
    EXPECT_FALSE(manager.isReachable()) << "no default route yet";

    struct Step {
        const char* command;
        bool reachable;
    };
    for (const Step& step : {Step{"route add default via 192.0.2.1 dev out0", true},
                             Step{"route del default", false},
                             Step{"-6 route add default dev out0", true},
                             Step{"link set out0 down", false}}) {
        SCOPED_TRACE(step.command);
        ns.ip(step.command);
        EXPECT_TRUE(spin_until([&] { return manager.isReachable() == step.reachable; }, 20s));
    }
}

// A system judgement that never changes after start (glib's backend without NetworkManager)
// must not hide a route that comes or goes later: the later word decides.
TEST(ReachabilityManager, ARouteThatComesAfterAFrozenSystemJudgementIsNoticed)
{
    TAVLO_REQUIRE_NETNS();
    tavlo::test::scoped_environment environment;
    environment.set(ReachabilityHostEnvironmentVariable, nullptr);
    struct Step {
        const char* command;
        bool reachable;
    };
    // Each step changes the flag, so that waiting for it shows the watcher saw the route.
    struct Case {
        const char* what;
        int snapshot;
        const char* before;
        bool atStart;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {"started before the network was up",
         0,
         nullptr,
         false,
         {{"route add default via 192.0.2.1 dev out0", true}, {"route del default", false},
          {"route add default via 192.0.2.1 dev out0", true}}},
        {"started online, then the network went",
         1,
         "route add default via 192.0.2.1 dev out0",
         true,
         {{"route del default", false}, {"-6 route add default dev out0", true}}},
        {"a backend that cannot tell leaves it to the routes",
         -1,
         nullptr,
         false,
         {{"route add default via 192.0.2.1 dev out0", true}, {"link set out0 down", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavlo::test::netns ns;
        tavlo::test::add_veth(ns, "out0", ns, "far0");
        ns.ip("addr add 192.0.2.10/24 dev out0");
        if (c.before) ns.ip(c.before);
        tavlo::test::main_thread_in inside(ns);
        ReachabilityOptions options;
        options.systemJudgementSnapshot = c.snapshot;
        ReachabilityManager manager(options);
        manager.startMonitoringReachability();
        EXPECT_EQ(manager.isReachable(), c.atStart) << "the system's word at start";
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.command);
            ns.ip(step.command);
            EXPECT_TRUE(spin_until([&] { return manager.isReachable() == step.reachable; }, 20s));
        }
    }
}

}  // namespace
