/*
 * Records launcher-entry "Update" signals seen on a Qt D-Bus connection. The constructor
 * subscribes onUpdate to that signal from any sender and path, and the destructor removes the
 * match only if it was set up. Each signal is decoded and appended under a mutex, and updates()
 * returns a copy.
 */
#include "support/notifications/launcher_entry_recorder.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QMetaType>
#include <QVariantMap>

namespace tavlo::test {

namespace {

constexpr const char Interface[] = "com.canonical.Unity.LauncherEntry";

template <typename T>
std::optional<T> typed(const QVariantMap& properties, const char* key)
{
    const auto found = properties.find(key);
    // The type must match exactly: a "count" sent as a 32-bit integer is left empty rather than
    // converted to qint64.
    if (found == properties.end() || found->metaType() != QMetaType::fromType<T>()) return std::nullopt;
    return found->value<T>();
}

}  // namespace

launcher_entry_recorder::launcher_entry_recorder(QDBusConnection connection) : connection_(std::move(connection))
{
    listening_ = connection_.isConnected() &&
                 connection_.connect(QString(), QString(), Interface, "Update", this, SLOT(onUpdate(QDBusMessage)));
}

launcher_entry_recorder::~launcher_entry_recorder()
{
    if (listening_)
        connection_.disconnect(QString(), QString(), Interface, "Update", this, SLOT(onUpdate(QDBusMessage)));
}

std::vector<launcher_update> launcher_entry_recorder::updates() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return updates_;
}

void launcher_entry_recorder::onUpdate(const QDBusMessage& message)
{
    launcher_update update;
    update.sender = message.service();
    update.path = message.path();
    const QVariantList arguments = message.arguments();
    // Signals with any other argument count are still recorded, with only the sender and path
    // filled in.
    if (arguments.size() == 2) {
        update.application_uri = arguments[0].toString();
        const QVariantMap properties = qdbus_cast<QVariantMap>(arguments[1]);
        update.count = typed<qint64>(properties, "count");
        update.count_visible = typed<bool>(properties, "count-visible");
        update.urgent = typed<bool>(properties, "urgent");
    }
    // The lock covers only the append; decoding happens before it.
    std::lock_guard<std::mutex> guard(mutex_);
    updates_.push_back(update);
}

}  // namespace tavlo::test
