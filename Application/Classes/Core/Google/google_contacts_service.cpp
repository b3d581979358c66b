/*
 * Talks to the People API over a borrowed network manager. Each request is checked against the
 * configured origin before the bearer token from the authorizer is attached. Fetching the feed
 * chains one request per page, all appending to one shared feed, until a page has no next token or
 * a step fails. Every reply passes through track, which records it for cancelAll and turns network
 * failures and non-2xx statuses into errors. The finished slots use context_ as their receiver, so
 * replacing context_ silences every pending handler.
 */
#include "Core/Google/google_contacts_service.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include <algorithm>

#include "Core/Google/google_people_parser.h"
#include "Core/Google/google_service_configuration.h"

namespace {

// The People API gives at most this many connections per page.
constexpr int peoplePageSize = 1000;

int effectivePort(const QUrl& url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); }

}  // namespace

Error googleError(int code, const QString& description, const QVariantMap& more)
{
    // description is inserted after the copy, so it overrides any "description" key passed in
    // more.
    QVariantMap info = more;
    info.insert(QStringLiteral("description"), description);
    return Error{QLatin1String(GDataServiceErrorDomain), code, info};
}

GoogleContactsService::GoogleContactsService(QNetworkAccessManager* network, QUrl apiOrigin)
    : network_(network), apiOrigin_(std::move(apiOrigin)), context_(std::make_unique<QObject>())
{
}

GoogleContactsService::~GoogleContactsService() { cancelAll(); }

bool GoogleContactsService::isGoogleApiUrl(const QUrl& url) const
{
    // The origin itself must be https as well, so a misconfigured http origin never receives the
    // token.
    return url.isValid() && url.scheme() == QLatin1String("https") && apiOrigin_.scheme() == QLatin1String("https") &&
           url.host().compare(apiOrigin_.host(), Qt::CaseInsensitive) == 0 && effectivePort(url) == effectivePort(apiOrigin_) &&
           url.userInfo().isEmpty();
}

QNetworkRequest GoogleContactsService::requestForURL(const QUrl& url) const { return QNetworkRequest(url); }

bool GoogleContactsService::authorizeRequest(QNetworkRequest& request) const
{
    if (!authorizer_ || !isGoogleApiUrl(request.url())) return false;
    const QString token = authorizer_();
    if (token.isEmpty()) return false;
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    // A redirect is not followed, so the Authorization header never travels to another host; the
    // 3xx reply then fails the status check in track.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return true;
}

void GoogleContactsService::fetchFeed(FeedHandler handler)
{
    fetchPage(std::make_shared<GoogleContactsFeed>(), QString(), std::move(handler));
}

void GoogleContactsService::fetchPage(std::shared_ptr<GoogleContactsFeed> feed, const QString& pageToken, FeedHandler handler)
{
    QUrl url = apiOrigin_;
    url.setPath(QStringLiteral("/v1/people/me/connections"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("personFields"), QLatin1String(GooglePeoplePersonFields));
    query.addQueryItem(QStringLiteral("pageSize"), QString::number(peoplePageSize));
    if (!pageToken.isEmpty()) query.addQueryItem(QStringLiteral("pageToken"), QString::fromLatin1(QUrl::toPercentEncoding(pageToken)));
    url.setQuery(query);

    QNetworkRequest request(url);
    // The origin is checked before authorising, so an off-origin configuration reports its own
    // error rather than "Not signed in".
    if (!isGoogleApiUrl(url)) {
        handler(nullptr, googleError(GDataServiceErrorOffOrigin, QStringLiteral("The Google API origin is not an https URL")));
        return;
    }
    if (!authorizeRequest(request)) {
        handler(nullptr, googleError(GDataServiceErrorNotAuthorized, QStringLiteral("Not signed in to Google")));
        return;
    }
    request.setRawHeader("Accept", "application/json");
    fetch(request, [this, feed, handler](QByteArray body, OptionalError error) {
        if (error) {
            handler(nullptr, error);
            return;
        }
        auto page = parseGooglePeoplePage(body);
        if (!page) {
            handler(nullptr, googleError(GDataServiceErrorMalformedReply, QStringLiteral("The contacts reply is not a list of people")));
            return;
        }
        auto& entries = feed->entries;
        // Each page's entries are moved to the end of the shared feed, keeping the server's order
        // across pages.
        entries.insert(entries.end(), std::make_move_iterator(page->entries.begin()), std::make_move_iterator(page->entries.end()));
        if (page->nextPageToken.isEmpty()) {
            handler(feed, std::nullopt);
            return;
        }
        // Each page's callback starts the next page with the same feed and handler, so the handler
        // runs once, either at the last page or at the first error.
        fetchPage(feed, page->nextPageToken, handler);
    });
}

void GoogleContactsService::updateEntry(const GoogleContact& entry, std::function<void(OptionalError)> handler)
{
    QUrl url = apiOrigin_;
    // The resource name goes straight into the path, e.g. "people/c123" gives
    // "/v1/people/c123:updateContact"; the query limits the update to the user-defined fields.
    url.setPath(QStringLiteral("/v1/") + entry.identifier + QStringLiteral(":updateContact"));
    url.setQuery(QStringLiteral("updatePersonFields=userDefined"));
    QNetworkRequest request(url);
    // Every failure before sending, including an empty identifier, is reported as not authorised;
    // the handler may be empty.
    if (entry.identifier.isEmpty() || !url.isValid() || !authorizeRequest(request)) {
        if (handler) handler(googleError(GDataServiceErrorNotAuthorized, QStringLiteral("Cannot update the Google entry")));
        return;
    }
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = network_->sendCustomRequest(request, "PATCH", userDefinedUpdateBody(entry));
    track(reply, [handler](QByteArray, OptionalError error) {
        if (handler) handler(error);
    });
}

void GoogleContactsService::fetch(const QNetworkRequest& request, ReplyHandler handler)
{
    track(network_->get(request), std::move(handler));
}

void GoogleContactsService::track(QNetworkReply* reply, ReplyHandler handler)
{
    // Replies already deleted by deleteLater leave null QPointers, which are pruned here so the
    // list does not grow with each request.
    replies_.erase(std::remove_if(replies_.begin(), replies_.end(), [](const auto& r) { return r.isNull(); }), replies_.end());
    replies_.emplace_back(reply);
    QObject::connect(reply, &QNetworkReply::finished, context_.get(), [reply, handler = std::move(handler)] {
        // deleteLater keeps the reply readable for the rest of this slot.
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Only a failure with no HTTP status counts as a network error; an error reply that
        // carries a status, e.g. 404, falls through to the status check and keeps statusCode 404.
        if (reply->error() != QNetworkReply::NoError && status == 0) {
            handler({}, googleError(GDataServiceErrorNetwork, reply->errorString(),
                                    {{QStringLiteral("networkError"), static_cast<int>(reply->error())}}));
            return;
        }
        // A reply with no error but status 0 also lands here and is reported as status 0.
        if (status < 200 || status > 299) {
            handler({}, googleError(GDataServiceErrorHTTPStatus, QStringLiteral("Google answered with status %1").arg(status),
                                    {{QStringLiteral("statusCode"), status}}));
            return;
        }
        handler(reply->readAll(), std::nullopt);
    });
}

void GoogleContactsService::cancelAll()
{
    // Handlers belong to the context; a new one keeps later requests working.
    context_ = std::make_unique<QObject>();
    // The context is replaced before the aborts, so any finished signal that an abort raises
    // reaches no handler.
    for (auto& reply : replies_) {
        if (reply) {
            reply->abort();
            reply->deleteLater();
        }
    }
    replies_.clear();
}
