/*
 * Shared test fixture and helpers for the GDataService tests. GoogleFixture owns a temporary
 * directory, user defaults stored in it, an in-memory keychain behind a KeyChainManager, the local
 * Google test servers and a simulated browser; makeService wires a new GDataService to all of
 * them. NotificationRecorder and LogCapture collect what a service posts and logs, so tests spin
 * the event loop until they see an outcome and then inspect.
 */
#pragma once

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "Foundation/key_chain.h"
#include "Foundation/notification_center.h"
#include "Foundation/user_defaults.h"
#include "Core/Google/g_data_service.h"
#include "Core/key_chain_manager.h"
#include "app/support/app_wait.h"
#include "support/google/google_test_servers.h"
#include "support/temp_dir.h"

namespace tavlo::test {

// Every notification one sender posts, in order.
class NotificationRecorder {
public:
    // An empty name observes every notification the object posts, and delivery on the posting
    // thread records each one before post returns.
    explicit NotificationRecorder(const QVariant& object)
        : observer_(NotificationCenter::defaultCenter(),
                    NotificationCenter::defaultCenter().addObserver(QString(), object, NotificationDelivery::PostingThread,
                                                                    [this](const Notification& n) { seen_.push_back(n); }))
    {
    }
    int count(const char* name) const
    {
        int n = 0;
        for (const auto& notification : seen_) n += notification.name == QLatin1String(name);
        return n;
    }
    const Notification* last(const char* name) const
    {
        // The search runs from the end, so the most recent notification of that name is returned.
        for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
            if (it->name == QLatin1String(name)) return &*it;
        return nullptr;
    }
    Error errorOf(const char* name, const char* key) const
    {
        const Notification* n = last(name);
        // A missing notification or key yields a default Error, so callers can read its code or
        // userInfo without a null check.
        return n ? n->userInfo.value(QLatin1String(key)).value<Error>() : Error{};
    }
    std::size_t size() const { return seen_.size(); }

private:
    std::vector<Notification> seen_;
    // Declared after seen_, the observer is destroyed first, so no delivery can reach a destroyed
    // vector.
    ScopedNotificationObserver observer_;
};

// The process's log lines while it lives.
class LogCapture {
public:
    LogCapture()
    {
        // A message handler must be a plain function, so the lambda finds the capture through the
        // static pointer rather than capturing this; only one capture is active at a time.
        current() = this;
        previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& line) {
            if (current()) current()->lines_ << line;
        });
    }
    ~LogCapture()
    {
        // The previous handler comes back and the pointer is cleared, so lines logged after
        // destruction go nowhere.
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    const QStringList& lines() const { return lines_; }
    int countContaining(const QString& text) const
    {
        int n = 0;
        for (const auto& line : lines_) n += line.contains(text);
        return n;
    }

private:
    static LogCapture*& current()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }
    QtMessageHandler previous_ = nullptr;
    QStringList lines_;
};

class GoogleFixture : public ::testing::Test {
protected:
    // The test authority is trusted once for the whole suite, before any service connects.
    static void SetUpTestSuite() { LoopbackHttpsServer::trustTestCertificateAuthority(); }

    GoogleFixture()
        : defaults_(std::make_shared<UserDefaults>(QString::fromStdString(dir_.str() + "/defaults.ini"))),
          keychain_(std::make_shared<MemoryKeyChain>()),
          keyChainManager_(std::make_shared<KeyChainManager>([k = keychain_] { return k; }, defaults_))
    {
    }

    GoogleServiceConfiguration configuration() const
    {
        GoogleServiceConfiguration configuration;
        configuration.clientIdentifier = QLatin1String(GoogleTestServers::clientIdentifier);
        configuration.clientSecret = QLatin1String(GoogleTestServers::clientSecret);
        configuration.authorizationUrl = servers_.authorizationUrl();
        configuration.accessTokenUrl = servers_.tokenUrl();
        configuration.apiOrigin = servers_.apiOrigin();
        return configuration;
    }

    // The browser follows the authorisation page back to the program unless told not to.
    std::shared_ptr<GDataService> makeService(const GoogleServiceConfiguration& configuration, bool browserFollows = true)
    {
        return std::make_shared<GDataService>(configuration, keyChainManager_, [this, browserFollows](const QUrl& url) {
            // Without following, the opener reports success and visits nothing, so only a redirect
            // made by the test reaches the service.
            return browserFollows ? browser_.open(url) : true;
        });
    }
    std::shared_ptr<GDataService> makeService() { return makeService(configuration()); }

    QString savedAuthorization() const
    {
        return keyChainManager_->stringForKey(QLatin1String(GDataServiceKeychainGoogleAuthenticationKey));
    }
    // As if an earlier launch had signed in: the saved tokens and the server's knowledge of them.
    void saveSignedInTokens(bool withFreshAccessToken)
    {
        // A null access token tells the servers that only the refresh token was granted.
        servers_.grantTokensForTest(withFreshAccessToken ? QStringLiteral("earlier-access") : QString(),
                                    QStringLiteral("earlier-refresh"));
        QJsonObject saved{{QStringLiteral("refresh_token"), QStringLiteral("earlier-refresh")}};
        if (withFreshAccessToken) {
            saved.insert(QStringLiteral("access_token"), QStringLiteral("earlier-access"));
            // The expiry is one hour ahead, in seconds since the epoch, so the saved access token
            // counts as fresh.
            saved.insert(QStringLiteral("expires_at"), QDateTime::currentSecsSinceEpoch() + 3600);
        }
        keyChainManager_->setString(QString::fromUtf8(QJsonDocument(saved).toJson()),
                                    QLatin1String(GDataServiceKeychainGoogleAuthenticationKey));
    }

    temp_dir dir_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<MemoryKeyChain> keychain_;
    std::shared_ptr<KeyChainManager> keyChainManager_;
    GoogleTestServers servers_;
    SimulatedBrowser browser_;
};

}  // namespace tavlo::test
