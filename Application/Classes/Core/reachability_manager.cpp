#include "Core/reachability_manager.h"

#include "Core/Foundation/app_log.h"
#include "Core/Foundation/dispatch_queue.h"
#include "Core/Foundation/shared_instance.h"
#include "Core/Foundation/user_defaults.h"
#include "core/foundation/core_config.h"

#include <QNetworkInformation>
#include <QObject>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <utility>

namespace {

SharedInstance<ReachabilityManager>& sharedSlot()
{
    static SharedInstance<ReachabilityManager> slot([] { return std::make_shared<ReachabilityManager>(); });
    return slot;
}

// "host" or "host:port".
void takeHostSetting(const QString& setting, ReachabilityOptions& options)
{
    const qsizetype colon = setting.lastIndexOf(QLatin1Char(':'));
    if (colon > 0 && setting.indexOf(QLatin1Char(':')) == colon) {
        bool ok = false;
        const uint port = setting.mid(colon + 1).toUInt(&ok);
        if (ok && port > 0 && port <= 65535) {
            options.host = setting.left(colon);
            options.port = static_cast<std::uint16_t>(port);
            return;
        }
    }
    options.host = setting;
}

}  // namespace

ReachabilityOptions ReachabilityOptions::standard()
{
    ReachabilityOptions options;
    const auto setting = UserDefaults::standardUserDefaults()->stringForKey(QString::fromLatin1(ReachabilityHostDefaultsKey));
    if (setting && !setting->trimmed().isEmpty()) {
        takeHostSetting(setting->trimmed(), options);
        return options;
    }
    const QUrl registration(QString::fromStdString(current_core_config().registration_url));
    options.host = registration.host();
    options.port = static_cast<std::uint16_t>(registration.port(registration.scheme() == QLatin1String("http") ? 80 : 443));
    return options;
}

std::shared_ptr<ReachabilityManager> ReachabilityManager::sharedManager() { return sharedSlot().get(); }

void ReachabilityManager::replaceSharedManager(std::shared_ptr<ReachabilityManager> manager)
{
    sharedSlot().replace(std::move(manager));
}

ReachabilityManager::ReachabilityManager(ReachabilityOptions options) : options_(std::move(options)) {}

ReachabilityManager::~ReachabilityManager()
{
    if (networkWatcher_) {
        if (networkWatcher_->thread() == QThread::currentThread())
            delete networkWatcher_;
        else
            networkWatcher_->deleteLater();
    }
    if (queue_) {
        // The timer belongs to the queue's thread; it goes there before the thread ends.
        queue_->sync([this] { recheckTimer_.reset(); });
        queue_.reset();
    }
}

bool ReachabilityManager::isReachable() const { return isReachable_.load(); }

void ReachabilityManager::setIsReachable(bool reachable) { isReachable_.store(reachable); }

void ReachabilityManager::startMonitoringReachability()
{
    if (monitoring_.exchange(true)) return;
    if (options_.host.isEmpty()) options_ = ReachabilityOptions::standard();
    queue_ = std::make_unique<SerialQueue>(QStringLiteral("reachability"));
    queue_->async([this] {
        recheckTimer_ = Timer::scheduledTimer(options_.recheckInterval, true, [this] { probe(); });
    });
    probe();

    // Network information only tells that something changed; the probe says what it means.
    if (QNetworkInformation::instance() || QNetworkInformation::loadDefaultBackend()) {
        networkWatcher_ = new QObject;
        QObject::connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, networkWatcher_,
                         [this] { probe(); });
    } else {
        appLog(QStringLiteral("WARNING: no network information backend; reachability is rechecked on its timer only"));
    }
}

void ReachabilityManager::probe()
{
    // Changes that come while a probe waits to run are answered by that probe.
    if (probePending_.exchange(true)) return;
    queue_->async([this] {
        probePending_ = false;
        QTcpSocket socket;
        socket.connectToHost(options_.host, options_.port);
        const bool reached = socket.waitForConnected(static_cast<int>(options_.probeTimeout.count()));
        socket.abort();
        setIsReachable(reached);
    });
}
