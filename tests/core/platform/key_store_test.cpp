/*
 * Tests the settings key stores and how the process picks one. The file store must keep a 32-byte
 * key as 64 lower-case hex digits in a file only its owner can read, refuse anything else without
 * touching it, and never replace a key that is already there. The memory store adds once and can
 * be made to fail on demand. The KeyStoreChoice fixture points the configuration directory at a
 * temporary directory and clears the cached store around each test. That lets the environment
 * variable, an existing key file or a missing session bus each decide which store
 * `settings_key_store()` returns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/configuration_directory.h"
#include "core/foundation/log.h"
#include "core/platform/file_key_store.h"
#include "core/platform/key_store.h"
#include "core/platform/memory_key_store.h"
#include "core/platform/secret_service_key_store.h"
#include "support/temp_dir.h"

namespace {

// Builds a 32-byte key filled with `fill` but with its first byte set to 0x01. key_of(0xab) is
// therefore written as "01" followed by 31 "ab" pairs, which shows the bytes are stored in order.
secret_key_t key_of(std::uint8_t fill)
{
    std::vector<std::uint8_t> bytes(32, fill);
    bytes[0] = 0x01;
    return secret_key_t::from_bytes(bytes.data());
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::string& path, const std::string& text, mode_t mode)
{
    // The temporary stream is flushed and closed at the end of this statement, so chmod sees the
    // whole file. A failed ASSERT here leaves only this helper, not the calling test.
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Sets or clears an environment variable for one test and puts the old value back.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name)
    {
        // The old value is copied before setenv or unsetenv runs, since those may reuse the
        // storage getenv pointed to.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~scoped_env()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so `name` must outlive the object; every caller here passes a
    // literal or a named constant.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(FileKeyStore, KeepsTheKeyAsHexDigitsOnlyTheOwnerCanRead)
{
    tavlo::test::temp_dir dir;
    const std::string path = dir.str() + "/settings.key";
    file_key_store store(path);

    // A missing file is not an error: load returns an empty result instead of throwing.
    EXPECT_FALSE(store.load()) << "a missing file means no key";
    ASSERT_TRUE(store.add(key_of(0xab)));

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 0777 compares only the permission bits, leaving out the file-type bits of
    // st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string expected = "01";
    // "01" plus 31 "ab" gives 64 digits with no line end, so the file holds exactly the digits.
    for (int i = 0; i < 31; ++i) expected += "ab";
    EXPECT_EQ(read_text(path), expected);

    // A fresh store on the same path proves the key is read back from disk rather than from the
    // first store's memory.
    auto loaded = file_key_store(path).load();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(*loaded == key_of(0xab));

    EXPECT_FALSE(store.add(key_of(0xcd))) << "a key already there must stay";
    EXPECT_TRUE(*store.load() == key_of(0xab));
    // No file named with the ".XXXXXX" template may be left beside the key after the add.
    EXPECT_EQ(::access((path + ".XXXXXX").c_str(), F_OK), -1);
}

TEST(FileKeyStore, AcceptsOneLineEnd)
{
    tavlo::test::temp_dir dir;
    const std::string path = dir.str() + "/settings.key";
    // 64 sevens and one "\n"; the last byte must decode to 0x77, so the line end is dropped before
    // decoding.
    write_text(path, std::string(64, '7') + "\n", 0600);
    auto loaded = file_key_store(path).load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->data()[31], 0x77);
}

TEST(FileKeyStore, RefusesFilesThatAreNotAPrivateKey)
{
    struct bad_case {
        const char* name;
        std::string content;
        mode_t mode;
        const char* error_part;
    };
    const std::string good = std::string(64, 'a');
    // Any permission bit for group or others is refused, whether read or write. The content cases
    // cover a wrong length, upper case, an empty file and a second line end, where one is
    // accepted.
    const std::vector<bad_case> cases = {
        {"group readable", good, 0640, "group or others"},
        {"others readable", good, 0604, "group or others"},
        {"group writable", good, 0620, "group or others"},
        {"63 digits", std::string(63, 'a'), 0600, "64 lower-case"},
        {"65 digits", std::string(65, 'a'), 0600, "64 lower-case"},
        {"upper case", std::string(64, 'A'), 0600, "64 lower-case"},
        {"empty", "", 0600, "64 lower-case"},
        {"two line ends", good + "\n\n", 0600, "64 lower-case"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavlo::test::temp_dir dir;
        const std::string path = dir.str() + "/settings.key";
        write_text(path, c.content, c.mode);
        file_key_store store(path);
        try {
            store.load();
            // Reached only if load returned instead of throwing.
            ADD_FAILURE() << "expected key_store_error";
        } catch (const key_store_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
        }
        // add must return false rather than overwrite, even though load on the same file threw.
        EXPECT_FALSE(store.add(key_of(1))) << "a refused file is never replaced";
        EXPECT_EQ(read_text(path), c.content) << "the file must stay as it was";
    }
}

TEST(FileKeyStore, RefusesSymbolicLinksAndDirectories)
{
    tavlo::test::temp_dir dir;
    const std::string target = dir.str() + "/elsewhere";
    write_text(target, std::string(64, 'a'), 0600);
    const std::string link_path = dir.str() + "/settings.key";
    ASSERT_EQ(::symlink(target.c_str(), link_path.c_str()), 0);
    // The link points at a valid private key file, so only the link itself is the reason for the
    // refusal.
    EXPECT_THROW(file_key_store(link_path).load(), key_store_error);

    const std::string dir_path = dir.str() + "/as-directory";
    ASSERT_EQ(::mkdir(dir_path.c_str(), 0700), 0);
    EXPECT_THROW(file_key_store(dir_path).load(), key_store_error);
}

TEST(MemoryKeyStore, AddsOnceAndFailsWhenUnavailable)
{
    memory_key_store store;
    EXPECT_FALSE(store.load());
    EXPECT_TRUE(store.add(key_of(2)));
    EXPECT_FALSE(store.add(key_of(3)));
    EXPECT_TRUE(*store.load() == key_of(2));
    // Only the successful add is counted: two calls, one count.
    EXPECT_EQ(store.add_count(), 1);
    // Once unavailable, both load and add throw instead of reporting "no key" or "not added".
    store.set_unavailable(true);
    EXPECT_THROW(store.load(), key_store_error);
    EXPECT_THROW(store.add(key_of(3)), key_store_error);
}

class KeyStoreChoice : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_configuration_directory(dir_.str());
        // Clearing the cached store makes each test choose again; TearDown clears it again so the
        // choice cannot leak into later tests.
        set_settings_key_store(nullptr);
    }
    void TearDown() override
    {
        set_settings_key_store(nullptr);
        set_configuration_directory("");
    }
    // Plain concatenation gives the same string that the chosen file store's path() is compared
    // with.
    std::string key_path() const { return get_configuration_directory() + "settings.key"; }

    tavlo::test::temp_dir dir_;
};

TEST_F(KeyStoreChoice, EnvironmentSettingComesFirst)
{
    // A valid key file exists, yet the variable still decides.
    write_text(key_path(), std::string(64, 'a'), 0600);
    scoped_env env(key_store_environment_variable, "memory");
    auto store = settings_key_store();
    EXPECT_NE(dynamic_cast<memory_key_store*>(store.get()), nullptr);
    // The same shared pointer comes back, so the first choice is cached.
    EXPECT_EQ(settings_key_store(), store) << "the choice is kept for the process";
}

TEST_F(KeyStoreChoice, UnknownEnvironmentValueIsAnError)
{
    scoped_env env(key_store_environment_variable, "vault");
    // An unrecognised value throws instead of falling back to another store.
    EXPECT_THROW(settings_key_store(), key_store_error);
}

TEST_F(KeyStoreChoice, ExistingKeyFileWinsOverTheBus)
{
    // With the variable cleared, an existing key file is chosen without the bus being considered.
    scoped_env env(key_store_environment_variable, nullptr);
    write_text(key_path(), std::string(64, 'a'), 0600);
    auto* file = dynamic_cast<file_key_store*>(settings_key_store().get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path(), key_path());
}

TEST_F(KeyStoreChoice, WithoutABusFallsBackToTheFileWithOneWarning)
{
    scoped_env env(key_store_environment_variable, nullptr);
    scoped_env bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // The bus address is cleared and the runtime directory points at the temporary directory, so
    // no session bus is reached.
    scoped_env runtime("XDG_RUNTIME_DIR", dir_.str().c_str());
    std::vector<std::string> lines;
    set_log_hook([&](log_level, std::string_view message) { lines.emplace_back(message); });
    auto first = settings_key_store();
    auto again = settings_key_store();
    // The hook is cleared before `lines`, which it captures by reference, goes out of scope.
    set_log_hook({});

    auto* file = dynamic_cast<file_key_store*>(first.get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path(), key_path());
    EXPECT_EQ(first, again);
    int warnings = 0;
    for (const auto& line : lines) warnings += line.find("No Secret Service") != std::string::npos;
    // Two calls log a single warning: the warning comes with the choice, not with each cached
    // return.
    EXPECT_EQ(warnings, 1);
}

}  // namespace
