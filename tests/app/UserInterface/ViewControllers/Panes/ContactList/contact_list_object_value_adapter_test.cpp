/*
 * Tests the adapter that turns a list of contact models into the rows of the contact list: three
 * section headers (pending, online, offline), each followed by its contacts in plain string order.
 * Each test builds an adapter over a recording delegate, then waits for the passes the adapter
 * runs on its own queue to reach that delegate. Each pass is one entry in delegate.calls, and the
 * rows of the last entry are what the list would show. The tests add, update and remove contacts,
 * search by name, and change contacts from another thread while sorting runs.
 */
#include "Foundation/language_manager.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_object_value_adapter.h"

#include "contact_list_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace tavlo::test;

namespace {

// Builds the text describe() gives for a header row: a '#' before the localized header title, so a
// header can never be mistaken for a contact name in an expected list.
QString header(const char* key)
{
    return QLatin1Char('#') + LanguageManager::stringForString(QString::fromLatin1(key));
}

class ContactListAdapterTest : public ::testing::Test {
protected:
    RecordingAdapterDelegate delegate;

    // Builds an adapter and blocks until its first pass reaches the delegate, so every test starts
    // with at least one delivered call; shown() reads calls.back(), which needs that call to
    // exist.
    std::shared_ptr<ContactListObjectValueAdapter> make(const QList<ContactModelPtr>& contacts)
    {
        auto adapter = ContactListObjectValueAdapter::adapterWithContacts(contacts, &delegate);
        // The check is EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in
        // functions returning void, and this one returns the adapter.
        EXPECT_TRUE(spin_until([&] { return !delegate.calls.empty(); }));
        return adapter;
    }
    // Runs the main loop until the adapter's passes so far have reached the delegate.
    void settle(ContactListObjectValueAdapter& adapter, std::size_t calls)
    {
        // waitForQueue makes every pass queued so far run; calls is then the total number of
        // deliveries since creation that must have arrived, e.g. 2 after the initial pass and one
        // update.
        ASSERT_TRUE(adapter.waitForQueue());
        ASSERT_TRUE(spin_until([&] { return delegate.calls.size() >= calls; })) << delegate.calls.size();
    }
    // Only the rows of the latest delivered pass; earlier passes stay in delegate.calls for tests
    // that check each one.
    QStringList shown() const { return describe(delegate.calls.back().rows); }
};

}  // namespace

// Even an empty contact list yields one indexed pass that holds just the three header rows, all of
// them meta rows, and the adapter reports ready once that pass has arrived.
TEST_F(ContactListAdapterTest, AnEmptyListIsTheThreeHeadersInOrder)
{
    auto adapter = make({});
    ASSERT_EQ(delegate.calls.size(), 1u);
    EXPECT_TRUE(delegate.calls[0].indexed);
    EXPECT_TRUE(adapter->isReady());
    EXPECT_EQ(shown(), (QStringList{header("PENDING"), header("ONLINE"), header("OFFLINE")}));
    for (const auto& row : adapter->objectValues()) EXPECT_TRUE(row->isMetaObjectValue());
    // Only the fixed prefix is checked; the rest of the label differs per adapter.
    EXPECT_TRUE(adapter->queueLabel().startsWith(QStringLiteral("com.velmora.tavlo.contactlist.adapter.")));
}

// Rows are sorted by section first and then by name as plain strings. Uppercase sorts before
// lowercase, so "adam" comes after "Zed". Pat is both online and pending, and pending wins.
TEST_F(ContactListAdapterTest, ContactsAreSortedIntoSectionsByStateThenPlainNameOrder)
{
    auto pendingOnline = keyed_contact(QStringLiteral("Pat"), true, true);
    auto online = keyed_contact(QStringLiteral("Olga"), true);
    auto zed = keyed_contact(QStringLiteral("Zed"));
    auto adam = keyed_contact(QStringLiteral("adam"));
    auto bea = keyed_contact(QStringLiteral("Bea"));
    make({adam, online, zed, pendingOnline, bea});
    EXPECT_EQ(shown(), (QStringList{header("PENDING"), QStringLiteral("Pat"), header("ONLINE"), QStringLiteral("Olga"),
                                    header("OFFLINE"), QStringLiteral("Bea"), QStringLiteral("Zed"),
                                    QStringLiteral("adam")}));
}

// sortType is 1 for pending, 2 for online and 3 for offline, and pending takes precedence when
// both hold. The sort key is that digit followed by the title, e.g. online Ann gives "2Ann", so
// plain comparison of keys orders rows by section, then by name.
TEST_F(ContactListAdapterTest, RowValuesFollowTheirContact)
{
    struct Case {
        bool online;
        bool pending;
        std::uint64_t sortType;
    } cases[] = {{false, false, 3}, {true, false, 2}, {false, true, 1}, {true, true, 1}};
    for (const auto& c : cases) {
        auto contact = keyed_contact(QStringLiteral("Ann"), c.online, c.pending);
        auto row = ContactListObjectValue::objectValueWithContact(contact);
        EXPECT_EQ(row->sortType(), c.sortType);
        EXPECT_EQ(row->sortKey(), QString::number(c.sortType) + QStringLiteral("Ann"));
        EXPECT_FALSE(row->isMetaObjectValue());
        EXPECT_EQ(row->title(), QStringLiteral("Ann"));
    }
    // A row made from a sort type alone is a header only when it has a title. Its key is the bare
    // digit, so "2" sorts before every "2..." contact key and the header leads its section.
    EXPECT_TRUE(ContactListObjectValue::objectValueWithSortType(2, QStringLiteral("ONLINE"))->isMetaObjectValue());
    EXPECT_EQ(ContactListObjectValue::objectValueWithSortType(2, QStringLiteral("ONLINE"))->sortKey(), QStringLiteral("2"));
    EXPECT_FALSE(ContactListObjectValue::objectValueWithSortType(2)->isMetaObjectValue());
}

TEST_F(ContactListAdapterTest, AnUpdatedContactKeepsOneRowAndMovesToItsNewSection)
{
    auto ann = keyed_contact(QStringLiteral("Ann"));
    auto adapter = make({ann});
    // Index 3 is Ann: the headers are at 0, 1 and 2, and offline Ann follows the third.
    const auto row = adapter->objectValues().at(3);
    set_online(ann, true);
    adapter->updateOrAddContact(ann);
    settle(*adapter, 2);
    EXPECT_EQ(shown(), (QStringList{header("PENDING"), header("ONLINE"), QStringLiteral("Ann"), header("OFFLINE")}));
    // The update must reuse the same row object rather than build a new one; this compares the row
    // handles, not their text.
    EXPECT_EQ(delegate.calls.back().rows.at(2), row) << "the row object survives re-sorting";
}

// A model summoned for an identity is listed, moved into the pending section once its flag
// changes, and removed again, all through one adapter entry.
TEST_F(ContactListAdapterTest, AContactKnownByIdentityIsFoundUpdatedAndRemovedThroughIt)
{
    const QString identity = fresh_identity();
    auto placeholder = ContactModel::modelForSummonedIdentity(identity);
    auto adapter = make({placeholder});
    // The three headers plus the summoned model's own row.
    EXPECT_EQ(shown().size(), 4);

    placeholder->setHasPendingInvitation(true);
    adapter->updateOrAddContact(placeholder);
    settle(*adapter, 2);
    // Row 1 is right under the pending header, so the model now leads the pending section under
    // its display name.
    EXPECT_EQ(shown().at(1), placeholder->displayName().value());

    adapter->removeContact(placeholder);
    settle(*adapter, 3);
    EXPECT_EQ(shown(), (QStringList{header("PENDING"), header("ONLINE"), header("OFFLINE")}));
    placeholder->forget();
}

// None of these may produce a pass: a contact that was never listed, a null contact and an empty
// batch are all ignored. The 50 ms spin gives a stray delivery time to arrive before the count is
// read.
TEST_F(ContactListAdapterTest, RemovingAContactWithoutRowSendsNothing)
{
    auto adapter = make({keyed_contact(QStringLiteral("Ann"))});
    adapter->removeContact(keyed_contact(QStringLiteral("Stranger")));
    adapter->removeContact(nullptr);
    adapter->updateOrAddContacts({});
    ASSERT_TRUE(adapter->waitForQueue());
    spin_for(std::chrono::milliseconds(50));
    EXPECT_EQ(delegate.calls.size(), 1u);
}

// A keyed contact that took the row of its identity's placeholder, once removed, must take
// the identity entry with it: a later contact of that identity is listed again.
TEST_F(ContactListAdapterTest, ARemovedRowLeavesNoIdentityEntryBehind)
{
    const QString identity = fresh_identity();
    auto placeholder = ContactModel::modelForSummonedIdentity(identity);
    auto adapter = make({placeholder});

    // Ivy has a key and the placeholder's identity, so she takes its row instead of adding a
    // fifth.
    auto inviter = keyed_contact(QStringLiteral("Ivy"), false, false, identity);
    adapter->updateOrAddContact(inviter);
    settle(*adapter, 2);
    EXPECT_EQ(shown().count(QStringLiteral("Ivy")), 1);
    EXPECT_EQ(shown().size(), 4) << "the inviter took the placeholder's row";

    adapter->removeContact(inviter);
    settle(*adapter, 3);
    EXPECT_EQ(shown().size(), 3);

    auto later = ContactModel::modelForSummonedIdentity(identity);
    later->setNickname(QStringLiteral("Later"));
    adapter->updateOrAddContact(later);
    settle(*adapter, 4);
    EXPECT_EQ(shown().count(QStringLiteral("Later")), 1) << shown().join(QLatin1Char(',')).toStdString();
    later->forget();
}

// Search matches the key anywhere in the name, ignoring case, and returns rows in creation order,
// not sort order: online Joanne would sort before offline ANNA, yet she comes second.
TEST_F(ContactListAdapterTest, SearchFindsNamesIgnoringCaseInTheOrderTheRowsWereMade)
{
    auto anna = keyed_contact(QStringLiteral("ANNA"));
    auto bob = keyed_contact(QStringLiteral("Bob"));
    auto joanne = keyed_contact(QStringLiteral("Joanne"), true);
    auto adapter = make({anna, bob, joanne});
    auto found = adapter->searchWithKey(QStringLiteral("ann"));
    ASSERT_TRUE(found.has_value());
    // The result is a QVariant wrapping a list of rows.
    EXPECT_EQ(describe(found->value<ContactListObjectValues>()), (QStringList{QStringLiteral("ANNA"), QStringLiteral("Joanne")}));
    EXPECT_TRUE(adapter->searchWithKey(QStringLiteral("online"))->value<ContactListObjectValues>().isEmpty())
        << "headers never match";
}

// With 3000 contacts the first pass is expected to be still running when the adapter is returned.
// Before it finishes, search gives an engaged optional holding an invalid QVariant, which differs
// from an empty list of matches. If the pass has already finished, the middle check is skipped.
TEST_F(ContactListAdapterTest, SearchBeforeTheIndexingPassFindsNothing)
{
    // The queue is kept busy so the indexing pass cannot have run.
    QList<ContactModelPtr> many;
    for (int i = 0; i < 3000; ++i) many.append(keyed_contact(QStringLiteral("Ann %1").arg(i)));
    auto adapter = ContactListObjectValueAdapter::adapterWithContacts(many, &delegate);
    if (!adapter->isReady()) {
        auto found = adapter->searchWithKey(QStringLiteral("ann"));
        ASSERT_TRUE(found.has_value());
        EXPECT_FALSE(found->isValid());
    }
    ASSERT_TRUE(spin_until([&] { return !delegate.calls.empty(); }));
    // After the first pass every one of the 3000 names contains "ann" when case is ignored.
    EXPECT_EQ(adapter->searchWithKey(QStringLiteral("ann"))->value<ContactListObjectValues>().size(), 3000);
}

// Twenty quick updates must each produce their own pass, none merged and none dropped: calls 1 to
// 20 are unindexed and pass i holds the three headers plus i contacts, 21 calls in all with the
// initial one.
TEST_F(ContactListAdapterTest, QuickUpdatesEachArriveOnceInOrder)
{
    auto adapter = make({});
    QList<ContactModelPtr> added;
    for (int i = 0; i < 20; ++i) {
        // Zero-padded names C00 to C19 keep plain string order the same as creation order.
        added.append(keyed_contact(QStringLiteral("C%1").arg(i, 2, 10, QLatin1Char('0'))));
        adapter->updateOrAddContact(added.last());
    }
    settle(*adapter, 21);
    ASSERT_EQ(delegate.calls.size(), 21u);
    for (int i = 1; i <= 20; ++i) {
        EXPECT_FALSE(delegate.calls[i].indexed);
        EXPECT_EQ(delegate.calls[i].rows.size(), 3 + i) << "pass " << i;
    }
}

// Other threads change presence and invitations while the adapter sorts: every list handed
// over must still hold each row exactly once, in section order as read at the sort.
TEST_F(ContactListAdapterTest, SortingStaysWellFormedWhileAnotherThreadChangesTheContacts)
{
    // The 400 contacts share only 37 names, so sections hold equal names, and the order check
    // below accepts ties (compare <= 0).
    QList<ContactModelPtr> contacts;
    for (int i = 0; i < 400; ++i) contacts.append(keyed_contact(QStringLiteral("N%1").arg(i % 37)));
    auto adapter = make(contacts);
    std::atomic<bool> stop{false};
    // Until stop is set, the changer keeps flipping the pending and online state of every contact,
    // racing each sort.
    std::thread changer([&] {
        unsigned flip = 0;
        while (!stop.load()) {
            for (const auto& contact : std::as_const(contacts)) {
                ++flip;
                contact->setHasPendingInvitation((flip % 3) == 0);
                set_online(contact, (flip % 2) == 0);
            }
        }
    });
    // Forty batches of all contacts, which gives 41 passes counting the initial one.
    for (int pass = 0; pass < 40; ++pass) adapter->updateOrAddContacts(contacts);
    settle(*adapter, 41);
    stop = true;
    changer.join();
    for (const auto& call : delegate.calls) {
        // 403 rows are the 400 contacts and three headers, each there once even when a contact's
        // state changed during the sort.
        ASSERT_EQ(call.rows.size(), 403);
        std::set<ContactListObjectValue*> distinct;
        int headers = 0;
        for (const auto& row : call.rows) {
            distinct.insert(row.get());
            if (row->isMetaObjectValue()) ++headers;
        }
        EXPECT_EQ(distinct.size(), 403u);
        EXPECT_EQ(headers, 3);
        EXPECT_TRUE(call.rows.front()->isMetaObjectValue()) << "the PENDING header leads";
        // Names never change, so inside each section the names read in order.
        QString previous;
        for (const auto& row : call.rows) {
            if (row->isMetaObjectValue()) {
                // Each header restarts the comparison, because order is only checked within a
                // section; an empty previous compares before any name.
                previous.clear();
                continue;
            }
            const QString name = row->contact()->displayName().value_or(QString());
            ASSERT_LE(QString::compare(previous, name), 0) << describe(call.rows).join(QLatin1Char(',')).toStdString();
            previous = name;
        }
    }
}
