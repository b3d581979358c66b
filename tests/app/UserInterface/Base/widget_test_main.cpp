// Main of the toolkit's tests: widgets need a QApplication on the main thread; the
// application's fonts are registered first, as the program does at start.
#include "UserInterface/Base/alert_dialog.h"
#include "UserInterface/Base/fonts.h"

#include <QApplication>

#include <gtest/gtest.h>

#include "app/support/qt_pool_threads.h"

int main(int argc, char** argv)
{
    // Listing the tests at build time happens without a display too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    tavlo::test::leaveQtPoolThreadsUnwatched();
    installAlertDialog();
    registerApplicationFontsOrAbort();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
