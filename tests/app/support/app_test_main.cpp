// Main of the application's test programs: the tests run on the main thread of a Qt
// application object, as the application's own code does.
#include <QCoreApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "app/support/network_thread_exit.h"

int main(int argc, char** argv)
{
    int result = 0;
    {
        QCoreApplication app(argc, argv);
#ifdef TAVLO_TSAN
        // A pool thread idle for 30 s ends, and the pool joins it through Qt's futex waits, which
        // ThreadSanitizer cannot see: the thread's buffers freed afterwards read as races.
        QThreadPool::globalInstance()->setExpiryTimeout(-1);
#endif
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    tavlo::test::wait_for_network_threads_to_end();
    return result;
}
