#pragma once

#include <QDBusConnection>
#include <QString>

#include <cstdint>
#include <memory>

// The launcher's entry of the application: docks and task bars that follow the launcher-entry
// signal show a count on the application's icon and mark it urgent.
class ILauncherEntry {
public:
    virtual ~ILauncherEntry() = default;
    virtual void update(std::int64_t count, bool countVisible, bool urgent) = 0;
};

inline constexpr const char LauncherEntryApplicationURI[] = "application://tavlo.desktop";
inline constexpr const char LauncherEntryInterface[] = "com.canonical.Unity.LauncherEntry";
inline constexpr const char LauncherEntryObjectPath[] = "/com/velmora/tavlo/LauncherEntry";

// Sends "Update" with the application's URI and the properties "count", "count-visible" and
// "urgent" on the given bus (the session bus in the application). Sending is fire and forget:
// with nobody listening, or no bus, nothing happens.
class LauncherEntrySignal final : public ILauncherEntry {
public:
    explicit LauncherEntrySignal(QDBusConnection connection = QDBusConnection::sessionBus());
    void update(std::int64_t count, bool countVisible, bool urgent) override;

private:
    QDBusConnection connection_;
};
