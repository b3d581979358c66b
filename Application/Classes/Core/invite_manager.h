#pragma once

#include "Foundation/completion_handlers.h"
#include "Foundation/error.h"
#include "Core/contacts_manager.h"
#include "Core/invitation_model.h"
#include "Models/contact_model.h"
#include "Models/country_model.h"
#include "Models/message_model.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class ContactsCoordinator;
class QNetworkAccessManager;
class UserManager;

// What the invitations ask of the communicator service. Handlers run on the main queue.
class IInviteCommunicatorService {
public:
    virtual ~IInviteCommunicatorService() = default;
    virtual void inviteForUser(const QString& user, const QString& userIdentity, const QString& inviteePublicKey,
                               const QString& inviteeIdentity, const QString& customMessage,
                               CommunicatorServiceHandlerWithError handler) = 0;
    virtual void startPollingForInvitationsForUser(const QString& user,
                                                   std::function<void(const InvitationModels&)> handler) = 0;
    virtual void stopPollingForInvitationsForUser() = 0;
    virtual void publicKeyForUser(const QString& user, CommunicatorServiceHandlerWithPublicKey handler) = 0;
};

// What the invitations ask of the desktop notices: somebody new invites the user.
class IInviteNotices {
public:
    virtual ~IInviteNotices() = default;
    virtual void postInviteReceivedNotificationWithContactDisplayName(const QString& displayName,
                                                                      const QString& publicKey) = 0;
};

// What the invitations ask of the usage counters.
class IInviteAnalytics {
public:
    virtual ~IInviteAnalytics() = default;
    virtual void trackInvitedContact() = 0;
    virtual void trackSummonsByMail(std::uint64_t count, bool onboarding) = 0;
    virtual void trackSummonsByPhone(std::uint64_t count, bool onboarding) = 0;
    virtual void setUserType(std::int32_t userType) = 0;
};

// What the invitations ask of the message store: whether a conversation holds anything.
class IInviteConversations {
public:
    virtual ~IInviteConversations() = default;
    virtual void fetchMessagesForConversationKey(
        const QString& conversationKey, std::int64_t limit, std::int64_t offset,
        std::function<void(const QList<MessageModelPtr>&, const OptionalError&)> handler) = 0;
};

// Where summons go and what the client says of itself.
struct SummonServerConfiguration {
    // The registration server's base address, ending in "/". Only https is used, except
    // http to a loopback host (tests).
    QUrl baseUrl;
    // The only certificate authorities the summon trusts: the registration server's.
    QList<QSslCertificate> caCertificates;
    QString executableName;
    QString shortVersion;
    QString buildNumber;

    // The core's registration server and its CA set; the application's name and version.
    static SummonServerConfiguration standard();
};

inline constexpr const char InviteManagerErrorDomain[] = "com.velmora.tavlo.InviteManagerErrorDomain";
// Codes of that domain: the request could not be made (an address that is not https, or
// no CA set), the transport failed, or the server answered outside 200 to 299 (the status
// is under "InviteManagerHTTPStatusKey").
enum InviteManagerErrorCode : std::int64_t {
    InviteManagerErrorRefusedRequest = 1,
    InviteManagerErrorTransport = 2,
    InviteManagerErrorHTTPStatus = 3,
};
inline constexpr const char InviteManagerHTTPStatusKey[] = "InviteManagerHTTPStatusKey";
// The user defaults key of the invitations kept until a server answers: a JSON list of
// {"publicKey", "identity", "from"}, the last two only when given.
inline constexpr const char InviteManagerKeptInvitationsKey[] = "com.velmora.tavlo.defaults.keptInvitations";

using InviteManagerSuccessCallback = std::function<void(const QVariant& result)>;
using InviteManagerFailureCallback = std::function<void(const Error& error)>;
using InviteManagerHandlerWithError = std::function<void(const OptionalError& error)>;

// The application's side of invitations and summons, on the main thread. It sends sealed
// invitations, polls for them and turns each poll into contacts, posts summons to the
// registration server and stores the summoned people as placeholder contacts, and adds the
// summoners the registration server reports when the user verifies an identity.
//
// A poll is read against the stored contact list: an invitation from a contact already
// accepted changes nothing; one re-sent by a pending inviter updates that contact in
// place; only verified invitations answer a placeholder or take an old contact's place.
class InviteManager : public std::enable_shared_from_this<InviteManager> {
public:
    // Empty roles take the shared services; the notices, analytics and conversations take
    // stand-ins until their subsystems exist; hasMainWindow defaults to the flag the shell
    // sets on CommunicatorWrapper; an unset server takes SummonServerConfiguration::standard.
    struct Roles {
        std::shared_ptr<IInviteCommunicatorService> communicator;
        std::shared_ptr<ContactsManager> contacts;
        std::shared_ptr<ContactsCoordinator> coordinator;
        std::shared_ptr<UserManager> user;
        std::shared_ptr<IInviteNotices> notices;
        std::shared_ptr<IInviteAnalytics> analytics;
        std::shared_ptr<IInviteConversations> conversations;
        std::function<bool()> hasMainWindow;
        std::optional<SummonServerConfiguration> server;
    };

    // The shared manager also receives the summoners of every verification (it installs
    // itself as CommunicatorWrapper's summons receiver): the shell makes it at launch.
    static std::shared_ptr<InviteManager> sharedManager();
    static void replaceSharedManager(std::shared_ptr<InviteManager> manager);

    static std::shared_ptr<InviteManager> make(Roles roles = {});
    ~InviteManager();
    InviteManager(const InviteManager&) = delete;
    InviteManager& operator=(const InviteManager&) = delete;

    // ---- Invitations ----------------------------------------------------------------

    void inviteInviteeWithPublicKey(const QString& publicKey, InviteManagerHandlerWithError handler);
    // A missing own identity takes getMyIdentity. The handler is required.
    void inviteInviteeWithPublicKey(const QString& publicKey, const std::optional<QString>& inviteeIdentity,
                                    const std::optional<QString>& myIdentity, InviteManagerHandlerWithError handler);
    // An invitation that no registration server could be given (none answered at all) is
    // kept and the handler told of success, so the contact is added all the same: between
    // two people who hold each other's keys nothing else needs the server. A refusal from a
    // server that answered reaches the handler as it is.
    bool keepsInvitationForPublicKey(const QString& publicKey) const;
    // An invitation's error that says no server answered at all.
    static bool isUnreachableServerError(const Error& error);
    // Sends the kept invitations again; each poll's completion does it, the first one at start.
    void resendKeptInvitations();
    void startPollingForInvitationsForUser();
    void stopPollingForInvitationsForUser();
    // One poll's invitations, as the polling completion hands them over. A name that
    // could read as another (PeerTextFormatter::isAcceptableName) is not taken.
    void processInvitations(const InvitationModels& invitations);
    // Adds the contacts (not summoned, with the flag) and posts "kDidReceiveInvitations"
    // when any was added. The handler is not called.
    void receiveSummonsRequest(const QList<ContactModelPtr>& contacts, bool onboarding,
                               InviteManagerHandlerWithError handler);
    // The summoners of a verification, on any thread: made into contacts and received on
    // the main thread; their names are taken as processInvitations takes them.
    void receiveSummoners(const InvitationModels& summoners, bool onboarding);

    // ---- Summons --------------------------------------------------------------------

    // Row: the invite list's row value, with a boolean `selection` and a pointer `contact`
    // to the Google entry (lists `emailAddresses` and `phoneNumbers` of fields with a
    // `value`). Placeholders are made only once the server has taken the summons.
    template <typename Row>
    void summonGoogleContactsInObjectValues(const QList<Row>& rows, const CountryModelPtr& country,
                                            InviteManagerSuccessCallback success,
                                            InviteManagerFailureCallback failure);
    // A phone number that has no international form is left out (not sent, no placeholder,
    // not counted).
    void summonIdentities(const QStringList& identities, const CountryModelPtr& country,
                          InviteManagerSuccessCallback success, InviteManagerFailureCallback failure);
    // Adds "os", "build", then asks for "key", "from_name" and "from_id", and posts.
    void postToSummonAPIWithParameters(const QVariantMap& parameters, InviteManagerSuccessCallback success,
                                       InviteManagerFailureCallback failure);

    static QVariantMap parametersWithToParameterString(const QString& to);
    template <typename Row>
    QStringList toParametersFromObjectValue(const Row& row, const CountryModelPtr& country,
                                            std::uint64_t* emailCount, std::uint64_t* phoneCount) const;
    static QString toParameterStringFromEmail(const QString& address);
    // Null when the number has no international form for the country.
    QString toParameterStringFromPhoneNumber(const QString& number, const CountryModelPtr& country) const;
    std::optional<QString> getMyIdentity() const;

    // The form-encoded body: "key=value" pairs joined by "&" in ascending order of the keys
    // regardless of case, percent-encoded with ":/?&=;+!@#$()',*" always encoded.
    static QByteArray summonBody(const QVariantMap& parameters);
    // "Accept-Language" from the preferred languages, in order.
    static QByteArray acceptLanguage(const QStringList& languages);
    // "kDidReceiveInvitations" and the like carry this as their object.
    QVariant notificationObject() const;

private:
    using PlaceholderMaker = std::function<ContactModelPtr()>;
    explicit InviteManager(Roles roles);

    QString userName() const;
    static QString invitationDisplayName(const InvitationModel& invitation);
    // The invitations with each name another person could misread (PeerTextFormatter)
    // taken out, so that the contact goes by its identity or key.
    static InvitationModels withAcceptableNames(InvitationModels invitations);
    // Adds the placeholders the makers give once the summons is taken.
    void summonPlaceholders(const QString& to, std::vector<PlaceholderMaker> makers, std::uint64_t emailCount,
                            std::uint64_t phoneCount, bool onboarding, bool trackOnSuccess,
                            InviteManagerSuccessCallback success, InviteManagerFailureCallback failure);
    void sendSummon(const SummonServerConfiguration& server, const QVariantMap& parameters,
                    InviteManagerSuccessCallback success, InviteManagerFailureCallback failure);
    void processWithContactList(const InvitationModels& invitations, const QList<ContactModelPtr>& stored);
    void sendInvitation(const QString& publicKey, const std::optional<QString>& inviteeIdentity,
                        const std::optional<QString>& myIdentity, CommunicatorServiceHandlerWithError handler);
    void keepInvitation(const QString& publicKey, const std::optional<QString>& inviteeIdentity,
                        const std::optional<QString>& myIdentity);
    void forgetKeptInvitation(const QString& publicKey);

    const Roles roles_;
    const QString phoneCharacters_;  // what toParameterStringFromPhoneNumber keeps
    // Main thread; made on first summon and owned by the application object, so it goes
    // while Qt still runs even when the manager outlives it.
    QPointer<QNetworkAccessManager> network_;
    // Kept invitations being sent again (main thread).
    QStringList resending_;
};

template <typename Row>
QStringList InviteManager::toParametersFromObjectValue(const Row& row, const CountryModelPtr& country,
                                                       std::uint64_t* emailCount, std::uint64_t* phoneCount) const
{
    QStringList identities;
    if (!row.selection || !row.contact) return identities;
    if (!row.contact->emailAddresses.empty()) {
        for (const auto& address : row.contact->emailAddresses) {
            identities.append(toParameterStringFromEmail(address.value));
            if (emailCount) ++*emailCount;
        }
        return identities;
    }
    for (const auto& number : row.contact->phoneNumbers) {
        const QString identity = toParameterStringFromPhoneNumber(number.value, country);
        if (identity.isNull()) continue;
        identities.append(identity);
        if (phoneCount) ++*phoneCount;
    }
    return identities;
}

template <typename Row>
void InviteManager::summonGoogleContactsInObjectValues(const QList<Row>& rows, const CountryModelPtr& country,
                                                       InviteManagerSuccessCallback success,
                                                       InviteManagerFailureCallback failure)
{
    if (rows.isEmpty()) {
        if (success) success(QVariant(QVariantMap()));
        return;
    }
    std::uint64_t emailCount = 0;
    std::uint64_t phoneCount = 0;
    std::vector<PlaceholderMaker> makers;
    QStringList rowTexts;
    for (const Row& row : rows) {
        const QStringList identities = toParametersFromObjectValue(row, country, &emailCount, &phoneCount);
        if (identities.isEmpty()) continue;
        for (const QString& identity : identities) {
            makers.push_back([identity, entry = row.contact] {
                return ContactModel::modelForSummonedIdentity(identity, *entry);
            });
        }
        rowTexts.append(identities.join(QLatin1Char(' ')));
    }
    const bool onboarding = roles_.hasMainWindow ? !roles_.hasMainWindow() : true;
    summonPlaceholders(rowTexts.join(QLatin1Char(' ')), std::move(makers), emailCount, phoneCount, onboarding, true,
                       std::move(success), std::move(failure));
}
