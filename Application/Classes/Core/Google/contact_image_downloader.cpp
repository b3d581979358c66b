/*
 * Downloads one Google contact's photo at a time and reports the result as a notification whose
 * object is the downloader. While a fetch runs, contact_ and fetcher_ mark the downloader busy.
 * Both are cleared before any notification is posted, so a listener may start the next download
 * from inside its handler. The fetcher QObject is the identity of the current request. When it is
 * released, or replaced by a newer one, the completion of the old fetch does nothing.
 */
#include "Core/Google/contact_image_downloader.h"

#include <QImage>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>

#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Core/Google/g_data_service.h"
#include "Core/Google/google_contacts_service.h"
#include "Core/alert_manager.h"

ContactImageDownloader::ContactImageDownloader(std::shared_ptr<GDataService> service) : service_(std::move(service)) {}

ContactImageDownloader::~ContactImageDownloader() = default;

QVariant ContactImageDownloader::notificationObject() const
{
    // Listeners compare this pointer with the downloader they hold. The variant does not own the
    // downloader.
    return QVariant::fromValue(static_cast<void*>(const_cast<ContactImageDownloader*>(this)));
}

void ContactImageDownloader::getImageForGoogleContact(const GoogleContactPtr& entry)
{
    if (!entry) throw std::invalid_argument("GoogleContact argument cannot be nil.");
    // This is checked before contact_ is assigned, so a rejected call leaves the running download
    // untouched.
    if (contact_ || fetcher_) throw ContactImageDownloaderBusy("ContactImageDownloader instance is in the middle of a process.");

    contact_ = entry;
    // An empty photo tag means there is no picture. The error is posted synchronously, after the
    // reset, so the downloader is already idle when listeners hear it.
    if (entry->photoLinkETag().isEmpty()) {
        resetFetcherAndContact();
        postGetImageError(AlertManager::errorWithName(QStringLiteral("E_NO_PHOTO_LINK_AVAILABLE")), entry);
        return;
    }
    const QUrl url = entry->photoLink->url;
    if (!url.isValid() || url.scheme() != QLatin1String("https")) {
        resetFetcherAndContact();
        postGetImageError(googleError(GDataServiceErrorOffOrigin, QStringLiteral("The photo link is not an https URL")), entry);
        return;
    }

    // Each call looks up the shared service again when none was injected.
    const auto service = service_ ? service_ : GDataService::sharedService();
    GoogleContactsService* contacts = service->contactService();
    QNetworkRequest request = contacts->requestForURL(url);
    request.setRawHeader("Accept", "image/*");
    contacts->authorizeRequest(request);
    fetcher_ = std::make_unique<QObject>();
    // The downloader's own context: releasing it drops the fetch's completion.
    QObject* fetcher = fetcher_.get();
    contacts->fetch(request, [this, fetcher, guard = QPointer<QObject>(fetcher)](QByteArray body, OptionalError error) {
        // guard is null once the fetcher is released, including when the downloader itself is
        // destroyed. The identity check drops a completion that belongs to an earlier fetch.
        if (!guard || fetcher_.get() != fetcher) return;
        // Copy the entry before the reset clears contact_; it is still needed for the
        // notification.
        const GoogleContactPtr entry = contact_;
        resetFetcherAndContact();
        if (error) {
            postGetImageError(*error, entry);
            return;
        }
        // The body must decode as an image; an HTML error page, for example, yields a null image.
        const QImage image = QImage::fromData(body);
        if (image.isNull()) {
            postGetImageError(googleError(GDataServiceErrorNotAnImage, QStringLiteral("The photo is not a picture")), entry);
            return;
        }
        postGetImage(image, entry);
    });
}

void ContactImageDownloader::postGetImage(const QImage& image, const GoogleContactPtr& entry)
{
    NotificationCenter::defaultCenter().post(QLatin1String(kDidGetImageForGoogleContact), notificationObject(),
                                             {{QLatin1String(ContactImageDownloaderNotificationImageKey), QVariant::fromValue(image)},
                                              {QLatin1String(ContactImageDownloaderNotificationContactKey), QVariant::fromValue(entry)}});
}

void ContactImageDownloader::postGetImageError(const Error& error, const GoogleContactPtr& entry)
{
    NotificationCenter::defaultCenter().post(QLatin1String(kDidFailToGetImageForGoogleContact), notificationObject(),
                                             {{QLatin1String(ContactImageDownloaderNotificationErrorKey), QVariant::fromValue(error)},
                                              {QLatin1String(ContactImageDownloaderNotificationContactKey), QVariant::fromValue(entry)}});
}

// Returns the downloader to idle; isBusy reads contact_ only.
void ContactImageDownloader::resetFetcherAndContact()
{
    contact_.reset();
    fetcher_.reset();
}
