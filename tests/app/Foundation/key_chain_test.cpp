/*
 * Tests the key stores behind the IKeyChain interface: an in-memory store, a JSON file store and a
 * Secret Service store, plus the rule that picks the default store. exerciseItems holds the
 * contract that every store must meet and is run against each of them. The file tests then check
 * the file's permissions, the refusal of unsafe or malformed files and writes from several
 * threads. The keyring test runs itself again inside a private keyring session and skips when no
 * such session can be started.
 */
#include "Foundation/key_chain.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_environment.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"

namespace {

using tavlo::test::scoped_environment;
using tavlo::test::temp_dir;

// Two distinct item names; exerciseItems writes both so it can check that removing one leaves the
// other in place.
constexpr const char* googleItem = "com.velmora.tavlo.keychain.googleauthentication";
constexpr const char* userItem = "com.velmora.tavlo.keychain.user";

// Reads a whole file as text, so a refused file's contents can be compared before and after the
// store touches it.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What every store must do, whatever keeps the items.
void exerciseItems(IKeyChain& keychain, const std::string& what)
{
    // The store starts empty: a missing item reads as no value, and removing it still reports
    // success.
    EXPECT_FALSE(keychain.stringForKey(googleItem).has_value()) << what;
    EXPECT_TRUE(keychain.removeItemForKey(googleItem)) << what << ": removing a missing item is fine";

    // Each value overwrites the previous one under the same name. The empty string must read back
    // as a present value, not as a missing item, and non-ASCII text, JSON-like text and 20000
    // characters must come back unchanged.
    const QString values[] = {"token", "", QString::fromUtf8("ünïcode 😀"), "{\"json\": \"inside\"}",
                              QString(20000, QLatin1Char('x'))};
    for (const QString& value : values) {
        ASSERT_TRUE(keychain.setString(value, googleItem)) << what;
        const auto read = keychain.stringForKey(googleItem);
        ASSERT_TRUE(read.has_value()) << what;
        EXPECT_EQ(*read, value) << what;
    }
    ASSERT_TRUE(keychain.setString("someone", userItem)) << what;
    ASSERT_TRUE(keychain.removeItemForKey(googleItem)) << what;
    EXPECT_FALSE(keychain.stringForKey(googleItem).has_value()) << what;
    EXPECT_EQ(keychain.stringForKey(userItem).value_or("").toStdString(), "someone") << what << ": other items stay";
}

TEST(KeyChain, EveryStoreKeepsReplacesAndRemovesItems)
{
    temp_dir dir;
    MemoryKeyChain memory;
    exerciseItems(memory, "memory");
    // The file's parent directory does not exist yet, so the store has to create it on the first
    // write.
    FileKeyChain file(QString::fromStdString(dir.str() + "/Tavlo/keychain.json"));
    exerciseItems(file, "file");
}

TEST(FileKeyChain, KeepsItemsInAnOwnerOnlyFileAcrossInstances)
{
    temp_dir dir;
    const std::string path = dir.str() + "/Tavlo/keychain.json";
    // The first instance writes and is destroyed at once; the mode check then requires the file to
    // be readable and writable by its owner only (0600), and a second instance must read the value
    // from the file.
    ASSERT_TRUE(FileKeyChain(QString::fromStdString(path)).setString("secret", googleItem));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(FileKeyChain(QString::fromStdString(path)).stringForKey(googleItem).value_or("").toStdString(), "secret");
}

TEST(FileKeyChain, RefusesFilesThatAreNotSafelyOursAndLeavesThemAlone)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& path, const std::string& dir)> make;
    };
    // Each case plants something at the path that the store must not accept: a file others can
    // read, a symlink to a valid owner-only file, a directory, text that is not JSON, a top-level
    // array, and an item whose value is an object rather than a string.
    const Case cases[] = {
        {"open to others",
         [](const std::string& path, const std::string&) {
             std::ofstream(path) << "{\"com.velmora.tavlo.keychain.googleauthentication\":\"x\"}";
             ::chmod(path.c_str(), 0644);
         }},
        {"a symbolic link",
         [](const std::string& path, const std::string& dir) {
             const std::string target = dir + "/elsewhere.json";
             std::ofstream(target) << "{\"com.velmora.tavlo.keychain.googleauthentication\":\"x\"}";
             ::chmod(target.c_str(), 0600);
             ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
         }},
        {"a directory", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
        {"not JSON",
         [](const std::string& path, const std::string&) {
             std::ofstream(path) << "com.velmora.tavlo.keychain.googleauthentication=x";
             ::chmod(path.c_str(), 0600);
         }},
        {"a JSON array",
         [](const std::string& path, const std::string&) {
             std::ofstream(path) << "[\"x\"]";
             ::chmod(path.c_str(), 0600);
         }},
        {"an item that is no text",
         [](const std::string& path, const std::string&) {
             std::ofstream(path) << "{\"com.velmora.tavlo.keychain.googleauthentication\":{\"nested\":1}}";
             ::chmod(path.c_str(), 0600);
         }},
    };
    // Each case gets a fresh directory. Reads, writes and removals must all fail, and the planted
    // bytes must be unchanged afterwards, so the store neither repairs nor overwrites a file it
    // refused.
    for (const Case& c : cases) {
        temp_dir dir;
        const std::string path = dir.str() + "/keychain.json";
        c.make(path, dir.str());
        const std::string before = fileText(path);
        FileKeyChain keychain(QString::fromStdString(path));
        EXPECT_FALSE(keychain.stringForKey(googleItem).has_value()) << c.what;
        EXPECT_FALSE(keychain.setString("new", googleItem)) << c.what;
        EXPECT_FALSE(keychain.removeItemForKey(googleItem)) << c.what;
        EXPECT_EQ(fileText(path), before) << c.what << ": a refused file must stay as it was";
    }
}

// Four threads write 25 distinct items each into one instance; all 100 items must then read back
// their own index, so one thread's save must not drop another thread's item.
TEST(FileKeyChain, ConcurrentWritersOfOneInstanceLoseNothing)
{
    temp_dir dir;
    FileKeyChain keychain(QString::fromStdString(dir.str() + "/keychain.json"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) keychain.setString(QString::number(i), QStringLiteral("item.%1.%2").arg(t).arg(i));
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i)
            EXPECT_EQ(keychain.stringForKey(QStringLiteral("item.%1.%2").arg(t).arg(i)).value_or("").toInt(), i);
}

TEST(MemoryKeyChain, AnUnavailableStoreFailsEveryCall)
{
    MemoryKeyChain keychain;
    ASSERT_TRUE(keychain.setString("kept", googleItem));
    // While the store is unavailable, every call fails but the stored item is kept, as the read
    // after re-enabling shows.
    keychain.setUnavailable(true);
    EXPECT_FALSE(keychain.stringForKey(googleItem).has_value());
    EXPECT_FALSE(keychain.setString("other", googleItem));
    EXPECT_FALSE(keychain.removeItemForKey(googleItem));
    keychain.setUnavailable(false);
    EXPECT_EQ(keychain.stringForKey(googleItem).value_or("").toStdString(), "kept");
    // Two stringForKey calls were made, one of them while the store was unavailable, and the count
    // is expected to be 2.
    EXPECT_EQ(keychain.readCount(), 2);
}

TEST(KeyChain, TheDefaultIsChosenLikeTheSettingsKeyStore)
{
    struct Case {
        const char* what;
        const char* setting;  // TAVLO_KEY_STORE; null: unset
        bool fileExists;
        std::string describes;  // "file" stands for the file's path
    };
    // An unknown setting and an unset variable both fall back to the file. The Secret Service is
    // picked here only when it is asked for by name, because no session bus can be reached.
    const Case cases[] = {
        {"memory asked for", "memory", false, "memory"},
        {"file asked for", "file", false, "file"},
        {"secret service asked for", "secret-service", true, "the Secret Service"},
        {"unknown setting", "vault", false, "file"},
        {"nothing set, a file exists", nullptr, true, "file"},
        {"nothing set, no bus", nullptr, false, "file"},
    };
    for (const Case& c : cases) {
        temp_dir dir;
        scoped_environment env;
        env.set("XDG_DATA_HOME", dir.str().c_str());
        env.set("TAVLO_KEY_STORE", c.setting);
        // With the bus address unset and the runtime directory pointing at an empty folder, no
        // session bus can be found.
        env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
        env.set("XDG_RUNTIME_DIR", dir.str().c_str());  // no bus socket in it
        const std::string path = dir.str() + "/Tavlo/keychain.json";
        // The file path comes from XDG_DATA_HOME plus a fixed subdirectory and file name.
        EXPECT_EQ(keyChainFilePath().toStdString(), path);
        if (c.fileExists) {
            ASSERT_EQ(::mkdir((dir.str() + "/Tavlo").c_str(), 0700), 0);
            std::ofstream(path) << "{}";
            ::chmod(path.c_str(), 0600);
        }
        // Clearing the default first makes this case choose a store afresh rather than reuse the
        // previous case's store; clearing it again afterwards keeps the choice from reaching later
        // tests.
        KeyChain::replaceDefaultKeychain(nullptr);
        const auto chosen = KeyChain::defaultKeychain();
        EXPECT_EQ(chosen->describe().toStdString(), c.describes == "file" ? path : c.describes) << c.what;
        EXPECT_EQ(KeyChain::defaultKeychain(), chosen) << c.what << ": chosen once and kept";
        KeyChain::replaceDefaultKeychain(nullptr);
    }
    auto fake = std::make_shared<MemoryKeyChain>();
    KeyChain::replaceDefaultKeychain(fake);
    EXPECT_EQ(KeyChain::defaultKeychain(), fake);
    KeyChain::replaceDefaultKeychain(nullptr);
}

// Set inside the private session that the keyring test starts for itself.
constexpr const char* innerMarkerVariable = "TAVLO_TEST_APP_KEYRING_MARKER";

TEST(SecretServiceKeyChain, KeepsItemsInARealKeyring)
{
    // A set marker variable means this is the inner run inside the private keyring session; its
    // value is a file path that the inner run writes to show it ran.
    if (const char* marker = std::getenv(innerMarkerVariable)) {
        SecretServiceKeyChain probe;
        // Only a working keyring leaves the marker; without one the outer test skips.
        if (!probe.setString("probe", "com.velmora.tavlo.keychain.probe")) return;
        std::ofstream(marker) << "ran";
        SecretServiceKeyChain keychain;
        exerciseItems(keychain, "secret service");
        // A fresh instance reads the item that exerciseItems left, so the value is held by the
        // keyring and not by the earlier object.
        EXPECT_EQ(SecretServiceKeyChain().stringForKey(userItem).value_or("").toStdString(), "someone");
        return;
    }
    // Otherwise this is the outer run: the helper runs this same test again in a private keyring
    // session and returns either a skip reason or the child's wait status and output.
    const auto session = tavlo::test::run_in_private_keyring(innerMarkerVariable,
                                                             "SecretServiceKeyChain.KeepsItemsInARealKeyring");
    if (!session.skip_reason.empty()) GTEST_SKIP() << session.skip_reason;
    const int status = session.status;
    const std::string& output = session.output;
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

}  // namespace
