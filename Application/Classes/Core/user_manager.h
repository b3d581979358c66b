#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Foundation/completion_handlers.h"
#include "Models/country_model.h"
#include "Models/identity_model.h"

class UserModel;

// What the user manager asks of the communicator service: the core interface's user
// operations, run off the main thread, each answering on the main queue.
class IUserCommunicatorService {
public:
    virtual ~IUserCommunicatorService() = default;
    virtual void createUserwithCompletionHandler(CommunicatorServiceHandlerWithError handler) = 0;
    virtual void publicKeyForUser(const QString& user, CommunicatorServiceHandlerWithPublicKey handler) = 0;
    virtual void signUpWithIdentity(const QString& identity, CommunicatorServiceHandlerWithError handler) = 0;
    virtual void verifyIdentity(const QString& identity, const QString& verification, const QString& user,
                                CommunicatorServiceHandlerWithError handler) = 0;
    virtual void findPublicKeysWithIdentities(const QStringList& identities,
                                              CommunicatorServiceHandlerWithPublicKeys handler) = 0;
    virtual void encodedRepresentationFromUser(const QString& user,
                                               CommunicatorServiceHandlerWithEncodedRepresentation handler) = 0;
};

using UserManagerHandlerWithIdentityAndError =
    std::function<void(const IdentityModelPtr& identity, const OptionalError& error)>;
using UserManagerHandlerWithDataAndError = std::function<void(const QByteArray& data, const OptionalError& error)>;

// The chat core's user name of the local user.
inline constexpr const char UserManagerDefaultUserName[] = "default_user";

// The application's service for its one local user: it owns the user model and carries
// out every user operation that involves the chat core, bringing the model up to date
// before the caller's handler runs. Every handler is required and runs on the main
// thread; the operations are called there too.
class UserManager {
public:
    // The one manager, over the shared communicator service and the standard user
    // defaults; replaceable by tests.
    static std::shared_ptr<UserManager> sharedManager();
    static void replaceSharedManager(std::shared_ptr<UserManager> manager);
    // The communicator service as the manager uses it: CommunicatorService::sharedService()
    // at the time of each call.
    static std::shared_ptr<IUserCommunicatorService> standardCommunicatorService();

    // A null user means a new model over the standard user defaults.
    explicit UserManager(std::shared_ptr<IUserCommunicatorService> service, std::shared_ptr<UserModel> user = nullptr);

    std::shared_ptr<UserModel> user() const;
    // Main thread.
    void setUser(std::shared_ptr<UserModel> user);
    // The user's public key as last known, from any thread (the model is the main thread's);
    // none until one is known.
    std::optional<QString> localPublicKey() const;

    // The user's public key, kept in the model whatever the answer; a key that differs from
    // the one held is announced with "kUserDidUpdatePublicKey" before the handler runs.
    void publicKeyWithCompletionHandler(CommunicatorServiceHandlerWithPublicKey handler);
    // Signs up "phone:" with the number in E.164 form for the country, or "email:" with the
    // address lower-cased; on success the user holds the identity, unverified. An unknown
    // type throws std::invalid_argument ("Identity type cannot be of type unknown.")
    // before anything is sent.
    void signUpWithContactInformation(const QString& contactInformation, const CountryModelPtr& country,
                                      IdentityType type, UserManagerHandlerWithIdentityAndError handler);
    // The alert for a failed sign-up: the core's "not accepted" (which an unreachable
    // registration server also gives) names the server and the unlisted way that needs
    // none; anything else is the general one.
    static QString signUpFailureMessage(const OptionalError& error);
    void resendVerificationCode(const IdentityModelPtr& identity, CommunicatorServiceHandlerWithError handler);
    // On success the identity is marked verified and stored.
    void verifyIdentity(const IdentityModelPtr& identity, const QString& verification,
                        CommunicatorServiceHandlerWithError handler);
    // The key registered for the identity: empty when none or the lookup failed.
    void userHasRegisteredIdentityStringWithCompletionHandler(const QString& identity,
                                                              CommunicatorServiceHandlerWithPublicKey handler);
    // Clears the identities first, whatever the outcome; on success the user is
    // "default_user".
    void createUserWithCompletionHandler(CommunicatorServiceHandlerWithError handler);
    // The exported user with its secret key. Never logged or stored by the manager.
    void encodedRepresentationForUserWithCompletionHandler(CommunicatorServiceHandlerWithEncodedRepresentation handler);
    // The move-account payload: calling code (2 bytes, big-endian), nickname length (1
    // byte), nickname (UTF-8), exported user. Built only when asked for and wiped once the
    // handler has returned. Refused with an error, before the export is asked for, when
    // there is no country or the nickname is empty or over 255 bytes.
    void encodeUserDataForQRCodeWithCompletionHandler(UserManagerHandlerWithDataAndError handler);

    // Removes every identity not yet verified.
    void deleteUnverifiedIdentities();
    bool userAlreadyHasIdentityOfString(const QString& identity);

private:
    QString userName() const;

    std::shared_ptr<IUserCommunicatorService> service_;
    mutable std::mutex userMutex_;
    std::shared_ptr<UserModel> user_;
    // The model's key, for other threads; shared with the answers of the core.
    struct KeySnapshot {
        std::mutex mutex;
        const UserModel* owner = nullptr;
        std::optional<QString> key;
    };
    std::shared_ptr<KeySnapshot> publicKey_ = std::make_shared<KeySnapshot>();

    // Asks the core for the model's key and keeps the answer as publicKeyWithCompletionHandler says.
    static void learnPublicKey(const std::shared_ptr<IUserCommunicatorService>& service,
                               const std::shared_ptr<KeySnapshot>& snapshot, const std::shared_ptr<UserModel>& model,
                               CommunicatorServiceHandlerWithPublicKey handler);
};
