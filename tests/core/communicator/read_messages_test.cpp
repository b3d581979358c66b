/*
 * Tests the store that records which messages (sequence number, call id, subscription) were
 * received, the item hashes seen per contact, and the clock offsets and shown times kept per
 * device. Each test opens a store on a file in a fresh temporary directory. Many close it and
 * reopen it to check that the data lasts. exec_beside opens a second connection to age rows or to
 * build an older schema that the store must load. database_sync_watch replaces SQLite's default
 * VFS with a wrapper that notes which thread synced the main database file, so a test can see
 * whether checkpoints run away from the marking thread. The damage tests overwrite the file's
 * bytes and expect the store to move the file aside as ".corrupt" and carry on with a fresh one.
 */
#include "core/communicator/read_messages.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/configuration_directory.h"
#include "core/foundation/key_handle.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

// Builds a 32-byte key with every byte equal to fill, so key_of(0xA1) is 32 bytes of 0xA1;
// different fills give different contacts.
public_key_t key_of(std::uint8_t fill)
{
    std::string bytes(32, static_cast<char>(fill));
    return public_key_t::from_bytes(std::string_view(bytes));
}

// Every byte of the hash equals fill, so hash_of(1) is the blob x'0101…01' and hash_of(4) is
// x'0404…04', which the SQL updates below match by hex.
sha1_hash hash_of(std::uint8_t fill)
{
    sha1_hash hash{};
    hash.fill(fill);
    return hash;
}

// unreceived_hashes is not checked for order, so both sides are compared as sorted copies.
std::vector<sha1_hash> sorted(std::vector<sha1_hash> hashes)
{
    std::sort(hashes.begin(), hashes.end());
    return hashes;
}

// Keeps the permission bits plus the setuid, setgid and sticky bits (mask 07777). A failed stat
// gives 0, so a missing file never passes a check for 0600.
unsigned file_mode(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The default VFS with every sync of a main database file noted with the thread that waited
// for it: a checkpoint is what syncs the database file.
class database_sync_watch {
public:
    // Copies the default VFS and replaces only xOpen. Each open file then gets a wrapper whose
    // methods all forward to the real file object, so SQLite behaves as before apart from the
    // recorded syncs.
    database_sync_watch()
    {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "database-sync-watch";
        // Each file is laid out as a watched_file header followed directly by the real VFS's own
        // file object, which real() finds at offset sizeof(watched_file).
        vfs_.szOsFile = static_cast<int>(sizeof(watched_file)) + real_->szOsFile;
        vfs_.pNext = nullptr;
        vfs_.xOpen = &open;
        methods_ = {};
        // Version 3 makes SQLite use the shared-memory and fetch methods below; the store's
        // write-ahead log needs the xShm calls.
        methods_.iVersion = 3;
        methods_.xClose = [](sqlite3_file* f) {
            const int code = real(f)->pMethods->xClose(real(f));
            f->pMethods = nullptr;
            return code;
        };
        methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
            return real(f)->pMethods->xRead(real(f), b, n, o);
        };
        methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
            return real(f)->pMethods->xWrite(real(f), b, n, o);
        };
        methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
        // Records syncs of main database files only; syncs of the log and journal go through
        // unrecorded, because a checkpoint is what syncs the database file.
        methods_.xSync = [](sqlite3_file* f, int flags) {
            if (reinterpret_cast<watched_file*>(f)->main_db) {
                // A checkpoint may sync on another thread while the test thread reads syncs(), so
                // the list is guarded.
                std::lock_guard<std::mutex> lock(current_->mutex_);
                current_->syncs_.push_back(std::this_thread::get_id());
            }
            return real(f)->pMethods->xSync(real(f), flags);
        };
        methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
        methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
        methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
        methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) {
            return real(f)->pMethods->xCheckReservedLock(real(f), r);
        };
        methods_.xFileControl = [](sqlite3_file* f, int op, void* a) {
            return real(f)->pMethods->xFileControl(real(f), op, a);
        };
        methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
        methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
            return real(f)->pMethods->xDeviceCharacteristics(real(f));
        };
        methods_.xShmMap = [](sqlite3_file* f, int i, int n, int e, void volatile** p) {
            return real(f)->pMethods->xShmMap(real(f), i, n, e, p);
        };
        methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
            return real(f)->pMethods->xShmLock(real(f), o, n, fl);
        };
        methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
        methods_.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
        methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
            return real(f)->pMethods->xFetch(real(f), o, n, p);
        };
        methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
            return real(f)->pMethods->xUnfetch(real(f), o, p);
        };
        // The methods are captureless lambdas turned into plain function pointers, so they can
        // reach this object only through the static current_; only one watch may exist at a time.
        current_ = this;
        // Registered as the default (second argument 1), so a store that calls sqlite3_open
        // without naming a VFS goes through the watch. The watch must be built before the store
        // opens its file.
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~database_sync_watch()
    {
        // Puts the real VFS back as the default; any store opened through the watch must be closed
        // before this runs, as the test's declaration order ensures.
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
        current_ = nullptr;
    }
    database_sync_watch(const database_sync_watch&) = delete;
    database_sync_watch& operator=(const database_sync_watch&) = delete;

    // Returns a copy taken under the lock, so the caller can count entries while syncs keep
    // arriving.
    std::vector<std::thread::id> syncs()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return syncs_;
    }
    // Clears the syncs made while the store was opened and its schema written, so only the ones
    // that follow are counted.
    void forget()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        syncs_.clear();
    }

private:
    // base must stay the first member so that the sqlite3_file pointer SQLite passes can be cast
    // to watched_file.
    struct watched_file {
        sqlite3_file base;
        bool main_db;
    };
    static sqlite3_file* real(sqlite3_file* f)
    {
        return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(watched_file));
    }
    // Opens the real file in the space after the header and notes from the open flags whether it
    // is a main database. The wrapper methods are installed only if the real open set its own, so
    // a failed open leaves pMethods null and SQLite never closes a file that never opened.
    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out)
    {
        auto* watched = reinterpret_cast<watched_file*>(f);
        watched->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
        const int code = current_->real_->xOpen(current_->real_, name, real(f), flags, out);
        watched->base.pMethods = real(f)->pMethods ? &current_->methods_ : nullptr;
        return code;
    }

    static inline database_sync_watch* current_ = nullptr;
    sqlite3_vfs* real_;
    sqlite3_vfs vfs_;
    sqlite3_io_methods methods_;
    std::mutex mutex_;
    std::vector<std::thread::id> syncs_;
};

class read_messages_test : public ::testing::Test {
protected:
    std::string path() const { return dir.str() + "/messages.sqlite3"; }

    // A second connection to the file, as another program would open it; used to age rows.
    void exec_beside(const std::string& sql)
    {
        // A separate connection, as another program would use; it sees what the store has
        // committed.
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(path().c_str(), &db));
        // The guard closes the connection on every path, including the early return of a failed
        // ASSERT, which leaves only this helper.
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close);
        char* error = nullptr;
        const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        const std::string text = error ? error : "";
        sqlite3_free(error);
        ASSERT_EQ(SQLITE_OK, code) << sql << ": " << text;
    }

    void write_file(const std::string& where, const std::string& bytes)
    {
        // Truncates and writes raw bytes, so the file holds exactly what is given, damaged or not.
        std::ofstream out(where, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    std::string read_file(const std::string& where)
    {
        std::ifstream in(where, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    tavlo::test::temp_dir dir;
};

// Commits 3000 marks one by one so that the log grows and checkpoints come due. It then checks
// that none of the main-file syncs happened on this thread, and that some sync did happen
// elsewhere within the wait.
TEST_F(read_messages_test, checkpoints_wait_for_the_disk_on_a_thread_of_their_own)
{
    database_sync_watch watch;
    constexpr int messages = 3000;
    {
        read_messages store(path());
        const std::int64_t alice = store.subscription_id(key_of(0xA1));
        // Syncs made while opening and while creating the subscription row are not part of what is
        // measured.
        watch.forget();
        for (int i = 0; i < messages; ++i)
            store.mark_received(static_cast<std::uint32_t>(i), "call-" + std::to_string(i), alice, std::nullopt);
        const auto on_this_thread = [&] {
            const auto syncs = watch.syncs();
            return std::count(syncs.begin(), syncs.end(), std::this_thread::get_id());
        };
        EXPECT_EQ(on_this_thread(), 0) << "the thread that marks messages ran a checkpoint";
        EXPECT_TRUE(tavlo::test::wait_until([&] { return watch.syncs().size() > 0; }))
            << "nothing copied the log into the file";
    }
    read_messages reopened(path());
    const std::int64_t alice = reopened.subscription_id(key_of(0xA1));
    // A stride of 97 samples 31 of the 3000 messages (0, 97, …, 2910) after the reopen, so the
    // rows are known to have reached disk.
    for (int i = 0; i < messages; i += 97)
        EXPECT_TRUE(reopened.is_received(static_cast<std::uint32_t>(i), "call-" + std::to_string(i), alice)) << i;
}

// An id is issued once per key: asking again, in the same session or after a reopen, gives the
// same number.
TEST_F(read_messages_test, subscription_ids_are_stable_per_key_and_survive_reopening)
{
    std::int64_t alice = 0, bob = 0;
    {
        read_messages store(path());
        alice = store.subscription_id(key_of(0xA1));
        bob = store.subscription_id(key_of(0xB2));
        EXPECT_NE(alice, bob);
        EXPECT_EQ(alice, store.subscription_id(key_of(0xA1)));
    }
    read_messages reopened(path());
    EXPECT_EQ(alice, reopened.subscription_id(key_of(0xA1)));
    EXPECT_EQ(bob, reopened.subscription_id(key_of(0xB2)));
}

// A message counts as received only when sequence, call id and subscription all match. The call id
// is compared as exact text, so "0012", "12" and "12.0" differ, case matters, and the empty id
// matches nothing.
TEST_F(read_messages_test, only_the_exact_triple_is_received)
{
    read_messages store(path());
    const std::int64_t alice = store.subscription_id(key_of(1));
    const std::int64_t bob = store.subscription_id(key_of(2));
    store.mark_received(12, "0012", alice, std::nullopt);
    store.mark_received(7, "AbC@host", alice, std::nullopt);

    struct probe {
        std::uint32_t sequence;
        const char* call_id;
        std::int64_t subscription;
        bool received;
    };
    const probe probes[] = {
        {12, "0012", alice, true},
        {12, "12", alice, false},  // a numeric column would fold these together
        {12, "12.0", alice, false},
        {13, "0012", alice, false},
        {12, "0012", bob, false},
        {7, "AbC@host", alice, true},
        {7, "abc@host", alice, false},
        {7, "", alice, false},
    };
    for (const auto& p : probes)
        EXPECT_EQ(p.received, store.is_received(p.sequence, p.call_id, p.subscription))
            << p.sequence << " " << p.call_id << " " << p.subscription;

    // Marked once more, with or without a hash, nothing changes for the others.
    store.mark_received(12, "0012", alice, std::nullopt);
    // Marking "12" adds a row of its own beside "0012", and "012", never marked, stays unreceived.
    store.mark_received(12, "12", alice, std::nullopt);
    EXPECT_TRUE(store.is_received(12, "12", alice));
    EXPECT_TRUE(store.is_received(12, "0012", alice));
    EXPECT_FALSE(store.is_received(12, "012", alice));
}

// 0xFFFFFFFF must come back whole rather than folded into a negative or a shorter number, and must
// not match 0x7FFFFFFF.
TEST_F(read_messages_test, large_sequence_numbers_are_kept_whole)
{
    read_messages store(path());
    const std::int64_t alice = store.subscription_id(key_of(1));
    store.mark_received(0xFFFFFFFFu, "x", alice, std::nullopt);
    EXPECT_TRUE(store.is_received(0xFFFFFFFFu, "x", alice));
    EXPECT_FALSE(store.is_received(0x7FFFFFFFu, "x", alice));
}

// add_seen_hash answers whether the hash was already seen for that subscription: false the first
// time, true after that. Seeing a hash under one contact does not mark it seen for the other.
TEST_F(read_messages_test, seen_hashes_are_per_contact)
{
    read_messages store(path());
    const std::int64_t alice = store.subscription_id(key_of(1));
    const std::int64_t bob = store.subscription_id(key_of(2));

    EXPECT_FALSE(store.add_seen_hash(alice, hash_of(9)));
    EXPECT_TRUE(store.add_seen_hash(alice, hash_of(9)));
    // The same item target under another contact is that contact's first sighting.
    EXPECT_FALSE(store.add_seen_hash(bob, hash_of(9)));
    EXPECT_TRUE(store.add_seen_hash(bob, hash_of(9)));

    // A received message carrying a hash records the hash as seen first.
    store.mark_received(1, "m1", alice, hash_of(5));
    EXPECT_TRUE(store.add_seen_hash(alice, hash_of(5)));
    // ...and the same item can be delivered for the other contact too.
    store.mark_received(1, "m1", bob, hash_of(5));
    EXPECT_TRUE(store.is_received(1, "m1", bob));
}

// unreceived_hashes lists a contact's seen hashes that are neither attached to a received row nor
// marked received. Alice saw 1 to 4, 2 was delivered from its item and 3 was marked, which leaves
// {1, 4}.
TEST_F(read_messages_test, unreceived_hashes_leave_out_received_items)
{
    read_messages store(path());
    const std::int64_t alice = store.subscription_id(key_of(1));
    const std::int64_t bob = store.subscription_id(key_of(2));
    for (std::uint8_t h = 1; h <= 4; ++h) store.add_seen_hash(alice, hash_of(h));
    store.add_seen_hash(bob, hash_of(1));

    store.mark_received(1, "m1", alice, hash_of(2));  // delivered from its item
    store.mark_hash_received(alice, hash_of(3));      // could not be used
    EXPECT_EQ(sorted({hash_of(1), hash_of(4)}), sorted(store.unreceived_hashes(alice)));
    EXPECT_EQ(std::vector<sha1_hash>{hash_of(1)}, store.unreceived_hashes(bob));

    // An item never seen before is recorded as seen and not fetched again.
    store.mark_hash_received(alice, hash_of(7));
    EXPECT_TRUE(store.add_seen_hash(alice, hash_of(7)));
    EXPECT_EQ(sorted({hash_of(1), hash_of(4)}), sorted(store.unreceived_hashes(alice)));
    store.mark_hash_received(alice, hash_of(7));  // twice is fine

    // Seen 15 days ago: never asked for again; 13 days ago: still.
    exec_beside("update seen_hashes set received = datetime('now', '-15 days') where hash = x'"
                "0101010101010101010101010101010101010101'");
    exec_beside("update seen_hashes set received = datetime('now', '-13 days') where hash = x'"
                "0404040404040404040404040404040404040404'");
    EXPECT_EQ(std::vector<sha1_hash>{hash_of(4)}, store.unreceived_hashes(alice));
}

// Hash 8 attaches to the row because the direct delivery left it without one. Hash 9 comes when
// the row already holds 8, so it stays seen but unattached, which is why it alone is listed.
TEST_F(read_messages_test, a_hash_joins_a_received_row_only_when_it_has_none)
{
    read_messages store(path());
    const std::int64_t alice = store.subscription_id(key_of(1));
    store.mark_received(3, "c3", alice, std::nullopt);  // delivered directly
    store.mark_received(3, "c3", alice, hash_of(8));    // its item arrives later
    store.mark_received(3, "c3", alice, hash_of(9));    // a second item for the same message
    // 8 is attached to the row; 9 was seen but names no received row.
    EXPECT_EQ(std::vector<sha1_hash>{hash_of(9)}, store.unreceived_hashes(alice));
    EXPECT_TRUE(store.is_received(3, "c3", alice));
}

// Offsets are given in microseconds and read back cut to whole milliseconds toward zero: 1999
// gives 1000, -1500 gives -1000, -999 gives 0 and 123456789 gives 123456000. Device ids at and
// above 2^31 stay distinct, and an unknown device or contact reads as 0.
TEST_F(read_messages_test, clock_offsets_are_kept_in_milliseconds)
{
    struct sample {
        std::uint32_t device;
        std::int64_t stored_us;
        std::int64_t read_us;
    };
    const sample samples[] = {
        {1, 1999, 1000},
        {2, -1500, -1000},
        {3, -999, 0},
        {0xFFFFFFFFu, 123456789, 123456000},
        {0x80000000u, -7000, -7000},
    };
    {
        read_messages store(path());
        const std::int64_t alice = store.subscription_id(key_of(1));
        EXPECT_EQ(0, store.clock_offset(alice, 1));
        for (const auto& s : samples) store.set_clock_offset(alice, s.device, s.stored_us);
        for (const auto& s : samples) EXPECT_EQ(s.read_us, store.clock_offset(alice, s.device)) << s.device;
        // Setting a known device again replaces its offset rather than adding a second row.
        store.set_clock_offset(alice, 1, 42000);  // an update of a known device
        EXPECT_EQ(42000, store.clock_offset(alice, 1));
        EXPECT_EQ(0, store.clock_offset(store.subscription_id(key_of(2)), 1));
    }
    read_messages reopened(path());
    const std::int64_t alice = reopened.subscription_id(key_of(1));
    EXPECT_EQ(42000, reopened.clock_offset(alice, 1));
    EXPECT_EQ(-1000, reopened.clock_offset(alice, 2));
}

// A file written before shown times were kept loads; the times shown for a device's messages
// then outlive a reopening, per device, the newest few only.
TEST_F(read_messages_test, shown_times_are_kept_per_device_also_in_a_file_that_had_none)
{
    // Builds by hand a file with only the subscriptions and devices tables. Its stored offset of
    // 42 reads back as 42000, so the column holds milliseconds; subscription 1 is the key x'00'.
    exec_beside(
        "create table subscriptions (subscription_id integer primary key not null, public_key blob unique not null); "
        "create table devices (subscription_id integer references subscriptions not null, device_id integer not "
        "null, clock_offset integer not null default 0, primary key(subscription_id, device_id)); "
        "insert into subscriptions(public_key) values (x'00'); insert into devices values (1, 7, 42);");
    using shown = std::optional<shown_creation>;
    // Two optionals match when both are empty, or when both hold the same stated and shown times.
    const auto equal = [](const shown& a, const shown& b) {
        return a.has_value() == b.has_value() && (!a || (a->stated_ms == b->stated_ms && a->shown_ms == b->shown_ms));
    };
    {
        read_messages store(path());
        EXPECT_EQ(42000, store.clock_offset(1, 7)) << "the old rows stay";
        const std::int64_t alice = store.subscription_id(key_of(1));
        // shown_around gives the entries around a stated time as the pair (before, after); before
        // is empty while the device has none.
        EXPECT_FALSE(store.shown_around(alice, 7, 100).first);
        store.add_shown(alice, 7, {100, 150});
        store.add_shown(alice, 7, {100, 170});  // the first time shown for a creation time stays
        store.add_shown(alice, 7, {200, 260});
        store.add_shown(alice, 8, {150, 999});  // another device of hers
    }
    read_messages store(path());
    const std::int64_t alice = store.subscription_id(key_of(1));
    struct row {
        std::int64_t stated;
        shown before, after;
    };
    // At 50 nothing is before and 100 is after. At 100 the exact entry is both. 150 falls between
    // 100 and 200, and at 300 nothing is after. The entry for device 8 never appears for device 7.
    for (const row& r : {row{50, {}, shown{{100, 150}}}, row{100, shown{{100, 150}}, shown{{100, 150}}},
                         row{150, shown{{100, 150}}, shown{{200, 260}}}, row{300, shown{{200, 260}}, {}}}) {
        const auto [before, after] = store.shown_around(alice, 7, r.stated);
        EXPECT_TRUE(equal(before, r.before)) << r.stated;
        EXPECT_TRUE(equal(after, r.after)) << r.stated;
    }
    // Adds shown_history + 10 entries stated 1000 onward. The oldest ten (1000–1009) are let go,
    // so nothing lies at or before 1009, and 1010 is the oldest kept.
    for (int i = 0; i < read_messages::shown_history + 10; ++i) store.add_shown(alice, 9, {1000 + i, 2000 + i});
    EXPECT_FALSE(store.shown_around(alice, 9, 1009).first) << "the oldest are let go";
    EXPECT_TRUE(equal(store.shown_around(alice, 9, 1010).first, shown{{1010, 2010}}));
}

// Rows aged 29 days go and rows aged 27 days stay, so the cutoff lies between the two; a fresh row
// also stays.
TEST_F(read_messages_test, purge_forgets_rows_older_than_28_days)
{
    read_messages store(path());
    const std::int64_t alice = store.subscription_id(key_of(1));
    store.mark_received(29, "old", alice, std::nullopt);
    store.mark_received(27, "recent", alice, std::nullopt);
    store.mark_received(0, "new", alice, std::nullopt);
    exec_beside("update received_messages set last_received = datetime('now', '-29 days') where call_id = 'old'");
    exec_beside("update received_messages set last_received = datetime('now', '-27 days') where call_id = 'recent'");

    store.purge_old();
    EXPECT_FALSE(store.is_received(29, "old", alice));
    EXPECT_TRUE(store.is_received(27, "recent", alice));
    EXPECT_TRUE(store.is_received(0, "new", alice));
}

// A new file is created as 0600, and reopening resets a file widened to 0644. The log and
// shared-memory files, when they exist after a write, must also be 0600.
TEST_F(read_messages_test, file_is_private_to_its_owner)
{
    { read_messages store(path()); }
    EXPECT_EQ(0600u, file_mode(path()));
    ASSERT_EQ(0, ::chmod(path().c_str(), 0644));
    read_messages reopened(path());
    EXPECT_EQ(0600u, file_mode(path()));
    reopened.mark_received(1, "a", reopened.subscription_id(key_of(1)), std::nullopt);
    for (const char* side : {"-wal", "-shm"}) {
        if (boost::filesystem::exists(path() + side)) {
            EXPECT_EQ(0600u, file_mode(path() + side)) << side;
        }
    }
}

// The default store is the configuration directory joined with "messages.sqlite3" with no
// separator added, so the directory as returned ends in one. The setting is reset after use so
// later tests do not inherit it.
TEST_F(read_messages_test, default_store_lives_in_the_configuration_directory)
{
    set_configuration_directory(dir.str());
    {
        read_messages store;
        EXPECT_EQ(get_configuration_directory() + "messages.sqlite3", store.path());
        store.subscription_id(key_of(1));
    }
    set_configuration_directory("");
    EXPECT_TRUE(boost::filesystem::exists(path()));
}

// A file that is not a database is renamed with its bytes intact, and a new 0600 store takes its
// place and works.
TEST_F(read_messages_test, a_damaged_file_is_moved_aside_and_a_new_store_works)
{
    const std::string garbage = "this is not a database, just bytes left by a broken disk" + std::string(4000, 'x');
    write_file(path(), garbage);

    read_messages store(path());
    EXPECT_EQ(garbage, read_file(path() + ".corrupt"));
    const std::int64_t alice = store.subscription_id(key_of(1));
    store.mark_received(1, "a", alice, std::nullopt);
    EXPECT_TRUE(store.is_received(1, "a", alice));
    EXPECT_EQ(0600u, file_mode(path()));
}

TEST_F(read_messages_test, damaged_pages_are_found_at_opening)
{
    {
        read_messages store(path());
        const std::int64_t alice = store.subscription_id(key_of(1));
        store.mark_received(1, "c1", alice, std::nullopt);
    }
    // Adds 299 rows (sequence 2 to 300, on subscription 1) with 200-character call ids, so the
    // data spreads over enough pages to make the file longer than 16384 bytes.
    exec_beside("with recursive n(i) as (select 2 union all select i + 1 from n where i < 300) "
                "insert into received_messages(subscription_id, call_id, sequence_number) "
                "select 1, printf('%0200d', i), i from n");
    // Keep the header page, wreck the pages behind it.
    std::string bytes = read_file(path());
    ASSERT_GT(bytes.size(), 16384u);
    // The first 4096 bytes, which hold the header, are kept, so the file still opens as a database
    // and only a check of its pages can find the damage. The row for "c1" is then gone from the
    // fresh store.
    std::fill(bytes.begin() + 4096, bytes.begin() + 16384, '\x5a');
    write_file(path(), bytes);

    read_messages store(path());
    EXPECT_TRUE(boost::filesystem::exists(path() + ".corrupt"));
    const std::int64_t alice = store.subscription_id(key_of(1));
    EXPECT_FALSE(store.is_received(1, "c1", alice));
}

// The store stays open while its file is overwritten. Its next read must find the damage, set the
// file aside and answer from a fresh store: not received, offset 0.
TEST_F(read_messages_test, a_file_damaged_while_open_is_replaced_on_next_use)
{
    read_messages store(path());
    const std::int64_t alice = store.subscription_id(key_of(1));
    store.mark_received(1, "a", alice, std::nullopt);
    // Out of the write-ahead log into the file, where the damage will be.
    exec_beside("PRAGMA wal_checkpoint(TRUNCATE)");
    write_file(path(), std::string(8192, '\x7f'));

    EXPECT_FALSE(store.is_received(1, "a", alice));
    EXPECT_TRUE(boost::filesystem::exists(path() + ".corrupt"));
    EXPECT_EQ(0, store.clock_offset(alice, 3));
}

// An id the store never issued makes mark_received throw, not pass silently as a duplicate. The
// error carries the sqlite category and the text of sqlite3_errstr for its code, and
// set_clock_offset throws in the same way.
TEST_F(read_messages_test, failures_carry_sqlite_text)
{
    read_messages store(path());
    // A row for a contact the store never issued is refused, not taken for a duplicate.
    try {
        store.mark_received(1, "a", 4242, std::nullopt);
        FAIL() << "expected a refusal";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(&sqlite_category(), &error.code().category());
        EXPECT_STREQ(sqlite3_errstr(error.code().value()), error.what());
    }
    EXPECT_THROW(store.set_clock_offset(4242, 1, 1000), boost::system::system_error);

    // Opening in a directory that does not exist throws rather than moving anything aside.
    EXPECT_THROW(read_messages((dir.path() / "missing" / "messages.sqlite3").string()),
                 boost::system::system_error);
    EXPECT_STREQ("sqlite3", sqlite_category().name());
    EXPECT_EQ(sqlite_category().message(SQLITE_BUSY), sqlite3_errstr(SQLITE_BUSY));
}

}  // namespace
