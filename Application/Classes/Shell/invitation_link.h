#pragma once

#include "Models/contact_model.h"

#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The query of an invitation link "tavlo:invite?u=...&k=..." (or "tavlo://invite?..."),
// prefix matched without regard to case: keys decoded and lower-cased, values decoded as
// they stand. Pairs that are not exactly key=value, or whose escapes are not UTF-8, are
// skipped; a later pair replaces an earlier one. Nullopt when the text is no invitation link.
std::optional<QMap<QString, QString>> invitationLinkQuery(const QString& link);

// What a link offers once checked: the person's nickname and public key (64 lower-case
// hexadecimal digits).
struct InvitationLinkOffer {
    QString nickname;
    QString publicKey;

    bool operator==(const InvitationLinkOffer&) const = default;
};

// Checks the certificate given as hexadecimal text; true when the registration server
// signed it, with the certificate's public key in keyOut.
using InvitationCertificateVerifier = std::function<bool(const QString& certificate, QString& keyOut)>;

// The offer of a decoded query, or nullopt when it must be dropped: no "u", neither "c" nor
// "k", a certificate that fails, a key that is not 64 hexadecimal digits, or a nickname that
// could read as another name (PeerTextFormatter::isAcceptableName); only that last sets
// *nameRefused. A valid "c" decides the key.
std::optional<InvitationLinkOffer> invitationLinkOffer(const QMap<QString, QString>& query,
                                                       const InvitationCertificateVerifier& verifier,
                                                       bool* nameRefused = nullptr);

class InviteManager;

// The receiver of the contact a link makes: the invitation manager's summons request,
// which adds it as a pending contact and announces it.
class IInvitationLinkSummons {
public:
    virtual ~IInvitationLinkSummons() = default;
    virtual void receiveSummonsRequest(const QList<ContactModelPtr>& contacts, bool onboarding) = 0;
};

// The summons request of an InviteManager (null: the shared one, looked up at each call).
class InviteManagerLinkSummons final : public IInvitationLinkSummons {
public:
    explicit InviteManagerLinkSummons(std::shared_ptr<InviteManager> manager = nullptr);
    void receiveSummonsRequest(const QList<ContactModelPtr>& contacts, bool onboarding) override;

private:
    std::shared_ptr<InviteManager> manager_;
};

// The application's one waiting invitation link and its handling on the main thread: a link
// is stored whenever it comes and handled once the main window exists or the main flow of the
// start-up asks for it. A new link replaces one not yet handled.
class InvitationLinkHandler {
public:
    struct Roles {
        // Whether the main window exists (the first-run sequence is over).
        std::function<bool()> hasMainWindow;
        // Loads the contact list, then calls its argument; the default asks the shared
        // ContactsManager.
        std::function<void(std::function<void()>)> fetchAllContacts;
        // The default is the shared InviteManager.
        std::shared_ptr<IInvitationLinkSummons> summons;
        // The core's certificate check; the default is the core interface's.
        InvitationCertificateVerifier verifier;
        // The local user's public key; the default asks the shared UserManager.
        std::function<QString()> userPublicKey;
    };

    explicit InvitationLinkHandler(Roles roles);

    // The core interface's certificate check.
    static bool verifyWithCore(const QString& certificate, QString& keyOut);

    // A link from the command line or from a second launch: stored, and handled at once
    // when the main window exists.
    void handleGetURLEvent(const QString& link);
    // Handles the stored link: one that is no invitation link stays stored; any other is
    // consumed, and a valid one becomes a contact with a pending invitation, unless it offers
    // the user's own key or a name that could read as another, each refused with an alert.
    void handleLaunchUriWhenStarted();

    QString tavloLaunchUri() const { return tavloLaunchUri_; }
    void setTavloLaunchUri(const QString& link) { tavloLaunchUri_ = link; }

private:
    Roles roles_;
    QString tavloLaunchUri_;
};
