/*
 * Adapts between the application's Qt types and the core's C++ interface: QStrings go to the core
 * as UTF-8 std::strings cut at the first zero byte, and core strings and vectors come back as
 * QStrings and QStringLists. Instance methods drive the one core handle each wrapper owns, while
 * static methods call the core's handle-free functions on the caller's thread. verifyIdentity
 * turns the summoners the core reports into deduplicated invitations and hands them to one
 * process-wide receiver, copied out under a mutex. Export and import zero their temporary secret
 * buffers, and getImage validates a picture spec before it allocates or calls the core.
 */
#include "Core/communicator_wrapper.h"
#include "Core/picture_decoder.h"

#include <QSet>

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <string.h>

#include "Foundation/app_log.h"
#include "core/api/libcommunicator.h"
#include "core/foundation/configuration_directory.h"
#include "core/server/picture_identifier.h"
#include "core/server/picture_seal.h"

namespace {

// Goes through sanitizeParameterString, so a null QString becomes "" and text ends at its first
// embedded zero character: "ab\0cd" reaches the core as "ab".
std::string utf8(const QString& text) { return CommunicatorWrapper::sanitizeParameterString(text); }

// The explicit length keeps any zero bytes the core returns, so this direction does not truncate
// as utf8 does.
QString fromUtf8(const std::string& bytes) { return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())); }

// Keeps order and count, with one converted string per input text.
std::vector<std::string> utf8List(const QStringList& texts)
{
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(texts.size()));
    for (const QString& text : texts) out.push_back(utf8(text));
    return out;
}

QStringList fromUtf8List(const std::vector<std::string>& texts)
{
    QStringList out;
    out.reserve(static_cast<qsizetype>(texts.size()));
    for (const std::string& text : texts) out.push_back(fromUtf8(text));
    return out;
}

// The name every imported user is stored under, whatever the encoded user was called.
constexpr const char kDefaultUser[] = "default_user";
// Indices of the core's integer settings, used by setOnboardingState, getUserType and setUserType.
constexpr int kOnboardingStateIndex = 3;
constexpr int kUserTypeIndex = 7;

// Process-wide state shared by every wrapper instance and by the static methods.
std::mutex summonsMutex;
CommunicatorWrapper::SummonsReceiver summonsReceiver;  // guarded by summonsMutex
std::atomic<bool> hasMainWindow{false};

}  // namespace

// The handle is allocated and then created; the destructor releases it and then deletes it, so
// each instance owns exactly one core.
CommunicatorWrapper::CommunicatorWrapper() : communicator_(new velmora_communicator)
{
    communicator_create(communicator_);
}

CommunicatorWrapper::~CommunicatorWrapper()
{
    // Release comes before delete because the core still reads the handle while it shuts down.
    communicator_release(communicator_);
    delete communicator_;
}

int CommunicatorWrapper::startWithDefaultPortAndRunLocally() { return startWithPort(kDefaultPort, true); }

int CommunicatorWrapper::startWithPortAndRunLocally(int port) { return startWithPort(port, true); }

int CommunicatorWrapper::startWithPort(int port, bool runLocally)
{
    // The core takes the flag as 0 or 1.
    return communicator_start(communicator_, port, runLocally ? 1 : 0);
}

// The core's connectivity codes: 0 unknown, 1 online, 2 offline.
void CommunicatorWrapper::setConnectivityToUnknown() { communicator_set_connectivity(communicator_, 0); }
void CommunicatorWrapper::setConnectivityToOnline() { communicator_set_connectivity(communicator_, 1); }
void CommunicatorWrapper::setConnectivityToOffline() { communicator_set_connectivity(communicator_, 2); }

int CommunicatorWrapper::listeningPort() const { return communicator_listening_port(communicator_); }

int CommunicatorWrapper::setAgentPort(int port) { return communicator_set_agent_port(communicator_, port); }

void CommunicatorWrapper::addRouter(const QString& host) { communicator_add_router(communicator_, utf8(host)); }

void CommunicatorWrapper::setDefaultExternalPort() { setExternalPort(kDefaultExternalPort); }
void CommunicatorWrapper::setExternalPort(int port) { communicator_set_external_port(communicator_, port); }

int CommunicatorWrapper::setDefaultRelayPingPeriod() { return setRelayPingPeriod(kDefaultRelayPingPeriod); }
int CommunicatorWrapper::setRelayPingPeriod(int seconds)
{
    return communicator_set_relay_ping_period(communicator_, seconds);
}

void CommunicatorWrapper::sendApplicationStatistics(const QList<quint64>& counters)
{
    // Counters keep their index order and are handed over as long long values with an explicit
    // count.
    std::vector<long long> values;
    values.reserve(static_cast<std::size_t>(counters.size()));
    for (quint64 counter : counters) values.push_back(static_cast<long long>(counter));
    communicator_send_application_statistics(communicator_, values.data(), static_cast<int>(values.size()));
}

void CommunicatorWrapper::stop() { communicator_stop(communicator_); }

void CommunicatorWrapper::setConfigurationDirectory(const QString& path) { set_configuration_directory(utf8(path)); }

QString CommunicatorWrapper::configurationDirectory() { return fromUtf8(get_configuration_directory()); }

QStringList CommunicatorWrapper::allUsers() { return fromUtf8List(communicator_all_users()); }

int CommunicatorWrapper::createUser(const QString& name) { return communicator_create_user(utf8(name)); }

QString CommunicatorWrapper::publickKeyForUser(const QString& name)
{
    return fromUtf8(communicator_public_key_for_user(utf8(name)));
}

QStringList CommunicatorWrapper::contactsOfUser(const QString& name)
{
    QStringList keys;
    for (const std::string& key : communicator_user_contacts(utf8(name))) keys << fromUtf8(key);
    return keys;
}

int CommunicatorWrapper::signUpWithIdentity(const QString& identity) { return communicator_sign_up(utf8(identity)); }

int CommunicatorWrapper::verifyIdentity(const QString& identity, const QString& code, const QString& user)
{
    std::string verification = utf8(code);
    std::vector<communicator_summoner> summoners;
    const int result = communicator_verify_identity(utf8(identity), verification, summoners, utf8(user));
    // On failure the receiver is never called, even if the core filled in summoners.
    if (result != 0) return result;

    InvitationModels invitations;
    QSet<QString> seen;
    // Deduplicates by public key, first occurrence wins: keys A, B, A give two invitations, A with
    // its first nickname, then B.
    for (const communicator_summoner& summoner : summoners) {
        const QString key = fromUtf8(summoner.public_key);
        if (seen.contains(key)) continue;
        seen.insert(key);
        InvitationModel invitation;
        invitation.customMessage = fromUtf8(summoner.nickname);
        invitation.publicKey = key;
        invitation.summonedIdentity = identity;
        invitation.didSummon = true;
        invitations.push_back(std::move(invitation));
    }
    // The receiver is copied under the lock and called outside it, so a slow receiver does not
    // block setSummonsReceiver and a receiver may replace itself without deadlock.
    SummonsReceiver receiver;
    {
        std::lock_guard lock(summonsMutex);
        receiver = summonsReceiver;
    }
    // The onboarding flag is true while no main window is recorded.
    if (receiver) receiver(invitations, !applicationHasMainWindow());
    return 0;
}

QString CommunicatorWrapper::findUserWithIdentity(const QString& identity)
{
    return fromUtf8(communicator_find_user(utf8(identity)));
}

int CommunicatorWrapper::findUserWithIdentity(const QString& identity, QString& publicKey)
{
    std::string found;
    const int result = communicator_find_user_with_key(utf8(identity), found);
    // publicKey is overwritten on every result, failures included, with whatever the core left in
    // found.
    publicKey = fromUtf8(found);
    return result;
}

QStringList CommunicatorWrapper::findUsersWithIdentities(const QStringList& identities)
{
    return fromUtf8List(communicator_find_users_list(utf8List(identities)));
}

int CommunicatorWrapper::findUsersWithIdentities(const QStringList& identities, QStringList& publicKeys)
{
    // Checked before any core call, so a bad argument never reaches the core.
    if (!publicKeys.isEmpty()) throw std::invalid_argument("An empty mutable array must be passed in.");
    std::vector<std::string> found;
    const int result = communicator_find_users(utf8List(identities), found);
    publicKeys.append(fromUtf8List(found));
    return result;
}

// The unnamed fourth parameter is the custom message, which this overload drops.
int CommunicatorWrapper::inviteForUser(const QString& user, const QString& inviteePublicKey,
                                       const QString& inviteeIdentity, const QString&, bool* unreachable)
{
    return communicator_invite(utf8(user), utf8(inviteePublicKey), utf8(inviteeIdentity), unreachable);
}

int CommunicatorWrapper::inviteForUser(const QString& user, const QString& userIdentity,
                                       const QString& inviteePublicKey, const QString& inviteeIdentity,
                                       const QString& customMessage, bool* unreachable)
{
    return communicator_invite_with_identity(utf8(user), utf8(userIdentity), utf8(inviteePublicKey),
                                             utf8(inviteeIdentity), utf8(customMessage), unreachable);
}

InvitationModels CommunicatorWrapper::pollForInvitationsForUser(const QString& user)
{
    InvitationModels out;
    for (const communicator_invitation& polled : communicator_poll_invitations(utf8(user))) {
        InvitationModel invitation;
        invitation.identity = fromUtf8(polled.identity);
        invitation.customMessage = fromUtf8(polled.message);
        invitation.publicKey = fromUtf8(polled.public_key);
        invitation.isVerified = polled.verified;
        // didSummon false separates polled invitations from the summoners that verifyIdentity
        // reports.
        invitation.didSummon = false;
        out.push_back(std::move(invitation));
    }
    return out;
}

int CommunicatorWrapper::importUserWithEncodedUserRepresentation(const QByteArray& encodedUser)
{
    // The core takes a std::string, so the secret is copied, and that copy is zeroed whatever the
    // import returns.
    std::string encoded(encodedUser.constData(), static_cast<std::size_t>(encodedUser.size()));
    const int result = communicator_import_user(encoded, kDefaultUser);
    explicit_bzero(encoded.data(), encoded.size());
    return result;
}

QByteArray CommunicatorWrapper::encodedRepresentationFromUser(const QString& user)
{
    const communicator_bytes exported = communicator_export_user(utf8(user));
    // A null or empty export gives an empty QByteArray, which is how callers detect failure.
    if (!exported.data || exported.size == 0) return QByteArray();
    QByteArray copy(reinterpret_cast<const char*>(exported.data), static_cast<qsizetype>(exported.size));
    // Only the core's buffer is wiped here; the returned copy belongs to the caller, who wipes it
    // with wipeSecretBytes.
    explicit_bzero(exported.data, exported.size);
    return copy;
}

int CommunicatorWrapper::reportCallRating(const QString& rating) { return communicator_report_call_rating(utf8(rating)); }

int CommunicatorWrapper::setOnboardingState(std::int64_t state)
{
    return communicator_set_int_setting(kOnboardingStateIndex, static_cast<int>(state));
}

int CommunicatorWrapper::getUserType() { return communicator_get_int_setting(kUserTypeIndex); }

int CommunicatorWrapper::setUserType(int userType) { return communicator_set_int_setting(kUserTypeIndex, userType); }

std::string CommunicatorWrapper::sanitizeParameterString(const QString& text)
{
    // Null and empty texts both give "".
    if (text.isNull()) return std::string();
    const QByteArray bytes = text.toUtf8();
    // Up to the first zero byte, as a C string would end.
    return std::string(bytes.constData());
}

QImage CommunicatorWrapper::getImage(const QString& pictureSpec)
{
    // "id,key,42" splits into three parts and reserves 42 bytes; "id,key", "id,key,0" and
    // "id,key,x" give a null image before any allocation.
    const QStringList parts = pictureSpec.split(QLatin1Char(','));
    if (parts.size() != 3) return QImage();
    bool isNumber = false;
    const qlonglong size = parts[2].toLongLong(&isNumber, 10);
    if (!isNumber || size <= 0) return QImage();
    const std::string identifier = utf8(parts[0]);
    // The size and the identifier come from a peer: nothing is set aside, and nothing
    // reaches the core, for what the core would refuse anyway.
    if (static_cast<unsigned long long>(size) > picture_max_bytes || !is_valid_picture_identifier(identifier)) {
        appLog(QStringLiteral("fetch_image returned %1").arg(static_cast<int>(communicator_invalid_argument)));
        return QImage();
    }
    // Uninitialized and exactly the declared size; the core writes the picture into it.
    QByteArray buffer(static_cast<qsizetype>(size), Qt::Uninitialized);
    // The second part of the spec is passed first, then the identifier.
    const int result = communicator_get_image(utf8(parts[1]), identifier,
                                              reinterpret_cast<std::uint8_t*>(buffer.data()),
                                              static_cast<std::size_t>(buffer.size()));
    if (result != 0) {
        appLog(QStringLiteral("fetch_image returned %1").arg(result));
        return QImage();
    }
    return decodePicture(buffer);
}

void CommunicatorWrapper::wipeSecretBytes(QByteArray& bytes)
{
    // data() on a shared QByteArray would detach it, so the zeros would land only in a fresh copy
    // while the shared bytes stayed intact; shared or empty arrays are therefore left alone.
    if (bytes.isEmpty() || !bytes.isDetached()) return;
    explicit_bzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

void CommunicatorWrapper::setSummonsReceiver(SummonsReceiver receiver)
{
    std::lock_guard lock(summonsMutex);
    // Replaced under the same lock that verifyIdentity copies it under, so a reader never sees a
    // half-assigned function.
    summonsReceiver = std::move(receiver);
}

// Atomic, because the shell writes it and another thread reads it.
void CommunicatorWrapper::setApplicationHasMainWindow(bool value) { hasMainWindow = value; }

bool CommunicatorWrapper::applicationHasMainWindow() { return hasMainWindow; }
