/*
 * Keeps one shared ConversationModel per conversation key in a static memo table. Each model holds
 * the messages loaded so far, along with a total message count, an unread count and an
 * unread-whisper count; a whisper is a message with a positive timeout. Adding, removing and
 * loading messages change these counts under the model's mutex. Each change is then reported
 * outside the lock as notifications and as moves of a dock badge set once for the process. A
 * received text message also produces a notice through a second shared target.
 */
#include "Models/conversation_model.h"

#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Models/contact_model.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

namespace {

// One dock and one notices target for the whole process, both guarded by the struct's mutex.
struct Reporters {
    std::mutex mutex;
    std::shared_ptr<IConversationDock> dock;
    std::shared_ptr<IConversationNotices> notices;
};

Reporters& reporters()
{
    static Reporters shared;
    return shared;
}

std::shared_ptr<IConversationDock> dock()
{
    // Returns a copy of the pointer taken under the lock, so a target replaced during a call stays
    // alive until that call ends.
    std::lock_guard<std::mutex> guard(reporters().mutex);
    return reporters().dock;
}

std::shared_ptr<IConversationNotices> notices()
{
    std::lock_guard<std::mutex> guard(reporters().mutex);
    return reporters().notices;
}

void raiseBadge(std::int64_t amount)
{
    // A zero amount and an unset dock both leave the badge alone.
    if (amount == 0) return;
    if (auto target = dock()) target->increaseBadgeBy(amount);
}

void lowerBadge(std::int64_t amount)
{
    if (amount == 0) return;
    if (auto target = dock()) target->decreaseBadgeBy(amount);
}

bool isWhisper(const MessageModelPtr& message) { return message->timeout() > 0; }

}  // namespace

// Negative counts are clamped to 0; the whisper count always starts at 0.
ConversationModel::ConversationModel(Key, QString conversationKey, std::int64_t messagesCount,
                                     std::int64_t unreadMessagesCount)
    : conversationKey_(std::move(conversationKey)),
      messagesCount_(std::max<std::int64_t>(messagesCount, 0)),
      unreadMessagesCount_(std::max<std::int64_t>(unreadMessagesCount, 0))
{
}

MemoizedTable<ConversationModel>& ConversationModel::memoizedModels()
{
    static MemoizedTable<ConversationModel> table;
    return table;
}

ConversationModelPtr ConversationModel::modelWithConversationKey(const std::optional<QString>& conversationKey)
{
    return modelWithConversationKey(conversationKey, 0, 0);
}

ConversationModelPtr ConversationModel::modelWithConversationKey(const std::optional<QString>& conversationKey,
                                                                 std::int64_t messagesCount,
                                                                 std::int64_t unreadMessagesCount)
{
    if (!conversationKey) return nullptr;
    // The counts reach only the model this maker builds; they are passed nowhere else.
    return memoizedModels().objectForID(*conversationKey, [&] {
        return std::make_shared<ConversationModel>(Key{}, *conversationKey, messagesCount, unreadMessagesCount);
    });
}

void ConversationModel::setDock(std::shared_ptr<IConversationDock> target)
{
    std::lock_guard<std::mutex> guard(reporters().mutex);
    reporters().dock = std::move(target);
}

void ConversationModel::setNotices(std::shared_ptr<IConversationNotices> target)
{
    std::lock_guard<std::mutex> guard(reporters().mutex);
    reporters().notices = std::move(target);
}

void ConversationModel::forget()
{
    std::vector<MessageModelPtr> loaded;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The messages are taken out under the lock and forgotten after it is released. The
        // conversation then leaves the table.
        loaded.swap(messages_);
    }
    for (const auto& message : loaded) message->forget();
    unmemoizeModelWithID(conversationKey_);
}

std::vector<MessageModelPtr> ConversationModel::sortedMessages() const
{
    std::vector<MessageModelPtr> sorted;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        sorted = messages_;
    }
    // Stable, so messages of one time stamp keep the order they were added in.
    std::stable_sort(sorted.begin(), sorted.end(), [](const MessageModelPtr& a, const MessageModelPtr& b) {
        return a->timestamp() < b->timestamp();
    });
    return sorted;
}

QList<MessageModelPtr> ConversationModel::messages() const
{
    const auto sorted = sortedMessages();
    return QList<MessageModelPtr>(sorted.begin(), sorted.end());
}

std::optional<QString> ConversationModel::latestMessageString() const
{
    const auto sorted = sortedMessages();
    // An empty conversation gives nullopt here, and an invalid QDateTime from the two timestamp
    // getters below.
    if (sorted.empty()) return std::nullopt;
    return sorted.back()->stringValue();
}

QDateTime ConversationModel::latestMessageTimestamp() const
{
    const auto sorted = sortedMessages();
    return sorted.empty() ? QDateTime() : sorted.back()->timestamp();
}

QDateTime ConversationModel::earliestMessageTimestamp() const
{
    const auto sorted = sortedMessages();
    return sorted.empty() ? QDateTime() : sorted.front()->timestamp();
}

std::int64_t ConversationModel::messagesCount() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return messagesCount_;
}

std::int64_t ConversationModel::unreadMessagesCount() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return unreadMessagesCount_;
}

std::int64_t ConversationModel::unreadWhisperCount() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return unreadWhisperCount_;
}

std::uint64_t ConversationModel::messagesToLoad(std::uint64_t pageSize) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    const auto loaded = static_cast<std::int64_t>(messages_.size());
    if (messagesCount_ <= loaded) return 0;
    // With a count of 120, 50 loaded and a page of 30, this gives min(70, 30) = 30. When the
    // loaded messages reach the count, it gives 0.
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(messagesCount_ - loaded), pageSize);
}

bool ConversationModel::hasMessagesToLoad() const { return messagesToLoad() != 0; }

std::uint64_t ConversationModel::storedMessagesLoaded() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Whispers are left out, so only loaded messages that also count as stored are counted.
    return static_cast<std::uint64_t>(
        std::count_if(messages_.begin(), messages_.end(), [](const MessageModelPtr& m) { return !isWhisper(m); }));
}

bool ConversationModel::holdsMessage(const MessageModelPtr& message) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
}

QList<MessageModelPtr> ConversationModel::addMessages(const QList<MessageModelPtr>& messages)
{
    QList<MessageModelPtr> added;
    std::lock_guard<std::mutex> guard(mutex_);
    // Null entries are skipped, as are messages already held. A message listed twice is added
    // once, because the first copy is held by the time the second is checked. Each new message is
    // appended at the end.
    for (const auto& message : messages) {
        if (!message) continue;
        if (std::find(messages_.begin(), messages_.end(), message) != messages_.end()) continue;
        messages_.push_back(message);
        added.append(message);
    }
    return added;
}

void ConversationModel::post(const char* name, const QList<MessageModelPtr>& messages) const
{
    // shared_from_this in a const member yields a pointer to const, which is cast back for the
    // notification's object.
    NotificationCenter::defaultCenter().post(
        QString::fromLatin1(name), QVariant::fromValue(std::const_pointer_cast<ConversationModel>(shared_from_this())),
        {{QString::fromLatin1(ConversationModelNotificationMessagesKey), QVariant::fromValue(messages)}});
}

void ConversationModel::postConversationChange(const char* name)
{
    // The notification has no object; the conversation travels in the user info instead.
    NotificationCenter::defaultCenter().post(
        QString::fromLatin1(name), {},
        {{QString::fromLatin1(ConversationModelNotificationConversationKey), QVariant::fromValue(shared_from_this())}});
}

void ConversationModel::addStoredMessages(const QList<MessageModelPtr>& messages)
{
    // Messages of one time stamp are shown in the order they were added in, which for a page
    // read back must be the order they came in: the page goes before the messages held,
    // oldest first. One pass over those held finds the page's messages among them, so a long
    // conversation's pages cost their own length and one walk, not the product of the two.
    std::unordered_set<const MessageModel*> fresh;
    for (const auto& message : messages)
        if (message) fresh.insert(message.get());
    std::vector<MessageModelPtr> older;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& held : messages_) fresh.erase(held.get());
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        const MessageModelPtr& message = *it;
        if (message && fresh.erase(message.get()) != 0) older.push_back(message);
    }
    // A page [B, A] with [C] held becomes [A, B, C], because the page is walked backwards and put
    // in front. Messages already held are left where they are, and the counts do not change.
    messages_.insert(messages_.begin(), older.begin(), older.end());
}

void ConversationModel::addNewSentMessages(const QList<MessageModelPtr>& messages)
{
    const std::int64_t before = messagesCount();
    addMessages(messages);
    // The count grows by the list's full length, including null or already-held entries.
    increaseMessageCountBy(messages.size());
    post(kDidSendNewMessagesForConversation, messages);
    // "Started" is posted only when this call takes the count up from 0.
    if (before == 0 && messagesCount() != 0) postConversationChange(kConversationWasStarted);
}

void ConversationModel::addNewReceivedMessages(const QList<MessageModelPtr>& messages)
{
    const std::int64_t before = messagesCount();
    std::int64_t unread = 0;
    std::int64_t unreadWhispers = 0;
    for (const auto& message : messages) {
        // Unread messages are tallied before they are added; read ones count toward neither tally.
        if (!message || message->hasBeenRead()) continue;
        (isWhisper(message) ? unreadWhispers : unread) += 1;
    }
    addMessages(messages);
    increaseMessageCountBy(messages.size());
    increaseUnreadCountBy(unread);
    increaseWhisperCountBy(unreadWhispers);
    post(kDidReceiveNewMessagesForConversation, messages);
    if (before == 0 && messagesCount() != 0) postConversationChange(kConversationWasStarted);

    // A notice is made only when the last message of the batch is a text message and a notices
    // target is set.
    if (messages.isEmpty() || !messages.last()) return;
    const MessageModelPtr& last = messages.last();
    if (last->type() != MessageModel::TypeText) return;
    auto target = notices();
    if (!target) return;
    QString displayName;
    if (const auto key = last->fromKey()) {
        // This look-up never creates a contact, so a sender without a known keyed contact gives an
        // empty name.
        if (const auto contact = ContactModel::findModelForPublicKey(*key)) displayName = contact->displayName().value_or(QString());
    }
    // A whisper's content is never shown; the fixed whisper text is used instead.
    const QString text = isWhisper(last) ? QString::fromLatin1(kWhisperNoticeText) : last->stringValue().value_or(QString());
    target->postMessageNotificationWithContactDisplayName(displayName, text, conversationKey_);
}

void ConversationModel::removeMessages(const QList<MessageModelPtr>& messages)
{
    if (messages.isEmpty()) return;
    const std::int64_t before = messagesCount();
    std::int64_t unread = 0;
    std::int64_t unreadWhispers = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::unordered_set<MessageModel*> seen;
        for (const auto& message : messages) {
            // The set skips repeated entries, so a message listed twice takes its share of the
            // counts only once.
            if (!message || !seen.insert(message.get()).second) continue;
            // Each unread message was counted once, when it was received or loaded with the
            // conversation's counts; taking it away takes its share of the counts with it.
            if (!message->hasBeenRead()) (isWhisper(message) ? unreadWhispers : unread) += 1;
            messages_.erase(std::remove(messages_.begin(), messages_.end(), message), messages_.end());
        }
        // The clamp keeps the counts from going below 0: with 2 counted unread, removing three
        // unread messages lowers the count by 2.
        unread = std::min(unread, unreadMessagesCount_);
        unreadWhispers = std::min(unreadWhispers, unreadWhisperCount_);
        unreadMessagesCount_ -= unread;
        unreadWhisperCount_ -= unreadWhispers;
    }
    // Forgotten after the lock is released.
    for (const auto& message : messages)
        if (message) message->forget();
    decreaseMessageCountBy(messages.size());
    if (unread + unreadWhispers != 0) {
        lowerBadge(unread + unreadWhispers);
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kConversationDidUpdateUnreadMessageCount),
                                                 QVariant::fromValue(shared_from_this()));
    }
    post(kDidRemoveMessagesFromConversation, messages);
    if (before != 0 && messagesCount() == 0) postConversationChange(kConversationWasEnded);
}

void ConversationModel::removeAllMessages()
{
    std::vector<MessageModelPtr> loaded;
    std::int64_t before = 0;
    std::int64_t unread = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        loaded.swap(messages_);
        // The stored total, not the number loaded, so the count drops to 0.
        before = messagesCount_;
        unread = unreadMessagesCount_ + unreadWhisperCount_;
        unreadMessagesCount_ = 0;
        unreadWhisperCount_ = 0;
    }
    for (const auto& message : loaded) message->forget();
    decreaseMessageCountBy(before);
    if (unread != 0) {
        lowerBadge(unread);
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kConversationDidUpdateUnreadMessageCount),
                                                 QVariant::fromValue(shared_from_this()));
    }
    post(kDidRemoveMessagesFromConversation, QList<MessageModelPtr>(loaded.begin(), loaded.end()));
    // "Ended" follows only when the conversation had any count before.
    if (before != 0) postConversationChange(kConversationWasEnded);
}

void ConversationModel::takeStoredCounts(std::int64_t stored, std::int64_t storedUnread, std::int64_t refused)
{
    std::int64_t before = 0;
    std::int64_t after = 0;
    std::int64_t unreadChange = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto whispers = std::count_if(messages_.begin(), messages_.end(), isWhisper);
        before = messagesCount_;
        // Stored 40, with 2 whispers loaded and 3 refused, gives 45. Loaded whispers are added
        // because they are counted apart from the stored total.
        after = messagesCount_ = std::max<std::int64_t>(stored, 0) + whispers + std::max<std::int64_t>(refused, 0);
        // The unread count is set to the stored one, and the badge moves by the difference: going
        // from 5 to 2 lowers it by 3. The whisper count is not touched.
        unreadChange = std::max<std::int64_t>(storedUnread, 0) - unreadMessagesCount_;
        unreadMessagesCount_ += unreadChange;
    }
    if (after != before)
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kConversationDidUpdateMessageCount),
                                                 QVariant::fromValue(shared_from_this()));
    if (unreadChange != 0) {
        if (unreadChange > 0)
            raiseBadge(unreadChange);
        else
            lowerBadge(-unreadChange);
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kConversationDidUpdateUnreadMessageCount),
                                                 QVariant::fromValue(shared_from_this()));
    }
    if (before == 0 && after != 0) postConversationChange(kConversationWasStarted);
    if (before != 0 && after == 0) postConversationChange(kConversationWasEnded);
}

void ConversationModel::increaseUnreadCountBy(std::int64_t amount)
{
    // Zero posts nothing and leaves the badge alone.
    if (amount == 0) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        unreadMessagesCount_ += amount;
    }
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kConversationDidUpdateUnreadMessageCount),
                                             QVariant::fromValue(shared_from_this()));
    raiseBadge(amount);
}

void ConversationModel::increaseWhisperCountBy(std::int64_t amount)
{
    if (amount == 0) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        unreadWhisperCount_ += amount;
    }
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kConversationDidUpdateUnreadMessageCount),
                                             QVariant::fromValue(shared_from_this()));
    raiseBadge(amount);
}

void ConversationModel::resetUnreadCount()
{
    // Silent: nothing is posted and the badge does not move.
    std::lock_guard<std::mutex> guard(mutex_);
    unreadMessagesCount_ = 0;
    unreadWhisperCount_ = 0;
}

void ConversationModel::resetUnreadCountAndNotify()
{
    std::int64_t cleared = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        cleared = unreadMessagesCount_ + unreadWhisperCount_;
        unreadMessagesCount_ = 0;
        unreadWhisperCount_ = 0;
    }
    // The notification is posted even when nothing was cleared, though a zero amount leaves the
    // badge alone.
    lowerBadge(cleared);
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kConversationDidUpdateUnreadMessageCount),
                                             QVariant::fromValue(shared_from_this()));
}

void ConversationModel::increaseMessageCountBy(std::int64_t amount)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The absolute value is added, so -3 raises the count by 3, just as 3 does.
        messagesCount_ += std::llabs(amount);
    }
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kConversationDidUpdateMessageCount),
                                             QVariant::fromValue(shared_from_this()));
}

void ConversationModel::decreaseMessageCountBy(std::int64_t amount)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The count is floored at 0: a count of 2 lowered by 5 becomes 0.
        messagesCount_ = std::max<std::int64_t>(messagesCount_ - std::llabs(amount), 0);
    }
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kConversationDidUpdateMessageCount),
                                             QVariant::fromValue(shared_from_this()));
}
