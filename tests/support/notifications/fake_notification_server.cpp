/*
 * Implements a desktop notification server over Qt D-Bus that records what it is asked instead of
 * showing anything. A QDBusVirtualObject registered at the notifications path answers every call
 * on the notifications interface itself. It records Notify and CloseNotification under a mutex,
 * answers the capability and server-information queries, and returns UnknownMethod for anything
 * else. start() registers the object before claiming the well-known name, and stop() releases the
 * name. The free functions emit the server's signals from whatever connection they are given.
 */
#include "support/notifications/fake_notification_server.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMetaType>

namespace tavlo::test {

namespace {

constexpr const char Service[] = "org.freedesktop.Notifications";
constexpr const char Path[] = "/org/freedesktop/Notifications";
constexpr const char Interface[] = "org.freedesktop.Notifications";

// The sender of a signal is the connection that sends it, so the same path and interface can be
// emitted from the server's own connection or from any other.
QDBusMessage notification_signal(const char* name, const QVariantList& arguments)
{
    QDBusMessage signal = QDBusMessage::createSignal(Path, Interface, name);
    signal.setArguments(arguments);
    return signal;
}

}  // namespace

struct fake_notification_server::object final : QDBusVirtualObject {
    explicit object(quint32 first_id) : next_id(first_id) {}

    // Offers no introspection data; callers must already know the interface.
    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // Returning false leaves other interfaces to Qt's default handling, while every message on
        // this interface is answered below.
        if (message.interface() != QLatin1String(Interface)) return false;
        const QVariantList a = message.arguments();
        const QString member = message.member();
        // Only the full eight-argument form is recorded; a Notify with any other count falls
        // through to the UnknownMethod reply.
        if (member == "Notify" && a.size() == 8) {
            recorded_notice notice;
            notice.appName = a[0].toString();
            notice.replacesId = a[1].toUInt();
            notice.appIcon = a[2].toString();
            notice.summary = a[3].toString();
            notice.body = a[4].toString();
            notice.actions = a[5].toStringList();
            // The hints arrive as a{sv}, which Qt hands over as a QDBusArgument, so a qdbus_cast
            // is needed to get the map.
            notice.hints = qdbus_cast<QVariantMap>(a[6]);
            notice.expireTimeout = a[7].toInt();
            {
                std::lock_guard<std::mutex> guard(mutex);
                // Ids are handed out under the lock in arrival order: with first_id 1, the first
                // three Notify calls get 1, 2 and 3. replacesId is recorded but does not affect
                // the id given.
                notice.id = next_id++;
                notices.push_back(notice);
            }
            connection.send(message.createReply(QVariantList{QVariant::fromValue<quint32>(notice.id)}));
            return true;
        }
        if (member == "CloseNotification" && a.size() == 1) {
            const quint32 id = a[0].toUInt();
            {
                std::lock_guard<std::mutex> guard(mutex);
                // Every close request is recorded and answered with NotificationClosed, even for
                // an id that was never handed out.
                closes.push_back(id);
            }
            connection.send(message.createReply());
            connection.send(notification_signal("NotificationClosed",
                                                {QVariant::fromValue<quint32>(id), QVariant::fromValue<quint32>(3)}));
            return true;
        }
        if (member == "GetCapabilities") {
            connection.send(message.createReply(QVariantList{QStringList{"actions", "body", "body-markup"}}));
            return true;
        }
        if (member == "GetServerInformation") {
            connection.send(message.createReply(
                QVariantList{QStringLiteral("recorder"), QStringLiteral("tavlo-test"), QStringLiteral("1"),
                             QStringLiteral("1.2")}));
            return true;
        }
        // Returning true after the error reply keeps Qt from answering the message a second time.
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, "not served by the recorder"));
        return true;
    }

    // Guards next_id, notices and closes, which the handler writes while tests read them through
    // notices() and close_requests().
    mutable std::mutex mutex;
    quint32 next_id;
    std::vector<recorded_notice> notices;
    std::vector<quint32> closes;
};

fake_notification_server::fake_notification_server(QDBusConnection connection, quint32 first_id)
    : connection_(std::move(connection)), object_(std::make_unique<object>(first_id))
{
}

fake_notification_server::~fake_notification_server()
{
    // The name is given up and the path unregistered before object_ is destroyed, so the
    // connection is left holding no pointer to it.
    stop();
    connection_.unregisterObject(Path);
}

bool fake_notification_server::start()
{
    if (!connection_.isConnected()) return false;
    // ReplaceExistingService takes the name from an owner that allows replacement, and
    // DontAllowReplacement keeps others from taking it back. value() waits for the bus's answer.
    if (!connection_.registerVirtualObject(Path, object_.get())) return false;
    return connection_.interface()->registerService(Service, QDBusConnectionInterface::ReplaceExistingService,
                                                    QDBusConnectionInterface::DontAllowReplacement)
               .value() == QDBusConnectionInterface::ServiceRegistered;
}

void fake_notification_server::stop()
{
    // Does nothing on a disconnected connection; the bus's reply is not checked.
    if (connection_.isConnected()) connection_.interface()->unregisterService(Service);
}

QString fake_notification_server::unique_name() const
{
    // The connection's unique name, which is the sender shown on every signal this server emits.
    return connection_.baseService();
}

std::vector<recorded_notice> fake_notification_server::notices() const
{
    std::lock_guard<std::mutex> guard(object_->mutex);
    // Returns a copy taken under the lock, so callers can iterate it while new calls arrive.
    return object_->notices;
}

std::vector<quint32> fake_notification_server::close_requests() const
{
    std::lock_guard<std::mutex> guard(object_->mutex);
    return object_->closes;
}

void fake_notification_server::emit_action_invoked(quint32 id, const QString& action_key)
{
    // Sent from the server's own connection, so the signal's sender is the name's owner while
    // start() holds it.
    send_action_invoked(connection_, id, action_key);
}

void fake_notification_server::emit_notification_closed(quint32 id, quint32 reason)
{
    send_notification_closed(connection_, id, reason);
}

void send_action_invoked(QDBusConnection& connection, quint32 id, const QString& action_key)
{
    connection.send(notification_signal("ActionInvoked", {QVariant::fromValue<quint32>(id), action_key}));
}

void send_notification_closed(QDBusConnection& connection, quint32 id, quint32 reason)
{
    connection.send(
        notification_signal("NotificationClosed", {QVariant::fromValue<quint32>(id), QVariant::fromValue<quint32>(reason)}));
}

}  // namespace tavlo::test
