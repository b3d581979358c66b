#pragma once

#include "UserInterface/Base/adapter_delegate.h"
#include "UserInterface/Base/background_search_task.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_object_value.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class ContactListObjectValueAdapter;
class SerialQueue;

using ContactListObjectValues = QList<ContactListObjectValuePtr>;

// Receives every sorted row list, on the main thread, in the order the passes ran.
class ContactListObjectValueAdapterDelegate {
public:
    virtual ~ContactListObjectValueAdapterDelegate() = default;
    virtual void adapterDidIndex(ContactListObjectValueAdapter* adapter, const ContactListObjectValues& objectValues) = 0;
    virtual void adapterDidUpdate(ContactListObjectValueAdapter* adapter, const ContactListObjectValues& objectValues) = 0;
};

// The row model of the contact list: one row per contact, indexed by public key (or by
// identity for a contact without one), three section headers, all sorted into one list on
// a serial queue of its own. After every pass the delegate gets the complete sorted list on
// the main thread. Also the data source of the list's background search.
//
// Every change method returns at once and may be called from any thread.
class ContactListObjectValueAdapter : public BackgroundSearchTaskDataSource,
                                      public std::enable_shared_from_this<ContactListObjectValueAdapter> {
public:
    static constexpr const char kQueueLabelPrefix[] = "com.velmora.tavlo.contactlist.adapter";

    // Starts the indexing pass; the delegate (main thread) may be null.
    static std::shared_ptr<ContactListObjectValueAdapter> adapterWithContacts(const QList<ContactModelPtr>& contacts,
                                                                              ContactListObjectValueAdapterDelegate* delegate);
    // Runs the passes already queued; the delegate hears nothing more. Main thread.
    ~ContactListObjectValueAdapter() override;
    ContactListObjectValueAdapter(const ContactListObjectValueAdapter&) = delete;
    ContactListObjectValueAdapter& operator=(const ContactListObjectValueAdapter&) = delete;

    // Main thread: null silences the adapter.
    void setDelegate(ContactListObjectValueAdapterDelegate* delegate);

    void updateOrAddContacts(const QList<ContactModelPtr>& contacts);
    void updateOrAddContact(const ContactModelPtr& contact);
    void removeContact(const ContactModelPtr& contact);

    // A copy of the current sorted list.
    ContactListObjectValues objectValues() const;
    bool isReady() override;
    QString queueLabel() const { return queueLabel_; }

    // Contact rows whose display name contains the key, ignoring case, in the order the rows
    // were made; nothing (a null result) before the indexing pass finished.
    std::optional<QVariant> searchWithKey(const QString& key) override;
    using BackgroundSearchTaskDataSource::searchWithKey;

    // The row of a contact, as the next pass would find it; for tests.
    ContactListObjectValuePtr objectValueForContact(const ContactModelPtr& contact) const;
    // Waits until the passes queued so far have run; false when it could not wait.
    bool waitForQueue() const;

private:
    ContactListObjectValueAdapter();
    void prepareAdapterWithContacts(const QList<ContactModelPtr>& contacts);

    // Queue only.
    void addContacts(const QList<ContactModelPtr>& contacts);
    void addContact(const ContactModelPtr& contact);
    void updateAllObjectValues();
    static ContactListObjectValues objectValuesWithAddedNonContacts(const ContactListObjectValues& objectValues);
    static ContactListObjectValues sortObjectValues(const ContactListObjectValues& objectValues);
    // Hands the list to the delegate on the main thread.
    void notify(bool indexed, ContactListObjectValues objectValues);

    const QString queueLabel_;
    // Guards the published list, the row collection and the ready flag; the dictionaries
    // are touched only on the queue.
    mutable std::mutex mutex_;
    ContactListObjectValues allObjectValues_;
    ContactListObjectValues contactObjectValues_;
    bool ready_ = false;
    QHash<QString, ContactListObjectValuePtr> contactObjectValuesByPublicKey_;
    QHash<QString, ContactListObjectValuePtr> contactObjectValuesByIdentity_;

    AdapterDelegate<ContactListObjectValueAdapter, ContactListObjectValueAdapterDelegate, ContactListObjectValues> delegate_;

    std::unique_ptr<SerialQueue> queue_;
};

Q_DECLARE_METATYPE(ContactListObjectValues)
