/*
 * Tests PresenceManager with a recording SIP service and a recording notices sink, on a real
 * ContactsManager backed by the store fixture. The keep-alive tests check that startKeepAlive
 * registers the default user and subscribes eligible contacts at once, then repeats that round at
 * the interval, and that a second start arms no second timer. Presence lists are posted from a
 * background thread through NotificationCenter. Each test then waits for the
 * kPresenceDidChangeForContacts notifications before it checks the contacts' online flags, the
 * stored isConnected column and the accepted-invitation notices.
 */
#include "Core/presence_manager.h"

#include "Foundation/notification_names.h"
#include "Core/contacts_manager.h"
#include "app/support/store_fixture.h"
#include "core_services_fixture.h"

#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tavlo::test::await_handler;
using tavlo::test::fresh_public_key;
using tavlo::test::new_contact;
using tavlo::test::spin_until;

// The SIP client service as presence sees it: every request, in order, from any thread.
class RecordingSIPService final : public IPresenceSIPService {
public:
    // Each override writes one line of the form verb, key, user, so the tests can compare both the
    // requests and their order against plain string lists.
    void registerUser(const QString& user) override { record("register " + user); }
    void subscribeToContactWithPublicKey(const QString& key, const QString& user) override
    {
        record("subscribe " + key + " " + user);
    }
    void unsubscribeFromContactWithPublicKey(const QString& key, const QString& user) override
    {
        record("unsubscribe " + key + " " + user);
    }
    // Returns a copy made under the lock, so the test can read it while the keep-alive keeps
    // appending from another thread.
    QStringList requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Every write takes the same mutex as requests(), so lines from different threads never
    // interleave inside the list.
    void record(const QString& line)
    {
        std::lock_guard lock(mutex_);
        requests_.append(line);
    }
    mutable std::mutex mutex_;
    QStringList requests_;
};

// Records each accepted-invitation notice as the display name and key joined by a space, the form
// the presence test compares.
class RecordingNotices final : public IPresenceNotices {
public:
    void postInviteAcceptedNotificationWithContactDisplayName(const QString& name, const QString& key) override
    {
        notices.append(name + " " + key);
    }
    QStringList notices;  // main thread
};

class PresenceManagerTest : public tavlo::test::StoreFixture {
protected:
    // The user provider always returns default_user, which is why every expected request ends in
    // that name. The interval defaults to the manager's own constant; the keep-alive test shortens
    // it so that rounds repeat within its waits.
    std::shared_ptr<PresenceManager> makeManager(std::chrono::milliseconds interval = PresenceManager::kKeepAliveInterval)
    {
        return PresenceManager::make({sip, contacts, notices, [] { return QStringLiteral("default_user"); }}, interval);
    }

    // Stores the contacts and loads the list with them.
    void store(const QList<ContactModelPtr>& list)
    {
        // Blocks until addContacts calls its handler, so the manager made later sees the contacts
        // already in the list.
        await_handler<QList<ContactModelPtr>, OptionalError>(
            [&](auto h) { contacts->addContacts(list, h, false, false); });
    }

    // Posts one presence document's entries from a thread of its own, as the agent's
    // listener does.
    static void postPresence(const std::vector<std::pair<QString, QString>>& entries)
    {
        // One map per entry, keyed contactPublicKey and status, in posting order, under the
        // presence-list key of the notification's user info.
        QVariantList list;
        for (const auto& [key, status] : entries)
            list.append(QVariantMap{{QStringLiteral("contactPublicKey"), key}, {QStringLiteral("status"), status}});
        // The list is captured by value and the thread is joined before returning. Calls therefore
        // arrive one after another, in order, but never from the main thread.
        std::thread([list] {
            NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidReceiveNotification), {},
                                                     {{QString::fromLatin1(SIPClientServiceNotificationPresenceListKey), list}});
        }).join();
    }

    // Reads the saved isConnected column straight from the Contact table, so the test sees what
    // reached the store and not only the in-memory flag.
    std::optional<qint64> storedConnected(const ContactModelPtr& contact) const
    {
        const QString sql = "SELECT isConnected FROM Contact WHERE publicKey = '" + *contact->publicKey() + "'";
        return rawInteger(sql.toUtf8().constData());
    }

    // The fakes are shared with the manager, so the test reads through them what the manager asked
    // for.
    std::shared_ptr<RecordingSIPService> sip = std::make_shared<RecordingSIPService>();
    std::shared_ptr<RecordingNotices> notices = std::make_shared<RecordingNotices>();
    std::shared_ptr<ContactsManager> contacts = ContactsManager::make(coordinator);
};

// Five contacts are stored, but each round expects requests only for Ann and Sue. A pending
// invitation, a block or being the placeholder of a summoned identity each keep a contact out.
TEST_F(PresenceManagerTest, TheKeepAliveSubscribesOnlyEligibleContactsAtOnceAndThenAtTheInterval)
{
    auto eligible = new_contact(QStringLiteral("Ann"));
    auto pending = new_contact(QStringLiteral("Pat"));
    pending->setHasPendingInvitation(true);
    auto blocked = new_contact(QStringLiteral("Ben"));
    blocked->setIsBlocked(true);
    auto placeholder = ContactModel::modelForSummonedIdentity(tavlo::test::fresh_identity());
    auto second = new_contact(QStringLiteral("Sue"));
    store({eligible, pending, blocked, second});
    // The placeholder is added on its own, with the third flag true, unlike the store helper's
    // call.
    await_handler<QList<ContactModelPtr>, OptionalError>([&](auto h) { contacts->addContacts({placeholder}, h, true, false); });
    ASSERT_EQ(contacts->contacts().size(), 5);

    // With a 300 ms interval, a second round arrives well within the 5 s wait.
    auto manager = makeManager(300ms);
    const QStringList round{"register default_user", "subscribe " + *eligible->publicKey() + " default_user",
                            "subscribe " + *second->publicKey() + " default_user"};
    manager->startKeepAlive();
    // The requests are read as soon as the call returns, so the first round must have gone out
    // synchronously.
    EXPECT_EQ(sip->requests(), round) << "at once, without waiting for the timer";
    ASSERT_TRUE(spin_until([&] { return sip->requests().size() >= 2 * round.size(); }, 5s));
    // The first six requests must be exactly two rounds of three, each opening with the register.
    EXPECT_EQ(sip->requests().mid(0, 2 * round.size()), round + round);
    EXPECT_TRUE(manager->isKeepAliveRunning());
    manager->startKeepAlive();  // a second start arms no second timer
    const auto before = sip->requests().size();
    ASSERT_TRUE(spin_until([&] { return sip->requests().size() >= before + round.size(); }, 5s));
    // The total after the second start is checked to be a whole number of rounds: for example, 9
    // requests make three rounds of three, while 8 would show a round cut short or mixed with
    // another.
    EXPECT_EQ(sip->requests().size() % round.size(), 0) << sip->requests().join("\n").toStdString();
}

// Five candidates go to subscribeToContact, including a null pointer, but only the eligible one
// yields a request. The blocked contact can still be unsubscribed, because unsubscribing needs
// only a key; the placeholder and the null pointer yield nothing.
TEST_F(PresenceManagerTest, SingleSubscriptionsApplyTheSameTestsAndUnsubscribingOnlyNeedsAKey)
{
    auto manager = makeManager();
    auto eligible = new_contact();
    auto pending = new_contact();
    pending->setHasPendingInvitation(true);
    auto blocked = new_contact();
    blocked->setIsBlocked(true);
    auto placeholder = ContactModel::modelForSummonedIdentity(tavlo::test::fresh_identity());

    for (const auto& contact : {eligible, pending, blocked, placeholder, ContactModelPtr()})
        manager->subscribeToContact(contact);
    for (const auto& contact : {blocked, placeholder, ContactModelPtr()}) manager->unsubscribeFromContact(contact);
    EXPECT_EQ(sip->requests(), (QStringList{"subscribe " + *eligible->publicKey() + " default_user",
                                            "unsubscribe " + *blocked->publicKey() + " default_user"}));
}

// Applies five presence lists in turn to Fay and to Ivy, who was sent an invitation. After each
// list it checks the updated contacts, both online flags and the running count of notices.
TEST_F(PresenceManagerTest, PresenceFromAnotherThreadUpdatesContactsAndSavesANewlyConnectedInviteeOnce)
{
    auto friendly = new_contact(QStringLiteral("Fay"));
    auto invited = new_contact(QStringLiteral("Ivy"));
    invited->setWasSentInvitation(true);
    store({friendly, invited});
    auto manager = makeManager();
    posted_notifications changes(kPresenceDidChangeForContacts);

    // The flags hold the state expected after the entries are applied, and notices is the total so
    // far, not the count this case adds.
    struct Case {
        const char* what;
        std::vector<std::pair<QString, QString>> entries;
        bool friendlyOnline;
        bool invitedOnline;
        int notices;
    };
    const QString stranger = fresh_public_key();
    // Tracing the cases: a lone unknown key changes no one. "open" for both sets both online and
    // gives one notice for Ivy. Ivy open again adds none. "Open" with a capital leaves Fay
    // offline, so only the exact word "open" counts. Ivy's return stays at one notice, because she
    // is connected already.
    const std::vector<Case> cases{
        {"an unknown key only", {{stranger, "open"}}, false, false, 0},
        {"both open", {{*friendly->publicKey(), "open"}, {*invited->publicKey(), "open"}}, true, true, 1},
        {"open again: no second notice", {{*invited->publicKey(), "open"}}, true, true, 1},
        {"capitalised and closed", {{*friendly->publicKey(), "Open"}, {*invited->publicKey(), "closed"}}, false, false, 1},
        {"back online: connected already", {{*invited->publicKey(), "open"}}, false, true, 1},
    };
    // Counts the change notifications seen so far. Each case must add exactly one, even the
    // unknown-key case, whose updated list is empty.
    std::size_t posted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        postPresence(c.entries);
        ASSERT_TRUE(spin_until([&] { return changes.count() > posted; }, 5s));
        ++posted;
        // The newest notification's updated list must hold the case's known contacts in the order
        // they were posted, with the stranger left out.
        const auto updated = changes.all().back().value(PresenceManagerNotificationUpdatedContactsKey).value<QList<ContactModelPtr>>();
        QList<ContactModelPtr> expected;
        for (const auto& [key, status] : c.entries)
            if (key != stranger) expected.append(ContactModel::findModelForPublicKey(key));
        EXPECT_EQ(updated, expected);
        EXPECT_EQ(friendly->isOnline(), c.friendlyOnline);
        EXPECT_EQ(invited->isOnline(), c.invitedOnline);
        EXPECT_EQ(notices->notices.size(), c.notices);
    }
    // In the end only Ivy has a notice, is connected and is saved with isConnected 1, while Fay
    // stays 0 in the store and in memory.
    EXPECT_EQ(notices->notices, QStringList{"Ivy " + *invited->publicKey()});
    EXPECT_TRUE(invited->isConnected());
    EXPECT_EQ(storedConnected(invited), 1);
    EXPECT_EQ(storedConnected(friendly), 0);
    EXPECT_FALSE(friendly->isConnected());
    EXPECT_EQ(changes.count(), cases.size());
    // The contact is the delegate of the presence it holds.
    ASSERT_TRUE(invited->presence());
    EXPECT_EQ(invited->presence()->delegate(), invited);
}

// Forty lists alternate open and closed, starting with open for i = 0. Each must produce its own
// notification. The last, i = 39, is odd and so closed: the contact ends offline only if the lists
// are applied one at a time in posting order.
TEST_F(PresenceManagerTest, ListsPostedTogetherAreAppliedOneAtATimeInOrder)
{
    auto contact = new_contact(QStringLiteral("Oz"));
    store({contact});
    auto manager = makeManager();
    posted_notifications changes(kPresenceDidChangeForContacts);
    for (int i = 0; i < 40; ++i) postPresence({{*contact->publicKey(), i % 2 ? "closed" : "open"}});
    ASSERT_TRUE(spin_until([&] { return changes.count() == 40; }, 10s));
    EXPECT_FALSE(contact->isOnline()) << "the last list posted wins";
}

}  // namespace
