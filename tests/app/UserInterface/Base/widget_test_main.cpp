// Main of the toolkit's tests: widgets need a QApplication on the main thread; the
// application's fonts are registered first, as the program does at start.
#include "UserInterface/Base/alert_dialog.h"
#include "UserInterface/Base/fonts.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <string>

int main(int argc, char** argv)
{
    // Listing the tests at build time happens without a display too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    installAlertDialog();
    registerApplicationFontsOrAbort();
    ::testing::InitGoogleTest(&argc, argv);
#if defined(__SANITIZE_THREAD__)
    // Qt's GUI library fills larger areas on a thread pool of its own, and the global queue's
    // pool threads hand work over through Qt's futex-based locks; neither is instrumented, so
    // ThreadSanitizer reports their hand-offs as races. Tests that paint or search in the
    // background run in the other flavours.
    std::string filter = ::testing::GTEST_FLAG(filter);
    filter += filter.find('-') == std::string::npos ? "-" : ":";
    filter += "Views.*:LoadingIndicatorTest.*:ConnectionErrorPane.*:AlertDialog.*:ModalNavigation*:Navigation.*:"
              "BackgroundSearch.*:Controllers.*";
    ::testing::GTEST_FLAG(filter) = filter;
#endif
    return RUN_ALL_TESTS();
}
