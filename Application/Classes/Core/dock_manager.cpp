#include "Core/dock_manager.h"

#include "Foundation/dispatch_queue.h"
#include "Foundation/shared_instance.h"
#include "Core/launcher_entry.h"
#include "Core/tray_icon.h"

#include <algorithm>
#include <limits>

namespace {

SharedInstance<DockManager>& sharedSlot()
{
    static SharedInstance<DockManager> slot([] {
        DockManager::Outlets outlets;
        outlets.launcherEntry = std::make_shared<LauncherEntrySignal>();
        outlets.trayIcon = sharedTrayIcon();
        return DockManager::make(std::move(outlets));
    });
    return slot;
}

// The magnitude, without overflowing on the most negative value.
std::int64_t magnitude(std::int64_t n)
{
    if (n == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
    return n < 0 ? -n : n;
}

}  // namespace

std::shared_ptr<DockManager> DockManager::sharedManager()
{
    return sharedSlot().get();
}

void DockManager::replaceSharedManager(std::shared_ptr<DockManager> manager)
{
    sharedSlot().replace(std::move(manager));
}

std::shared_ptr<DockManager> DockManager::make(Outlets outlets)
{
    return std::shared_ptr<DockManager>(new DockManager(std::move(outlets)));
}

DockManager::DockManager(Outlets outlets) : outlets_(std::move(outlets)) {}

DockManager::~DockManager() = default;

void DockManager::increaseBadgeBy(std::int64_t n)
{
    const std::int64_t room = std::numeric_limits<std::int64_t>::max() - badgeCount_;
    badgeCount_ += std::min(magnitude(n), room);
    updateDock();
}

void DockManager::decreaseBadgeBy(std::int64_t n)
{
    badgeCount_ = std::max<std::int64_t>(0, badgeCount_ - magnitude(n));
    updateDock();
}

QString DockManager::badgeLabel() const
{
    return shouldShowBadge() ? QString::number(badgeCount_) : QString();
}

void DockManager::updateDock()
{
    publish();
}

void DockManager::bounceDockIcon()
{
    urgent_ = true;
    const std::uint64_t generation = ++attentionGeneration_;
    publish();
    if (attentionHook_) attentionHook_();
    // Urgency ends by itself, like a single bounce; a later bounce restarts the period.
    std::weak_ptr<DockManager> weak = weak_from_this();
    mainQueue().asyncAfter(outlets_.attentionDuration, [weak, generation] {
        const auto self = weak.lock();
        if (!self || self->attentionGeneration_ != generation) return;
        self->urgent_ = false;
        self->publish();
    });
}

void DockManager::setWindowTitleHook(std::function<void(const QString&)> hook)
{
    windowTitleHook_ = std::move(hook);
}

void DockManager::setAttentionHook(std::function<void()> hook)
{
    attentionHook_ = std::move(hook);
}

void DockManager::publish()
{
    if (windowTitleHook_) windowTitleHook_(badgeLabel());
    if (outlets_.launcherEntry) outlets_.launcherEntry->update(badgeCount_, shouldShowBadge(), urgent_);
    if (outlets_.trayIcon && outlets_.trayIcon->isAvailable()) outlets_.trayIcon->setBadgeCount(badgeCount_);
}
