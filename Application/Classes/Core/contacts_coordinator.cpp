/*
 * Runs contact writes and reads against the store through one shared coordinator. Each write (add,
 * update, update-or-add, remove) goes through change(), which snapshots the given models into
 * sorted items on the caller's thread. A store transaction then looks up existing rows in bulk, by
 * public key and by placeholder identity, and inserts, updates or deletes row by row. The
 * completion moves to the main thread, where it logs and clears the outcome on error, marks
 * written models with their snapshot stamps, and lets each public method map the outcome to its
 * handler. Fetches and counts follow the same store-then-main path.
 */
#include "Core/contacts_coordinator.h"

#include "Foundation/app_log.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/shared_instance.h"
#include "Models/contact.h"
#include "Core/core_data_manager.h"
#include "Core/store_transaction.h"

#include <QHash>
#include <QVariant>

#include <algorithm>
#include <vector>

namespace {

// Built on first use from the shared store manager; replaceSharedCoordinator swaps what later
// calls get.
SharedInstance<ContactsCoordinator>& sharedSlot()
{
    static SharedInstance<ContactsCoordinator> slot(
        [] { return std::make_shared<ContactsCoordinator>(CoreDataManager::sharedManager()); });
    return slot;
}

// One contact of an operation, with its values as they were when the operation was asked.
struct Item {
    ContactModelPtr contact;
    // Copied when the operation is asked, so later edits to the model do not reach this
    // operation's store work.
    Contact values;
    // The contact's change stamp from before its values were read.
    std::uint64_t stamp = 0;
    // The walk's key: the public key, or the identity of a placeholder.
    QString key;
    bool placeholder = false;
};

// Contacts without either key have no row to find and are left out.
std::vector<Item> itemsOf(const QList<ContactModelPtr>& contacts)
{
    std::vector<Item> items;
    items.reserve(static_cast<std::size_t>(contacts.size()));
    for (const auto& contact : contacts) {
        if (!contact) continue;
        Item item;
        item.contact = contact;
        item.stamp = contact->changeStamp();
        item.values.fillWithModel(contact.get());
        // A public key takes precedence, so a contact with both a key and an identity is matched
        // as a keyed row, never as a placeholder.
        if (item.values.publicKey) {
            item.key = *item.values.publicKey;
        } else if (item.values.identity) {
            item.key = *item.values.identity;
            item.placeholder = true;
        } else {
            continue;
        }
        items.push_back(std::move(item));
    }
    // The walk visits contacts in ascending key order; a key given twice keeps call order.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.placeholder != b.placeholder) return !a.placeholder;
        return a.key < b.key;
    });
    return items;
}

// Does nothing without an error; the logged text is the error's "description" entry, empty when
// there is none.
void logFailure(const char* text, const OptionalError& error)
{
    if (!error) return;
    appLog(QStringLiteral("ERROR: %1: %2")
               .arg(QLatin1String(text), error->userInfo.value(QStringLiteral("description")).toString()));
}

// A coordinator-domain error whose user info holds the clashing contact or contacts under the
// given key.
Error contactExistsError(const char* key, const QVariant& contacts)
{
    return Error{QString::fromLatin1(ContactsCoordinatorErrorDomain), ContactsCoordinatorErrorContactExists,
                 {{QString::fromLatin1(key), contacts}}};
}

}  // namespace

// Lists the caller's models sorted by what happened to them, not store rows.
struct ContactsCoordinator::Outcome {
    OptionalError error;
    QList<ContactModelPtr> inserted;
    QList<ContactModelPtr> existing;
    QList<ContactModelPtr> removed;
};

std::shared_ptr<ContactsCoordinator> ContactsCoordinator::sharedCoordinator()
{
    return sharedSlot().get();
}

void ContactsCoordinator::replaceSharedCoordinator(std::shared_ptr<ContactsCoordinator> coordinator)
{
    sharedSlot().replace(std::move(coordinator));
}

ContactsCoordinator::ContactsCoordinator(std::shared_ptr<CoreDataManager> store) : store_(std::move(store)) {}

void ContactsCoordinator::change(Change change, const QList<ContactModelPtr>& contacts, const char* failureText,
                                 std::function<void(const Outcome&)> finish)
{
    // Shared pointers let the work and its completion see the same items and outcome, possibly on
    // different threads.
    auto items = std::make_shared<std::vector<Item>>(itemsOf(contacts));
    auto outcome = std::make_shared<Outcome>();
    auto work = [items, outcome, change](StoreTransaction& store) {
        // From the start again when the store runs the work a second time.
        *outcome = Outcome{};
        QStringList publicKeys;
        QStringList identities;
        for (const auto& item : *items) (item.placeholder ? identities : publicKeys).append(item.key);
        // Each distinct key is queried once, however many items carry it.
        publicKeys.removeDuplicates();
        identities.removeDuplicates();
        QHash<QString, std::int64_t> keyedRows;
        QHash<QString, std::int64_t> placeholderRows;
        if (!publicKeys.isEmpty())
            for (const auto& row : store.contactsWithPublicKeys(publicKeys)) keyedRows.insert(*row.contact.publicKey, row.rowID);
        if (!identities.isEmpty())
            for (const auto& row : store.placeholderContactsWithIdentities(identities))
                placeholderRows.insert(*row.contact.identity, row.rowID);

        for (const auto& item : *items) {
            // Placeholders are looked up only among placeholder rows, so an identity never matches
            // a keyed row.
            auto& rows = item.placeholder ? placeholderRows : keyedRows;
            const auto found = rows.constFind(item.key);
            const bool matched = found != rows.constEnd();
            switch (change) {
            case Change::Add:
                if (matched) {
                    outcome->existing.append(item.contact);
                    break;
                }
                // Later occurrences of this key in the call find this row.
                rows.insert(item.key, store.insertContact(item.values));
                outcome->inserted.append(item.contact);
                break;
            // Inserts when no row matched; a matched row falls through to the Update case.
            case Change::UpdateOrAdd:
                if (!matched) {
                    rows.insert(item.key, store.insertContact(item.values));
                    outcome->inserted.append(item.contact);
                    break;
                }
                [[fallthrough]];
            case Change::Update:
                // An unmatched Update is skipped silently and leaves no trace in the outcome.
                if (matched) store.updateContact(*found, item.values);
                break;
            case Change::Remove:
                if (!matched) break;
                store.deleteContact(*found);
                // Dropped from the map so a second occurrence of the key in the same call neither
                // deletes again nor is reported as removed.
                rows.remove(item.key);
                outcome->removed.append(item.contact);
                break;
            }
        }
    };
    // The handlers move on to the main thread, so that the last reference to whatever
    // they hold (a manager, the store itself) is never dropped on the store thread.
    store_->perform(std::move(work), [items, change, outcome, failureText,
                                      finish = std::move(finish)](const OptionalError& error) mutable {
        runOnMain([items, change, outcome, failureText, finish = std::move(finish), error] {
            logFailure(failureText, error);
            // On error the lists are cleared, so handlers see only the error even when the work
            // partly filled them.
            if (error) *outcome = Outcome{error, {}, {}, {}};
            // Stamps from before the snapshot are marked only on success and never for Remove,
            // whose models are forgotten instead.
            if (!error && change != Change::Remove)
                for (const auto& item : *items) item.contact->markWritten(item.stamp);
            // Runs on every path, errors included, so each operation answers exactly once.
            finish(*outcome);
        });
    });
}

void ContactsCoordinator::addContact(const ContactModelPtr& contact, ContactsCoordinatorHandlerWithError handler)
{
    change(Change::Add, {contact}, "Failed to add contact", [handler = std::move(handler)](const Outcome& outcome) {
        if (!handler) return;
        // The transaction error comes first; otherwise a matched row becomes the exists error
        // carrying that existing model.
        if (outcome.error)
            handler(outcome.error);
        else if (!outcome.existing.isEmpty())
            handler(contactExistsError(ContactsCoordinatorExistingContactErrorUserInfoKey,
                                       QVariant::fromValue(outcome.existing.first())));
        else
            handler(std::nullopt);
    });
}

void ContactsCoordinator::addContacts(const QList<ContactModelPtr>& contacts, bool summoned,
                                      ContactsCoordinatorHandlerWithError handler)
{
    // Adapts to the list-returning form and drops the inserted list.
    addContacts(contacts, summoned,
                ContactsCoordinatorHandlerWithContacts(
                    [handler = std::move(handler)](const QList<ContactModelPtr>&, const OptionalError& error) {
                        if (handler) handler(error);
                    }));
}

void ContactsCoordinator::addContacts(const QList<ContactModelPtr>& contacts, bool /*summoned*/,
                                      ContactsCoordinatorHandlerWithContacts handler)
{
    // Placeholders are matched by identity whatever the flag says: a contact with a public
    // key is found by its key, one without by its identity among placeholder rows.
    change(Change::Add, contacts, "Failed to add contacts", [handler = std::move(handler)](const Outcome& outcome) {
        if (!handler) return;
        if (outcome.error)
            handler({}, outcome.error);
        else if (!outcome.existing.isEmpty())
            handler(outcome.inserted, contactExistsError(ContactsCoordinatorExistingContactsErrorUserInfoKey,
                                                         QVariant::fromValue(outcome.existing)));
        else
            handler(outcome.inserted, std::nullopt);
    });
}

void ContactsCoordinator::removeContact(const ContactModelPtr& contact, ContactsCoordinatorHandlerWithError handler)
{
    change(Change::Remove, {contact}, "Failed to remove contact",
           [handler = std::move(handler)](const Outcome& outcome) {
               // Only models whose row was actually deleted are forgotten, and this happens before
               // the handler runs.
               for (const auto& removed : outcome.removed) removed->forget();
               if (handler) handler(outcome.error);
           });
}

void ContactsCoordinator::updateContact(const ContactModelPtr& contact, ContactsCoordinatorHandlerWithError handler)
{
    // The single-contact forms wrap the contact in a one-item list.
    updateContacts({contact}, std::move(handler));
}

void ContactsCoordinator::updateContacts(const QList<ContactModelPtr>& contacts,
                                         ContactsCoordinatorHandlerWithError handler)
{
    change(Change::Update, contacts, "Failed to update contacts",
           [handler = std::move(handler)](const Outcome& outcome) {
               // The handler gets only the error, so an update that matched no row is
               // indistinguishable from success.
               if (handler) handler(outcome.error);
           });
}

void ContactsCoordinator::updateOrAddContact(const ContactModelPtr& contact,
                                             ContactsCoordinatorHandlerWithContacts handler)
{
    updateOrAddContacts({contact}, std::move(handler));
}

void ContactsCoordinator::updateOrAddContacts(const QList<ContactModelPtr>& contacts,
                                              ContactsCoordinatorHandlerWithContacts handler)
{
    change(Change::UpdateOrAdd, contacts, "Failed to update or add contacts",
           [handler = std::move(handler)](const Outcome& outcome) {
               if (handler) handler(outcome.inserted, outcome.error);
           });
}

void ContactsCoordinator::fetchContacts(ContactsCoordinatorHandlerWithContacts handler)
{
    fetchContactsWithPredicate({}, std::move(handler));
}

void ContactsCoordinator::fetchPendingContacts(ContactsCoordinatorHandlerWithContacts handler)
{
    fetchContactsWithPredicate({ContactsPredicate::Kind::PendingInvitation, {}}, std::move(handler));
}

void ContactsCoordinator::fetchSubscribableContacts(ContactsCoordinatorHandlerWithContacts handler)
{
    fetchContactsWithPredicate({ContactsPredicate::Kind::NoPendingInvitation, {}}, std::move(handler));
}

void ContactsCoordinator::fetchContactsWithSearchKey(const QString& searchKey,
                                                     ContactsCoordinatorHandlerWithContacts handler)
{
    fetchContactsWithPredicate({ContactsPredicate::Kind::SearchKey, searchKey}, std::move(handler));
}

void ContactsCoordinator::fetchContactsWithPredicate(const ContactsPredicate& predicate,
                                                     ContactsCoordinatorHandlerWithContacts handler)
{
    // Translates the predicate kind into the store's filter; the search key is passed along for
    // every kind.
    ContactFilter filter = ContactFilter::All;
    switch (predicate.kind) {
    case ContactsPredicate::Kind::All: filter = ContactFilter::All; break;
    case ContactsPredicate::Kind::PendingInvitation: filter = ContactFilter::PendingInvitation; break;
    case ContactsPredicate::Kind::NoPendingInvitation: filter = ContactFilter::NoPendingInvitation; break;
    case ContactsPredicate::Kind::SearchKey: filter = ContactFilter::SearchKey; break;
    }
    auto rows = std::make_shared<std::vector<ContactEntity>>();
    const QString searchKey = predicate.searchKey;
    // Rows are filled on the store thread and read only in the main-thread completion.
    store_->perform([rows, filter, searchKey](StoreTransaction& store) { *rows = store.fetchContacts(filter, searchKey); },
                    [rows, handler = std::move(handler)](const OptionalError& error) mutable {
                        runOnMain([rows, handler = std::move(handler), error] {
                            logFailure("Failed to fetch contacts", error);
                            QList<ContactModelPtr> contacts;
                            if (!error) {
                                contacts.reserve(static_cast<qsizetype>(rows->size()));
                                // Entities for which modelForFetchedEntity returns null are left
                                // out of the list.
                                for (const auto& row : *rows)
                                    if (auto contact = ContactModel::modelForFetchedEntity(row.contact)) contacts.append(contact);
                            }
                            // A failed fetch still answers, so no caller waits for ever.
                            if (handler) handler(contacts, error);
                        });
                    });
}

void ContactsCoordinator::fetchContactsStatistics(ContactsCoordinatorHandlerWithStatistics handler)
{
    auto counts = std::make_shared<ContactCounts>();
    store_->perform([counts](StoreTransaction& store) { *counts = store.countContacts(); },
                    [counts, handler = std::move(handler)](const OptionalError& error) mutable {
                        runOnMain([counts, handler = std::move(handler), error] {
                            logFailure("Failed to count contacts", error);
                            if (!handler) return;
                            if (error) {
                                // A failed count gives no map, only the error.
                                handler(std::nullopt, error);
                                return;
                            }
                            // Every count is boxed as qint64 under a fixed key name.
                            handler(QVariantMap{
                                        {QStringLiteral("contactsCount"), QVariant::fromValue<qint64>(counts->contactsCount)},
                                        {QStringLiteral("contactsWithPhotoCount"),
                                         QVariant::fromValue<qint64>(counts->contactsWithPhotoCount)},
                                        {QStringLiteral("verifiedContactsCount"),
                                         QVariant::fromValue<qint64>(counts->verifiedContactsCount)},
                                        {QStringLiteral("pendingContactsCount"),
                                         QVariant::fromValue<qint64>(counts->pendingContactsCount)},
                                    },
                                    std::nullopt);
                        });
                    });
}
