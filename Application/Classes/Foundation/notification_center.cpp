/*
 * Delivers posted notifications to registered observers. Each observer is a shared Observer
 * holding a filter, a delivery mode and a block. post copies the matching observers under the lock
 * and calls them outside it, either at once or in one task handed to runOnMain. The shared
 * pointers keep each Observer alive for a queued delivery, and its active flag, cleared by removal
 * or by the centre's destruction, stops any call not yet begun. Tokens pair the centre's address
 * with an id counted from 1, so id 0 marks an invalid token.
 */
#include "Foundation/notification_center.h"

#include <atomic>
#include <exception>
#include <utility>

#include "Foundation/app_log.h"
#include "Foundation/dispatch_queue.h"

struct NotificationCenter::Observer {
    std::uint64_t id = 0;
    QString name;
    QVariant object;
    NotificationDelivery delivery = NotificationDelivery::PostingThread;
    Block block;
    // Cleared on removal; checked right before each call, so a delivery that was copied or
    // queued before the removal does not reach the block.
    std::atomic<bool> active{true};

    bool matches(const Notification& n) const
    {
        // With an empty name and an invalid object, every notification matches. With name
        // "kDidRegisterUser" and object X, only that name posted with an object equal to X
        // matches.
        return (name.isEmpty() || name == n.name) && (!object.isValid() || object == n.object);
    }

    void deliver(const Notification& n) const
    {
        // The flag is atomic because removal can run on another thread than the delivery. It is
        // checked only before the call, so a removal during the call does not stop it.
        if (!active.load()) return;
        // Catching here keeps one throwing block from skipping the rest of the loop in post or in
        // the queued task.
        try {
            block(n);
        } catch (const std::exception& e) {
            appLog(QStringLiteral("ERROR: an observer of %1 threw: %2").arg(n.name, QString::fromUtf8(e.what())));
        } catch (...) {
            appLog(QStringLiteral("ERROR: an observer of %1 threw").arg(n.name));
        }
    }
};

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Never destroyed: shared managers made before the centre's first use are released by
    // the exit handlers after it, and still remove their observers then.
    static NotificationCenter* const center = new NotificationCenter;
    return *center;
}

NotificationCenter::NotificationCenter() = default;

NotificationCenter::~NotificationCenter()
{
    // Deliveries still queued to the main thread hold their observers, not the centre.
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& observer : observers_) observer->active = false;
}

NotificationObserverToken NotificationCenter::addObserver(const QString& name, const QVariant& object,
                                                          NotificationDelivery delivery, Block block)
{
    if (!block) {
        appLog(QStringLiteral("ERROR: an observer of \"%1\" without a block is refused").arg(name));
        // A default token has id 0; it fails isValid, and removeObserver ignores it.
        return {};
    }
    auto observer = std::make_shared<Observer>();
    observer->name = name;
    observer->object = object;
    observer->delivery = delivery;
    observer->block = std::move(block);
    std::lock_guard<std::mutex> guard(mutex_);
    // The id is taken under the same lock as the push, so ids stay unique and the list keeps the
    // order in which observers were added.
    observer->id = nextId_++;
    observers_.push_back(observer);
    return NotificationObserverToken(this, observer->id);
}

void NotificationCenter::removeObserver(const NotificationObserverToken& token)
{
    // Ids count per centre, so a token from another centre is ignored even when its id matches.
    if (!token.isValid() || token.center_ != this) return;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
        if ((*it)->id == token.id_) {
            (*it)->active = false;
            observers_.erase(it);
            return;
        }
    }
}

void NotificationCenter::post(const QString& name, const QVariant& object, const UserInfo& userInfo)
{
    post(Notification{name, object, userInfo});
}

void NotificationCenter::post(const Notification& notification)
{
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& observer : observers_)
            if (observer->matches(notification)) matching.push_back(observer);
    }
    if (matching.empty()) return;

    const bool onMain = isMainThread();
    std::vector<std::shared_ptr<Observer>> forMain;
    for (const auto& observer : matching) {
        // Posting from a worker to A (PostingThread), B (MainThread) and C (PostingThread) calls A
        // and then C now; B runs later on the main thread.
        if (observer->delivery == NotificationDelivery::MainThread && !onMain)
            forMain.push_back(observer);
        else
            observer->deliver(notification);
    }
    if (!forMain.empty()) {
        // The notification is copied into the task because the caller's copy may be gone by the
        // time it runs.
        runOnMain([forMain = std::move(forMain), notification] {
            for (const auto& observer : forMain) observer->deliver(notification);
        });
    }
}

std::size_t NotificationCenter::observerCount() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return observers_.size();
}

ScopedNotificationObserver& ScopedNotificationObserver::operator=(ScopedNotificationObserver&& other) noexcept
{
    if (this != &other) {
        reset();
        // The exchanges empty the source, so its destructor does not remove the observer that was
        // moved away from it.
        center_ = std::exchange(other.center_, nullptr);
        token_ = std::exchange(other.token_, {});
    }
    return *this;
}

void ScopedNotificationObserver::reset()
{
    if (center_) center_->removeObserver(token_);
    center_ = nullptr;
    token_ = {};
}
