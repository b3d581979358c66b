/*
 * Holds one picker row's data behind a single mutex. Each getter copies its field out under the
 * lock and each setter writes under it, so calls from different threads do not overlap. A toggle
 * made of selection() then setSelection() is still two separate locked steps.
 */
#include "UserInterface/ViewControllers/Pickers/google_contact_object_value.h"

std::shared_ptr<GoogleContactObjectValue> GoogleContactObjectValue::objectValueWithContact(GoogleContactPtr contact)
{
    // A new value starts with no identity, key or image and unticked; the contact goes in through
    // the locked setter.
    auto value = std::make_shared<GoogleContactObjectValue>();
    value->setContact(std::move(contact));
    return value;
}

GoogleContactPtr GoogleContactObjectValue::contact() const
{
    std::lock_guard lock(mutex_);
    return contact_;
}

void GoogleContactObjectValue::setContact(GoogleContactPtr contact)
{
    std::lock_guard lock(mutex_);
    contact_ = std::move(contact);
}

QString GoogleContactObjectValue::identity() const
{
    std::lock_guard lock(mutex_);
    return identity_;
}

void GoogleContactObjectValue::setIdentity(const QString& identity)
{
    std::lock_guard lock(mutex_);
    identity_ = identity;
}

QString GoogleContactObjectValue::publicKey() const
{
    std::lock_guard lock(mutex_);
    return publicKey_;
}

void GoogleContactObjectValue::setPublicKey(const QString& publicKey)
{
    std::lock_guard lock(mutex_);
    publicKey_ = publicKey;
}

QPixmap GoogleContactObjectValue::image() const
{
    std::lock_guard lock(mutex_);
    return image_;
}

void GoogleContactObjectValue::setImage(const QPixmap& image)
{
    std::lock_guard lock(mutex_);
    image_ = image;
}

bool GoogleContactObjectValue::selection() const
{
    std::lock_guard lock(mutex_);
    return selection_;
}

void GoogleContactObjectValue::setSelection(bool selection)
{
    std::lock_guard lock(mutex_);
    selection_ = selection;
}
