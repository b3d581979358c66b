#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

class QDBusMessage;
class QDBusServiceWatcher;

// One notice as the desktop's notification service takes it.
struct DesktopNotice {
    // Shown as plain text.
    QString summary;
    // Plain text; escaped for the service's markup on the way out.
    QString body;
    // Pairs of action key and label; the key "default" is a click on the notice's body.
    QStringList actions;
    QVariantMap hints;
    // Milliseconds; 0 never expires, -1 leaves it to the service.
    qint32 expireTimeout = -1;
};

inline constexpr const char FreedesktopNotificationsService[] = "org.freedesktop.Notifications";
inline constexpr const char FreedesktopNotificationsPath[] = "/org/freedesktop/Notifications";
inline constexpr const char FreedesktopNotificationsInterface[] = "org.freedesktop.Notifications";

// Client of the desktop's notification service on a bus. A notice's actions and its closing
// come back as broadcast signals that any connection on the bus could send, so a signal is
// taken only when it names an id this client was given and comes from the connection that
// gave it, while that connection still owns the service's name. When the owner changes, the
// ids of the old one are reported closed. Main thread only.
class FreedesktopNotifications final : public QObject {
    Q_OBJECT

public:
    // The id given by the service, or none when no service answered.
    using DeliveredHandler = std::function<void(std::optional<quint32> id)>;
    using ActionInvokedHandler = std::function<void(quint32 id, const QString& actionKey)>;
    using ClosedHandler = std::function<void(quint32 id, quint32 reason)>;

    // The reason NotificationClosed carries when the owner of the service went away.
    static constexpr quint32 ClosedReasonUndefined = 4;

    explicit FreedesktopNotifications(QDBusConnection connection,
                                      std::chrono::milliseconds callTimeout = std::chrono::seconds(5));
    ~FreedesktopNotifications() override;

    void notify(const DesktopNotice& notice, DeliveredHandler handler);
    // Only for ids this client holds.
    void closeNotification(quint32 id);
    bool holds(quint32 id) const { return issued_.count(id) != 0; }

    void setActionInvokedHandler(ActionInvokedHandler handler) { actionInvoked_ = std::move(handler); }
    void setClosedHandler(ClosedHandler handler) { closed_ = std::move(handler); }

    // The text with the markup's special characters written as entities.
    static QString escapeMarkup(const QString& text);

private Q_SLOTS:
    void onActionInvoked(const QDBusMessage& message);
    void onNotificationClosed(const QDBusMessage& message);

private:
    bool isFromIssuer(const QDBusMessage& message, quint32 id) const;
    void ownerChanged(const QString& newOwner);

    QDBusConnection connection_;
    const std::chrono::milliseconds callTimeout_;
    QDBusServiceWatcher* watcher_ = nullptr;
    // Issued ids and the unique bus name of the service connection that issued each.
    std::map<quint32, QString> issued_;
    ActionInvokedHandler actionInvoked_;
    ClosedHandler closed_;
};
