#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <vector>

namespace tavlo::test {

// One Notify call as the server received it.
struct recorded_notice {
    quint32 id = 0;
    QString appName;
    quint32 replacesId = 0;
    QString appIcon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    qint32 expireTimeout = 0;
};

// A notification server that records instead of showing: owns the notification service's
// name on its own connection, answers Notify with fresh ids (from first_id on), answers
// CloseNotification by closing (reason 3, as servers do), and emits ActionInvoked and
// NotificationClosed when the test says so. Safe to read from any thread.
class fake_notification_server {
public:
    explicit fake_notification_server(QDBusConnection connection, quint32 first_id = 1);
    ~fake_notification_server();
    fake_notification_server(const fake_notification_server&) = delete;
    fake_notification_server& operator=(const fake_notification_server&) = delete;

    // Takes the service's name; false when that failed.
    bool start();
    // Gives the name up, as a server that exits does.
    void stop();
    // This server's unique name on the bus.
    QString unique_name() const;

    std::vector<recorded_notice> notices() const;
    std::vector<quint32> close_requests() const;

    void emit_action_invoked(quint32 id, const QString& action_key);
    void emit_notification_closed(quint32 id, quint32 reason);

    struct object;

private:
    QDBusConnection connection_;
    std::unique_ptr<object> object_;
};

// Sends ActionInvoked or NotificationClosed as any other connection on the bus could: what a
// forger would send.
void send_action_invoked(QDBusConnection& connection, quint32 id, const QString& action_key);
void send_notification_closed(QDBusConnection& connection, quint32 id, quint32 reason);

}  // namespace tavlo::test
