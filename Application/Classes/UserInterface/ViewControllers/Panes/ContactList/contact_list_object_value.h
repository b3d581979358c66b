#pragma once

#include "Models/contact_model.h"
#include "Models/conversation_model.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>

class ContactListObjectValue;
using ContactListObjectValuePtr = std::shared_ptr<ContactListObjectValue>;

// One row of the contact list: a contact, or the header of a section ("meta" row). A contact
// row's section follows the live state of its contact at the moment it is read.
class ContactListObjectValue {
public:
    // The sections, in list order.
    enum SortType : std::uint64_t { kSortTypeNone = 0, kSortTypePending = 1, kSortTypeOnline = 2, kSortTypeOffline = 3 };

    static ContactListObjectValuePtr objectValueWithContact(const ContactModelPtr& contact);
    static ContactListObjectValuePtr objectValueWithSortType(std::uint64_t sortType, const QString& title);
    static ContactListObjectValuePtr objectValueWithSortType(std::uint64_t sortType);

    explicit ContactListObjectValue(const ContactModelPtr& contact);
    ContactListObjectValue(std::uint64_t sortType, const QString& title);
    explicit ContactListObjectValue(std::uint64_t sortType);

    // The row's contact is replaced on the list's queue while the main thread reads it.
    ContactModelPtr contact() const;
    void setContact(const ContactModelPtr& contact);
    // The stored value when not 0; else worked out from the contact.
    std::uint64_t sortType() const;
    void setSortType(std::uint64_t sortType);
    QString title() const { return title_; }
    // The section's digit followed by the display name.
    QString sortKey() const;
    bool isMetaObjectValue() const;
    ConversationModelPtr conversation() const;
    void setConversation(const ConversationModelPtr& conversation);

    // The section a contact belongs to now.
    static std::uint64_t sortTypeForContact(const ContactModel& contact);

private:
    mutable std::mutex mutex_;
    ContactModelPtr contact_;
    std::uint64_t sortType_ = 0;
    QString title_;
    ConversationModelPtr conversation_;
};
