#pragma once

#include "Foundation/error.h"
#include "Models/contact_model.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class CoreDataManager;

// User-info keys of the error of code 1 (a contact to be added is stored already).
inline constexpr const char ContactsCoordinatorExistingContactErrorUserInfoKey[] =
    "ContactsCoordinatorExistingContactErrorUserInfoKey";
inline constexpr const char ContactsCoordinatorExistingContactsErrorUserInfoKey[] =
    "ContactsCoordinatorExistingContactsErrorUserInfoKey";
inline constexpr std::int64_t ContactsCoordinatorErrorContactExists = 1;

using ContactsCoordinatorHandlerWithError = std::function<void(const OptionalError& error)>;
using ContactsCoordinatorHandlerWithContacts =
    std::function<void(const QList<ContactModelPtr>& contacts, const OptionalError& error)>;
using ContactsCoordinatorHandlerWithStatistics =
    std::function<void(const std::optional<QVariantMap>& statistics, const OptionalError& error)>;

// What a contact fetch selects.
struct ContactsPredicate {
    enum class Kind { All, PendingInvitation, NoPendingInvitation, SearchKey };
    Kind kind = Kind::All;
    QString searchKey;
};

// The only code that reads and writes the store's Contact rows. Each operation is one
// transaction on the store thread: it finds the stored row of each given contact (by
// public key, or by identity for a placeholder, which matches placeholder rows only),
// makes its changes and commits, and only then calls its handler, always on the main
// queue. The contacts' values are read when the operation is called; the models are
// refreshed and forgotten on the main thread.
//
// Errors are the store's own (a failed open, fetch or commit: nothing of the operation is
// written) or of the domain "com.velmora.tavlo.ContactsCoordinatorError", code 1. Handlers
// may be empty.
class ContactsCoordinator {
public:
    static std::shared_ptr<ContactsCoordinator> sharedCoordinator();
    static void replaceSharedCoordinator(std::shared_ptr<ContactsCoordinator> coordinator);

    explicit ContactsCoordinator(std::shared_ptr<CoreDataManager> store);

    // Stores a contact that has no row yet; code 1 with the contact when it has one.
    void addContact(const ContactModelPtr& contact, ContactsCoordinatorHandlerWithError handler);
    // Stores each contact that has no row; code 1 with the array of the others, which are
    // left untouched (a contact given twice is stored once and counts as stored the second
    // time). The new rows are committed even when code 1 is reported. With summoned the
    // contacts are placeholders and are matched by identity.
    void addContacts(const QList<ContactModelPtr>& contacts, bool summoned,
                     ContactsCoordinatorHandlerWithError handler);
    // The same, also handing over the contacts that got a row, in walk order.
    void addContacts(const QList<ContactModelPtr>& contacts, bool summoned,
                     ContactsCoordinatorHandlerWithContacts handler);
    // Deletes the contact's row and, once committed, forgets the model. No row: success,
    // and the model is kept.
    void removeContact(const ContactModelPtr& contact, ContactsCoordinatorHandlerWithError handler);
    // Writes the rows of the contacts that have one; adds nothing.
    void updateContact(const ContactModelPtr& contact, ContactsCoordinatorHandlerWithError handler);
    void updateContacts(const QList<ContactModelPtr>& contacts, ContactsCoordinatorHandlerWithError handler);
    // Writes existing rows and stores the others; the handler gets those that got a row.
    void updateOrAddContact(const ContactModelPtr& contact, ContactsCoordinatorHandlerWithContacts handler);
    void updateOrAddContacts(const QList<ContactModelPtr>& contacts, ContactsCoordinatorHandlerWithContacts handler);

    // The contacts in the order they were stored, each the shared model refreshed from its
    // row. On failure: an empty array and the error.
    void fetchContacts(ContactsCoordinatorHandlerWithContacts handler);
    void fetchPendingContacts(ContactsCoordinatorHandlerWithContacts handler);
    void fetchSubscribableContacts(ContactsCoordinatorHandlerWithContacts handler);
    // Public key or nickname contains the text, case-sensitively; "%" and "_" are plain.
    void fetchContactsWithSearchKey(const QString& searchKey, ContactsCoordinatorHandlerWithContacts handler);
    void fetchContactsWithPredicate(const ContactsPredicate& predicate, ContactsCoordinatorHandlerWithContacts handler);

    // {"contactsCount", "contactsWithPhotoCount", "verifiedContactsCount",
    // "pendingContactsCount"} as 64-bit integers; none and the error on failure.
    void fetchContactsStatistics(ContactsCoordinatorHandlerWithStatistics handler);

private:
    enum class Change { Add, Update, UpdateOrAdd, Remove };
    struct Outcome;
    void change(Change change, const QList<ContactModelPtr>& contacts, const char* failureText,
                std::function<void(const Outcome&)> finish);

    std::shared_ptr<CoreDataManager> store_;
};
