#include "Core/core_data_manager.h"

#include "Foundation/app_log.h"
#include "Foundation/application_paths.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/shared_instance.h"
#include "Core/alert_manager.h"
#include "Core/message_search_text.h"
#include "Core/store_transaction.h"
#include "Models/contact.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

namespace {

// Each entry moves the schema one version up; a store is brought to the last one when it
// opens. Entries are never edited once released: a change is a new entry.
const char* const kMigrations[] = {
    // 1: the two entities. A contact's row is found by its public key, a placeholder's
    // (no public key) by its identity; both are unique so that no race stores one twice.
    "CREATE TABLE Contact ("
    " rowid INTEGER PRIMARY KEY,"
    " googlePhotoLinkETag TEXT, googleIdentifier TEXT, nickname TEXT, publicKey TEXT, identity TEXT,"
    " isBlocked INTEGER NOT NULL DEFAULT 0, hasPendingInvitation INTEGER NOT NULL DEFAULT 0,"
    " wasSentInvitation INTEGER NOT NULL DEFAULT 0, didSummonMe INTEGER NOT NULL DEFAULT 0,"
    " summonedIdentity TEXT, isConnected INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX ContactPublicKey ON Contact (publicKey);"
    "CREATE UNIQUE INDEX ContactPlaceholderIdentity ON Contact (identity) WHERE publicKey IS NULL;"
    "CREATE TABLE Message ("
    " rowid INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE,"
    " data TEXT, imageSpec TEXT, imageWidth REAL NOT NULL DEFAULT 0, imageHeight REAL NOT NULL DEFAULT 0,"
    " toKey TEXT, fromKey TEXT, conversationKey TEXT, hasBeenRead INTEGER NOT NULL DEFAULT 0,"
    " status INTEGER NOT NULL DEFAULT 0, type INTEGER NOT NULL DEFAULT 0, timestamp INTEGER);"
    "CREATE INDEX MessageConversation ON Message (conversationKey, timestamp);"
    "CREATE INDEX MessageStatus ON Message (status);",
    // 2: the folded form of each text, which searches match against (rows written before
    // it get theirs here), and a trigram index over it kept in step by triggers, so that a
    // search finds its rows without reading the whole table.
    "ALTER TABLE Message ADD COLUMN foldedData TEXT;"
    "UPDATE Message SET foldedData = tavlo_fold(data) WHERE data IS NOT NULL;"
    "CREATE VIRTUAL TABLE MessageSearch USING fts5(foldedData, tokenize = 'trigram', content = 'Message',"
    " content_rowid = 'rowid');"
    "INSERT INTO MessageSearch (MessageSearch) VALUES ('rebuild');"
    "CREATE TRIGGER MessageSearchInsert AFTER INSERT ON Message BEGIN"
    " INSERT INTO MessageSearch (rowid, foldedData) VALUES (new.rowid, new.foldedData); END;"
    "CREATE TRIGGER MessageSearchDelete AFTER DELETE ON Message BEGIN"
    " INSERT INTO MessageSearch (MessageSearch, rowid, foldedData) VALUES ('delete', old.rowid, old.foldedData); END;"
    "CREATE TRIGGER MessageSearchUpdate AFTER UPDATE OF foldedData ON Message"
    " WHEN old.foldedData IS NOT new.foldedData BEGIN"
    " INSERT INTO MessageSearch (MessageSearch, rowid, foldedData) VALUES ('delete', old.rowid, old.foldedData);"
    " INSERT INTO MessageSearch (rowid, foldedData) VALUES (new.rowid, new.foldedData); END;",
};

Error storeError(int code, const QString& message)
{
    return Error{QString::fromLatin1(CoreDataManagerErrorDomain), code, {{QStringLiteral("description"), message}}};
}

Error storeError(sqlite3* db, int code)
{
    return storeError(db ? sqlite3_extended_errcode(db) : code,
                      QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(code)));
}

bool isDamage(const Error& error)
{
    const int primary = static_cast<int>(error.code) & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Whether a store that failed to open is to be set aside for a new one: it is unless the
// cause passes by itself (another connection's lock, memory, a full disk).
bool isReplaceable(const Error& error)
{
    switch (static_cast<int>(error.code) & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_FULL:
    case SQLITE_INTERRUPT:
        return false;
    default:
        return true;
    }
}

QString describe(const Error& error)
{
    return error.userInfo.value(QStringLiteral("description")).toString();
}

// Whether the file ends before the pages its header counts: a store cut short reads as
// whole until a query reaches the missing pages. While a -wal file holds pages, a checkpoint
// may have stopped halfway and the file is left to SQLite.
bool isCutShort(const QByteArray& path)
{
    struct stat wal {};
    if (::stat((path + "-wal").constData(), &wal) == 0 && wal.st_size > 0) return false;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char header[100] = {};
    struct stat info {};
    const bool whole =
        ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) && ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!whole) return false;
    auto big32 = [&](int at) {
        return std::uint32_t(header[at]) << 24 | std::uint32_t(header[at + 1]) << 16 | std::uint32_t(header[at + 2]) << 8 |
               std::uint32_t(header[at + 3]);
    };
    std::uint32_t pageSize = std::uint32_t(header[16]) << 8 | header[17];
    if (pageSize == 1) pageSize = 65536;
    const std::uint32_t pages = big32(28);
    // The count is good only while the change counter matches the one it was written with.
    if (pages == 0 || big32(92) != big32(24)) return false;
    return static_cast<std::uint64_t>(info.st_size) < static_cast<std::uint64_t>(pages) * pageSize;
}

// Renames a damaged store and its -wal file aside, as the store's name with the time and a
// count added, for whoever wants to look at them; the name it is kept as, empty when it stays
// where it is.
QString keepDamagedStoreAside(const QString& storePath)
{
    const QString kept = QStringLiteral("%1.%2").arg(storePath).arg(static_cast<qint64>(std::time(nullptr)));
    QString copy;
    for (int count = 1; copy.isEmpty() || QFile::exists(copy); ++count) copy = QStringLiteral("%1.%2").arg(kept).arg(count);
    if (::rename(QFile::encodeName(storePath).constData(), QFile::encodeName(copy).constData()) != 0) {
        appLog(QStringLiteral("ERROR: the damaged store %1 cannot be kept aside: %2")
                   .arg(storePath, QString::fromLocal8Bit(std::strerror(errno))));
        return {};
    }
    (void)::rename(QFile::encodeName(storePath + QStringLiteral("-wal")).constData(),
                   QFile::encodeName(copy + QStringLiteral("-wal")).constData());
    QFile::remove(storePath + QStringLiteral("-shm"));
    appLog(QStringLiteral("the damaged store is kept as %1; a new store takes its place").arg(copy));
    return copy;
}

// The contact rows that still read in a store set aside, up to the first that does not: the
// friends outlive a history that is lost. Read only; the -wal and -shm files a reader makes
// go again, so the store is kept as it was.
std::vector<Contact> readableContacts(const QString& keptPath)
{
    const bool hadWal = QFileInfo::exists(keptPath + QStringLiteral("-wal"));
    std::vector<Contact> contacts;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(keptPath).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* rows = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT googlePhotoLinkETag, googleIdentifier, nickname, publicKey, identity, isBlocked,"
                               " hasPendingInvitation, wasSentInvitation, didSummonMe, summonedIdentity FROM Contact",
                               -1, &rows, nullptr) == SQLITE_OK) {
            auto text = [&](int column) -> std::optional<QString> {
                if (sqlite3_column_type(rows, column) == SQLITE_NULL) return std::nullopt;
                return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(rows, column)),
                                         sqlite3_column_bytes(rows, column));
            };
            while (sqlite3_step(rows) == SQLITE_ROW) {
                Contact contact;
                contact.googlePhotoLinkETag = text(0);
                contact.googleIdentifier = text(1);
                contact.nickname = text(2);
                contact.publicKey = text(3);
                contact.identity = text(4);
                contact.isBlocked = sqlite3_column_int(rows, 5) != 0;
                contact.hasPendingInvitation = sqlite3_column_int(rows, 6) != 0;
                contact.wasSentInvitation = sqlite3_column_int(rows, 7) != 0;
                contact.didSummonMe = sqlite3_column_int(rows, 8) != 0;
                contact.summonedIdentity = text(9);
                contacts.push_back(std::move(contact));
            }
        }
        sqlite3_finalize(rows);
    }
    sqlite3_close(db);
    QFile::remove(keptPath + QStringLiteral("-shm"));
    if (!hadWal) QFile::remove(keptPath + QStringLiteral("-wal"));
    return contacts;
}

// tavlo_fold(text): the text's search form, for the migration that fills it in.
void foldFunction(sqlite3_context* context, int, sqlite3_value** arguments)
{
    if (sqlite3_value_type(arguments[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
    const QByteArray folded = foldedSearchText(QString::fromUtf8(bytes, sqlite3_value_bytes(arguments[0]))).toUtf8();
    sqlite3_result_text(context, folded.constData(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

int exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

}  // namespace

// The one thread that touches the store's connection: runs its jobs one at a time, in
// order. Plain mutex and condition variable hand-overs, which the thread sanitizer follows.
class StoreThread {
public:
    StoreThread() : thread_([this] { loop(); }) {}

    // Runs the jobs already queued, then ends the thread.
    ~StoreThread()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    StoreThread(const StoreThread&) = delete;
    StoreThread& operator=(const StoreThread&) = delete;

    void async(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    // Runs the job on the thread and waits for it; false, without running it, on the
    // thread itself, where waiting would never end.
    bool sync(const std::function<void()>& job)
    {
        if (isCurrent()) return false;
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        async([&] {
            job();
            // Notified under the lock: the waiter cannot return, and take these away,
            // before the lock is let go.
            std::lock_guard<std::mutex> guard(mutex);
            done = true;
            finished.notify_one();
        });
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [&] { return done; });
        return true;
    }

    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void loop()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job();
            } catch (const std::exception& e) {
                appLog(QStringLiteral("ERROR: uncaught exception on the store thread: %1").arg(QString::fromUtf8(e.what())));
            } catch (...) {
                appLog(QStringLiteral("ERROR: uncaught exception on the store thread"));
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

namespace {

SharedInstance<CoreDataManager>& sharedSlot()
{
    static SharedInstance<CoreDataManager> slot([] { return std::make_shared<CoreDataManager>(CoreDataManager::defaultStorePath()); });
    return slot;
}

}  // namespace

std::shared_ptr<CoreDataManager> CoreDataManager::sharedManager()
{
    return sharedSlot().get();
}

void CoreDataManager::replaceSharedManager(std::shared_ptr<CoreDataManager> manager)
{
    sharedSlot().replace(std::move(manager));
}

QString CoreDataManager::defaultStorePath()
{
    return applicationDirectory() + QLatin1Char('/') + QLatin1String(kStoreFileName);
}

int CoreDataManager::schemaVersion()
{
    return static_cast<int>(std::size(kMigrations));
}

CoreDataManager::CoreDataManager(QString storePath)
    : storePath_(std::move(storePath)), thread_(std::make_unique<StoreThread>())
{
}

CoreDataManager::~CoreDataManager()
{
    if (thread_->isCurrent()) {
        // Released by a job of its own thread, which cannot wait for itself: the thread is
        // left to idle rather than pulled from under the running job.
        close();
        (void)thread_.release();
        return;
    }
    thread_->sync([this] { close(); });
    thread_.reset();
}

void CoreDataManager::perform(Work work, Completion completion)
{
    thread_->async([this, work = std::move(work), completion = std::move(completion)] {
        const OptionalError error = run(work);
        if (completion) completion(error);
    });
}

OptionalError CoreDataManager::performAndWait(Work work)
{
    OptionalError error = storeError(SQLITE_MISUSE, QStringLiteral("the store cannot wait for itself"));
    thread_->sync([&] { error = run(work); });
    return error;
}

void CoreDataManager::saveToPersistentStore()
{
    // Closing moves what the -wal file holds into the store file and removes it, so that a
    // copy of the store file alone holds the whole history; a later job opens it again.
    thread_->sync([this] { close(); });
}

void CoreDataManager::resetManager()
{
    thread_->sync([this] {
        close();
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(storePath_ + QLatin1String(suffix));
        openError_.reset();
    });
}

OptionalError CoreDataManager::run(const Work& work)
{
    if (OptionalError error = ensureOpen()) return error;
    OptionalError error = runTransaction(work);
    if (error && isDamage(*error)) {
        // Pages that fail after the store opened fail every later job too: the job goes to a
        // new store instead, so that what arrives is kept again.
        appLog(QStringLiteral("ERROR: the store %1 is damaged: %2").arg(storePath_, describe(*error)));
        close();
        if (OptionalError replaced = replaceStore()) {
            openError_ = replaced;
            return replaced;
        }
        error = runTransaction(work);
    }
    return error;
}

OptionalError CoreDataManager::ensureOpen()
{
    if (db_) return std::nullopt;
    if (openError_) return openError_;
    OptionalError error = open();
    // Without a file (a missing or closed folder) there is nothing to set aside.
    if (error && isReplaceable(*error) && QFileInfo::exists(storePath_)) {
        appLog(QStringLiteral("ERROR: the store %1 cannot be used: %2").arg(storePath_, describe(*error)));
        // The history is lost to the user either way; a new store keeps the program usable
        // and the old file is there for whoever can mend it.
        close();
        error = replaceStore();
    }
    if (error) {
        openError_ = error;
        appLog(QStringLiteral("ERROR: the store %1 cannot be opened: %2").arg(storePath_, describe(*error)));
    }
    return error;
}

OptionalError CoreDataManager::replaceStore()
{
    const QString kept = keepDamagedStoreAside(storePath_);
    if (kept.isEmpty()) return storeError(SQLITE_CANTOPEN, QStringLiteral("the unusable store cannot be kept aside"));
    if (OptionalError error = open()) return error;
    runOnMain([] { AlertManager::handleErrorMessage(QStringLiteral("E_HISTORY_COULD_NOT_BE_READ")); });
    const std::vector<Contact> contacts = readableContacts(kept);
    if (!contacts.empty()) {
        const OptionalError error = runTransaction([&](StoreTransaction& store) {
            for (const Contact& contact : contacts) {
                try {
                    store.insertContact(contact);
                } catch (const StoreFailure&) {
                    // A row the damaged store held twice.
                }
            }
        });
        appLog(QStringLiteral("%1 contacts of the damaged store are kept in the new one%2")
                   .arg(contacts.size())
                   .arg(error ? QStringLiteral(", not all: ") + describe(*error) : QString()));
    }
    if (replaced_) {
        if (const OptionalError error = runTransaction(replaced_))
            appLog(QStringLiteral("ERROR: the new store could not be filled again: %1").arg(describe(*error)));
    }
    return std::nullopt;
}

void CoreDataManager::setReplacedHandler(Work handler)
{
    thread_->sync([this, &handler] { replaced_ = std::move(handler); });
}

OptionalError CoreDataManager::runTransaction(const Work& work)
{
    int rc = exec(db_, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return storeError(db_, rc);
    OptionalError error;
    try {
        StoreTransaction transaction(*statements_);
        work(transaction);
        rc = exec(db_, "COMMIT");
        if (rc != SQLITE_OK) error = storeError(db_, rc);
    } catch (const StoreFailure& failure) {
        error = storeError(failure.code(), QString::fromUtf8(failure.what()));
    } catch (const std::exception& failure) {
        error = storeError(SQLITE_ABORT, QString::fromUtf8(failure.what()));
    }
    if (error && !sqlite3_get_autocommit(db_)) exec(db_, "ROLLBACK");
    return error;
}

OptionalError CoreDataManager::open()
{
    const QByteArray path = QFile::encodeName(storePath_);
    // Made here with its mode, so the file is never readable by others, not even briefly;
    // SQLite gives the -wal and -shm files the same mode.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return storeError(SQLITE_CANTOPEN, QString::fromLocal8Bit(std::strerror(errno)));
    const bool modeSet = ::fchmod(fd, 0600) == 0;
    const int savedErrno = errno;
    ::close(fd);
    if (!modeSet) return storeError(SQLITE_CANTOPEN, QString::fromLocal8Bit(std::strerror(savedErrno)));

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error error = storeError(db, rc);
        sqlite3_close(db);
        return error;
    }
    auto fail = [&](int code) {
        Error error = storeError(db, code);
        sqlite3_close(db);
        return error;
    };
    sqlite3_extended_result_codes(db, 1);
    if (isCutShort(path)) {
        sqlite3_close(db);
        return storeError(SQLITE_CORRUPT, QStringLiteral("the file ends before its last page"));
    }
    rc = sqlite3_create_function_v2(db, "tavlo_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                    nullptr, foldFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    sqlite3_busy_timeout(db, 5000);
    // WAL with a full sync: every commit is on the disk when it returns.
    sqlite3_stmt* mode = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &mode, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    rc = sqlite3_step(mode);
    const bool wal = rc == SQLITE_ROW &&
                     QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0))) == QLatin1String("wal");
    sqlite3_finalize(mode);
    if (!wal) return fail(rc == SQLITE_ROW ? SQLITE_CANTOPEN : rc);
    if ((rc = exec(db, "PRAGMA synchronous = FULL")) != SQLITE_OK) return fail(rc);

    int version = 0;
    sqlite3_stmt* query = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &query, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    rc = sqlite3_step(query);
    if (rc == SQLITE_ROW) version = sqlite3_column_int(query, 0);
    sqlite3_finalize(query);
    if (rc != SQLITE_ROW) return fail(rc);
    if (version > schemaVersion()) {
        sqlite3_close(db);
        return storeError(SQLITE_CANTOPEN, QStringLiteral("the store was written by a newer version (schema %1)").arg(version));
    }
    for (int next = version; next < schemaVersion(); ++next) {
        if ((rc = exec(db, "BEGIN IMMEDIATE")) != SQLITE_OK) return fail(rc);
        const QByteArray bump = QByteArrayLiteral("PRAGMA user_version = ") + QByteArray::number(next + 1);
        if ((rc = exec(db, kMigrations[next])) != SQLITE_OK || (rc = exec(db, bump.constData())) != SQLITE_OK ||
            (rc = exec(db, "COMMIT")) != SQLITE_OK) {
            Error error = storeError(db, rc);
            exec(db, "ROLLBACK");
            sqlite3_close(db);
            return error;
        }
    }
    db_ = db;
    statements_ = std::make_unique<StatementCache>(db_);
    return std::nullopt;
}

void CoreDataManager::close()
{
    statements_.reset();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}
