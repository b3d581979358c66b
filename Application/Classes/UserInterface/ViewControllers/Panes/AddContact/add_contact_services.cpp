/*
 * Routes the add-contact panes' calls to the program's singletons through one table of functions,
 * so tests can replace single entries. shared() holds the table and reset() puts the standard one
 * back. Each entry looks its singleton up at call time, not when the table is made. When that
 * singleton is missing, the handler of an entry that takes one is still called through runOnMain
 * with an empty result or an error, and the entries that return values give false, null or an
 * empty string.
 */
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_services.h"

#include "Foundation/dispatch_queue.h"
#include "Core/Google/contact_image_cache_coordinator.h"
#include "Core/Google/contact_image_cache_key.h"
#include "Core/Google/g_data_service.h"
#include "Core/analytics_provider.h"
#include "Core/communicator_service.h"
#include "Core/presence_manager.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"

#include <QVariant>

AddContactServices AddContactServices::standard()
{
    AddContactServices services;
    services.findPublicKeysWithIdentities = [](const QStringList& identities,
                                               CommunicatorServiceHandlerWithPublicKeys handler) {
        // Without the service, the handler gets one empty string per identity: three identities
        // give a list of three empty strings, so positions still match the request.
        if (auto service = CommunicatorService::sharedService())
            service->findPublicKeysWithIdentities(identities, std::move(handler));
        else
            runOnMain([handler = std::move(handler), count = identities.size()] {
                handler(QStringList(QList<QString>(count)));
            });
    };
    services.lookUpPublicKeyWithIdentity = [](const QString& identity,
                                              std::function<void(const QString&, const OptionalError&)> handler) {
        auto service = CommunicatorService::sharedService();
        if (!service) {
            // A missing service is reported with code 5, the same code that a missing answer maps
            // to below.
            runOnMain([handler = std::move(handler)] { handler(QString(), Error{QStringLiteral("CommunicatorService"), 5, {}}); });
            return;
        }
        service->lookUpPublicKeyWithIdentity(identity, [handler = std::move(handler)](const QString& key, int status) {
            // Not registered, or an answer without results: the person is not on Tavlo.
            if (status == 0 || status == 2 || status == 7) {
                // The key comes through as received, with no error.
                handler(key, std::nullopt);
                return;
            }
            // No answer (or a failed transfer) says nothing about the person.
            const int code = status == 5 || status < 0 ? 5 : status;
            handler(QString(), Error{QStringLiteral("CommunicatorService"), code, {}});
        });
    };
    services.googleContactsAreSearchable = [] {
        const auto service = GDataService::sharedService();
        // True only when the service exists and reports it is set up.
        return service && service->isSetUp();
    };
    services.inviteInviteeWithPublicKey = [](const QString& key, InviteManagerHandlerWithError handler) {
        if (auto invites = InviteManager::sharedManager())
            invites->inviteInviteeWithPublicKey(key, std::move(handler));
        else
            runOnMain([handler = std::move(handler)] { handler(Error{QStringLiteral("InviteManager"), 1, {}}); });
    };
    services.invitationIsKept = [](const QString& key) {
        auto invites = InviteManager::sharedManager();
        // False when there is no invite manager.
        return invites && invites->keepsInvitationForPublicKey(key);
    };
    services.addContact = [](const ContactModelPtr& contact, ContactsManagerHandlerWithContact handler) {
        if (auto contacts = ContactsManager::sharedManager())
            contacts->addContact(contact, std::move(handler), false);
        else
            runOnMain([handler = std::move(handler)] { handler(nullptr, Error{QStringLiteral("ContactsManager"), 1, {}}); });
    };
    services.addContacts = [](const QList<ContactModelPtr>& list, ContactsManagerHandlerWithContacts handler) {
        if (auto contacts = ContactsManager::sharedManager())
            contacts->addContacts(list, std::move(handler), false, false);
        else
            runOnMain([handler = std::move(handler)] { handler({}, Error{QStringLiteral("ContactsManager"), 1, {}}); });
    };
    services.subscribeToContacts = [](const QList<ContactModelPtr>& contacts) {
        // With no presence manager the call does nothing and reports nothing.
        if (auto presence = PresenceManager::sharedManager()) presence->subscribeToContacts(contacts);
    };
    services.setUserType = [](std::int32_t userType) {
        if (auto analytics = AnalyticsProvider::sharedProvider()) analytics->setUserType(userType);
    };
    services.userCountry = []() -> CountryModelPtr {
        // Null when there is no user manager or no signed-in user; userPublicKey below falls back
        // to an empty string in the same two cases.
        if (auto users = UserManager::sharedManager())
            if (auto user = users->user()) return user->country();
        return nullptr;
    };
    services.userPublicKey = []() -> QString {
        if (auto users = UserManager::sharedManager())
            if (auto user = users->user()) return user->publicKey();
        return QString();
    };
    services.cacheImage = [](const QImage& image, const GoogleContact& entry) {
        // The cache key is derived from the contact entry; with no coordinator the image is
        // dropped.
        if (auto cache = ContactImageCacheCoordinator::sharedCoordinator())
            cache->cacheImage(image, ContactImageCacheKey::keyFromGoogleContact(entry));
    };
    services.googleContactsFeed = []() -> GoogleContactsFeedPtr {
        // The feed is stored as a variant; QVariant::value yields a null pointer when the variant
        // holds no GoogleContactsFeedPtr.
        if (auto contacts = ContactsManager::sharedManager())
            return contacts->googleContactsFeed().value<GoogleContactsFeedPtr>();
        return nullptr;
    };
    return services;
}

AddContactServices& AddContactServices::shared()
{
    static AddContactServices services = standard();
    return services;
}

void AddContactServices::reset()
{
    // Replaces every entry, including any that a test put in place.
    shared() = standard();
}
