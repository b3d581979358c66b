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
#include <chrono>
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

// How long a store that could not be opened waits before it is tried again.
constexpr std::chrono::milliseconds kRetryDelay{2000};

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

Error storeError(int code, const QString& message, int systemError = 0)
{
    QVariantMap info{{QStringLiteral("description"), message}};
    if (systemError) info.insert(QStringLiteral("errno"), systemError);
    return Error{QString::fromLatin1(CoreDataManagerErrorDomain), code, info};
}

Error storeError(sqlite3* db, int code)
{
    return storeError(db ? sqlite3_extended_errcode(db) : code,
                      QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(code)), db ? sqlite3_system_errno(db) : 0);
}

int primaryCode(const Error& error)
{
    return static_cast<int>(error.code) & 0xff;
}

int systemErrorOf(const Error& error)
{
    return error.userInfo.value(QStringLiteral("errno")).toInt();
}

bool isDamage(const Error& error)
{
    return primaryCode(error) == SQLITE_NOTADB || primaryCode(error) == SQLITE_CORRUPT;
}

// Whether a store that failed to open shows damage of its own (pages or a header that do not
// read, a schema this program cannot read) or can never be this user's store (a directory,
// a file they may not open): only then does a new store take its place. A full disk, an I/O
// error, a lock or a missing folder pass, and the file stays where it is.
bool needsNewStore(const Error& error)
{
    switch (primaryCode(error)) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_ERROR:
        return true;
    case SQLITE_CANTOPEN:
        switch (systemErrorOf(error)) {
        case EACCES:
        case EPERM:
        case EISDIR:
        case ELOOP:
            return true;
        default:
            return false;
        }
    default:
        return false;
    }
}

bool isDiskFull(const Error& error)
{
    return primaryCode(error) == SQLITE_FULL || systemErrorOf(error) == ENOSPC || systemErrorOf(error) == EDQUOT;
}

// The disk in the way of a write, rather than anything about the rows written.
bool isDiskError(const Error& error)
{
    return isDiskFull(error) || primaryCode(error) == SQLITE_IOERR;
}

// The store's code for a system call that failed on the store's file.
Error fileError(int systemError)
{
    const QString text = QString::fromLocal8Bit(std::strerror(systemError));
    if (systemError == ENOSPC || systemError == EDQUOT) return storeError(SQLITE_FULL, text, systemError);
    if (systemError == EIO) return storeError(SQLITE_IOERR, text, systemError);
    return storeError(SQLITE_CANTOPEN, text, systemError);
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

void removeStoreFiles(const QString& path)
{
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path + QLatin1String(suffix));
}

// A store with nothing in it: no file, or an empty one without a -wal file that could hold
// its first pages.
bool isMissingOrEmpty(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return errno == ENOENT;
    if (!S_ISREG(info.st_mode) || info.st_size != 0) return false;
    struct stat wal {};
    return ::stat(QFile::encodeName(path + QStringLiteral("-wal")).constData(), &wal) != 0 || wal.st_size == 0;
}

// So that the renames that put a new store in place outlast a crash.
void syncFolderOf(const QString& path)
{
    const int fd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// The contact rows that still read in a damaged store, up to the first that does not: the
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

    // Runs the job once the delay has passed, after the jobs queued by then; it takes the
    // place of a timed job still waiting. A thread that ends drops it.
    void asyncAfter(std::chrono::milliseconds delay, std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            timed_ = std::move(job);
            timedAt_ = std::chrono::steady_clock::now() + delay;
        }
        wake_.notify_one();
    }

    void cancelTimed()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        timed_ = nullptr;
    }

    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void loop()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                for (;;) {
                    if (!jobs_.empty()) {
                        job = std::move(jobs_.front());
                        jobs_.pop_front();
                        break;
                    }
                    if (stopping_) return;
                    if (!timed_) {
                        wake_.wait(lock);
                    } else if (std::chrono::steady_clock::now() < timedAt_) {
                        wake_.wait_until(lock, timedAt_);
                    } else {
                        job = std::move(timed_);
                        timed_ = nullptr;
                        break;
                    }
                }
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
    std::function<void()> timed_;
    std::chrono::steady_clock::time_point timedAt_;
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
        thread_->cancelTimed();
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
        removeStoreFiles(storePath_);
        unavailable_ = false;
        told_.clear();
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
        if (OptionalError replaced = ensureOpen(true)) return replaced;
        error = runTransaction(work);
    }
    return error;
}

OptionalError CoreDataManager::ensureOpen(bool damaged)
{
    if (db_) return std::nullopt;
    const OptionalError error = damaged ? replaceStore(true) : openOrReplace();
    if (!error) {
        if (unavailable_) {
            unavailable_ = false;
            appLog(QStringLiteral("the store %1 is open again").arg(storePath_));
            if (reopened_) reopened_();
        }
        return std::nullopt;
    }
    if (!unavailable_) {
        unavailable_ = true;
        appLog(QStringLiteral("ERROR: the store %1 cannot be opened: %2; it stays as it is and is tried again")
                   .arg(storePath_, describe(*error)));
        // Once a run for each cause, however often the store comes and goes.
        const QString alert = isDiskFull(*error) ? QStringLiteral("E_HISTORY_DISK_FULL") : QStringLiteral("E_HISTORY_CANNOT_BE_OPENED");
        if (!told_.contains(alert)) {
            told_.insert(alert);
            runOnMain([alert] { AlertManager::handleErrorMessage(alert); });
        }
    }
    retryLater();
    return error;
}

void CoreDataManager::retryLater()
{
    thread_->asyncAfter(kRetryDelay, [this] {
        if (unavailable_) (void)ensureOpen();
    });
}

OptionalError CoreDataManager::openOrReplace()
{
    if (isMissingOrEmpty(storePath_)) return replaceStore(false);
    bool blank = false;
    const OptionalError error = open(storePath_, false, &blank);
    if (blank) return replaceStore(false);
    if (!error || !needsNewStore(*error)) return error;
    appLog(QStringLiteral("ERROR: the store %1 cannot be used: %2").arg(storePath_, describe(*error)));
    return replaceStore(true);
}

OptionalError CoreDataManager::replaceStore(bool damaged)
{
    const QString fresh = storePath_ + QStringLiteral("-new");
    removeStoreFiles(fresh);
    const std::vector<Contact> contacts = damaged ? readableContacts(storePath_) : std::vector<Contact>();
    OptionalError error = open(fresh, true);
    if (!error && !contacts.empty()) {
        error = runTransaction([&](StoreTransaction& store) {
            for (const Contact& contact : contacts) {
                try {
                    store.insertContact(contact);
                } catch (const StoreFailure&) {
                    // A row the damaged store held twice.
                }
            }
        });
        if (!error) appLog(QStringLiteral("%1 contacts of the damaged store are kept in the new one").arg(contacts.size()));
    }
    if (!error && replaced_) {
        if (const OptionalError refill = runTransaction(replaced_)) {
            appLog(QStringLiteral("ERROR: the new store could not be filled again: %1").arg(describe(*refill)));
            if (isDiskError(*refill)) error = refill;
        }
    }
    std::int64_t friends = 0;
    if (!error) error = runTransaction([&](StoreTransaction& store) { friends = store.countContacts().contactsCount; });
    // Closing moves what the -wal file holds into the new file; one that is left goes with it.
    close();
    if (error) {
        removeStoreFiles(fresh);
        return error;
    }
    if (damaged) {
        if (keepDamagedStoreAside(storePath_).isEmpty()) {
            removeStoreFiles(fresh);
            return storeError(SQLITE_CANTOPEN, QStringLiteral("the unusable store cannot be kept aside"));
        }
    } else {
        removeStoreFiles(storePath_);
    }
    QFile::remove(fresh + QStringLiteral("-shm"));
    (void)::rename(QFile::encodeName(fresh + QStringLiteral("-wal")).constData(),
                   QFile::encodeName(storePath_ + QStringLiteral("-wal")).constData());
    if (::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(storePath_).constData()) != 0) {
        const int failure = errno;
        appLog(QStringLiteral("ERROR: the new store cannot take the place of the old one: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(failure))));
        return fileError(failure);
    }
    syncFolderOf(storePath_);
    if (damaged) {
        runOnMain([] { AlertManager::handleErrorMessage(QStringLiteral("E_HISTORY_COULD_NOT_BE_READ")); });
    } else if (friends > 0) {
        appLog(QStringLiteral("ERROR: the store %1 was missing or empty; a new one holds the %2 contacts kept elsewhere")
                   .arg(storePath_)
                   .arg(friends));
        runOnMain([] { AlertManager::handleErrorMessage(QStringLiteral("E_HISTORY_NOT_FOUND")); });
    }
    return open(storePath_, false);
}

void CoreDataManager::setReplacedHandler(Work handler)
{
    thread_->sync([this, &handler] { replaced_ = std::move(handler); });
}

void CoreDataManager::setReopenedHandler(std::function<void()> handler)
{
    thread_->sync([this, &handler] { reopened_ = std::move(handler); });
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

OptionalError CoreDataManager::open(const QString& storePath, bool fresh, bool* blank)
{
    const QByteArray path = QFile::encodeName(storePath);
    // Made here with its mode, so the file is never readable by others, not even briefly;
    // SQLite gives the -wal and -shm files the same mode.
    const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | (fresh ? O_CREAT | O_EXCL : 0), 0600);
    if (fd < 0) return fileError(errno);
    const bool modeSet = ::fchmod(fd, 0600) == 0;
    const int savedErrno = errno;
    ::close(fd);
    if (!modeSet) return fileError(savedErrno);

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
    int objects = 0;
    sqlite3_stmt* query = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_master)",
                            -1, &query, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    rc = sqlite3_step(query);
    if (rc == SQLITE_ROW) {
        version = sqlite3_column_int(query, 0);
        objects = sqlite3_column_int(query, 1);
    }
    sqlite3_finalize(query);
    if (rc != SQLITE_ROW) return fail(rc);
    if (version > schemaVersion()) {
        sqlite3_close(db);
        return storeError(SQLITE_ERROR, QStringLiteral("the store was written by a newer version (schema %1)").arg(version));
    }
    if (blank && version == 0 && objects == 0) {
        // Nothing was ever written to it: it is made again as a new store.
        sqlite3_close(db);
        *blank = true;
        return std::nullopt;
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
