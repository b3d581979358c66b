// The message store at the size of a long history: 100,000 messages in 200 conversations.
// Loading one conversation's page of 50 to the handler and searching the whole store, each
// beside a raw SQLite query of the same rows in the same run. Prints medians of repeated
// rounds.
//
// Usage: bench_conversation_store [rounds]
#include "raw_sqlite.h"
#include "Core/core_data_manager.h"
#include "Models/message.h"
#include "Core/message_search_text.h"
#include "Core/messages_coordinator.h"
#include "Core/store_transaction.h"
#include "Models/message_model.h"

#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// 100,000 messages dealt round-robin over 200 conversations gives each conversation 500, so the
// page at offset 400 reads rows 400 to 449 of 500, near the oldest end.
constexpr int kMessages = 100'000;
constexpr int kConversations = 200;
constexpr int kPage = 50;
// The generated text holds "été 4242" for ten messages, i = 4242, 14242, … 94242, and every one
// has i % 200 = 42, so all ten share one conversation.
const QString kSearchText = QStringLiteral("ÉTÉ 4242");
// Found in every message: the newest of each of the 200 conversations.
const QString kCommonText = QStringLiteral("Summer");

using clock_type = std::chrono::steady_clock;

// Milliseconds on the steady clock, kept fractional so sub-millisecond queries still register.
double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Takes the vector by value so sorting leaves the caller's samples alone; for an even count it
// returns the upper middle, e.g. 20 rounds give sorted index 10; no samples give 0.
double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Multiplies i + 1 by an odd 64-bit constant, wrapping modulo 2^64, so distinct i in range give
// distinct keys; the result is written as 64 zero-padded hex characters.
QString key_of(int i)
{
    return QStringLiteral("%1").arg(static_cast<qulonglong>(i + 1) * 0x9E3779B97F4A7C15ull, 64, 16, QLatin1Char('0'));
}

void fill(CoreDataManager& store)
{
    // Every insert runs inside one store transaction, so the 100,000 rows commit together; a
    // failure ends the program, since every later figure would be meaningless.
    const auto error = store.performAndWait([](StoreTransaction& t) {
        for (int i = 0; i < kMessages; ++i) {
            Message m;
            m.id = QStringLiteral("%1").arg(i, 36, 10, QLatin1Char('0'));
            // Conversation c gets i = c, c + 200, …; since timestamps grow with i, its newest
            // message is i = 99800 + c.
            m.conversationKey = key_of(i % kConversations);
            m.fromKey = m.conversationKey;
            m.toKey = key_of(-1);
            m.data = QStringLiteral("Message %1 of a long summer, été %2").arg(i).arg(i % 10'000);
            m.hasBeenRead = i % 5 != 0;
            m.status = 3;
            // Timestamps one second apart and rising with i make timestamp order match insertion
            // order, with no ties for the rowid tiebreak.
            m.timestamp = QDateTime::fromSecsSinceEpoch(1'600'000'000 + i, Qt::UTC);
            t.insertMessage(m);
        }
    });
    if (error) {
        std::fprintf(stderr, "filling the store failed\n");
        std::exit(1);
    }
}

// `start` is handed a completion callback; if it fires before returning, `done` is already set and
// exec is skipped, because a quit before exec would not stop a loop started afterwards. The time
// includes the event loop's delivery to the handler.
double to_handler(const std::function<void(std::function<void()>)>& start)
{
    QEventLoop loop;
    bool done = false;
    const auto begin = clock_type::now();
    start([&] {
        done = true;
        loop.quit();
    });
    if (!done) loop.exec();
    return ms_since(begin);
}

// Steps through the rows, reading every column as the store does.
double raw_query(const QString& path, const char* sql, const std::vector<QString>& texts,
                 const std::vector<qint64>& numbers, int* rows)
{
    // Opened once, read-only, on the first call and reused by every later call, so a different
    // `path` in later calls has no effect; opening happens before the clock starts.
    static sqlite3* db = nullptr;
    if (!db) sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    const auto begin = clock_type::now();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    // Placeholders are numbered texts first, then numbers: for the page query the key is ?1, kPage
    // ?2 and the offset ?3.
    int index = 1;
    std::vector<QByteArray> bytes;
    for (const auto& text : texts) {
        bytes.push_back(text.toUtf8());
        // SQLITE_TRANSIENT has SQLite copy the text when it is bound.
        sqlite3_bind_text(statement, index++, bytes.back().constData(), static_cast<int>(bytes.back().size()),
                          SQLITE_TRANSIENT);
    }
    for (const auto number : numbers) sqlite3_bind_int64(statement, index++, number);
    *rows = read_every_row(statement);
    // The time covers prepare, binding and stepping every row.
    return ms_since(begin);
}

// Adjacent string literals, so the column list splices into each query at compile time.
#define COLUMNS "id, data, imageSpec, imageWidth, imageHeight, toKey, fromKey, conversationKey, hasBeenRead, status, type, timestamp"

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Twenty rounds by default; a non-numeric or non-positive argument still gives one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    tavlo::test::temp_dir dir;
    const QString path = QString::fromStdString(dir.str()) + QLatin1Char('/') + QLatin1String(kStoreFileName);
    // Shared because the coordinator holds the same store the benchmark also queries directly.
    auto store = std::make_shared<CoreDataManager>(path);
    MessagesCoordinator coordinator(store);
    fill(*store);

    // Conversation 123, holding 500 messages.
    const QString key = key_of(123);
    std::vector<double> page, storePage, rawPage, deepPage, rawDeepPage, search[2], rawSearch[2], rawWalk[2];
    int paged = 0, rawPaged = 0, found[2] = {0, 0}, rawFound[2] = {0, 0}, rawWalked[2] = {0, 0};
    for (int round = 0; round < rounds; ++round) {
        for (const auto offset : {0, 400}) {
            QList<MessageModelPtr> messages;
            const double wall = to_handler([&](std::function<void()> done) {
                coordinator.fetchMessagesForConversationKey(
                    key, kPage, offset, [&, done](const QList<MessageModelPtr>& result, const OptionalError&) {
                        messages = result;
                        done();
                    });
            });
            (offset ? deepPage : page).push_back(wall);
            // Row counts are overwritten each round, so the printout shows the last round's.
            paged = static_cast<int>(messages.size());
            for (const auto& m : messages) m->forget();
            if (offset == 0) {
                // The same page through the store thread, waited for: what the hop back to the
                // main thread adds is the difference.
                const auto begin = clock_type::now();
                (void)store->performAndWait([&](StoreTransaction& t) { (void)t.fetchMessages(key, kPage, 0); });
                storePage.push_back(ms_since(begin));
            }
            (offset ? rawDeepPage : rawPage)
                .push_back(raw_query(path,
                                     "SELECT " COLUMNS " FROM Message WHERE conversationKey = ?1 "
                                     "ORDER BY timestamp DESC, rowid DESC LIMIT ?2 OFFSET ?3",
                                     {key}, {kPage, offset}, &rawPaged));
        }

        for (int which = 0; which < 2; ++which) {
            const QString& text = which ? kCommonText : kSearchText;
            QList<MessageModelPtr> matches;
            search[which].push_back(to_handler([&](std::function<void()> done) {
                coordinator.fetchMessagesWithSearchKey(
                    text, [&, done](const QList<MessageModelPtr>& result, const OptionalError&) {
                        matches = result;
                        done();
                    });
            }));
            found[which] = static_cast<int>(matches.size());
            for (const auto& m : matches) m->forget();
            // The store's two queries through the trigram index: grouping every hit (few hits),
            // and walking each conversation down to its newest hit (many).
            const QString folded = foldedSearchText(text);
            const QString phrase = QLatin1Char('"') + folded + QLatin1Char('"');
            rawSearch[which].push_back(raw_query(path,
                                                 "SELECT " COLUMNS ", max(timestamp) FROM Message WHERE rowid IN "
                                                 "(SELECT rowid FROM MessageSearch WHERE MessageSearch MATCH ?1) "
                                                 "AND type = 0 AND instr(foldedData, ?2) > 0 "
                                                 "GROUP BY conversationKey ORDER BY conversationKey DESC",
                                                 {phrase, folded}, {}, &rawFound[which]));
            // The recursive part lists distinct conversation keys by repeatedly taking the least
            // key above the last, ending on a NULL row. For each conversation it first scans the 8
            // newest messages; if one matches it takes the newest match directly, otherwise it
            // goes through the full-text index. Every message contains "Summer", so the common
            // search takes the first branch throughout.
            rawWalk[which].push_back(raw_query(
                path,
                "WITH RECURSIVE listed(conversation) AS (SELECT (SELECT min(conversationKey) FROM Message) UNION ALL "
                "SELECT (SELECT min(conversationKey) FROM Message WHERE conversationKey > conversation) FROM listed "
                "WHERE conversation IS NOT NULL) "
                "SELECT " COLUMNS " FROM Message WHERE rowid IN (SELECT CASE WHEN EXISTS "
                "(SELECT 1 FROM (SELECT recent.type AS recentType, recent.foldedData AS recentText FROM Message recent "
                "WHERE recent.conversationKey IS listed.conversation ORDER BY recent.timestamp DESC, recent.rowid DESC "
                "LIMIT 8) WHERE recentType = 0 AND instr(recentText, ?2) > 0) "
                "THEN (SELECT hit.rowid FROM Message hit WHERE hit.conversationKey IS listed.conversation AND hit.type = 0 "
                "AND instr(hit.foldedData, ?2) > 0 ORDER BY hit.timestamp DESC, hit.rowid DESC LIMIT 1) "
                "ELSE (SELECT hit.rowid FROM Message hit WHERE hit.conversationKey IS listed.conversation AND hit.rowid IN "
                "(SELECT rowid FROM MessageSearch WHERE MessageSearch MATCH ?1) AND hit.type = 0 "
                "AND instr(hit.foldedData, ?2) > 0 ORDER BY hit.timestamp DESC, hit.rowid DESC LIMIT 1) END FROM listed) "
                "ORDER BY conversationKey DESC",
                {phrase, folded}, {}, &rawWalked[which]));
        }
    }

    // Only medians are printed; the row and hit counts beside them come from the last round.
    std::printf("store of %d messages in %d conversations, %d rounds, medians\n", kMessages, kConversations, rounds);
    std::printf("page of %d (newest) to the handler:   %7.3f ms (%d rows)   raw SQLite: %7.3f ms (%d rows)\n", kPage,
                median(page), paged, median(rawPage), rawPaged);
    std::printf("the same page on the store thread:    %7.3f ms\n", median(storePage));
    std::printf("page of %d at offset 400:             %7.3f ms             raw SQLite: %7.3f ms\n", kPage,
                median(deepPage), median(rawDeepPage));
    for (int which = 0; which < 2; ++which)
        std::printf("search \"%s\" to the handler: %7.3f ms (%d hits)   raw SQLite grouping hits: %7.3f ms (%d hits), "
                    "walking conversations: %7.3f ms (%d hits)\n",
                    (which ? kCommonText : kSearchText).toUtf8().constData(), median(search[which]), found[which],
                    median(rawSearch[which]), rawFound[which], median(rawWalk[which]), rawWalked[which]);
    return 0;
}
