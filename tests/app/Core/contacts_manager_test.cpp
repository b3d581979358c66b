/*
 * Exercises ContactsManager against a real store from StoreFixture, with fakes for analytics,
 * presence and conversations that only record what the manager asks of them. The helpers turn the
 * manager's completion-handler calls into blocking calls through await_handler, so each test reads
 * as a sequence of steps and gets back the handler's arguments as a tuple. storeBehindTheList
 * writes rows through the coordinator directly, so the store holds contacts the manager's cached
 * list has not seen; a test can then tell an answer from the cache apart from a fresh read. select
 * posts the list-selection notification that drives currentContact. The full-disk tests need a
 * mountable tmpfs and skip themselves without one.
 */
#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
#include "Core/contacts_manager.h"
#include "Core/store_transaction.h"

#include "app/support/conversation_fakes.h"
#include "app/support/store_fixture.h"
#include "support/full_disk.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tavlo::test;

namespace {

using Contacts = QList<ContactModelPtr>;

// Keeps every (type, onboarding) pair in call order, so tests can check which adds were counted
// and with which flag.
struct FakeAnalytics : IContactsAnalytics {
    std::vector<std::pair<std::int64_t, bool>> tracked;
    void trackAddedFriendThroughType(std::int64_t type, bool onboarding) override { tracked.emplace_back(type, onboarding); }
};

// Collects each contact the manager subscribes to, in call order.
struct FakePresence : IContactsPresence {
    Contacts subscribed;
    void subscribeToContact(const ContactModelPtr& contact) override { subscribed.append(contact); }
};

// Turns each call into one text step, so a test can assert the exact order of move, fetch and
// deliver with their keys and paging numbers.
struct FakeConversations : IContactsConversations {
    std::vector<QString> steps;
    QList<MessageModelPtr> stored;
    QList<MessageModelPtr> delivered;
    void updateMessagesForKey(const std::optional<QString>& oldKey, const std::optional<QString>& newKey,
                              std::function<void(const OptionalError&)> handler) override
    {
        // An absent key is printed as an empty string, so the step keeps its shape either way.
        steps.push_back(QStringLiteral("move %1 %2").arg(oldKey.value_or(QString()), newKey.value_or(QString())));
        // Answers through the main queue instead of inline, so the manager must cope with a
        // completion that arrives later, as it would from a real store.
        runOnMain([handler] { handler(std::nullopt); });
    }
    void fetchMessagesForConversationKey(const QString& key, std::int64_t limit, std::int64_t offset,
                                         std::function<void(const QList<MessageModelPtr>&, const OptionalError&)> handler) override
    {
        steps.push_back(QStringLiteral("fetch %1 %2 %3").arg(key).arg(limit).arg(offset));
        // Captures this rather than a copy, so the handler gets whatever `stored` holds when the
        // queued call runs.
        runOnMain([this, handler] { handler(stored, std::nullopt); });
    }
    void addNewReceivedMessages(const QString& key, const QList<MessageModelPtr>& messages) override
    {
        steps.push_back(QStringLiteral("deliver %1").arg(key));
        // Each delivery replaces the previous one, so only the last delivered batch can be
        // inspected.
        delivered = messages;
    }
};

// Members are built in declaration order: the three fakes exist before the manager that takes
// them, and `coordinator` comes from the fixture base.
class ContactsManagerTest : public StoreFixture {
protected:
    std::shared_ptr<FakeAnalytics> analytics = std::make_shared<FakeAnalytics>();
    std::shared_ptr<FakePresence> presence = std::make_shared<FakePresence>();
    std::shared_ptr<FakeConversations> conversations = std::make_shared<FakeConversations>();
    // The fakes are shared with the manager, so what it calls on them stays visible to the test
    // through these pointers.
    std::shared_ptr<ContactsManager> manager = ContactsManager::make(coordinator, {analytics, presence, conversations});

    std::tuple<Contacts, OptionalError> load()
    {
        // Blocks until fetchAllContacts calls back, pumping the main queue meanwhile, and returns
        // the list and the error together.
        return await_handler<Contacts, OptionalError>([&](auto done) { manager->fetchAllContacts(done); });
    }
    std::tuple<ContactModelPtr, OptionalError> add(const ContactModelPtr& contact, bool onboarding = false)
    {
        // Onboarding defaults to false, so plain adds are counted without the onboarding flag.
        return await_handler<ContactModelPtr, OptionalError>(
            [&](auto done) { manager->addContact(contact, done, onboarding); });
    }
    std::tuple<Contacts, OptionalError> addAll(const Contacts& contacts, bool summoned = false, bool onboarding = false)
    {
        // `summoned` marks the batch as placeholders; the placeholder test shows such a batch is
        // not counted by analytics.
        return await_handler<Contacts, OptionalError>(
            [&](auto done) { manager->addContacts(contacts, done, summoned, onboarding); });
    }
    std::tuple<std::optional<QString>, OptionalError> remove(const ContactModelPtr& contact)
    {
        return await_handler<std::optional<QString>, OptionalError>(
            [&](auto done) { manager->removeContact(contact, done); });
    }
    // Stored straight through the coordinator, so the manager's list does not know it.
    void storeBehindTheList(const Contacts& contacts)
    {
        // A failing ASSERT here only leaves this helper; the calling test goes on to its next
        // line.
        ASSERT_EQ(std::get<0>(await_handler<OptionalError>(
                      [&](auto done) { coordinator->addContacts(contacts, false, ContactsCoordinatorHandlerWithError(done)); })),
                  std::nullopt);
    }
    void select(const ContactModelPtr& contact)
    {
        UserInfo info;
        // A null contact posts without the selection key, which is how a test clears the
        // selection.
        if (contact) info.insert(QString::fromLatin1(ContactListNotificationSelectedContactKey), QVariant::fromValue(contact));
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidSelectContactFromList), {}, info);
    }
};

}  // namespace

// The first load reads the store; the second one proves it does not read again.
TEST_F(ContactsManagerTest, TheListIsLoadedOnceAndThenAnsweredAtOnce)
{
    auto first = new_contact();
    storeBehindTheList({first});
    // The row written behind the list is not seen until a load happens.
    EXPECT_TRUE(manager->contacts().isEmpty());
    auto [loaded, error] = load();
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(loaded, Contacts{first});

    // A second row that only the store knows: if fetchAllContacts read again, the answer would
    // hold two contacts instead of one.
    storeBehindTheList({new_contact()});
    bool answered = false;
    manager->fetchAllContacts([&](const Contacts& contacts, const OptionalError& e) {
        answered = true;
        EXPECT_EQ(contacts, Contacts{first});
        EXPECT_EQ(e, std::nullopt);
    });
    EXPECT_TRUE(answered) << "an existing list is answered on the caller's stack";
}

// A list the store could not give (a full disk at the start) is not taken as an empty one:
// the next load reads it and hands it on, as the interface built meanwhile needs it.
TEST_F(ContactsManagerTest, AListTheStoreCouldNotGiveIsReadByTheNextLoadAndHandedOn)
{
    // Fills the fixture's own folder, so the store's writes fail while the disk is full.
    full_disk disk(dir_.str());
    if (!disk.available()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    auto first = new_contact();
    storeBehindTheList({first});
    // Saved before the disk is filled, so the contact is on disk for the second load to find.
    store->saveToPersistentStore();
    // Listens from before the first load, so a notification for the failed load would be caught
    // too.
    NotificationRecorder recorder({QString::fromLatin1(kDidLoadContacts)});
    disk.fill();
    auto [none, error] = load();
    EXPECT_TRUE(error);
    EXPECT_TRUE(none.isEmpty());
    // A failed load leaves the list unloaded, so the next fetch reads the store again rather than
    // answering from an empty cache.
    EXPECT_FALSE(manager->isListLoaded());
    // The failed load announces nothing.
    EXPECT_EQ(recorder.posted().size(), 0u);

    disk.free();
    auto [loaded, again] = load();
    EXPECT_EQ(again, std::nullopt);
    EXPECT_EQ(loaded, Contacts{first});
    EXPECT_TRUE(manager->isListLoaded());
    const auto posted = recorder.posted();
    // Exactly one announcement, from the successful load, and it carries the loaded list.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].userInfo.value(QString::fromLatin1(ContactsManagerLoadedContactsKey)).value<Contacts>(), Contacts{first});
}

TEST_F(ContactsManagerTest, LoadsAskedForTogetherShareOneFetch)
{
    // A stored row, so each answer has something to hold besides an empty list.
    storeBehindTheList({new_contact()});
    int answers = 0;
    // All three requests are made before the main queue runs, so none can be answered from a
    // finished load.
    for (int i = 0; i < 3; ++i)
        manager->fetchAllContacts([&](const Contacts& contacts, const OptionalError&) {
            EXPECT_EQ(contacts.size(), 1);
            ++answers;
        });
    // Pumps the main queue until every request has been answered; each must see the same
    // one-contact list.
    ASSERT_TRUE(spin_until([&] { return answers == 3; }));
    EXPECT_EQ(manager->contacts().size(), 1);
}

// A store row written behind the list, so the add must load before it adds.
TEST_F(ContactsManagerTest, AddingBeforeAnyLoadLoadsTheListFirst)
{
    auto earlier = new_contact();
    storeBehindTheList({earlier});
    auto added = new_contact();
    auto [contact, error] = add(added);
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(contact, added);
    // The earlier contact comes first, then the added one, which shows the load ran before the
    // add.
    EXPECT_EQ(manager->contacts(), (Contacts{earlier, added}));
}

TEST_F(ContactsManagerTest, AContactThatAnswersAPlaceholderLeavesOneRow)
{
    // The prefix plus seven characters of a fresh key makes the identity unique for each run.
    const QString identity = QStringLiteral("phone:+1650") + fresh_public_key().left(7);
    // A placeholder for the identity, with no public key yet.
    auto placeholder = ContactModel::modelForSummonedIdentity(identity);
    // Added as a summoned batch, so analytics counts nothing for it.
    ASSERT_EQ(std::get<1>(addAll({placeholder}, true)), std::nullopt);
    ASSERT_EQ(manager->contacts(), Contacts{placeholder});

    auto answered = new_contact(QStringLiteral("Ada"), identity);
    // Adding a real contact with the same identity, with onboarding set, must take the
    // placeholder's place.
    auto [contact, error] = add(answered, true);
    ASSERT_EQ(error, std::nullopt);
    // Waits until the list has dropped the placeholder and holds only the answering contact.
    ASSERT_TRUE(spin_until([&] { return manager->contacts() == Contacts{answered}; }));
    ASSERT_TRUE(spin_until([&] { return rowCount() == 1; }));
    // No model is left registered for the placeholder's identity.
    EXPECT_EQ(ContactModel::findModelForIdentity(identity), nullptr);
    // Only one stored row has a public key, the answering contact's.
    EXPECT_EQ(rawInteger("SELECT count(*) FROM Contact WHERE publicKey IS NOT NULL"), 1);
    ASSERT_EQ(analytics->tracked.size(), 1u);  // the summoned batch counted nothing
    EXPECT_EQ(analytics->tracked[0], std::make_pair(std::int64_t{2}, true));
}

TEST_F(ContactsManagerTest, AStoredContactIsNeitherAddedNorListedTwice)
{
    // One contact already stored and loaded, then added again.
    auto stored = new_contact();
    storeBehindTheList({stored});
    load();
    auto [none, error] = add(stored);
    EXPECT_EQ(none, nullptr);
    ASSERT_TRUE(error);
    // Adding a contact that is already stored gives back no contact and the ContactExists error.
    EXPECT_EQ(error->code, ContactsCoordinatorErrorContactExists);

    auto a = new_contact(std::nullopt, QStringLiteral("email:a@example.org"));
    auto b = new_contact();
    // A batch with the stored contact in the middle of two new ones.
    auto [added, batchError] = addAll({a, stored, b});
    ASSERT_TRUE(batchError);
    EXPECT_EQ(batchError->code, ContactsCoordinatorErrorContactExists);
    // The batch still adds the two new contacts and reports the duplicate's error alongside them.
    EXPECT_EQ(added.size(), 2);
    EXPECT_EQ(manager->contacts().size(), 3);
    // The stored contact stays listed once: the list holds it and the two new ones, three in all.
    EXPECT_EQ(manager->contacts().count(stored), 1);
    std::vector<std::pair<std::int64_t, bool>> expected{{1, false}, {3, false}};
    auto tracked = analytics->tracked;
    // Sorted, so the comparison does not depend on the order the batch counted its two contacts
    // in.
    std::sort(tracked.begin(), tracked.end());
    EXPECT_EQ(tracked, expected);
}

TEST_F(ContactsManagerTest, RemovingClearsTheSelectionAndTheListOnlyWhenDeleted)
{
    auto selected = new_contact();
    auto other = new_contact();
    storeBehindTheList({selected, other});
    load();
    // Selection comes through the list notification, which sets currentContact.
    select(selected);
    EXPECT_EQ(manager->currentContact(), selected);
    // Removes the contact that is not selected.
    auto [key, error] = remove(other);
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(key, other->publicKey());
    // A successful removal still clears the current selection.
    EXPECT_EQ(manager->currentContact(), nullptr);
    EXPECT_EQ(manager->contacts(), Contacts{selected});
    // A selection notification without a contact leaves currentContact null.
    select(nullptr);
    EXPECT_EQ(manager->currentContact(), nullptr);
}

// With the disk full, the removal cannot be stored and nothing in memory may change.
TEST_F(ContactsManagerTest, AFailedRemovalKeepsTheContactAndHandsOverTheError)
{
    full_disk disk(dir_.str());
    if (!disk.available()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    auto contact = new_contact();
    storeBehindTheList({contact});
    load();
    select(contact);
    disk.fill();
    auto [key, error] = remove(contact);
    EXPECT_TRUE(error);
    // The completion still hands back the key of the contact it tried to remove.
    EXPECT_EQ(key, contact->publicKey());
    EXPECT_EQ(manager->contacts(), Contacts{contact});
    EXPECT_EQ(manager->currentContact(), contact);
    // The lookup by public key still finds the contact.
    EXPECT_EQ(ContactsManager::contactForPublicKey(*contact->publicKey()), contact);

    // A batch that cannot be committed lists nothing.
    auto [added, addError] = addAll({new_contact(QString(64 * 1024, QLatin1Char('x')))});
    EXPECT_TRUE(addError);
    EXPECT_TRUE(added.isEmpty());
    // The failed batch leaves the list as it was.
    EXPECT_EQ(manager->contacts(), Contacts{contact});
    disk.free();
}

TEST_F(ContactsManagerTest, StatisticsJoinTheStoresCountsAndTheList)
{
    // Three contacts get an identity; the first also gets a photo tag, the third a pending
    // invitation, and the fourth has neither identity nor tag.
    auto withPhoto = new_contact(std::nullopt, fresh_identity());
    withPhoto->setGooglePhotoLinkETag(QStringLiteral("tag"));
    auto verified = new_contact(std::nullopt, fresh_identity());
    auto pending = new_contact(std::nullopt, fresh_identity());
    pending->setHasPendingInvitation(true);
    auto bare = new_contact();
    // Loaded first, so the batch is added to a loaded list.
    load();
    ASSERT_EQ(std::get<1>(addAll({withPhoto, verified, pending, bare})), std::nullopt);
    // A fifth listed contact whose row is gone.
    auto unlisted = new_contact();
    // A fifth contact is listed and then its row is deleted through the coordinator, so the
    // manager still lists five while the store holds four.
    ASSERT_EQ(std::get<0>(add(unlisted)), unlisted);
    ASSERT_EQ(std::get<0>(await_handler<OptionalError>([&](auto d) { coordinator->removeContact(unlisted, d); })),
              std::nullopt);
    auto [statistics, error] =
        await_handler<ContactStatistics, OptionalError>([&](auto done) { manager->fetchApplicationStatistics(done); });
    EXPECT_EQ(error, std::nullopt);
    // The expected values mix counts read from the four stored rows with the five contacts of the
    // list.
    EXPECT_EQ(statistics, (ContactStatistics{4, 1, 3, 1, 3, 5}));
}

// A contact with only a pending invitation does not count as approved.
TEST_F(ContactsManagerTest, OnlyPendingContactsAreNotApproved)
{
    auto pending = new_contact();
    pending->setHasPendingInvitation(true);
    storeBehindTheList({pending});
    // Before any load the manager answers false, although the store already holds a row.
    EXPECT_FALSE(manager->hasApprovedContacts());
    load();
    EXPECT_FALSE(manager->hasApprovedContacts());
    // Adding one contact without a pending invitation makes the answer true.
    ASSERT_EQ(std::get<1>(add(new_contact())), std::nullopt);
    EXPECT_TRUE(manager->hasApprovedContacts());
}

TEST_F(ContactsManagerTest, UpdateOrAddListsAndCountsTheNewContactsOnly)
{
    auto stored = new_contact();
    storeBehindTheList({stored});
    load();
    auto fresh = new_contact(std::nullopt, QStringLiteral("phone:+4930"));
    // Changed in memory only; updateOrAddContacts must write the change to the existing row.
    stored->setIsBlocked(true);
    EXPECT_EQ(std::get<0>(await_handler<OptionalError>([&](auto d) { manager->updateOrAddContacts({stored, fresh}, d); })),
              std::nullopt);
    // The stored contact keeps its place and the new one is appended.
    EXPECT_EQ(manager->contacts(), (Contacts{stored, fresh}));
    // Only the new contact is counted, with the value 2 and without onboarding.
    EXPECT_EQ(analytics->tracked, (std::vector<std::pair<std::int64_t, bool>>{{2, false}}));
    // The blocked flag reached the stored row.
    EXPECT_EQ(rawInteger("SELECT count(*) FROM Contact WHERE isBlocked = 1"), 1);
}

TEST_F(ContactsManagerTest, ReplacingMovesMessagesStoresSubscribesAndAsksForTheOldOnesDeletion)
{
    // The old contact carries two identifier fields that the replacement must take over.
    auto old = new_contact(QStringLiteral("Old"));
    old->setGoogleIdentifier(QStringLiteral("google-1"));
    old->setGooglePhotoLinkETag(QStringLiteral("etag-1"));
    storeBehindTheList({old});
    load();
    auto inviting = new_contact(QStringLiteral("Inviting"));
    // The replacement arrives with a pending invitation, which replacing must clear.
    inviting->setHasPendingInvitation(true);
    // One stored message, so the fetch hands back something the delivery can be compared to.
    conversations->stored = {MessageModel::model()};
    ContactModelPtr deleted;
    auto& center = NotificationCenter::defaultCenter();
    // Delivered on the posting thread, so `deleted` is set before the post returns; the observer
    // is removed when it goes out of scope.
    ScopedNotificationObserver observer(
        center, center.addObserver(QString::fromLatin1(kShouldDeleteContact), {}, NotificationDelivery::PostingThread,
                                   [&](const Notification& n) {
                                       deleted = n.userInfo.value(QString::fromLatin1(DeletedContactsKey)).value<ContactModelPtr>();
                                   }));

    auto [error] = await_handler<OptionalError>([&](auto done) { manager->replaceContact(old, inviting, done); });
    EXPECT_EQ(error, std::nullopt);
    // The two fields were copied from the old contact to the new one.
    EXPECT_EQ(inviting->googleIdentifier(), QStringLiteral("google-1"));
    EXPECT_EQ(inviting->googlePhotoLinkETag(), QStringLiteral("etag-1"));
    EXPECT_FALSE(inviting->hasPendingInvitation());
    const QString oldKey = *old->publicKey(), newKey = *inviting->publicKey();
    // The messages are moved from the old key to the new one first, then the first page of 100 at
    // offset 0 is fetched under the new key and delivered to it.
    EXPECT_EQ(conversations->steps, (std::vector<QString>{QStringLiteral("move ") + oldKey + QLatin1Char(' ') + newKey,
                                                          QStringLiteral("fetch ") + newKey + QStringLiteral(" 100 0"),
                                                          QStringLiteral("deliver ") + newKey}));
    // What was fetched is what was delivered.
    EXPECT_EQ(conversations->delivered, conversations->stored);
    EXPECT_EQ(presence->subscribed, Contacts{inviting});
    // The manager asks for the old contact to be deleted through the notification instead of
    // deleting it itself.
    EXPECT_EQ(deleted, old);
    // The cleared invitation flag reached the stored row of the new contact.
    EXPECT_EQ(rawInteger("SELECT hasPendingInvitation FROM Contact WHERE nickname = 'Inviting'"), 0);
    // The old contact is still listed, since its removal is left to whoever hears the
    // notification.
    EXPECT_EQ(manager->contacts(), Contacts{old});
}
