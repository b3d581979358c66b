#include "Core/reachability_manager.h"

#include "Foundation/app_log.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/shared_instance.h"
#include "core/platform/network_monitor.h"

#include <QNetworkInformation>
#include <QNetworkInterface>
#include <QObject>
#include <QTcpSocket>
#include <QThread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <thread>
#include <utility>

// The kernel's routing table, watched by the core's monitor on a thread of its own: it reads
// the default route at once and again after link and route events.
class RouteWatcher {
public:
    explicit RouteWatcher(std::function<void(bool)> report) : report_(std::move(report)), work_(io_.get_executor())
    {
        monitor_ = std::make_unique<network_monitor>(
            [this](libcommunicator::connectivity_state state) {
                report_(state != libcommunicator::OFFLINE && usable(monitor_->interface_name()));
            },
            io_);
        report_(monitor_->current_state() && usable(monitor_->interface_name()));
        monitor_->start();
        thread_ = std::thread([this] { io_.run(); });
    }

    ~RouteWatcher()
    {
        // The monitor belongs to the thread; it stops there before the thread ends.
        boost::asio::post(io_, [this] {
            monitor_->stop();
            work_.reset();
        });
        thread_.join();
        monitor_.reset();
    }

    RouteWatcher(const RouteWatcher&) = delete;
    RouteWatcher& operator=(const RouteWatcher&) = delete;

private:
    // A default route over loopback or over a link that is down leads nowhere. A route
    // whose interface is not known (a failed dump) counts, so a broken check never reads as
    // offline.
    static bool usable(const std::string& name)
    {
        if (name.empty()) return true;
        const QNetworkInterface link = QNetworkInterface::interfaceFromName(QString::fromStdString(name));
        if (!link.isValid()) return true;
        return (link.flags() & QNetworkInterface::IsUp) && !(link.flags() & QNetworkInterface::IsLoopBack);
    }

    std::function<void(bool)> report_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::unique_ptr<network_monitor> monitor_;
    std::thread thread_;
};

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

// Online, or on a network with a default route whose wider reach is unknown: either way
// there is a route out. -1 when the backend cannot tell.
int judgementOf(QNetworkInformation::Reachability reachability)
{
    switch (reachability) {
    case QNetworkInformation::Reachability::Online:
    case QNetworkInformation::Reachability::Site:
        return 1;
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local:
        return 0;
    case QNetworkInformation::Reachability::Unknown:
        break;
    }
    return -1;
}

}  // namespace

ReachabilityOptions ReachabilityOptions::standard()
{
    ReachabilityOptions options;
    const QString setting = qEnvironmentVariable(ReachabilityHostEnvironmentVariable).trimmed();
    if (!setting.isEmpty()) takeHostSetting(setting, options);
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
    routeWatcher_.reset();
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
    if (options_.host.isEmpty()) {
        const ReachabilityOptions standard = ReachabilityOptions::standard();
        options_.host = standard.host;
        options_.port = standard.port;
    }
    if (options_.host.isEmpty())
        startJudgingByRoute();
    else
        startProbing();
}

void ReachabilityManager::startJudgingByRoute()
{
    routeWatcher_ = std::make_unique<RouteWatcher>([this](bool reachable) { takeRouteJudgement(reachable); });
    if (!options_.useNetworkInformation) return;
    if (options_.systemJudgementSnapshot) {
        takeSystemJudgement(*options_.systemJudgementSnapshot);
        return;
    }
    QNetworkInformation* information = QNetworkInformation::instance();
    if (!information || !information->supports(QNetworkInformation::Feature::Reachability)) {
        if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
            appLog(QStringLiteral("no network information backend; reachability follows the routing table"));
            return;
        }
        information = QNetworkInformation::instance();
    }
    networkWatcher_ = new QObject;
    QObject::connect(information, &QNetworkInformation::reachabilityChanged, networkWatcher_,
                     [this](QNetworkInformation::Reachability reachability) {
                         takeSystemJudgement(judgementOf(reachability));
                     });
    takeSystemJudgement(judgementOf(information->reachability()));
}

void ReachabilityManager::takeSystemJudgement(int reachable)
{
    std::lock_guard<std::mutex> lock(judgementMutex_);
    systemJudgement_ = reachable;
    setIsReachable(systemJudgement_ >= 0 ? systemJudgement_ == 1 : routeJudgement_.value_or(false));
}

// The routing table is read again on every link and route event; only a change of what it
// says is news. Glib's backend, for one, judges once at start: a network that came up later
// shows only here.
void ReachabilityManager::takeRouteJudgement(bool reachable)
{
    std::lock_guard<std::mutex> lock(judgementMutex_);
    const bool changed = routeJudgement_ != reachable;
    routeJudgement_ = reachable;
    if (systemJudgement_ < 0 || changed) setIsReachable(reachable);
}

void ReachabilityManager::startProbing()
{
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
