#pragma once

#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

#include "Foundation/error.h"
#include "Core/Google/google_contact.h"

class QNetworkAccessManager;
class QNetworkReply;
class QObject;

// The client of the People API: fetches the whole list of the user's connections over all
// pages, updates an entry, and makes requests for other Google resources. The access token
// goes only to https URLs of the configured API origin. Main thread only.
class GoogleContactsService {
public:
    using Authorizer = std::function<QString()>;
    using FeedHandler = std::function<void(GoogleContactsFeedPtr, OptionalError)>;
    using ReplyHandler = std::function<void(QByteArray body, OptionalError)>;

    GoogleContactsService(QNetworkAccessManager* network, QUrl apiOrigin);
    ~GoogleContactsService();
    GoogleContactsService(const GoogleContactsService&) = delete;
    GoogleContactsService& operator=(const GoogleContactsService&) = delete;

    // The current access token, empty when there is none.
    void setAuthorizer(Authorizer authorizer) { authorizer_ = std::move(authorizer); }
    bool hasAuthorizer() const { return static_cast<bool>(authorizer_); }

    // True for https URLs on the API origin's host and port.
    bool isGoogleApiUrl(const QUrl& url) const;
    QNetworkRequest requestForURL(const QUrl& url) const;
    // Adds the access token when the request goes to the API origin and there is one; says
    // whether it did. Such requests do not follow redirects.
    bool authorizeRequest(QNetworkRequest& request) const;

    // Every page of the connections, as one feed; the handler runs once.
    void fetchFeed(FeedHandler handler);
    // Sends the entry's user-defined fields to Google.
    void updateEntry(const GoogleContact& entry, std::function<void(OptionalError)> handler);
    // A GET of the request; the body of a 2xx reply, else the error.
    void fetch(const QNetworkRequest& request, ReplyHandler handler);

    // Ends every request in flight without calling its handler.
    void cancelAll();

private:
    void fetchPage(std::shared_ptr<GoogleContactsFeed> feed, const QString& pageToken, FeedHandler handler);
    void track(QNetworkReply* reply, ReplyHandler handler);

    QNetworkAccessManager* network_;
    QUrl apiOrigin_;
    Authorizer authorizer_;
    std::unique_ptr<QObject> context_;
    std::vector<QPointer<QNetworkReply>> replies_;
};

// An error of the Google import's domain with a description for the log.
Error googleError(int code, const QString& description, const QVariantMap& more = {});
