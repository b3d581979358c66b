#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// The icon in the desktop's status area, where the desktop has one: the badge count beside
// the application's icon, and plain-text messages when no notification service answers.
// Main thread only.
class ITrayIcon {
public:
    virtual ~ITrayIcon() = default;
    // Whether the desktop shows status-area icons at all; nothing else here has an effect
    // while it answers false.
    virtual bool isAvailable() const = 0;
    // 0 shows the plain icon.
    virtual void setBadgeCount(std::int64_t count) = 0;
    // Title and body are shown as plain text.
    virtual void showMessage(const QString& title, const QString& body) = 0;
    // Called when the user clicks the last message shown.
    virtual void setMessageClickedHandler(std::function<void()> handler) = 0;
};

// The application's one status-area icon (a Qt system-tray icon, shown on first use where a
// status area exists), replaceable by tests.
std::shared_ptr<ITrayIcon> sharedTrayIcon();
void replaceSharedTrayIcon(std::shared_ptr<ITrayIcon> trayIcon);
