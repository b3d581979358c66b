/*
 * Maps a contact's picture key to one file in the contact-images folder, and reads or writes that
 * file's bytes. The shared coordinator is built lazily in a static slot that also creates the
 * folder, and tests can replace it. Every read and write goes through fileForKey, so a lookup and
 * a store for the same key always reach the same path. Writes go through QSaveFile, so a failed
 * write leaves any earlier file for that key as it was.
 */
#include "Core/Google/contact_image_cache_coordinator.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "Foundation/application_paths.h"
#include "Foundation/shared_instance.h"

namespace {

SharedInstance<ContactImageCacheCoordinator>& sharedSlot()
{
    // The slot is a function-local static, so the factory runs on the first call, and the folder
    // exists before anyone uses the coordinator.
    static SharedInstance<ContactImageCacheCoordinator> slot([] {
        auto coordinator = std::make_shared<ContactImageCacheCoordinator>();
        coordinator->createContactImagesDirectoryIfNecessary();
        return coordinator;
    });
    return slot;
}

}  // namespace

std::shared_ptr<ContactImageCacheCoordinator> ContactImageCacheCoordinator::sharedCoordinator() { return sharedSlot().get(); }

void ContactImageCacheCoordinator::replaceSharedCoordinator(std::shared_ptr<ContactImageCacheCoordinator> coordinator)
{
    sharedSlot().replace(std::move(coordinator));
}

// baseFilePath_ is declared first, so it is set before contactImagesPath_ reads it. For example,
// base "/home/u/data/" gives "/home/u/data/Tavlo/contact-images", because cleanPath folds the
// doubled slash.
ContactImageCacheCoordinator::ContactImageCacheCoordinator(QString baseFilePath)
    : baseFilePath_(baseFilePath.isNull() ? applicationSupportDirectory() : std::move(baseFilePath)),
      contactImagesPath_(QDir::cleanPath(QStringLiteral("%1/%2/%3").arg(baseFilePath_, QStringLiteral("Tavlo"), QStringLiteral("contact-images"))))
{
}

void ContactImageCacheCoordinator::createContactImagesDirectoryIfNecessary() { QDir().mkpath(contactImagesPath_); }

QString ContactImageCacheCoordinator::fileForKey(const ContactImageCacheKey& key) const
{
    if (key.googleIdentifier().isEmpty() || key.googlePhotoLinkETag().isEmpty()) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(key.googleIdentifier().toUtf8());
    // The zero byte separates the two fields, so ("ab", "c") and ("a", "bc") hash differently.
    hash.addData(QByteArray(1, '\0'));
    hash.addData(key.googlePhotoLinkETag().toUtf8());
    // The SHA-256 hex digest is always 64 characters from 0-9a-f.
    const QString file = QDir::cleanPath(contactImagesPath_ + QLatin1Char('/') + QString::fromLatin1(hash.result().toHex()));
    // The file's parent must be the images folder itself; if it is not, the key gets no file.
    if (QFileInfo(file).absolutePath() != QFileInfo(contactImagesPath_).absoluteFilePath()) return {};
    return file;
}

QImage ContactImageCacheCoordinator::imageForKey(const ContactImageCacheKey& key) const
{
    const QString path = fileForKey(key);
    if (path.isEmpty()) return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // fromData detects the format from the bytes; unreadable or empty data gives a null image.
    return QImage::fromData(file.readAll());
}

bool ContactImageCacheCoordinator::cacheImage(const QImage& image, const ContactImageCacheKey& key)
{
    if (image.isNull()) return false;
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    // Encoding into memory first lets both store methods share the same checked write path.
    if (!image.save(&buffer, "PNG")) return false;
    return cacheImageData(data, key);
}

bool ContactImageCacheCoordinator::cacheImageData(const QByteArray& data, const ContactImageCacheKey& key)
{
    const QString path = fileForKey(key);
    if (path.isEmpty() || data.isEmpty()) return false;
    // The folder is made again here in case it was removed after the coordinator was built.
    createContactImagesDirectoryIfNecessary();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // A short write is cancelled so the old file stays. commit() replaces it in one step and
    // reports failure.
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
