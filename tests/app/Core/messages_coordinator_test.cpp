/*
 * Drives MessagesCoordinator over a real SQLite store from StoreFixture. Each asynchronous handler
 * is awaited with await_handler, and each effect is checked both through the coordinator and
 * directly on the file with rawInteger and rawExec. Received messages are checked for an answer
 * only after their commit, for repeats, for refusals, and for recovery when their write meets a
 * damaged index. Triggers and a renamed table make statements fail on purpose, and a hand-built
 * first-schema file checks the upgrade of an older store. Whispers, made here by setting a
 * timeout, are only announced and never written.
 */
#include "Foundation/notification_names.h"
#include "Core/messages_coordinator.h"
#include "Core/store_transaction.h"
#include "Models/contact.h"

#include "app/support/conversation_fakes.h"
#include "app/support/store_fixture.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <vector>

using namespace tavlo::test;

namespace {

using Messages = QList<MessageModelPtr>;

// Seconds since the epoch in UTC, so timestamps compare without any local time zone.
QDateTime at(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC); }

// The defaults make an incoming, read, received text that comes from the conversation key and goes
// to "me". Each call yields a model with its own id, which the repeat tests rely on when they add
// one model twice.
MessageModelPtr newMessage(const QString& key, qint64 seconds, const QString& text = QStringLiteral("hello"),
                           bool read = true, std::int64_t status = MessageModel::StatusReceived,
                           std::int64_t type = MessageModel::TypeText)
{
    auto m = MessageModel::model();
    m->setConversationKey(key);
    m->setFromKey(key);
    m->setToKey(QStringLiteral("me"));
    m->setStringValue(text);
    m->setHasBeenRead(read);
    m->setStatus(status);
    m->setType(type);
    m->setTimestamp(at(seconds));
    return m;
}

QStringList textsOf(const Messages& messages)
{
    QStringList texts;
    // A message without text shows as an empty string.
    for (const auto& m : messages) texts.append(m->stringValue().value_or(QString()));
    return texts;
}

class MessagesCoordinatorTest : public StoreFixture {
protected:
    std::shared_ptr<MessagesCoordinator> messages = std::make_shared<MessagesCoordinator>(store);

    OptionalError add(const MessageModelPtr& m)
    {
        return std::get<0>(await_handler<OptionalError>([&](auto done) { messages->addMessage(m, done); }));
    }
    void addAll(const Messages& list)
    {
        // A failed ASSERT leaves only this helper, and the test goes on with whatever was added.
        for (const auto& m : list) ASSERT_EQ(add(m), std::nullopt);
    }
    // limit counts messages and offset skips the newest ones first, as the paging test shows.
    std::tuple<Messages, OptionalError> page(const QString& key, std::uint64_t limit, std::uint64_t offset)
    {
        return await_handler<Messages, OptionalError>(
            [&](auto done) { messages->fetchMessagesForConversationKey(key, limit, offset, done); });
    }
    std::tuple<Messages, OptionalError> search(const QString& text)
    {
        return await_handler<Messages, OptionalError>([&](auto done) { messages->fetchMessagesWithSearchKey(text, done); });
    }
    // -1 means the count gave no value.
    qint64 messageRows() const { return rawInteger("SELECT count(*) FROM Message").value_or(-1); }
    // Runs SQL on the file through a connection of the test's own, as a fault or an older
    // program would.
    void rawExec(const char* sql) const
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(storePath().toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  nullptr),
                  SQLITE_OK);
        // Waits up to 10 seconds for the coordinator's own connection to release its locks,
        // instead of failing at once as busy.
        sqlite3_busy_timeout(db, 10000);
        char* message = nullptr;
        // Any SQLite error fails the expectation and prints its message; the connection is closed
        // either way.
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }
};

}  // namespace

TEST_F(MessagesCoordinatorTest, AWhisperIsAnnouncedAtOnceAndNeverStored)
{
    const QString key = fresh_public_key();
    auto whisper = newMessage(key, 100, QStringLiteral("secret"));
    // Setting a timeout is how these tests make a message a whisper.
    whisper->setTimeout(25);
    NotificationRecorder recorder({QString::fromLatin1(kDidGetWhisperMessage)});
    bool answered = false;
    // The handler runs inside addMessage and checks that the notification was already posted.
    messages->addMessage(whisper, [&](const OptionalError& error) {
        EXPECT_EQ(error, std::nullopt);
        EXPECT_EQ(recorder.posted().size(), 1u) << "announced before the answer";
        answered = true;
    });
    EXPECT_TRUE(answered) << "answered within the call";
    const auto posted = recorder.posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].userInfo.value(QString::fromLatin1(WhisperMessageConversationKey)).toString(), key);
    EXPECT_EQ(posted[0].userInfo.value(QString::fromLatin1(WhisperMessageKey)).value<MessageModelPtr>(), whisper);

    // Neither a page, a search nor the table holds the whisper.
    EXPECT_EQ(std::get<0>(page(key, 10, 0)).size(), 0);
    EXPECT_EQ(std::get<0>(search(QStringLiteral("secret"))).size(), 0);
    EXPECT_EQ(messageRows(), 0);
}

TEST_F(MessagesCoordinatorTest, AddingAStoredIdAnswersCodeOneAndKeepsTheRow)
{
    const QString key = fresh_public_key();
    auto m = newMessage(key, 100, QStringLiteral("first"));
    ASSERT_EQ(add(m), std::nullopt);
    m->setStringValue(QStringLiteral("second"));
    // The same model added again has the same id. The add fails with MessageExists and carries the
    // stored model, and the stored text stays "first" even though the model now says "second".
    const OptionalError error = add(m);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, QString::fromLatin1(MessageCoordinatorErrorDomain));
    EXPECT_EQ(error->code, MessagesCoordinatorErrorMessageExists);
    EXPECT_EQ(error->userInfo.value(QString::fromLatin1(MessagesCoordinatorExistingMessageErrorUserInfoKey))
                  .value<MessageModelPtr>(),
              m);
    EXPECT_EQ(textsOf(std::get<0>(page(key, 10, 0))), QStringList{QStringLiteral("first")});

    // Several at once: the new ones are stored, the stored one is named.
    auto fresh = newMessage(key, 200, QStringLiteral("third"));
    // m is added again together with a new message: the new one is stored and only m is listed as
    // existing, which leaves two rows.
    auto [several] = await_handler<OptionalError>([&](auto done) { messages->addMessages({m, fresh}, done); });
    ASSERT_TRUE(several);
    EXPECT_EQ(several->userInfo.value(QString::fromLatin1(MessagesCoordinatorExistingMessagesErrorUserInfoKey))
                  .value<Messages>(),
              Messages{m});
    EXPECT_EQ(messageRows(), 2);
}

TEST_F(MessagesCoordinatorTest, AReceivedMessageIsAnsweredAfterItsCommitAndARepeatIsStoredOnce)
{
    const QString key = fresh_public_key();
    // Only a contact's messages are stored.
    ASSERT_EQ(store->performAndWait([&](StoreTransaction& transaction) {
        Contact sender;
        sender.publicKey = key;
        transaction.insertContact(sender);
    }),
              std::nullopt);
    struct Answer {
        QString id;
        bool stored;
        qint64 rowsOfItsIdThen;
    };
    std::mutex mutex;
    std::vector<Answer> answers;
    int handled = 0;
    std::vector<OptionalError> errors;
    // Each received message gets two handlers: the first, on the store thread, is told whether the
    // message was stored; the second gets the operation's error and counts answers.
    auto receive = [&](const MessageModelPtr& m) {
        const QString id = m->id();
        messages->addReceivedMessage(
            m,
            [&, id](bool stored) {
                // On the store thread, right after the commit: the row is in the file now.
                const QByteArray sql = "SELECT count(*) FROM Message WHERE id = '" + id.toUtf8() + "'";
                // Read through a separate connection at the moment of the answer, so a count of 1
                // proves that the commit came before the answer.
                const qint64 rows = rawInteger(sql.constData()).value_or(-1);
                std::lock_guard<std::mutex> guard(mutex);
                answers.push_back({id, stored, rows});
            },
            [&](const OptionalError& error) {
                errors.push_back(error);
                ++handled;
            });
    };

    // A burst, one of them twice.
    Messages burst;
    for (int i = 0; i < 50; ++i) burst.append(newMessage(key, 100 + i, QStringLiteral("m%1").arg(i)));
    for (const auto& m : burst) receive(m);
    // burst[7] is received a second time, which gives 51 answers for 50 rows.
    receive(burst[7]);
    ASSERT_TRUE(spin_until([&] { return handled == 51; }));
    {
        std::lock_guard<std::mutex> guard(mutex);
        ASSERT_EQ(answers.size(), 51u);
        for (const auto& answer : answers) {
            // The repeat is also answered as stored, since its row exists.
            EXPECT_TRUE(answer.stored) << answer.id.toStdString();
            EXPECT_EQ(answer.rowsOfItsIdThen, 1) << "answered before its row was in the file: " << answer.id.toStdString();
        }
    }
    EXPECT_EQ(messageRows(), 50) << "the repeat is stored once";
    int repeats = 0;
    for (const auto& error : errors)
        if (error && error->code == MessagesCoordinatorErrorMessageExists) ++repeats;
    EXPECT_EQ(repeats, 1) << "the repeat's handler hears it was stored already";

    // The store refuses: the sender is told it was not kept, and nothing is written.
    rawExec("CREATE TRIGGER refuseInsert BEFORE INSERT ON Message BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    answers.clear();
    errors.clear();
    handled = 0;
    // The trigger aborts every insert, so this message is answered as not stored, leaves no row
    // and reports an error.
    receive(newMessage(key, 500, QStringLiteral("refused")));
    ASSERT_TRUE(spin_until([&] { return handled == 1; }));
    {
        std::lock_guard<std::mutex> guard(mutex);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].stored);
        EXPECT_EQ(answers[0].rowsOfItsIdThen, 0);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0]);
    EXPECT_EQ(messageRows(), 50);

    // A whisper never reaches the store and is kept at once.
    auto whisper = newMessage(key, 600, QStringLiteral("psst"));
    whisper->setTimeout(25);
    bool whisperKept = false;
    // The stored handler runs before addReceivedMessage returns, and no completion handler is
    // given.
    messages->addReceivedMessage(whisper, [&](bool stored) { whisperKept = stored; }, {});
    EXPECT_TRUE(whisperKept);
}

// Damage the write of a received batch meets sends the work to a new store, with the same
// messages: each is stored there and its sender hears so once, the first time round.
TEST_F(MessagesCoordinatorTest, ReceivedMessagesThatMeetDamageAreStoredInTheNewStoreAndAnsweredOnce)
{
    const QString key = fresh_public_key();
    ASSERT_EQ(store->performAndWait([&](StoreTransaction& transaction) {
        Contact sender;
        sender.publicKey = key;
        transaction.insertContact(sender);
    }),
              std::nullopt);
    // One message is written before the damage, so the file holds the table and its index.
    addAll({newMessage(key, 50, QStringLiteral("before"))});
    // The index of the messages' ids, which only the look-up before a write reads: the store
    // opens, and only the received messages meet the damage.
    store->saveToPersistentStore();
    // The root page of the index SQLite builds for the UNIQUE id column. Pages are numbered from
    // 1, so with a page size of 4096 and root page 3 the page starts at byte 8192.
    const qint64 indexPage = rawInteger("SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_Message_1'").value_or(0);
    const qint64 pageSize = rawInteger("PRAGMA page_size").value_or(0);
    ASSERT_GT(indexPage, 1);
    {
        QFile file(storePath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek((indexPage - 1) * pageSize));
        // The whole page is overwritten with one repeated byte, which ruins the index while the
        // rest of the file still opens.
        ASSERT_EQ(file.write(QByteArray(pageSize, '\xa5')), pageSize);
    }

    std::mutex mutex;
    std::vector<std::pair<QString, bool>> answers;
    int handled = 0;
    std::vector<OptionalError> errors;
    Messages burst;
    for (int i = 0; i < 3; ++i) burst.append(newMessage(key, 100 + i, QStringLiteral("after %1").arg(i)));
    for (const auto& m : burst)
        messages->addReceivedMessage(
            m,
            [&, id = m->id()](bool stored) {
                std::lock_guard<std::mutex> guard(mutex);
                answers.emplace_back(id, stored);
            },
            [&](const OptionalError& error) {
                errors.push_back(error);
                ++handled;
            });
    // Allows up to 30 seconds, to cover the move to a new store.
    ASSERT_TRUE(spin_until([&] { return handled == 3; }, std::chrono::seconds(30))) << handled << " of 3 answered";
    for (const auto& error : errors) EXPECT_EQ(error, std::nullopt);
    {
        std::lock_guard<std::mutex> guard(mutex);
        ASSERT_EQ(answers.size(), 3u);
        for (const auto& [id, stored] : answers) EXPECT_TRUE(stored) << id.toStdString();
    }
    EXPECT_EQ(QDir(folder()).entryList({QLatin1String(kStoreFileName) + QStringLiteral(".*")}, QDir::Files).size(), 1)
        << "the damaged store is not kept aside";
    // Only the three new messages are listed, newest first; the one written before the damage is
    // not among them.
    EXPECT_EQ(textsOf(std::get<0>(page(key, 10, 0))),
              (QStringList{QStringLiteral("after 2"), QStringLiteral("after 1"), QStringLiteral("after 0")}));
}

TEST_F(MessagesCoordinatorTest, UpdatesWriteStoredRowsOnlyAndRemovalsDeleteThem)
{
    const QString key = fresh_public_key();
    auto stored = newMessage(key, 100, QStringLiteral("a"), true, MessageModel::StatusSending);
    auto never = newMessage(key, 200, QStringLiteral("b"));
    ASSERT_EQ(add(stored), std::nullopt);
    // The status changes only in memory, and the update writes it.
    stored->setStatus(MessageModel::StatusSent);
    auto [updated] = await_handler<OptionalError>([&](auto done) { messages->updateMessages({stored, never}, done); });
    EXPECT_EQ(updated, std::nullopt);
    EXPECT_EQ(messageRows(), 1) << "an update never inserts";
    EXPECT_EQ(rawInteger("SELECT status FROM Message"), MessageModel::StatusSent);

    // Removing a stored and a never-stored message succeeds and deletes the one row.
    auto [removed] = await_handler<OptionalError>([&](auto done) { messages->removeMessages({stored, never}, done); });
    EXPECT_EQ(removed, std::nullopt);
    EXPECT_EQ(messageRows(), 0);
}

TEST_F(MessagesCoordinatorTest, PagesAndRangesComeNewestFirst)
{
    const QString key = fresh_public_key();
    Messages all;
    // Message i is at 1000 + 60i seconds, one minute apart. The message of another conversation
    // sits among them in time and must not appear.
    for (int i = 0; i < 25; ++i) all.append(newMessage(key, 1000 + i * 60, QStringLiteral("m%1").arg(i)));
    addAll(all);
    addAll({newMessage(fresh_public_key(), 1500, QStringLiteral("other"))});

    // Limit 10 at offset 1 skips m24, the newest, so the page runs from m23 to m14.
    auto [first, error] = page(key, 10, 1);
    EXPECT_EQ(error, std::nullopt);
    ASSERT_EQ(first.size(), 10);
    EXPECT_EQ(first.first()->stringValue(), QStringLiteral("m23"));
    EXPECT_EQ(first.last()->stringValue(), QStringLiteral("m14"));
    EXPECT_EQ(first.first(), all[23]) << "the live model of the id";

    // Both bounds inclusive: from 10:00 (m10) back to 09:00 (m5 ... ) in minutes.
    auto [range, rangeError] = await_handler<Messages, OptionalError>(
        [&](auto done) { messages->fetchMessagesForConversationKey(key, at(1000 + 10 * 60), at(1000 + 5 * 60), done); });
    EXPECT_EQ(rangeError, std::nullopt);
    EXPECT_EQ(textsOf(range), (QStringList{QStringLiteral("m10"), QStringLiteral("m9"), QStringLiteral("m8"),
                                           QStringLiteral("m7"), QStringLiteral("m6"), QStringLiteral("m5")}));
    auto [reversed, reversedError] = await_handler<Messages, OptionalError>(
        [&](auto done) { messages->fetchMessagesForConversationKey(key, at(1000), at(1000 + 600), done); });
    EXPECT_TRUE(reversed.isEmpty());
}

TEST_F(MessagesCoordinatorTest, SearchFoldsCaseAndAccentsAndKeepsTheNewestHitOfEachConversation)
{
    // The first letter of each key is fixed, so conversations come out in the same order every
    // run; here b's hit comes before a's even though it is older.
    const QString a = QStringLiteral("a") + fresh_public_key().mid(1);
    const QString b = QStringLiteral("b") + fresh_public_key().mid(1);
    // In conversation a the newest hit is at 300. In b the "café" at 400 is a call, so b's newest
    // text hit is "cafés" at 100.
    addAll({newMessage(a, 100, QStringLiteral("un café noir")), newMessage(a, 300, QStringLiteral("CAFE au lait")),
            newMessage(a, 200, QStringLiteral("Café crème")), newMessage(b, 100, QStringLiteral("cafés")),
            newMessage(b, 400, QStringLiteral("café"), true, MessageModel::StatusSent, MessageModel::TypeCall),
            newMessage(b, 500, QStringLiteral("tea")), newMessage(b, 50, QStringLiteral("say \"hi\" twice"))});

    struct Case {
        QString searchText;
        QStringList found;
    };
    for (const Case& c : {Case{QStringLiteral("CAFÉ"), {QStringLiteral("cafés"), QStringLiteral("CAFE au lait")}},
                          Case{QStringLiteral("cafe"), {QStringLiteral("cafés"), QStringLiteral("CAFE au lait")}},
                          Case{QStringLiteral("crème"), {QStringLiteral("Café crème")}},
                          // Pattern characters are plain text.
                          Case{QStringLiteral("%"), {}}, Case{QStringLiteral("_"), {}},
                          Case{QStringLiteral("' OR 1=1 --"), {}}, Case{QString(), {}},
                          // Shorter than the index's trigrams, and the index's own quote.
                          Case{QStringLiteral("ÈM"), {QStringLiteral("Café crème")}},
                          Case{QStringLiteral("\"HI\""), {QStringLiteral("say \"hi\" twice")}},
                          Case{QStringLiteral("\" OR \""), {}}}) {
        // Every case must succeed with no error, including the ones that find nothing.
        auto [found, error] = search(c.searchText);
        EXPECT_EQ(error, std::nullopt);
        EXPECT_EQ(textsOf(found), c.found) << c.searchText.toStdString();
    }
}

TEST_F(MessagesCoordinatorTest, ASearchWithThousandsOfHitsStillKeepsTheNewestTextHitOfEachConversation)
{
    const QString a = QStringLiteral("a") + fresh_public_key().mid(1);
    const QString b = QStringLiteral("b") + fresh_public_key().mid(1);
    const QString c = QStringLiteral("c") + fresh_public_key().mid(1);
    const QString d = QStringLiteral("d") + fresh_public_key().mid(1);
    // Newer than every hit: a text without the word, a call event with it, no hit at all,
    // and a dozen texts without it.
    Messages newer{newMessage(a, 5000, QStringLiteral("tea")),
                   newMessage(b, 5000, QStringLiteral("Coffee call"), true, MessageModel::StatusSent, MessageModel::TypeCall),
                   newMessage(c, 5000, QStringLiteral("tea"))};
    for (int i = 0; i < 12; ++i) newer.append(newMessage(d, 5000 + i, QStringLiteral("tea")));
    addAll(newer);
    // Inserts rows straight into the table, bypassing the coordinator, so foldedData is given in
    // lowercase by hand. %1 is a letter used in the ids and texts, %2 is the quoted conversation
    // key and %3 is the count. Timestamps grow with i, so each conversation's last row is its
    // newest hit.
    const QString rows = QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %3) "
        "INSERT INTO Message (id, data, foldedData, conversationKey, type, timestamp) "
        "SELECT '%1' || i, 'Coffee %1 ' || i, 'coffee %1 ' || i, %2, 0, i * 1000 FROM n;");
    const auto quoted = [](const QString& key) { return QLatin1Char('\'') + key + QLatin1Char('\''); };
    // arg with two strings fills %1 and %2 in one pass, then arg with the number fills %3. This
    // gives 1500 rows each for a and b, 20 for d, and 2 with no conversation key.
    rawExec((rows.arg(QStringLiteral("a"), quoted(a)).arg(1500) + rows.arg(QStringLiteral("b"), quoted(b)).arg(1500) +
             rows.arg(QStringLiteral("d"), quoted(d)).arg(20) + rows.arg(QStringLiteral("x"), QStringLiteral("NULL")).arg(2))
                .toUtf8()
                .constData());

    auto [found, error] = search(QStringLiteral("COFFEE"));
    EXPECT_EQ(error, std::nullopt);
    // One newest text hit per conversation: d's 20th, the 1500th of b and of a, and one of the
    // keyless rows. b's newer call containing the word and c, which has no hit, give nothing.
    EXPECT_EQ(textsOf(found), (QStringList{QStringLiteral("Coffee d 20"), QStringLiteral("Coffee b 1500"),
                                           QStringLiteral("Coffee a 1500"), QStringLiteral("Coffee x 2")}));
}

TEST_F(MessagesCoordinatorTest, SearchFollowsChangedAndRemovedTexts)
{
    const QString key = fresh_public_key();
    auto m = newMessage(key, 100, QStringLiteral("before"));
    addAll({m});
    m->setStringValue(QStringLiteral("after"));
    // The update must also rewrite the folded text; otherwise the old word would still be found.
    ASSERT_EQ(std::get<0>(await_handler<OptionalError>([&](auto done) { messages->updateMessage(m, done); })),
              std::nullopt);
    EXPECT_TRUE(std::get<0>(search(QStringLiteral("before"))).isEmpty());
    EXPECT_EQ(std::get<0>(search(QStringLiteral("after"))), Messages{m});
    ASSERT_EQ(std::get<0>(await_handler<OptionalError>([&](auto done) { messages->removeMessage(m, done); })),
              std::nullopt);
    // Removal must take the message out of the search as well.
    EXPECT_TRUE(std::get<0>(search(QStringLiteral("after"))).isEmpty());
}

TEST_F(MessagesCoordinatorTest, ConversationsComeWithTheirCountsAndNewestMessage)
{
    const QString five = fresh_public_key();
    const QString three = fresh_public_key();
    // Conversation five has three unread messages and conversation three has none; their newest
    // messages are at 5 and 3.
    addAll({newMessage(five, 1, QStringLiteral("1"), true), newMessage(five, 2, QStringLiteral("2"), true),
            newMessage(five, 3, QStringLiteral("3"), false), newMessage(five, 4, QStringLiteral("4"), false),
            newMessage(five, 5, QStringLiteral("5"), false), newMessage(three, 1, QStringLiteral("x"), true),
            newMessage(three, 2, QStringLiteral("y"), true), newMessage(three, 3, QStringLiteral("z"), true)});
    auto [conversations, error] = await_handler<QList<ConversationModelPtr>, OptionalError>(
        [&](auto done) { messages->fetchConversations(done); });
    EXPECT_EQ(error, std::nullopt);
    ASSERT_EQ(conversations.size(), 2);
    for (const auto& conversation : conversations) {
        if (conversation->conversationKey() == five) {
            EXPECT_EQ(conversation->messagesCount(), 5);
            EXPECT_EQ(conversation->unreadMessagesCount(), 3);
            EXPECT_EQ(conversation->latestMessageString(), QStringLiteral("5"));
        } else {
            EXPECT_EQ(conversation->conversationKey(), three);
            EXPECT_EQ(conversation->messagesCount(), 3);
            EXPECT_EQ(conversation->unreadMessagesCount(), 0);
            EXPECT_EQ(conversation->latestMessageString(), QStringLiteral("z"));
        }
        // Each conversation carries one message model, with its counts alongside.
        EXPECT_EQ(conversation->messages().size(), 1);
        conversation->forget();
    }
}

TEST_F(MessagesCoordinatorTest, StartUpFailsSendingMessagesAndReKeyingMovesAConversation)
{
    const QString oldKey = fresh_public_key();
    const QString newKey = fresh_public_key();
    auto mine = newMessage(oldKey, 1, QStringLiteral("mine"), true, MessageModel::StatusSending);
    // Made outgoing: from "me" to the old key, still sending.
    mine->setFromKey(QStringLiteral("me"));
    mine->setToKey(oldKey);
    auto theirs = newMessage(oldKey, 2, QStringLiteral("theirs"));
    addAll({mine, theirs});

    // Every message still sending is marked failed.
    auto [failed] = await_handler<OptionalError>([&](auto done) { messages->setAllSendingMessagesToFailed(done); });
    EXPECT_EQ(failed, std::nullopt);
    EXPECT_EQ(rawInteger("SELECT count(*) FROM Message WHERE status = 0"), 0);

    // Moving from the old key to the new one rewrites the conversation key and whichever of toKey
    // or fromKey held the old key; "me" stays.
    auto [moved] = await_handler<OptionalError>([&](auto done) { messages->updateMessagesForKey(oldKey, newKey, done); });
    EXPECT_EQ(moved, std::nullopt);
    auto [rows, error] = page(newKey, 10, 0);
    // Newest first, so rows[0] is theirs at 2 and rows[1] is mine at 1.
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1]->toKey(), newKey);
    EXPECT_EQ(rows[1]->fromKey(), QStringLiteral("me"));
    EXPECT_EQ(rows[1]->status(), MessageModel::StatusFailed);
    EXPECT_EQ(rows[0]->fromKey(), newKey);
    EXPECT_EQ(rows[0]->toKey(), QStringLiteral("me"));
    // On the file already, for any other reader.
    EXPECT_EQ(rawInteger("SELECT count(*) FROM Message WHERE conversationKey = 'x'"), 0);
    EXPECT_EQ(std::get<0>(page(oldKey, 10, 0)).size(), 0);
}

TEST_F(MessagesCoordinatorTest, RemovingAConversationTakesEveryStoredMessageOfItsKey)
{
    const QString key = fresh_public_key();
    const QString other = fresh_public_key();
    Messages list;
    // Every third message is read: i = 0, 3, …, 27 gives ten read and twenty unread.
    for (int i = 0; i < 30; ++i) list.append(newMessage(key, i, QStringLiteral("m"), i % 3 == 0));
    list.append(newMessage(other, 1));
    addAll(list);
    // Answers the number removed and how many of them were unread; the other conversation's
    // message stays.
    auto [removed, unread, error] = await_handler<std::int64_t, std::int64_t, OptionalError>(
        [&](auto done) { messages->removeAllMessagesForConversationKey(key, done); });
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(removed, 30);
    EXPECT_EQ(unread, 20);
    EXPECT_EQ(messageRows(), 1);
}

// Every statement failure and every failed commit is the operation's error, and nothing of
// the operation is written.
TEST_F(MessagesCoordinatorTest, FailedLookupsAndCommitsAreReported)
{
    const QString key = fresh_public_key();
    auto kept = newMessage(key, 1, QStringLiteral("kept"), false, MessageModel::StatusSending);
    ASSERT_EQ(add(kept), std::nullopt);
    // The triggers abort every delete and update, so each operation that follows fails.
    rawExec("CREATE TRIGGER refuseDelete BEFORE DELETE ON Message BEGIN SELECT RAISE(ABORT, 'refused'); END;"
            "CREATE TRIGGER refuseUpdate BEFORE UPDATE ON Message BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    auto [all] = await_handler<OptionalError>([&](auto done) { messages->removeAllMessages(done); });
    EXPECT_TRUE(all) << "a failed delete-all is a failure";
    auto [some] = await_handler<OptionalError>([&](auto done) { messages->removeMessages({kept}, done); });
    EXPECT_TRUE(some);
    auto [sending] = await_handler<OptionalError>([&](auto done) { messages->setAllSendingMessagesToFailed(done); });
    EXPECT_TRUE(sending);
    auto [conversation, unread, error] = await_handler<std::int64_t, std::int64_t, OptionalError>(
        [&](auto done) { messages->removeAllMessagesForConversationKey(key, done); });
    EXPECT_TRUE(error);
    // After four failed operations the one row is still there and still sending.
    EXPECT_EQ(messageRows(), 1);
    EXPECT_EQ(rawInteger("SELECT status FROM Message"), MessageModel::StatusSending);

    // The lookup of an add fails: nothing is stored and the add is not a success.
    rawExec("ALTER TABLE Message RENAME TO Elsewhere");
    EXPECT_TRUE(add(newMessage(key, 2)));
    // With the table renamed, the add fails, and the renamed table still holds only its one row.
    EXPECT_EQ(rawInteger("SELECT count(*) FROM Elsewhere"), 1);
}

TEST_F(MessagesCoordinatorTest, AnOlderStoreGetsTheFoldedTextOfItsMessages)
{
    // A store of the first schema with one message, as the previous release wrote it.
    rawExec("CREATE TABLE Contact (rowid INTEGER PRIMARY KEY, googlePhotoLinkETag TEXT, googleIdentifier TEXT,"
            " nickname TEXT, publicKey TEXT, identity TEXT, isBlocked INTEGER NOT NULL DEFAULT 0,"
            " hasPendingInvitation INTEGER NOT NULL DEFAULT 0, wasSentInvitation INTEGER NOT NULL DEFAULT 0,"
            " didSummonMe INTEGER NOT NULL DEFAULT 0, summonedIdentity TEXT, isConnected INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE Message (rowid INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, data TEXT, imageSpec TEXT,"
            " imageWidth REAL NOT NULL DEFAULT 0, imageHeight REAL NOT NULL DEFAULT 0, toKey TEXT, fromKey TEXT,"
            " conversationKey TEXT, hasBeenRead INTEGER NOT NULL DEFAULT 0, status INTEGER NOT NULL DEFAULT 0,"
            " type INTEGER NOT NULL DEFAULT 0, timestamp INTEGER);"
            "INSERT INTO Message (id, data, conversationKey, timestamp) VALUES ('OLD', 'Crème Brûlée', 'k', 5);"
            "PRAGMA user_version = 1;");
    // "BRULEE" matches "Crème Brûlée" only after folding, so finding the row shows that the
    // upgrade filled the folded text of rows written before that column existed.
    auto [found, error] = search(QStringLiteral("BRULEE"));
    EXPECT_EQ(error, std::nullopt);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0]->id(), QStringLiteral("OLD"));
    EXPECT_EQ(rawInteger("PRAGMA user_version"), CoreDataManager::schemaVersion());
}
