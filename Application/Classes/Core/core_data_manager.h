#pragma once

#include "Foundation/error.h"

#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class StatementCache;
class StoreThread;
class StoreTransaction;
struct sqlite3;

// Errors of the store: SQLite's extended result code, its message under "description".
inline constexpr const char CoreDataManagerErrorDomain[] = "com.velmora.tavlo.CoreDataManagerError";
// The store's file name in the application folder.
inline constexpr const char kStoreFileName[] = "com.velmora.tavlo.osx.sqlite";

// The application's own store of contacts and messages: one SQLite file (mode 0600, WAL)
// owned by one store thread. Every operation is one transaction on that thread, committed
// durably before its completion runs; values cross threads, rows never do. The file is
// opened on the first operation.
//
// Only damage the file shows (pages or a header that do not read, a schema this program
// cannot read) or a file that can never be this user's store (a directory, one they may not
// open) makes a new store take its place; the new one is made and filled first, beside it,
// and only then is the old file renamed aside, so a store is never lost to a new one that
// could not be made. A missing or empty store is made the same way. When the disk is in the
// way (full, an I/O error), the store stays where it is, every operation fails meanwhile,
// the user is told once, and the store is opened again by itself once it can be.
class CoreDataManager {
public:
    // The application's store, in the application folder; replaceable for tests.
    static std::shared_ptr<CoreDataManager> sharedManager();
    static void replaceSharedManager(std::shared_ptr<CoreDataManager> manager);
    // applicationDirectory() + "/" + kStoreFileName.
    static QString defaultStorePath();

    // Nothing is opened here. The folder is the shell's to create: the store never makes it.
    explicit CoreDataManager(QString storePath);
    // Finishes the operations already queued, then closes the file.
    ~CoreDataManager();
    CoreDataManager(const CoreDataManager&) = delete;
    CoreDataManager& operator=(const CoreDataManager&) = delete;

    QString storePath() const { return storePath_; }

    using Work = std::function<void(StoreTransaction&)>;
    using Completion = std::function<void(const OptionalError&)>;

    // Runs work in one transaction on the store thread and commits it; then completion, on
    // the store thread, with no error or the reason nothing was written (an exception
    // thrown by work included). Work that meets damage runs once more, on the new store that
    // takes the damaged one's place: it must do the same again from the start.
    void perform(Work work, Completion completion);
    // The same, waiting for the outcome; never on the store thread (refused with an error).
    OptionalError performAndWait(Work work);

    // Waits for the operations queued before it, then closes the file, which leaves the
    // whole store in its one file; what is queued later opens it again. Each operation has
    // already committed durably: this is the shell's step at termination.
    void saveToPersistentStore();

    // Work run in a transaction of its own on every new store before it takes its place
    // (for one that could not be used, or was missing or empty): what can be rebuilt from
    // elsewhere. When it leaves contacts in a store that replaces a missing one, the user is
    // told the history was not found.
    void setReplacedHandler(Work handler);
    // Runs on the store thread when the store opens after it could not be (a full disk that
    // has space again), so that what was read from it while it failed is read again.
    void setReopenedHandler(std::function<void()> handler);

    // Closes the store and deletes its file with the -wal and -shm files; the next
    // operation starts on a new, empty store.
    void resetManager();

    // The schema version this build writes.
    static int schemaVersion();

private:
    OptionalError run(const Work& work);
    // Opens the store, or makes a new one when it is missing or empty, shows damage (or is
    // known to: `damaged`) or can never be this user's.
    OptionalError ensureOpen(bool damaged = false);
    OptionalError openOrReplace();
    OptionalError runTransaction(const Work& work);
    // Makes a new store beside the old one, fills it, keeps a damaged old one aside (a
    // missing or empty one goes) and puts the new one in its place.
    OptionalError replaceStore(bool damaged);
    // Opens the file at path as the store; a new file when `fresh`. `blank` (when given) is
    // set for a store with no schema yet, which is left closed.
    OptionalError open(const QString& path, bool fresh, bool* blank = nullptr);
    void close();
    void retryLater();

    const QString storePath_;
    std::unique_ptr<StoreThread> thread_;
    // Store thread only.
    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> statements_;
    // The store could not be opened and is tried again.
    bool unavailable_ = false;
    // The keys of the alerts about it shown so far.
    QSet<QString> told_;
    Work replaced_;
    std::function<void()> reopened_;
};
