/*
 * Tests UserManager against a fake user service that logs each request as a string and answers
 * later through runOnMain. Most tests start an operation, spin the event loop with spin_until
 * until the handler has run, then check three things: the logged requests, the answer, and the
 * UserModel. That model is backed by a UserDefaults file in a fresh temporary directory. The
 * fixture names the user "default_user" before each test, and that is the name the service
 * requests carry. The tests cover sign-up normalisation, verification, user creation, the public
 * key cache and its announcement, identity lookups, the move-account payload layout and required
 * handlers.
 */
#include "Core/user_manager.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Foundation/user_defaults.h"
#include "Models/user_model.h"
#include "app/support/app_wait.h"
#include "support/temp_dir.h"

namespace {

using tavlo::test::spin_until;
using tavlo::test::temp_dir;

// Records what the manager asks and answers later on the main queue, as the service does.
class FakeUserService : public IUserCommunicatorService {
public:
    // Logs the request and answers with whatever nextError holds when the answer runs, so a test
    // sets nextError before the call to make the creation fail.
    void createUserwithCompletionHandler(CommunicatorServiceHandlerWithError handler) override
    {
        // Each entry is the operation name followed by its arguments separated by spaces; the
        // tests compare against these exact strings.
        calls.push_back("createUser");
        answer([this, handler] { handler(nextError); });
    }
    // With keyOwner empty every name gets publicKey. With keyOwner set to "default_user", a
    // request under an empty name is answered with an empty QString.
    void publicKeyForUser(const QString& user, CommunicatorServiceHandlerWithPublicKey handler) override
    {
        calls.push_back("publicKeyForUser " + user.toStdString());
        // The core knows no key for a name it has no user of.
        const bool known = keyOwner.isEmpty() || user == keyOwner;
        // known is decided now and captured by value, but publicKey is read through this when the
        // answer runs, so changing publicKey between request and answer changes what is answered.
        answer([this, handler, known] { handler(known ? publicKey : QString()); });
    }
    void signUpWithIdentity(const QString& identity, CommunicatorServiceHandlerWithError handler) override
    {
        calls.push_back("signUpWithIdentity " + identity.toStdString());
        answer([this, handler] { handler(nextError); });
    }
    void verifyIdentity(const QString& identity, const QString& verification, const QString& user,
                        CommunicatorServiceHandlerWithError handler) override
    {
        calls.push_back("verifyIdentity " + identity.toStdString() + " " + verification.toStdString() + " " +
                        user.toStdString());
        answer([this, handler] { handler(nextError); });
    }
    void findPublicKeysWithIdentities(const QStringList& identities,
                                      CommunicatorServiceHandlerWithPublicKeys handler) override
    {
        // Several identities are joined with commas into one log entry.
        calls.push_back("findPublicKeysWithIdentities " + identities.join(',').toStdString());
        answer([this, handler] { handler(foundKeys); });
    }
    void encodedRepresentationFromUser(const QString& user,
                                       CommunicatorServiceHandlerWithEncodedRepresentation handler) override
    {
        calls.push_back("encodedRepresentationFromUser " + user.toStdString());
        answer([this, handler] { handler(exportedUser); });
    }

    // Requests in the order they were made; tests compare the whole vector or only back().
    std::vector<std::string> calls;
    // Shared by createUser, signUpWithIdentity and verifyIdentity, and never cleared by the fake,
    // so one failure setting stays in force until a test resets it.
    OptionalError nextError;
    QString publicKey;
    QString keyOwner;  // when set, the only user with a key
    QStringList foundKeys;
    QByteArray exportedUser;

private:
    // Posting to the main queue means no handler runs inside the manager's own call, so a test
    // sees nothing until it spins the event loop.
    void answer(DispatchBlock block) { runOnMain(std::move(block)); }
};

// Builds an error in the communicator service domain with the given code and an empty third field;
// tests compare whole errors for equality.
Error serviceError(std::int64_t code) { return Error{QLatin1String(CommunicatorServiceErrorDomain), code, {}}; }

class UserManagerTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so dir_ exists before its path names the
    // defaults file, and manager_ is built last, from the service and model already made.
    UserManagerTest()
        : defaults_(std::make_shared<UserDefaults>(QString::fromStdString(dir_.str() + "/defaults.ini"))),
          user_(std::make_shared<UserModel>(defaults_)),
          service_(std::make_shared<FakeUserService>()),
          manager_(service_, user_)
    {
        // This name appears in the verifyIdentity and encodedRepresentationFromUser log entries.
        user_->setStringValue(QStringLiteral("default_user"));
    }

    temp_dir dir_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<UserModel> user_;
    std::shared_ptr<FakeUserService> service_;
    UserManager manager_;
};

// Country code "1" is the prefix the phone sign-up expects in the international form "+1…".
const CountryModelPtr unitedStates = std::make_shared<CountryModel>("United States", "1", "US");

TEST_F(UserManagerTest, SignsUpAPhoneNumberInInternationalForm)
{
    std::optional<IdentityModelPtr> answered;
    // The punctuation and spaces of "(650) 253-0000" are dropped and the country code 1 is put in
    // front, giving "phone:+16502530000".
    manager_.signUpWithContactInformation(QStringLiteral("(650) 253-0000"), unitedStates, IdentityTypePhoneNumber,
                                          [&](const IdentityModelPtr& identity, const OptionalError& error) {
                                              EXPECT_FALSE(error.has_value());
                                              EXPECT_TRUE(user_->identities().contains(identity))
                                                  << "the model is updated before the handler runs";
                                              answered = identity;
                                          });
    // spin_until gives up after its time limit and returns false, and ASSERT then ends the test
    // instead of reading an empty answer.
    ASSERT_TRUE(spin_until([&] { return answered.has_value(); }));
    ASSERT_EQ(service_->calls, std::vector<std::string>{"signUpWithIdentity phone:+16502530000"});
    ASSERT_NE(*answered, nullptr);
    EXPECT_EQ((*answered)->stringValue().toStdString(), "phone:+16502530000");
    EXPECT_FALSE((*answered)->isVerified());
    EXPECT_EQ((*answered)->type(), IdentityTypePhoneNumber);
}

TEST_F(UserManagerTest, SignsUpAnEmailAddressLowerCasedAndOnlyOnceForTheSameIdentity)
{
    int answers = 0;
    const auto handler = [&](const IdentityModelPtr&, const OptionalError& error) {
        EXPECT_FALSE(error.has_value());
        ++answers;
    };
    // An email needs no country, so nullptr is passed. Both spellings lower-case to the same
    // identity, and each one is still sent to the service.
    manager_.signUpWithContactInformation(QStringLiteral("Some.One@Example.COM"), nullptr, IdentityTypeEmail, handler);
    manager_.signUpWithContactInformation(QStringLiteral("some.one@example.com"), nullptr, IdentityTypeEmail, handler);
    ASSERT_TRUE(spin_until([&] { return answers == 2; }));
    EXPECT_EQ(service_->calls, (std::vector<std::string>{"signUpWithIdentity email:some.one@example.com",
                                                         "signUpWithIdentity email:some.one@example.com"}));
    const auto identities = user_->identities();
    ASSERT_EQ(identities.size(), 1) << "the second sign-up replaces the entry";
    EXPECT_EQ(identities[0]->type(), IdentityTypeEmail);
    EXPECT_FALSE(identities[0]->isVerified());
}

TEST_F(UserManagerTest, ASignUpOfUnknownTypeThrowsAndSendsNothing)
{
    try {
        // IdentityTypeUnknown is refused with std::invalid_argument before any request is made.
        manager_.signUpWithContactInformation(QStringLiteral("x"), unitedStates, IdentityTypeUnknown,
                                              [](const IdentityModelPtr&, const OptionalError&) {});
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Identity type cannot be of type unknown.");
    }
    // A null handler is refused the same way, even for a valid email.
    EXPECT_THROW(manager_.signUpWithContactInformation(QStringLiteral("x@example.com"), unitedStates,
                                                       IdentityTypeEmail, nullptr),
                 std::invalid_argument);
    // Both refusals happen before the service, so its log stays empty.
    EXPECT_TRUE(service_->calls.empty());
}

TEST_F(UserManagerTest, AFailedSignUpAddsNothing)
{
    service_->nextError = serviceError(6);
    std::optional<OptionalError> answered;
    // Starts non-null so the test can see that the failed sign-up hands the handler a null
    // identity.
    IdentityModelPtr identity = std::make_shared<IdentityModel>();
    manager_.signUpWithContactInformation(QStringLiteral("12"), unitedStates, IdentityTypePhoneNumber,
                                          [&](const IdentityModelPtr& added, const OptionalError& error) {
                                              identity = added;
                                              answered = error;
                                          });
    ASSERT_TRUE(spin_until([&] { return answered.has_value(); }));
    EXPECT_EQ(*answered, serviceError(6));
    EXPECT_EQ(identity, nullptr);
    EXPECT_TRUE(user_->identities().isEmpty());
}

TEST_F(UserManagerTest, VerifyingMarksTheIdentityOnlyWhenTheCodeIsAccepted)
{
    const auto identity = std::make_shared<IdentityModel>("phone:+16502530000", false, IdentityTypePhoneNumber);
    // The identity object shared with the manager's call; verifyIdentity changes this same object.
    user_->addOrUpdateIdentity(identity);

    service_->nextError = serviceError(8);
    std::optional<OptionalError> answered;
    // The service refuses the code, so the identity must stay unverified both in memory and in
    // storage.
    manager_.verifyIdentity(identity, QStringLiteral("000000"), [&](const OptionalError& error) { answered = error; });
    ASSERT_TRUE(spin_until([&] { return answered.has_value(); }));
    EXPECT_EQ(*answered, serviceError(8));
    EXPECT_FALSE(identity->isVerified());
    // A fresh UserModel over the same defaults reads what was stored, not the objects held in
    // memory.
    EXPECT_FALSE(UserModel(defaults_).identities().at(0)->isVerified());

    service_->nextError.reset();
    answered.reset();
    manager_.verifyIdentity(identity, QStringLiteral("123456"), [&](const OptionalError& error) {
        EXPECT_TRUE(identity->isVerified()) << "the model is updated before the handler runs";
        answered = error;
    });
    ASSERT_TRUE(spin_until([&] { return answered.has_value(); }));
    EXPECT_FALSE(answered->has_value());
    EXPECT_TRUE(UserModel(defaults_).identities().at(0)->isVerified()) << "stored";
    // The request carries the identity string, the code and the user's name.
    EXPECT_EQ(service_->calls.back(), "verifyIdentity phone:+16502530000 123456 default_user");
}

TEST_F(UserManagerTest, CreatingTheUserClearsTheIdentitiesWhateverTheOutcome)
{
    // A null name, so the test can check it later against the name after a successful creation.
    user_->setStringValue(QString());
    user_->addOrUpdateIdentity(std::make_shared<IdentityModel>("email:a@example.com", true, IdentityTypeEmail));
    service_->nextError = serviceError(4);
    std::optional<OptionalError> answered;
    manager_.createUserWithCompletionHandler([&](const OptionalError& error) { answered = error; });
    // Checked right after the call, before any answer has run, so the clearing is synchronous.
    EXPECT_TRUE(user_->identities().isEmpty()) << "cleared before the call";
    ASSERT_TRUE(spin_until([&] { return answered.has_value(); }));
    EXPECT_TRUE(user_->stringValue().isNull()) << "a failed creation leaves the name";

    service_->nextError.reset();
    answered.reset();
    manager_.createUserWithCompletionHandler([&](const OptionalError& error) { answered = error; });
    ASSERT_TRUE(spin_until([&] { return answered.has_value(); }));
    // After a successful creation the model carries the user name.
    EXPECT_EQ(user_->stringValue().toStdString(), "default_user");
}

// Kept in the model, copied for other threads, and announced when it changed.
TEST_F(UserManagerTest, KeepsWhateverPublicKeyTheServiceAnswers)
{
    EXPECT_EQ(manager_.localPublicKey(), std::nullopt);
    int announced = 0;
    // The observer is removed when it leaves scope. With PostingThread delivery, the counter
    // changes on the thread that posts.
    ScopedNotificationObserver observer(
        NotificationCenter::defaultCenter(),
        NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kUserDidUpdatePublicKey), {},
                                                        NotificationDelivery::PostingThread,
                                                        [&](const Notification&) { ++announced; }));
    struct Case {
        QString key;
        int announced;
    };
    const QString key = QString(64, QLatin1Char('b'));
    // First a new key, which is announced (1). Then the same key again, which is not a change
    // (still 1). Then an empty key, which is a change (2) and makes localPublicKey empty.
    for (const Case& c : {Case{key, 1}, Case{key, 1}, Case{QString(), 2}}) {
        service_->publicKey = c.key;
        std::optional<QString> answered;
        manager_.publicKeyWithCompletionHandler([&](const QString& publicKey) { answered = publicKey; });
        ASSERT_TRUE(spin_until([&] { return answered.has_value(); }));
        EXPECT_EQ(*answered, c.key);
        EXPECT_EQ(user_->publicKey(), c.key);
        EXPECT_EQ(manager_.localPublicKey(), c.key.isEmpty() ? std::nullopt : std::optional<QString>(c.key));
        EXPECT_EQ(announced, c.announced) << "only a change is announced";
    }
    // Another user's model brings its own key.
    auto other = std::make_shared<UserModel>(std::make_shared<UserDefaults>(QString::fromStdString(dir_.str() + "/other.ini")));
    other->setPublicKey(QString(64, QLatin1Char('c')));
    // After setUser, localPublicKey reads the new model's key, with no request to the service.
    manager_.setUser(other);
    EXPECT_EQ(manager_.localPublicKey(), QString(64, QLatin1Char('c')));
}

// A first run may ask for the key while the new user is still being made, for a user with no
// name yet: the key still comes, and is announced, once the user exists.
TEST_F(UserManagerTest, LearnsTheNewUsersKeyWhenItWasAskedForBeforeTheUserWasMade)
{
    // An empty name while keyOwner is "default_user" means a key lookup under the current name is
    // answered with an empty QString.
    user_->setStringValue(QString());
    const QString key = QString(64, QLatin1Char('d'));
    service_->publicKey = key;
    service_->keyOwner = QStringLiteral("default_user");
    int announced = 0;
    ScopedNotificationObserver observer(
        NotificationCenter::defaultCenter(),
        NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kUserDidUpdatePublicKey), {},
                                                        NotificationDelivery::PostingThread,
                                                        [&](const Notification&) { ++announced; }));
    std::optional<OptionalError> created;
    manager_.createUserWithCompletionHandler([&](const OptionalError& error) { created = error; });
    // Asked before the creation's answer came.
    std::optional<QString> first;
    // Asked before the creation's answer was delivered, while the model still has no name.
    manager_.publicKeyWithCompletionHandler([&](const QString& publicKey) { first = publicKey; });
    ASSERT_TRUE(spin_until([&] { return created.has_value() && first.has_value(); }));
    EXPECT_FALSE(created->has_value());
    // A second wait, because the key can reach the model after both handlers have run. The message
    // shows the model's key and how many requests were made.
    ASSERT_TRUE(spin_until([&] { return user_->publicKey() == key; }))
        << "the model's key: \"" << user_->publicKey().toStdString() << "\"; calls: " << service_->calls.size();
    EXPECT_EQ(manager_.localPublicKey(), key);
    EXPECT_EQ(announced, 1);
}

TEST_F(UserManagerTest, AsksWhetherAnIdentityIsRegistered)
{
    const struct {
        QStringList found;
        QString answer;
    } cases[] = {{{QString(64, QLatin1Char('c'))}, QString(64, QLatin1Char('c'))}, {{""}, ""}, {{}, QString()}};
    for (const auto& c : cases) {
        service_->foundKeys = c.found;
        std::optional<QString> answered;
        manager_.userHasRegisteredIdentityStringWithCompletionHandler(
            QStringLiteral("email:a@example.com"), [&](const QString& key) { answered = key; });
        ASSERT_TRUE(spin_until([&] { return answered.has_value(); }));
        EXPECT_EQ(*answered, c.answer);
        // QString compares null and empty as equal, so this line is what tells the last two cases
        // apart.
        EXPECT_EQ(answered->isNull(), c.answer.isNull());
    }
    EXPECT_EQ(service_->calls.back(), "findPublicKeysWithIdentities email:a@example.com");
}

TEST_F(UserManagerTest, DeletesOnlyUnverifiedIdentitiesAndFindsIdentitiesByExactText)
{
    user_->addOrUpdateIdentity(std::make_shared<IdentityModel>("email:a@example.com", true, IdentityTypeEmail));
    user_->addOrUpdateIdentity(std::make_shared<IdentityModel>("email:b@example.com", false, IdentityTypeEmail));
    user_->addOrUpdateIdentity(std::make_shared<IdentityModel>("phone:+16502530000", false, IdentityTypePhoneNumber));
    // The lookup is by exact text; a different case in the address does not match.
    EXPECT_TRUE(manager_.userAlreadyHasIdentityOfString(QStringLiteral("email:b@example.com")));
    EXPECT_FALSE(manager_.userAlreadyHasIdentityOfString(QStringLiteral("email:B@example.com")));
    // Both unverified identities, b and the phone number, go; the verified a stays.
    manager_.deleteUnverifiedIdentities();
    EXPECT_EQ(user_->identityStrings(), QStringList{"email:a@example.com"});
}

TEST_F(UserManagerTest, MoveAccountPayloadOfAKnownUser)
{
    user_->setCountry(std::make_shared<CountryModel>("United Kingdom", "44", "GB"));
    user_->setNickname(QStringLiteral("Bob"));
    // These bytes are what the service exports for the user, and they end the payload.
    service_->exportedUser = QByteArray::fromHex("d1e2f3");
    std::optional<QByteArray> payload;
    manager_.encodeUserDataForQRCodeWithCompletionHandler([&](const QByteArray& data, const OptionalError& error) {
        EXPECT_FALSE(error.has_value());
        payload = data;
    });
    ASSERT_TRUE(spin_until([&] { return payload.has_value(); }));
    // The payload is the country code as two big-endian bytes, then a one-byte nickname length,
    // then the nickname in UTF-8, then the exported bytes.
    EXPECT_EQ(payload->toHex().toStdString(), "002c03" "426f62" "d1e2f3");
    EXPECT_EQ(service_->calls.back(), "encodedRepresentationFromUser default_user");

    // "1684" is 0x0694. "Zoë" is four UTF-8 bytes, so its length byte is 04. 65537 becomes 0001. A
    // code that is not a number gives 0000.
    const struct {
        QString code;
        QString nickname;
        QByteArray exported;
        const char* hex;
    } cases[] = {
        {"1", QString::fromUtf8("Zoë"), "", "000104" "5a6fc3ab"},  // an empty export ends after the nickname
        {"1684", "A", "\x01", "0694" "0141" "01"},
        {"65537", "A", "", "0001" "0141"},  // taken modulo 65536
        {"x", "A", "", "0000" "0141"},
        {"1", QString(255, QLatin1Char('n')), "", nullptr},  // the longest nickname the length byte holds
    };
    for (const auto& c : cases) {
        user_->setCountry(std::make_shared<CountryModel>("Somewhere", c.code, "US"));
        user_->setNickname(c.nickname);
        service_->exportedUser = c.exported;
        payload.reset();
        manager_.encodeUserDataForQRCodeWithCompletionHandler([&](const QByteArray& data, const OptionalError& error) {
            EXPECT_FALSE(error.has_value());
            payload = data;
        });
        ASSERT_TRUE(spin_until([&] { return payload.has_value(); }));
        // The 255-character case is checked by size only: 2 code bytes, 1 length byte and 255
        // nickname bytes, with an empty export.
        if (c.hex)
            EXPECT_EQ(payload->toHex().toStdString(), c.hex) << c.code.toStdString();
        else
            EXPECT_EQ(payload->size(), 2 + 1 + 255);
    }
}

TEST_F(UserManagerTest, RefusesAMoveAccountPayloadThatWouldBeCorrupt)
{
    const struct {
        CountryModelPtr country;
        QString nickname;
        const char* why;
    } cases[] = {
        {nullptr, "Bob", "no country"},
        {unitedStates, QString(), "no nickname"},
        {unitedStates, QString(256, QLatin1Char('n')), "256 bytes of nickname"},
        {unitedStates, QString::fromUtf8("€").repeated(86), "258 bytes of nickname in 86 characters"},
    };
    // A non-empty export, so any payload that included it would show.
    service_->exportedUser = "secret";
    for (const auto& c : cases) {
        user_->setCountry(c.country);
        user_->setNickname(c.nickname);
        service_->calls.clear();
        std::optional<OptionalError> answered;
        // Starts non-empty, so an empty payload proves that the handler was given empty data.
        QByteArray payload = "untouched";
        manager_.encodeUserDataForQRCodeWithCompletionHandler([&](const QByteArray& data, const OptionalError& error) {
            payload = data;
            answered = error;
        });
        // Each case must still answer through the handler rather than throw.
        ASSERT_TRUE(spin_until([&] { return answered.has_value(); })) << c.why;
        ASSERT_TRUE(answered->has_value()) << c.why;
        EXPECT_EQ((*answered)->domain.toStdString(), "E_SOMETHING_WENT_WRONG_TRY_AGAIN") << c.why;
        EXPECT_TRUE(payload.isEmpty()) << c.why;
        // The refusal comes before the export is requested.
        EXPECT_TRUE(service_->calls.empty()) << c.why << ": the exported user was asked for";
    }
}

TEST_F(UserManagerTest, EveryOperationRequiresItsHandler)
{
    const auto identity = std::make_shared<IdentityModel>("email:a@example.com", false, IdentityTypeEmail);
    // Each operation checks its handler before doing anything, so none of these calls reaches the
    // service.
    EXPECT_THROW(manager_.publicKeyWithCompletionHandler(nullptr), std::invalid_argument);
    EXPECT_THROW(manager_.resendVerificationCode(identity, nullptr), std::invalid_argument);
    EXPECT_THROW(manager_.verifyIdentity(identity, QStringLiteral("1"), nullptr), std::invalid_argument);
    EXPECT_THROW(manager_.userHasRegisteredIdentityStringWithCompletionHandler(QStringLiteral("x"), nullptr),
                 std::invalid_argument);
    EXPECT_THROW(manager_.createUserWithCompletionHandler(nullptr), std::invalid_argument);
    EXPECT_THROW(manager_.encodedRepresentationForUserWithCompletionHandler(nullptr), std::invalid_argument);
    try {
        manager_.encodeUserDataForQRCodeWithCompletionHandler(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The exact message names the handler type expected.
        EXPECT_STREQ(e.what(), "Must pass in a completion handler of type: UserManagerHandlerWithDataAndError");
    }
    EXPECT_TRUE(service_->calls.empty());
}

TEST_F(UserManagerTest, ResendingAsksForASignUpOfTheSameIdentity)
{
    const auto identity = std::make_shared<IdentityModel>("email:a@example.com", false, IdentityTypeEmail);
    service_->nextError = serviceError(5);
    std::optional<OptionalError> answered;
    // Resending is a new sign-up request for the identity's string, and the service's error is
    // passed through unchanged.
    manager_.resendVerificationCode(identity, [&](const OptionalError& error) { answered = error; });
    ASSERT_TRUE(spin_until([&] { return answered.has_value(); }));
    EXPECT_EQ(*answered, serviceError(5));
    EXPECT_EQ(service_->calls, std::vector<std::string>{"signUpWithIdentity email:a@example.com"});
}

}  // namespace
