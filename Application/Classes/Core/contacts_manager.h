#pragma once

#include "Foundation/error.h"
#include "Foundation/notification_center.h"
#include "Models/contact_model.h"
#include "Models/message_model.h"

#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class ContactsCoordinator;

// The contact counts handed to the usage counters, by value.
struct ContactStatistics {
    std::int64_t contactsCount = 0;
    std::int64_t contactsWithPhotoCount = 0;
    std::int64_t verifiedContactsCount = 0;
    std::int64_t unverifiedContactsCount = 0;
    std::int64_t nonPendingContactsCount = 0;
    std::int64_t listedContactsCount = 0;

    bool operator==(const ContactStatistics&) const = default;
};

// What the manager asks of the usage counters.
class IContactsAnalytics {
public:
    virtual ~IContactsAnalytics() = default;
    virtual void trackAddedFriendThroughType(std::int64_t type, bool onboarding) = 0;
};

// What the manager asks of presence: subscribing the contact of an accepted invitation.
class IContactsPresence {
public:
    virtual ~IContactsPresence() = default;
    virtual void subscribeToContact(const ContactModelPtr& contact) = 0;
};

// What the manager asks of the conversations when a contact is replaced: move the stored
// messages to the new key, read the newest ones back and give them to the conversation.
// Handlers run on the main queue.
class IContactsConversations {
public:
    virtual ~IContactsConversations() = default;
    virtual void updateMessagesForKey(const std::optional<QString>& oldKey, const std::optional<QString>& newKey,
                                      std::function<void(const OptionalError&)> handler) = 0;
    virtual void fetchMessagesForConversationKey(
        const QString& conversationKey, std::int64_t limit, std::int64_t offset,
        std::function<void(const QList<MessageModelPtr>&, const OptionalError&)> handler) = 0;
    virtual void addNewReceivedMessages(const QString& conversationKey, const QList<MessageModelPtr>& messages) = 0;
};

using ContactsManagerHandlerWithContacts =
    std::function<void(const QList<ContactModelPtr>& contacts, const OptionalError& error)>;
using ContactsManagerHandlerWithContact = std::function<void(const ContactModelPtr& contact, const OptionalError& error)>;
using ContactsManagerHandlerWithError = std::function<void(const OptionalError& error)>;
using ContactsManagerHandlerWithPublicKey =
    std::function<void(const std::optional<QString>& publicKey, const OptionalError& error)>;
using ContactsManagerHandlerWithStatistics =
    std::function<void(const ContactStatistics& statistics, const OptionalError& error)>;

// The application's contact list in memory, kept in step with the store through the
// contacts coordinator. The list is loaded once per run, by the first load that reads the
// store ("kDidLoadContacts" then hands it to the interface); every change reaches it only after
// the store committed it. Adding while no list is loaded loads it first, so an added contact
// is never missing from memory. Handlers run on the main queue (a load of an existing list
// answers at once on the caller's thread); they may be empty.
class ContactsManager : public std::enable_shared_from_this<ContactsManager> {
public:
    struct Roles {
        std::shared_ptr<IContactsAnalytics> analytics;
        std::shared_ptr<IContactsPresence> presence;
        std::shared_ptr<IContactsConversations> conversations;
    };

    static std::shared_ptr<ContactsManager> sharedManager();
    static void replaceSharedManager(std::shared_ptr<ContactsManager> manager);

    // Observes "kDidSelectContactFromList" for currentContact. Roles left empty do nothing
    // (and answer at once without error) until their subsystems are built.
    static std::shared_ptr<ContactsManager> make(std::shared_ptr<ContactsCoordinator> coordinator, Roles roles = {});
    ~ContactsManager();
    ContactsManager(const ContactsManager&) = delete;
    ContactsManager& operator=(const ContactsManager&) = delete;

    // A copy of the list; empty before the first load.
    QList<ContactModelPtr> contacts() const;
    // Whether the list was read from the store: until then a key missing from the contacts'
    // table may still be a friend's.
    bool isListLoaded() const;
    ContactModelPtr currentContact() const;
    // Look-ups in the contacts' table, not the list; they never create.
    static ContactModelPtr contactForPublicKey(const QString& publicKey);
    static ContactModelPtr contactForIdentity(const QString& identity);
    // A contact of the list whose invitation is not pending.
    bool hasApprovedContacts() const;

    // The latest Google contacts feed; the manager only keeps it.
    QVariant googleContactsFeed() const;
    void setGoogleContactsFeed(const QVariant& feed);

    // The list: loaded from the store on the first call (an empty list when that fails,
    // with the error, and the next call tries again), the same list without touching the
    // store afterwards.
    void fetchAllContacts(ContactsManagerHandlerWithContacts handler);
    void fetchPendingContacts(ContactsManagerHandlerWithContacts handler);

    // Stores and lists the contact, removes the placeholder of its identity and counts the
    // addition. On error (code 1 included) nothing changes: no contact and the error.
    void addContact(const ContactModelPtr& contact, ContactsManagerHandlerWithContact handler, bool onboarding);
    // Stores and lists the contacts that had no row; the handler gets those and the error
    // (code 1 for the others, or the store's, with none added).
    void addContacts(const QList<ContactModelPtr>& contacts, ContactsManagerHandlerWithContacts handler,
                     bool summoned, bool onboarding);
    // Deletes the contact; once deleted it leaves the list and the selection. A failed
    // removal keeps it and hands over the error. The handler gets the public key (none for a
    // placeholder).
    void removeContact(const ContactModelPtr& contact, ContactsManagerHandlerWithPublicKey handler);
    void updateContact(const ContactModelPtr& contact, ContactsManagerHandlerWithError handler);
    void updateContacts(const QList<ContactModelPtr>& contacts, ContactsManagerHandlerWithError handler);
    // Writes or stores; the contacts that got a row are listed and counted.
    void updateOrAddContact(const ContactModelPtr& contact, ContactsManagerHandlerWithError handler);
    void updateOrAddContacts(const QList<ContactModelPtr>& contacts, ContactsManagerHandlerWithError handler);
    // Puts the contact of an invitation in place of another contact of the same person: its
    // messages move, the new contact is stored and subscribed, and "kShouldDeleteContact"
    // asks the contact list to delete the old one.
    void replaceContact(const ContactModelPtr& oldContact, const ContactModelPtr& invitingContact,
                        ContactsManagerHandlerWithError handler);
    void fetchApplicationStatistics(ContactsManagerHandlerWithStatistics handler);

private:
    struct Selection;
    ContactsManager(std::shared_ptr<ContactsCoordinator> coordinator, Roles roles);

    // Runs then once the list exists, loading it first when needed.
    void whenListLoaded(std::function<void()> then);
    void appendToList(const QList<ContactModelPtr>& contacts);
    void removePlaceholderOf(const ContactModelPtr& contact);
    void track(const ContactModelPtr& contact, bool onboarding);

    const std::shared_ptr<ContactsCoordinator> coordinator_;
    const Roles roles_;
    std::shared_ptr<Selection> selection_;
    ScopedNotificationObserver selectionObserver_;

    mutable std::mutex mutex_;
    std::optional<QList<ContactModelPtr>> list_;
    QVariant googleContactsFeed_;
    // Handlers waiting for the load under way.
    bool loading_ = false;
    std::vector<ContactsManagerHandlerWithContacts> loadWaiters_;
};
