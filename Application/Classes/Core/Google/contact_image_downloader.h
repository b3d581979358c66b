#pragma once

#include <QVariant>

#include <memory>
#include <stdexcept>

#include "Foundation/error.h"
#include "Core/Google/google_contact.h"

class GDataService;
class QNetworkReply;
class QObject;

// Raised when a downloader that is busy is asked for another picture.
class ContactImageDownloaderBusy : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Downloads the picture of one Google entry at a time and reports it with
// "kDidGetImageForGoogleContact" or "kDidFailToGetImageForGoogleContact" (object: the
// downloader). The access token goes along only toward the Google API origin; a link that
// is not https is refused. Main thread only.
class ContactImageDownloader {
public:
    // A null service means the shared one.
    explicit ContactImageDownloader(std::shared_ptr<GDataService> service = nullptr);
    ~ContactImageDownloader();
    ContactImageDownloader(const ContactImageDownloader&) = delete;
    ContactImageDownloader& operator=(const ContactImageDownloader&) = delete;

    // Throws std::invalid_argument for a null entry and ContactImageDownloaderBusy while a
    // download runs. An entry without a picture fails at once, within the call.
    void getImageForGoogleContact(const GoogleContactPtr& entry);
    // True when the entry has a photo version that differs from the one stored with the
    // contact (a model answering googlePhotoLinkETag()).
    template <typename Contact>
    static bool shouldDownloadImageForContact(const Contact& contact, const GoogleContact& entry)
    {
        const QString etag = entry.photoLinkETag();
        return !etag.isEmpty() && etag != contact.googlePhotoLinkETag();
    }

    bool isBusy() const { return static_cast<bool>(contact_); }
    QVariant notificationObject() const;

private:
    void postGetImage(const QImage& image, const GoogleContactPtr& entry);
    void postGetImageError(const Error& error, const GoogleContactPtr& entry);
    void resetFetcherAndContact();

    std::shared_ptr<GDataService> service_;
    GoogleContactPtr contact_;
    std::unique_ptr<QObject> fetcher_;
};
