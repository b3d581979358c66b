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
#include "support/temp_dir.h"

namespace {

// Set inside the private session that the test starts for itself.
constexpr const char* inner_marker_variable = "TAVLO_TEST_KEYRING_MARKER";

bool on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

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
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "timeout"}) {
        if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed; no keyring can start here";
    }

    tavlo::test::temp_dir dir;
    const std::string home = dir.str() + "/home";
    const std::string runtime = dir.str() + "/run";
    const std::string marker = dir.str() + "/marker";
    const std::string log = dir.str() + "/session.log";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);

    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);

    // A private bus with a keyring unlocked by a throw-away password, torn down with the
    // session; the test program runs again inside it, for this test only.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        ::setenv(inner_marker_variable, marker.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        std::FILE* out = std::freopen(log.c_str(), "w", stdout);
        if (!out || ::dup2(::fileno(stdout), 2) < 0) ::_exit(126);
        const std::string script =
            "printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 0; "
            "exec \"$0\" --gtest_filter=SecretServiceKeyStore.KeepsTheKeyInARealKeyring";
        ::execlp("timeout", "timeout", "60", "dbus-run-session", "--", "sh", "-c", script.c_str(), self,
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), {});
    if (::access(marker.c_str(), F_OK) != 0) {
        GTEST_SKIP() << "no keyring could be started in a private session:\n" << output;
    }
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

}  // namespace
