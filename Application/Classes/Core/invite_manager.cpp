/*
 * Sends invitations by public key and turns the invitations and summoners the communicator reports
 * into stored contacts. It also posts summons requests over HTTPS to the registration server. A
 * manager is built from Roles, and make fills any role left empty with the shared singletons. An
 * invitation that finds no server is kept in user defaults and sent again at the start of each
 * later poll. Polled invitations are matched against the stored contacts by key, then by identity,
 * before contacts are added, replaced or left alone. Outcomes are announced as NotificationCenter
 * posts whose object is the manager's own pointer. Asynchronous handlers hold the manager through
 * weak or shared pointers.
 */
#include "Core/invite_manager.h"

#include "Foundation/app_log.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
#include "Foundation/shared_instance.h"
#include "Foundation/user_defaults.h"
#include "Core/communicator_service.h"
#include "Core/communicator_wrapper.h"
#include "Core/contacts_coordinator.h"
#include "Core/analytics_provider.h"
#include "Core/Formatters/peer_text_formatter.h"
#include "Core/identity_formatter.h"
#include "Core/messages_coordinator.h"
#include "Core/notification_manager.h"
#include "Core/phone_number_formatter.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "core/foundation/core_config.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSysInfo>

#include <algorithm>
#include <stdexcept>
#include <utility>

#ifndef TAVLO_SHORT_VERSION
// Used as the build's version when neither the build nor the application sets one.
#define TAVLO_SHORT_VERSION "0"
#endif
#ifndef TAVLO_BUILD_NUMBER
// Joined to the short version in the summon's "build" parameter, e.g. "1.2-0" when no build number
// is defined.
#define TAVLO_BUILD_NUMBER "0"
#endif

namespace {

// The user whose public key is sent as "key" in a summons.
constexpr const char kDefaultUser[] = "default_user";
// Passed to setTransferTimeout, so a summon aborts after 30 seconds with no data moving.
constexpr int kSummonTimeoutMs = 30000;

// The communicator service in force at the time of each call.
class SharedCommunicator final : public IInviteCommunicatorService {
public:
    void inviteForUser(const QString& user, const QString& userIdentity, const QString& inviteePublicKey,
                       const QString& inviteeIdentity, const QString& customMessage,
                       CommunicatorServiceHandlerWithError handler) override
    {
        CommunicatorService::sharedService()->inviteForUser(user, userIdentity, inviteePublicKey, inviteeIdentity,
                                                            customMessage, std::move(handler));
    }
    void startPollingForInvitationsForUser(const QString& user,
                                           std::function<void(const InvitationModels&)> handler) override
    {
        CommunicatorService::sharedService()->startPollingForInvitationsForUser(user, std::move(handler));
    }
    void stopPollingForInvitationsForUser() override
    {
        CommunicatorService::sharedService()->stopPollingForInvitationsForUser();
    }
    void publicKeyForUser(const QString& user, CommunicatorServiceHandlerWithPublicKey handler) override
    {
        CommunicatorService::sharedService()->publicKeyForUser(user, std::move(handler));
    }
};

// Stand-ins until the desktop notices and the usage counters exist.
class NoNotices final : public IInviteNotices {
public:
    void postInviteReceivedNotificationWithContactDisplayName(const QString&, const QString&) override {}
};

class NoAnalytics final : public IInviteAnalytics {
public:
    void trackInvitedContact() override {}
    void trackSummonsByMail(std::uint64_t, bool) override {}
    void trackSummonsByPhone(std::uint64_t, bool) override {}
    void setUserType(std::int32_t) override {}
};

// Until the message store exists, every conversation counts as unknown, so an old contact
// is never replaced on a guess.
class NoConversations final : public IInviteConversations {
public:
    // Each call reports an error on the main thread and no messages. processWithContactList treats
    // that as "has a conversation" and keeps both contacts.
    void fetchMessagesForConversationKey(
        const QString&, std::int64_t, std::int64_t,
        std::function<void(const QList<MessageModelPtr>&, const OptionalError&)> handler) override
    {
        runOnMain([handler] { handler({}, Error{QString::fromLatin1(InviteManagerErrorDomain), 0, {}}); });
    }
};

// Each empty role is filled with the shared object or a do-nothing one. Roles a caller set are
// left as they are, so tests can inject any subset.
InviteManager::Roles completed(InviteManager::Roles roles)
{
    if (!roles.communicator) roles.communicator = std::make_shared<SharedCommunicator>();
    if (!roles.contacts) roles.contacts = ContactsManager::sharedManager();
    if (!roles.coordinator) roles.coordinator = ContactsCoordinator::sharedCoordinator();
    if (!roles.user) roles.user = UserManager::sharedManager();
    if (!roles.notices) roles.notices = std::make_shared<NoNotices>();
    if (!roles.analytics) roles.analytics = std::make_shared<NoAnalytics>();
    if (!roles.conversations) roles.conversations = std::make_shared<NoConversations>();
    if (!roles.hasMainWindow) roles.hasMainWindow = [] { return CommunicatorWrapper::applicationHasMainWindow(); };
    return roles;
}

// The shared manager's neighbours, each looked up when it is needed: the notification
// manager reaches the presence manager, which reaches the contacts, so building them
// eagerly would go round in a circle.
class SharedNotices final : public IInviteNotices {
public:
    void postInviteReceivedNotificationWithContactDisplayName(const QString& displayName,
                                                              const QString& publicKey) override
    {
        NotificationManager::sharedManager()->postInviteReceivedNotificationWithContactDisplayName(displayName, publicKey);
    }
};

class SharedAnalytics final : public IInviteAnalytics {
public:
    void trackInvitedContact() override { AnalyticsProvider::sharedProvider()->trackInvitedContact(); }
    void trackSummonsByMail(std::uint64_t count, bool onboarding) override
    {
        AnalyticsProvider::sharedProvider()->trackSummonsByMail(count, onboarding);
    }
    void trackSummonsByPhone(std::uint64_t count, bool onboarding) override
    {
        AnalyticsProvider::sharedProvider()->trackSummonsByPhone(count, onboarding);
    }
    void setUserType(std::int32_t userType) override { AnalyticsProvider::sharedProvider()->setUserType(userType); }
};

class SharedConversations final : public IInviteConversations {
public:
    void fetchMessagesForConversationKey(
        const QString& conversationKey, std::int64_t limit, std::int64_t offset,
        std::function<void(const QList<MessageModelPtr>&, const OptionalError&)> handler) override
    {
        // Negative limits and offsets are clamped to 0 before the unsigned cast, so -1 becomes 0
        // rather than a huge count.
        MessagesCoordinator::sharedCoordinator()->fetchMessagesForConversationKey(
            conversationKey, static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0)),
            static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0)),
            [handler](const QList<MessageModelPtr>& messages, const OptionalError& error) { handler(messages, error); });
    }
};

// Built on first use, with real notices, analytics and conversations. Roles left unset are
// completed from the shared singletons by make.
SharedInstance<InviteManager>& sharedSlot()
{
    static SharedInstance<InviteManager> slot([] {
        InviteManager::Roles roles;
        roles.notices = std::make_shared<SharedNotices>();
        roles.analytics = std::make_shared<SharedAnalytics>();
        roles.conversations = std::make_shared<SharedConversations>();
        // The summons receiver looks up sharedManager on each call, so after replaceSharedManager
        // the new manager receives the summoners.
        auto manager = InviteManager::make(std::move(roles));
        // Whichever manager is shared when the summoners come gets them.
        CommunicatorWrapper::setSummonsReceiver([](const InvitationModels& summoners, bool onboarding) {
            InviteManager::sharedManager()->receiveSummoners(summoners, onboarding);
        });
        return manager;
    });
    return slot;
}

// The manager's address as an opaque void*. Observers use it to tell which manager posted, and it
// stays valid only while that manager lives.
QVariant objectOf(const InviteManager* manager)
{
    return QVariant::fromValue(static_cast<void*>(const_cast<InviteManager*>(manager)));
}

void post(const char* name, const QVariant& object, const UserInfo& userInfo)
{
    NotificationCenter::defaultCenter().post(QString::fromLatin1(name), object, userInfo);
}

bool isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

// The reason is stored under NSLocalizedFailureReason, which sendSummon logs. The HTTP status is
// added only when it is nonzero.
Error summonError(std::int64_t code, const QString& reason, int status = 0)
{
    QVariantMap info{{QStringLiteral("NSLocalizedFailureReason"), reason}};
    if (status) info.insert(QString::fromLatin1(InviteManagerHTTPStatusKey), status);
    return Error{QString::fromLatin1(InviteManagerErrorDomain), code, info};
}

}  // namespace

// ---- Configuration ------------------------------------------------------------------------

SummonServerConfiguration SummonServerConfiguration::standard()
{
    // The registration URL and CA certificates come from the core configuration. A PEM with no
    // certificates that parse gives an empty list, and the system's authorities are then used.
    const core_config core = current_core_config();
    SummonServerConfiguration server;
    server.baseUrl = QUrl(QString::fromStdString(core.registration_url));
    server.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(core.ca_certificates_pem), QSsl::Pem);
    server.executableName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // Falls back to "tavlo" when the executable's path yields no file name. The name becomes the
    // first part of the User-Agent.
    if (server.executableName.isEmpty()) server.executableName = QStringLiteral("tavlo");
    server.shortVersion = QCoreApplication::applicationVersion();
    if (server.shortVersion.isEmpty()) server.shortVersion = QStringLiteral(TAVLO_SHORT_VERSION);
    server.buildNumber = QStringLiteral(TAVLO_BUILD_NUMBER);
    return server;
}

// ---- Life ---------------------------------------------------------------------------------

std::shared_ptr<InviteManager> InviteManager::sharedManager() { return sharedSlot().get(); }

void InviteManager::replaceSharedManager(std::shared_ptr<InviteManager> manager)
{
    sharedSlot().replace(std::move(manager));
}

std::shared_ptr<InviteManager> InviteManager::make(Roles roles)
{
    // The constructor is private to this path, so every manager has all its roles filled before
    // use.
    return std::shared_ptr<InviteManager>(new InviteManager(completed(std::move(roles))));
}

InviteManager::InviteManager(Roles roles)
    : roles_(std::move(roles)), phoneCharacters_(QStringLiteral("+1234567890"))
{
}

InviteManager::~InviteManager()
{
    // Never deleted here: the last reference to the manager can be a reply's handler, let go
    // while that reply is being deleted, and the access manager would delete it a second time.
    if (network_) network_->deleteLater();
}

QString InviteManager::userName() const
{
    auto user = roles_.user->user();
    return user ? user->stringValue() : QString();
}

// Returns the first verified identity in the user's list order. There is none when no user is
// signed in or no identity is verified.
std::optional<QString> InviteManager::getMyIdentity() const
{
    auto user = roles_.user->user();
    if (!user) return std::nullopt;
    for (const IdentityModelPtr& identity : user->identities())
        if (identity && identity->isVerified()) return identity->stringValue();
    return std::nullopt;
}

QVariant InviteManager::notificationObject() const { return objectOf(this); }

// ---- Sending and polling ------------------------------------------------------------------

void InviteManager::inviteInviteeWithPublicKey(const QString& publicKey, InviteManagerHandlerWithError handler)
{
    inviteInviteeWithPublicKey(publicKey, std::nullopt, std::nullopt, std::move(handler));
}

void InviteManager::inviteInviteeWithPublicKey(const QString& publicKey, const std::optional<QString>& inviteeIdentity,
                                               const std::optional<QString>& myIdentity,
                                               InviteManagerHandlerWithError handler)
{
    // Completions report the outcome through this handler.
    TAVLO_REQUIRE_COMPLETION_HANDLER(InviteManagerHandlerWithError, handler);
    roles_.analytics->trackInvitedContact();
    std::weak_ptr<InviteManager> weak = weak_from_this();
    sendInvitation(publicKey, inviteeIdentity, myIdentity,
                   [weak, publicKey, inviteeIdentity, myIdentity, handler = std::move(handler)](const OptionalError& error) {
                       auto self = weak.lock();
                       // An unreachable server is reported to the caller as success, and the
                       // invitation is kept for resending. Any other error reaches the handler
                       // unchanged, and a kept entry for the key stays. When the manager is gone,
                       // nothing is kept or forgotten.
                       if (self && error && isUnreachableServerError(*error)) {
                           appLog(QStringLiteral("No registration server answered; the invitation is kept for later"));
                           self->keepInvitation(publicKey, inviteeIdentity, myIdentity);
                           handler(std::nullopt);
                           return;
                       }
                       // A successful send clears any kept copy, so a later poll does not send it
                       // again.
                       if (self && !error) self->forgetKeptInvitation(publicKey);
                       handler(error);
                   });
}

void InviteManager::sendInvitation(const QString& publicKey, const std::optional<QString>& inviteeIdentity,
                                   const std::optional<QString>& myIdentity, CommunicatorServiceHandlerWithError handler)
{
    // An explicit own identity wins; otherwise the first verified one is used. Absent identities
    // and the nickname go out as empty strings, and the nickname is the invitation's custom
    // message.
    const std::optional<QString> ownIdentity = myIdentity ? myIdentity : getMyIdentity();
    auto user = roles_.user->user();
    const QString nickname = user ? user->nickname() : QString();
    roles_.communicator->inviteForUser(userName(), ownIdentity.value_or(QString()), publicKey,
                                       inviteeIdentity.value_or(QString()), nickname, std::move(handler));
}

namespace {

// A missing value or one that is not a JSON array reads as an empty list.
QJsonArray keptInvitations()
{
    const std::optional<QJsonValue> stored =
        UserDefaults::standardUserDefaults()->archivedObjectForKey(QString::fromLatin1(InviteManagerKeptInvitationsKey));
    return stored && stored->isArray() ? stored->toArray() : QJsonArray();
}

void storeKeptInvitations(const QJsonArray& kept)
{
    auto defaults = UserDefaults::standardUserDefaults();
    const QString key = QString::fromLatin1(InviteManagerKeptInvitationsKey);
    // An empty list removes the key instead of storing []. Each write is synchronized at once, so
    // a kept invitation survives a crash.
    if (kept.isEmpty())
        defaults->removeObjectForKey(key);
    else
        defaults->setArchivedObject(kept, key);
    defaults->synchronize();
}

// Keys compare case-insensitively, so "ABC" and "abc" are one entry, and the first match is
// returned.
qsizetype indexOfKept(const QJsonArray& kept, const QString& publicKey)
{
    for (qsizetype i = 0; i < kept.size(); ++i)
        if (kept.at(i).toObject().value(QStringLiteral("publicKey")).toString().compare(publicKey, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

// A missing field or a non-string one gives nullopt, so a kept entry without "identity" or "from"
// resends with defaults.
std::optional<QString> optionalText(const QJsonObject& entry, const char* name)
{
    const QJsonValue value = entry.value(QLatin1String(name));
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

}  // namespace

bool InviteManager::isUnreachableServerError(const Error& error)
{
    // A missing flag reads as false, so only errors the communicator marked unreachable are kept
    // for later.
    return error.userInfo.value(QString::fromLatin1(CommunicatorServiceServerUnreachableKey)).toBool();
}

bool InviteManager::keepsInvitationForPublicKey(const QString& publicKey) const
{
    return indexOfKept(keptInvitations(), publicKey) >= 0;
}

// At most one entry per key is kept: a second keep for the same key replaces the first. "from"
// records only the explicit identity, so a resend without one looks up the current verified
// identity again.
void InviteManager::keepInvitation(const QString& publicKey, const std::optional<QString>& inviteeIdentity,
                                   const std::optional<QString>& myIdentity)
{
    QJsonArray kept = keptInvitations();
    QJsonObject entry{{QStringLiteral("publicKey"), publicKey}};
    if (inviteeIdentity) entry.insert(QStringLiteral("identity"), *inviteeIdentity);
    if (myIdentity) entry.insert(QStringLiteral("from"), *myIdentity);
    const qsizetype at = indexOfKept(kept, publicKey);
    if (at >= 0)
        kept.replace(at, entry);
    else
        kept.append(entry);
    storeKeptInvitations(kept);
}

void InviteManager::forgetKeptInvitation(const QString& publicKey)
{
    QJsonArray kept = keptInvitations();
    const qsizetype at = indexOfKept(kept, publicKey);
    // An unknown key leaves the store untouched and skips the write.
    if (at < 0) return;
    kept.removeAt(at);
    storeKeptInvitations(kept);
}

// Runs at every poll. resending_ holds the keys already in flight, so a slow send is not started
// again by the next poll. Entries without a key are skipped and stay stored.
void InviteManager::resendKeptInvitations()
{
    std::weak_ptr<InviteManager> weak = weak_from_this();
    const QJsonArray kept = keptInvitations();
    for (qsizetype i = 0; i < kept.size(); ++i) {
        const QJsonObject entry = kept.at(i).toObject();
        const QString publicKey = entry.value(QStringLiteral("publicKey")).toString();
        if (publicKey.isEmpty() || resending_.contains(publicKey)) continue;
        resending_.append(publicKey);
        sendInvitation(publicKey, optionalText(entry, "identity"), optionalText(entry, "from"),
                       [weak, publicKey](const OptionalError& error) {
                           auto self = weak.lock();
                           if (!self) return;
                           self->resending_.removeAll(publicKey);
                           // Still unreachable: the entry stays for the next poll.
                           if (error && isUnreachableServerError(*error)) return;
                           // Sent, or refused by a server that answered: either way it is done.
                           if (error)
                               appLog(QStringLiteral("A kept invitation was refused (%1)").arg(error->code));
                           else
                               appLog(QStringLiteral("A kept invitation was sent"));
                           self->forgetKeptInvitation(publicKey);
                       });
    }
}

// Each poll result first triggers a resend of kept invitations, then processes the polled ones. A
// manager that has been replaced and freed no longer acts on polls.
void InviteManager::startPollingForInvitationsForUser()
{
    std::weak_ptr<InviteManager> weak = weak_from_this();
    roles_.communicator->startPollingForInvitationsForUser(userName(), [weak](const InvitationModels& invitations) {
        if (auto self = weak.lock()) {
            self->resendKeptInvitations();
            self->processInvitations(invitations);
        }
    });
}

void InviteManager::stopPollingForInvitationsForUser() { roles_.communicator->stopPollingForInvitationsForUser(); }

QString InviteManager::invitationDisplayName(const InvitationModel& invitation)
{
    const QString information =
        invitation.identity.isEmpty() ? QString() : IdentityFormatter::identityFromIdentity(invitation.identity);
    if (invitation.customMessage.isEmpty()) return information;
    if (information.isEmpty()) return invitation.customMessage;
    return QStringLiteral("%1 (%2)").arg(invitation.customMessage, information);
}

// Works on a copy. A name that fails the check is cleared, and the other fields stay.
InvitationModels InviteManager::withAcceptableNames(InvitationModels invitations)
{
    for (InvitationModel& invitation : invitations) {
        if (invitation.customMessage.isEmpty() || PeerTextFormatter::isAcceptableName(invitation.customMessage)) continue;
        // Shown by its identity or key instead, as a contact added by key is.
        appLog(QStringLiteral("The name of an invitation was not taken: it could show as another name"));
        invitation.customMessage = QString();
    }
    return invitations;
}

void InviteManager::processInvitations(const InvitationModels& polled)
{
    // An empty poll does not even fetch the contacts.
    if (polled.isEmpty()) return;
    const InvitationModels invitations = withAcceptableNames(polled);
    std::weak_ptr<InviteManager> weak = weak_from_this();
    // Read against the stored list, loaded first when it is not yet.
    roles_.contacts->fetchAllContacts([weak, invitations](const QList<ContactModelPtr>& stored, const OptionalError&) {
        if (auto self = weak.lock()) self->processWithContactList(invitations, stored);
    });
}

void InviteManager::processWithContactList(const InvitationModels& invitations, const QList<ContactModelPtr>& stored)
{
    // Completions capture self, so the manager lives until the last of them has run.
    auto self = shared_from_this();
    const QVariant object = objectOf(this);
    // Shared by this poll's completions, which run later in no fixed order.
    auto newContacts = std::make_shared<QList<ContactModelPtr>>();

    QHash<QString, ContactModelPtr> byKey;
    QHash<QString, ContactModelPtr> placeholders;
    QHash<QString, QList<ContactModelPtr>> byIdentity;  // in list order
    // Keyed contacts are indexed by key and by identity. Keyless contacts with an identity are the
    // placeholders of summoned people, and a later placeholder with the same identity replaces an
    // earlier one.
    for (const ContactModelPtr& contact : stored) {
        const auto key = contact->publicKey();
        const auto identity = contact->identity();
        if (key) {
            byKey.insert(*key, contact);
            if (identity && !identity->isEmpty()) byIdentity[*identity].append(contact);
        } else if (identity && !identity->isEmpty()) {
            placeholders.insert(*identity, contact);
        }
    }
    // The contact known under the identity by another key; the last one met wins.
    auto otherContactFor = [&byIdentity](const QString& identity, const QString& key) -> ContactModelPtr {
        const QList<ContactModelPtr> holders = byIdentity.value(identity);
        for (auto it = holders.crbegin(); it != holders.crend(); ++it)
            if ((*it)->publicKey() != key) return *it;
        return nullptr;
    };

    QMap<QString, InvitationModel> candidates;
    for (const InvitationModel& invitation : invitations) {
        // An invitation without a public key cannot become a contact.
        if (invitation.publicKey.isEmpty()) continue;
        if (const ContactModelPtr present = byKey.value(invitation.publicKey)) {
            // Accepted already: nothing to do. Still pending: the same invitation again,
            // whose details replace those stored.
            if (present->hasPendingInvitation()) {
                ContactModel::modelForInvitation(invitation);
                roles_.contacts->updateContact(present, {});
            }
            continue;
        }
        // Only a verified invitation with an identity can claim a placeholder or displace another
        // contact. Any other invitation is added as a new pending contact.
        const bool verified = invitation.isVerified && !invitation.identity.isEmpty();
        if (verified) {
            if (const ContactModelPtr placeholder = placeholders.value(invitation.identity)) {
                // A summoned person answered: the inviter comes in accepted.
                placeholders.remove(invitation.identity);
                roles_.contacts->removeContact(
                    placeholder, [self, object, invitation](const std::optional<QString>&, const OptionalError&) {
                        ContactModelPtr inviter = ContactModel::modelForInvitation(invitation);
                        inviter->setHasPendingInvitation(false);
                        // The inviter is added only after the placeholder's removal completes,
                        // whatever that removal reported.
                        self->roles_.contacts->addContacts(
                            {inviter},
                            [object, inviter](const QList<ContactModelPtr>& added, const OptionalError&) {
                                if (added.isEmpty()) return;
                                post(kDidAutoAddContact, object,
                                     {{QString::fromLatin1(InviteManagerAutoAddedContactKey), QVariant::fromValue(inviter)}});
                            },
                            false, false);
                    });
                continue;
            }
            // The identity already belongs to a contact with another key. The decision waits until
            // that contact's messages are fetched, and the first such invitation per identity
            // wins.
            if (otherContactFor(invitation.identity, invitation.publicKey)) {
                if (!candidates.contains(invitation.identity)) candidates.insert(invitation.identity, invitation);
                continue;
            }
        }
        ContactModelPtr contact = ContactModel::modelForInvitation(invitation);
        // A null model is skipped, as is one already in this poll's new contacts.
        if (!contact || newContacts->contains(contact)) continue;
        roles_.analytics->setUserType(2);
        newContacts->append(contact);
        roles_.notices->postInviteReceivedNotificationWithContactDisplayName(invitationDisplayName(invitation),
                                                                             invitation.publicKey);
    }

    // candidates is a QMap, so the message fetches start in identity order.
    for (auto it = candidates.cbegin(); it != candidates.cend(); ++it) {
        const InvitationModel invitation = it.value();
        // byIdentity has not changed since the first pass, so this finds the same contact that
        // made the invitation a candidate and is not null.
        const ContactModelPtr oldContact = otherContactFor(invitation.identity, invitation.publicKey);
        // A limit of 1 is enough: one message shows whether the old contact has a conversation.
        roles_.conversations->fetchMessagesForConversationKey(
            oldContact->publicKey().value_or(QString()), 1, 0,
            [self, object, invitation, oldContact, newContacts](const QList<MessageModelPtr>& messages,
                                                               const OptionalError& error) {
                ContactModelPtr inviter = ContactModel::modelForInvitation(invitation);
                if (error || !messages.isEmpty()) {
                    // The old contact has a conversation (or it cannot be told): both stay.
                    newContacts->append(inviter);
                    self->roles_.contacts->addContact(
                        inviter,
                        [object, invitation, inviter](const ContactModelPtr& added, const OptionalError&) {
                            if (!added) return;
                            post(kDidReceiveInvitations, object,
                                 {{QString::fromLatin1(InviteManagerNotificationInvitationsKey),
                                   QVariant::fromValue(InvitationModels{invitation})},
                                  {QString::fromLatin1(InviteManagerNotificationPendingContactsKey),
                                   QVariant::fromValue(QList<ContactModelPtr>{inviter})}});
                        },
                        false);
                    return;
                }
                // No conversation: the old contact is replaced by the inviter, who comes in
                // accepted and is announced as auto-added.
                inviter->setHasPendingInvitation(false);
                self->roles_.contacts->replaceContact(oldContact, inviter, [object, inviter](const OptionalError&) {
                    post(kDidAutoAddContact, object,
                         {{QString::fromLatin1(InviteManagerAutoAddedContactKey), QVariant::fromValue(inviter)}});
                });
            });
    }

    // The final batch holds the new pending contacts found in the first pass. It is announced with
    // every invitation of the poll, after the name filter, and only when the store added at least
    // one contact.
    if (newContacts->isEmpty()) return;
    roles_.contacts->addContacts(
        *newContacts,
        [object, invitations, newContacts](const QList<ContactModelPtr>& added, const OptionalError&) {
            if (added.isEmpty()) return;
            post(kDidReceiveInvitations, object,
                 {{QString::fromLatin1(InviteManagerNotificationInvitationsKey), QVariant::fromValue(invitations)},
                  {QString::fromLatin1(InviteManagerNotificationPendingContactsKey), QVariant::fromValue(*newContacts)}});
        },
        false, false);
}

// The completion handler is not called. The invitations key carries the contacts handed over, and
// the pending key carries the ones the store added. Nothing is posted when none were added.
void InviteManager::receiveSummonsRequest(const QList<ContactModelPtr>& contacts, bool onboarding,
                                          InviteManagerHandlerWithError)
{
    const QVariant object = objectOf(this);
    // The invitations are those of the contacts handed over.
    roles_.contacts->addContacts(
        contacts,
        [object, contacts](const QList<ContactModelPtr>& added, const OptionalError&) {
            if (added.isEmpty()) return;
            post(kDidReceiveInvitations, object,
                 {{QString::fromLatin1(InviteManagerNotificationInvitationsKey), QVariant::fromValue(contacts)},
                  {QString::fromLatin1(InviteManagerNotificationPendingContactsKey), QVariant::fromValue(added)}});
        },
        false, onboarding);
}

void InviteManager::receiveSummoners(const InvitationModels& reported, bool onboarding)
{
    std::weak_ptr<InviteManager> weak = weak_from_this();
    // Names are filtered on the calling thread. Building the contacts and storing them runs on the
    // main thread, and summoners whose model is null are dropped.
    auto work = [weak, summoners = withAcceptableNames(reported), onboarding] {
        auto self = weak.lock();
        if (!self) return;
        QList<ContactModelPtr> contacts;
        for (const InvitationModel& summoner : summoners)
            if (ContactModelPtr contact = ContactModel::modelForInvitation(summoner)) contacts.append(contact);
        self->receiveSummonsRequest(contacts, onboarding, [](const OptionalError&) {});
    };
    if (isMainThread())
        work();
    else
        runOnMain(std::move(work));
}

// ---- Summons ------------------------------------------------------------------------------

QVariantMap InviteManager::parametersWithToParameterString(const QString& to)
{
    return QVariantMap{{QStringLiteral("to"), to}};
}

QString InviteManager::toParameterStringFromEmail(const QString& address)
{
    return IdentityFormatter::identityFromContactInformation(address, IdentityTypeEmail);
}

QString InviteManager::toParameterStringFromPhoneNumber(const QString& number, const CountryModelPtr& country) const
{
    QString kept;
    // Only "+" and digits survive, so "(555) 123-4567" becomes "5551234567" before the country's
    // localization.
    for (const QChar c : number)
        if (phoneCharacters_.contains(c)) kept.append(c);
    // No usable characters, or a number the country cannot localize, gives a null string.
    // summonIdentities then skips that identity.
    if (kept.isEmpty()) return QString();
    const QString international = PhoneNumberFormatter::localizePhoneNumber(kept, country);
    if (international.isEmpty()) return QString();
    return IdentityFormatter::identityFromContactInformation(international, IdentityTypePhoneNumber);
}

void InviteManager::summonIdentities(const QStringList& identities, const CountryModelPtr& country,
                                     InviteManagerSuccessCallback success, InviteManagerFailureCallback failure)
{
    std::uint64_t emailCount = 0;
    std::uint64_t phoneCount = 0;
    QStringList to;
    std::vector<PlaceholderMaker> makers;
    // Phone identities are normalized and may be dropped. Every other identity, unknown types
    // included, is counted as email and sent as it was given.
    for (const QString& identity : identities) {
        QString summoned = identity;
        if (IdentityFormatter::identityTypeFromIdentity(identity) == IdentityTypePhoneNumber) {
            summoned = toParameterStringFromPhoneNumber(IdentityFormatter::identityFromIdentity(identity), country);
            if (summoned.isNull()) continue;
            ++phoneCount;
        } else {
            ++emailCount;
        }
        to.append(summoned);
        // Each placeholder is made only when the server accepts the summons, from the normalized
        // identity.
        makers.push_back([summoned] { return ContactModel::modelForSummonedIdentity(summoned); });
    }
    // Counted here, before the request, which is why summonPlaceholders is told not to count again
    // on success.
    if (phoneCount > 0) roles_.analytics->trackSummonsByPhone(phoneCount, false);
    if (emailCount > 0) roles_.analytics->trackSummonsByMail(emailCount, false);
    summonPlaceholders(to.join(QLatin1Char(' ')), std::move(makers), emailCount, phoneCount, false, false,
                       std::move(success), std::move(failure));
}

void InviteManager::summonPlaceholders(const QString& to, std::vector<PlaceholderMaker> makers,
                                       std::uint64_t emailCount, std::uint64_t phoneCount, bool onboarding,
                                       bool trackOnSuccess, InviteManagerSuccessCallback success,
                                       InviteManagerFailureCallback failure)
{
    // The manager is kept alive until the request and the contact store's completion have run. On
    // failure no placeholder is made.
    auto self = shared_from_this();
    postToSummonAPIWithParameters(
        parametersWithToParameterString(to),
        [self, makers = std::move(makers), emailCount, phoneCount, onboarding, trackOnSuccess,
         success](const QVariant& result) {
            // Only now, with the server's yes, do the placeholders exist.
            QList<ContactModelPtr> placeholders;
            for (const PlaceholderMaker& make : makers)
                if (ContactModelPtr placeholder = make()) placeholders.append(placeholder);
            // The flags passed here differ from those in processWithContactList's additions.
            self->roles_.contacts->addContacts(
                placeholders,
                [self, placeholders, emailCount, phoneCount, onboarding, trackOnSuccess, success,
                 result](const QList<ContactModelPtr>&, const OptionalError&) {
                    // Posted whatever the store reported, with every placeholder that was made.
                    // The result handed to success is the empty QVariant from sendSummon.
                    post(kDidSummonContacts, objectOf(self.get()),
                         {{QString::fromLatin1(SummonedContactsKey), QVariant::fromValue(placeholders)}});
                    if (trackOnSuccess) {
                        self->roles_.analytics->trackSummonsByMail(emailCount, onboarding);
                        self->roles_.analytics->trackSummonsByPhone(phoneCount, onboarding);
                        self->roles_.analytics->setUserType(1);
                    }
                    if (success) success(result);
                },
                true, onboarding);
        },
        std::move(failure));
}

void InviteManager::postToSummonAPIWithParameters(const QVariantMap& parameters, InviteManagerSuccessCallback success,
                                                  InviteManagerFailureCallback failure)
{
    QVariantMap all = parameters;
    // A server set in the roles wins over the standard configuration.
    const SummonServerConfiguration server = roles_.server.value_or(SummonServerConfiguration::standard());
    all.insert(QStringLiteral("os"), QStringLiteral("mac"));
    // E.g. short version "1.2" and build "345" give "1.2-345".
    all.insert(QStringLiteral("build"), server.shortVersion + QLatin1Char('-') + server.buildNumber);
    auto self = shared_from_this();
    // The default user's key is looked up first. The other sender fields are read when it answers,
    // so they reflect the user at that moment.
    roles_.communicator->publicKeyForUser(
        QString::fromLatin1(kDefaultUser),
        [self, all, server, success = std::move(success), failure = std::move(failure)](const QString& key) mutable {
            // Optional sender fields are added only when present and non-empty, so the server
            // never gets an empty "key", "from_name" or "from_id".
            if (!key.isEmpty()) all.insert(QStringLiteral("key"), key);
            auto user = self->roles_.user->user();
            const QString nickname = user ? user->nickname() : QString();
            if (!nickname.isEmpty()) all.insert(QStringLiteral("from_name"), nickname);
            if (const auto identity = self->getMyIdentity()) all.insert(QStringLiteral("from_id"), *identity);
            self->sendSummon(server, all, std::move(success), std::move(failure));
        });
}

QByteArray InviteManager::summonBody(const QVariantMap& parameters)
{
    QStringList keys = parameters.keys();
    // Keys are ordered case-insensitively. The stable sort keeps the map's case-sensitive order
    // among keys equal but for case.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    QList<QByteArray> pairs;
    for (const QString& key : keys) {
        const QVariant value = parameters.value(key);
        // Invalid and null values are left out, key included.
        if (!value.isValid() || value.isNull()) continue;
        // Everything but letters, digits and "-._~" is encoded, ":/?&=;+!@#$()',*" among it.
        pairs.append(QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value.toString()));
    }
    return pairs.join('&');
}

// Qualities fall from 1 by 0.1 and stop below 0.45, so at most six languages are listed. E.g.
// ["en-US","de"] gives "en-US;q=1, de;q=0.9".
QByteArray InviteManager::acceptLanguage(const QStringList& languages)
{
    QStringList parts;
    double quality = 1.0;
    for (const QString& language : languages) {
        if (quality < 0.45) break;
        parts.append(QString::asprintf("%s;q=%0.1g", language.toUtf8().constData(), quality));
        quality -= 0.1;
    }
    return parts.join(QStringLiteral(", ")).toUtf8();
}

void InviteManager::sendSummon(const SummonServerConfiguration& server, const QVariantMap& parameters,
                               InviteManagerSuccessCallback success, InviteManagerFailureCallback failure)
{
    const QUrl url = server.baseUrl.resolved(QUrl(QStringLiteral("summon")));
    const bool https = url.scheme() == QLatin1String("https");
    const bool loopbackHttp = url.scheme() == QLatin1String("http") && isLoopbackHost(url.host());
    auto fail = [failure](const Error& error) {
        appLog(QStringLiteral("ERROR: summon failed: %1").arg(
            error.userInfo.value(QStringLiteral("NSLocalizedFailureReason")).toString()));
        if (failure) failure(error);
    };
    // An invalid URL, or plain http to a host that is not loopback, fails at once and sends
    // nothing.
    if (!url.isValid() || (!https && !loopbackHttp)) {
        fail(summonError(InviteManagerErrorRefusedRequest, QStringLiteral("the summon address is not https")));
        return;
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded; charset=utf-8"));
    request.setRawHeader(QByteArrayLiteral("User-Agent"),
                         QStringLiteral("%1/%2 (Mac OS X %3)")
                             .arg(server.executableName, server.shortVersion, QSysInfo::productVersion())
                             .toUtf8());
    request.setRawHeader(QByteArrayLiteral("Accept-Language"), acceptLanguage(QLocale().uiLanguages()));
    // Redirects are not followed, so a 3xx answer reaches the finished handler as a non-2xx status
    // and fails.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(kSummonTimeoutMs);
    // Peer verification is required. Configured authorities replace the default set, and the rest
    // of the default TLS configuration is kept.
    if (https) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Authorities set for the server replace the system's; without any, the system's hold.
        if (!server.caCertificates.isEmpty()) tls.setCaCertificates(server.caCertificates);
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        request.setSslConfiguration(tls);
    }

    // Made once on first use and parented to the application, so it outlives any one request.
    if (!network_) network_ = new QNetworkAccessManager(QCoreApplication::instance());
    // The body holds other people's numbers and addresses: it is never logged.
    QNetworkReply* reply = network_->post(request, summonBody(parameters));
    // The reply is its own context, so the handler cannot run after the reply is gone.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, success, fail] {
        // Deferred, so the reply can still be read below.
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 200 && status <= 299) {
            if (success) success(QVariant());
            return;
        }
        // A nonzero status outside 200 to 299 is an HTTP error carrying that status.
        if (status != 0) {
            fail(summonError(InviteManagerErrorHTTPStatus, QStringLiteral("status %1").arg(status), status));
            return;
        }
        // Status 0 means no HTTP answer arrived, such as a TLS failure or the timeout, so the
        // transport's error text is reported.
        fail(summonError(InviteManagerErrorTransport, reply->errorString()));
    });
}
