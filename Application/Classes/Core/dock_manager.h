#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class ILauncherEntry;
class ITrayIcon;

// The number of unread things on the application's icon. The count is kept here and shown
// wherever the desktop has room for it: the main window's title (through a hook the shell
// sets), the launcher entry's count and, where the desktop has a status area, the tray icon.
// Main thread only.
class DockManager : public std::enable_shared_from_this<DockManager> {
public:
    struct Outlets {
        std::shared_ptr<ILauncherEntry> launcherEntry;
        std::shared_ptr<ITrayIcon> trayIcon;
        // How long a bounce keeps the launcher entry urgent.
        std::chrono::milliseconds attentionDuration = std::chrono::milliseconds(1500);
    };

    static std::shared_ptr<DockManager> sharedManager();
    static void replaceSharedManager(std::shared_ptr<DockManager> manager);
    // Outlets left empty are skipped.
    static std::shared_ptr<DockManager> make(Outlets outlets);
    ~DockManager();
    DockManager(const DockManager&) = delete;
    DockManager& operator=(const DockManager&) = delete;

    std::int64_t badgeCount() const { return badgeCount_; }
    // Both take the magnitude of n, so a negative n still adds or still subtracts; the count
    // never goes below 0. Both redraw.
    void increaseBadgeBy(std::int64_t n);
    void decreaseBadgeBy(std::int64_t n);
    bool shouldShowBadge() const { return badgeCount_ > 0; }
    // The decimal count while it is shown, else empty (no label).
    QString badgeLabel() const;
    // Shows the count everywhere, or removes it at 0.
    void updateDock();
    // Asks for the user's attention once (the launcher entry is urgent for a moment, and
    // the shell's attention hook runs), never until the application is activated.
    void bounceDockIcon();
    bool isRequestingAttention() const { return urgent_; }

    // The shell's main window shows the label in its title; empty removes it.
    void setWindowTitleHook(std::function<void(const QString& badgeLabel)> hook);
    // The shell asks the window manager for attention (a short alert of the main window).
    void setAttentionHook(std::function<void()> hook);

private:
    explicit DockManager(Outlets outlets);
    void publish();

    const Outlets outlets_;
    std::int64_t badgeCount_ = 0;
    bool urgent_ = false;
    std::uint64_t attentionGeneration_ = 0;
    std::function<void(const QString&)> windowTitleHook_;
    std::function<void()> attentionHook_;
};
