#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <map>
#include <memory>

#include "support/google/loopback_https_server.h"

namespace tavlo::test {

// Google as the import sees it, on loopback: the OAuth authorisation and token endpoints
// (with PKCE and state checked), the People API with a two-page list, and a photo host of
// another origin. Main thread only.
class GoogleTestServers {
public:
    // The code the authorisation endpoint hands out; it holds "/" as Google's codes do.
    static constexpr const char authorizationCode[] = "4/0AfJohXm+code/with=signs";
    static constexpr const char clientIdentifier[] = "123456789-test.apps.example";
    static constexpr const char clientSecret[] = "test-secret";

    GoogleTestServers();

    // Whether the authorisation page grants or the user refuses.
    void setDenyAccess(bool deny) { denyAccess_ = deny; }
    // How many people the list has; the first page holds the first half.
    void setPeopleCount(int count) { peopleCount_ = count; }
    // The photo link every person gets (empty for none).
    void setPhotoUrl(const QString& url) { photoUrl_ = url; }
    // The lifetime the token endpoint gives access tokens.
    void setAccessTokenLifetime(int seconds) { accessTokenLifetime_ = seconds; }
    // The photo host's answer.
    void setPhotoBody(const QByteArray& body) { photoBody_ = body; }

    QUrl authorizationUrl() const;
    QUrl tokenUrl() const;
    QUrl apiOrigin() const { return people_.origin(); }
    QUrl photoOrigin() const { return photos_.origin(); }

    // What the checks saw.
    int codeExchanges() const { return codeExchanges_; }
    int refreshes() const { return refreshes_; }
    int tokenFailures() const { return tokenFailures_; }
    QString lastTokenFailure() const { return lastTokenFailure_; }
    QString issuedRefreshToken() const { return refreshToken_; }
    QString currentAccessToken() const { return accessToken_; }
    int peopleRequests() const { return static_cast<int>(people_.requests().size()); }
    const LoopbackHttpsServer& people() const { return people_; }
    const LoopbackHttpsServer& photos() const { return photos_; }

    // A token the People API accepts, as if signed in before.
    void grantTokensForTest(const QString& accessToken, const QString& refreshToken);

private:
    LoopbackHttpReply authorize(const LoopbackHttpRequest& request);
    LoopbackHttpReply token(const LoopbackHttpRequest& request);
    LoopbackHttpReply connections(const LoopbackHttpRequest& request);
    LoopbackHttpReply photo(const LoopbackHttpRequest& request);
    LoopbackHttpReply tokenFailure(const QString& reason);
    LoopbackHttpReply issueTokens(bool withRefreshToken);

    bool denyAccess_ = false;
    int peopleCount_ = 4;
    int accessTokenLifetime_ = 3599;
    QString photoUrl_;
    QByteArray photoBody_;
    QString state_;
    QString challenge_;
    QString redirectUri_;
    QString accessToken_;
    QString refreshToken_;
    int tokenSerial_ = 0;
    int codeExchanges_ = 0;
    int refreshes_ = 0;
    int tokenFailures_ = 0;
    QString lastTokenFailure_;
    LoopbackHttpsServer oauth_;
    LoopbackHttpsServer people_;
    LoopbackHttpsServer photos_;
};

// Plays the user's browser: loads the authorisation page and follows its redirect to the
// program's listener on 127.0.0.1. Runs on the main thread's event loop.
class SimulatedBrowser {
public:
    SimulatedBrowser();
    ~SimulatedBrowser();
    bool open(const QUrl& url);
    // Loads the URL as if typed in, following nothing.
    void openDirect(const QUrl& url);
    int opened() const { return opened_; }
    // The listener's answer once the redirect was delivered.
    QByteArray redirectAnswer() const { return redirectAnswer_; }
    bool redirected() const { return redirected_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int opened_ = 0;
    bool redirected_ = false;
    QByteArray redirectAnswer_;
};

}  // namespace tavlo::test
