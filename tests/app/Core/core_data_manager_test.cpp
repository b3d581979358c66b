/*
 * Tests for CoreDataManager, an SQLite store that is opened on its first performAndWait call, runs
 * each block in a StoreTransaction and returns an optional error instead of throwing. The
 * StoreFixture supplies the folder, the store path, a ready `store`, and raw SQL helpers
 * (rawInteger, rowCount) that read the file on a connection of their own. Several tests damage the
 * file, fill the disk or block opening. They then check what is kept aside, whether a new store
 * takes its place and what the replaced and reopened handlers see. Alerts arrive through
 * AlertManager's responder on the main queue, so each check first queues a marker block and spins
 * until it runs.
 */
#include "Foundation/dispatch_queue.h"
#include "Core/alert_manager.h"
#include "Core/core_data_manager.h"
#include "Core/store_transaction.h"
#include "Models/message_model.h"

#include "app/support/app_wait.h"
#include "app/support/store_fixture.h"
#include "support/full_disk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>

using namespace tavlo::test;

namespace {

using CoreDataManagerTest = StoreFixture;

// Builds an incoming message from `conversation` to "me" through MessageModel, so the row carries
// the model's defaults. For example, msecs 1000 gives the text "at 1000" and a UTC timestamp one
// second after the epoch.
Message messageRow(const QString& conversation, qint64 msecs)
{
    auto model = MessageModel::model();
    model->setConversationKey(conversation);
    model->setFromKey(conversation);
    model->setToKey(QStringLiteral("me"));
    model->setStringValue(QStringLiteral("at %1").arg(msecs));
    model->setTimestamp(QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC));
    Message row;
    row.fillWithModel(model.get());
    return row;
}

// Every alert shown while it lives, by title and text.
class AlertRecorder {
public:
    // The responder lambda captures `this`, so an alert that arrives while the recorder lives
    // lands in alerts_. Each call answers 0.
    AlertRecorder()
    {
        AlertManager::setResponder([this](const AlertManager::Alert& alert) {
            alerts_.push_back(alert);
            return 0;
        });
    }
    // Clears the responder so a later alert cannot reach the vector of a recorder that no longer
    // exists.
    ~AlertRecorder() { AlertManager::setResponder({}); }

    // The keys of the alerts shown so far, once the main queue has handed them over.
    QStringList keys(const QStringList& known)
    {
        // Alerts are delivered on the main queue, so a marker block queued now runs only after
        // those already queued; waiting for it makes alerts_ complete up to this point.
        bool drained = false;
        runOnMain([&] { drained = true; });
        EXPECT_TRUE(spin_until([&] { return drained; }));
        QStringList shown;
        for (const AlertManager::Alert& alert : alerts_) {
            // "?" stands for an alert that matches no known key, so an unexpected alert still
            // shows up in the compared list. If several candidates match, the last one wins.
            QString key = QStringLiteral("?");
            for (const QString& candidate : known) {
                // Builds the alert each key would produce and compares it by title and text, since
                // the recorded alert carries no key.
                const AlertManager::Alert expected = AlertManager::alertForKey(candidate, QStringLiteral("ERROR"));
                if (expected.title == alert.title && expected.text == alert.text) key = candidate;
            }
            shown << key;
        }
        return shown;
    }

private:
    // Alerts in the order the responder received them.
    std::vector<AlertManager::Alert> alerts_;
};

// Keys the recorder can name; any other store alert comes back as "?".
const QStringList kStoreAlerts{QStringLiteral("E_HISTORY_COULD_NOT_BE_READ"), QStringLiteral("E_HISTORY_NOT_FOUND"),
                               QStringLiteral("E_HISTORY_DISK_FULL"), QStringLiteral("E_HISTORY_CANNOT_BE_OPENED")};

// An unreadable or missing file gives an empty array, so a missing store compares equal to an
// empty one.
QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

TEST_F(CoreDataManagerTest, TheFirstOperationMakesAPrivateWalStoreInTheFolder)
{
    // The fixture has not touched the store yet, so the file must be made by the first operation
    // and not by construction.
    EXPECT_FALSE(QFile::exists(storePath()));
    openStore();
    struct stat info {};
    ASSERT_EQ(::stat(storePath().toUtf8().constData(), &info), 0);
    // Only the owner may read and write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(rawInteger("PRAGMA user_version"), CoreDataManager::schemaVersion());
    // The connection of its own sees the WAL through the -shm file the store made.
    EXPECT_TRUE(QFile::exists(storePath() + QStringLiteral("-wal")));
    // A new store starts with no rows.
    EXPECT_EQ(rowCount(), 0);
}

TEST_F(CoreDataManagerTest, AMissingFolderIsNotMadeAndEveryOperationFails)
{
    // The path points into a subfolder that was never made.
    auto orphan = std::make_shared<CoreDataManager>(folder() + QStringLiteral("/absent/") + QLatin1String(kStoreFileName));
    // The second pass shows the failure repeats, rather than the first error leaving the manager
    // in some other state.
    for (int i = 0; i < 2; ++i) {
        const auto error = orphan->performAndWait([](StoreTransaction&) {});
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, QLatin1String(CoreDataManagerErrorDomain));
    }
    // The manager must not create missing parent folders.
    EXPECT_FALSE(QDir(folder() + QStringLiteral("/absent")).exists());
}

TEST_F(CoreDataManagerTest, RowsComeBackAsTheyWereWrittenNullsAndEmptiesApart)
{
    // Has an identity and a null nickname but no public key, so the round trip must keep null
    // distinct from empty.
    Contact placeholder;
    placeholder.identity = QStringLiteral("phone:+16502530000");
    placeholder.nickname = QString();
    placeholder.wasSentInvitation = true;
    Contact keyed;
    // The mirror case: a public key with a null identity and every flag set.
    keyed.publicKey = fresh_public_key();
    keyed.identity = QString();
    // The quote marks must survive as stored text.
    keyed.googlePhotoLinkETag = QStringLiteral("\"etag\"");
    keyed.summonedIdentity = QStringLiteral("email:me@example.org");
    keyed.isBlocked = keyed.hasPendingInvitation = keyed.didSummonMe = keyed.isConnected = true;
    Message picture = messageRow(fresh_public_key(), 1'700'000'000'001);
    picture.imageWidth = 320;
    picture.imageHeight = 240;
    picture.imageSpec = QStringLiteral("id,key,1234");
    picture.hasBeenRead = true;
    picture.status = 3;
    Message missedCall = messageRow(fresh_public_key(), 1'700'000'000'002);
    // A message with no data and an invalid timestamp must come back null in both fields, not as
    // empty or zero.
    missedCall.data = std::nullopt;
    missedCall.type = 1;
    missedCall.status = 2;
    missedCall.timestamp = QDateTime();

    ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) {
        t.insertContact(placeholder);
        t.insertContact(keyed);
        t.insertMessage(picture);
        t.insertMessage(missedCall);
    }),
              std::nullopt);
    // The checks below expect contacts in insertion order: the placeholder first, then the keyed
    // one.
    std::vector<ContactEntity> contacts;
    std::optional<Message> readPicture, readCall;
    ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) {
        contacts = t.fetchContacts();
        readPicture = t.messageWithID(picture.id);
        readCall = t.messageWithID(missedCall.id);
    }),
              std::nullopt);
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contacts[0].contact, placeholder);
    // A missing key must stay nullopt rather than becoming an empty string.
    EXPECT_EQ(contacts[0].contact.publicKey, std::nullopt);
    EXPECT_EQ(contacts[1].contact, keyed);
    EXPECT_EQ(readPicture, picture);
    // Checks through raw SQL that the width sits in its own column, not only in the round-tripped
    // object.
    EXPECT_EQ(rawInteger("SELECT imageWidth FROM Message WHERE imageSpec IS NOT NULL"), 320);
    EXPECT_EQ(readCall, missedCall);
}

TEST_F(CoreDataManagerTest, AFailedOperationWritesNothing)
{
    // The exception escapes the block after an insert. performAndWait must turn it into an error
    // and roll the insert back.
    const auto error = store->performAndWait([](StoreTransaction& t) {
        Contact contact;
        contact.publicKey = fresh_public_key();
        t.insertContact(contact);
        throw std::runtime_error("stop half way");
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(rowCount(), 0);

    // The unique key refuses a second row of one public key, and the first stays alone.
    Contact contact;
    // The first insert succeeds, the second with the same key returns an error, and the count
    // shows only one row stays.
    contact.publicKey = fresh_public_key();
    EXPECT_EQ(store->performAndWait([&](StoreTransaction& t) { t.insertContact(contact); }), std::nullopt);
    EXPECT_TRUE(store->performAndWait([&](StoreTransaction& t) { t.insertContact(contact); }));
    EXPECT_EQ(rowCount(), 1);
}

TEST_F(CoreDataManagerTest, ResetRemovesTheFilesAndTheNextOperationStartsEmpty)
{
    Contact contact;
    contact.publicKey = fresh_public_key();
    ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) { t.insertContact(contact); }), std::nullopt);
    // Closes the store and deletes the main file with its -wal and -shm companions.
    store->resetManager();
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(QFile::exists(storePath() + QLatin1String(suffix))) << suffix;
    // 99 is a sentinel, so a block that never ran cannot pass as an empty result.
    std::size_t count = 99;
    EXPECT_EQ(store->performAndWait([&](StoreTransaction& t) { count = t.fetchContacts().size(); }), std::nullopt);
    EXPECT_EQ(count, 0u);
    // The operation after the reset made the file again.
    EXPECT_TRUE(QFile::exists(storePath()));
}

TEST_F(CoreDataManagerTest, ConversationsReadNewestFirstAndMoveToAnotherKey)
{
    const QString oldKey = fresh_public_key();
    const QString newKey = fresh_public_key();
    const QString other = fresh_public_key();
    std::vector<Message> rows;
    // Timestamps 1000 to 1004, so rows[4] is the newest.
    for (qint64 i = 0; i < 5; ++i) rows.push_back(messageRow(oldKey, 1000 + i));
    // One outgoing message; moving the conversation must rewrite its toKey rather than its
    // fromKey.
    rows[1].fromKey = QStringLiteral("me");
    rows[1].toKey = oldKey;
    Message elsewhere = messageRow(other, 5000);
    ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) {
        for (const auto& row : rows) t.insertMessage(row);
        t.insertMessage(elsewhere);
    }),
              std::nullopt);

    std::vector<Message> page;
    std::int64_t moved = 0;
    ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) {
        // Newest first with 2 rows after skipping 1: the order is 1004, 1003, 1002, 1001, 1000, so
        // skipping rows[4] leaves rows[3] then rows[2].
        page = t.fetchMessages(oldKey, 2, 1);
        moved = t.moveMessages(oldKey, newKey);
    }),
              std::nullopt);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].id, rows[3].id);
    EXPECT_EQ(page[1].id, rows[2].id);
    // Only the five rows of oldKey move; `elsewhere` belongs to another conversation.
    EXPECT_EQ(moved, 5);

    std::vector<Message> after;
    std::vector<Message> sending;
    ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) {
        after = t.fetchMessages(newKey, 100, 0);
        sending = t.messagesWithStatus(0);
    }),
              std::nullopt);
    ASSERT_EQ(after.size(), 5u);
    for (const auto& row : after) {
        const bool toThem = row.id == rows[1].id;
        EXPECT_EQ(row.conversationKey, newKey);
        // The key on the far side follows the move, and "me" stays where it was.
        EXPECT_EQ(row.fromKey, toThem ? QStringLiteral("me") : newKey) << row.id.toStdString();
        EXPECT_EQ(row.toKey, toThem ? newKey : QStringLiteral("me")) << row.id.toStdString();
    }
    // No row set a status, so all six, `elsewhere` included, are read with status 0.
    EXPECT_EQ(sending.size(), 6u);
    Message changed = elsewhere;
    changed.status = 1;
    bool updated = false, deleted = false;
    ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) {
        updated = t.updateMessage(changed);
        deleted = t.deleteMessage(rows[0].id);
        sending = t.messagesWithStatus(0);
    }),
              std::nullopt);
    EXPECT_TRUE(updated);
    EXPECT_TRUE(deleted);
    // Six minus the one updated to status 1 and the one deleted leaves four.
    EXPECT_EQ(sending.size(), 4u);
}

// A store file that is no store, or that was cut short, is kept aside for whoever wants to
// look at it; a new store takes its place and the user hears of it once.
TEST_F(CoreDataManagerTest, ADamagedStoreIsKeptAsideAndANewOneStartsWithOneAlert)
{
    coordinator.reset();
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    // Two hundred contacts with 200-character nicknames grow the file past 8 pages of 4096 bytes.
    // Closing the manager must fold the WAL back, otherwise truncating the main file would not cut
    // real data.
    auto cutShort = [this] {
        for (int i = 0; i < 200; ++i) {
            Contact contact;
            contact.publicKey = fresh_public_key();
            contact.nickname = QString(200, QLatin1Char('n'));
            ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) { t.insertContact(contact); }), std::nullopt);
        }
        store.reset();
        ASSERT_FALSE(QFile::exists(storePath() + QStringLiteral("-wal")));
        QFile file(storePath());
        ASSERT_GT(file.size(), 8 * 4096);
        ASSERT_TRUE(file.resize(file.size() / 2));
    };
    // Returns a damage step that closes the manager and writes `bytes` over the store file.
    auto writeBytes = [this](const QByteArray& bytes) {
        return [this, bytes] {
            store.reset();
            QFile file(storePath());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        };
    };
    // Opens the store once so it has a schema, then raises user_version above anything the manager
    // writes. A well-formed file the manager cannot use counts as damage.
    auto newerSchema = [this] {
        ASSERT_EQ(store->performAndWait([](StoreTransaction&) {}), std::nullopt);
        store.reset();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(storePath().toUtf8().constData(), &db), SQLITE_OK);
        sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
    // The header and the schema read well, so the store opens; the rows' pages do not.
    auto pagesFailLater = [this] {
        // Same growth as cutShort. Past the first 8 pages every byte becomes 0xa5, and the file
        // must exceed 16 pages so at least half of it is damaged.
        for (int i = 0; i < 200; ++i) {
            Contact contact;
            contact.publicKey = fresh_public_key();
            contact.nickname = QString(200, QLatin1Char('n'));
            ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) { t.insertContact(contact); }), std::nullopt);
        }
        store.reset();
        QFile file(storePath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        const qint64 size = file.size();
        ASSERT_GT(size, 16 * 4096);
        ASSERT_TRUE(file.seek(8 * 4096));
        ASSERT_EQ(file.write(QByteArray(size - 8 * 4096, '\xa5')), size - 8 * 4096);
    };
    // The second case is 15 bytes, shorter than the 100-byte SQLite header.
    const Case cases[] = {
        {"not a database", writeBytes(QByteArray(8192, 'x'))},
        {"shorter than a header", writeBytes(QByteArrayLiteral("SQLite format 3"))},
        {"cut short", cutShort},
        {"a newer schema", newerSchema},
        {"pages that fail after opening", pagesFailLater},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the store and any copy kept aside by an earlier case, so exactly one kept copy is
        // expected below.
        for (const QString& name : QDir(folder()).entryList(QDir::Files)) QFile::remove(folder() + QLatin1Char('/') + name);
        // Some damage steps use `store` to write rows before closing it.
        store = std::make_shared<CoreDataManager>(storePath());
        c.damage();
        QFile damaged(storePath());
        ASSERT_TRUE(damaged.open(QIODevice::ReadOnly));
        // Snapshot of the damaged bytes, to compare with the copy kept aside.
        const QByteArray bytes = damaged.readAll();
        damaged.close();

        std::vector<AlertManager::Alert> alerts;
        AlertManager::setResponder([&](const AlertManager::Alert& alert) {
            alerts.push_back(alert);
            return 0;
        });
        // The second round opens the replaced store again. It must find the first round's contact
        // and raise no further alert.
        for (int round = 0; round < 2; ++round) {
            store = std::make_shared<CoreDataManager>(storePath());
            Contact contact;
            contact.publicKey = fresh_public_key();
            // Reading every row reaches the pages that fail.
            EXPECT_EQ(store->performAndWait([&](StoreTransaction& t) {
                (void)t.fetchContacts();
                t.insertContact(contact);
            }),
                      std::nullopt);
            // Round 0 expects 1 row, round 1 expects 2, so nothing of the damaged file reaches the
            // new store.
            EXPECT_EQ(rowCount(), round + 1) << "the new store holds what was written since";
        }
        // The alert goes through the main queue before the first write returns; a block
        // queued after it runs once every alert is in.
        bool drained = false;
        runOnMain([&] { drained = true; });
        ASSERT_TRUE(spin_until([&] { return drained; }));
        AlertManager::setResponder({});

        // A kept copy carries the store file name followed by a dot and a suffix.
        const QStringList kept = QDir(folder()).entryList({QLatin1String(kStoreFileName) + QStringLiteral(".*")}, QDir::Files);
        ASSERT_EQ(kept.size(), 1) << kept.join(' ').toStdString();
        QFile copy(folder() + QLatin1Char('/') + kept.front());
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        // The copy must be the damaged file byte for byte, not a partial repair.
        EXPECT_EQ(copy.readAll(), bytes) << "the damaged file is kept as it was";
        ASSERT_EQ(alerts.size(), 1u) << "told exactly once";
        const AlertManager::Alert expected =
            AlertManager::alertForKey(QStringLiteral("E_HISTORY_COULD_NOT_BE_READ"), QStringLiteral("ERROR"));
        EXPECT_EQ(alerts[0].title, expected.title);
        EXPECT_EQ(alerts[0].text, expected.text);
        store.reset();
    }
}

TEST_F(CoreDataManagerTest, AStoreThatCannotBeOpenedIsSetAsideAndTheNewOneIsFilledFirst)
{
    coordinator.reset();
    store.reset();
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // A directory at the store path stops the file from being opened at all.
    std::vector<Case> cases = {
        {"a directory in its place", [this] { ASSERT_TRUE(QDir().mkpath(storePath())); }},
    };
    // The superuser opens any file for writing.
    if (::geteuid() != 0)
        cases.push_back({"a read-only file", [this] {
                             { CoreDataManager(storePath()).performAndWait([](StoreTransaction&) {}); }
                             ASSERT_EQ(::chmod(storePath().toUtf8().constData(), 0400), 0);
                         }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Entries are removed recursively because one case leaves a directory at the store path.
        for (const QString& name : QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            QFileInfo(folder() + QLatin1Char('/') + name).isDir() ? (void)QDir(folder() + QLatin1Char('/') + name).removeRecursively()
                                                                   : (void)QFile::remove(folder() + QLatin1Char('/') + name);
        c.make();
        std::vector<AlertManager::Alert> alerts;
        AlertManager::setResponder([&](const AlertManager::Alert& alert) {
            alerts.push_back(alert);
            return 0;
        });
        store = std::make_shared<CoreDataManager>(storePath());
        const QString restored = fresh_public_key();
        int filled = 0;
        // The handler runs inside the new store's first transaction, so its row is visible to the
        // very operation that triggered the replacement.
        store->setReplacedHandler([&](StoreTransaction& t) {
            ++filled;
            Contact contact;
            contact.publicKey = restored;
            t.insertContact(contact);
        });
        std::vector<ContactEntity> seen;
        for (int round = 0; round < 2; ++round)
            ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) { seen = t.fetchContacts(); }), std::nullopt);
        bool drained = false;
        runOnMain([&] { drained = true; });
        ASSERT_TRUE(spin_until([&] { return drained; }));
        AlertManager::setResponder({});

        // Two operations, but the store is replaced only once.
        EXPECT_EQ(filled, 1);
        ASSERT_EQ(seen.size(), 1u) << "the first operation already sees what the handler wrote";
        EXPECT_EQ(seen[0].contact.publicKey, restored);
        EXPECT_EQ(alerts.size(), 1u) << "told exactly once";
        // AllEntries, because the item set aside may be the directory itself.
        EXPECT_EQ(QDir(folder()).entryList({QLatin1String(kStoreFileName) + QStringLiteral(".*")}, QDir::AllEntries).size(), 1)
            << "the unusable file is kept aside";
        store.reset();
    }
}

TEST_F(CoreDataManagerTest, SavingAtTheEndLeavesTheWholeStoreInItsOneFile)
{
    coordinator.reset();
    // Fifty separate transactions leave their pages in the -wal file, which the following
    // assertion checks.
    for (int i = 0; i < 50; ++i) {
        Contact contact;
        contact.publicKey = fresh_public_key();
        ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) { t.insertContact(contact); }), std::nullopt);
    }
    ASSERT_GT(QFileInfo(storePath() + QStringLiteral("-wal")).size(), 0);
    store->saveToPersistentStore();
    // QFileInfo reports 0 for a missing file too, so either a truncated or a removed -wal passes.
    EXPECT_LE(QFileInfo(storePath() + QStringLiteral("-wal")).size(), 0) << "the -wal file still holds pages";

    // A copy of the store file alone, as a backup takes it.
    const QString copy = folder() + QStringLiteral("/copy.sqlite");
    // Copies only the main file. If pages were still in the WAL, the copy would hold fewer than 50
    // rows.
    ASSERT_TRUE(QFile::copy(storePath(), copy));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(copy.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM Contact", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    // The read-only connection finds every row in the copied main file alone.
    EXPECT_EQ(sqlite3_column_int(count, 0), 50);
    sqlite3_finalize(count);
    sqlite3_close(db);

    // The store goes on after it.
    Contact later;
    later.publicKey = fresh_public_key();
    // Saving must not close the store or leave it unusable.
    EXPECT_EQ(store->performAndWait([&](StoreTransaction& t) { t.insertContact(later); }), std::nullopt);
    EXPECT_EQ(rowCount(), 51);
}

// A full disk is no damage: the store stays where it is, as it was, the user hears of it
// once, and once there is space the store opens by itself (with what a damaged one needs
// done then) and what was read from it meanwhile is read again.
TEST_F(CoreDataManagerTest, AFullDiskLeavesTheStoreAsItIsAndItOpensByItselfOnceThereIsSpace)
{
    // Works only where a small filesystem can be mounted over the fixture folder.
    full_disk disk(dir_.str());
    if (!disk.available()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    coordinator.reset();
    struct Case {
        const char* what;
        std::function<void()> damage;
        // The alerts once space returns, after the one of the full disk.
        QStringList later;
        // Room left on the disk: enough for a new store, so that only the store's own open
        // meets the full disk.
        std::size_t left = 0;
        // Messages expected once the store opens; only the upgrade case writes any.
        qint64 messages = 0;
    };
    // Number of messages the first-schema store holds before the upgrade.
    constexpr int kHistory = 1500;
    const Case cases[] = {
        {"a sound store", [] {}, {}},
        {"a store of a newer schema",
         [this] {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(storePath().toUtf8().constData(), &db), SQLITE_OK);
             sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         {QStringLiteral("E_HISTORY_COULD_NOT_BE_READ")}},
        // As after an update on a disk that is nearly full: the upgrade writes a search index
        // over every text, far more than a new store takes.
        {"a store of the first schema with a history to upgrade",
         [this] {
             // Rewinds the store to the first schema: it drops the search table, its triggers and
             // the foldedData column, then inserts 1500 messages of 300 hex characters each.
             // VACUUM compacts the result.
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(storePath().toUtf8().constData(), &db), SQLITE_OK);
             const QByteArray sql = "DROP TRIGGER MessageSearchInsert; DROP TRIGGER MessageSearchDelete;"
                                    "DROP TRIGGER MessageSearchUpdate; DROP TABLE MessageSearch;"
                                    "ALTER TABLE Message DROP COLUMN foldedData;"
                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                    QByteArray::number(kHistory) +
                                    ") INSERT INTO Message (id, data, conversationKey, timestamp)"
                                    " SELECT 'm' || i, hex(randomblob(150)), 'friend', i FROM n;"
                                    "PRAGMA user_version = 1; VACUUM;";
             EXPECT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
             sqlite3_close(db);
         },
         {}, 512u << 10, kHistory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& name : QDir(folder()).entryList(QDir::Files)) QFile::remove(folder() + QLatin1Char('/') + name);
        store = std::make_shared<CoreDataManager>(storePath());
        Contact friendRow;
        friendRow.publicKey = fresh_public_key();
        // Each case starts from one friend written to a sound store, so it can check that friend
        // survives.
        ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) { t.insertContact(friendRow); }), std::nullopt);
        store.reset();
        c.damage();
        // Snapshot after the damage step, to prove the full disk did not change the file.
        const QByteArray bytes = contentsOf(storePath());

        // Made before the disk is filled, so it catches the disk-full alert.
        AlertRecorder alerts;
        disk.fill(c.left);
        store = std::make_shared<CoreDataManager>(storePath());
        std::atomic<int> reopened{0};
        store->setReopenedHandler([&] { ++reopened; });
        for (int round = 0; round < 3; ++round) {
            // Three failed operations produce only one alert, and each one fails with the
            // manager's error domain.
            const OptionalError error = store->performAndWait([](StoreTransaction& t) { (void)t.fetchContacts(); });
            ASSERT_TRUE(error) << "an operation on a full disk succeeded";
            EXPECT_EQ(error->domain, QLatin1String(CoreDataManagerErrorDomain));
        }
        EXPECT_EQ(alerts.keys(kStoreAlerts), QStringList{QStringLiteral("E_HISTORY_DISK_FULL")}) << "told exactly once";
        EXPECT_EQ(contentsOf(storePath()), bytes) << "the store changed";
        // A full disk must not be mistaken for damage, so nothing may be kept aside yet.
        EXPECT_TRUE(QDir(folder()).entryList({QLatin1String(kStoreFileName) + QStringLiteral(".*")}, QDir::Files).isEmpty())
            << "the store was set aside";
        EXPECT_FALSE(QFile::exists(storePath() + QStringLiteral("-new"))) << "a new store was begun";
        // The store must not count as reopened while the disk is still full.
        EXPECT_EQ(reopened, 0);

        disk.free();
        // No operation is issued here: the manager must notice the freed space on its own, within
        // 20 seconds.
        ASSERT_TRUE(spin_until([&] { return reopened == 1; }, std::chrono::seconds(20))) << "the store was not opened again";
        std::vector<ContactEntity> seen;
        ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) { seen = t.fetchContacts(); }), std::nullopt);
        ASSERT_EQ(seen.size(), 1u) << "the friend is gone";
        EXPECT_EQ(seen[0].contact.publicKey, friendRow.publicKey);
        // Zero for the first two cases; 1500 after the upgrade, so no message was lost to the
        // earlier failure.
        EXPECT_EQ(rawInteger("SELECT count(*) FROM Message"), c.messages) << "the history is not whole";
        EXPECT_EQ(rawInteger("PRAGMA user_version"), CoreDataManager::schemaVersion());
        EXPECT_EQ(alerts.keys(kStoreAlerts), QStringList{QStringLiteral("E_HISTORY_DISK_FULL")} + c.later);
        // One kept copy for the newer-schema case, which alerts once more; none for the others.
        EXPECT_EQ(QDir(folder()).entryList({QLatin1String(kStoreFileName) + QStringLiteral(".*")}, QDir::Files).size(),
                  c.later.size())
            << "only a damaged store is kept aside";
        EXPECT_FALSE(QFile::exists(storePath() + QStringLiteral("-new"))) << "the new store's making left a file";
        store.reset();
    }
}

// A new store that cannot be filled again for lack of room never takes the old one's place:
// the old store stays as it was, byte for byte, until the new one can be made whole.
TEST_F(CoreDataManagerTest, ANewStoreThatCannotBeFilledForLackOfRoomIsNeverPutInPlace)
{
    // Same mounted filesystem as the previous test.
    full_disk disk(dir_.str());
    if (!disk.available()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    coordinator.reset();
    struct Case {
        const char* what;
        std::function<void()> make;
        // The alert once the new store is in place, after the one of the full disk.
        const char* then;
        // How many files should sit aside once the new store is in place.
        int keptAside;
    };
    const Case cases[] = {
        {"a store of a newer schema",
         [this] {
             Contact kept;
             kept.publicKey = fresh_public_key();
             ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) { t.insertContact(kept); }), std::nullopt);
             store.reset();
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(storePath().toUtf8().constData(), &db), SQLITE_OK);
             sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "E_HISTORY_COULD_NOT_BE_READ", 1},
        {"an empty store", [this] { QFile(storePath()).open(QIODevice::WriteOnly); }, "E_HISTORY_NOT_FOUND", 0},
    };
    // Friends kept elsewhere that take more room than is left, though a new store fits.
    QStringList restored;
    // 400 nicknames of 4000 characters each, 1.6 million characters in all, cannot fit in the 512
    // KiB left.
    for (int i = 0; i < 400; ++i) restored << fresh_public_key();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& name : QDir(folder()).entryList(QDir::Files)) QFile::remove(folder() + QLatin1Char('/') + name);
        store = std::make_shared<CoreDataManager>(storePath());
        c.make();
        store.reset();
        const QByteArray bytes = contentsOf(storePath());

        AlertRecorder alerts;
        disk.fill(512u << 10);
        store = std::make_shared<CoreDataManager>(storePath());
        // The handler that refills a replacement store fails for lack of room. The new store must
        // then be dropped, not put in place half filled.
        store->setReplacedHandler([&](StoreTransaction& t) {
            for (const QString& key : restored) {
                Contact contact;
                contact.publicKey = key;
                contact.nickname = QString(4000, QLatin1Char('n'));
                t.insertContact(contact);
            }
        });
        std::atomic<int> reopened{0};
        store->setReopenedHandler([&] { ++reopened; });
        // One operation is enough: it tries to replace the store, the refill fails, and the error
        // comes back.
        const OptionalError error = store->performAndWait([](StoreTransaction& t) { (void)t.fetchContacts(); });
        ASSERT_TRUE(error) << "a store without the friends kept elsewhere took the old one's place";
        // The joined string shows exactly one alert, the disk-full one, and no second alert for
        // the damaged or empty store yet.
        EXPECT_EQ(alerts.keys(kStoreAlerts).join(QLatin1Char(' ')).toStdString(), "E_HISTORY_DISK_FULL");
        EXPECT_EQ(contentsOf(storePath()), bytes) << "the old store changed";
        EXPECT_TRUE(QDir(folder()).entryList({QLatin1String(kStoreFileName) + QStringLiteral(".*")}, QDir::Files).isEmpty())
            << "the old store was set aside";
        // The unfinished new store is built under the "-new" name, and that file must be gone
        // after the failure.
        EXPECT_FALSE(QFile::exists(storePath() + QStringLiteral("-new"))) << "the unfinished store was left";

        disk.free();
        // Once space returns, the manager must build and refill the new store by itself.
        ASSERT_TRUE(spin_until([&] { return reopened == 1; }, std::chrono::seconds(20))) << "the store was not made again";
        std::vector<ContactEntity> seen;
        // All 400 keys must be present, proving the refill ran to the end.
        ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) { seen = t.contactsWithPublicKeys(restored); }), std::nullopt);
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(restored.size())) << "friends kept elsewhere are missing";
        EXPECT_EQ(alerts.keys(kStoreAlerts).join(QLatin1Char(' ')).toStdString(),
                  std::string("E_HISTORY_DISK_FULL ") + c.then);
        EXPECT_EQ(QDir(folder()).entryList({QLatin1String(kStoreFileName) + QStringLiteral(".*")}, QDir::Files).size(),
                  c.keptAside);
        store.reset();
    }
}

// A store that is missing, empty or has no schema yet is made again, filled from what is
// kept elsewhere first; the user hears the history was not found only when friends came
// back that way (not at the first start ever), and only once.
TEST_F(CoreDataManagerTest, AMissingOrEmptyStoreIsMadeAgainWithTheFriendsKeptElsewhere)
{
    coordinator.reset();
    store.reset();
    struct Case {
        const char* what;
        std::function<void()> make;
        bool friendsElsewhere;
    };
    // Creating the file without writing leaves it at zero bytes.
    auto emptyFile = [this] { QFile(storePath()).open(QIODevice::WriteOnly); };
    const Case cases[] = {
        {"the first start", [] {}, false},
        {"no file", [] {}, true},
        {"an empty file", emptyFile, true},
        {"a file with no schema",
         [this] {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(storePath().toUtf8().constData(), &db), SQLITE_OK);
             // Switching to WAL writes a header, so the file is non-empty but has no tables; the
             // size check keeps this case apart from the empty file.
             sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
             sqlite3_close(db);
             ASSERT_GT(QFileInfo(storePath()).size(), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& name : QDir(folder()).entryList(QDir::Files)) QFile::remove(folder() + QLatin1Char('/') + name);
        c.make();
        AlertRecorder alerts;
        const QString restored = fresh_public_key();
        // The second start finds the store made by the first and must neither refill it nor alert
        // again.
        for (int start = 0; start < 2; ++start) {
            store = std::make_shared<CoreDataManager>(storePath());
            int filled = 0;
            store->setReplacedHandler([&](StoreTransaction& t) {
                ++filled;
                if (!c.friendsElsewhere) return;
                Contact contact;
                contact.publicKey = restored;
                t.insertContact(contact);
            });
            std::vector<ContactEntity> seen;
            ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) { seen = t.fetchContacts(); }), std::nullopt);
            // The handler runs on the first start only, including when it restores nothing.
            EXPECT_EQ(filled, start == 0 ? 1 : 0) << "start " << start;
            ASSERT_EQ(seen.size(), c.friendsElsewhere ? 1u : 0u) << "the first operation sees the friends";
            store.reset();
        }
        // Only the case that restored a friend produces the not-found alert; at the first start
        // the list stays empty.
        EXPECT_EQ(alerts.keys(kStoreAlerts), c.friendsElsewhere ? QStringList{QStringLiteral("E_HISTORY_NOT_FOUND")} : QStringList{});
        EXPECT_EQ(rawInteger("PRAGMA user_version"), CoreDataManager::schemaVersion());
        // A missing, empty or schemaless file holds nothing worth keeping, so none is set aside.
        EXPECT_EQ(QDir(folder()).entryList({QLatin1String(kStoreFileName) + QStringLiteral(".*")}, QDir::Files).size(), 0)
            << "nothing to keep aside";
    }
}
