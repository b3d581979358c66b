// The user manager with the real services and core interface, against the loopback
// registration server.
#include "Core/user_manager.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Foundation/user_defaults.h"
#include "Core/communicator_service.h"
#include "Models/user_model.h"
#include "app/support/app_wait.h"
#include "core/api/libcommunicator.h"
#include "core/platform/file_key_store.h"
#include "core_services_fixture.h"
#include "support/spawn.h"

namespace {

using tavlo::test::spin_until;

// This variable carries the test folder into the restarted process, and its presence is how the
// disabled test knows it runs as that process.
constexpr const char restartFolderVariable[] = "TAVLO_USER_MANAGER_RESTART_FOLDER";
// The identity that signing up "(650) 253-0000" with country code 1 is expected to produce; the
// server records it in this form.
const QString signedUpIdentity = QStringLiteral("phone:+16502530000");

// The settings key and the defaults file both live in the test folder, so the restarted process
// opens the same ones.
std::string settingsKeyPath(const std::string& folder) { return folder + "/settings.key"; }
QString defaultsPath(const std::string& folder) { return QString::fromStdString(folder + "/defaults.ini"); }

// Runs this program again for one test, as a restarted application, and reports how it
// ended and what it printed.
tavlo::test::test_run runRestarted(const std::string& folder, const std::string& filter)
{
    tavlo::test::spawn_options options;
    options.environment = {{restartFolderVariable, folder}};
    options.output_file = folder + "/restart.log";
    // The child's output goes to restart.log in the folder; its deadline is the start deadline
    // plus 60 s.
    return tavlo::test::run_this_test(filter, options, tavlo::test::start_deadline + std::chrono::seconds(60));
}

class UserManagerWithServices : public core_services_test {
protected:
    void SetUp() override
    {
        core_services_test::SetUp();
        // A key store on disk, so a restarted process opens the same settings.
        set_settings_key_store(std::make_shared<file_key_store>(settingsKeyPath(dir.str())));
        forget_settings_encryption_key();
        // The fixture's service becomes the shared one, and TearDown clears it so no later test
        // sees it.
        CommunicatorService::replaceSharedService(service);
    }
    void TearDown() override
    {
        CommunicatorService::replaceSharedService(nullptr);
        core_services_test::TearDown();
    }

    // The handler stores whatever error it gets. The optional tells "not called yet" apart from
    // "called with no error". On a 30 s timeout, a "timed out" Error with code -1 is returned, so
    // the caller's has_value checks fail instead of hanging.
    OptionalError wait(const std::function<void(CommunicatorServiceHandlerWithError)>& operation)
    {
        std::optional<OptionalError> result;
        operation([&](const OptionalError& error) { result = error; });
        EXPECT_TRUE(spin_until([&] { return result.has_value(); }, std::chrono::seconds(30)));
        return result.value_or(Error{"timed out", -1, {}});
    }

    std::shared_ptr<CommunicatorService> service = std::make_shared<CommunicatorService>();
};

TEST_F(UserManagerWithServices, SignsUpAndVerifiesAPhoneNumberThatStaysVerifiedAfterARestart)
{
    const auto user = std::make_shared<UserModel>(std::make_shared<UserDefaults>(defaultsPath(dir.str())));
    UserManager manager(UserManager::standardCommunicatorService(), user);

    ASSERT_FALSE(wait([&](auto h) { manager.createUserWithCompletionHandler(h); }).has_value());
    EXPECT_EQ(user->stringValue().toStdString(), "default_user");
    std::optional<QString> key;
    manager.publicKeyWithCompletionHandler([&](const QString& k) { key = k; });
    ASSERT_TRUE(spin_until([&] { return key.has_value(); }, std::chrono::seconds(30)));
    ASSERT_EQ(key->size(), 64);
    EXPECT_EQ(user->publicKey(), *key);

    std::optional<IdentityModelPtr> signedUp;
    manager.signUpWithContactInformation(QStringLiteral("(650) 253-0000"),
                                         std::make_shared<CountryModel>("United States", "1", "US"),
                                         IdentityTypePhoneNumber,
                                         [&](const IdentityModelPtr& identity, const OptionalError& error) {
                                             EXPECT_FALSE(error.has_value()) << (error ? error->code : 0);
                                             signedUp = identity;
                                         });
    ASSERT_TRUE(spin_until([&] { return signedUp.has_value(); }, std::chrono::seconds(30)));
    ASSERT_EQ(server.signups(), std::vector<std::string>{"phone:+16502530000"});
    ASSERT_NE(*signedUp, nullptr);
    const IdentityModelPtr identity = *signedUp;
    // The verification code is read back from the loopback server, which issued it for the
    // normalised identity.
    const std::string code = server.code_for("phone:+16502530000");
    ASSERT_FALSE(code.empty());

    // The wrong code "000000" must fail with code 8 in the communicator domain. It must leave the
    // identity unverified in memory, in a fresh UserModel read from the same defaults file, and in
    // the core.
    const OptionalError wrong = wait([&](auto h) { manager.verifyIdentity(identity, QStringLiteral("000000"), h); });
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(wrong->domain.toStdString(), CommunicatorServiceErrorDomain);
    EXPECT_EQ(wrong->code, 8);
    EXPECT_FALSE(identity->isVerified());
    EXPECT_FALSE(UserModel(std::make_shared<UserDefaults>(defaultsPath(dir.str()))).identities().at(0)->isVerified());
    EXPECT_TRUE(communicator_user_identities("default_user").empty()) << "a wrong code stores nothing in the core";

    const OptionalError right =
        wait([&](auto h) { manager.verifyIdentity(identity, QString::fromStdString(code), h); });
    ASSERT_FALSE(right.has_value()) << right->code;
    EXPECT_TRUE(identity->isVerified());

    // The same program runs again with only the disabled test selected. It must exit normally with
    // status 0 and report one passed test; on failure its output is shown.
    const auto [status, output] =
        runRestarted(dir.str(), "UserManagerWithServices.DISABLED_AfterARestartTheIdentityIsStillVerified");
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The restarted process of the test above, never run on its own.
TEST_F(UserManagerWithServices, DISABLED_AfterARestartTheIdentityIsStillVerified)
{
    const char* folder = std::getenv(restartFolderVariable);
    // Without the variable there is no parent folder to read, so the test stops here.
    ASSERT_NE(folder, nullptr) << "runs as the restarted process of the test above";
    // Pointing the application directory, key store and defaults at the parent's folder makes this
    // process read the state the parent left behind.
    CommunicatorService::setApplicationDirectory(QString::fromLocal8Bit(folder));
    set_settings_key_store(std::make_shared<file_key_store>(settingsKeyPath(folder)));
    forget_settings_encryption_key();

    const auto user = std::make_shared<UserModel>(std::make_shared<UserDefaults>(defaultsPath(folder)));
    UserManager manager(UserManager::standardCommunicatorService(), user);
    // Everything below comes from disk: the user name, verification, and one verified phone
    // identity with the normalised string.
    EXPECT_EQ(user->stringValue().toStdString(), "default_user");
    EXPECT_TRUE(user->isVerified());
    const auto identities = user->identities();
    ASSERT_EQ(identities.size(), 1);
    EXPECT_EQ(identities[0]->stringValue(), signedUpIdentity);
    EXPECT_TRUE(identities[0]->isVerified());
    EXPECT_EQ(identities[0]->type(), IdentityTypePhoneNumber);
    EXPECT_TRUE(manager.userAlreadyHasIdentityOfString(signedUpIdentity));

    // The core, as well as the defaults file, must still hold the identity.
    const auto stored = communicator_user_identities("default_user");
    EXPECT_EQ(stored, std::vector<std::string>{signedUpIdentity.toStdString()}) << "the core keeps the certificate";
    std::optional<QString> key;
    manager.publicKeyWithCompletionHandler([&](const QString& k) { key = k; });
    ASSERT_TRUE(spin_until([&] { return key.has_value(); }, std::chrono::seconds(30)));
    // An equal public key shows it is the same user as before the restart.
    EXPECT_EQ(*key, user->publicKey()) << "the same user";
}

}  // namespace
