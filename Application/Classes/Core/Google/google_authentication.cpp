/*
 * Manages the Google account's OAuth 2 tokens around one authorisation-code flow that owns its
 * network manager. The constructor configures the flow and installs a default reply handler whose
 * failures go to tokenRequestFailed. The flow's granted signal records the expiry and completes
 * the pending refresh. refresh queues callers so that only one token request runs at a time, and
 * finishRefresh answers every queued caller with the success or the error. Tokens are saved to and
 * restored from a compact JSON text, and an access token is kept only together with its expiry.
 */
#include "Core/Google/google_authentication.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTimer>

#include "Core/Google/google_authorization_flow.h"
#include "Core/Google/google_contacts_service.h"

namespace {

// Asked for a new access token this long before the old one runs out.
constexpr qint64 refreshMarginSeconds = 60;

}  // namespace

// With an empty description the message is built from the code, e.g. "invalid_grant" gives "Google
// sign-in failed: invalid_grant"; the user info keeps both raw values, the empty description
// included.
Error googleAuthenticationError(const QString& error, const QString& description)
{
    return googleError(GDataServiceErrorAuthentication,
                       description.isEmpty() ? QStringLiteral("Google sign-in failed: %1").arg(error) : description,
                       {{QStringLiteral("error"), error}, {QStringLiteral("error_description"), description}});
}

GoogleAuthentication::GoogleAuthentication(const GoogleServiceConfiguration& configuration)
    : configuration_(configuration),
      network_(std::make_unique<QNetworkAccessManager>()),
      flow_(std::make_unique<GoogleAuthorizationFlow>(network_.get())),
      context_(std::make_unique<QObject>())
{
    flow_->setAuthorizationUrl(configuration_.authorizationUrl);
    flow_->setAccessTokenUrl(configuration_.accessTokenUrl);
    flow_->setClientIdentifier(configuration_.clientIdentifier);
    flow_->setClientIdentifierSharedKey(configuration_.clientSecret);
    flow_->setScope(QLatin1String(GoogleOAuthScopes));

    // The default handler stays owned by this object's unique_ptr rather than by the flow, so
    // setReplyHandler must never reparent it.
    auto handler = std::make_unique<GoogleRefreshReplyHandler>();
    handler->onFailure = [this](const Error& error) { tokenRequestFailed(error); };
    defaultHandler_ = std::move(handler);
    flow_->setReplyHandler(defaultHandler_.get());

    // context_ is the receiver, so destroying it first in the destructor cuts this connection
    // before the flow and network go.
    QObject::connect(flow_.get(), &QAbstractOAuth::granted, context_.get(), [this] {
        const QDateTime expiry = flow_->expirationAt();
        // When the reply gave no expiry, expiresAt_ stays invalid, and needsRefresh then asks for
        // a refresh only once the token is gone.
        expiresAt_ = expiry.isValid() ? expiry : QDateTime();
        finishRefresh(std::nullopt);
    });
}

GoogleAuthentication::~GoogleAuthentication()
{
    // Order matters: dropping context_ stops the granted slot, and dropping network_ ends requests
    // in flight, before the reply handler is detached and the flow destroyed.
    context_.reset();
    network_.reset();
    flow_->setReplyHandler(nullptr);
    flow_.reset();
}

bool GoogleAuthentication::canAuthorize() const { return !accessToken().isEmpty() || !refreshToken().isEmpty(); }

QString GoogleAuthentication::accessToken() const { return flow_->token(); }

QString GoogleAuthentication::refreshToken() const { return flow_->refreshToken(); }

bool GoogleAuthentication::needsRefresh() const
{
    if (accessToken().isEmpty()) return true;
    // For example, an expiry 30 seconds ahead gives secsTo 30, which is under 60, so a refresh is
    // due; an unknown expiry counts as still fresh.
    return expiresAt_.isValid() && QDateTime::currentDateTimeUtc().secsTo(expiresAt_) < refreshMarginSeconds;
}

QString GoogleAuthentication::persistenceResponseString() const
{
    // refresh_token is always written, even when empty, while the access token goes in only with a
    // valid expiry, as seconds since the epoch.
    QJsonObject saved{{QLatin1String("refresh_token"), refreshToken()}};
    if (!accessToken().isEmpty() && expiresAt_.isValid()) {
        saved.insert(QLatin1String("access_token"), accessToken());
        saved.insert(QLatin1String("expires_at"), expiresAt_.toSecsSinceEpoch());
    }
    return QString::fromUtf8(QJsonDocument(saved).toJson(QJsonDocument::Compact));
}

bool GoogleAuthentication::setKeysForPersistenceResponseString(const QString& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject()) return false;
    const QJsonObject saved = document.object();
    const QString refresh = saved.value(QLatin1String("refresh_token")).toString();
    const QString access = saved.value(QLatin1String("access_token")).toString();
    const qint64 expiresAt = saved.value(QLatin1String("expires_at")).toInteger(0);
    if (refresh.isEmpty() && access.isEmpty()) return false;
    // The refresh token is replaced even when the text holds only an access token, which clears
    // any earlier one.
    flow_->setRefreshToken(refresh);
    // An access token without its expiry cannot be trusted to still work.
    if (!access.isEmpty() && expiresAt > 0) {
        flow_->setToken(access);
        expiresAt_ = QDateTime::fromSecsSinceEpoch(expiresAt, Qt::UTC);
    }
    return true;
}

void GoogleAuthentication::refresh(std::function<void(OptionalError)> handler)
{
    if (refreshToken().isEmpty()) {
        handler(googleError(GDataServiceErrorNotAuthorized, QStringLiteral("No saved Google authorisation to refresh")));
        return;
    }
    refreshWaiters_.push_back(std::move(handler));
    // Only the first waiter starts a request; later callers join the queue and are answered by the
    // same finishRefresh.
    if (refreshWaiters_.size() == 1) flow_->refreshAccessToken();
}

void GoogleAuthentication::setReplyHandler(QAbstractOAuthReplyHandler* handler)
{
    // A sign-in's handler becomes a child of the flow, so Qt deletes it with the flow and it
    // outlives restoreDefaultReplyHandler while a request may still report to it.
    if (handler && handler != defaultHandler_.get()) handler->setParent(flow_.get());
    flow_->setReplyHandler(handler);
}

void GoogleAuthentication::restoreDefaultReplyHandler() { flow_->setReplyHandler(defaultHandler_.get()); }

void GoogleAuthentication::tokenRequestFailed(const Error& error)
{
    // The flow stays in its requesting state after a failure and would refuse the next try.
    flow_->setStatus(QAbstractOAuth::Status::NotAuthenticated);
    // The status is reset before waiters are told, so a waiter that calls refresh again reaches a
    // flow that accepts the request.
    finishRefresh(error);
    // The handler may replace itself.
    const auto handler = tokenFailure_;
    if (handler) handler(error);
}

void GoogleAuthentication::finishRefresh(const OptionalError& error)
{
    // The queue is taken out before the calls, so a waiter that calls refresh starts a fresh
    // request instead of being answered by this round; clear gives the moved-from vector a known
    // empty state.
    auto waiters = std::move(refreshWaiters_);
    refreshWaiters_.clear();
    for (auto& waiter : waiters) waiter(error);
}
