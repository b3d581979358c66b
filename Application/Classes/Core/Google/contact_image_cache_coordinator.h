#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <memory>

#include "Core/Google/contact_image_cache_key.h"

// The pictures of Google contacts on disk, one file per identifier and photo version in
// "Tavlo/contact-images" of the user's data folder. A new photo version gives a new file;
// older files stay.
class ContactImageCacheCoordinator {
public:
    // The one coordinator; its folder is made on first use. Replaceable by tests.
    static std::shared_ptr<ContactImageCacheCoordinator> sharedCoordinator();
    static void replaceSharedCoordinator(std::shared_ptr<ContactImageCacheCoordinator> coordinator);

    // A null base path means the user's data folder.
    explicit ContactImageCacheCoordinator(QString baseFilePath = QString());

    void createContactImagesDirectoryIfNecessary();
    QString baseFilePath() const { return baseFilePath_; }
    QString contactImagesPath() const { return contactImagesPath_; }
    // One file-name component made from a hash of the key, so no feed value reaches the
    // path; null for a key without identifier or photo version.
    QString fileForKey(const ContactImageCacheKey& key) const;

    // The cached picture, or a null image.
    QImage imageForKey(const ContactImageCacheKey& key) const;
    // Stores the picture (PNG) or its encoded bytes, replacing the file of the key; false when
    // nothing was written.
    bool cacheImage(const QImage& image, const ContactImageCacheKey& key);
    bool cacheImageData(const QByteArray& data, const ContactImageCacheKey& key);

private:
    QString baseFilePath_;
    QString contactImagesPath_;
};
