#pragma once

#include "Core/Google/google_contact.h"
#include "UserInterface/Base/background_search_task.h"
#include "UserInterface/ViewControllers/Pickers/google_contact_object_value.h"

#include <atomic>
#include <memory>
#include <mutex>

// The search index over a list of Google contacts: each entry that has an e-mail address or
// a phone number is found by any part of its search key (name, valid e-mail addresses and
// valid phone numbers, lower-cased). The index is built once, off the main thread; until
// then every search finds nothing. Searches may run on several threads at once.
class GoogleContactsSearchCache : public BackgroundSearchTaskDataSource,
                                  public std::enable_shared_from_this<GoogleContactsSearchCache> {
public:
    // Keeps the findable entries in order and starts building the index.
    static std::shared_ptr<GoogleContactsSearchCache> cacheWithContacts(const GoogleContactList& contacts);

    // The entries that can be found, in the order given.
    const GoogleContactList& contacts() const { return contacts_; }

    bool isReady() override;
    // Through the background search: the entries whose search key contains the lower-cased
    // key, as a GoogleContactList.
    std::optional<QVariant> searchWithKey(const QString& key) override;
    // The same, directly: named entries by name, then those without a display name.
    GoogleContactList contactsMatchingKey(const QString& key) const;

    // Builds the index on a background queue; isReady() turns true once it is stored.
    void indexFeedForCache();

    struct Key {};
    GoogleContactsSearchCache(Key, GoogleContactList contacts);

private:
    struct IndexEntry {
        QString searchKey;
        GoogleContactPtr contact;
    };
    using Index = std::vector<IndexEntry>;

    static std::shared_ptr<const Index> buildIndex(const GoogleContactList& contacts);

    const GoogleContactList contacts_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Index> index_;  // guarded by mutex_
    std::atomic<bool> ready_{false};
};
