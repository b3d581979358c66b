#include "Core/Foundation/notification_center.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// A shared manager whose slot is made before the default centre and that observes it: at
// exit the slot is released after the centre, and removes its observer then.
TEST(NotificationCenterExitTest, AnObserverReleasedAtExitAfterTheCentreEndsCleanly)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static std::unique_ptr<ScopedNotificationObserver> slot;
        NotificationCenter& center = NotificationCenter::defaultCenter();
        slot = std::make_unique<ScopedNotificationObserver>(
            center, center.addObserver(QStringLiteral("kExitTest"), QVariant(), NotificationDelivery::PostingThread,
                                       [](const Notification&) {}));
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the process died at exit";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the exit handlers failed";
}

}  // namespace
