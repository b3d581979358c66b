/*
 * Builds a searchable index over the contacts that have an e-mail address or a phone number, and
 * answers substring searches against it. cacheWithContacts filters the list into contacts_ and
 * then calls indexFeedForCache, which copies that list and builds the index on a high-priority
 * global queue. The finished index is stored under mutex_, and only after that is ready_ set. Each
 * search copies the index pointer under the lock and scans it without the lock, because a stored
 * index is never changed.
 */
#include "UserInterface/ViewControllers/Pickers/google_contacts_search_cache.h"

#include "Foundation/dispatch_queue.h"

#include <QHash>

#include <algorithm>

namespace {

// Keeps the order of the input and skips null entries, so every contact in contacts_ can be
// dereferenced.
GoogleContactList findableContacts(const GoogleContactList& contacts)
{
    GoogleContactList kept;
    for (const GoogleContactPtr& contact : contacts)
        if (contact && (!contact->emailAddresses.empty() || !contact->phoneNumbers.empty())) kept.push_back(contact);
    return kept;
}

}  // namespace

GoogleContactsSearchCache::GoogleContactsSearchCache(Key, GoogleContactList contacts)
    : contacts_(findableContacts(contacts))
{
}

std::shared_ptr<GoogleContactsSearchCache> GoogleContactsSearchCache::cacheWithContacts(const GoogleContactList& contacts)
{
    auto cache = std::make_shared<GoogleContactsSearchCache>(Key{}, contacts);
    // weak_from_this in indexFeedForCache only yields a live pointer once make_shared owns the
    // object, so indexing must start after construction.
    cache->indexFeedForCache();
    return cache;
}

std::shared_ptr<const GoogleContactsSearchCache::Index> GoogleContactsSearchCache::buildIndex(const GoogleContactList& contacts)
{
    // One entry per address-book entry, so entries that read alike stay apart; an entry
    // listed twice keeps its later place.
    auto index = std::make_shared<Index>();
    // Maps an identifier to its slot in the index. Example: A(id x), B(id y), A2(id x) gives [A2,
    // B], with A2 replacing A at slot 0.
    QHash<QString, std::size_t> positionOfIdentifier;
    for (const GoogleContactPtr& contact : contacts) {
        IndexEntry entry{contact->searchKey(), contact};
        const QString identifier = contact->identifier;
        // An empty identifier is never looked up or recorded, so every such contact gets its own
        // entry.
        auto known = identifier.isEmpty() ? positionOfIdentifier.end() : positionOfIdentifier.find(identifier);
        if (known != positionOfIdentifier.end()) {
            (*index)[*known] = std::move(entry);
            continue;
        }
        if (!identifier.isEmpty()) positionOfIdentifier.insert(identifier, index->size());
        index->push_back(std::move(entry));
    }
    return index;
}

void GoogleContactsSearchCache::indexFeedForCache()
{
    std::weak_ptr<GoogleContactsSearchCache> weak = weak_from_this();
    // The job gets its own copy of the list of pointers, so it reads nothing from the cache
    // itself.
    GoogleContactList contacts = contacts_;
    globalQueue(DispatchQueuePriority::High).async([weak, contacts] {
        std::shared_ptr<const Index> index = buildIndex(contacts);
        // The cache is locked only after the build, so the job does not keep it alive. If the
        // cache was released in the meantime, the index is dropped.
        std::shared_ptr<GoogleContactsSearchCache> self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            self->index_ = std::move(index);
        }
        // Set after the store, so a caller that sees true always finds index_ filled.
        self->ready_ = true;
    });
}

bool GoogleContactsSearchCache::isReady() { return ready_; }

std::optional<QVariant> GoogleContactsSearchCache::searchWithKey(const QString& key)
{
    return QVariant::fromValue(contactsMatchingKey(key));
}

GoogleContactList GoogleContactsSearchCache::contactsMatchingKey(const QString& key) const
{
    std::shared_ptr<const Index> index;
    {
        std::lock_guard lock(mutex_);
        index = index_;
    }
    GoogleContactList found;
    // Before the index is stored, every search returns nothing.
    if (!index) return found;
    for (const IndexEntry& entry : *index)
        if (entry.searchKey.contains(key)) found.push_back(entry.contact);
    // Named entries first, by name; the nameless ones keep their order after them.
    std::vector<std::pair<QString, GoogleContactPtr>> named;
    GoogleContactList nameless;
    for (const GoogleContactPtr& contact : found) {
        const QString name = contact->displayName();
        if (name.isEmpty())
            nameless.push_back(contact);
        else
            named.emplace_back(name, contact);
    }
    // A stable sort keeps index order for names that are equal apart from case, such as "bob" and
    // "Bob".
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
        return QString::compare(a.first, b.first, Qt::CaseInsensitive) < 0;
    });
    GoogleContactList ordered;
    ordered.reserve(found.size());
    for (auto& each : named) ordered.push_back(std::move(each.second));
    for (auto& each : nameless) ordered.push_back(std::move(each));
    return ordered;
}
