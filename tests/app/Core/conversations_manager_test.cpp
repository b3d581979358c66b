/*
 * Exercises ConversationsManager against a real messages store and a contacts manager over the
 * same fixture store, with a fake messenger and a fake picture fetcher that record what they are
 * asked. The user's key, user name and clock are fixed, so sent messages carry known keys and
 * timestamps. Each test starts with one added contact, Ada. Reports from the agent are posted as
 * notifications from a thread of their own, so the manager's handling comes later on the main
 * queue and tests wait with spin_until. Store refusals are made by SQLite triggers added over a
 * second connection, and a MessageDelivery callback records whether a message was reported kept
 * and how many of the sender's rows were stored at that moment.
 */
#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
#include "Core/client_notification_listener.h"
#include "Core/contacts_manager.h"
#include "Core/conversations_manager.h"
#include "Core/message_delivery.h"
#include "Core/messages_coordinator.h"
#include "Core/store_transaction.h"

#include "app/support/conversation_fakes.h"
#include "app/support/store_fixture.h"

#include <QImage>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <thread>

using namespace tavlo::test;

namespace {

using Messages = QList<MessageModelPtr>;

// Records each send with its arguments, so tests can check text, key, message ID, whisper timeout
// and user.
struct FakeMessenger : IConversationMessenger {
    struct Send {
        QString text;
        QString publicKey;
        std::int64_t messageID;
        std::int64_t whisperTimeout;
        QString user;
    };
    std::vector<Send> sends;
    void sendMessage(const QString& text, const QString& publicKey, std::int64_t messageID,
                     std::int64_t whisperTimeout, const QString& user) override
    {
        sends.push_back({text, publicKey, messageID, whisperTimeout, user});
    }
};

// Records each picture spec asked for and answers on the main queue with the current image.
struct FakePictures : IConversationPictures {
    QStringList asked;
    QImage image;
    void getImage(const QString& pictureSpec, std::function<void(const QImage&)> handler) override
    {
        asked.append(pictureSpec);
        // The image is copied when the request is made, not when the answer runs.
        runOnMain([handler, image = image] { handler(image); });
    }
};

const QString kMyKey = QStringLiteral("aa").repeated(32);
// A fixed clock, so sent messages and missed calls get a known timestamp.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);

class ConversationsManagerTest : public StoreFixture {
protected:
    // Counters for the dock badge and the notices shown, checked by several tests.
    ScopedConversationReporters reporters;
    std::shared_ptr<MessagesCoordinator> messages = std::make_shared<MessagesCoordinator>(store);
    std::shared_ptr<FakeMessenger> messenger = std::make_shared<FakeMessenger>();
    std::shared_ptr<FakePictures> pictures = std::make_shared<FakePictures>();
    std::shared_ptr<ContactsManager> contacts = ContactsManager::make(coordinator);
    // Contacts are handed over through a lambda that reads the member, so a test that replaces
    // `contacts` changes what the manager sees.
    std::shared_ptr<ConversationsManager> manager = ConversationsManager::make(
        {messages, messenger, pictures, [this] { return contacts; }, [] { return kMyKey; },
         [] { return QStringLiteral("default_user"); }, [] { return kNow; }});
    // Initialized after `contacts`, which this add needs, so every test starts with Ada stored.
    ContactModelPtr contact = addedContact();

    ContactModelPtr addedContact()
    {
        auto made = new_contact(QStringLiteral("Ada"));
        auto [stored, error] = await_handler<ContactModelPtr, OptionalError>(
            [&](auto done) { contacts->addContact(made, done, false); });
        EXPECT_EQ(error, std::nullopt);
        return made;
    }
    QString key() const { return *contact->publicKey(); }
    // Returns the manager's conversation for Ada's key.
    ConversationModelPtr conversation() { return manager->conversationForConversationKey(key()); }

    MessageModelPtr send(const QString& text, std::int64_t timeout = 0)
    {
        return std::get<0>(await_handler<MessageModelPtr>(
            [&](auto done) { manager->sendMessageString(text, timeout, contact, done); }));
    }
    void confirm(std::int64_t messageID, std::int64_t code)
    {
        // As the agent does: on a thread of its own.
        std::thread([=] {
            NotificationCenter::defaultCenter().post(
                QString::fromLatin1(kDidSendMessageConfirmed), {},
                {{QString::fromLatin1(SIPClientServiceNotificationMessageIDKey), QVariant::fromValue<qulonglong>(messageID)},
                 {QString::fromLatin1(SIPClientServiceNotificationResponseCodeKey), QVariant::fromValue<qlonglong>(code)}});
        }).join();
    }
    // Posts a received message with picture fields; the timestamp 1'600'000'000.5 seconds must
    // come back as 1'600'000'000'500 ms, and every message gets ID 9.
    void receive(const QString& from, const QString& text, std::int64_t timeout = 0, const QString& pictureID = {},
                 const QString& pictureKey = {}, quint64 pictureBytes = 0)
    {
        std::thread([=] {
            NotificationCenter::defaultCenter().post(
                QString::fromLatin1(kDidReceiveMessage), {},
                {{QString::fromLatin1(SIPClientServiceNotificationMessageKey), text},
                 {QString::fromLatin1(SIPClientServiceNotificationFromUserKey), from},
                 {QString::fromLatin1(SIPClientServiceNotificationToUserKey), QString()},
                 {QString::fromLatin1(SIPClientServiceNotificationImageUUIDKey), pictureID},
                 {QString::fromLatin1(SIPClientServiceNotificationImageEnckeyKey), pictureKey},
                 {QString::fromLatin1(SIPClientServiceNotificationImageSizeKey), pictureBytes},
                 {QString::fromLatin1(SIPClientServiceNotificationTimestampKey), 1'600'000'000.5},
                 {QString::fromLatin1(SIPClientServiceNotificationTimeoutKey), QVariant::fromValue<quint16>(timeout)},
                 {QString::fromLatin1(SIPClientServiceNotificationMessageIDKey), 9u}});
        }).join();
    }
    // What the agent hears of one received message: whether it was kept, and how many rows of
    // its sender the store's file held at that moment.
    struct Delivered {
        bool kept = false;
        qint64 rowsThen = -1;
    };
    std::mutex deliveredMutex;
    std::vector<Delivered> delivered;
    std::size_t deliveredCount()
    {
        std::lock_guard<std::mutex> guard(deliveredMutex);
        return delivered.size();
    }
    // A message as the agent hands it on, with its Call-ID and a delivery that waits for it.
    void receiveDelivered(const QString& from, const QString& text, const QString& callID, quint64 messageID)
    {
        // Counts the sender's rows when the answer comes, so a test can tell whether the row was
        // stored before the sender was answered.
        auto delivery = std::make_shared<MessageDelivery>([this, from](bool kept) {
            const qint64 rows = rowsOf(from);
            std::lock_guard<std::mutex> guard(deliveredMutex);
            delivered.push_back({kept, rows});
        });
        std::thread([=] {
            NotificationCenter::defaultCenter().post(
                QString::fromLatin1(kDidReceiveMessage), {},
                {{QString::fromLatin1(SIPClientServiceNotificationMessageKey), text},
                 {QString::fromLatin1(SIPClientServiceNotificationFromUserKey), from},
                 {QString::fromLatin1(SIPClientServiceNotificationTimestampKey), 1'600'000'000.5},
                 {QString::fromLatin1(SIPClientServiceNotificationMessageIDKey), messageID},
                 {QString::fromLatin1(SIPClientServiceNotificationCallIDOfMessageKey), callID},
                 {QString::fromLatin1(SIPClientServiceNotificationDeliveryKey), QVariant::fromValue(delivery)}});
        }).join();
    }
    qint64 messageRows() const { return rawInteger("SELECT count(*) FROM Message").value_or(-1); }
    qint64 rowsOf(const QString& key) const
    {
        // The key is pasted into the SQL; tests pass only keys they made themselves.
        const QByteArray sql = "SELECT count(*) FROM Message WHERE conversationKey = '" + key.toLatin1() + "'";
        return rawInteger(sql.constData()).value_or(-1);
    }
    // Opens its own connection to the store file; the busy timeout waits up to ten seconds for the
    // manager's writes to release the file.
    void rawExec(const char* sql) const
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(storePath().toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  nullptr),
                  SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // Adds a trigger that aborts every statement of that kind on Message; refuse("INSERT") creates
    // the trigger refuseINSERT, which tests drop by that name.
    void refuse(const char* what)
    {
        const QByteArray sql = QByteArray("CREATE TRIGGER refuse") + what + " BEFORE " + what +
                               " ON Message BEGIN SELECT RAISE(ABORT, 'refused'); END;";
        rawExec(sql.constData());
    }
    // The first `unread` messages are unread; timestamps rise one second apart from 1000 seconds
    // before the fixed clock, so storeMessages(key, 5, 2) stores messages 0 and 1 unread.
    void storeMessages(const QString& conversationKey, int count, int unread = 0)
    {
        for (int i = 0; i < count; ++i) {
            auto m = MessageModel::model();
            m->setConversationKey(conversationKey);
            m->setFromKey(conversationKey);
            m->setStringValue(QStringLiteral("stored %1").arg(i));
            m->setStatus(MessageModel::StatusReceived);
            m->setHasBeenRead(i >= unread);
            m->setTimestamp(kNow.addSecs(-1000 + i));
            auto [error] = await_handler<OptionalError>([&](auto done) { messages->addMessage(m, done); });
            ASSERT_EQ(error, std::nullopt);
            m->forget();
        }
    }
    // The store runs one operation at a time and answers on the main queue in order: once one
    // queued after the others has answered, theirs have run too.
    void settleStore()
    {
        auto [error] = await_handler<OptionalError>([&](auto done) { messages->updateMessages({}, done); });
        ASSERT_EQ(error, std::nullopt);
    }
    QList<ConversationModelPtr> loadConversations()
    {
        return std::get<0>(await_handler<QList<ConversationModelPtr>>(
            [&](auto done) { manager->fetchConversationsWithCompletionHandler(done); }));
    }
    // A received message as the manager builds it from the agent's report.
    MessageModelPtr receivedFrom(const QString& from, const QString& text)
    {
        // Same fields as the manager fills for a received text, with the fixed clock as timestamp.
        auto m = MessageModel::model();
        m->setStringValue(text);
        m->setStatus(MessageModel::StatusReceived);
        m->setType(MessageModel::TypeText);
        m->setConversationKey(from);
        m->setFromKey(from);
        m->setToKey(kMyKey);
        m->setTimestamp(kNow);
        return m;
    }
    // Same recording as in receiveDelivered, for deliveries handed to the manager directly.
    MessageDeliveryPtr recordedDelivery(const QString& from)
    {
        return std::make_shared<MessageDelivery>([this, from](bool kept) {
            const qint64 rows = rowsOf(from);
            std::lock_guard<std::mutex> guard(deliveredMutex);
            delivered.push_back({kept, rows});
        });
    }
    void TearDown() override
    {
        // A test may have reset the manager already.
        if (!manager) return;
        for (const auto& c : manager->conversations()) c->forget();
    }
};

}  // namespace

TEST_F(ConversationsManagerTest, ASentMessageIsStoredAddedNumberedAndSent)
{
    NotificationRecorder recorder({QString::fromLatin1(kDidSendNewMessagesForConversation)});
    auto first = send(QStringLiteral("hello"));
    auto second = send(QStringLiteral("again"));
    ASSERT_TRUE(first && second);
    ASSERT_EQ(messenger->sends.size(), 2u);
    // Message IDs count up from 0, one for each send.
    EXPECT_EQ(messenger->sends[0].messageID, 0);
    EXPECT_EQ(messenger->sends[1].messageID, 1);
    EXPECT_EQ(messenger->sends[0].text, QStringLiteral("hello"));
    EXPECT_EQ(messenger->sends[0].publicKey, key());
    EXPECT_EQ(messenger->sends[0].whisperTimeout, 0);
    EXPECT_EQ(messenger->sends[0].user, QStringLiteral("default_user"));
    EXPECT_EQ(first->fromKey(), kMyKey);
    EXPECT_EQ(first->timestamp(), kNow);
    // A sent message waits in the sending state until its confirmation comes.
    EXPECT_EQ(first->status(), MessageModel::StatusSending);
    EXPECT_EQ(messageRows(), 2);
    EXPECT_EQ(conversation()->messages(), (Messages{first, second}));
    EXPECT_EQ(recorder.count(QString::fromLatin1(kDidSendNewMessagesForConversation)), 2);
    // Both sends stay pending until confirmed.
    EXPECT_EQ(manager->pendingMessageCount(), 2u);
}

TEST_F(ConversationsManagerTest, EachConfirmationSetsTheStatusOfItsOwnMessageOnce)
{
    struct Case {
        std::int64_t code;
        std::int64_t status;
    };
    // Only codes 200 to 299 give status 1; codes just below and above that range give status 2.
    const std::vector<Case> cases{{199, 2}, {200, 1}, {299, 1}, {300, 2}, {480, 2}, {503, 2}};
    std::vector<MessageModelPtr> sent;
    for (std::size_t i = 0; i < cases.size(); ++i) sent.push_back(send(QStringLiteral("m%1").arg(i)));
    // Status changes are posted under a name suffixed with the conversation key.
    NotificationRecorder recorder({QStringLiteral("%1.%2").arg(QString::fromLatin1(kStatusDidChangeForMessage), key())});
    // In reverse order: each finds its own message.
    for (std::size_t i = cases.size(); i-- > 0;) confirm(sent[i]->messageID(), cases[i].code);
    // An ID that matches no sent message changes nothing, so only six status changes are expected.
    confirm(999, 200);
    ASSERT_TRUE(spin_until([&] { return recorder.posted().size() == cases.size(); }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(sent[i]->status(), cases[i].status) << "code " << cases[i].code;
        const QByteArray sql = "SELECT status FROM Message WHERE id = '" + sent[i]->id().toLatin1() + "'";
        // The stored row got the same status as the model.
        EXPECT_EQ(rawInteger(sql.constData()), cases[i].status) << "code " << cases[i].code;
    }
    // A second confirmation of the first message, this time with a code in the 2xx range.
    confirm(sent[0]->messageID(), 200);
    spin_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sent[0]->status(), MessageModel::StatusFailed) << "a second confirmation changes nothing";
    // Every message left the pending set after its first confirmation.
    EXPECT_EQ(manager->pendingMessageCount(), 0u);
}

TEST_F(ConversationsManagerTest, AWhisperIsSentAndConfirmedButNeverStored)
{
    NotificationRecorder recorder({QString::fromLatin1(kDidGetWhisperMessage),
                                   QStringLiteral("%1.%2").arg(QString::fromLatin1(kStatusDidChangeForMessage), key())});
    // A timeout of 25 makes this a whisper.
    auto whisper = send(QStringLiteral("psst"), 25);
    ASSERT_EQ(messenger->sends.size(), 1u);
    EXPECT_EQ(messenger->sends[0].whisperTimeout, 25);
    EXPECT_EQ(conversation()->messages(), Messages{whisper});
    confirm(whisper->messageID(), 200);
    // One whisper notice and one status change.
    ASSERT_TRUE(spin_until([&] { return recorder.posted().size() == 2; }));
    EXPECT_EQ(whisper->status(), MessageModel::StatusSent);
    // Whispers are never written to the store.
    EXPECT_EQ(messageRows(), 0);
}

// A full disk: the message stays on screen as not sent, with its text, and goes once the
// store takes it.
TEST_F(ConversationsManagerTest, AMessageTheStoreRefusesIsShownNotSentAndCanBeSentAgain)
{
    // Every insert into Message now aborts, as on a full disk.
    refuse("INSERT");
    auto refused = send(QStringLiteral("kept"));
    ASSERT_TRUE(refused) << "the handler still gets the message";
    // Nothing goes to the messenger until the store has taken the message.
    EXPECT_TRUE(messenger->sends.empty());
    EXPECT_EQ(conversation()->messages(), Messages{refused});
    EXPECT_EQ(refused->status(), MessageModel::StatusFailed);
    EXPECT_EQ(refused->stringValue(), QStringLiteral("kept"));
    // A message the store refused can be sent again.
    EXPECT_TRUE(manager->canSendAgain(refused));

    NotificationRecorder recorder({QStringLiteral("%1.%2").arg(QString::fromLatin1(kStatusDidChangeForMessage), key())});
    manager->sendMessageAgain(refused);
    // This attempt posts two status changes and still fails, since the trigger is still in place.
    ASSERT_TRUE(spin_until([&] { return recorder.posted().size() == 2; }));
    EXPECT_EQ(refused->status(), MessageModel::StatusFailed) << "the store still refuses";
    EXPECT_TRUE(messenger->sends.empty());
    EXPECT_EQ(messageRows(), 0);

    // The store takes inserts again.
    rawExec("DROP TRIGGER refuseINSERT");
    manager->sendMessageAgain(refused);
    ASSERT_TRUE(spin_until([&] { return recorder.posted().size() == 4; }));
    EXPECT_EQ(refused->status(), MessageModel::StatusSending);
    ASSERT_EQ(messenger->sends.size(), 1u);
    EXPECT_EQ(messenger->sends[0].text, QStringLiteral("kept"));
    EXPECT_EQ(messageRows(), 1);
    // Sending again reuses the same message, so the conversation still shows one.
    EXPECT_EQ(conversation()->messages(), Messages{refused}) << "one bubble, not two";
    EXPECT_FALSE(manager->canSendAgain(refused));
    // A message that was stored and sent cannot be sent again, so this call sends nothing.
    manager->sendMessageAgain(refused);
    spin_for(std::chrono::milliseconds(50));
    EXPECT_EQ(messenger->sends.size(), 1u) << "sent once";

    // A message refused by the peer is failed too, but it is stored: not this kind.
    confirm(refused->messageID(), 480);
    ASSERT_TRUE(spin_until([&] { return recorder.posted().size() == 5; }));
    // Only a message the store refused can be sent again, not one the peer refused.
    EXPECT_FALSE(manager->canSendAgain(refused));
}

TEST_F(ConversationsManagerTest, AStatusTheStoreCouldNotWriteIsNotShown)
{
    auto message = send(QStringLiteral("hello"));
    // The store now refuses updates, so the confirmation cannot be written.
    refuse("UPDATE");
    NotificationRecorder recorder({QStringLiteral("%1.%2").arg(QString::fromLatin1(kStatusDidChangeForMessage), key())});
    confirm(message->messageID(), 200);
    ASSERT_TRUE(spin_until([&] { return recorder.posted().size() == 1; }));
    // The status change is announced, but the model keeps its old status.
    EXPECT_EQ(message->status(), MessageModel::StatusSending);
}

TEST_F(ConversationsManagerTest, AReceivedMessageIsStoredCountedAndMarksTheSenderConnected)
{
    NotificationRecorder recorder({QString::fromLatin1(kDidReceiveNewMessagesForConversation),
                                   QString::fromLatin1(kConversationWasStarted)});
    ASSERT_FALSE(contact->isConnected());
    receive(key(), QStringLiteral("hi <there>"));
    // One post for the new message and one because the conversation was started.
    ASSERT_TRUE(spin_until([&] { return recorder.posted().size() == 2; }));
    const Messages loaded = conversation()->messages();
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded[0]->stringValue(), QStringLiteral("hi <there>"));
    EXPECT_EQ(loaded[0]->status(), MessageModel::StatusReceived);
    EXPECT_EQ(loaded[0]->toKey(), kMyKey);
    // Received messages carry ID -1.
    EXPECT_EQ(loaded[0]->messageID(), -1);
    EXPECT_EQ(loaded[0]->timestamp(), QDateTime::fromMSecsSinceEpoch(1'600'000'000'500, Qt::UTC));
    EXPECT_FALSE(loaded[0]->hasBeenRead());
    EXPECT_EQ(conversation()->unreadMessagesCount(), 1);
    EXPECT_EQ(reporters.dock->badge, 1);
    ASSERT_EQ(reporters.notices->notices.size(), 1u);
    EXPECT_EQ(reporters.notices->notices[0].displayName, QStringLiteral("Ada"));
    EXPECT_EQ(messageRows(), 1);
    EXPECT_TRUE(contact->isConnected());
    // The connected flag reaches the stored row too.
    EXPECT_TRUE(spin_until([&] { return rawInteger("SELECT isConnected FROM Contact") == 1; }));
}

TEST_F(ConversationsManagerTest, AMessageFromTheConversationOnScreenIsRead)
{
    // Selecting the contact and showing the conversation view makes it the conversation on screen.
    NotificationCenter::defaultCenter().post(
        QString::fromLatin1(kDidSelectContactFromList), {},
        {{QString::fromLatin1(ContactListNotificationSelectedContactKey), QVariant::fromValue(contact)}});
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidShowConversationView));
    receive(key(), QStringLiteral("seen"));
    ASSERT_TRUE(spin_until([&] { return conversation()->messages().size() == 1; }));
    // A message for the conversation on screen arrives read and leaves the badge at zero.
    EXPECT_TRUE(conversation()->messages()[0]->hasBeenRead());
    EXPECT_EQ(reporters.dock->badge, 0);

    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidHideConversationView));
    receive(key(), QStringLiteral("unseen"));
    ASSERT_TRUE(spin_until([&] { return conversation()->messages().size() == 2; }));
    // Once the view is hidden, a new message is unread and raises the badge.
    EXPECT_EQ(reporters.dock->badge, 1);
}

TEST_F(ConversationsManagerTest, StrangersAndBlockedContactsLeaveNothingBehind)
{
    const QString stranger = fresh_public_key();
    auto blocked = addedContact();
    blocked->setIsBlocked(true);
    receive(stranger, QStringLiteral("buy now"));
    receive(*blocked->publicKey(), QStringLiteral("let me in"));
    // A blocked contact's picture must not be fetched.
    receive(*blocked->publicKey(), QStringLiteral("with a picture"), 0, QStringLiteral("p"), QStringLiteral("k"), 10);
    // A message of a known contact after them shows that they were handled.
    receive(key(), QStringLiteral("marker"));
    // Messages are handled in the order they arrive, so once the marker shows, the three before it
    // were handled.
    ASSERT_TRUE(spin_until([&] { return conversation()->messages().size() == 1; }));
    spin_for(std::chrono::milliseconds(50));
    EXPECT_EQ(messageRows(), 1);
    EXPECT_EQ(rowsOf(stranger), 0);
    EXPECT_FALSE(blocked->isConnected());
    EXPECT_TRUE(pictures->asked.isEmpty());
    EXPECT_EQ(reporters.dock->badge, 1);
    // No conversation is made for a stranger.
    EXPECT_EQ(ConversationModel::modelForID(stranger), nullptr);
}

// Until the contacts could be read from the store, a key the contacts' table lacks may still
// be a friend's: the sender is told it was not kept, so that it comes again later.
TEST_F(ConversationsManagerTest, AMessageWhileTheContactsCannotBeReadIsNotTakenAsKept)
{
    // A store in a folder that does not exist, so loading the contacts fails; the manager sees
    // this one through the contacts lambda.
    contacts = ContactsManager::make(std::make_shared<ContactsCoordinator>(
        std::make_shared<CoreDataManager>(folder() + QStringLiteral("/absent/") + QLatin1String(kStoreFileName))));
    auto [loaded, error] = await_handler<QList<ContactModelPtr>, OptionalError>(
        [&](auto done) { contacts->fetchAllContacts(done); });
    ASSERT_TRUE(error);
    ASSERT_FALSE(contacts->isListLoaded());

    const QString unread = fresh_public_key();
    receiveDelivered(unread, QStringLiteral("are you there"), QStringLiteral("call-1"), 1);
    ASSERT_TRUE(spin_until([&] { return deliveredCount() == 1; }));
    std::lock_guard<std::mutex> guard(deliveredMutex);
    // An unknown key is answered not kept while the contacts could not be read.
    EXPECT_FALSE(delivered.back().kept);
    EXPECT_EQ(rowsOf(unread), 0);
}

TEST_F(ConversationsManagerTest, TheSenderIsToldDeliveredOnlyOnceTheMessageIsStoredAndOnlyOnce)
{
    const QString stranger = fresh_public_key();
    struct Case {
        const char* what;
        QString from;
        QString callID;
        quint64 messageID;
        bool kept;
        qint64 rowsThen;  // of the sender, when the sender was answered
    } cases[] = {
        {"a contact's message: stored, then answered", key(), QStringLiteral("call-1"), 4, true, 1},
        {"its repeat: answered, not stored again", key(), QStringLiteral("call-1"), 4, true, 1},
        {"the same id in another call is another message", key(), QStringLiteral("call-2"), 4, true, 2},
        {"a stranger's message is kept by being dropped", stranger, QStringLiteral("call-3"), 5, true, 0},
    };
    for (const auto& c : cases) {
        const std::size_t before = deliveredCount();
        receiveDelivered(c.from, QStringLiteral("text"), c.callID, c.messageID);
        ASSERT_TRUE(spin_until([&] { return deliveredCount() == before + 1; })) << c.what;
        std::lock_guard<std::mutex> guard(deliveredMutex);
        EXPECT_EQ(delivered.back().kept, c.kept) << c.what;
        EXPECT_EQ(delivered.back().rowsThen, c.rowsThen) << c.what;
    }
    // Two rows: the first message and the one from the other call.
    EXPECT_EQ(messageRows(), 2);

    // The store refuses: the sender is told it was not kept, so that it sends it again.
    refuse("INSERT");
    // With inserts refused, a new message cannot be stored.
    receiveDelivered(key(), QStringLiteral("refused"), QStringLiteral("call-4"), 6);
    ASSERT_TRUE(spin_until([&] { return deliveredCount() == 5; }));
    {
        std::lock_guard<std::mutex> guard(deliveredMutex);
        EXPECT_FALSE(delivered.back().kept);
    }
    EXPECT_EQ(messageRows(), 2);
    // A fetch answers on the main queue after every earlier store answer has run there.
    (void)await_handler<QList<MessageModelPtr>, OptionalError>(
        [&](auto done) { messages->fetchMessagesForConversationKey(key(), 10, 0, done); });
    // Neither the repeat nor the refused message adds a bubble.
    EXPECT_EQ(conversation()->messages().size(), 2) << "the repeat is not shown twice, the refused one not at all";
}

// The user deletes the contact while its burst still comes in: the messages the store gets to
// after the deletion are not kept (the sender is told so, and by its next try it is a
// stranger), and nothing of the contact is left to show when it is added again.
TEST_F(ConversationsManagerTest, AContactDeletedDuringItsBurstLeavesNoMessagesBehind)
{
    const QString ada = key();
    // Three messages in one call, with IDs 0 to 2, all stored.
    for (quint64 i = 0; i < 3; ++i) receiveDelivered(ada, QStringLiteral("before"), QStringLiteral("burst"), i);
    ASSERT_TRUE(spin_until([&] { return deliveredCount() == 3; }));
    ASSERT_EQ(rowsOf(ada), 3);

    // As the contact list deletes: the history, then the contact. The contact is still known
    // on the main thread until its removal is stored, and the burst goes on meanwhile.
    bool historyGone = false, contactGone = false;
    manager->deleteAllMessagesForConversationKey(ada, [&](const OptionalError& error) {
        EXPECT_EQ(error, std::nullopt);
        historyGone = true;
    });
    // Both deletions are queued before any of the five messages below is handled.
    contacts->removeContact(contact, [&](const std::optional<QString>&, const OptionalError& error) {
        EXPECT_EQ(error, std::nullopt);
        contactGone = true;
    });
    for (int i = 0; i < 5; ++i)
        manager->persistContactMessage(receivedFrom(ada, QStringLiteral("during %1").arg(i)), ada, recordedDelivery(ada));
    // Eight answers in all: the three from before and the five made during the deletion.
    ASSERT_TRUE(spin_until([&] { return historyGone && contactGone && deliveredCount() == 8; }));
    {
        std::lock_guard<std::mutex> guard(deliveredMutex);
        // None of the five messages is reported kept.
        for (std::size_t i = 3; i < 8; ++i) EXPECT_FALSE(delivered[i].kept) << "message " << i << " was told kept";
    }
    // Waits for every queued store operation, so any late write would show in the row count.
    settleStore();
    EXPECT_EQ(rowsOf(ada), 0);
    EXPECT_TRUE(conversation()->messages().isEmpty());

    // The sender's next try finds a stranger: kept by being dropped.
    receiveDelivered(ada, QStringLiteral("again"), QStringLiteral("burst"), 4);
    ASSERT_TRUE(spin_until([&] { return deliveredCount() == 9; }));
    {
        std::lock_guard<std::mutex> guard(deliveredMutex);
        EXPECT_TRUE(delivered.back().kept);
    }

    // Added again (by link): no history comes back.
    auto again = ContactModel::modelForPublicKey(ada);
    again->setNickname(QStringLiteral("Ada"));
    // Ada is added again with the same key.
    auto [stored, error] =
        await_handler<ContactModelPtr, OptionalError>([&](auto done) { contacts->addContact(again, done, false); });
    ASSERT_EQ(error, std::nullopt);
    // Adding again brings back no stored message.
    EXPECT_EQ(rowsOf(ada), 0);
    const auto page = std::get<0>(await_handler<QList<MessageModelPtr>, OptionalError>(
        [&](auto done) { messages->fetchMessagesForConversationKey(ada, 50, 0, done); }));
    EXPECT_TRUE(page.isEmpty());
}

// A received message whose delivery nobody answers, because no conversations manager takes
// it yet or the one that took it went before the main queue ran its work, is answered
// "not kept", so that the sender sends it again.
TEST_F(ConversationsManagerTest, ADeliveryDroppedUnansweredIsNotKept)
{
    // The manager goes before the main queue gets to the message.
    receiveDelivered(key(), QStringLiteral("queued"), QStringLiteral("late"), 1);
    // The message is still queued on the main queue, so nothing has been answered yet.
    EXPECT_EQ(deliveredCount(), 0u) << "answered before the main queue ran";
    // The manager goes before the queued work runs; the delivery is then answered not kept.
    manager.reset();
    ASSERT_TRUE(spin_until([&] { return deliveredCount() == 1; }));
    {
        std::lock_guard<std::mutex> guard(deliveredMutex);
        EXPECT_FALSE(delivered.back().kept);
    }

    // No manager at all: the agent's report reaches nobody.
    ConversationsManager::replaceSharedManager(nullptr);
    ClientNotificationListener listener;
    std::optional<bool> answer;
    std::thread([&] {
        // Called from another thread as the agent would; the handler must have been called by the
        // time the thread is joined.
        listener.OnMessageArrived("early", "default_user", key().toStdString(), {}, {}, {}, 1'600'000'000, 0, 2,
                                  "early-call", [&](bool kept) { answer = kept; });
    }).join();
    ASSERT_TRUE(answer.has_value()) << "never answered";
    EXPECT_FALSE(*answer);
    EXPECT_EQ(messageRows(), 0);
}

TEST_F(ConversationsManagerTest, APictureIsFetchedFirstAndOnlyWhenItsSizeIsSane)
{
    pictures->image = QImage(3, 2, QImage::Format_RGB32);
    struct Case {
        QString id;
        QString pictureKey;
        quint64 bytes;
        bool fetched;
        std::optional<QString> spec;
        QSizeF size;
    };
    // One byte over the manager's limit.
    const quint64 huge = ConversationsManager::kMaximumPictureBytes + 1;
    const std::vector<Case> cases{
        {QStringLiteral("pic"), QStringLiteral("key"), 1234, true, QStringLiteral("pic,key,1234"), QSizeF(3, 2)},
        {QStringLiteral("pic"), QStringLiteral("key"), 0, false, std::nullopt, QSizeF(0, 0)},
        {QStringLiteral("pic"), QString(), 1234, false, std::nullopt, QSizeF(0, 0)},
        {QStringLiteral("pic"), QStringLiteral("key"), huge, false, QStringLiteral("pic,key,%1").arg(huge), QSizeF(0, 0)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Cleared before each case, so `asked` counts only this message's fetch.
        pictures->asked.clear();
        receive(key(), QStringLiteral("picture %1").arg(i), 0, c.id, c.pictureKey, c.bytes);
        ASSERT_TRUE(spin_until([&] { return conversation()->messages().size() == static_cast<int>(i + 1); }));
        const auto latest = conversation()->messages().last();
        EXPECT_EQ(pictures->asked.size(), c.fetched ? 1 : 0) << i;
        EXPECT_EQ(latest->imageSpec(), c.spec) << i;
        EXPECT_EQ(latest->imageSize(), c.size) << i;
    }
    // Every message is stored, whether or not its picture was fetched.
    EXPECT_EQ(messageRows(), static_cast<qint64>(cases.size()));
}

TEST_F(ConversationsManagerTest, AReceivedWhisperCountsApartAndIsNotStored)
{
    receive(key(), QStringLiteral("secret"), 25);
    ASSERT_TRUE(spin_until([&] { return conversation()->messages().size() == 1; }));
    // A received whisper counts as an unread whisper, not as an unread message.
    EXPECT_EQ(conversation()->unreadWhisperCount(), 1);
    EXPECT_EQ(conversation()->unreadMessagesCount(), 0);
    EXPECT_EQ(messageRows(), 0);
    ASSERT_EQ(reporters.notices->notices.size(), 1u);
    // The notice shows a fixed text instead of the whisper's content.
    EXPECT_EQ(reporters.notices->notices[0].message, QString::fromLatin1(kWhisperNoticeText));
}

TEST_F(ConversationsManagerTest, CallEventsAreStoredWithTheCallersKeys)
{
    struct Case {
        bool completed;
        bool byUser;
        bool read;
        std::int64_t status;
    };
    int expected = 0;
    // Each case is a completed call, a missed call, and a missed call placed by the user.
    for (const Case& c : {Case{true, false, true, 1}, Case{false, false, false, 2}, Case{false, true, true, 2}}) {
        VoiceCallEventSnapshot session{key(), c.byUser, QStringLiteral("01:02"), kNow.addSecs(-5)};
        // Recorded from another thread, as a call session ends there.
        std::thread([&] {
            if (c.completed)
                manager->recordVoiceCallEventForCompletedSession(session);
            else
                manager->recordVoiceCallEventForMissedSession(session);
        }).join();
        ++expected;
        ASSERT_TRUE(spin_until([&] { return conversation()->messages().size() == expected; }));
        const auto event = conversation()->messages().last();
        EXPECT_EQ(event->type(), MessageModel::TypeCall);
        // A completed call gets status 1, a missed one status 2.
        EXPECT_EQ(event->status(), c.status);
        // Only a missed call the user did not place is unread.
        EXPECT_EQ(event->hasBeenRead(), c.read);
        // Keys follow who placed the call: the user's key as sender when the user called, the
        // contact's otherwise.
        EXPECT_EQ(event->fromKey(), c.byUser ? kMyKey : key());
        EXPECT_EQ(event->toKey(), c.byUser ? key() : kMyKey);
        // A completed call keeps the session's time and shows its duration; a missed one gets the
        // fixed clock and no text.
        EXPECT_EQ(event->timestamp(), c.completed ? kNow.addSecs(-5) : kNow);
        EXPECT_EQ(event->stringValue(), c.completed ? std::optional<QString>(QStringLiteral("01:02")) : std::nullopt);
    }
    // The unread missed call is the only event that raises the badge.
    EXPECT_EQ(reporters.dock->badge, 1) << "only the unread missed call";
    // No call event shows a notice.
    EXPECT_TRUE(reporters.notices->notices.empty());
    EXPECT_EQ(messageRows(), 3);
}

TEST_F(ConversationsManagerTest, PagingSkipsOnlyStoredMessages)
{
    storeMessages(key(), 25);
    const auto loaded = loadConversations();
    ASSERT_EQ(loaded.size(), 1);
    // Loading the conversations brings one stored message into memory.
    ASSERT_EQ(conversation()->messages().size(), 1);
    // Whispers in the transcript are not in the store and must not shift the page.
    receive(key(), QStringLiteral("w1"), 25);
    receive(key(), QStringLiteral("w2"), 25);
    ASSERT_TRUE(spin_until([&] { return conversation()->messages().size() == 3; }));

    Messages seen = conversation()->messages();
    // Paging by the transcript's size would start at offset 3 instead of 1 and skip stored
    // messages; any message fetched twice is also caught here.
    for (int page = 0; page < 3; ++page) {
        auto [fetched] = await_handler<Messages>(
            [&](auto done) { manager->fetchMessagesForConversation(conversation(), done); });
        for (const auto& m : fetched) {
            EXPECT_FALSE(seen.contains(m)) << "fetched twice: " << m->stringValue()->toStdString();
            seen.append(m);
        }
    }
    // All 25 stored messages are loaded and nothing is left to page in.
    EXPECT_EQ(conversation()->storedMessagesLoaded(), 25u);
    EXPECT_FALSE(conversation()->hasMessagesToLoad());
}

// The store could not be read at the start and opens later: a conversation made empty
// meanwhile (as each friend's row asks for one) takes its stored history, counts and badge,
// keeps what the store refused meanwhile, and the interface hears which conversations the
// store holds.
TEST_F(ConversationsManagerTest, AConversationMadeWhileTheStoreCouldNotBeReadTakesItsHistoryOnceItOpens)
{
    // Five messages for Ada, the first two unread, and three for another key.
    storeMessages(key(), 5, 2);
    const QString other = fresh_public_key();
    storeMessages(other, 3);
    const ConversationModelPtr shown = conversation();
    // Made before any load, so it starts empty.
    ASSERT_EQ(shown->messagesCount(), 0);
    refuse("INSERT");
    // Refused by the trigger, so it stays only in memory as a failed message.
    const MessageModelPtr refused = send(QStringLiteral("typed meanwhile"));
    rawExec("DROP TRIGGER refuseINSERT");
    ASSERT_EQ(shown->messagesCount(), 1);

    NotificationRecorder recorder({QString::fromLatin1(kDidReloadConversations)});
    // Loading again, now that the store can be read.
    manager->reloadConversations();
    ASSERT_TRUE(spin_until([&] { return recorder.posted().size() == 1; }));
    const auto reloaded = recorder.posted()[0].userInfo.value(QString::fromLatin1(ConversationsManagerNotificationConversationsKey))
                              .value<QList<ConversationModelPtr>>();
    // Both keys with stored messages are announced.
    EXPECT_EQ(reloaded.size(), 2);
    EXPECT_TRUE(reloaded.contains(shown));
    // The five stored messages join the refused one already shown.
    EXPECT_EQ(shown->messagesCount(), 6) << "five stored and the refused one";
    EXPECT_EQ(shown->unreadMessagesCount(), 2);
    // The badge follows the two unread stored messages.
    EXPECT_EQ(reporters.dock->badge, 2);
    EXPECT_EQ(manager->conversationForConversationKey(other)->messagesCount(), 3);
    EXPECT_EQ(manager->conversations().size(), 2);

    // Paged back as the transcript does: every stored message once, the refused one kept.
    while (shown->hasMessagesToLoad()) {
        const auto before = shown->messages().size();
        await_handler<Messages>([&](auto done) { manager->fetchMessagesForConversation(shown, done); });
        ASSERT_GT(shown->messages().size(), before) << "a page brought nothing";
    }
    QStringList texts;
    for (const auto& m : shown->messages()) texts << m->stringValue().value_or(QString());
    // Stored messages in timestamp order, then the message typed meanwhile.
    EXPECT_EQ(texts.join(QLatin1Char(',')).toStdString(), "stored 0,stored 1,stored 2,stored 3,stored 4,typed meanwhile");
    // The refused message can still be sent again after the reload.
    EXPECT_TRUE(manager->canSendAgain(refused));
}

TEST_F(ConversationsManagerTest, ReadingClearsTheStoreTheCountsAndTheBadge)
{
    // Six messages, the first four unread.
    storeMessages(key(), 6, 4);
    loadConversations();
    // Set by hand to match the four unread stored messages.
    reporters.dock->badge = 4;
    receive(key(), QStringLiteral("w"), 25);
    ASSERT_TRUE(spin_until([&] { return conversation()->unreadWhisperCount() == 1; }));
    // The whisper adds one to the badge.
    EXPECT_EQ(reporters.dock->badge, 5);
    manager->markAllMessagesAsReadForConversation(conversation());
    ASSERT_TRUE(spin_until([&] { return conversation()->unreadMessagesCount() == 0; }));
    EXPECT_EQ(conversation()->unreadWhisperCount(), 0);
    EXPECT_EQ(reporters.dock->badge, 0);
    // Every stored row is marked read too.
    EXPECT_EQ(rawInteger("SELECT count(*) FROM Message WHERE hasBeenRead = 0"), 0);
}

TEST_F(ConversationsManagerTest, DeletingMessagesLowersTheUnreadCountsUnlessTheStoreRefuses)
{
    receive(key(), QStringLiteral("one"));
    receive(key(), QStringLiteral("two"));
    ASSERT_TRUE(spin_until([&] { return conversation()->messages().size() == 2; }));
    // Both received messages are unread.
    ASSERT_EQ(reporters.dock->badge, 2);
    const auto first = conversation()->messages().first();

    refuse("DELETE");
    manager->deleteMessages({first});
    // Waits for the refused delete to finish before checking memory.
    settleStore();
    EXPECT_EQ(conversation()->messages().size(), 2) << "a failed removal leaves memory as it was";
    EXPECT_EQ(reporters.dock->badge, 2);

    rawExec("DROP TRIGGER refuseDELETE");
    manager->deleteMessages({first});
    ASSERT_TRUE(spin_until([&] { return conversation()->messages().size() == 1; }));
    // Deleting an unread message lowers the unread count and the badge by one.
    EXPECT_EQ(conversation()->unreadMessagesCount(), 1);
    EXPECT_EQ(reporters.dock->badge, 1);
    EXPECT_EQ(messageRows(), 1);
}

TEST_F(ConversationsManagerTest, DeletingAContactsMessagesTakesEveryStoredOne)
{
    // Thirty messages, only one of which is loaded below.
    storeMessages(key(), 30, 3);
    const QString other = fresh_public_key();
    storeMessages(other, 2);
    loadConversations();
    reporters.dock->badge = 3;
    // Only the newest message is in memory; the deletion must still take all thirty rows.
    ASSERT_EQ(conversation()->messages().size(), 1);
    auto [error] = await_handler<OptionalError>(
        [&](auto done) { manager->deleteAllMessagesForConversationKey(key(), done); });
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(rowsOf(key()), 0);
    // The other conversation's rows are untouched.
    EXPECT_EQ(rowsOf(other), 2);
    EXPECT_EQ(conversation()->messagesCount(), 0);
    EXPECT_EQ(conversation()->unreadMessagesCount(), 0);
    EXPECT_EQ(reporters.dock->badge, 0);
}

TEST_F(ConversationsManagerTest, DeletingEverythingForgetsTheLiveSetOnlyWhenTheStoreDidIt)
{
    storeMessages(key(), 3, 1);
    loadConversations();
    reporters.dock->badge = 1;
    const auto before = manager->conversations();
    ASSERT_EQ(before.size(), 1);

    refuse("DELETE");
    NotificationRecorder recorder({QString::fromLatin1(kDidDeleteAllConversations)});
    manager->deleteAllConversations();
    settleStore();
    // A refused deletion keeps the conversations and posts nothing.
    EXPECT_EQ(manager->conversations(), before);
    EXPECT_EQ(messageRows(), 3);
    EXPECT_TRUE(recorder.posted().empty());

    rawExec("DROP TRIGGER refuseDELETE");
    manager->deleteAllConversations();
    ASSERT_TRUE(spin_until([&] { return recorder.posted().size() == 1; }));
    EXPECT_FALSE(manager->hasConversations());
    // The notification carries the conversations that were deleted.
    EXPECT_EQ(recorder.posted()[0].userInfo.value(QString::fromLatin1(ConversationsManagerNotificationConversationsKey))
                  .value<QList<ConversationModelPtr>>(),
              before);
    EXPECT_EQ(messageRows(), 0);
    EXPECT_EQ(reporters.dock->badge, 0);
    // A new model is made for the key afterwards, not the deleted one.
    EXPECT_NE(ConversationModel::modelWithConversationKey(key()), before[0]);
}

TEST_F(ConversationsManagerTest, SearchFindsTheNewestMatchOfEachConversation)
{
    send(QStringLiteral("Grüße aus Köln"));
    send(QStringLiteral("nothing here"));
    // Upper case without the umlaut still finds "Köln".
    auto [found] = await_handler<Messages>([&](auto done) { manager->fetchMessagesWithSearchKey(QStringLiteral("KOLN"), done); });
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0]->stringValue(), QStringLiteral("Grüße aus Köln"));
}

TEST_F(ConversationsManagerTest, AFailedLoadOfTheConversationsStillAnswersWithNoConversations)
{
    storeMessages(key(), 2);
    // The start-up chain waits on this answer: a store that cannot be read must not stop it.
    rawExec("ALTER TABLE Message RENAME TO Unreadable");
    bool answered = false;
    // Starts with one null entry, so an empty result shows the handler really replaced it.
    QList<ConversationModelPtr> loaded{nullptr};
    manager->fetchConversationsWithCompletionHandler([&](const QList<ConversationModelPtr>& conversations) {
        loaded = conversations;
        answered = true;
    });
    // The handler must still be called, within five seconds.
    EXPECT_TRUE(spin_until([&] { return answered; }, std::chrono::seconds(5)));
    EXPECT_TRUE(loaded.isEmpty());
}
