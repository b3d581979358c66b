// The contacts store at the size of a large address book: loading 10,000 contacts to the
// handler and searching them, each beside a raw SQLite query of the same rows in the same
// run, and single adds, each one durable commit. Prints medians of repeated rounds.
//
// Usage: bench_contacts_store [rounds]
#include "raw_sqlite.h"
#include "Core/contacts_coordinator.h"
#include "Core/core_data_manager.h"
#include "Core/store_transaction.h"
#include "Models/contact_model.h"

#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

constexpr int kContacts = 10'000;
// A nickname "Contact i" contains this key for i = 12, 120–129 and 1200–1299, so 111 of the 10,000
// nicknames match.
const QString kSearchKey = QStringLiteral("Contact 12");

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double thread_cpu_ms()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // For an even count this is the upper middle: 20 values give index 10.
    return values[values.size() / 2];
}

QString key_of(int i)
{
    // The product wraps modulo 2^64; since the multiplier is odd, distinct i give distinct keys,
    // written in hex and zero-padded to 64 characters.
    return QStringLiteral("%1").arg(static_cast<qulonglong>(i) * 0x9E3779B97F4A7C15ull, 64, 16, QLatin1Char('0'));
}

void fill(CoreDataManager& store)
{
    // All 10,000 inserts are made in one transaction; any error ends the program.
    const auto error = store.performAndWait([](StoreTransaction& t) {
        for (int i = 0; i < kContacts; ++i) {
            Contact c;
            c.publicKey = key_of(i + 1);
            c.nickname = QStringLiteral("Contact %1").arg(i);
            // Odd i get an identity, every 7th an etag and every 3rd is connected, so rows mix
            // null and set columns.
            if (i % 2) c.identity = QStringLiteral("phone:+1555%1").arg(i, 7, 10, QLatin1Char('0'));
            if (i % 7 == 0) c.googlePhotoLinkETag = QStringLiteral("\"etag-%1\"").arg(i);
            c.isConnected = i % 3 == 0;
            t.insertContact(c);
        }
    });
    if (error) {
        std::fprintf(stderr, "filling the store failed\n");
        std::exit(1);
    }
}

// Runs the main loop until the operation's handler ran; returns (wall ms, main-thread CPU ms).
std::pair<double, double> to_handler(const std::function<void(std::function<void()>)>& start)
{
    QEventLoop loop;
    bool done = false;
    const auto begin = clock_type::now();
    const double cpu = thread_cpu_ms();
    // The handler may run inside start itself; done catches that, because quit before exec would
    // not stop the loop that exec starts next.
    start([&] {
        done = true;
        loop.quit();
    });
    if (!done) loop.exec();
    return {ms_since(begin), thread_cpu_ms() - cpu};
}

// Steps through the rows of the query, reading every column as the store does.
double raw_query(const QString& path, const char* sql, const QString* bound, int* rows)
{
    // One connection for the whole run, warm like the store's own.
    static sqlite3* db = nullptr;
    // The static connection is opened once, with the first path passed, and is read-only.
    if (!db) sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    const auto begin = clock_type::now();
    sqlite3_stmt* statement = nullptr;
    // The statement is prepared on every call, so preparing is part of the measured time, as it is
    // in the store.
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    const QByteArray text = bound ? bound->toUtf8() : QByteArray();
    // SQLITE_TRANSIENT makes SQLite copy the text, so text may go out of scope afterwards.
    if (bound) sqlite3_bind_text(statement, 1, text.constData(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    *rows = read_every_row(statement);
    return ms_since(begin);
}

// One row inserted and committed per transaction, WAL with a full sync, like the store.
double raw_durable_insert(const QString& path, int i)
{
    // A separate connection, to the raw file; WAL and full sync are set once, when it opens.
    static sqlite3* db = nullptr;
    if (!db) {
        sqlite3_open(path.toUtf8().constData(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                         "CREATE TABLE IF NOT EXISTS t (k TEXT UNIQUE, n TEXT)", nullptr, nullptr, nullptr);
    }
    const auto begin = clock_type::now();
    sqlite3_stmt* statement = nullptr;
    // Outside an explicit transaction each INSERT commits on its own, so every call is one durable
    // commit.
    sqlite3_prepare_v2(db, "INSERT INTO t (k, n) VALUES (?1, ?2)", -1, &statement, nullptr);
    const QByteArray key = key_of(i).toUtf8();
    sqlite3_bind_text(statement, 1, key.constData(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    // SQLITE_STATIC is enough since the literal outlives the statement.
    sqlite3_bind_text(statement, 2, "raw", 3, SQLITE_STATIC);
    sqlite3_step(statement);
    sqlite3_finalize(statement);
    return ms_since(begin);
}

const char* const kAllColumns =
    "SELECT rowid, googlePhotoLinkETag, googleIdentifier, nickname, publicKey, identity, isBlocked, "
    "hasPendingInvitation, wasSentInvitation, didSummonMe, summonedIdentity, isConnected FROM Contact";

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    tavlo::test::temp_dir dir;
    const QString folder = QString::fromStdString(dir.str());
    const QString path = folder + QLatin1Char('/') + QLatin1String(kStoreFileName);
    auto store = std::make_shared<CoreDataManager>(path);
    ContactsCoordinator coordinator(store);
    fill(*store);

    std::vector<double> loadCold, loadCpuCold, loadWarm, loadCpuWarm, rawLoad, search, rawSearch;
    int loaded = 0, found = 0, rawLoaded = 0, rawFound = 0;
    for (int round = 0; round < rounds; ++round) {
        QList<ContactModelPtr> contacts;
        // The handler stores the result in this round's contacts; done resumes to_handler.
        auto load = [&](std::function<void()> done) {
            coordinator.fetchContacts([&, done](const QList<ContactModelPtr>& result, const OptionalError&) {
                contacts = result;
                done();
            });
        };
        // Cold: the models are made (start-up); warm: the shared models are refreshed.
        auto [wall, cpu] = to_handler(load);
        loadCold.push_back(wall);
        loadCpuCold.push_back(cpu);
        loaded = static_cast<int>(contacts.size());
        std::tie(wall, cpu) = to_handler(load);
        loadWarm.push_back(wall);
        loadCpuWarm.push_back(cpu);
        rawLoad.push_back(raw_query(path, kAllColumns, nullptr, &rawLoaded));

        QList<ContactModelPtr> matches;
        search.push_back(to_handler([&](std::function<void()> done) {
                             coordinator.fetchContactsWithSearchKey(
                                 kSearchKey, [&, done](const QList<ContactModelPtr>& result, const OptionalError&) {
                                     matches = result;
                                     done();
                                 });
                         }).first);
        found = static_cast<int>(matches.size());
        // length(?1) > 0 makes an empty key match nothing; instr is a plain substring test, so
        // this search finds the 111 rows noted at kSearchKey.
        const QString rawSearchSql = QString::fromLatin1(kAllColumns) +
                                     QStringLiteral(" WHERE length(?1) > 0 AND (instr(publicKey, ?1) > 0 OR "
                                                    "instr(nickname, ?1) > 0) ORDER BY rowid");
        rawSearch.push_back(raw_query(path, rawSearchSql.toUtf8().constData(), &kSearchKey, &rawFound));

        // Dropping the shared models makes the next round's first load build them again.
        for (const auto& contact : contacts) contact->forget();
    }

    std::vector<double> adds, rawAdds;
    const QString rawPath = folder + QStringLiteral("/raw.sqlite");
    // Added keys start at kContacts + 100, beyond the keys 1 to 10,000 that fill used; the raw
    // adds go to their own file.
    for (int i = 0; i < rounds * 5; ++i) {
        auto contact = ContactModel::modelForPublicKey(key_of(kContacts + 100 + i));
        contact->setNickname(QStringLiteral("added"));
        adds.push_back(to_handler([&](std::function<void()> done) {
                           coordinator.addContact(contact, [done](const OptionalError&) { done(); });
                       }).first);
        rawAdds.push_back(raw_durable_insert(rawPath, i));
    }

    // Loaded and found counts are those of the last round.
    std::printf("contacts: %d stored, %d loaded, %d raw rows; search \"%s\": %d found, %d raw rows; %d rounds\n",
                kContacts, loaded, rawLoaded, qPrintable(kSearchKey), found, rawFound, rounds);
    std::printf("load to handler, models made:      median %.2f ms (main thread %.2f ms)\n", median(loadCold),
                median(loadCpuCold));
    std::printf("load to handler, models refreshed: median %.2f ms (main thread %.2f ms)\n", median(loadWarm),
                median(loadCpuWarm));
    std::printf("raw query of the same rows:        median %.2f ms\n", median(rawLoad));
    std::printf("search to handler:                 median %.2f ms\n", median(search));
    std::printf("raw search of the same rows:       median %.2f ms\n", median(rawSearch));
    std::printf("add one contact to handler:        median %.2f ms (one durable commit)\n", median(adds));
    std::printf("raw durable one-row commit:        median %.2f ms\n", median(rawAdds));
    return 0;
}
