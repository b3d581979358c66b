/*
 * Implements the contact manager: an in-memory list guarded by one mutex, loaded once through the
 * coordinator, and changed only from the coordinator's handlers after the store has committed.
 * Additions first wait for the list through whenListLoaded, so a load cannot overwrite them. The
 * current selection lives in a separately locked Selection that the notification observer shares.
 * Missing roles are replaced by local do-nothing versions, and the shared manager is built lazily
 * from the shared coordinator and the shared roles.
 */
#include "Core/contacts_manager.h"

#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
#include "Foundation/shared_instance.h"
#include "Core/analytics_provider.h"
#include "Core/contacts_coordinator.h"
#include "Core/conversations_manager.h"
#include "Core/presence_manager.h"

#include <algorithm>

namespace {

// The roles a manager made without them takes: they do nothing and answer at once.
class NoAnalytics final : public IContactsAnalytics {
public:
    void trackAddedFriendThroughType(std::int64_t, bool) override {}
};

class NoPresence final : public IContactsPresence {
public:
    void subscribeToContact(const ContactModelPtr&) override {}
};

class NoConversations final : public IContactsConversations {
public:
    void updateMessagesForKey(const std::optional<QString>&, const std::optional<QString>&,
                              std::function<void(const OptionalError&)> handler) override
    {
        // Answers through runOnMain rather than inline, so callers get the same main-queue
        // delivery a real conversations role gives, always without error.
        runOnMain([handler] { handler(std::nullopt); });
    }
    void fetchMessagesForConversationKey(
        const QString&, std::int64_t, std::int64_t,
        std::function<void(const QList<MessageModelPtr>&, const OptionalError&)> handler) override
    {
        // An empty message list, so replaceContact hands nothing to addNewReceivedMessages.
        runOnMain([handler] { handler({}, std::nullopt); });
    }
    void addNewReceivedMessages(const QString&, const QList<MessageModelPtr>&) override {}
};

// Fills each empty role with its do-nothing version, so no member of roles_ is ever null and the
// calls in track and replaceContact need no checks.
ContactsManager::Roles completed(ContactsManager::Roles roles)
{
    if (!roles.analytics) roles.analytics = std::make_shared<NoAnalytics>();
    if (!roles.presence) roles.presence = std::make_shared<NoPresence>();
    if (!roles.conversations) roles.conversations = std::make_shared<NoConversations>();
    return roles;
}

// The shared presence manager, asked at the time of each subscription: it reads this
// manager's list, so it cannot be made while this manager is.
class SharedPresence final : public IContactsPresence {
public:
    // Looks the presence manager up on every call instead of holding it, because building it while
    // this manager is being built would read a list that does not exist yet.
    void subscribeToContact(const ContactModelPtr& contact) override
    {
        PresenceManager::sharedManager()->subscribeToContact(contact);
    }
};

// The conversations and analytics objects are taken once, when the shared manager is first made;
// presence goes through SharedPresence.
ContactsManager::Roles sharedRoles()
{
    ContactsManager::Roles roles;
    roles.presence = std::make_shared<SharedPresence>();
    roles.conversations = ConversationsManager::contactsConversations();
    roles.analytics = AnalyticsProvider::sharedProvider();
    return roles;
}

// A function-local static slot whose factory builds the shared manager from the shared
// coordinator; replaceSharedManager swaps what it holds.
SharedInstance<ContactsManager>& sharedSlot()
{
    static SharedInstance<ContactsManager> slot(
        [] { return ContactsManager::make(ContactsCoordinator::sharedCoordinator(), sharedRoles()); });
    return slot;
}

// Gives 0 when the statistics are absent or the key is missing, since an invalid QVariant converts
// to 0; a failed store read therefore yields zero counts.
std::int64_t countOf(const std::optional<QVariantMap>& statistics, const char* key)
{
    if (!statistics) return 0;
    return statistics->value(QString::fromLatin1(key)).toLongLong();
}

}  // namespace

// Held by shared_ptr so the observer's lambda can own it without capturing the manager. It has its
// own mutex because notifications arrive on whatever thread posted them.
struct ContactsManager::Selection {
    mutable std::mutex mutex;
    ContactModelPtr current;

    void set(ContactModelPtr contact)
    {
        std::lock_guard<std::mutex> guard(mutex);
        current = std::move(contact);
    }
};

std::shared_ptr<ContactsManager> ContactsManager::sharedManager()
{
    return sharedSlot().get();
}

void ContactsManager::replaceSharedManager(std::shared_ptr<ContactsManager> manager)
{
    sharedSlot().replace(std::move(manager));
}

// Uses new because the constructor is private and std::make_shared cannot reach it. The result
// must be a shared_ptr, since most methods call shared_from_this.
std::shared_ptr<ContactsManager> ContactsManager::make(std::shared_ptr<ContactsCoordinator> coordinator, Roles roles)
{
    return std::shared_ptr<ContactsManager>(new ContactsManager(std::move(coordinator), std::move(roles)));
}

ContactsManager::ContactsManager(std::shared_ptr<ContactsCoordinator> coordinator, Roles roles)
    : coordinator_(std::move(coordinator)), roles_(completed(std::move(roles))), selection_(std::make_shared<Selection>())
{
    auto& center = NotificationCenter::defaultCenter();
    // Delivered on the posting thread and capturing only the Selection; the token is kept in
    // selectionObserver_ for as long as the manager lives.
    const auto token = center.addObserver(
        QString::fromLatin1(kDidSelectContactFromList), {}, NotificationDelivery::PostingThread,
        [selection = selection_](const Notification& notification) {
            // A notification without the key, or holding another type, yields a null pointer and
            // so clears the selection.
            selection->set(notification.userInfo.value(QString::fromLatin1(ContactListNotificationSelectedContactKey))
                               .value<ContactModelPtr>());
        });
    selectionObserver_ = ScopedNotificationObserver(center, token);
}

ContactsManager::~ContactsManager() = default;

QList<ContactModelPtr> ContactsManager::contacts() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return list_.value_or(QList<ContactModelPtr>());
}

bool ContactsManager::isListLoaded() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return list_.has_value();
}

ContactModelPtr ContactsManager::currentContact() const
{
    std::lock_guard<std::mutex> guard(selection_->mutex);
    return selection_->current;
}

ContactModelPtr ContactsManager::contactForPublicKey(const QString& publicKey)
{
    return ContactModel::findModelForPublicKey(publicKey);
}

ContactModelPtr ContactsManager::contactForIdentity(const QString& identity)
{
    return ContactModel::findModelForIdentity(identity);
}

bool ContactsManager::hasApprovedContacts() const
{
    const auto list = contacts();
    // Works on a copy from contacts(), so mutex_ is not held while the models are queried.
    return std::any_of(list.begin(), list.end(), [](const ContactModelPtr& c) { return !c->hasPendingInvitation(); });
}

QVariant ContactsManager::googleContactsFeed() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return googleContactsFeed_;
}

void ContactsManager::setGoogleContactsFeed(const QVariant& feed)
{
    std::lock_guard<std::mutex> guard(mutex_);
    googleContactsFeed_ = feed;
}

void ContactsManager::fetchAllContacts(ContactsManagerHandlerWithContacts handler)
{
    {
        // A unique_lock, so the branch for an existing list can unlock before calling the handler;
        // a handler that calls back into the manager then cannot deadlock.
        std::unique_lock<std::mutex> guard(mutex_);
        if (!list_) {
            // Loads asked for while the first is running share it, so the list is made once.
            loadWaiters_.push_back(std::move(handler));
            // While a load is running, later callers only queue. For example, three calls during
            // one load cause a single store fetch and three answers with the same contacts.
            if (loading_) return;
            loading_ = true;
        } else {
            // Copied under the lock, then answered outside it on the caller's thread.
            const auto list = *list_;
            guard.unlock();
            if (handler) handler(list, std::nullopt);
            return;
        }
    }
    // Capturing self keeps the manager alive until the store answers.
    coordinator_->fetchContacts([self = shared_from_this()](const QList<ContactModelPtr>& contacts, const OptionalError& error) {
        std::vector<ContactsManagerHandlerWithContacts> waiters;
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            // A store that could not be read leaves the list to a later load.
            if (!error) self->list_ = contacts;
            self->loading_ = false;
            // The waiters are taken under the lock but called outside it. Calls that arrive after
            // this point find list_ set, or, after an error, start a fresh load.
            waiters.swap(self->loadWaiters_);
        }
        // Only a successful load is announced; the waiters are answered either way.
        if (!error)
            NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidLoadContacts), {},
                                                     {{QString::fromLatin1(ContactsManagerLoadedContactsKey),
                                                       QVariant::fromValue(contacts)}});
        for (const auto& waiter : waiters)
            if (waiter) waiter(contacts, error);
    });
}

void ContactsManager::fetchPendingContacts(ContactsManagerHandlerWithContacts handler)
{
    coordinator_->fetchPendingContacts(std::move(handler));
}

void ContactsManager::whenListLoaded(std::function<void()> then)
{
    // Runs then whether or not the load succeeded; the load's contacts and error are dropped.
    fetchAllContacts([then = std::move(then)](const QList<ContactModelPtr>&, const OptionalError&) { then(); });
}

void ContactsManager::appendToList(const QList<ContactModelPtr>& contacts)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (!list_) list_.emplace();
    list_->append(contacts);
}

void ContactsManager::removePlaceholderOf(const ContactModelPtr& contact)
{
    // Only a contact that has both an identity and a public key replaces a placeholder. The
    // removal's outcome is ignored because the handler is empty.
    const auto identity = contact->identity();
    if (!identity || !contact->publicKey()) return;
    if (auto placeholder = ContactModel::findModelForIdentity(*identity)) removeContact(placeholder, {});
}

void ContactsManager::track(const ContactModelPtr& contact, bool onboarding)
{
    roles_.analytics->trackAddedFriendThroughType(contact->trackType(), onboarding);
}

void ContactsManager::addContact(const ContactModelPtr& contact, ContactsManagerHandlerWithContact handler,
                                 bool onboarding)
{
    // Waits for the list so the appended contact goes into a loaded list; appending first would be
    // overwritten when the load later assigns list_.
    whenListLoaded([self = shared_from_this(), contact, handler = std::move(handler), onboarding] {
        self->coordinator_->addContact(contact, [self, contact, handler, onboarding](const OptionalError& error) {
            if (error) {
                // A failed add, including code 1, leaves the list untouched, skips tracking and
                // hands back no contact.
                if (handler) handler(nullptr, error);
                return;
            }
            // The contact is listed before its placeholder is removed and before the addition is
            // counted.
            self->appendToList({contact});
            self->removePlaceholderOf(contact);
            self->track(contact, onboarding);
            if (handler) handler(contact, std::nullopt);
        });
    });
}

void ContactsManager::addContacts(const QList<ContactModelPtr>& contacts, ContactsManagerHandlerWithContacts handler,
                                  bool summoned, bool onboarding)
{
    whenListLoaded([self = shared_from_this(), contacts, handler = std::move(handler), summoned, onboarding] {
        self->coordinator_->addContacts(
            contacts, summoned,
            ContactsCoordinatorHandlerWithContacts(
                [self, handler, summoned, onboarding](const QList<ContactModelPtr>& added, const OptionalError& error) {
                    // Runs even with an error, because the coordinator commits new rows while
                    // reporting code 1. For example, with [A, B] where B is already stored, A is
                    // listed and code 1 reaches the handler; after a store error, added is empty.
                    if (!added.isEmpty()) self->appendToList(added);
                    for (const auto& contact : added) {
                        self->removePlaceholderOf(contact);
                        // Summoned contacts are placeholders, so they are not counted as added
                        // friends.
                        if (!summoned) self->track(contact, onboarding);
                    }
                    if (handler) handler(added, error);
                }));
    });
}

void ContactsManager::removeContact(const ContactModelPtr& contact, ContactsManagerHandlerWithPublicKey handler)
{
    // A null contact never reaches the coordinator; the handler gets no key and no error on the
    // main queue.
    if (!contact) {
        if (handler) runOnMain([handler] { handler(std::nullopt, std::nullopt); });
        return;
    }
    coordinator_->removeContact(contact, [self = shared_from_this(), contact, handler = std::move(handler)](
                                             const OptionalError& error) {
        if (!error) {
            // Clears the selection on every successful removal, whichever contact was selected.
            self->selection_->set(nullptr);
            std::lock_guard<std::mutex> guard(self->mutex_);
            // removeAll compares the shared pointers, so only this model object leaves the list.
            if (self->list_) self->list_->removeAll(contact);
        }
        // Read after the removal; a placeholder has no public key to report.
        if (handler) handler(contact->publicKey(), error);
    });
}

void ContactsManager::updateContact(const ContactModelPtr& contact, ContactsManagerHandlerWithError handler)
{
    // Goes straight to the coordinator without waiting for the list or changing it.
    coordinator_->updateContact(contact, std::move(handler));
}

void ContactsManager::updateContacts(const QList<ContactModelPtr>& contacts, ContactsManagerHandlerWithError handler)
{
    coordinator_->updateContacts(contacts, std::move(handler));
}

void ContactsManager::updateOrAddContact(const ContactModelPtr& contact, ContactsManagerHandlerWithError handler)
{
    // A single contact goes through the batch path, so listing and counting stay in one place.
    updateOrAddContacts({contact}, std::move(handler));
}

void ContactsManager::updateOrAddContacts(const QList<ContactModelPtr>& contacts,
                                          ContactsManagerHandlerWithError handler)
{
    whenListLoaded([self = shared_from_this(), contacts, handler = std::move(handler)] {
        self->coordinator_->updateOrAddContacts(
            contacts, [self, handler](const QList<ContactModelPtr>& added, const OptionalError& error) {
                // Only a fully successful call lists and counts the contacts that got a row; these
                // count as not onboarding.
                if (!error) {
                    self->appendToList(added);
                    for (const auto& contact : added) self->track(contact, false);
                }
                if (handler) handler(error);
            });
    });
}

void ContactsManager::replaceContact(const ContactModelPtr& oldContact, const ContactModelPtr& invitingContact,
                                     ContactsManagerHandlerWithError handler)
{
    // The inviting contact takes the old contact's Google fields and loses its pending flag before
    // anything is stored, so the stored row already has them.
    invitingContact->setGoogleIdentifier(oldContact->googleIdentifier());
    invitingContact->setGooglePhotoLinkETag(oldContact->googlePhotoLinkETag());
    invitingContact->setHasPendingInvitation(false);
    auto self = shared_from_this();
    roles_.conversations->updateMessagesForKey(
        oldContact->publicKey(), invitingContact->publicKey(),
        [self, oldContact, invitingContact, handler = std::move(handler)](const OptionalError&) {
            self->coordinator_->updateOrAddContact(
                invitingContact, [self, oldContact, invitingContact, handler](const QList<ContactModelPtr>&,
                                                                              const OptionalError&) {
                    self->roles_.presence->subscribeToContact(invitingContact);
                    NotificationCenter::defaultCenter().post(
                        QString::fromLatin1(kShouldDeleteContact), {},
                        {{QString::fromLatin1(DeletedContactsKey), QVariant::fromValue(oldContact)}});
                    // An empty key when the inviting contact has no public key.
                    const QString key = invitingContact->publicKey().value_or(QString());
                    // Reads the newest 100 messages from offset 0; only this fetch's error reaches
                    // the caller.
                    self->roles_.conversations->fetchMessagesForConversationKey(
                        key, 100, 0, [self, key, handler](const QList<MessageModelPtr>& messages, const OptionalError& error) {
                            self->roles_.conversations->addNewReceivedMessages(key, messages);
                            if (handler) handler(error);
                        });
                });
        });
}

void ContactsManager::fetchApplicationStatistics(ContactsManagerHandlerWithStatistics handler)
{
    // The list size is taken when the call is made, not when the store answers.
    const auto listed = static_cast<std::int64_t>(contacts().size());
    coordinator_->fetchContactsStatistics(
        [listed, handler = std::move(handler)](const std::optional<QVariantMap>& counts, const OptionalError& error) {
            ContactStatistics statistics;
            statistics.contactsCount = countOf(counts, "contactsCount");
            statistics.contactsWithPhotoCount = countOf(counts, "contactsWithPhotoCount");
            statistics.verifiedContactsCount = countOf(counts, "verifiedContactsCount");
            // Derived counts: with contactsCount 10, verifiedContactsCount 4 and
            // pendingContactsCount 3, unverified is 6 and non-pending is 7. On failure every count
            // except the listed one is 0.
            statistics.unverifiedContactsCount = statistics.contactsCount - statistics.verifiedContactsCount;
            statistics.nonPendingContactsCount = statistics.contactsCount - countOf(counts, "pendingContactsCount");
            statistics.listedContactsCount = listed;
            if (handler) handler(statistics, error);
        });
}
