// A burst of received messages into the message store, as fast as the store tells the agent
// each one is committed: one transaction per message (the store's own rate when every
// message is its own commit) against the batched path received messages take, beside raw
// SQLite inserts with the store's settings (WAL, full sync) measured in the same run, one
// commit per message and one for the whole burst. Prints messages per second, medians.
//
// Usage: bench_received_burst [messages] [rounds]
#include "Core/core_data_manager.h"
#include "Core/messages_coordinator.h"
#include "Core/store_transaction.h"
#include "Models/contact.h"
#include "Models/message_model.h"

#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDateTime>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

const QString kSender = QStringLiteral("%1").arg(0x9E3779B97F4A7C15ull, 64, 16, QLatin1Char('0'));

MessageModelPtr received(int i)
{
    auto m = MessageModel::model();
    m->setConversationKey(kSender);
    m->setFromKey(kSender);
    m->setToKey(QStringLiteral("me"));
    m->setStringValue(QStringLiteral("burst message %1").arg(i));
    m->setStatus(MessageModel::StatusReceived);
    m->setTimestamp(QDateTime::fromSecsSinceEpoch(1'600'000'000 + i, Qt::UTC));
    return m;
}

// Counts the committed answers from the store thread and wakes the waiting bench.
class answers {
public:
    void one()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++count_;
        changed_.notify_all();
    }
    void wait(int n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Messages per second until the last of the burst was answered.
double store_burst(const QString& folder, int messages, bool batched)
{
    const QString path = folder + (batched ? QStringLiteral("/batched.sqlite") : QStringLiteral("/each.sqlite"));
    auto store = std::make_shared<CoreDataManager>(path);
    MessagesCoordinator coordinator(store);
    // Opened before the clock starts, with the sender as a contact: only a contact's messages
    // are stored.
    (void)store->performAndWait([](StoreTransaction& transaction) {
        Contact sender;
        sender.publicKey = kSender;
        sender.nickname = QStringLiteral("Sender");
        transaction.insertContact(sender);
    });
    std::vector<MessageModelPtr> burst;
    for (int i = 0; i < messages; ++i) burst.push_back(received(i));
    answers answered;
    const auto start = clock_type::now();
    for (const auto& m : burst) {
        if (batched) {
            coordinator.addReceivedMessage(m, [&](bool) { answered.one(); }, {});
        } else {
            // The answer in the store's completion, as the batched path gives it.
            coordinator.addMessage(m, {});
            store->perform([](StoreTransaction&) {}, [&](const OptionalError&) { answered.one(); });
        }
    }
    answered.wait(messages);
    const double rate = messages / seconds_since(start);
    for (const auto& m : burst) m->forget();
    store.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + QLatin1String(suffix)).toUtf8().constData());
    return rate;
}

// Raw SQLite with the store's settings: one commit per row, or one for the whole burst.
double raw_burst(const QString& folder, int messages, bool one_commit)
{
    const std::string path = (folder + QStringLiteral("/raw.sqlite")).toStdString();
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                     "CREATE TABLE Message (rowid INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, data TEXT,"
                     " conversationKey TEXT, timestamp INTEGER);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Message (id, data, conversationKey, timestamp) VALUES (?1, ?2, ?3, ?4)", -1,
                       &insert, nullptr);
    const QByteArray key = kSender.toUtf8();
    const auto start = clock_type::now();
    if (one_commit) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < messages; ++i) {
        if (!one_commit) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        const std::string id = std::to_string(i);
        const std::string data = "burst message " + std::to_string(i);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, data.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, key.constData(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 4, 1'600'000'000 + i);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        if (!one_commit) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    if (one_commit) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const double rate = messages / seconds_since(start);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
    return rate;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int messages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    tavlo::test::temp_dir dir;
    const QString folder = QString::fromStdString(dir.str());
    std::vector<double> each, batched, rawEach, rawOnce;
    for (int round = 0; round < rounds; ++round) {
        each.push_back(store_burst(folder, messages, false));
        batched.push_back(store_burst(folder, messages, true));
        rawEach.push_back(raw_burst(folder, messages, false));
        rawOnce.push_back(raw_burst(folder, messages, true));
    }
    std::printf("burst of %d received messages, %d rounds, medians in messages per second\n", messages, rounds);
    std::printf("store, one commit per message:        %9.0f   raw SQLite, one commit per row: %9.0f\n", median(each),
                median(rawEach));
    std::printf("store, batched commits (received):    %9.0f   raw SQLite, one commit for all: %9.0f\n",
                median(batched), median(rawOnce));
    return 0;
}
