#pragma once

#include <QString>

#include "Core/Google/google_contact.h"

// Names a contact's picture: the Google entry's identifier and the version tag of its photo.
// A contact model answers the same two fields and is turned into a key with keyFrom.
class ContactImageCacheKey {
public:
    ContactImageCacheKey() = default;
    ContactImageCacheKey(QString googleIdentifier, QString googlePhotoLinkETag)
        : googleIdentifier_(std::move(googleIdentifier)), googlePhotoLinkETag_(std::move(googlePhotoLinkETag))
    {
    }

    static ContactImageCacheKey keyFromGoogleContact(const GoogleContact& entry) { return initWithGoogleContact(entry); }
    static ContactImageCacheKey initWithGoogleContact(const GoogleContact& entry)
    {
        return ContactImageCacheKey(entry.usableIdentifier(), entry.photoLinkETag());
    }
    template <typename Keyed>
    static ContactImageCacheKey keyFrom(const Keyed& keyed)
    {
        return ContactImageCacheKey(keyed.googleIdentifier(), keyed.googlePhotoLinkETag());
    }

    QString googleIdentifier() const { return googleIdentifier_; }
    void setGoogleIdentifier(const QString& identifier) { googleIdentifier_ = identifier; }
    QString googlePhotoLinkETag() const { return googlePhotoLinkETag_; }
    void setGooglePhotoLinkETag(const QString& etag) { googlePhotoLinkETag_ = etag; }

private:
    QString googleIdentifier_;
    QString googlePhotoLinkETag_;
};
