#pragma once

#include "Models/contact_model.h"
#include "Models/conversation_model.h"
#include "Models/message_model.h"

#include <QList>
#include <QString>

#include <memory>
#include <mutex>

class RecentConversationsObjectValue;
using RecentConversationsObjectValuePtr = std::shared_ptr<RecentConversationsObjectValue>;

// One row of the recent conversations: a conversation, its contact, and for a row found by
// the history search the messages that made it a result.
class RecentConversationsObjectValue {
public:
    // The contact is looked up once, here, by the conversation's key.
    static RecentConversationsObjectValuePtr objectValueWithConversation(const ConversationModelPtr& conversation);
    explicit RecentConversationsObjectValue(const ConversationModelPtr& conversation);

    // Replaced on the list's queue while the main thread reads it; the contact stays.
    ConversationModelPtr conversation() const;
    void setConversation(const ConversationModelPtr& conversation);
    ContactModelPtr contact() const { return contact_; }

    QList<MessageModelPtr> searchResults() const;
    void setSearchResults(const QList<MessageModelPtr>& searchResults);
    bool hasSearchResults() const;
    // The first result's text, else the conversation's latest message; never null.
    QString messageString() const;

private:
    mutable std::mutex mutex_;
    ConversationModelPtr conversation_;
    const ContactModelPtr contact_;
    QList<MessageModelPtr> searchResults_;
};
