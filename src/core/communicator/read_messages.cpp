/*
 * Records in SQLite, for each contact key, which messages were received, which offline item hashes
 * were seen, each device's clock offset and a history of shown times. Each public method runs its
 * statements through guarded, which opens the database when needed. On a corruption error it moves
 * the file and its side files aside, opens a new one and runs the operation once more. Prepared
 * statements live as long as the connection and are borrowed through statement_use. The store runs
 * in WAL mode, and its commit hook wakes a checkpointer thread, which has a connection of its own,
 * once the log is long enough; close detaches the hook and stops that thread before it finalizes
 * the statements and closes the connection.
 */
#include "core/communicator/read_messages.h"

#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/foundation/configuration_directory.h"
#include "core/foundation/key_handle.h"
#include "core/foundation/log.h"

namespace {

// call_id is text: with a numeric affinity "0012" and "12" would be stored as the same number,
// and a different message would be taken for a duplicate. Seen hashes and the hash of a
// received row are unique per contact, not across contacts.
constexpr const char* schema =
    "create table if not exists subscriptions (subscription_id integer primary key not null, public_key blob "
    "unique not null); "
    "create table if not exists devices (subscription_id integer references subscriptions not null, device_id "
    "integer not null, clock_offset integer not null default 0, primary key(subscription_id, device_id)); "
    "create table if not exists seen_hashes (subscription_id integer references subscriptions not null, hash blob "
    "not null, received integer default current_timestamp, primary key(subscription_id, hash)); "
    "create table if not exists received_messages (message_id integer primary key not null, subscription_id "
    "integer references subscriptions not null, call_id text, sequence_number integer, last_received integer "
    "default current_timestamp, hash blob, unique(subscription_id, call_id, sequence_number), "
    "unique(subscription_id, hash), foreign key(subscription_id, hash) references seen_hashes(subscription_id, "
    "hash)); "
    "create index if not exists messages_by_last_received on received_messages (last_received); "
    "create table if not exists shown_times (subscription_id integer references subscriptions not null, device_id "
    "integer not null, stated integer not null, shown integer not null, primary key(subscription_id, device_id, "
    "stated));";

// open prepares entry i into statements_[i], so an entry's position must stay in step with the
// statement index each method passes. The purge keeps received rows for 28 days, and unreceived
// hashes are only those seen in the last 14 days.
constexpr const char* statement_texts[] = {
    "select subscription_id from subscriptions where public_key = ?1",
    "insert into subscriptions(public_key) values(?1)",
    "select count(*) from received_messages where subscription_id = ?1 and call_id = ?2 and sequence_number = ?3",
    "insert into received_messages(subscription_id,call_id,sequence_number,hash) values(?1, ?2, ?3, ?4)",
    "insert into seen_hashes(subscription_id, hash) values (?1, ?2)",
    "update received_messages set hash = ?4 where subscription_id = ?1 and call_id = ?2 and sequence_number = ?3 "
    "and hash is null",
    "delete from received_messages where last_received < datetime('now', '-28 days');",
    "select sh.hash from seen_hashes sh left join received_messages m using(subscription_id, hash) where m.hash is "
    "null and sh.subscription_id = ?1 and received > datetime('now', '-14 days')",
    "insert into devices(subscription_id, device_id) values (?1, ?2)",
    "update devices set clock_offset = ?3 where subscription_id = ?1 and device_id = ?2",
    "select clock_offset from devices where subscription_id = ?1 and device_id = ?2",
    "insert or ignore into shown_times(subscription_id, device_id, stated, shown) values (?1, ?2, ?3, ?4)",
    "delete from shown_times where subscription_id = ?1 and device_id = ?2 and stated <= (select stated from "
    "shown_times where subscription_id = ?1 and device_id = ?2 order by stated desc limit 1 offset ?3)",
    "select stated, shown from shown_times where subscription_id = ?1 and device_id = ?2 and stated <= ?3 order by "
    "stated desc limit 1",
    "select stated, shown from shown_times where subscription_id = ?1 and device_id = ?2 and stated >= ?3 order by "
    "stated asc limit 1",
};

// Every SQLite failure leaves as a system_error in sqlite_category, which guarded and
// open_or_recover test for damage codes.
[[noreturn]] void raise(int code)
{
    throw boost::system::system_error(boost::system::error_code(code, sqlite_category()), "");
}

void check(int code)
{
    if (code != SQLITE_OK) raise(code);
}

bool is_damage(int code)
{
    // With extended result codes on, the low byte is the primary code, so every extended
    // corruption code also counts as damage.
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// "Already recorded": only a duplicate key. A row pointing at an unknown contact is a
// caller's error and must not pass for a recorded message.
bool is_duplicate(int code)
{
    // Compares extended codes whole, so it depends on sqlite3_extended_result_codes being set in
    // open; a foreign-key violation has its own extended code and is raised.
    return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// Resets the statement and clears its bindings whichever way the scope is left.
class statement_use {
public:
    explicit statement_use(sqlite3_stmt* statement) : statement_(statement) {}
    ~statement_use()
    {
        sqlite3_reset(statement_);
        // Clearing means that an index a later use leaves unbound is NULL rather than the previous
        // call's value, which mark_received relies on when it has no hash.
        sqlite3_clear_bindings(statement_);
    }
    statement_use(const statement_use&) = delete;
    statement_use& operator=(const statement_use&) = delete;

    statement_use& bind(int index, std::int64_t value)
    {
        check(sqlite3_bind_int64(statement_, index, value));
        return *this;
    }
    statement_use& bind_int(int index, std::int32_t value)
    {
        check(sqlite3_bind_int(statement_, index, value));
        return *this;
    }
    statement_use& bind(int index, const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the argument may go away after the
        // call.
        check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    statement_use& bind(int index, const void* bytes, int size)
    {
        check(sqlite3_bind_blob(statement_, index, bytes, size, SQLITE_TRANSIENT));
        return *this;
    }
    int step() { return sqlite3_step(statement_); }
    void step_done()
    {
        const int code = step();
        if (code != SQLITE_DONE) raise(code);
    }
    sqlite3_stmt* get() const { return statement_; }

private:
    sqlite3_stmt* statement_;
};

void exec(sqlite3* db, const char* text)
{
    check(sqlite3_exec(db, text, nullptr, nullptr, nullptr));
}

// The file holds who wrote to whom and when: readable by its owner only. SQLite gives its
// journal the database file's mode.
void make_private_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;  // sqlite3_open reports the failure with its own text
    // The mode passed to open applies only when the file is created; fchmod also narrows a file
    // that already existed.
    if (::fchmod(fd, 0600) != 0) log_error("cannot make %s private: %s", path.c_str(), std::strerror(errno));
    ::close(fd);
}

void quick_check(sqlite3* db)
{
    sqlite3_stmt* raw = nullptr;
    check(sqlite3_prepare_v2(db, "pragma quick_check", -1, &raw, nullptr));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> check_statement(raw, sqlite3_finalize);
    const int code = sqlite3_step(raw);
    if (code != SQLITE_ROW) raise(code);
    const unsigned char* verdict = sqlite3_column_text(raw, 0);
    // Anything other than a single "ok" verdict is treated as damage, so open fails with a
    // corruption code and open_or_recover starts a new file.
    if (verdict == nullptr || std::strcmp(reinterpret_cast<const char*>(verdict), "ok") != 0) raise(SQLITE_CORRUPT);
}

}  // namespace

// Copies the write-ahead log into the database file on a connection and thread of its own,
// so that the fsyncs of a checkpoint never hold up the thread that marks messages. Passive
// checkpoints never block that writer; the log restarts from its beginning once a
// checkpoint has copied all of it.
class read_messages::checkpointer {
public:
    // The connection is made here, so that it is idle by the time the store is in use.
    explicit checkpointer(const std::string& path) : path_(path), db_(open_connection(path)), thread_([this] { run(); })
    {
    }
    ~checkpointer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    checkpointer(const checkpointer&) = delete;
    checkpointer& operator=(const checkpointer&) = delete;

    // Called after a commit: cheap, and without a system call while a checkpoint is asked for.
    void request()
    {
        // Only the call that turns the flag from false to true wakes the thread; further commits
        // while a request is pending cost one atomic exchange.
        if (requested_.exchange(true, std::memory_order_acq_rel)) return;
        {
            // Taking the mutex once after setting the flag means the thread is either still before
            // its predicate check, where it sees the flag, or already waiting, where it gets the
            // notify; without this step the wakeup could be lost.
            std::lock_guard<std::mutex> lock(mutex_);
        }
        wake_.notify_one();
    }

private:
    static sqlite3* open_connection(const std::string& path)
    {
        sqlite3* db = nullptr;
        // No create flag is passed, since open has already made the file; a failure leaves db_
        // null, and the thread then only waits for shutdown.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            log_error("cannot open %s for checkpoints: %s", path.c_str(), sqlite3_errmsg(db));
            sqlite3_close(db);
            return nullptr;
        }
        sqlite3_busy_timeout(db, busy_timeout_ms);
        // A connection that has read nothing yet does not know the log and checkpoints nothing.
        sqlite3_exec(db, "PRAGMA journal_mode", nullptr, nullptr, nullptr);
        return db;
    }

    void run()
    {
        sqlite3* db = db_;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || requested_.load(std::memory_order_acquire); });
            if (stopping_) break;
            // The flag is cleared before unlocking, so a commit during the checkpoint sets it
            // again and causes another round; the mutex is not held while SQLite works.
            requested_.store(false, std::memory_order_release);
            lock.unlock();
            if (db != nullptr) {
                const int code = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
                // Busy only means another checkpoint ran; the next commit asks again.
                if (code != SQLITE_OK && code != SQLITE_BUSY && code != SQLITE_LOCKED)
                    log_error("checkpoint of %s failed: %s", path_.c_str(), sqlite3_errstr(code));
            }
            lock.lock();
        }
        lock.unlock();
        if (db != nullptr) sqlite3_close(db);
    }

    std::string path_;
    sqlite3* db_;  // used by the thread only, once it runs
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    std::atomic<bool> requested_{false};
    std::thread thread_;
};

int read_messages::on_commit(void* self, sqlite3*, const char*, int pages)
{
    auto* store = static_cast<read_messages*>(self);
    // pages is the number of pages now in the log; below checkpoint_pages nothing is requested.
    if (pages >= checkpoint_pages && store->checkpointer_) store->checkpointer_->request();
    return SQLITE_OK;
}

const char* sqlite_error_category::name() const noexcept
{
    return "sqlite3";
}

std::string sqlite_error_category::message(int code) const
{
    return sqlite3_errstr(code);
}

boost::system::error_condition sqlite_error_category::default_error_condition(int code) const noexcept
{
    // Each SQLite code maps to a condition of this same category, with no mapping to generic
    // errors.
    return boost::system::error_condition(code, *this);
}

const boost::system::error_category& sqlite_category()
{
    static const sqlite_error_category category;
    return category;
}

sqlite_transaction::sqlite_transaction(sqlite3* db) : db_(db)
{
    exec(db_, "begin transaction");
}

sqlite_transaction::~sqlite_transaction()
{
    // The transaction ends on scope exit by committing; it is rolled back only when the commit
    // fails.
    if (sqlite3_exec(db_, "commit transaction", nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(db_, "rollback transaction", nullptr, nullptr, nullptr);
}

read_messages::read_messages() : read_messages(get_configuration_directory() + file_name) {}

read_messages::read_messages(std::string path) : path_(std::move(path))
{
    open_or_recover();
}

read_messages::~read_messages()
{
    close();
}

void read_messages::open()
{
    make_private_file(path_);
    // The path is made private first, so the file SQLite opens already has owner-only mode. A
    // failed open can still set db_, which the catch below closes.
    const int code = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    try {
        check(code);
        // Extended codes tell a duplicate apart from a row for an unknown contact.
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, busy_timeout_ms);
        // Every answered message is a commit on the communicator thread: with a write-ahead log
        // a commit is one append, not a journal file and two flushes. A crash of the process
        // loses nothing; a power cut may lose the last marks, and a resend is then shown again.
        exec(db_, "PRAGMA journal_mode = WAL");
        exec(db_, "PRAGMA synchronous = NORMAL");
        exec(db_, schema);
        // Foreign keys are a per-connection setting, off by default, so they are turned on here;
        // the received rows' reference to seen_hashes depends on it.
        exec(db_, "PRAGMA foreign_keys = true");
        quick_check(db_);
        for (std::size_t i = 0; i < statement_count; ++i)
            check(sqlite3_prepare_v2(db_, statement_texts[i], -1, &statements_[i], nullptr));
        // Replaces SQLite's own checkpoint after commits, which would run on this thread.
        checkpointer_ = std::make_unique<checkpointer>(path_);
        // The hook is set last, once the checkpointer exists, since on_commit reaches the
        // checkpointer through this object.
        sqlite3_wal_hook(db_, &read_messages::on_commit, this);
    } catch (...) {
        close();
        throw;
    }
}

void read_messages::open_or_recover()
{
    try {
        open();
    } catch (const boost::system::system_error& error) {
        // Only damage reported by SQLite leads to moving the file aside; a busy, locked or
        // unopenable file, or any other exception, reaches the caller.
        if (error.code().category() != sqlite_category() || !is_damage(error.code().value())) throw;
        move_aside_and_reopen(error.what());
    }
}

void read_messages::close() noexcept
{
    // Its connection must not outlive the file it was opened on (a damaged one is moved away).
    if (db_ != nullptr) sqlite3_wal_hook(db_, nullptr, nullptr);
    // Resetting joins the checkpoint thread, which closes its own connection before it ends.
    checkpointer_.reset();
    for (auto& statement : statements_) {
        // Statements are finalized before sqlite3_close, which otherwise answers busy.
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    if (db_ == nullptr) return;
    // Closing is tried up to ten times, 100 ms apart; db_ is cleared after the last try whatever
    // its result.
    for (int attempt = 1; sqlite3_close(db_) == SQLITE_BUSY && attempt < 10; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    db_ = nullptr;
}

void read_messages::move_aside_and_reopen(const char* reason)
{
    close();
    const std::string aside = path_ + ".corrupt";
    if (std::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT)
        log_error("cannot move %s aside: %s", path_.c_str(), std::strerror(errno));
    else
        log_error("%s is damaged (%s); moved to %s, starting a new one", path_.c_str(), reason, aside.c_str());
    // A journal left beside the damaged file would be rolled into the new one.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::string side = path_ + suffix;
        // Results are ignored, as a side file may not exist.
        std::rename(side.c_str(), (side + ".corrupt").c_str());
    }
    // A failure here is not caught again; it reaches the caller of guarded or open_or_recover.
    open();
}

template <typename Operation>
auto read_messages::guarded(Operation&& operation) -> decltype(operation())
{
    // db_ is null after any close, including the one a failed reopen makes, so the next call tries
    // to open again.
    if (db_ == nullptr) open();
    try {
        return operation();
    } catch (const boost::system::system_error& error) {
        if (error.code().category() != sqlite_category() || !is_damage(error.code().value())) throw;
        move_aside_and_reopen(error.what());
    }
    // The operation runs at most twice, once on the damaged file and once on the new one, and a
    // second failure propagates; an operation must therefore tolerate being rerun from its start.
    return operation();
}

std::int64_t read_messages::subscription_id(const public_key_t& contact_key)
{
    return guarded([&] {
        {
            // The inner braces reset the select before the insert runs. For example, a key not yet
            // stored gives SQLITE_DONE, is inserted, and its new rowid is returned as its id.
            statement_use select(statement(select_subscription));
            select.bind(1, contact_key.data(), static_cast<int>(contact_key.size()));
            const int code = select.step();
            if (code == SQLITE_ROW) return static_cast<std::int64_t>(sqlite3_column_int64(select.get(), 0));
            if (code != SQLITE_DONE) raise(code);
        }
        statement_use insert(statement(insert_subscription));
        insert.bind(1, contact_key.data(), static_cast<int>(contact_key.size()));
        insert.step_done();
        return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
    });
}

void read_messages::mark_received(std::uint32_t sequence_number, const std::string& call_id,
                                  std::int64_t subscription, const std::optional<sha1_hash>& hash)
{
    guarded([&] {
        // The seen hash goes in first because the received row's (subscription, hash) refers to
        // seen_hashes while foreign keys are on.
        if (hash) add_seen_hash_once(subscription, *hash);
        const auto bind_all = [&](statement_use& use) {
            use.bind(1, subscription).bind(2, call_id).bind(3, static_cast<std::int64_t>(sequence_number));
            if (hash) use.bind(4, hash->data(), static_cast<int>(hash->size()));
        };
        {
            statement_use insert(statement(insert_received));
            bind_all(insert);
            const int code = insert.step();
            if (code == SQLITE_DONE) return;
            if (!is_duplicate(code)) raise(code);
        }
        // A row with the same subscription, call_id and sequence already exists. With a hash, the
        // hash is attached to that row only if the row has none yet; without one there is nothing
        // to add.
        if (!hash) return;
        statement_use update(statement(update_received_hash));
        bind_all(update);
        const int code = update.step();
        // The update can itself hit a duplicate when another row of this contact already holds the
        // hash, and that case is taken as already recorded.
        if (code != SQLITE_DONE && !is_duplicate(code)) raise(code);
    });
}

bool read_messages::is_received(std::uint32_t sequence_number, const std::string& call_id,
                                std::int64_t subscription)
{
    return guarded([&] {
        statement_use select(statement(count_received));
        select.bind(1, subscription).bind(2, call_id).bind(3, static_cast<std::int64_t>(sequence_number));
        int code = select.step();
        if (code != SQLITE_ROW) raise(code);
        const std::int64_t count = sqlite3_column_int64(select.get(), 0);
        // Steps past the single count row so the statement ends in DONE.
        select.step_done();
        return count != 0;
    });
}

void read_messages::purge_old()
{
    guarded([&] {
        statement_use purge(statement(delete_old_received));
        purge.step_done();
    });
}

bool read_messages::add_seen_hash(std::int64_t subscription, const sha1_hash& hash)
{
    return guarded([&] { return add_seen_hash_once(subscription, hash); });
}

bool read_messages::add_seen_hash_once(std::int64_t subscription, const sha1_hash& hash)
{
    // Returns false when the hash is new and true when it was already seen.
    statement_use insert(statement(insert_seen_hash));
    insert.bind(1, subscription).bind(2, hash.data(), static_cast<int>(hash.size()));
    const int code = insert.step();
    if (code == SQLITE_DONE) return false;
    if (is_duplicate(code)) return true;
    raise(code);
}

void read_messages::mark_hash_received(std::int64_t subscription, const sha1_hash& hash)
{
    guarded([&] {
        // The received row refers to the seen hash; without it the row could not be written.
        add_seen_hash_once(subscription, hash);
        statement_use insert(statement(insert_received));
        // Only the contact and the hash are bound, so call_id and sequence_number are NULL; SQLite
        // treats NULLs as distinct in a unique index, so only a second row with the same hash
        // counts as a duplicate.
        insert.bind(1, subscription).bind(4, hash.data(), static_cast<int>(hash.size()));
        const int code = insert.step();
        if (code != SQLITE_DONE && !is_duplicate(code)) raise(code);
    });
}

std::vector<sha1_hash> read_messages::unreceived_hashes(std::int64_t subscription)
{
    return guarded([&] {
        std::vector<sha1_hash> hashes;
        statement_use select(statement(select_unreceived_hashes));
        select.bind(1, subscription);
        for (;;) {
            const int code = select.step();
            if (code == SQLITE_DONE) break;
            if (code != SQLITE_ROW) raise(code);
            sha1_hash hash{};
            const void* bytes = sqlite3_column_blob(select.get(), 0);
            const int size = sqlite3_column_bytes(select.get(), 0);
            // A blob shorter than the hash fills only its start and leaves the rest zero; a longer
            // one is cut to the hash size.
            if (bytes != nullptr) std::memcpy(hash.data(), bytes, std::min<std::size_t>(hash.size(), size));
            hashes.push_back(hash);
        }
        return hashes;
    });
}

void read_messages::set_clock_offset(std::int64_t subscription, std::uint32_t device, std::int64_t offset_us)
{
    guarded([&] {
        // Device ids are kept as signed 32-bit values, with the same cast on read; for example,
        // 0xFFFFFFFF is stored as -1.
        const std::int32_t stored_device = static_cast<std::int32_t>(device);
        statement_use update(statement(update_clock_offset));
        // Offsets are stored in milliseconds, truncated toward zero: 1234567 µs is stored as 1234
        // and read back by clock_offset as 1234000.
        update.bind(1, subscription).bind_int(2, stored_device).bind(3, offset_us / 1000);
        update.step_done();
        if (sqlite3_changes(db_) != 0) return;

        // The first offset for a device inserts its row with the default offset 0 and then runs
        // the same update again, both inside one transaction.
        sqlite_transaction transaction(db_);
        {
            statement_use insert(statement(insert_device));
            insert.bind(1, subscription).bind_int(2, stored_device);
            insert.step_done();
        }
        // The update has already run to DONE; resetting keeps its bindings, so stepping again
        // applies the same values to the new row.
        sqlite3_reset(update.get());
        update.step_done();
    });
}

std::int64_t read_messages::clock_offset(std::int64_t subscription, std::uint32_t device)
{
    return guarded([&] {
        statement_use select(statement(select_clock_offset));
        select.bind(1, subscription).bind_int(2, static_cast<std::int32_t>(device));
        const int code = select.step();
        // A device with no stored row reads as offset 0.
        if (code == SQLITE_DONE) return std::int64_t{0};
        if (code != SQLITE_ROW) raise(code);
        return static_cast<std::int64_t>(sqlite3_column_int64(select.get(), 0)) * 1000;
    });
}

std::pair<std::optional<shown_creation>, std::optional<shown_creation>> read_messages::shown_around(
    std::int64_t subscription, std::uint32_t device, std::int64_t stated_ms)
{
    return guarded([&] {
        const auto one = [&](statement_index index) -> std::optional<shown_creation> {
            statement_use select(statement(index));
            select.bind(1, subscription).bind_int(2, static_cast<std::int32_t>(device)).bind(3, stated_ms);
            const int code = select.step();
            if (code == SQLITE_DONE) return std::nullopt;
            if (code != SQLITE_ROW) raise(code);
            return shown_creation{sqlite3_column_int64(select.get(), 0), sqlite3_column_int64(select.get(), 1)};
        };
        // before is the latest entry stated at or before stated_ms, and after is the earliest
        // entry stated at or after it; an exact match is returned as both.
        return std::make_pair(one(select_shown_before), one(select_shown_after));
    });
}

void read_messages::add_shown(std::int64_t subscription, std::uint32_t device, const shown_creation& shown)
{
    guarded([&] {
        const auto stored_device = static_cast<std::int32_t>(device);
        sqlite_transaction transaction(db_);
        {
            statement_use insert(statement(insert_shown));
            // insert or ignore leaves an existing entry with the same stated time unchanged.
            insert.bind(1, subscription).bind_int(2, stored_device).bind(3, shown.stated_ms).bind(4, shown.shown_ms);
            insert.step_done();
        }
        statement_use prune(statement(prune_shown));
        // Keeps the device's newest shown_history entries by stated time: the subquery picks the
        // entry just past them, and that entry and every older one are deleted. With three kept
        // and entries stated 10, 20, 30 and 40, offset 3 yields 10 and only that entry goes; with
        // three entries or fewer the subquery is NULL and nothing is deleted.
        prune.bind(1, subscription).bind_int(2, stored_device).bind_int(3, shown_history);
        prune.step_done();
    });
}
