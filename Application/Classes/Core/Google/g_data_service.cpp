/*
 * Owns the Google authentication, the sign-in and the contacts client, builds each on first use,
 * and reports every outcome as a notification whose object is this service. Sign-in ends in
 * signInDidFinish, which saves the tokens to the keychain or clears them. getGoogleContacts checks
 * the client identifier and the authorisation, refreshes the token when needed, and then fetches
 * the feed. Callbacks held by objects that may outlive the service capture a QPointer to context_,
 * so they do nothing once the service is gone. resetService hands the sub-objects to the event
 * loop instead of destroying them, since one of their own callbacks may still be running.
 */
#include "Core/Google/g_data_service.h"

#include <QCoreApplication>
#include <QThread>

#include <QDesktopServices>
#include <QPointer>
#include <QTimer>

#include "Foundation/app_log.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Foundation/shared_instance.h"
#include "Foundation/user_defaults.h"
#include "Core/Google/google_authentication.h"
#include "Core/Google/google_contacts_service.h"
#include "Core/Google/google_sign_in.h"
#include "Core/key_chain_manager.h"

namespace {

SharedInstance<GDataService>& sharedSlot()
{
    // The sign-in is built here but not started; it restores saved tokens through
    // authentication().
    static SharedInstance<GDataService> slot([] {
        auto service = std::make_shared<GDataService>(
            GoogleServiceConfiguration::fromUserDefaults(*UserDefaults::standardUserDefaults()));
        service->signIn();
        return service;
    });
    return slot;
}

// The keychain item under which the authorisation's persistence string is stored.
const QString authenticationItem = QLatin1String(GDataServiceKeychainGoogleAuthenticationKey);

// Keeps an object until the holder goes.
template <typename T>
class ReleaseHolder : public QObject {
public:
    // The application is the parent, so the holder, and the object it keeps, goes with the
    // application if the event loop never turns again.
    ReleaseHolder(T object, QObject* parent) : QObject(parent), held_(std::move(object)) {}

private:
    T held_;
};

// Objects dropped while one of their own callbacks may be running go at the next turn of
// the event loop, or with the application if it ends first. Not in a posted functor: Qt
// destroys pending events at exit under its event lock, and a QObject released there
// deadlocks on that lock.
template <typename T>
void releaseLater(T object)
{
    if (!object) return;
    QCoreApplication* application = QCoreApplication::instance();
    // Without an application, or off its thread, the object is destroyed at once, when this
    // parameter goes out of scope on return.
    if (!application || application->thread() != QThread::currentThread()) return;
    (new ReleaseHolder<T>(std::move(object), application))->deleteLater();
}

}  // namespace

std::shared_ptr<GDataService> GDataService::sharedService() { return sharedSlot().get(); }

void GDataService::replaceSharedService(std::shared_ptr<GDataService> service) { sharedSlot().replace(std::move(service)); }

GDataService::GDataService(GoogleServiceConfiguration configuration, std::shared_ptr<KeyChainManager> keyChain,
                           BrowserOpener openBrowser)
    : configuration_(std::move(configuration)),
      keyChain_(std::move(keyChain)),
      openBrowser_(openBrowser ? std::move(openBrowser) : BrowserOpener([](const QUrl& url) { return QDesktopServices::openUrl(url); })),
      context_(std::make_unique<QObject>())
{
    configuration_.trustCertificateAuthorities();
}

GDataService::~GDataService()
{
    // The timer stops first so no tick calls getGoogleContacts during teardown. context_ goes
    // next, so every alive guard reads null before the other members are destroyed.
    stopPollingForUpdatedGoogleContacts();
    context_.reset();
    contactService_.reset();
    signIn_.reset();
    authentication_.reset();
}

QVariant GDataService::notificationObject() const { return QVariant::fromValue(static_cast<void*>(const_cast<GDataService*>(this))); }

std::shared_ptr<KeyChainManager> GDataService::keyChain() const { return keyChain_ ? keyChain_ : KeyChainManager::sharedManager(); }

std::shared_ptr<GoogleAuthentication> GDataService::authentication()
{
    if (!authentication_) {
        authentication_ = std::make_shared<GoogleAuthentication>(configuration_);
        // Saved tokens are loaded only when the authentication is created; later calls return the
        // same object until a reset drops it.
        loadAuthentication(*authentication_);
    }
    return authentication_;
}

GoogleSignIn* GDataService::signIn()
{
    if (!signIn_) {
        // A reset hands the sign-in to the event loop, so it may finish after this service went.
        signIn_ = std::make_unique<GoogleSignIn>(
            authentication(), openBrowser_,
            [this, alive = QPointer<QObject>(context_.get())](const QUrl& url) {
                // Records the authorisation URL that the sign-in reports; webRequest() returns it.
                if (alive) webRequest_ = url;
            },
            [this, alive = QPointer<QObject>(context_.get())](OptionalError error) {
                if (alive) signInDidFinish(error);
            });
    }
    return signIn_.get();
}

QUrl GDataService::webRequest()
{
    // Returns whatever URL the sign-in has reported by the time start() returns. Until one is
    // reported it is empty, or whatever was stored before.
    signIn()->start();
    return webRequest_;
}

GoogleContactsService* GDataService::contactService()
{
    if (!contactService_) {
        // The client uses this service's network manager and the configured API origin.
        contactService_ = std::make_unique<GoogleContactsService>(&network_, configuration_.apiOrigin);
        // The token is read at each request, and through authentication(), so after a reset a
        // fresh authentication is built from the keychain. resetService clears this authorizer
        // before releasing the client, because the lambda captures this.
        contactService_->setAuthorizer([this] { return authentication()->accessToken(); });
    }
    return contactService_.get();
}

bool GDataService::isSetUp() const { return !configuration_.clientIdentifier.isEmpty(); }

// This is false until signIn() has built the sign-in, even if tokens are saved.
bool GDataService::isAuthorized() const { return signIn_ && authentication_ && authentication_->canAuthorize(); }

void GDataService::getGoogleContacts()
{
    if (configuration_.clientIdentifier.isEmpty()) {
        postGetGoogleContactsError(googleError(GDataServiceErrorClientIdentifierMissing,
                                               QStringLiteral("No Google client identifier is set, so Google contacts cannot be imported")));
        return;
    }
    auto current = authentication();
    if (!current->canAuthorize()) {
        postGetGoogleContactsError(googleError(GDataServiceErrorNotAuthorized, QStringLiteral("Not signed in to Google")));
        return;
    }
    // A token that is still fresh goes straight to the fetch; otherwise it is refreshed first.
    if (!current->needsRefresh()) {
        fetchFeed();
        return;
    }
    // The authentication may outlive this service: a reset releases it later, and whoever
    // heard of it may hold it.
    current->refresh([this, alive = QPointer<QObject>(context_.get()),
                      weak = std::weak_ptr<GoogleAuthentication>(current)](OptionalError error) {
        // The result is dropped if the service is gone, or if a reset or a new sign-in has
        // replaced the authentication that was refreshed.
        if (!alive || weak.lock() != authentication_) return;
        if (error) {
            postGetGoogleContactsError(*error);
            return;
        }
        // The refreshed tokens are what the next launch starts from.
        saveAuthentication(authentication_);
        fetchFeed();
    });
}

void GDataService::fetchFeed()
{
    contactService()->fetchFeed([this](GoogleContactsFeedPtr feed, OptionalError error) {
        if (error) {
            postGetGoogleContactsError(*error);
            return;
        }
        postGetGoogleContacts(feed);
    });
}

void GDataService::startPollingForUpdatedGoogleContacts()
{
    // A second start only logs; the existing timer keeps running.
    if (pollTimer_) {
        appLog(QStringLiteral("WARNING: Polling for updated Google contacts was already started"));
        return;
    }
    // Fetches once now, then repeats every 24 hours with a repeating timer.
    getGoogleContacts();
    pollTimer_ = Timer::scheduledTimer(pollInterval, true, [this] { getGoogleContacts(); });
}

void GDataService::stopPollingForUpdatedGoogleContacts()
{
    // invalidate() stops ticks even if another holder still keeps the timer.
    if (pollTimer_) pollTimer_->invalidate();
    pollTimer_.reset();
}

void GDataService::resetService()
{
    // After this, pending fetches are cancelled and the released client can no longer ask this
    // service for a token.
    if (contactService_) {
        contactService_->setAuthorizer(nullptr);
        contactService_->cancelAll();
    }
    releaseLater(std::move(contactService_));
    releaseLater(std::move(signIn_));
    // The failure handler is cleared so the released authentication cannot call back into this
    // service.
    if (authentication_) authentication_->setTokenFailureHandler(nullptr);
    releaseLater(std::move(authentication_));
    webRequest_ = QUrl();
}

void GDataService::setContactUserDefinedField(const GoogleContactPtr& entry, const QString& publicKey)
{
    if (!entry) return;
    // Each call appends, so calling twice adds a second field with the same key. A copy of the
    // entry is sent, and the null completion means the result is not reported.
    entry->userDefinedFields.push_back({QLatin1String(publicKeyFieldKey), publicKey});
    contactService()->updateEntry(GoogleContact(*entry), nullptr);
}

void GDataService::signInDidFinish(const OptionalError& error)
{
    // On failure everything is dropped and the saved tokens are deleted, so the next sign-in
    // starts from nothing. Then the cancel or failure notification is posted.
    if (error) {
        resetService();
        removeAuthentication();
        postAuthenticationError(*error);
        return;
    }
    auto current = authentication();
    saveAuthentication(current);
    postAuthentication(current);
}

void GDataService::saveAuthentication(const std::shared_ptr<GoogleAuthentication>& authentication)
{
    // The old item is removed first, so an authentication that cannot authorise leaves no stale
    // tokens behind.
    removeAuthentication();
    if (authentication && authentication->canAuthorize())
        keyChain()->setString(authentication->persistenceResponseString(), authenticationItem);
}

void GDataService::removeAuthentication() { keyChain()->removeItemForKey(authenticationItem); }

void GDataService::loadAuthentication(GoogleAuthentication& authentication)
{
    const QString saved = keyChain()->stringForKey(authenticationItem);
    if (saved.isEmpty()) return;
    // An unreadable saved string only logs; the authentication stays signed out.
    if (!authentication.setKeysForPersistenceResponseString(saved))
        appLog(QStringLiteral("WARNING: The saved Google authorisation cannot be read"));
}

bool GDataService::isErrorFromCancel(const Error& error)
{
    // OAuth 2's "access_denied" code, returned when the user refuses consent, is reported as a
    // cancellation rather than a failure.
    return error.userInfo.value(QStringLiteral("error")).toString() == QLatin1String("access_denied");
}

void GDataService::postAuthentication(const std::shared_ptr<GoogleAuthentication>& authentication)
{
    NotificationCenter::defaultCenter().post(QLatin1String(kDidAuthenticateWithGoogle), notificationObject(),
                                             {{QLatin1String(GDataServiceNotificationAuthenticationKey), QVariant::fromValue(authentication)}});
}

void GDataService::postAuthenticationError(const Error& error)
{
    const char* name = isErrorFromCancel(error) ? kDidCancelAuthenticationWithGoogle : kDidFailToAuthenticateWithGoogle;
    NotificationCenter::defaultCenter().post(QLatin1String(name), notificationObject(),
                                             {{QLatin1String(GDataServiceNotificationErrorKey), QVariant::fromValue(error)}});
}

void GDataService::postGetGoogleContacts(const GoogleContactsFeedPtr& feed)
{
    NotificationCenter::defaultCenter().post(QLatin1String(kDidGetGoogleContacts), notificationObject(),
                                             {{QLatin1String(GDataServiceNotificationContactsFeedKey), QVariant::fromValue(feed)}});
}

void GDataService::postGetGoogleContactsError(const Error& error)
{
    NotificationCenter::defaultCenter().post(QLatin1String(kDidFailToGetGoogleContacts), notificationObject(),
                                             {{QLatin1String(GDataServiceNotificationErrorKey), QVariant::fromValue(error)}});
}
