#pragma once

#include "Foundation/error.h"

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
// opened on the first operation. A store that cannot be opened, or whose pages fail later, is
// renamed aside and a new, empty one takes its place: the user is told once (an alert) and
// the replaced handler runs. When even that fails, the error is logged once and returned by
// every operation until a reset.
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

    // Work run in a transaction of its own on a new store that took the place of one that
    // could not be used, before any other operation reaches it: what can be rebuilt from
    // elsewhere.
    void setReplacedHandler(Work handler);

    // Closes the store and deletes its file with the -wal and -shm files; the next
    // operation starts on a new, empty store.
    void resetManager();

    // The schema version this build writes.
    static int schemaVersion();

private:
    OptionalError run(const Work& work);
    OptionalError ensureOpen();
    OptionalError runTransaction(const Work& work);
    // Keeps the unusable store aside and opens a new one.
    OptionalError replaceStore();
    OptionalError open();
    void close();

    const QString storePath_;
    std::unique_ptr<StoreThread> thread_;
    // Store thread only.
    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> statements_;
    OptionalError openError_;
    Work replaced_;
};
