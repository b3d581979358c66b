/*
 * Reads invitation links and turns a valid one into a pending contact. invitationLinkQuery matches
 * the scheme and splits the query into decoded pairs. invitationLinkOffer checks those pairs and
 * yields a nickname and a lower-case key. InvitationLinkHandler keeps the one waiting link and
 * runs both steps on it once the main window exists or the start-up asks. It refuses the user's
 * own key and hands the contact to the summons receiver, loading the contacts first when there is
 * no main window yet.
 */
#include "Shell/invitation_link.h"

#include "Core/Formatters/peer_text_formatter.h"
#include "Core/alert_manager.h"
#include "Core/contacts_manager.h"
#include "Core/invite_manager.h"
#include "Core/invitation_model.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "core/api/libcommunicator.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict percent decoding: every "%" takes two hexadecimal digits, "+" stays "+", and the
// bytes must be UTF-8.
std::optional<QString> percentDecoded(const QString& text)
{
    // Decoding works on the UTF-8 bytes, so one escape can stand for one byte of a multi-byte
    // character: "%C3%A9" gives two bytes that become one character only at the end.
    const QByteArray raw = text.toUtf8();
    QByteArray bytes;
    bytes.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            bytes.append(raw[i]);
            continue;
        }
        // A "%" needs two bytes after it. In "ab%4" the "%" is at 2, and 2 + 2 equals the size 4,
        // so the text is refused rather than read past its end.
        if (i + 2 >= raw.size()) return std::nullopt;
        const int high = hexValue(raw[i + 1]);
        const int low = hexValue(raw[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.append(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // The joined bytes are decoded in one stateless pass. An invalid sequence, such as a lone
    // "%FF", sets the error flag and the whole text is refused.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return decoded;
}

bool isPublicKey(const QString& key)
{
    if (key.size() != 64) return false;
    for (QChar c : key)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    return true;
}

}  // namespace

std::optional<QMap<QString, QString>> invitationLinkQuery(const QString& link)
{
    static const QRegularExpression pattern(QStringLiteral("^tavlo:(invite|//invite)\\?(.*)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(link);
    if (!match.hasMatch()) return std::nullopt;

    QMap<QString, QString> query;
    // A part that does not split into exactly two pieces is skipped, as is a pair with a bad
    // escape. That covers an empty part, one without "=", and "u=a=b". Insert replaces an earlier
    // pair under the same lower-cased key, so "U=x&u=y" keeps "y".
    for (const QString& part : match.captured(2).split(QLatin1Char('&'))) {
        const QStringList pieces = part.split(QLatin1Char('='));
        if (pieces.size() != 2) continue;
        const std::optional<QString> key = percentDecoded(pieces[0]);
        const std::optional<QString> value = percentDecoded(pieces[1]);
        if (!key || !value) continue;
        query.insert(key->toLower(), *value);
    }
    return query;
}

std::optional<InvitationLinkOffer> invitationLinkOffer(const QMap<QString, QString>& query,
                                                       const InvitationCertificateVerifier& verifier, bool* nameRefused)
{
    // The flag is cleared first so it tells of this call alone. Only the name check sets it, so a
    // query dropped for its key raises no name alert.
    if (nameRefused) *nameRefused = false;
    const auto u = query.constFind(QStringLiteral("u"));
    const auto c = query.constFind(QStringLiteral("c"));
    const auto k = query.constFind(QStringLiteral("k"));
    if (u == query.constEnd() || (c == query.constEnd() && k == query.constEnd())) return std::nullopt;

    QString publicKey;
    // When "c" is present it alone decides the key: a failing certificate drops the offer even if
    // "k" is also given.
    if (c != query.constEnd()) {
        if (!verifier || !verifier(*c, publicKey)) return std::nullopt;
    } else {
        publicKey = *k;
    }
    // The link comes from anyone: nothing unchecked may reach the store or a SIP header.
    if (!isPublicKey(publicKey)) return std::nullopt;
    if (!PeerTextFormatter::isAcceptableName(*u)) {
        if (nameRefused) *nameRefused = true;
        return std::nullopt;
    }
    return InvitationLinkOffer{*u, publicKey.toLower()};
}

InviteManagerLinkSummons::InviteManagerLinkSummons(std::shared_ptr<InviteManager> manager)
    : manager_(std::move(manager))
{
}

void InviteManagerLinkSummons::receiveSummonsRequest(const QList<ContactModelPtr>& contacts, bool onboarding)
{
    const std::shared_ptr<InviteManager> manager = manager_ ? manager_ : InviteManager::sharedManager();
    manager->receiveSummonsRequest(contacts, onboarding, [](const OptionalError&) {});
}

InvitationLinkHandler::InvitationLinkHandler(Roles roles) : roles_(std::move(roles))
{
    // Each missing role gets its default here. hasMainWindow gets none, and when it is null the
    // handler acts as if the main window did not exist yet.
    if (!roles_.verifier) roles_.verifier = &InvitationLinkHandler::verifyWithCore;
    if (!roles_.summons) roles_.summons = std::make_shared<InviteManagerLinkSummons>();
    if (!roles_.fetchAllContacts)
        roles_.fetchAllContacts = [](std::function<void()> then) {
            ContactsManager::sharedManager()->fetchAllContacts(
                [then = std::move(then)](const QList<ContactModelPtr>&, const OptionalError&) { then(); });
        };
    if (!roles_.userPublicKey)
        roles_.userPublicKey = []() -> QString {
            if (auto users = UserManager::sharedManager())
                if (auto user = users->user()) return user->publicKey();
            return QString();
        };
}

bool InvitationLinkHandler::verifyWithCore(const QString& certificate, QString& keyOut)
{
    std::string text = certificate.toStdString();
    std::string key;
    std::string identity;
    // keyOut is written whether or not the check passed; invitationLinkOffer uses it only after a
    // true result.
    const bool verified = communicator_verify_user_certificate(text, key, identity);
    keyOut = QString::fromStdString(key);
    return verified;
}

void InvitationLinkHandler::handleGetURLEvent(const QString& link)
{
    tavloLaunchUri_ = link;
    // The link is stored before the check, so one that comes before the main window waits for
    // handleLaunchUriWhenStarted.
    if (roles_.hasMainWindow && roles_.hasMainWindow()) handleLaunchUriWhenStarted();
}

void InvitationLinkHandler::handleLaunchUriWhenStarted()
{
    if (tavloLaunchUri_.isNull()) return;
    const std::optional<QMap<QString, QString>> query = invitationLinkQuery(tavloLaunchUri_);
    if (!query) return;
    // The link is cleared only after the query parsed, so an offer refused below is not tried
    // again at a later call.
    tavloLaunchUri_ = QString();

    bool nameRefused = false;
    const std::optional<InvitationLinkOffer> offer = invitationLinkOffer(*query, roles_.verifier, &nameRefused);
    // The name alert comes before the null check because a refused name also leaves the offer
    // empty.
    if (nameRefused) AlertManager::handleErrorMessage(QStringLiteral("E_UNABLE_TO_ADD_CONTACT_NAME"));
    if (!offer) return;
    // The user's key is lower-cased like the offer's, so the user's own key is caught whatever its
    // case.
    if (offer->publicKey == roles_.userPublicKey().toLower()) {
        AlertManager::handleErrorMessage(QStringLiteral("E_UNABLE_TO_ADD_CONTACT_OWN_KEY"));
        return;
    }

    InvitationModel invitation;
    invitation.customMessage = offer->nickname;
    invitation.publicKey = offer->publicKey;
    invitation.didSummon = true;
    const ContactModelPtr contact = ContactModel::modelForInvitation(invitation);
    if (!contact) return;

    // The receiver is copied into the closure so it stays alive while the contact list loads.
    // Without a main window the contacts load first and the summons follows in their callback.
    const std::shared_ptr<IInvitationLinkSummons> summons = roles_.summons;
    auto summon = [summons, contact] { summons->receiveSummonsRequest({contact}, false); };
    if (roles_.hasMainWindow && roles_.hasMainWindow())
        summon();
    else
        roles_.fetchAllContacts(summon);
}
