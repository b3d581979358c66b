/*
 * Tests for the contacts coordinator against a real store. They cover single and batch adds,
 * detecting contacts that already exist, removals, updates, fetches, search, statistics, failures
 * on a read-only folder or a full disk, and concurrent callers. The fixture helpers wrap each
 * asynchronous coordinator call in await_handler so a test reads as a straight sequence of calls.
 * rows() reads the committed rows through a store transaction, apart from the model objects.
 * Lookups through findModelForPublicKey and findModelForIdentity show whether the coordinator kept
 * or dropped a shared model. Tests that need root mounts skip themselves when the mount cannot be
 * made.
 */
#include "Core/contacts_coordinator.h"
#include "Core/store_transaction.h"

#include "app/support/store_fixture.h"
#include "support/full_disk.h"

#include <QFile>
#include <QtGlobal>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace tavlo::test;

namespace {

using Contacts = QList<ContactModelPtr>;

class ContactsCoordinatorTest : public StoreFixture {
protected:
    // Returns the single error the coordinator's handler answers with; std::get<0> unpacks the
    // one-element tuple from await_handler, and nullopt means the contact was stored.
    OptionalError add(const ContactModelPtr& contact)
    {
        return std::get<0>(await_handler<OptionalError>([&](auto done) { coordinator->addContact(contact, done); }));
    }
    // Returns the added contacts and the error together, because one batch can both store new
    // contacts and report stored ones; summoned is passed straight to the coordinator.
    std::tuple<Contacts, OptionalError> addAll(const Contacts& contacts, bool summoned = false)
    {
        return await_handler<Contacts, OptionalError>([&](auto done) {
            coordinator->addContacts(contacts, summoned, ContactsCoordinatorHandlerWithContacts(done));
        });
    }
    OptionalError remove(const ContactModelPtr& contact)
    {
        return std::get<0>(await_handler<OptionalError>([&](auto done) { coordinator->removeContact(contact, done); }));
    }
    OptionalError update(const Contacts& contacts)
    {
        return std::get<0>(await_handler<OptionalError>([&](auto done) { coordinator->updateContacts(contacts, done); }));
    }
    // The default, empty predicate is used as "every contact": the fetch test expects both
    // contacts it stored.
    std::tuple<Contacts, OptionalError> fetch(const ContactsPredicate& predicate = {})
    {
        return await_handler<Contacts, OptionalError>(
            [&](auto done) { coordinator->fetchContactsWithPredicate(predicate, done); });
    }
    // Keeps only the contacts from a SearchKey fetch and drops its error.
    Contacts search(const QString& key)
    {
        return std::get<0>(fetch({ContactsPredicate::Kind::SearchKey, key}));
    }
    // Reads the Contact rows in a store transaction, bypassing the coordinator and the models, so
    // assertions see what was committed; a failed transaction is flagged by EXPECT_EQ and leaves
    // the list as read so far.
    std::vector<ContactEntity> rows()
    {
        std::vector<ContactEntity> all;
        EXPECT_EQ(store->performAndWait([&](StoreTransaction& t) { all = t.fetchContacts(); }), std::nullopt);
        return all;
    }
};

// With no error the QVariant is null, so value<T>() on it yields a default T, such as an empty
// list or a null pointer.
QVariant existingOf(const OptionalError& error, const char* key)
{
    return error ? error->userInfo.value(QString::fromLatin1(key)) : QVariant();
}

// True only for the coordinator's own domain and ContactExists code, so other failures such as a
// full disk count as false.
bool isContactExists(const OptionalError& error)
{
    return error && error->domain == QLatin1String(ContactsCoordinatorErrorDomain) &&
           error->code == ContactsCoordinatorErrorContactExists;
}

}  // namespace

// Adding the same model twice is refused with ContactExists, and userInfo names that object; the
// row keeps "Ada", so a repeated add never writes the in-memory nickname change.
TEST_F(ContactsCoordinatorTest, AddingAStoredContactLeavesItsRowAndNamesIt)
{
    auto contact = new_contact(QStringLiteral("Ada"));
    ASSERT_EQ(add(contact), std::nullopt);
    contact->setNickname(QStringLiteral("changed"));
    const auto error = add(contact);
    ASSERT_TRUE(isContactExists(error));
    EXPECT_EQ(existingOf(error, ContactsCoordinatorExistingContactErrorUserInfoKey).value<ContactModelPtr>(), contact);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].contact.nickname, QStringLiteral("Ada"));
}

TEST_F(ContactsCoordinatorTest, ABatchStoresTheNewContactsAndNamesTheStoredOnes)
{
    auto stored = new_contact();
    ASSERT_EQ(add(stored), std::nullopt);
    auto a = new_contact();
    auto b = new_contact();
    // In {a, stored, b} only stored is reported as existing while a and b are still added, giving
    // 1 + 2 = 3 rows; a second batch of three new contacts then brings the count to 6.
    auto [added, error] = addAll({a, stored, b});
    ASSERT_TRUE(isContactExists(error));
    EXPECT_EQ(existingOf(error, ContactsCoordinatorExistingContactsErrorUserInfoKey).value<Contacts>(), Contacts{stored});
    EXPECT_EQ(added.size(), 2);
    EXPECT_TRUE(added.contains(a) && added.contains(b));
    EXPECT_EQ(rowCount(), 3);

    auto [fresh, none] = addAll({new_contact(), new_contact(), new_contact()});
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(fresh.size(), 3);
    EXPECT_EQ(rowCount(), 6);
}

TEST_F(ContactsCoordinatorTest, AKeyRepeatedInOneCallIsStoredOnce)
{
    auto keyed = new_contact();
    const QString identity = fresh_identity();
    auto first = ContactModel::modelForSummonedIdentity(identity);
    auto second = ContactModel::modelForSummonedIdentity(identity);  // another object, same identity
    // In {keyed, first, keyed, second} the repeated keyed and second, another object with first's
    // identity, are both reported as existing, so two are named, {keyed, first} are added and two
    // rows result.
    auto [added, error] = addAll({keyed, first, keyed, second}, true);
    ASSERT_TRUE(isContactExists(error));
    EXPECT_EQ(existingOf(error, ContactsCoordinatorExistingContactsErrorUserInfoKey).value<Contacts>().size(), 2);
    EXPECT_EQ(added, (Contacts{keyed, first}));
    EXPECT_EQ(rowCount(), 2);
}

// Each round races two threads adding one model; the handler may run on another thread, hence the
// atomics and polling until both answers arrive. Exactly one add wins, so 20 rounds leave 20 rows.
TEST_F(ContactsCoordinatorTest, TwoThreadsAddingOneContactStoreOneRow)
{
    for (int round = 0; round < 20; ++round) {
        auto contact = new_contact();
        std::atomic<int> answered{0};
        std::atomic<int> succeeded{0};
        std::atomic<int> existed{0};
        // Counts successes and ContactExists answers separately, so an answer that is neither
        // shows as a mismatch.
        auto handler = [&](const OptionalError& error) {
            if (!error) ++succeeded;
            if (isContactExists(error)) ++existed;
            ++answered;
        };
        std::thread one([&] { coordinator->addContact(contact, handler); });
        std::thread two([&] { coordinator->addContact(contact, handler); });
        one.join();
        two.join();
        ASSERT_TRUE(spin_until([&] { return answered == 2; }));
        EXPECT_EQ(succeeded.load(), 1);
        EXPECT_EQ(existed.load(), 1);
    }
    EXPECT_EQ(rowCount(), 20);
}

// The added list comes back in ascending public-key order, not in the order given.
TEST_F(ContactsCoordinatorTest, TheWalkVisitsContactsInAscendingKeyOrder)
{
    Contacts contacts;
    for (int i = 0; i < 6; ++i) contacts.append(new_contact());
    auto [added, error] = addAll(contacts);
    ASSERT_EQ(error, std::nullopt);
    Contacts sorted = contacts;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return *a->publicKey() < *b->publicKey(); });
    EXPECT_EQ(added, sorted);
}

// The real contact with the same identity does not block the first summoned add. The second
// summoned add hits the placeholder row and is refused with nothing added, leaving real +
// placeholder = 2 rows.
TEST_F(ContactsCoordinatorTest, ASummonedBatchMatchesPlaceholderRowsByIdentityOnly)
{
    const QString identity = fresh_identity();
    // A real contact that carries the same identity is not the placeholder's row.
    auto answered = new_contact(QStringLiteral("Ada"), identity);
    ASSERT_EQ(add(answered), std::nullopt);
    auto placeholder = ContactModel::modelForSummonedIdentity(identity);
    auto [added, error] = addAll({placeholder}, true);
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(added, Contacts{placeholder});

    auto again = ContactModel::modelForSummonedIdentity(identity);
    auto [none, exists] = addAll({again}, true);
    EXPECT_TRUE(isContactExists(exists));
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(rowCount(), 2);
}

// The placeholder and a real contact share one identity; updating and removing the placeholder
// must act on its own row only.
TEST_F(ContactsCoordinatorTest, RemovingOrUpdatingAPlaceholderNeverTouchesTheRealContact)
{
    const QString identity = fresh_identity();
    auto placeholder = ContactModel::modelForSummonedIdentity(identity);
    auto [added, error] = addAll({placeholder}, true);
    ASSERT_EQ(error, std::nullopt);
    auto answered = new_contact(QStringLiteral("Ada"), identity);
    ASSERT_EQ(add(answered), std::nullopt);
    ASSERT_EQ(rowCount(), 2);

    placeholder->setNickname(QStringLiteral("renamed"));
    ASSERT_EQ(update({placeholder}), std::nullopt);
    ASSERT_EQ(remove(placeholder), std::nullopt);
    // Only the real contact's row is left, still named "Ada": the "renamed" update never reached
    // it. The identity lookup now finds nothing, while the public key still resolves to the real
    // model.
    const auto left = rows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].contact.publicKey, answered->publicKey());
    EXPECT_EQ(left[0].contact.nickname, QStringLiteral("Ada"));
    EXPECT_EQ(ContactModel::findModelForIdentity(identity), nullptr);
    EXPECT_EQ(ContactModel::findModelForPublicKey(*answered->publicKey()), answered);
}

// Removing a contact with no row answers without error but leaves its model registered; removing a
// stored one unregisters it and deletes its row.
TEST_F(ContactsCoordinatorTest, RemovalForgetsOnlyContactsThatHadARow)
{
    auto stored = new_contact();
    ASSERT_EQ(add(stored), std::nullopt);
    auto unstored = new_contact();
    EXPECT_EQ(remove(unstored), std::nullopt);
    EXPECT_EQ(ContactModel::findModelForPublicKey(*unstored->publicKey()), unstored);
    EXPECT_EQ(remove(stored), std::nullopt);
    EXPECT_EQ(ContactModel::findModelForPublicKey(*stored->publicKey()), nullptr);
    EXPECT_EQ(rowCount(), 0);
}

TEST_F(ContactsCoordinatorTest, UpdatesWriteExistingRowsAndUpdateOrAddStoresTheRest)
{
    auto stored = new_contact(QStringLiteral("before"));
    ASSERT_EQ(add(stored), std::nullopt);
    auto unstored = new_contact();
    stored->setNickname(QStringLiteral("after"));
    stored->setIsBlocked(true);
    // updateContacts writes the stored contact and skips the unstored one without an error, so the
    // row count stays 1.
    EXPECT_EQ(update({stored, unstored}), std::nullopt);
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].contact.nickname, QStringLiteral("after"));
    EXPECT_TRUE(all[0].contact.isBlocked);

    stored->setNickname(QStringLiteral("again"));
    // updateOrAddContacts writes the stored contact and adds the unstored one, and reports only
    // the added one.
    auto [added, error] = await_handler<Contacts, OptionalError>(
        [&](auto done) { coordinator->updateOrAddContacts({stored, unstored}, done); });
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(added, Contacts{unstored});
    all = rows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].contact.nickname, QStringLiteral("again"));
}

// The pending invitation decides which contact each narrower fetch returns.
TEST_F(ContactsCoordinatorTest, FetchesSelectAndRefreshTheSharedContacts)
{
    auto pending = new_contact(QStringLiteral("Pending"));
    pending->setHasPendingInvitation(true);
    auto accepted = new_contact(QStringLiteral("Accepted"));
    ASSERT_EQ(std::get<1>(addAll({pending, accepted})), std::nullopt);

    // A row changed behind the model is read back into the same object.
    Contact changed;
    // Builds row values from the model, renames them and writes them by rowID, so the store
    // differs from the model object.
    changed.fillWithModel(accepted.get());
    changed.nickname = QStringLiteral("Renamed");
    ASSERT_EQ(store->performAndWait([&](StoreTransaction& t) {
        t.updateContact(t.contactsWithPublicKeys({*accepted->publicKey()}).at(0).rowID, changed);
    }),
              std::nullopt);
    auto [all, error] = fetch();
    EXPECT_EQ(error, std::nullopt);
    // The fetch returns the same model objects, by pointer, and copies the changed nickname into
    // accepted.
    EXPECT_EQ(all, (Contacts{pending, accepted}));
    EXPECT_EQ(accepted->nickname(), QStringLiteral("Renamed"));
    EXPECT_EQ(std::get<0>(await_handler<Contacts, OptionalError>([&](auto d) { coordinator->fetchPendingContacts(d); })),
              Contacts{pending});
    EXPECT_EQ(std::get<0>(await_handler<Contacts, OptionalError>([&](auto d) { coordinator->fetchSubscribableContacts(d); })),
              Contacts{accepted});
}

TEST_F(ContactsCoordinatorTest, SearchTakesTheTextLiterallyAndCaseSensitively)
{
    auto ada = new_contact(QStringLiteral("Ada Lovelace"));
    auto percent = new_contact(QStringLiteral("100% sure"));
    auto underscore = new_contact(QStringLiteral("snake_case"));
    auto plain = new_contact(QStringLiteral("plain"));
    ASSERT_EQ(std::get<1>(addAll({ada, percent, underscore, plain})), std::nullopt);

    // Covers case, SQL LIKE wildcards, a quote injection, a slice of a public key and an empty
    // key; "%" and "_" must match only names that contain them.
    struct Case {
        QString key;
        Contacts expected;
    } cases[] = {
        {QStringLiteral("Lovelace"), {ada}},
        {QStringLiteral("lovelace"), {}},
        {QStringLiteral("%"), {percent}},
        {QStringLiteral("_"), {underscore}},
        {QStringLiteral("' OR 1=1 --"), {}},
        {ada->publicKey()->mid(20, 10), {ada}},
        {QString(), {}},
    };
    for (const auto& c : cases) {
        auto found = search(c.key);
        // Every key holds hexadecimal digits, so only whole-name cases are exact.
        if (c.key == ada->publicKey()->mid(20, 10)) {
            EXPECT_TRUE(found.contains(ada)) << c.key.toStdString();
            continue;
        }
        Contacts mine;
        // Keeps only this test's four contacts, so other rows matched through their keys do not
        // affect the comparison.
        for (const auto& contact : found)
            if (contact == ada || contact == percent || contact == underscore || contact == plain) mine.append(contact);
        EXPECT_EQ(mine, c.expected) << c.key.toStdString();
    }
}

TEST_F(ContactsCoordinatorTest, StatisticsCountTheStoredRows)
{
    auto placeholder = ContactModel::modelForSummonedIdentity(fresh_identity());
    auto photo = new_contact();
    photo->setGooglePhotoLinkETag(QStringLiteral("tag"));
    auto verified = new_contact(std::nullopt, fresh_identity());
    auto pending = new_contact();
    pending->setHasPendingInvitation(true);
    ASSERT_EQ(std::get<1>(addAll({placeholder, photo, verified, pending})), std::nullopt);
    // Four rows are written, but contactsCount is 3, so the placeholder is not counted as a
    // contact; only the contact with a photo eTag adds to the photo count.
    auto [counts, error] = await_handler<std::optional<QVariantMap>, OptionalError>(
        [&](auto done) { coordinator->fetchContactsStatistics(done); });
    ASSERT_EQ(error, std::nullopt);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->value(QStringLiteral("contactsCount")).toLongLong(), 3);
    EXPECT_EQ(counts->value(QStringLiteral("contactsWithPhotoCount")).toLongLong(), 1);
    EXPECT_EQ(counts->value(QStringLiteral("verifiedContactsCount")).toLongLong(), 2);
    EXPECT_EQ(counts->value(QStringLiteral("pendingContactsCount")).toLongLong(), 1);
}

namespace {

// Counts the log lines that report an unopenable store.
std::atomic<int> openFailureLines{0};
// The count is atomic because the store may log from another thread.
void countOpenFailures(QtMsgType, const QMessageLogContext&, const QString& line)
{
    if (line.contains(QStringLiteral("cannot be opened"))) ++openFailureLines;
}

// The test's folder made read-only by a read-only bind mount over itself.
class ReadOnlyFolder {
public:
    // Bind-mounts the folder onto itself, then remounts that bind read-only; this is only tried as
    // effective root, and if the remount fails the bind is detached again so no mount is left
    // behind.
    explicit ReadOnlyFolder(const QString& folder) : path_(folder.toStdString())
    {
        mounted_ = ::geteuid() == 0 && ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (mounted_ && ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ::umount2(path_.c_str(), MNT_DETACH);
            mounted_ = false;
        }
    }
    // MNT_DETACH unmounts lazily, so it still works if the store keeps files open in the folder.
    ~ReadOnlyFolder()
    {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool available() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

}  // namespace

// Every call must answer with an error and never succeed. A failed remove leaves the model
// registered, a failed fetch returns an empty list, and failed statistics return nullopt.
TEST_F(ContactsCoordinatorTest, AReadOnlyFolderGivesErrorsAndNeverSuccess)
{
    ReadOnlyFolder readOnly(folder());
    if (!readOnly.available()) GTEST_SKIP() << "a read-only bind mount needs root";
    openFailureLines = 0;
    const auto previous = qInstallMessageHandler(countOpenFailures);

    auto contact = new_contact();
    EXPECT_TRUE(add(contact));
    auto [added, batchError] = addAll({new_contact()});
    EXPECT_TRUE(batchError);
    EXPECT_TRUE(added.isEmpty());
    EXPECT_TRUE(update({contact}));
    EXPECT_TRUE(remove(contact));
    EXPECT_EQ(ContactModel::findModelForPublicKey(*contact->publicKey()), contact);
    // A failed fetch still answers, with the error.
    auto [all, fetchError] = fetch();
    EXPECT_TRUE(fetchError);
    EXPECT_TRUE(all.isEmpty());
    auto [counts, countError] = await_handler<std::optional<QVariantMap>, OptionalError>(
        [&](auto done) { coordinator->fetchContactsStatistics(done); });
    EXPECT_TRUE(countError);
    EXPECT_FALSE(counts);

    // The old handler is restored before counting. Exactly one "cannot be opened" line across all
    // seven calls shows the open failure is logged once, and no store file may appear in the
    // read-only folder.
    qInstallMessageHandler(previous);
    EXPECT_EQ(openFailureLines.load(), 1);
    EXPECT_FALSE(QFile::exists(storePath()));
}

TEST_F(ContactsCoordinatorTest, AFailedCommitIsTheOperationsError)
{
    // A small tmpfs is mounted over the test directory and filled after one contact is stored; the
    // 64K-character nicknames make each write need more space than is left.
    full_disk disk(dir_.str());
    if (!disk.available()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    auto stored = new_contact();
    ASSERT_EQ(add(stored), std::nullopt);
    disk.fill();

    auto large = new_contact(QString(64 * 1024, QLatin1Char('n')));
    // The add and the batch fail with a write error, not ContactExists. The failed remove keeps
    // the model registered, and once the disk is freed only the first row remains.
    EXPECT_TRUE(add(large));
    auto [added, error] = addAll({new_contact(QString(64 * 1024, QLatin1Char('m')))});
    EXPECT_TRUE(error);
    EXPECT_FALSE(isContactExists(error));
    EXPECT_TRUE(added.isEmpty());
    EXPECT_TRUE(remove(stored));
    EXPECT_EQ(ContactModel::findModelForPublicKey(*stored->publicKey()), stored);

    disk.free();
    const auto left = rows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].contact.publicKey, stored->publicKey());
}

TEST_F(ContactsCoordinatorTest, UpdatesFromOtherThreadsWhileTheMainThreadFetches)
{
    Contacts contacts;
    for (int i = 0; i < 20; ++i) contacts.append(new_contact(QStringLiteral("c%1").arg(i)));
    ASSERT_EQ(std::get<1>(addAll(contacts)), std::nullopt);
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    // As the presence handler does from its queue: change contacts and store them.
    for (int t = 0; t < 4; ++t) {
        // Thread t updates index (t*5 + round) % 20: t=0 covers 0–9, t=1 5–14, t=2 10–19 and t=3
        // 15–19 then wraps to 0–4, so all 20 contacts get connected.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                const auto& contact = contacts[(t * 5 + round) % contacts.size()];
                contact->setIsConnected(true);
                coordinator->updateContacts({contact}, [&](const OptionalError& error) {
                    EXPECT_EQ(error, std::nullopt);
                    ++answered;
                });
            }
        });
    }
    // Fetches on this thread run alongside the updates, and each must still return all 20
    // contacts.
    for (int round = 0; round < 5; ++round) EXPECT_EQ(std::get<0>(fetch()).size(), contacts.size());
    for (auto& thread : threads) thread.join();
    // 4 threads × 10 updates give 40 answers; afterwards every one of the 20 rows has isConnected
    // = 1.
    ASSERT_TRUE(spin_until([&] { return answered == 40; }));
    EXPECT_EQ(rawInteger("SELECT count(*) FROM Contact WHERE isConnected = 1"), 20);
}

TEST_F(ContactsCoordinatorTest, AFetchKeepsChangesNotWrittenYetAndTakesTheStoresOtherwise)
{
    auto contact = new_contact(QStringLiteral("Ada"));
    ASSERT_EQ(add(contact), std::nullopt);

    // Changed in memory, its update not asked yet: the stale row must not undo it.
    contact->setIsConnected(true);
    // The in-memory isConnected = true must survive a fetch of the older row until the update is
    // written.
    ASSERT_EQ(std::get<0>(fetch()).size(), 1);
    EXPECT_TRUE(contact->isConnected());
    ASSERT_EQ(update({contact}), std::nullopt);
    EXPECT_EQ(rawInteger("SELECT count(*) FROM Contact WHERE isConnected = 1"), 1);

    // Once written, the row is the newer one again.
    ASSERT_EQ(store->performAndWait([](StoreTransaction& t) {
        // Changes every row directly in the store, so the rows are now newer than the model.
        for (const auto& row : t.fetchContacts()) {
            auto values = row.contact;
            values.isConnected = false;
            values.nickname = QStringLiteral("from the store");
            t.updateContact(row.rowID, values);
        }
    }),
              std::nullopt);
    // After a direct write the fetch takes the store's values: disconnected and renamed.
    ASSERT_EQ(std::get<0>(fetch()).size(), 1);
    EXPECT_FALSE(contact->isConnected());
    EXPECT_EQ(contact->nickname(), QStringLiteral("from the store"));
}
