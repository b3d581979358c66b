#include "Core/reachability_manager.h"

#include "Core/Foundation/user_defaults.h"
#include "app/support/app_wait.h"
#include "core/foundation/core_config.h"
#include "support/loopback_config.h"
#include "support/temp_dir.h"

#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <chrono>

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

TEST(ReachabilityManager, ProbesTheHostSettingElseTheRegistrationServer)
{
    tavlo::test::temp_dir dir;
    auto defaults = std::make_shared<UserDefaults>(QString::fromStdString(dir.str()) + "/defaults.ini");
    UserDefaults::replaceStandardUserDefaults(defaults);
    core_config config = tavlo::test::loopback_config();
    config.registration_url = "https://127.0.0.2:8443/";
    set_core_config(config);

    struct Case {
        const char* setting;
        QString host;
        std::uint16_t port;
    };
    for (const Case& c : {Case{nullptr, "127.0.0.2", 8443}, Case{"127.0.0.3", "127.0.0.3", 443},
                          Case{"localhost:8080", "localhost", 8080}, Case{"  ", "127.0.0.2", 8443}}) {
        SCOPED_TRACE(c.setting ? c.setting : "none");
        if (c.setting)
            defaults->setString(QString::fromLatin1(c.setting), QString::fromLatin1(ReachabilityHostDefaultsKey));
        else
            defaults->removeObjectForKey(QString::fromLatin1(ReachabilityHostDefaultsKey));
        const ReachabilityOptions options = ReachabilityOptions::standard();
        EXPECT_EQ(options.host, c.host);
        EXPECT_EQ(options.port, c.port);
    }
    UserDefaults::replaceStandardUserDefaults(nullptr);
    set_core_config(tavlo::test::loopback_config());
}

}  // namespace
