#include "Core/freedesktop_notifications.h"

#include "Foundation/app_log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QMetaType>

#include <vector>

namespace {

constexpr const char ApplicationName[] = "Tavlo";
constexpr const char ApplicationIcon[] = "tavlo";

// The unsigned argument at index, when the message carries one there.
std::optional<quint32> unsignedArgument(const QDBusMessage& message, int index)
{
    const QVariantList arguments = message.arguments();
    if (index >= arguments.size() || arguments.at(index).metaType() != QMetaType::fromType<uint>()) return std::nullopt;
    return arguments.at(index).toUInt();
}

}  // namespace

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection connection, std::chrono::milliseconds callTimeout)
    : connection_(std::move(connection)), callTimeout_(callTimeout)
{
    if (!connection_.isConnected()) return;
    // Any sender: the checks against the issuer are ours, per id.
    connection_.connect(QString(), FreedesktopNotificationsPath, FreedesktopNotificationsInterface, "ActionInvoked",
                        this, SLOT(onActionInvoked(QDBusMessage)));
    connection_.connect(QString(), FreedesktopNotificationsPath, FreedesktopNotificationsInterface,
                        "NotificationClosed", this, SLOT(onNotificationClosed(QDBusMessage)));
    watcher_ = new QDBusServiceWatcher(FreedesktopNotificationsService, connection_,
                                       QDBusServiceWatcher::WatchForOwnerChange, this);
    QObject::connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                     [this](const QString&, const QString&, const QString& newOwner) { ownerChanged(newOwner); });
}

FreedesktopNotifications::~FreedesktopNotifications()
{
    if (!connection_.isConnected()) return;
    connection_.disconnect(QString(), FreedesktopNotificationsPath, FreedesktopNotificationsInterface, "ActionInvoked",
                           this, SLOT(onActionInvoked(QDBusMessage)));
    connection_.disconnect(QString(), FreedesktopNotificationsPath, FreedesktopNotificationsInterface,
                           "NotificationClosed", this, SLOT(onNotificationClosed(QDBusMessage)));
}

void FreedesktopNotifications::notify(const DesktopNotice& notice, DeliveredHandler handler)
{
    if (!connection_.isConnected()) {
        handler(std::nullopt);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(FreedesktopNotificationsService, FreedesktopNotificationsPath,
                                                      FreedesktopNotificationsInterface, "Notify");
    call << QString(ApplicationName) << quint32(0) << QString(ApplicationIcon) << notice.summary
         << escapeMarkup(notice.body) << notice.actions << notice.hints << notice.expireTimeout;
    const QDBusPendingCall pending = connection_.asyncCall(call, static_cast<int>(callTimeout_.count()));
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [this, handler = std::move(handler)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         const QDBusPendingReply<quint32> reply = *finished;
                         if (reply.isError()) {
                             appLog(QStringLiteral("WARNING: The notification service did not take a notice: %1")
                                        .arg(reply.error().name()));
                             handler(std::nullopt);
                             return;
                         }
                         const quint32 id = reply.value();
                         // The reply comes from the connection that owned the name when it
                         // took the call; only that connection speaks for this id.
                         issued_[id] = reply.reply().service();
                         handler(id);
                     });
}

void FreedesktopNotifications::closeNotification(quint32 id)
{
    if (!holds(id)) return;
    QDBusMessage call = QDBusMessage::createMethodCall(FreedesktopNotificationsService, FreedesktopNotificationsPath,
                                                      FreedesktopNotificationsInterface, "CloseNotification");
    call << id;
    connection_.asyncCall(call, static_cast<int>(callTimeout_.count()));
}

QString FreedesktopNotifications::escapeMarkup(const QString& text)
{
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&#39;"));
}

bool FreedesktopNotifications::isFromIssuer(const QDBusMessage& message, quint32 id) const
{
    const auto issued = issued_.find(id);
    return issued != issued_.end() && !message.service().isEmpty() && issued->second == message.service();
}

void FreedesktopNotifications::onActionInvoked(const QDBusMessage& message)
{
    const std::optional<quint32> id = unsignedArgument(message, 0);
    const QVariantList arguments = message.arguments();
    if (!id || arguments.size() < 2 || arguments.at(1).metaType() != QMetaType::fromType<QString>()) return;
    if (!isFromIssuer(message, *id)) return;
    if (actionInvoked_) actionInvoked_(*id, arguments.at(1).toString());
}

void FreedesktopNotifications::onNotificationClosed(const QDBusMessage& message)
{
    const std::optional<quint32> id = unsignedArgument(message, 0);
    const std::optional<quint32> reason = unsignedArgument(message, 1);
    if (!id || !reason || !isFromIssuer(message, *id)) return;
    issued_.erase(*id);
    if (closed_) closed_(*id, *reason);
}

void FreedesktopNotifications::ownerChanged(const QString& newOwner)
{
    // A service that lost the name took its notices with it.
    std::vector<quint32> gone;
    for (auto it = issued_.begin(); it != issued_.end();) {
        if (it->second != newOwner) {
            gone.push_back(it->first);
            it = issued_.erase(it);
        } else {
            ++it;
        }
    }
    for (const quint32 id : gone)
        if (closed_) closed_(id, ClosedReasonUndefined);
}
