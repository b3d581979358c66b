// The desktop program: "tavlo [--no-autostart] [--reset] [LINK]".
#include "AppDelegate/app_delegate.h"
#include "AppDelegate/application_windows.h"
#include "Foundation/private_files.h"
#include "Foundation/user_defaults.h"
#include "Core/sip_client_service.h"
#include "Shell/application_reset.h"
#include "Shell/quit_signals.h"
#include "Shell/shell_arguments.h"
#include "Shell/single_instance.h"
#include "UserInterface/Base/alert_dialog.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/MainWindow/launch_wait_window.h"
#include "core/foundation/core_config.h"
#include "core/foundation/log.h"
#include "widget_remote.h"

#include <QApplication>
#include <QEvent>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

// With TAVLO_REPORT_WINDOWS=1 every top-level window that is shown prints
// "window shown: <objectName>" on standard output, so a script or a test sees the program's
// windows come without a display of its own. With TAVLO_SCREENSHOT=PATH the first window is
// saved as a PNG there once drawn ("screenshot saved: PATH").
class WindowReport final : public QObject {
public:
    WindowReport(bool report, QString screenshot) : report_(report), screenshot_(std::move(screenshot)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Show) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !widget->isWindow()) return false;
        if (report_) {
            std::printf("window shown: %s\n", qPrintable(widget->objectName()));
            std::fflush(stdout);
        }
        if (!screenshot_.isEmpty()) {
            const QString path = std::exchange(screenshot_, QString());
            // Once the window manager placed it and it painted.
            QTimer::singleShot(500, widget, [widget, path] {
                const bool saved = widget->grab().save(path, "PNG");
                std::printf("screenshot %s: %s\n", saved ? "saved" : "failed", qPrintable(path));
                std::fflush(stdout);
            });
        }
        return false;
    }

private:
    bool report_;
    QString screenshot_;
};

// Shown while this launch waits for the user's previous program to finish closing, until the
// launch's own first window comes in its place.
class LaunchWait final : public QObject {
public:
    // Once the wait began: keeps the window drawn; false when the user closed it.
    bool whileWaiting()
    {
        if (!window_) {
            window_ = std::make_unique<LaunchWaitWindow>();
            window_->show();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
        return !window_->closedByUser();
    }
    bool givenUp() const { return window_ && window_->closedByUser(); }
    // Closes the window when the next one shows.
    void handOver(QApplication& application)
    {
        if (window_) application.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Show || !window_ || watched == window_.get()) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !widget->isWindow()) return false;
        // The new window is drawn first, so the screen is never without one.
        QTimer::singleShot(0, this, [this] {
            QCoreApplication::instance()->removeEventFilter(this);
            if (window_) window_->hide();
            window_.reset();
        });
        return false;
    }

private:
    std::unique_ptr<LaunchWaitWindow> window_;
};

// The core's loopback SIP port from TAVLO_SIP_PORT (0: the system's choice), else the
// application's default.
bool takeSipPort(SIPClientServiceOptions& options)
{
    const QByteArray text = qgetenv("TAVLO_SIP_PORT");
    if (text.isEmpty()) return true;
    bool ok = false;
    const int port = text.toInt(&ok);
    if (!ok || port < 0 || port > 65535) return false;
    options.communicatorPort = port;
    return true;
}

// The services own threads that are never joined, as the process ends with them; the
// program leaves without running static destructors, so nothing at exit waits on them (or
// on a sound still loading).
[[noreturn]] void leave(int status)
{
    UserDefaults::standardUserDefaults()->synchronize();
    log_flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv)
{
    keepApplicationFilesPrivate();
    QApplication application(argc, argv);
    installAlertDialog();
    registerApplicationFontsOrAbort();
    QApplication::setApplicationName(QStringLiteral("Tavlo"));
    QApplication::setApplicationVersion(QStringLiteral(TAVLO_SHORT_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("tavlo"));
    // Windows close and come back (the first-run window, reopening); the program ends only
    // through the ordered shut-down.
    QApplication::setQuitOnLastWindowClosed(false);

    const ShellArguments arguments = ShellArguments::parse(QApplication::arguments().mid(1));
    if (!arguments.error.isNull()) {
        std::fprintf(stderr, "tavlo: %s\nusage: tavlo [--no-autostart] [--reset] [LINK]\n", qPrintable(arguments.error));
        return 2;
    }
    SIPClientServiceOptions sipOptions = SIPClientService::sharedService()->options();
    try {
        set_core_config(core_config_from_environment());
        if (!takeSipPort(sipOptions)) throw std::runtime_error("malformed configuration value in TAVLO_SIP_PORT");
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "tavlo: %s\n", e.what());
        return 2;
    }

    auto instance = std::make_unique<SingleInstance>();
    QString error;
    if (arguments.reset) {
        if (instance->startAlone(&error) != SingleInstance::Outcome::Primary) {
            std::fprintf(stderr, "tavlo: cannot reset while Tavlo runs: %s\n", qPrintable(error));
            return 1;
        }
        ApplicationReset::resetApplication(ApplicationReset::defaultSteps());
        instance.reset();
        leave(0);
    }
    const QString message = arguments.link.isEmpty() ? QString::fromLatin1(SingleInstance::kActivateMessage) : arguments.link;
    WindowReport windowReport(qgetenv("TAVLO_REPORT_WINDOWS") == "1", qEnvironmentVariable("TAVLO_SCREENSHOT"));
    application.installEventFilter(&windowReport);
    LaunchWait launchWait;
    instance->setWaitHandler([&launchWait] { return launchWait.whileWaiting(); });
    switch (instance->start(message, &error)) {
    case SingleInstance::Outcome::Forwarded:
        return 0;
    case SingleInstance::Outcome::Failed:
        if (launchWait.givenUp()) return 0;
        std::fprintf(stderr, "tavlo: %s\n", qPrintable(error));
        return 1;
    case SingleInstance::Outcome::Primary:
        break;
    }
    instance->setWaitHandler({});
    launchWait.handOver(application);
    SIPClientService::sharedService()->setOptions(sipOptions);

    WidgetRemote::startFromEnvironment(&application);

    AppDelegate delegate(AppDelegate::Services::standard(!arguments.noAutostart), ApplicationWindows::standard());
    instance->setMessageHandler([&delegate](const QString& forwarded) { delegate.handleLaunchMessage(forwarded); });
    // A launch while this program shuts down would be handed to a program about to go.
    instance->setEndingCheck([&delegate] { return delegate.isTerminating(); });
    QuitSignals quitSignals([&delegate](int) { delegate.applicationShouldTerminate(); });
    bool active = false;
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, &delegate,
                     [&delegate, &active](Qt::ApplicationState state) {
                         const bool nowActive = state == Qt::ApplicationActive;
                         if (nowActive == active) return;
                         active = nowActive;
                         if (active)
                             delegate.applicationDidBecomeActive();
                         else
                             delegate.applicationDidResignActive();
                     });

    if (!arguments.link.isEmpty()) delegate.handleGetURLEvent(arguments.link);
    delegate.applicationWillFinishLaunching();
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    const int status = QApplication::exec();
    // A launch waiting for this program to go starts once the lock is free: the defaults
    // are written before that.
    UserDefaults::standardUserDefaults()->synchronize();
    instance.reset();
    leave(status);
}
