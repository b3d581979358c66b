#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform/secret_service_key_store.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"

namespace {

// Set inside the private session that the test starts for itself.
constexpr const char* inner_marker_variable = "TAVLO_TEST_KEYRING_MARKER";

secret_key_t key_of(std::uint8_t fill)
{
    std::vector<std::uint8_t> bytes(32, fill);
    return secret_key_t::from_bytes(bytes.data());
}

// Runs in the private session: a real keyring on a private bus.
void exercise_keyring(const std::string& marker)
{
    if (!secret_service_available()) return;  // no marker: the outer test skips
    std::ofstream(marker) << "ran";

    secret_service_key_store store;
    EXPECT_FALSE(store.load()) << "a fresh keyring holds no key";
    ASSERT_TRUE(store.add(key_of(0x5a)));
    EXPECT_FALSE(store.add(key_of(0x11))) << "the first key must stay";
    auto loaded = secret_service_key_store().load();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(*loaded == key_of(0x5a));

    // An item that does not hold a key is an error, never a reason for a new key.
    SecretSchema schema{};
    schema.name = "org.tavlo.SettingsKey";
    schema.attributes[0] = {"description", SECRET_SCHEMA_ATTRIBUTE_STRING};
    ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "Tavlo", std::string(63, 'a').c_str(),
                                           nullptr, nullptr, "description", "Encryption Key", nullptr));
    EXPECT_THROW(store.load(), key_store_error);
    EXPECT_THROW(store.add(key_of(0x22)), key_store_error);
}

TEST(SecretServiceKeyStore, KeepsTheKeyInARealKeyring)
{
    if (const char* marker = std::getenv(inner_marker_variable)) {
        exercise_keyring(marker);
        return;
    }
    const auto session = tavlo::test::run_in_private_keyring(inner_marker_variable,
                                                             "SecretServiceKeyStore.KeepsTheKeyInARealKeyring");
    if (!session.skip_reason.empty()) GTEST_SKIP() << session.skip_reason;
    const int status = session.status;
    const std::string& output = session.output;
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

}  // namespace
