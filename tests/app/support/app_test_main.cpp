// Main of the application's test programs: the tests run on the main thread of a Qt
// application object, as the application's own code does.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "app/support/network_thread_exit.h"
#include "app/support/qt_pool_threads.h"

int main(int argc, char** argv)
{
    int result = 0;
    {
        QCoreApplication app(argc, argv);
        tavlo::test::leaveQtPoolThreadsUnwatched();
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    tavlo::test::wait_for_network_threads_to_end();
    return result;
}
