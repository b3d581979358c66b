#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// What a notification carries besides its name: values keyed by the system's key texts.
using UserInfo = QVariantMap;

struct Notification {
    QString name;
    // The sender, or an invalid QVariant for none. Observers filter on it by equality, so
    // it is a pointer or a shared pointer to the sending object.
    QVariant object;
    UserInfo userInfo;
};

enum class NotificationDelivery {
    // Synchronously on the thread that posts, before post returns.
    PostingThread,
    // On the main thread: at once when posted there, else queued to the main queue.
    MainThread,
};

class NotificationCenter;

// Names one observer for removal. Copyable; removal through any copy counts.
class NotificationObserverToken {
public:
    NotificationObserverToken() = default;
    bool isValid() const { return id_ != 0; }
    bool operator==(const NotificationObserverToken&) const = default;

private:
    friend class NotificationCenter;
    NotificationObserverToken(const NotificationCenter* center, std::uint64_t id) : center_(center), id_(id) {}
    const NotificationCenter* center_ = nullptr;
    std::uint64_t id_ = 0;
};

// The application's notification centre: components talk to each other through it instead
// of knowing each other. Safe to use from any thread.
class NotificationCenter {
public:
    using Block = std::function<void(const Notification&)>;

    // The one centre the application's components share.
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Calls block for every notification whose name equals name (an empty name matches
    // every name) and whose object equals object (an invalid object matches every object).
    // A null block is refused with an invalid token.
    NotificationObserverToken addObserver(const QString& name, const QVariant& object,
                                          NotificationDelivery delivery, Block block);

    // After this returns the block is never called again, also not for a notification
    // queued to the main thread before. A call already running on another thread finishes.
    // Unknown or invalid tokens are ignored.
    void removeObserver(const NotificationObserverToken& token);

    // Delivers to the matching observers, in the order they were added. Observers are
    // called outside the centre's lock, so a block may post, add or remove observers; an
    // exception thrown by a block is logged and stops nothing else.
    void post(const QString& name, const QVariant& object = {}, const UserInfo& userInfo = {});
    void post(const Notification& notification);

    // How many observers are registered; for tests.
    std::size_t observerCount() const;

private:
    struct Observer;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Observer>> observers_;
    std::uint64_t nextId_ = 1;
};

// Removes its observer when it goes away, for owners whose lifetime bounds the observation.
class ScopedNotificationObserver {
public:
    ScopedNotificationObserver() = default;
    ScopedNotificationObserver(NotificationCenter& center, NotificationObserverToken token)
        : center_(&center), token_(token) {}
    ~ScopedNotificationObserver() { reset(); }
    ScopedNotificationObserver(ScopedNotificationObserver&& other) noexcept { *this = std::move(other); }
    ScopedNotificationObserver& operator=(ScopedNotificationObserver&& other) noexcept;
    ScopedNotificationObserver(const ScopedNotificationObserver&) = delete;
    ScopedNotificationObserver& operator=(const ScopedNotificationObserver&) = delete;

    void reset();
    const NotificationObserverToken& token() const { return token_; }

private:
    NotificationCenter* center_ = nullptr;
    NotificationObserverToken token_;
};
