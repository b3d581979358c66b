/*
 * Holds one row of the recent conversations list: a conversation, its contact and, for search
 * hits, the matching messages. A mutex guards the conversation and the results, so the adapter's
 * queue can replace them while the main thread reads them. The contact is looked up once, when the
 * row is made, and never follows a later conversation.
 */
#include "UserInterface/ViewControllers/Panes/RecentConversations/recent_conversations_object_value.h"

#include "Core/contacts_manager.h"

namespace {

ContactModelPtr contactForConversation(const ConversationModelPtr& conversation)
{
    // A null conversation, or one with an empty key, gets no contact lookup at all.
    if (!conversation) return nullptr;
    const QString key = conversation->conversationKey();
    return key.isEmpty() ? nullptr : ContactsManager::contactForPublicKey(key);
}

}  // namespace

RecentConversationsObjectValuePtr RecentConversationsObjectValue::objectValueWithConversation(
    const ConversationModelPtr& conversation)
{
    return std::make_shared<RecentConversationsObjectValue>(conversation);
}

RecentConversationsObjectValue::RecentConversationsObjectValue(const ConversationModelPtr& conversation)
    : conversation_(conversation), contact_(contactForConversation(conversation))
{
}

ConversationModelPtr RecentConversationsObjectValue::conversation() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return conversation_;
}

void RecentConversationsObjectValue::setConversation(const ConversationModelPtr& conversation)
{
    std::lock_guard<std::mutex> guard(mutex_);
    conversation_ = conversation;
}

QList<MessageModelPtr> RecentConversationsObjectValue::searchResults() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return searchResults_;
}

void RecentConversationsObjectValue::setSearchResults(const QList<MessageModelPtr>& searchResults)
{
    std::lock_guard<std::mutex> guard(mutex_);
    searchResults_ = searchResults;
}

bool RecentConversationsObjectValue::hasSearchResults() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return !searchResults_.isEmpty();
}

QString RecentConversationsObjectValue::messageString() const
{
    // Both values are copied under the lock, and the message text is read after the lock is
    // released.
    ConversationModelPtr conversation;
    MessageModelPtr first;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        conversation = conversation_;
        if (!searchResults_.isEmpty()) first = searchResults_.first();
    }
    // A search hit shows its first result's text, even when the conversation has a newer message.
    if (first) return first->stringValue().value_or(QString());
    if (!conversation) return QString();
    return conversation->latestMessageString().value_or(QString());
}
