// Main of the widget tests: widgets need a QApplication, which the other application tests'
// main does not make; a program that adds this file uses it instead of that one. Without a
// display (test discovery at build time) they run offscreen.
#include "UserInterface/Base/alert_dialog.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/support/network_thread_exit.h"
#include "app/support/qt_pool_threads.h"

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int result = 0;
    {
        QApplication app(argc, argv);
        installAlertDialog();
        tavlo::test::leaveQtPoolThreadsUnwatched();
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    tavlo::test::wait_for_network_threads_to_end();
    return result;
}
