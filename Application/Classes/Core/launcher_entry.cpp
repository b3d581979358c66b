/*
 * Builds the launcher-entry "Update" signal and sends it on the held bus connection. It carries
 * the application URI and a map of count, count-visible and urgent.
 */
#include "Core/launcher_entry.h"

#include <QDBusMessage>
#include <QVariantMap>

LauncherEntrySignal::LauncherEntrySignal(QDBusConnection connection) : connection_(std::move(connection)) {}

void LauncherEntrySignal::update(std::int64_t count, bool countVisible, bool urgent)
{
    // With no connected bus, nothing is built or sent.
    if (!connection_.isConnected()) return;
    QDBusMessage signal = QDBusMessage::createSignal(LauncherEntryObjectPath, LauncherEntryInterface, "Update");
    const QVariantMap properties{
        {"count", QVariant::fromValue<qint64>(count)},
        {"count-visible", countVisible},
        {"urgent", urgent},
    };
    signal << QString(LauncherEntryApplicationURI) << properties;
    connection_.send(signal);
}
