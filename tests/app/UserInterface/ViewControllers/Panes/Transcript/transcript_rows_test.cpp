/*
 * Tests how ConversationMessagesObjectValueAdapter turns a conversation's messages into rows. It
 * checks one date row before the first message of each Berlin calendar day, sorted insertion,
 * duplicates kept to one row, and date rows moved or dropped on removal. It also checks that
 * delegate calls reach the main thread in order and which cell kind each message gets. Every test
 * builds a TranscriptEnvironment, a fresh peer key and its conversation, and pins the datestamp
 * clock to a fixed Berlin time in SetUp. readyAdapter stores the messages before it makes the
 * adapter, so they arrive in the adapter's single index pass.
 */
#include "transcript_fixture.h"

#include "Foundation/notification_names.h"
#include "Foundation/language_manager.h"

#include <gtest/gtest.h>

using namespace tavlo::test;

namespace {

// A zone with daylight saving time, so day boundaries around the spring change are exercised.
const QTimeZone kBerlin(QByteArrayLiteral("Europe/Berlin"));

QDateTime berlin(int year, int month, int day, int hour, int minute = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), kBerlin);
}

std::string lines(const QStringList& list) { return list.join(QLatin1Char('\n')).toStdString(); }

class TranscriptRowsTest : public ::testing::Test {
protected:
    // The environment's destructor clears this pinned clock again when the test object goes away.
    void SetUp() override { DatestampUtil::setClockForTesting([] { return berlin(2026, 3, 30, 0, 30); }, kBerlin); }

    // Declared first, so it is built before the conversation and destroyed after it and the
    // delegate.
    TranscriptEnvironment environment;
    QString peer = fresh_public_key();
    ConversationModelPtr conversation = ConversationModel::modelWithConversationKey(peer);
    RecordingAdapterDelegate delegate;

    ConversationMessagesObjectValueAdapterPtr readyAdapter(const QList<MessageModelPtr>& stored)
    {
        // Storing comes first, so the messages are in the first and only index the adapter
        // reports.
        conversation->addStoredMessages(stored);
        auto adapter = ConversationMessagesObjectValueAdapter::adapterWithConversation(conversation, &delegate);
        EXPECT_TRUE(spin_until([&] { return delegate.indexed == 1; }));
        return adapter;
    }

    // Each row as "date <day text>" or "message <text>", in order, one line each.
    static std::string describe(const ConversationMessagesObjectValues& rows)
    {
        QStringList lines;
        for (const auto& row : rows) {
            if (row->isDateRow())
                lines << QStringLiteral("date ") + DatestampUtil::datestampStringForDate(row->timestamp());
            else
                lines << QStringLiteral("message ") + row->message()->stringValue().value_or(QString());
        }
        return lines.join(QLatin1Char('\n')).toStdString();
    }
};

TEST_F(TranscriptRowsTest, DateTextsUseTheCalendarYearAndTheCalendarDayBefore)
{
    // Today and Yesterday map to themselves, so the expected texts do not depend on the string
    // table that happens to be loaded; the table is reset at the end.
    LanguageManager::setStringTable(LanguageManager::StringTable{{QStringLiteral("Today"), QStringLiteral("Today")},
                                                                 {QStringLiteral("Yesterday"), QStringLiteral("Yesterday")}});
    struct Case {
        QDateTime time;
        QString dayPart;
    };
    // Now is 00:30 on the Monday after the spring change: the Sunday had 23 hours, so
    // "now minus 86400 seconds" falls on Saturday.
    const std::vector<Case> cases{
        {berlin(2026, 3, 30, 0, 10), QStringLiteral("Today")},
        {berlin(2026, 3, 29, 10), QStringLiteral("Yesterday")},
        {berlin(2026, 3, 29, 0, 5), QStringLiteral("Yesterday")},
        {berlin(2026, 3, 28, 23, 50), QStringLiteral("March 28, 2026")},
        // ISO week 1 of 2025 and of 2026 begin in December.
        {berlin(2024, 12, 30, 9), QStringLiteral("December 30, 2024")},
        {berlin(2025, 12, 31, 23, 59), QStringLiteral("December 31, 2025")},
        {berlin(2026, 1, 1, 0, 1), QStringLiteral("January 01, 2026")},
    };
    for (const auto& c : cases) {
        // Only the day text before the first space is checked; what follows it is not.
        const QString text = DatestampUtil::datestampWithTimestampStringForDate(c.time);
        EXPECT_TRUE(text.startsWith(c.dayPart + QLatin1Char(' '))) << c.time.toString(Qt::ISODate).toStdString() << " -> "
                                                                   << text.toStdString();
    }
    LanguageManager::setStringTable(std::nullopt);
}

TEST_F(TranscriptRowsTest, EachCalendarDayGetsOneDateRowBeforeItsFirstMessageAcrossNewYear)
{
    // Given out of order, the rows come back sorted by time.
    auto adapter = readyAdapter({
        transcript_message(peer, berlin(2026, 1, 1, 0, 5), QStringLiteral("c")),
        transcript_message(peer, berlin(2025, 12, 31, 23, 55), QStringLiteral("b")),
        transcript_message(peer, berlin(2024, 12, 30, 9), QStringLiteral("a")),
        transcript_message(peer, berlin(2026, 1, 1, 8), QStringLiteral("d")),
    });
    EXPECT_EQ(describe(adapter->objectValues()),
              lines(QStringList{QStringLiteral("date December 30, 2024"), QStringLiteral("message a"),
                           QStringLiteral("date December 31, 2025"), QStringLiteral("message b"),
                           QStringLiteral("date January 01, 2026"), QStringLiteral("message c"),
                           QStringLiteral("message d")}));
    const auto rows = adapter->objectValues();
    // rows[4] is the date row of the last day and rows[5] is message c at 00:05. d at 08:00 on the
    // same day adds no second date row.
    EXPECT_EQ(rows[4]->timestamp(), rows[5]->timestamp()) << "a date row carries its day's earliest time";
}

TEST_F(TranscriptRowsTest, RemovingTheFirstMessageOfADayMovesItsDateRowAndTheLastRemovesIt)
{
    const auto first = transcript_message(peer, berlin(2026, 2, 3, 9), QStringLiteral("first"));
    const auto second = transcript_message(peer, berlin(2026, 2, 3, 11), QStringLiteral("second"));
    const auto other = transcript_message(peer, berlin(2026, 2, 4, 9), QStringLiteral("other day"));
    auto adapter = readyAdapter({first, second, other});

    conversation->removeMessages({first});
    // Removal is reported asynchronously, so the test waits for the removed callback before
    // reading the rows.
    ASSERT_TRUE(spin_until([&] { return delegate.removed == 1; }));
    auto rows = adapter->objectValues();
    EXPECT_EQ(describe(rows), lines(QStringList{QStringLiteral("date February 03, 2026"), QStringLiteral("message second"),
                                           QStringLiteral("date February 04, 2026"), QStringLiteral("message other day")}));
    // The day keeps its date row, which now carries the time of its new first message.
    EXPECT_EQ(rows[0]->timestamp(), second->timestamp());

    conversation->removeMessages({second});
    ASSERT_TRUE(spin_until([&] { return delegate.removed == 2; }));
    // With no message left on that day, its date row is gone.
    EXPECT_EQ(describe(adapter->objectValues()),
              lines(QStringList{QStringLiteral("date February 04, 2026"), QStringLiteral("message other day")}));
}

TEST_F(TranscriptRowsTest, NewMessagesAreSortedInAndADuplicateKeepsOneRow)
{
    const auto early = transcript_message(peer, berlin(2026, 2, 3, 9), QStringLiteral("early"));
    auto adapter = readyAdapter({early});
    const auto older = transcript_message(peer, berlin(2026, 2, 3, 8), QStringLiteral("older"));
    conversation->addNewReceivedMessages({older});
    ASSERT_TRUE(spin_until([&] { return delegate.received == 1; }));
    auto rows = adapter->objectValues();
    EXPECT_EQ(describe(rows), lines(QStringList{QStringLiteral("date February 03, 2026"), QStringLiteral("message older"),
                                           QStringLiteral("message early")}));
    // The message arrives an hour before early, on the same day, so it is sorted in ahead of early
    // and takes over the day's date row time.
    EXPECT_EQ(rows[0]->timestamp(), older->timestamp()) << "the day's date row moves to the earlier message";

    // The same message announced again keeps its one row.
    NotificationCenter::defaultCenter().post(
        QString::fromLatin1(kDidReceiveNewMessagesForConversation), QVariant::fromValue(conversation),
        {{QString::fromLatin1(ConversationModelNotificationMessagesKey), QVariant::fromValue(QList<MessageModelPtr>{older})}});
    // The delegate hears the repeated announcement, but the rows stay at one date row plus two
    // messages.
    ASSERT_TRUE(spin_until([&] { return delegate.received == 2; }));
    EXPECT_EQ(adapter->objectValues().size(), 3u);
    // Asking again for the same conversation returns the adapter that already exists.
    EXPECT_EQ(ConversationMessagesObjectValueAdapter::adapterWithConversation(conversation, &delegate), adapter);
}

// What the delegate heard, in order, one line per call: the kind and the messages it carried.
struct LoggingAdapterDelegate : RecordingAdapterDelegate {
    QStringList log;
    static QString texts(const ConversationMessagesObjectValues& rows)
    {
        QStringList list;
        for (const auto& row : rows)
            if (!row->isDateRow()) list << row->message()->stringValue().value_or(QString());
        return list.join(QLatin1Char(','));
    }
    void adapterDidReceiveNewMessagesAsObjectValues(ConversationMessagesObjectValueAdapter& adapter,
                                                    const ConversationMessagesObjectValues& rows) override
    {
        // The base counters keep counting, so tests can wait on them while the log records the
        // order.
        RecordingAdapterDelegate::adapterDidReceiveNewMessagesAsObjectValues(adapter, rows);
        log << QStringLiteral("received ") + texts(rows);
    }
    void adapterDidSendNewMessagesAsObjectValues(ConversationMessagesObjectValueAdapter& adapter,
                                                 const ConversationMessagesObjectValues& rows) override
    {
        RecordingAdapterDelegate::adapterDidSendNewMessagesAsObjectValues(adapter, rows);
        log << QStringLiteral("sent ") + texts(rows);
    }
    void adapterDidRemoveMessages(ConversationMessagesObjectValueAdapter& adapter) override
    {
        RecordingAdapterDelegate::adapterDidRemoveMessages(adapter);
        log << QStringLiteral("removed");
    }
};

// The adapter's queue goes on with its work while the main thread is held (as when it waits
// for Qt's pool to scale an avatar); the main thread then hears every change, in the order
// made, the rows of changes of one kind that queued up together in one call.
TEST_F(TranscriptRowsTest, TheQueueWorksOnWhileTheMainThreadIsHeldAndTellsItInOrder)
{
    LoggingAdapterDelegate logging;
    conversation->addStoredMessages({transcript_message(peer, berlin(2026, 2, 3, 8), QStringLiteral("stored"))});
    auto adapter = ConversationMessagesObjectValueAdapter::adapterWithConversation(conversation, &logging);
    ASSERT_TRUE(spin_until([&] { return logging.indexed == 1; }));

    const auto a = transcript_message(peer, berlin(2026, 2, 3, 9), QStringLiteral("a"));
    const auto b = transcript_message(peer, berlin(2026, 2, 3, 10), QStringLiteral("b"));
    const auto c = transcript_message(peer, berlin(2026, 2, 3, 11), QStringLiteral("c"));
    const auto mine = transcript_message(peer, berlin(2026, 2, 3, 12), QStringLiteral("mine"), true);
    // b is announced before the earlier a, and is then removed before the main thread gets to run.
    conversation->addNewReceivedMessages({b});
    conversation->addNewReceivedMessages({a});
    conversation->removeMessages({b});
    conversation->addNewReceivedMessages({c});
    conversation->addNewSentMessages({mine});
    // The condition polls the adapter without serving events, so it holds only if the queue
    // finishes all five changes without help from the main thread.
    const bool done = main_blocked_until([&] {
        return adapter->indexOfObjectValueWithMessage(mine) != ConversationMessagesObjectValueAdapter::NotFound;
    });
    ASSERT_TRUE(done) << "the queue waits for the main thread: rows "
                      << LoggingAdapterDelegate::texts(adapter->objectValues()).toStdString();
    EXPECT_EQ(LoggingAdapterDelegate::texts(adapter->objectValues()), QStringLiteral("stored,a,c,mine"));
    // Nothing reaches the delegate while the main thread is blocked.
    EXPECT_TRUE(logging.log.isEmpty()) << "the delegate is told on the main thread only";

    ASSERT_TRUE(spin_until([&] { return logging.sent == 1; })) << lines(logging.log);
    // Once events run, both receives come in one call with the rows in time order, a then b, even
    // though b was removed in the meantime. The removal, c and the sent message then follow as
    // separate calls.
    EXPECT_EQ(lines(logging.log), lines(QStringList{QStringLiteral("received a,b"), QStringLiteral("removed"),
                                                    QStringLiteral("received c"), QStringLiteral("sent mine")}));
}

TEST_F(TranscriptRowsTest, CellKindsFollowTypeStatusTimeoutAndPicture)
{
    struct Case {
        const char* name;
        std::int64_t type;
        std::int64_t status;
        std::int64_t timeout;
        std::int64_t viewed;
        bool picture;
        bool sent;
        std::int64_t kind;
    };
    // Each case sets the type, status, timeout, viewed flag, whether there is a picture and the
    // direction, with the expected cell kind last. -1 marks combinations that have no kind.
    const std::vector<Case> cases{
        {"received text", 0, 3, 0, 0, false, false, 0},
        {"sending text", 0, 0, 0, 0, false, true, 1},
        {"sent text", 0, 1, 0, 0, false, true, 1},
        {"failed text", 0, 2, 0, 0, false, true, 2},
        {"failed whisper", 0, 2, 25, 0, false, true, 2},
        {"completed call", 1, 1, 0, 0, false, false, 3},
        {"missed call received", 1, 2, 0, 0, false, false, 4},
        {"missed call placed", 1, 2, 0, 0, false, true, 5},
        {"received picture", 0, 3, 0, 0, true, false, 7},
        {"unviewed whisper", 0, 3, 25, 0, false, false, 8},
        {"activated whisper", 0, 3, 25, 1, false, false, 0},
        {"sent whisper", 0, 1, 25, 0, false, true, 9},
        {"call still sending", 1, 0, 0, 0, false, true, -1},
        {"unknown status", 0, 7, 0, 0, false, false, -1},
        {"unknown type", 4, 3, 0, 0, false, false, -1},
    };
    for (const auto& c : cases) {
        auto message = transcript_message(peer, berlin(2026, 2, 3, 9), QStringLiteral("x"), c.sent, c.status);
        message->setType(c.type);
        message->setTimeout(c.timeout);
        message->setWhisperViewed(c.viewed);
        // Any image spec is enough to make the row a picture.
        if (c.picture) message->setImageSpec(QStringLiteral("id,key,100"));
        EXPECT_EQ(ConversationMessagesObjectValue::objectValueWithMessage(message)->cellViewType(), c.kind) << c.name;
    }
    EXPECT_EQ(ConversationMessagesObjectValue::objectValueAsDatestampWithDate(berlin(2026, 2, 3, 9))->cellViewType(), 6);
    // Building a row from type 0 alone is rejected with std::invalid_argument.
    EXPECT_THROW(ConversationMessagesObjectValue::objectValueWithType(0), std::invalid_argument);
}

TEST_F(TranscriptRowsTest, RowsAreFoundByMessageIdentifier)
{
    auto adapter = readyAdapter({transcript_message(peer, berlin(2026, 2, 3, 9), QStringLiteral("only"))});
    // A separately made message is not found, even with the same peer and time as the stored one.
    EXPECT_EQ(adapter->indexOfObjectValueWithMessage(transcript_message(peer, berlin(2026, 2, 3, 9), QStringLiteral("none"))),
              ConversationMessagesObjectValueAdapter::NotFound);
    // Index 1, because row 0 is the day's date row.
    EXPECT_EQ(adapter->indexOfObjectValueWithMessage(adapter->objectValues()[1]->message()), 1u);
}

}  // namespace
