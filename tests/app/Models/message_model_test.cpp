/*
 * Tests MessageModel's shared table of message objects keyed by an upper-case UUID, and how a
 * stored Message row is matched to a model in that table. Models are made with
 * MessageModel::model() or modelForEntity and checked with modelForID, so every test relies on
 * that table. The tests also cover three other behaviours: a row refreshes only its stored fields,
 * wasSentByUser compares the sender key with a replaceable local-key source, and the message does
 * not keep its whisper timer alive.
 */
#include "Foundation/dispatch_queue.h"
#include "Models/message.h"
#include "Models/message_model.h"

#include "app/support/model_keys.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using tavlo::test::fresh_public_key;

TEST(MessageModel, EachNewMessageHasItsOwnUpperCaseUuid)
{
    auto first = MessageModel::model();
    auto second = MessageModel::model();
    // The two comparisons below are pointer comparisons, so modelForID must return the very same
    // shared object that model() made.
    EXPECT_NE(first->id(), second->id());
    EXPECT_EQ(MessageModel::modelForID(first->id()), first);
    EXPECT_EQ(MessageModel::modelForID(second->id()), second);
    // Only upper-case hex digits in 8-4-4-4-12 groups match, so a lower-case UUID fails this
    // check.
    const QRegularExpression uuid(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    EXPECT_TRUE(uuid.match(first->id()).hasMatch()) << first->id().toStdString();

    // -1 marks a message with no message ID yet; setting 0 shows that 0 is a real ID and not the
    // same as unset.
    EXPECT_EQ(first->messageID(), -1);
    first->setMessageID(0);
    EXPECT_EQ(first->messageID(), 0);
    EXPECT_EQ(first->imageSize(), QSizeF(0, 0));
    EXPECT_EQ(first->stringValue(), std::nullopt);
}

TEST(MessageModel, ARowRefreshesStoredFieldsAndKeepsTheOthers)
{
    auto message = MessageModel::model();
    // Timeout, whisper state and message ID are not columns of the row, so they are set here to
    // check that modelForEntity leaves them alone.
    message->setTimeout(25);
    message->setWhisperViewed(3);
    message->setMessageID(7);

    Message row;
    row.id = message->id();
    row.data = QStringLiteral("hello");
    row.conversationKey = fresh_public_key();
    row.fromKey = row.conversationKey;
    row.toKey = fresh_public_key();
    row.hasBeenRead = true;
    row.status = MessageModel::StatusReceived;
    row.imageWidth = 320;
    row.imageHeight = 240;
    row.timestamp = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC);

    // The row's id is already in the table, so modelForEntity returns the existing model and
    // copies the row's stored fields into it.
    EXPECT_EQ(MessageModel::modelForEntity(row), message);
    EXPECT_EQ(message->stringValue(), QStringLiteral("hello"));
    EXPECT_EQ(message->imageSize(), QSizeF(320, 240));
    // StatusReceived reads back as the plain number 3.
    EXPECT_EQ(message->status(), 3);
    EXPECT_TRUE(message->hasBeenRead());
    EXPECT_EQ(message->timestamp(), row.timestamp);
    EXPECT_EQ(message->timeout(), 25);
    EXPECT_EQ(message->whisperViewed(), 3);
    EXPECT_EQ(message->messageID(), 7);

    Message back;
    // Copying the model back into a fresh row and comparing it with the original checks that every
    // stored field survives the trip unchanged.
    back.fillWithModel(message.get());
    EXPECT_EQ(back, row);

    // A row of a message not in the table makes it, with defaults for the unstored fields.
    Message unknown = row;
    // The id has the UUID shape but gets a fresh last group from a new key, so no earlier model
    // has it.
    unknown.id = QStringLiteral("00000000-0000-0000-0000-") + fresh_public_key().left(12).toUpper();
    unknown.imageWidth = 0;
    unknown.imageHeight = 0;
    auto made = MessageModel::modelForEntity(unknown);
    EXPECT_EQ(MessageModel::modelForID(unknown.id), made);
    // A model made from a row starts with the unstored defaults: message ID -1 and, because the
    // row gives 0 by 0, an empty image size.
    EXPECT_EQ(made->messageID(), -1);
    EXPECT_EQ(made->imageSize(), QSizeF(0, 0));
}

TEST(MessageModel, SentByUserIsWorkedOutOnceFromTheUsersKey)
{
    const QString user = fresh_public_key();
    // The source is called to get the local key. It returns an optional, so "not known yet" is
    // distinct from "known".
    MessageModel::setLocalUserPublicKeySource([user] { return std::optional<QString>(user); });
    auto mine = MessageModel::model();
    mine->setFromKey(user);
    auto theirs = MessageModel::model();
    theirs->setFromKey(fresh_public_key());
    // With no sender key set, the message never counts as the user's.
    auto keyless = MessageModel::model();

    EXPECT_TRUE(mine->wasSentByUser());
    EXPECT_FALSE(theirs->wasSentByUser());
    EXPECT_FALSE(keyless->wasSentByUser());
    // The answers given above are kept: swapping the sender keys afterwards leaves mine true and
    // theirs false.
    mine->setFromKey(fresh_public_key());
    theirs->setFromKey(user);
    EXPECT_TRUE(mine->wasSentByUser());
    EXPECT_FALSE(theirs->wasSentByUser());

    // Asked while the user's key is not known yet: no, but not for good.
    std::optional<QString> known;
    // The lambda captures known by reference, so the test can supply the key after the first
    // question.
    MessageModel::setLocalUserPublicKeySource([&known] { return known; });
    auto early = MessageModel::model();
    early->setFromKey(user);
    EXPECT_FALSE(early->wasSentByUser());
    // The earlier false came from a missing key and was not kept, so asking again calls the source
    // and now finds a match.
    known = user;
    EXPECT_TRUE(early->wasSentByUser());
    // The source is static, so it is cleared here; otherwise later tests would call a lambda that
    // holds a reference to a dead local.
    MessageModel::setLocalUserPublicKeySource({});
}

TEST(MessageModel, TheWhisperTimerIsNotKeptAliveByTheMessage)
{
    auto message = MessageModel::model();
    // A one-hour, non-repeating timer never fires while the test runs.
    auto timer = Timer::scheduledTimer(std::chrono::hours(1), false, [] {});
    ASSERT_TRUE(timer);
    message->setWhisperTimer(timer);
    EXPECT_EQ(message->whisperTimer(), timer);
    // This drops the test's only strong reference and destroys the timer, so whisperTimer then
    // returns nullptr.
    timer.reset();
    EXPECT_EQ(message->whisperTimer(), nullptr);
}
