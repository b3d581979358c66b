/*
 * Keeps the contact list's rows on a private serial queue and publishes a sorted copy after every
 * change. Each public change method queues a pass that edits the key and identity dictionaries and
 * the row collection. It then rebuilds the full list with three fresh section headers, sorts it,
 * stores it under the mutex and notifies the delegate. The first pass also sets the ready flag
 * that searching waits for. The destructor detaches the delegate before tearing down the queue.
 */
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_object_value_adapter.h"

#include "Foundation/dispatch_queue.h"
#include "Foundation/language_manager.h"

#include <QUuid>

#include <algorithm>
#include <vector>

namespace {

QString makeQueueLabel()
{
    // The label is the fixed prefix, a dot and a fresh upper-case UUID without braces, so each
    // adapter's queue has its own name.
    return QStringLiteral("%1.%2").arg(QString::fromLatin1(ContactListObjectValueAdapter::kQueueLabelPrefix),
                                       QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
}

}  // namespace

std::shared_ptr<ContactListObjectValueAdapter> ContactListObjectValueAdapter::adapterWithContacts(
    const QList<ContactModelPtr>& contacts, ContactListObjectValueAdapterDelegate* delegate)
{
    // Made with new because the constructor is private and make_shared could not call it.
    std::shared_ptr<ContactListObjectValueAdapter> adapter(new ContactListObjectValueAdapter);
    // The delegate is set before the first pass is queued, so that pass's notification can reach
    // it.
    adapter->delegate_.set(delegate);
    adapter->prepareAdapterWithContacts(contacts);
    return adapter;
}

ContactListObjectValueAdapter::ContactListObjectValueAdapter()
    : queueLabel_(makeQueueLabel()),
      delegate_(this),
      queue_(std::make_unique<SerialQueue>(queueLabel_))
{
}

ContactListObjectValueAdapter::~ContactListObjectValueAdapter()
{
    // Passes still queued finish here; what they hand to the main thread finds no one.
    delegate_.detach();
    queue_.reset();
}

void ContactListObjectValueAdapter::setDelegate(ContactListObjectValueAdapterDelegate* delegate)
{
    delegate_.set(delegate);
}

void ContactListObjectValueAdapter::prepareAdapterWithContacts(const QList<ContactModelPtr>& contacts)
{
    // The contact list is copied into the closure; the pass runs later on the queue.
    queue_->async([this, contacts] {
        addContacts(contacts);
        updateAllObjectValues();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Ready is set before notifying, so a search started from the delegate's callback
            // already sees the rows.
            ready_ = true;
        }
        // Only this pass notifies with true; every later pass notifies with false.
        notify(true, objectValues());
    });
}

void ContactListObjectValueAdapter::updateOrAddContacts(const QList<ContactModelPtr>& contacts)
{
    // An empty list queues no pass and brings no notification.
    if (contacts.isEmpty()) return;
    queue_->async([this, contacts] {
        for (const ContactModelPtr& contact : contacts) {
            if (!contact) continue;
            if (ContactListObjectValuePtr row = objectValueForContact(contact)) {
                // The row keeps its place in the collection and stays under the key or identity it
                // was first filed under.
                row->setContact(contact);
            } else {
                // A contact listed twice in one call is added once: the second copy finds the row
                // the first one made.
                addContact(contact);
            }
        }
        updateAllObjectValues();
        notify(false, objectValues());
    });
}

void ContactListObjectValueAdapter::updateOrAddContact(const ContactModelPtr& contact)
{
    if (!contact) return;
    updateOrAddContacts({contact});
}

void ContactListObjectValueAdapter::removeContact(const ContactModelPtr& contact)
{
    if (!contact) return;
    queue_->async([this, contact] {
        ContactListObjectValuePtr row;
        // The row leaves the dictionary it was found in: a contact with a key can have been
        // listed under its identity by a placeholder row.
        const std::optional<QString> publicKey = contact->publicKey();
        if (publicKey) row = contactObjectValuesByPublicKey_.take(*publicKey);
        if (!row) {
            const std::optional<QString> identity = contact->identity();
            if (identity) row = contactObjectValuesByIdentity_.take(*identity);
        }
        // A contact with no row changes nothing and brings no notification.
        if (!row) return;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Rows are matched by pointer, so only this very row leaves the collection.
            contactObjectValues_.removeOne(row);
        }
        updateAllObjectValues();
        notify(false, objectValues());
    });
}

ContactListObjectValuePtr ContactListObjectValueAdapter::objectValueForContact(const ContactModelPtr& contact) const
{
    if (!contact) return nullptr;
    const std::optional<QString> publicKey = contact->publicKey();
    if (publicKey) {
        // Falls through to the identity when the key has no row, as for a contact filed under its
        // identity before it had a key.
        if (ContactListObjectValuePtr row = contactObjectValuesByPublicKey_.value(*publicKey)) return row;
    }
    const std::optional<QString> identity = contact->identity();
    if (identity) return contactObjectValuesByIdentity_.value(*identity);
    return nullptr;
}

bool ContactListObjectValueAdapter::waitForQueue() const
{
    // An empty block run synchronously returns only after everything queued before it.
    return queue_->sync([] {});
}

void ContactListObjectValueAdapter::addContacts(const QList<ContactModelPtr>& contacts)
{
    for (const ContactModelPtr& contact : contacts) addContact(contact);
}

void ContactListObjectValueAdapter::addContact(const ContactModelPtr& contact)
{
    if (!contact) return;
    ContactListObjectValuePtr row = ContactListObjectValue::objectValueWithContact(contact);
    const std::optional<QString> publicKey = contact->publicKey();
    if (publicKey) {
        contactObjectValuesByPublicKey_.insert(*publicKey, row);
    } else {
        // Contacts with neither key nor identity share one entry under an empty key; insert
        // replaces it, so the dictionary holds the last one while the collection keeps them all.
        contactObjectValuesByIdentity_.insert(contact->identity().value_or(QString()), row);
    }
    // The dictionaries change without the lock since only the queue touches them; the collection
    // is locked because searches read it from other threads.
    std::lock_guard<std::mutex> guard(mutex_);
    contactObjectValues_.append(row);
}

void ContactListObjectValueAdapter::updateAllObjectValues()
{
    ContactListObjectValues rows;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The rows are copied under the lock and sorted outside it, so readers of the published
        // list and searches are not held up by the sort.
        rows = contactObjectValues_;
    }
    ContactListObjectValues sorted = sortObjectValues(objectValuesWithAddedNonContacts(rows));
    std::lock_guard<std::mutex> guard(mutex_);
    allObjectValues_ = std::move(sorted);
}

ContactListObjectValues ContactListObjectValueAdapter::objectValuesWithAddedNonContacts(
    const ContactListObjectValues& objectValues)
{
    ContactListObjectValues all;
    all.reserve(objectValues.size() + 3);
    all.append(ContactListObjectValue::objectValueWithSortType(ContactListObjectValue::kSortTypePending,
                                                               LanguageManager::stringForString(QStringLiteral("PENDING"))));
    all.append(ContactListObjectValue::objectValueWithSortType(ContactListObjectValue::kSortTypeOnline,
                                                               LanguageManager::stringForString(QStringLiteral("ONLINE"))));
    all.append(ContactListObjectValue::objectValueWithSortType(ContactListObjectValue::kSortTypeOffline,
                                                               LanguageManager::stringForString(QStringLiteral("OFFLINE"))));
    all.append(objectValues);
    return all;
}

ContactListObjectValues ContactListObjectValueAdapter::sortObjectValues(const ContactListObjectValues& objectValues)
{
    // Other threads change presence and invitations while we sort, so each row's key is read
    // once, before the sort: a comparator over live state would not be a strict weak order.
    struct Entry {
        bool isMeta;
        std::uint64_t sortType;
        QString sortKey;
        ContactListObjectValuePtr row;
    };
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(objectValues.size()));
    for (const ContactListObjectValuePtr& row : objectValues) {
        const ContactModelPtr contact = row->contact();
        const std::uint64_t sortType = row->sortType();
        const QString name = contact ? contact->displayName().value_or(QString()) : QString();
        entries.push_back({row->isMetaObjectValue(), sortType, QString::number(sortType) + name, row});
    }
    // A stable sort keeps rows with equal keys in the order they were added.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Two headers, or two contacts, compare by key: headers by "1", "2", "3", contacts like
        // "2Ann" against "2Bob", with case counting. A header and a contact compare by section,
        // and in the same section the header comes first; a pending "Bob" (1) sorts before the
        // Online header (2).
        if (a.isMeta == b.isMeta) return QString::compare(a.sortKey, b.sortKey, Qt::CaseSensitive) < 0;
        if (a.sortType == b.sortType) return a.isMeta;
        return a.sortType < b.sortType;
    });
    ContactListObjectValues sorted;
    sorted.reserve(static_cast<qsizetype>(entries.size()));
    for (Entry& entry : entries) sorted.append(std::move(entry.row));
    return sorted;
}

void ContactListObjectValueAdapter::notify(bool indexed, ContactListObjectValues objectValues)
{
    delegate_.notify(indexed, std::move(objectValues));
}

ContactListObjectValues ContactListObjectValueAdapter::objectValues() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return allObjectValues_;
}

bool ContactListObjectValueAdapter::isReady()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return ready_;
}

std::optional<QVariant> ContactListObjectValueAdapter::searchWithKey(const QString& key)
{
    ContactListObjectValues rows;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Before the first pass finishes this returns a null QVariant instead of a list.
        if (!ready_) return QVariant();
        rows = contactObjectValues_;
    }
    ContactListObjectValues found;
    for (const ContactListObjectValuePtr& row : rows) {
        const ContactModelPtr contact = row->contact();
        // Header rows have no contact and never match.
        if (!contact) continue;
        if (contact->displayName().value_or(QString()).contains(key, Qt::CaseInsensitive)) found.append(row);
    }
    return QVariant::fromValue(found);
}
