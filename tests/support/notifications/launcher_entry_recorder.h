#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <mutex>
#include <optional>
#include <vector>

class QDBusMessage;

namespace tavlo::test {

// One launcher-entry "Update" as a dock would read it.
struct launcher_update {
    QString sender;
    QString path;
    QString application_uri;
    std::optional<qint64> count;
    std::optional<bool> count_visible;
    std::optional<bool> urgent;
};

// Listens on its own connection for com.canonical.Unity.LauncherEntry "Update" signals from
// anyone, as a dock does, and keeps them in order.
class launcher_entry_recorder final : public QObject {
    Q_OBJECT

public:
    explicit launcher_entry_recorder(QDBusConnection connection);
    ~launcher_entry_recorder() override;

    // False when the match could not be set up.
    bool listening() const { return listening_; }
    std::vector<launcher_update> updates() const;

private Q_SLOTS:
    void onUpdate(const QDBusMessage& message);

private:
    QDBusConnection connection_;
    bool listening_ = false;
    mutable std::mutex mutex_;
    std::vector<launcher_update> updates_;
};

}  // namespace tavlo::test
