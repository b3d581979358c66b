/*
 * Holds one contact list row, either a contact or a section header, made through the static
 * factories. The contact, conversation and stored sort type sit behind one mutex so they can be
 * replaced on one thread and read on another. When no sort type is stored, the row's section is
 * worked out from the contact at each read, and sortKey joins that section number with the display
 * name.
 */
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_object_value.h"

ContactListObjectValuePtr ContactListObjectValue::objectValueWithContact(const ContactModelPtr& contact)
{
    return std::make_shared<ContactListObjectValue>(contact);
}

ContactListObjectValuePtr ContactListObjectValue::objectValueWithSortType(std::uint64_t sortType, const QString& title)
{
    return std::make_shared<ContactListObjectValue>(sortType, title);
}

ContactListObjectValuePtr ContactListObjectValue::objectValueWithSortType(std::uint64_t sortType)
{
    return std::make_shared<ContactListObjectValue>(sortType);
}

ContactListObjectValue::ContactListObjectValue(const ContactModelPtr& contact) : contact_(contact)
{
    // The title is taken once, here; a later setContact does not change it.
    if (contact) title_ = contact->displayName().value_or(QString());
}

ContactListObjectValue::ContactListObjectValue(std::uint64_t sortType, const QString& title)
    : sortType_(sortType), title_(title)
{
}

ContactListObjectValue::ContactListObjectValue(std::uint64_t sortType) : sortType_(sortType) {}

ContactModelPtr ContactListObjectValue::contact() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return contact_;
}

void ContactListObjectValue::setContact(const ContactModelPtr& contact)
{
    std::lock_guard<std::mutex> guard(mutex_);
    contact_ = contact;
}

std::uint64_t ContactListObjectValue::sortTypeForContact(const ContactModel& contact)
{
    // A pending invitation wins over presence: an online contact with one goes to the Pending
    // section.
    if (contact.hasPendingInvitation()) return kSortTypePending;
    if (contact.isOnline()) return kSortTypeOnline;
    return kSortTypeOffline;
}

std::uint64_t ContactListObjectValue::sortType() const
{
    ContactModelPtr contact;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Zero stands for "not stored", so kSortTypeNone can never be pinned by setSortType.
        if (sortType_ != 0) return sortType_;
        // Only the pointer is copied under the lock; the contact's own state is read after the
        // lock is released.
        contact = contact_;
    }
    return contact ? sortTypeForContact(*contact) : kSortTypeNone;
}

void ContactListObjectValue::setSortType(std::uint64_t sortType)
{
    std::lock_guard<std::mutex> guard(mutex_);
    sortType_ = sortType;
}

QString ContactListObjectValue::sortKey() const
{
    const ContactModelPtr row = contact();
    const QString name = row ? row->displayName().value_or(QString()) : QString();
    // An online contact named "Ann" gives "2Ann", and the Online header, with no contact, gives
    // "2", which sorts before it.
    return QString::number(sortType()) + name;
}

bool ContactListObjectValue::isMetaObjectValue() const
{
    // A header needs a title: a row made with a sort type alone has a null title and is not
    // counted as meta.
    return !title_.isNull() && !contact();
}

ConversationModelPtr ContactListObjectValue::conversation() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return conversation_;
}

void ContactListObjectValue::setConversation(const ConversationModelPtr& conversation)
{
    std::lock_guard<std::mutex> guard(mutex_);
    conversation_ = conversation;
}
