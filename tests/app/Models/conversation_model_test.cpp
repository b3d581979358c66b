#include "Foundation/notification_names.h"
#include "Models/contact_model.h"
#include "Models/conversation_model.h"
#include "Models/message_model.h"

#include "app/support/conversation_fakes.h"
#include "app/support/model_keys.h"

#include <gtest/gtest.h>

using namespace tavlo::test;

namespace {

MessageModelPtr message(const QString& key, bool read, std::int64_t timeout = 0,
                        std::int64_t type = MessageModel::TypeText, qint64 seconds = 1000, const QString& text = {})
{
    auto m = MessageModel::model();
    m->setConversationKey(key);
    m->setFromKey(key);
    m->setHasBeenRead(read);
    m->setTimeout(timeout);
    m->setType(type);
    m->setStringValue(text.isEmpty() ? QStringLiteral("text %1").arg(seconds) : text);
    m->setTimestamp(QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC));
    return m;
}

class ConversationModelTest : public ::testing::Test {
protected:
    ScopedConversationReporters reporters;
    QString key = fresh_public_key();
    ConversationModelPtr conversation = ConversationModel::modelWithConversationKey(key);
    NotificationRecorder recorder{{QString::fromLatin1(kDidSendNewMessagesForConversation),
                                   QString::fromLatin1(kDidReceiveNewMessagesForConversation),
                                   QString::fromLatin1(kDidRemoveMessagesFromConversation),
                                   QString::fromLatin1(kConversationWasStarted),
                                   QString::fromLatin1(kConversationWasEnded),
                                   QString::fromLatin1(kConversationDidUpdateUnreadMessageCount)}};
};

}  // namespace

TEST_F(ConversationModelTest, OneModelPerKeyAndGivenCountsOnlyForANewOne)
{
    EXPECT_EQ(ConversationModel::modelWithConversationKey(std::nullopt), nullptr);
    EXPECT_EQ(ConversationModel::modelWithConversationKey(key, 7, 3), conversation);
    EXPECT_EQ(conversation->messagesCount(), 0);

    const QString other = fresh_public_key();
    auto counted = ConversationModel::modelWithConversationKey(other, 5, 2);
    EXPECT_EQ(counted->messagesCount(), 5);
    EXPECT_EQ(counted->unreadMessagesCount(), 2);
    counted->forget();
    EXPECT_NE(ConversationModel::modelWithConversationKey(other), counted);
}

TEST_F(ConversationModelTest, ReceivedMessagesCountUnreadAndWhispersApartAndRaiseTheBadge)
{
    conversation->addNewReceivedMessages({message(key, true, 0, 0, 1), message(key, false, 0, 0, 2),
                                          message(key, false, 25, 0, 3), message(key, false, 25, 0, 4)});
    EXPECT_EQ(conversation->messagesCount(), 4);
    EXPECT_EQ(conversation->unreadMessagesCount(), 1);
    EXPECT_EQ(conversation->unreadWhisperCount(), 2);
    EXPECT_EQ(reporters.dock->badge, 3);
    EXPECT_EQ(recorder.count(QString::fromLatin1(kConversationDidUpdateUnreadMessageCount)), 2);
    EXPECT_EQ(recorder.names().mid(2), (QStringList{QString::fromLatin1(kDidReceiveNewMessagesForConversation),
                                                   QString::fromLatin1(kConversationWasStarted)}));
    ASSERT_EQ(reporters.notices->notices.size(), 1u);
    EXPECT_EQ(reporters.notices->notices[0].message, QString::fromLatin1(kWhisperNoticeText));
    EXPECT_EQ(reporters.notices->notices[0].conversationKey, key);

    // Started once only.
    conversation->addNewReceivedMessages({message(key, false, 0, MessageModel::TypeCall, 5)});
    EXPECT_EQ(recorder.count(QString::fromLatin1(kConversationWasStarted)), 1);
    EXPECT_EQ(reporters.notices->notices.size(), 1u) << "a call event asks for no notice";
    EXPECT_EQ(reporters.dock->badge, 4);
}

TEST_F(ConversationModelTest, ANoticeNamesTheSenderAndCarriesTheText)
{
    auto contact = ContactModel::modelForPublicKey(key);
    contact->setNickname(QStringLiteral("Ada"));
    conversation->addNewReceivedMessages({message(key, true, 0, 0, 1, QStringLiteral("<b>hi</b>"))});
    ASSERT_EQ(reporters.notices->notices.size(), 1u);
    EXPECT_EQ(reporters.notices->notices[0].displayName, QStringLiteral("Ada"));
    EXPECT_EQ(reporters.notices->notices[0].message, QStringLiteral("<b>hi</b>"));
    contact->forget();
}

TEST_F(ConversationModelTest, RemovingUnreadMessagesLowersTheUnreadCountsAndTheBadge)
{
    auto unread = message(key, false, 0, 0, 1);
    auto whisper = message(key, false, 25, 0, 2);
    auto read = message(key, true, 0, 0, 3);
    conversation->addNewReceivedMessages({unread, whisper, read});
    ASSERT_EQ(reporters.dock->badge, 2);

    conversation->removeMessages({unread, whisper, unread});
    EXPECT_EQ(conversation->unreadMessagesCount(), 0);
    EXPECT_EQ(conversation->unreadWhisperCount(), 0);
    EXPECT_EQ(reporters.dock->badge, 0);
    EXPECT_EQ(conversation->messagesCount(), 0) << "three given, floor 0";
    EXPECT_EQ(conversation->messages(), QList<MessageModelPtr>{read});

    // Removing a read message changes no unread count.
    conversation->increaseUnreadCountBy(1);
    conversation->removeMessages({read});
    EXPECT_EQ(conversation->unreadMessagesCount(), 1);
    EXPECT_EQ(reporters.dock->badge, 1);
}

TEST_F(ConversationModelTest, RemovingEverythingEndsTheConversationAndClearsItsShareOfTheBadge)
{
    auto stored = ConversationModel::modelWithConversationKey(fresh_public_key(), 30, 4);
    stored->addStoredMessages({message(stored->conversationKey(), false, 0, 0, 9)});
    reporters.dock->badge = 6;  // four of them this conversation's
    NotificationRecorder ended({QString::fromLatin1(kConversationWasEnded)});
    stored->removeAllMessages();
    EXPECT_EQ(stored->messagesCount(), 0);
    EXPECT_EQ(stored->unreadMessagesCount(), 0);
    EXPECT_TRUE(stored->messages().isEmpty());
    EXPECT_EQ(reporters.dock->badge, 2);
    EXPECT_EQ(ended.count(QString::fromLatin1(kConversationWasEnded)), 1);
    stored->forget();
}

TEST_F(ConversationModelTest, ResetLowersTheBadgeByBothCounts)
{
    conversation->increaseUnreadCountBy(2);
    conversation->increaseWhisperCountBy(1);
    conversation->increaseUnreadCountBy(0);
    EXPECT_EQ(recorder.count(QString::fromLatin1(kConversationDidUpdateUnreadMessageCount)), 2);
    conversation->resetUnreadCountAndNotify();
    EXPECT_EQ(reporters.dock->badge, 0);
    EXPECT_EQ(conversation->unreadMessagesCount() + conversation->unreadWhisperCount(), 0);
}

TEST_F(ConversationModelTest, SentMessagesStartTheConversationAndAreLoadedOnce)
{
    auto sent = message(key, true, 0, 0, 1);
    conversation->addNewSentMessages({sent});
    conversation->addStoredMessages({sent});
    EXPECT_EQ(conversation->messages().size(), 1);
    EXPECT_EQ(conversation->messagesCount(), 1);
    EXPECT_EQ(recorder.names(), (QStringList{QString::fromLatin1(kDidSendNewMessagesForConversation),
                                             QString::fromLatin1(kConversationWasStarted)}));
}

TEST_F(ConversationModelTest, MessagesAreOrderedByTimeAndPagesAreAtMostTen)
{
    struct Case {
        std::int64_t counted;
        int loaded;
        std::uint64_t toLoad;
    };
    for (const Case& c : {Case{25, 1, 10}, Case{5, 5, 0}, Case{3, 4, 0}, Case{12, 4, 8}}) {
        auto model = ConversationModel::modelWithConversationKey(fresh_public_key(), c.counted, 0);
        for (int i = 0; i < c.loaded; ++i) model->addStoredMessages({message(model->conversationKey(), true, 0, 0, 100 - i)});
        EXPECT_EQ(model->messagesToLoad(), c.toLoad) << c.counted << " counted, " << c.loaded << " loaded";
        EXPECT_EQ(model->hasMessagesToLoad(), c.toLoad != 0);
        const auto loaded = model->messages();
        for (int i = 1; i < loaded.size(); ++i) EXPECT_LT(loaded[i - 1]->timestamp(), loaded[i]->timestamp());
        if (!loaded.isEmpty()) {
            EXPECT_EQ(model->earliestMessageTimestamp(), loaded.first()->timestamp());
            EXPECT_EQ(model->latestMessageString(), loaded.last()->stringValue());
        }
        model->forget();
    }
}

TEST_F(ConversationModelTest, WhispersNeverCountAsStoredMessagesLoaded)
{
    conversation->addNewReceivedMessages({message(key, true, 0, 0, 1), message(key, true, 25, 0, 2)});
    conversation->addNewSentMessages({message(key, true, 10, 0, 3)});
    EXPECT_EQ(conversation->messages().size(), 3);
    EXPECT_EQ(conversation->storedMessagesLoaded(), 1u);
}

TEST_F(ConversationModelTest, ForgettingDropsTheModelAndItsMessages)
{
    auto m = message(key, true);
    conversation->addStoredMessages({m});
    conversation->forget();
    EXPECT_EQ(MessageModel::modelForID(m->id()), nullptr);
    EXPECT_NE(ConversationModel::modelWithConversationKey(key), conversation);
    ConversationModel::modelWithConversationKey(key)->forget();
}
