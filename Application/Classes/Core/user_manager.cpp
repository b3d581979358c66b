/*
 * Carries out the local user's operations for the application. Each call reads the current user
 * model and asks the communicator service, and the service's answer updates that same model before
 * the caller's handler runs. The manager reaches the service only through
 * IUserCommunicatorService, whose standard form looks up the shared service at each call. Beside
 * the model it keeps a KeySnapshot, a mutex-guarded copy of the public key tied to one model.
 * setUser and every key answer update it, so other threads can read the key without touching the
 * model. The move-account payload is also assembled and wiped here.
 */
#include "Core/user_manager.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Foundation/shared_instance.h"
#include "Core/alert_manager.h"
#include "Core/communicator_service.h"
#include "Core/identity_formatter.h"
#include "Core/sound_manager.h"
#include "Core/phone_number_formatter.h"
#include "Models/user_model.h"

namespace {

// The nickname's length goes into one byte of the payload, so 255 is the most it can say.
constexpr int maximumPayloadNicknameBytes = 255;

// The calling code text read as a number the way the country list writes it: leading
// blanks, an optional sign, then digits up to the first other character.
std::uint16_t callingCodeValue(const QString& code)
{
    // Worked examples: "+49" gives 49, " 44abc" gives 44, and no digits gives 0. Each step keeps
    // only the low 16 bits, so "70000" gives 70000 − 65536 = 4464. A minus sign takes the 16-bit
    // two's complement, so "-1" gives 0xFFFF.
    const QString text = code.trimmed();
    qsizetype position = 0;
    bool negative = false;
    if (position < text.size() && (text[position] == QLatin1Char('-') || text[position] == QLatin1Char('+')))
        negative = text[position++] == QLatin1Char('-');
    std::uint64_t value = 0;
    for (; position < text.size() && text[position] >= QLatin1Char('0') && text[position] <= QLatin1Char('9');
         ++position)
        value = (value * 10 + static_cast<std::uint64_t>(text[position].unicode() - '0')) & 0xFFFF;
    return static_cast<std::uint16_t>(negative ? (0x10000 - value) & 0xFFFF : value);
}

std::optional<QString> knownKey(const QString& key)
{
    // An empty string from the model or the service stands for no key, so it becomes nullopt
    // rather than an empty key.
    return key.isEmpty() ? std::nullopt : std::optional<QString>(key);
}

void wipe(QByteArray& bytes)
{
    if (bytes.isEmpty()) return;
    // The zeros are written through a volatile pointer, so the compiler keeps the stores although
    // the array is cleared right after.
    volatile char* data = bytes.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) data[i] = 0;
    bytes.clear();
}

// Forwards to the shared service as it is at each call, so a test's replacement counts.
class SharedCommunicatorService : public IUserCommunicatorService {
public:
    void createUserwithCompletionHandler(CommunicatorServiceHandlerWithError handler) override
    {
        CommunicatorService::sharedService()->createUserwithCompletionHandler(std::move(handler));
    }
    void publicKeyForUser(const QString& user, CommunicatorServiceHandlerWithPublicKey handler) override
    {
        CommunicatorService::sharedService()->publicKeyForUser(user, std::move(handler));
    }
    void signUpWithIdentity(const QString& identity, CommunicatorServiceHandlerWithError handler) override
    {
        CommunicatorService::sharedService()->signUpWithIdentity(identity, std::move(handler));
    }
    void verifyIdentity(const QString& identity, const QString& verification, const QString& user,
                        CommunicatorServiceHandlerWithError handler) override
    {
        CommunicatorService::sharedService()->verifyIdentity(identity, verification, user, std::move(handler));
    }
    void findPublicKeysWithIdentities(const QStringList& identities,
                                      CommunicatorServiceHandlerWithPublicKeys handler) override
    {
        CommunicatorService::sharedService()->findPublicKeysWithIdentities(identities, std::move(handler));
    }
    void encodedRepresentationFromUser(const QString& user,
                                       CommunicatorServiceHandlerWithEncodedRepresentation handler) override
    {
        CommunicatorService::sharedService()->encodedRepresentationFromUser(user, std::move(handler));
    }
};

SharedInstance<UserManager>& sharedSlot()
{
    // The factory builds a manager over the standard communicator service and, with no user given,
    // a fresh default model. replaceSharedManager swaps another manager into the same slot.
    static SharedInstance<UserManager> slot(
        [] { return std::make_shared<UserManager>(UserManager::standardCommunicatorService()); });
    return slot;
}

}  // namespace

std::shared_ptr<UserManager> UserManager::sharedManager() { return sharedSlot().get(); }

void UserManager::replaceSharedManager(std::shared_ptr<UserManager> manager) { sharedSlot().replace(std::move(manager)); }

std::shared_ptr<IUserCommunicatorService> UserManager::standardCommunicatorService()
{
    return std::make_shared<SharedCommunicatorService>();
}

UserManager::UserManager(std::shared_ptr<IUserCommunicatorService> service, std::shared_ptr<UserModel> user)
    : service_(std::move(service)),
      user_(user ? std::move(user) : std::make_shared<UserModel>(nullptr, SoundManager::sharedManager()))
{
    // No lock is taken, since no other thread can reach the manager during construction. Binding
    // the snapshot to this model lets key answers for it update the snapshot; an empty stored key
    // starts as none.
    publicKey_->owner = user_.get();
    publicKey_->key = knownKey(user_->publicKey());
}

std::shared_ptr<UserModel> UserManager::user() const
{
    std::lock_guard<std::mutex> guard(userMutex_);
    return user_;
}

void UserManager::setUser(std::shared_ptr<UserModel> user)
{
    {
        // The snapshot moves to the new model first, so a key answer still outstanding for the old
        // model no longer writes into it (learnPublicKey compares the owner). A null user leaves
        // no key known.
        std::lock_guard<std::mutex> guard(publicKey_->mutex);
        publicKey_->owner = user.get();
        publicKey_->key = user ? knownKey(user->publicKey()) : std::nullopt;
    }
    std::lock_guard<std::mutex> guard(userMutex_);
    user_ = std::move(user);
}

std::optional<QString> UserManager::localPublicKey() const
{
    // Reads only the snapshot, never the model, so a caller off the main thread does not touch the
    // model.
    std::lock_guard<std::mutex> guard(publicKey_->mutex);
    return publicKey_->key;
}

QString UserManager::userName() const { return user()->stringValue(); }

void UserManager::publicKeyWithCompletionHandler(CommunicatorServiceHandlerWithPublicKey handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithPublicKey, handler);
    // The model is read now; the answer updates this model even if setUser replaces it in the
    // meantime.
    learnPublicKey(service_, publicKey_, user(), std::move(handler));
}

void UserManager::learnPublicKey(const std::shared_ptr<IUserCommunicatorService>& service,
                                 const std::shared_ptr<KeySnapshot>& snapshot, const std::shared_ptr<UserModel>& model,
                                 CommunicatorServiceHandlerWithPublicKey handler)
{
    // Static and given everything it needs, so createUserWithCompletionHandler's answer can use it
    // while holding the service and snapshot but not the manager. The comparison comes before the
    // model changes: the notification goes out only for a different key, yet the model always
    // takes the answer, an empty one too. The snapshot takes it only while it still belongs to
    // this model.
    service->publicKeyForUser(model->stringValue(), [snapshot, model, handler](const QString& publicKey) {
        const bool changed = model->publicKey() != publicKey;
        model->setPublicKey(publicKey);
        {
            std::lock_guard<std::mutex> guard(snapshot->mutex);
            if (snapshot->owner == model.get()) snapshot->key = knownKey(publicKey);
        }
        if (changed) NotificationCenter::defaultCenter().post(QString::fromLatin1(kUserDidUpdatePublicKey));
        handler(publicKey);
    });
}

void UserManager::signUpWithContactInformation(const QString& contactInformation, const CountryModelPtr& country,
                                               IdentityType type, UserManagerHandlerWithIdentityAndError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(UserManagerHandlerWithIdentityAndError, handler);
    QString identity;
    // The identity is built first, so the unknown-type throw happens before the model is read or
    // the service asked.
    if (type == IdentityTypePhoneNumber) {
        identity = IdentityFormatter::identityFromContactInformation(
            PhoneNumberFormatter::localizePhoneNumber(contactInformation, country), type);
    } else if (type == IdentityTypeEmail) {
        identity = IdentityFormatter::identityFromContactInformation(contactInformation, type);
    } else {
        throw std::invalid_argument("Identity type cannot be of type unknown.");
    }
    const auto model = user();
    // On failure the handler gets no identity. On success a new unverified IdentityModel of the
    // given type is added to the model read at call time before the handler sees it.
    service_->signUpWithIdentity(identity, [model, identity, type, handler](const OptionalError& error) {
        if (error) {
            handler(nullptr, error);
            return;
        }
        const auto added = std::make_shared<IdentityModel>(identity, false, type);
        model->addOrUpdateIdentity(added);
        handler(added, std::nullopt);
    });
}

QString UserManager::signUpFailureMessage(const OptionalError& error)
{
    // 5: the registration server did not take the sign-up, or could not be reached.
    if (error && error->code == 5) return QStringLiteral("E_SIGN_UP_SERVER_UNREACHABLE");
    // Every other error, and no error at all, gives the general message.
    return QStringLiteral("E_SOMETHING_WENT_WRONG_TRY_AGAIN");
}

void UserManager::resendVerificationCode(const IdentityModelPtr& identity, CommunicatorServiceHandlerWithError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithError, handler);
    // Resending is another sign-up with the identity's stored string; a null identity sends an
    // empty string.
    service_->signUpWithIdentity(identity ? identity->stringValue() : QString(), std::move(handler));
}

void UserManager::verifyIdentity(const IdentityModelPtr& identity, const QString& verification,
                                 CommunicatorServiceHandlerWithError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithError, handler);
    const auto model = user();
    // A null identity sends an empty string and, even on success, marks and stores nothing. The
    // handler still runs with the service's answer.
    service_->verifyIdentity(identity ? identity->stringValue() : QString(), verification, model->stringValue(),
                             [model, identity, handler](const OptionalError& error) {
                                 if (!error && identity) {
                                     identity->setIsVerified(true);
                                     model->updateIdentity(identity);
                                 }
                                 handler(error);
                             });
}

void UserManager::userHasRegisteredIdentityStringWithCompletionHandler(const QString& identity,
                                                                       CommunicatorServiceHandlerWithPublicKey handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithPublicKey, handler);
    // One identity is asked for, so only the first key of the answer is passed on; an empty answer
    // gives an empty string.
    service_->findPublicKeysWithIdentities(QStringList{identity}, [handler](const QStringList& publicKeys) {
        handler(publicKeys.isEmpty() ? QString() : publicKeys.first());
    });
}

void UserManager::createUserWithCompletionHandler(CommunicatorServiceHandlerWithError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithError, handler);
    const auto model = user();
    // Cleared before the service is asked, so a failed creation still leaves the model without
    // identities.
    model->clearIdentities();
    service_->createUserwithCompletionHandler(
        [service = service_, snapshot = publicKey_, model, handler](const OptionalError& error) {
            if (!error) {
                model->setStringValue(QLatin1String(UserManagerDefaultUserName));
                // A first run can reach the main window before the core has made the user,
                // and the key asked for then was asked for a user without a name: the new
                // user's key is learned here, so whoever shows it hears of it.
                learnPublicKey(service, snapshot, model, [](const QString&) {});
            }
            handler(error);
        });
}

void UserManager::encodedRepresentationForUserWithCompletionHandler(
    CommunicatorServiceHandlerWithEncodedRepresentation handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithEncodedRepresentation, handler);
    // The export is asked for under the current model's name.
    service_->encodedRepresentationFromUser(userName(), std::move(handler));
}

void UserManager::encodeUserDataForQRCodeWithCompletionHandler(UserManagerHandlerWithDataAndError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(UserManagerHandlerWithDataAndError, handler);
    const auto model = user();
    const CountryModelPtr country = model->country();
    // The length is counted in UTF-8 bytes: "Zoë" is three characters but four bytes.
    const QByteArray nickname = model->nickname().toUtf8();
    // A longer nickname would not fit its length byte and make a code nobody can read.
    if (!country || nickname.isEmpty() || nickname.size() > maximumPayloadNicknameBytes) {
        handler({}, AlertManager::errorWithName(QStringLiteral("E_SOMETHING_WENT_WRONG_TRY_AGAIN")));
        return;
    }
    // Worked example: code "+49", nickname "Anna" and an export of E bytes give 0x00 0x31 0x04 'A'
    // 'n' 'n' 'a' followed by the E bytes, 7 + E bytes in all.
    const std::uint16_t callingCode = callingCodeValue(country->code());
    encodedRepresentationForUserWithCompletionHandler(
        [callingCode, nickname, handler](const QByteArray& exported) {
            // Qt::Uninitialized skips zero-filling. Every byte is written below; the export's part
            // is copied only when there is one.
            QByteArray payload(3 + nickname.size() + exported.size(), Qt::Uninitialized);
            char* out = payload.data();
            out[0] = static_cast<char>(callingCode >> 8);
            out[1] = static_cast<char>(callingCode & 0xFF);
            out[2] = static_cast<char>(static_cast<std::uint8_t>(nickname.size()));
            std::memcpy(out + 3, nickname.constData(), static_cast<std::size_t>(nickname.size()));
            if (!exported.isEmpty())
                std::memcpy(out + 3 + nickname.size(), exported.constData(), static_cast<std::size_t>(exported.size()));
            handler(payload, std::nullopt);
            wipe(payload);
        });
}

void UserManager::deleteUnverifiedIdentities()
{
    const auto model = user();
    for (const IdentityModelPtr& identity : model->identities())
        if (!identity->isVerified()) model->removeIdentity(identity);
}

bool UserManager::userAlreadyHasIdentityOfString(const QString& identity)
{
    // The match is exact and case-sensitive on whole identity strings, so the string has to be in
    // the same formatted "phone:"/"email:" form the sign-up stored.
    return user()->identityStrings().contains(identity);
}
