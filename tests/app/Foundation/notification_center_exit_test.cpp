#include "Foundation/notification_center.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <sys/wait.h>

#include "support/spawn.h"

namespace {

// A shared manager whose slot is made before the default centre and that observes it: at
// exit the slot is released after the centre, and removes its observer then. Run only by the
// test below, in a process of its own that it ends.
TEST(NotificationCenterExitTest, DISABLED_ObserverReleasedAtExit)
{
    static std::unique_ptr<ScopedNotificationObserver> slot;
    NotificationCenter& center = NotificationCenter::defaultCenter();
    slot = std::make_unique<ScopedNotificationObserver>(
        center, center.addObserver(QStringLiteral("kExitTest"), QVariant(), NotificationDelivery::PostingThread,
                                   [](const Notification&) {}));
    std::exit(0);
}

TEST(NotificationCenterExitTest, AnObserverReleasedAtExitAfterTheCentreEndsCleanly)
{
    const auto run = tavlo::test::run_this_test("NotificationCenterExitTest.DISABLED_ObserverReleasedAtExit");
    ASSERT_NE(run.output.find("[ RUN      ] NotificationCenterExitTest.DISABLED_ObserverReleasedAtExit"),
              std::string::npos)
        << run.output;
    ASSERT_TRUE(WIFEXITED(run.status)) << "the process died at exit\n" << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << "the exit handlers failed\n" << run.output;
}

}  // namespace
