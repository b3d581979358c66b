#pragma once

// The recent conversations over the real conversation service and store in a temporary
// folder: conversations are made by storing messages and adding them to their live models,
// as the service does on receipt.

#include "Core/conversations_manager.h"
#include "Core/messages_coordinator.h"
#include "Models/contact_model.h"
#include "Models/conversation_model.h"
#include "Models/message_model.h"
#include "UserInterface/ViewControllers/Panes/RecentConversations/recent_conversations_object_value_adapter.h"

#include "app/UserInterface/ViewControllers/Panes/ContactList/contact_list_services.h"
#include "app/support/app_wait.h"
#include "app/support/conversation_fakes.h"
#include "app/support/model_keys.h"
#include "app/support/store_fixture.h"

#include <QDateTime>
#include <QStringList>

#include <vector>

namespace tavlo::test {

inline const QDateTime kRecentBase = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);

// Every list the adapter hands over, with whether it came from the indexing pass.
class RecordingRecentDelegate : public RecentConversationsObjectValueDelegate {
public:
    struct Call {
        bool indexed;
        RecentConversationsObjectValues rows;
    };
    void adapterDidIndex(RecentConversationsObjectValueAdapter*, const RecentConversationsObjectValues& rows) override
    {
        calls.push_back({true, rows});
    }
    void adapterDidUpdate(RecentConversationsObjectValueAdapter*, const RecentConversationsObjectValues& rows) override
    {
        calls.push_back({false, rows});
    }
    std::vector<Call> calls;  // main thread
};

// The rows by their contacts' names.
inline QStringList names(const RecentConversationsObjectValues& rows)
{
    QStringList list;
    for (const auto& row : rows)
        list.append(row->contact() ? row->contact()->displayName().value_or(QString()) : QStringLiteral("?"));
    return list;
}

class RecentConversationsFixture : public StoreFixture {
protected:
    ScopedConversationReporters reporters;
    ContactListServices services{folder()};
    std::vector<ContactModelPtr> made;

    ~RecentConversationsFixture() override
    {
        for (const auto& contact : made) contact->forget();
    }

    ContactModelPtr contact(const QString& nickname)
    {
        auto c = ContactModel::modelForPublicKey(fresh_public_key());
        c->setNickname(nickname);
        made.push_back(c);
        return c;
    }
    QString keyOf(const ContactModelPtr& c) const { return c->publicKey().value_or(QString()); }
    ConversationModelPtr conversationOf(const ContactModelPtr& c)
    {
        return services.conversations->conversationForConversationKey(c->publicKey());
    }
    // A message from the contact, stored and added to its conversation; seconds after the base.
    MessageModelPtr receive(const ContactModelPtr& from, const QString& text, int seconds, bool read = true)
    {
        auto m = MessageModel::model();
        m->setConversationKey(keyOf(from));
        m->setFromKey(keyOf(from));
        m->setToKey(QStringLiteral("ab").repeated(32));
        m->setStringValue(text);
        m->setStatus(MessageModel::StatusReceived);
        m->setHasBeenRead(read);
        m->setTimestamp(kRecentBase.addSecs(seconds));
        auto [error] = await_handler<OptionalError>([&](auto done) { services.messages->addMessage(m, done); });
        EXPECT_EQ(error, std::nullopt);
        conversationOf(from)->addNewReceivedMessages({m});
        return m;
    }
};

}  // namespace tavlo::test
