#pragma once

#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

#include "Foundation/error.h"
#include "Core/Google/google_contact.h"
#include "Core/Google/google_service_configuration.h"

class GoogleAuthentication;
class GoogleContactsService;
class GoogleSignIn;
class KeyChainManager;
class Timer;

// Signs the user in to Google with OAuth 2, keeps the authorisation in the keychain, and
// fetches the whole address book, at once and then daily. Every outcome is a notification
// on the default centre whose object is the service. Main thread only.
class GDataService {
public:
    using BrowserOpener = std::function<bool(const QUrl&)>;

    static constexpr std::chrono::milliseconds pollInterval{std::chrono::hours(24)};
    // The user-defined field that carries a public key at Google.
    static constexpr const char publicKeyFieldKey[] = "com.velmora.tavlo.publickey";

    // The one service, configured from the user defaults; making it builds the sign-in
    // without opening anything. Replaceable by tests.
    static std::shared_ptr<GDataService> sharedService();
    static void replaceSharedService(std::shared_ptr<GDataService> service);

    // A null keychain manager means the shared one; a null opener the desktop's browser.
    explicit GDataService(GoogleServiceConfiguration configuration, std::shared_ptr<KeyChainManager> keyChain = nullptr,
                          BrowserOpener openBrowser = nullptr);
    ~GDataService();
    GDataService(const GDataService&) = delete;
    GDataService& operator=(const GDataService&) = delete;

    // Made on first use; the authentication restores the saved tokens.
    std::shared_ptr<GoogleAuthentication> authentication();
    GoogleSignIn* signIn();
    // The authorisation page: starts the sign-in, which opens it in the browser.
    QUrl webRequest();
    GoogleContactsService* contactService();

    bool isAuthorized() const;
    // Whether this copy has a Google client to sign in with; without one there is no import.
    bool isSetUp() const;

    void getGoogleContacts();
    void startPollingForUpdatedGoogleContacts();
    void stopPollingForUpdatedGoogleContacts();

    // Drops the contacts client, the authentication and the sign-in; the keychain item stays.
    void resetService();

    // Adds the key as a user-defined field of the entry and sends it to Google.
    void setContactUserDefinedField(const GoogleContactPtr& entry, const QString& publicKey);

    // The object of this service's notifications.
    QVariant notificationObject() const;

private:
    void signInDidFinish(const OptionalError& error);
    void fetchFeed();
    void saveAuthentication(const std::shared_ptr<GoogleAuthentication>& authentication);
    void removeAuthentication();
    void loadAuthentication(GoogleAuthentication& authentication);
    static bool isErrorFromCancel(const Error& error);
    void postAuthentication(const std::shared_ptr<GoogleAuthentication>& authentication);
    void postAuthenticationError(const Error& error);
    void postGetGoogleContacts(const GoogleContactsFeedPtr& feed);
    void postGetGoogleContactsError(const Error& error);
    std::shared_ptr<KeyChainManager> keyChain() const;

    GoogleServiceConfiguration configuration_;
    std::shared_ptr<KeyChainManager> keyChain_;
    BrowserOpener openBrowser_;
    QNetworkAccessManager network_;
    std::shared_ptr<Timer> pollTimer_;
    std::shared_ptr<GoogleAuthentication> authentication_;
    std::unique_ptr<GoogleSignIn> signIn_;
    QUrl webRequest_;
    std::unique_ptr<GoogleContactsService> contactService_;
    // Goes first with the service; callbacks held by objects that may outlive it check it.
    std::unique_ptr<QObject> context_;
};
