#pragma once

#include "Foundation/notification_center.h"
#include "Models/conversation_model.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tavlo::test {

// The dock badge as a number, as the conversations move it.
struct FakeDock : IConversationDock {
    std::int64_t badge = 0;
    // Increase has no upper bound, while decrease stops at zero: a badge of 2 decreased by 5
    // becomes 0, not -3.
    void increaseBadgeBy(std::int64_t amount) override { badge += amount; }
    void decreaseBadgeBy(std::int64_t amount) override { badge = std::max<std::int64_t>(badge - amount, 0); }
};

// Every notice asked for: display name, text and conversation key.
struct FakeNotices : IConversationNotices {
    struct Notice {
        QString displayName;
        QString message;
        QString conversationKey;
    };
    std::vector<Notice> notices;
    void postMessageNotificationWithContactDisplayName(const QString& displayName, const QString& message,
                                                       const QString& conversationKey) override
    {
        // Kept in call order, duplicates included, so a test can check both how many notices were
        // asked for and in what order.
        notices.push_back({displayName, message, conversationKey});
    }
};

// Installs a fake dock and notices for one test and takes them away after it.
struct ScopedConversationReporters {
    std::shared_ptr<FakeDock> dock = std::make_shared<FakeDock>();
    std::shared_ptr<FakeNotices> notices = std::make_shared<FakeNotices>();
    ScopedConversationReporters()
    {
        ConversationModel::setDock(dock);
        ConversationModel::setNotices(notices);
    }
    // Clears the model's reporters so a later test never reports into this test's fakes.
    ~ScopedConversationReporters()
    {
        ConversationModel::setDock(nullptr);
        ConversationModel::setNotices(nullptr);
    }
};

// Records the names (and the notifications) posted while it lives, in order.
class NotificationRecorder {
public:
    explicit NotificationRecorder(QStringList names)
    {
        // Delivery is on the posting thread, so the handler can run on any thread; the mutex
        // guards posted_ between those threads and readers calling posted().
        for (const auto& name : names)
            observers_.emplace_back(NotificationCenter::defaultCenter(),
                                    NotificationCenter::defaultCenter().addObserver(
                                        name, {}, NotificationDelivery::PostingThread,
                                        [this](const Notification& notification) {
                                            std::lock_guard<std::mutex> guard(mutex_);
                                            posted_.push_back(notification);
                                        }));
    }
    // Returns a copy taken under the lock, so callers iterate without holding it while posts go
    // on.
    std::vector<Notification> posted() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return posted_;
    }
    QStringList names() const
    {
        QStringList list;
        for (const auto& notification : posted()) list.append(notification.name);
        return list;
    }
    // Goes through names(), which copies the whole list on every call.
    int count(const QString& name) const { return static_cast<int>(names().count(name)); }

private:
    mutable std::mutex mutex_;
    std::vector<Notification> posted_;
    // Declared after mutex_ and posted_, so the observers are destroyed before the members their
    // handlers use.
    std::vector<ScopedNotificationObserver> observers_;
};

}  // namespace tavlo::test
