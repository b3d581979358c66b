#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "Foundation/error.h"
#include "Core/Google/google_service_configuration.h"

class QAbstractOAuthReplyHandler;
class QNetworkAccessManager;
class QObject;
class GoogleAuthorizationFlow;

// The OAuth 2 authorisation of the Google account: the authorisation-code flow with its
// client, scopes and tokens, the text in which the tokens are saved, and their refresh.
// Main thread only.
class GoogleAuthentication {
public:
    using TokenFailureHandler = std::function<void(const Error&)>;

    explicit GoogleAuthentication(const GoogleServiceConfiguration& configuration);
    ~GoogleAuthentication();
    GoogleAuthentication(const GoogleAuthentication&) = delete;
    GoogleAuthentication& operator=(const GoogleAuthentication&) = delete;

    GoogleAuthorizationFlow& flow() { return *flow_; }
    const GoogleServiceConfiguration& configuration() const { return configuration_; }

    // Holds an access token or a refresh token.
    bool canAuthorize() const;
    QString accessToken() const;
    QString refreshToken() const;
    // No access token, or one that runs out within a minute.
    bool needsRefresh() const;

    // The tokens as saved in the keychain, and their restoring; false for a text that is
    // not such a save (nothing changes then).
    QString persistenceResponseString() const;
    bool setKeysForPersistenceResponseString(const QString& text);

    // Gets a new access token with the refresh token; every waiter hears the outcome once.
    void refresh(std::function<void(OptionalError)> handler);

    // A sign-in puts its redirect listener in place of the default handler while it runs.
    // The authentication keeps the listener until it goes itself, since a token request in
    // flight reports to it.
    void setReplyHandler(QAbstractOAuthReplyHandler* handler);
    void restoreDefaultReplyHandler();
    // Told when a token request fails, besides the refresh's waiters.
    void setTokenFailureHandler(TokenFailureHandler handler) { tokenFailure_ = std::move(handler); }
    // Routed here by the reply handlers.
    void tokenRequestFailed(const Error& error);

private:
    void finishRefresh(const OptionalError& error);

    GoogleServiceConfiguration configuration_;
    // Its own, so that going away ends the token requests in flight before their handlers go.
    std::unique_ptr<QNetworkAccessManager> network_;
    std::unique_ptr<GoogleAuthorizationFlow> flow_;
    std::unique_ptr<QAbstractOAuthReplyHandler> defaultHandler_;
    std::unique_ptr<QObject> context_;
    std::vector<std::function<void(OptionalError)>> refreshWaiters_;
    TokenFailureHandler tokenFailure_;
    QDateTime expiresAt_;
};

// An OAuth failure from the body of a token reply or a redirect: "error" and
// "error_description" kept in the user info.
Error googleAuthenticationError(const QString& error, const QString& description);
