/*
 * Drives GDataService end to end against local test servers for authorization, tokens and the
 * People API, and against a simulated browser that follows the authorization page back to the
 * service's loopback redirect. Each test builds a service through the fixture and attaches a
 * NotificationRecorder to its notification object. It then starts an operation and spins the event
 * loop until an outcome is posted. Finally it checks the servers' counters (code exchanges,
 * refreshes, people requests), the keychain entry and the recorded notifications.
 * saveSignedInTokens stands in for an earlier launch, so a service can start signed in without the
 * browser.
 */
#include "Core/Google/g_data_service.h"

#include <QFile>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrlQuery>

#include <chrono>
#include <optional>

#include "Foundation/notification_names.h"
#include "Core/Google/google_authentication.h"
#include "Core/Google/google_authorization_flow.h"
#include "Core/Google/google_contact.h"
#include "google_test_fixture.h"
#include "support/https/tls_fixtures.h"

namespace tavlo::test {
namespace {

using namespace std::chrono_literals;
using GDataServiceTest = GoogleFixture;

TEST_F(GDataServiceTest, SignsInThroughTheBrowserRedirectWithPkceAndKeepsTheAuthorization)
{
    // Created before the service so that every line logged during sign-in and the later fetch is
    // captured.
    LogCapture log;
    auto service = makeService();
    NotificationRecorder recorder(service->notificationObject());

    // webRequest returns the authorization page and, through the fixture's opener, has the
    // simulated browser open it once; the page must point at the test authorization server and
    // carry an S256 challenge and a loopback redirect.
    const QUrl page = service->webRequest();
    EXPECT_EQ(page.port(), servers_.authorizationUrl().port());
    const QUrlQuery query(page);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("code_challenge_method")).toStdString(), "S256");
    EXPECT_TRUE(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded).startsWith(QLatin1String("http://127.0.0.1:")));
    EXPECT_EQ(browser_.opened(), 1);

    // The code exchange happens asynchronously after the browser's redirect, so the first
    // notification posted is the sign-in outcome.
    ASSERT_TRUE(spin_until([&] { return recorder.size() > 0; })) << "no sign-in outcome";
    // On failure the message shows both the token server's last refusal and the failure
    // notification's error description, which separates a refusal by the server from one made
    // before any request.
    ASSERT_EQ(recorder.count(kDidAuthenticateWithGoogle), 1) << "token endpoint refused: " << servers_.lastTokenFailure().toStdString()
                                                             << "; error " << recorder.errorOf(kDidFailToAuthenticateWithGoogle, GDataServiceNotificationErrorKey)
                                                                                  .userInfo.value(QStringLiteral("description")).toString().toStdString();
    EXPECT_EQ(servers_.codeExchanges(), 1);
    EXPECT_EQ(servers_.tokenFailures(), 0);
    EXPECT_TRUE(service->isAuthorized());
    EXPECT_TRUE(browser_.redirected());
    EXPECT_TRUE(savedAuthorization().contains(servers_.issuedRefreshToken())) << "the next launch starts signed in";

    // The tokens are secrets: no log line carries them.
    service->getGoogleContacts();
    // A fetch after sign-in puts the lines of an authorized request into the log as well.
    ASSERT_TRUE(spin_until([&] { return recorder.count(kDidGetGoogleContacts) == 1; }));
    for (const auto& line : log.lines()) {
        EXPECT_FALSE(line.contains(servers_.currentAccessToken())) << line.toStdString();
        EXPECT_FALSE(line.contains(servers_.issuedRefreshToken())) << line.toStdString();
    }
}

TEST_F(GDataServiceTest, RefusedAccessCancelsAndRemovesTheSavedAuthorization)
{
    // Only a refresh token is saved; the denied sign-in is expected to delete it from the
    // keychain.
    saveSignedInTokens(false);
    servers_.setDenyAccess(true);
    auto service = makeService();
    NotificationRecorder recorder(service->notificationObject());

    service->webRequest();
    ASSERT_TRUE(spin_until([&] { return recorder.size() > 0; }));
    // A denial is reported as a cancellation rather than a failure, and the error's userInfo keeps
    // the server's error code.
    EXPECT_EQ(recorder.count(kDidCancelAuthenticationWithGoogle), 1);
    EXPECT_EQ(recorder.count(kDidFailToAuthenticateWithGoogle), 0);
    EXPECT_EQ(recorder.errorOf(kDidCancelAuthenticationWithGoogle, GDataServiceNotificationErrorKey)
                  .userInfo.value(QStringLiteral("error")).toString().toStdString(),
              "access_denied");
    EXPECT_TRUE(savedAuthorization().isNull());
    EXPECT_FALSE(service->isAuthorized());
    // No code reached the token endpoint, because the denied redirect brought none.
    EXPECT_EQ(servers_.codeExchanges(), 0);
}

TEST_F(GDataServiceTest, AfterARestartTheSavedTokenIsRefreshedAndTheWholeListFetched)
{
    // The first launch's access token runs out before the restart.
    servers_.setAccessTokenLifetime(30);
    {
        // The inner scope destroys the first service, so only the keychain entry carries over to
        // the second, as across a restart.
        auto first = makeService();
        NotificationRecorder recorder(first->notificationObject());
        first->webRequest();
        ASSERT_TRUE(spin_until([&] { return recorder.count(kDidAuthenticateWithGoogle) == 1; }));
    }
    // Six people and two expected requests mean the list spans two pages, and the service must
    // follow the next-page token.
    servers_.setPeopleCount(6);

    auto service = makeService();
    NotificationRecorder recorder(service->notificationObject());
    service->getGoogleContacts();
    ASSERT_TRUE(spin_until([&] { return recorder.size() > 0; }));
    ASSERT_EQ(recorder.count(kDidGetGoogleContacts), 1)
        << recorder.errorOf(kDidFailToGetGoogleContacts, GDataServiceNotificationErrorKey).userInfo.value(QStringLiteral("description")).toString().toStdString();
    // The restarted service finds the saved access token expired and refreshes exactly once.
    EXPECT_EQ(servers_.refreshes(), 1);
    EXPECT_EQ(servers_.peopleRequests(), 2) << "two pages";

    const auto feed = recorder.last(kDidGetGoogleContacts)->userInfo.value(QLatin1String(GDataServiceNotificationContactsFeedKey)).value<GoogleContactsFeedPtr>();
    ASSERT_TRUE(feed);
    ASSERT_EQ(feed->entries.size(), 6u);
    // Entries keep server order across both pages, so the identifiers run c0 to c5.
    for (std::size_t i = 0; i < feed->entries.size(); ++i)
        EXPECT_EQ(feed->entries[i]->usableIdentifier().toStdString(), "c" + std::to_string(i));
    // Every people request, the second page's included, carries the refreshed token, so the
    // refresh happened before the first page.
    for (const auto& request : servers_.people().requests())
        EXPECT_EQ(request.headers.value("authorization").toStdString(), "Bearer " + servers_.currentAccessToken().toStdString());
}

TEST_F(GDataServiceTest, StartingPollingTwiceFetchesOnceAndLogsTheWarning)
{
    // A fresh access token is saved, so no refresh is expected before the fetch.
    saveSignedInTokens(true);
    auto service = makeService();
    NotificationRecorder recorder(service->notificationObject());
    LogCapture log;

    // The second call must only log the warning and not start another fetch.
    service->startPollingForUpdatedGoogleContacts();
    service->startPollingForUpdatedGoogleContacts();
    ASSERT_TRUE(spin_until([&] { return recorder.size() > 0; }));
    // The extra 300 ms give a duplicate fetch time to show up after the first outcome.
    spin_for(300ms);

    EXPECT_EQ(recorder.count(kDidGetGoogleContacts), 1);
    EXPECT_EQ(servers_.peopleRequests(), 2) << "one fetch of two pages";
    EXPECT_EQ(servers_.refreshes(), 0) << "the saved access token was still good";
    EXPECT_EQ(log.countContaining(QStringLiteral("WARNING: Polling for updated Google contacts was already started")), 1);
    // Polling is stopped so that no timer outlives the test's service.
    service->stopPollingForUpdatedGoogleContacts();
}

TEST_F(GDataServiceTest, FetchesFailPlainlyWithoutSignInOrOutsideTheApiOrigin)
{
    // One row per reason a fetch is refused before any request; code is the expected error code.
    struct Case {
        const char* name;
        bool signedIn;
        bool plainHttpOrigin;
        bool clientIdentifier;
        int code;
    };
    const Case cases[] = {
        {"never signed in", false, false, true, GDataServiceErrorNotAuthorized},
        {"API origin without https", true, true, true, GDataServiceErrorOffOrigin},
        {"no client identifier", true, false, false, GDataServiceErrorClientIdentifierMissing},
    };
    for (const auto& c : cases) {
        // Clearing the saved authorization first keeps one case's tokens from reaching the next.
        keyChainManager_->removeItemForKey(QLatin1String(GDataServiceKeychainGoogleAuthenticationKey));
        if (c.signedIn) saveSignedInTokens(true);
        auto configuration = this->configuration();
        // Only the scheme changes, so the origin keeps its host and port but loses https.
        if (c.plainHttpOrigin) configuration.apiOrigin.setScheme(QStringLiteral("http"));
        if (!c.clientIdentifier) configuration.clientIdentifier.clear();
        auto service = makeService(configuration);
        NotificationRecorder recorder(service->notificationObject());

        service->getGoogleContacts();
        ASSERT_TRUE(spin_until([&] { return recorder.size() > 0; })) << c.name;
        EXPECT_EQ(recorder.count(kDidFailToGetGoogleContacts), 1) << c.name;
        EXPECT_EQ(recorder.errorOf(kDidFailToGetGoogleContacts, GDataServiceNotificationErrorKey).code, c.code) << c.name;
    }
    // Checked once after the loop, this covers all three cases together.
    EXPECT_EQ(servers_.peopleRequests(), 0) << "no request left with the token";
}

TEST_F(GDataServiceTest, WithoutAClientIdentifierSignInFailsWithoutOpeningTheBrowser)
{
    auto configuration = this->configuration();
    configuration.clientIdentifier.clear();
    auto service = makeService(configuration);
    NotificationRecorder recorder(service->notificationObject());

    // The missing client identifier is expected to be detected before the opener is called.
    service->webRequest();
    ASSERT_TRUE(spin_until([&] { return recorder.size() > 0; }));
    EXPECT_EQ(recorder.count(kDidFailToAuthenticateWithGoogle), 1);
    EXPECT_EQ(recorder.errorOf(kDidFailToAuthenticateWithGoogle, GDataServiceNotificationErrorKey).code,
              GDataServiceErrorClientIdentifierMissing);
    EXPECT_EQ(browser_.opened(), 0);
}

TEST_F(GDataServiceTest, AResetKeepsTheSavedAuthorizationForTheNextUse)
{
    saveSignedInTokens(true);
    auto service = makeService();
    // isAuthorized is checked with no spin, so signIn is expected to load the saved tokens
    // synchronously.
    service->signIn();
    EXPECT_TRUE(service->isAuthorized());
    // A reset drops the in-memory authorization only; the keychain entry stays.
    service->resetService();
    EXPECT_FALSE(service->isAuthorized());
    EXPECT_FALSE(savedAuthorization().isNull());
    service->signIn();
    EXPECT_TRUE(service->isAuthorized()) << "the tokens come back from the keychain";
}

TEST_F(GDataServiceTest, ARedirectWithAForeignStateIsIgnored)
{
    // With browserFollows false the opener reports success without visiting the page, so only the
    // forged redirect below reaches the service's listener.
    auto service = makeService(configuration(), false);
    NotificationRecorder recorder(service->notificationObject());
    const QUrl page = service->webRequest();
    // The forged URL reuses the real redirect_uri but replaces its query with a code and a state
    // that differs from the one the service sent.
    QUrl forged(QUrlQuery(page).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    forged.setQuery(QStringLiteral("code=4%2Fstolen&state=not-the-one"));
    SimulatedBrowser attacker;
    attacker.openDirect(forged);
    ASSERT_TRUE(spin_until([&] { return attacker.redirected(); }));
    // The extra 200 ms give a wrongful code exchange time to happen.
    spin_for(std::chrono::milliseconds(200));

    EXPECT_EQ(servers_.codeExchanges(), 0) << "the code of a foreign redirect is not exchanged";
    // The redirect is dropped silently: no failure or cancel notification either.
    EXPECT_EQ(recorder.size(), 0u);
    EXPECT_FALSE(service->isAuthorized());
}

TEST_F(GDataServiceTest, APublicKeyIsSentToGoogleAsAUserDefinedField)
{
    // The saved fresh access token is "earlier-access", the bearer expected in the PATCH below.
    saveSignedInTokens(true);
    auto service = makeService();
    auto entry = std::make_shared<GoogleContact>();
    entry->identifier = QStringLiteral("people/c5");
    entry->etag = QStringLiteral("%Eg0");
    // The entry is expected to change synchronously, and the PATCH to go out asynchronously.
    service->setContactUserDefinedField(entry, QStringLiteral("ab12"));

    ASSERT_EQ(entry->userDefinedFields.size(), 1u);
    EXPECT_EQ(entry->userDefinedFields[0].key.toStdString(), "com.velmora.tavlo.publickey");
    ASSERT_TRUE(spin_until([&] { return servers_.peopleRequests() == 1; }));
    const auto& request = servers_.people().requests().front();
    EXPECT_EQ(request.method.toStdString(), "PATCH");
    // The path is the identifier "people/c5" followed by ":updateContact".
    EXPECT_EQ(request.url().path().toStdString(), "/v1/people/c5:updateContact");
    EXPECT_EQ(request.headers.value("authorization").toStdString(), "Bearer earlier-access");
    EXPECT_TRUE(request.body.contains(R"({"key":"com.velmora.tavlo.publickey","value":"ab12"})")) << request.body.toStdString();
}

TEST_F(GDataServiceTest, AResetWhileATokenRequestRunsOrFromAnObserverIsSafe)
{
    // The first run resets right after starting the fetch; the second resets from inside an
    // observer of the fetch's failure.
    for (const bool resetFromObserver : {false, true}) {
        // Only a refresh token is saved, so the fetch must refresh before it can request people.
        saveSignedInTokens(false);
        // Granting the server a different refresh token makes the saved one refused, so the fetch
        // ends in kDidFailToGetGoogleContacts and the observer below runs.
        if (resetFromObserver) servers_.grantTokensForTest(QString(), QStringLiteral("revoked-elsewhere"));
        auto service = makeService();
        NotificationRecorder recorder(service->notificationObject());
        // Delivery on the posting thread makes resetService run inside the service's own posting
        // of the failure.
        ScopedNotificationObserver resetter(
            NotificationCenter::defaultCenter(),
            NotificationCenter::defaultCenter().addObserver(QLatin1String(kDidFailToGetGoogleContacts), service->notificationObject(),
                                                            NotificationDelivery::PostingThread,
                                                            [&service](const Notification&) { service->resetService(); }));
        service->getGoogleContacts();
        if (resetFromObserver) {
            ASSERT_TRUE(spin_until([&] { return recorder.count(kDidFailToGetGoogleContacts) == 1; }));
        } else {
            service->resetService();
        }
        // The 300 ms wait gives late replies time to arrive; neither run may deliver contacts or
        // leave the service authorized.
        spin_for(std::chrono::milliseconds(300));
        EXPECT_EQ(recorder.count(kDidGetGoogleContacts), 0) << resetFromObserver;
        EXPECT_FALSE(service->isAuthorized()) << resetFromObserver;
    }
}

// The authentication outlives its service when a reset hands it to the event loop or when
// whoever heard of it holds it; the token reply that arrives then reaches nobody.
TEST_F(GDataServiceTest, ATokenReplyAfterTheServiceWentReachesNothing)
{
    // All four combinations of a granted or refused refresh and of resetting before the service is
    // destroyed.
    for (const bool refused : {false, true}) {
        for (const bool resetFirst : {false, true}) {
            saveSignedInTokens(false);
            if (refused) servers_.grantTokensForTest(QString(), QStringLiteral("revoked-elsewhere"));
            auto service = makeService();
            NotificationRecorder recorder(service->notificationObject());
            // This reference keeps the authentication alive after the service is destroyed.
            const std::shared_ptr<GoogleAuthentication> authentication = service->authentication();
            service->getGoogleContacts();
            // The fetch starts the refresh synchronously, so the flow is already refreshing when
            // getGoogleContacts returns.
            ASSERT_EQ(authentication->flow().status(), QAbstractOAuth::Status::RefreshingToken);
            if (resetFirst) service->resetService();
            service.reset();
            ASSERT_TRUE(spin_until([&] { return authentication->flow().status() != QAbstractOAuth::Status::RefreshingToken; }))
                << refused << resetFirst;
            // A granted refresh still stores an access token in the orphaned authentication; a
            // refused one leaves it empty.
            EXPECT_EQ(authentication->accessToken().isEmpty(), refused) << refused << resetFirst;
            // The recorder still observes the service's notification object, so any late
            // notification would be counted.
            EXPECT_EQ(recorder.size(), 0u) << refused << resetFirst;
        }
    }
}

// Released by a reset outside any event loop, the sign-in runs on until the application's
// loop turns, and the browser comes back to it after the service went.
TEST_F(GDataServiceTest, ASignInThatEndsAfterTheServiceWentReachesNothing)
{
    auto service = makeService();
    NotificationRecorder recorder(service->notificationObject());
    // This reference keeps the authentication alive after the service is destroyed.
    const std::shared_ptr<GoogleAuthentication> authentication = service->authentication();
    service->webRequest();
    // Reset and destruction both happen before the event loop turns, so the browser has not
    // redirected yet.
    service->resetService();
    service.reset();
    ASSERT_TRUE(spin_until([&] { return !authentication->accessToken().isEmpty(); })) << "the sign-in ran on";
    // Posted behind the sign-in's own end, which follows the grant.
    bool settled = false;
    QTimer::singleShot(0, [&settled] { settled = true; });
    // Waiting for the zero-delay timer puts the check below after anything the sign-in could still
    // post.
    ASSERT_TRUE(spin_until([&] { return settled; }));
    EXPECT_EQ(recorder.size(), 0u);
}

// The endpoints of a test or a private proxy sit behind an authority the system does not
// know; the program learns it from its settings like the endpoints themselves.
TEST_F(GDataServiceTest, TrustsTheAuthoritiesFileOfItsSettings)
{
    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    // The destructor restores the process's default TLS configuration even when an ASSERT leaves
    // the test early.
    struct Restore {
        QSslConfiguration tls;
        ~Restore() { QSslConfiguration::setDefaultConfiguration(tls); }
    } restore{before};
    const QString authority = QString::fromStdString(tls_fixture_path("ca.pem"));
    const QSslCertificate testAuthority = QSslCertificate::fromPath(authority).value(0);
    ASSERT_FALSE(testAuthority.isNull());
    // An empty file serves the case of a setting that names a file without a certificate.
    const QString noCertificate = QString::fromStdString(dir_.str() + "/empty.pem");
    {
        QFile empty(noCertificate);
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    }
    const struct {
        const char* name;
        std::optional<QString> setting;
        bool trusted;
    } cases[] = {
        {"no setting", std::nullopt, false},
        {"the test authority", authority, true},
        {"a file without a certificate", noCertificate, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no authorities in the default configuration, so only the setting
        // can make the test authority trusted.
        QSslConfiguration none = before;
        none.setCaCertificates({});
        QSslConfiguration::setDefaultConfiguration(none);
        defaults_->removeObjectForKey(QLatin1String(GoogleCertificateAuthoritiesFileDefaultsKey));
        if (c.setting) defaults_->setString(*c.setting, QLatin1String(GoogleCertificateAuthoritiesFileDefaultsKey));
        // Only certificateAuthoritiesFile comes from the settings; the endpoints and client values
        // are then pointed at the test servers.
        auto configuration = GoogleServiceConfiguration::fromUserDefaults(*defaults_);
        EXPECT_EQ(configuration.certificateAuthoritiesFile, c.setting.value_or(QString()));
        configuration.clientIdentifier = QLatin1String(GoogleTestServers::clientIdentifier);
        configuration.clientSecret = QLatin1String(GoogleTestServers::clientSecret);
        configuration.authorizationUrl = servers_.authorizationUrl();
        configuration.accessTokenUrl = servers_.tokenUrl();
        configuration.apiOrigin = servers_.apiOrigin();

        auto service = makeService(configuration);
        // Constructing the service is what installs the file's authority into the default
        // configuration.
        EXPECT_EQ(QSslConfiguration::defaultConfiguration().caCertificates().contains(testAuthority), c.trusted);
        if (!c.trusted) continue;
        // The list was emptied before the service was built, so more than one certificate means
        // the service added the file's authority to the system's rather than installing it alone.
        EXPECT_TRUE(QSslConfiguration::defaultConfiguration().caCertificates().size() > 1) << "the system's stay trusted";
        NotificationRecorder recorder(service->notificationObject());
        // A full sign-in and fetch must succeed over TLS trusted only through the file.
        service->webRequest();
        ASSERT_TRUE(spin_until([&] { return recorder.size() > 0; })) << "no sign-in outcome";
        EXPECT_EQ(recorder.count(kDidAuthenticateWithGoogle), 1);
        service->getGoogleContacts();
        ASSERT_TRUE(spin_until([&] { return recorder.count(kDidGetGoogleContacts) == 1; }));
    }
}

}  // namespace
}  // namespace tavlo::test
