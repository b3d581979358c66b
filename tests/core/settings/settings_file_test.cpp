/*
 * Tests settings_file, which keeps its data in the sealed settings.dat, a backup named
 * settings.dat.bak, and copies of damaged files set aside as "<name>.<time>.<counter>". A
 * settings_file object loads on first use, not when constructed, and saves when it is destroyed,
 * but only if something changed. A save normally turns the previous main file into the backup
 * first. The tests cover first-start defaults and file mode, falling back to the backup on damage
 * or a missing file, and read errors or an unavailable key store leaving every file untouched.
 * They also cover two processes incrementing one value, lenient parsing with masked logs, lookup
 * of users by name, the limit on kept copies, and one-time migration to a new directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/bencoding/benc_entity.h"
#include "core/foundation/locked_file.h"
#include "core/foundation/log.h"
#include "core/platform/file_key_store.h"
#include "core/platform/key_store.h"
#include "core/settings/current_user.h"
#include "core/settings/sealed_file.h"
#include "core/settings/settings_directory.h"
#include "core/settings/settings_file.h"
#include "settings_test_support.h"
#include "support/full_disk.h"
#include "support/spawn.h"

namespace {

// An identity name that the fixture's signer certifies for the test user.
constexpr const char* phone = "phone:15551234567";

bool digits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// 8-4-4-4-12 lower-case hexadecimal digits, version 4, variant 10xx.
bool is_random_uuid(const std::string& text)
{
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (text[i] == '-')) return false;
        if (!dash && std::string("0123456789abcdef").find(text[i]) == std::string::npos) return false;
    }
    // Index 14 is the first digit of the third group and index 19 the first of the fourth. A '4'
    // there and one of 8, 9, a or b mark version 4 and the 10xx variant.
    return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

class SettingsFile : public settings_test::settings_fixture {
protected:
    // A user with one certified identity, saved twice so that a backup exists.
    user_key_pair make_user_with_backup()
    {
        user_key_pair keys;
        {
            settings_file settings;
            std::string name = "default_user";
            // With false as the second argument, keys_for_user may create the user. The
            // certificate made by the fixture's signer lets the identity survive a reload.
            keys = *settings.keys_for_user(name, false);
            EXPECT_TRUE(settings.add_certificate(name, phone, signer_.certify(keys.public_key, phone)));
        }
        {
            settings_file settings;
            // A real change is needed here, because a destroyed object that changed nothing never
            // saves, and no backup would be made.
            settings.set_int(int_setting::user_type, 3);
        }
        EXPECT_TRUE(exists("settings.dat.bak"));
        return keys;
    }

    std::vector<std::string> kept_copies(const std::string& of) const
    {
        // "<of>.<time>.<counter>"
        std::vector<std::string> names;
        for (const auto& entry : boost::filesystem::directory_iterator(get_configuration_directory())) {
            const std::string name = entry.path().filename().string();
            // Example: with of = "settings.dat", the name "settings.dat.123.4" leaves rest "123.4"
            // and is kept. "settings.dat.bak" has no dot in its rest, and "settings.dat.bak.12.0"
            // fails because "bak" is not digits. Copies of the backup are therefore never counted
            // as copies of the main file.
            if (name.rfind(of + ".", 0) != 0) continue;
            std::string rest = name.substr(of.size() + 1);
            // A leading minus sign is accepted before the time part.
            if (!rest.empty() && rest[0] == '-') rest.erase(0, 1);
            const auto dot = rest.find('.');
            if (dot != std::string::npos && digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1)))
                names.push_back(name);
        }
        return names;
    }

    // Seals a hand-built dictionary exactly like settings.dat, so tests can feed in format
    // variants that settings_file would never write itself.
    void write_settings_dict(const BencodedDict& dict, const std::string& name = "settings.dat")
    {
        locked_file file(path(name), locked_file::write_bit | locked_file::create_bit);
        write_sealed_file(dict, file);
    }
};

TEST_F(SettingsFile, FirstStartWritesDefaultsAndNoBackup)
{
    const auto before = std::time(nullptr);
    {
        settings_file settings;
        EXPECT_EQ(settings.get_int(int_setting::relay_server_port), 12000);
        EXPECT_EQ(settings.get_int(int_setting::relay_ping_period), 60);
        // The install time is set at load, so it cannot be earlier than the time taken before the
        // object was made.
        EXPECT_GE(settings.get_int(int_setting::install_time), before);
        EXPECT_TRUE(is_random_uuid(settings.get_string(string_setting::device_uuid)))
            << settings.get_string(string_setting::device_uuid);
        EXPECT_EQ(settings.get_string(string_setting::relay_server_host), current_core_config().relay_host);
        EXPECT_EQ(settings.get_string(string_setting::turn_server_host), current_core_config().turn_host);
        EXPECT_EQ(settings.get_int(int_setting::turn_server_port), 3478);
        EXPECT_EQ(settings.get_string(string_setting::certificate_signing_key),
                  std::string(signer_.public_key.begin(), signer_.public_key.end()));
        std::string name = "anyone";
        EXPECT_FALSE(settings.keys_for_user(name, true)) << "no_create never makes a user";
        // The name is an in-and-out argument: creating a user replaces the requested name with
        // "default_user".
        ASSERT_TRUE(settings.keys_for_user(name, false));
        EXPECT_EQ(name, "default_user");
        EXPECT_FALSE(exists("settings.dat")) << "nothing is written before the object goes";
    }
    EXPECT_TRUE(exists("settings.dat"));
    EXPECT_FALSE(exists("settings.dat.bak"));
    struct stat st {};
    ASSERT_EQ(::stat(path("settings.dat").c_str(), &st), 0);
    // Only the owner may read or write the settings file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string first = read_file("settings.dat");
    std::string uuid;
    {
        settings_file settings;
        uuid = settings.get_string(string_setting::device_uuid);
        EXPECT_FALSE(settings.loaded_from_backup());
        settings.set_int(int_setting::launch_count, 1);
    }
    // The first file must still be the backup after the second save, so a save that only changes a
    // counter still rotates the backup.
    EXPECT_EQ(read_file("settings.dat.bak"), first) << "the next save keeps the previous file as the backup";
    settings_file settings;
    EXPECT_EQ(settings.get_string(string_setting::device_uuid), uuid);
    EXPECT_EQ(settings.get_int(int_setting::launch_count), 1);
    // Loading also caches the device uuid for cached_device_uuid.
    EXPECT_EQ(cached_device_uuid(), uuid);
}

TEST_F(SettingsFile, NothingChangedNothingWritten)
{
    make_user_with_backup();
    const std::string main_before = read_file("settings.dat");
    const std::string backup_before = read_file("settings.dat.bak");
    {
        settings_file settings;
        // A read and a lookup that may not create a user leave the object unchanged, so neither
        // file is rewritten.
        settings.get_int(int_setting::user_type);
        std::string name = "default_user";
        settings.keys_for_user(name, true);
    }
    EXPECT_EQ(read_file("settings.dat"), main_before);
    EXPECT_EQ(read_file("settings.dat.bak"), backup_before);
}

TEST_F(SettingsFile, DamagedFileIsKeptAsideAndTheBackupUsed)
{
    struct damage {
        const char* what;
        std::string (*apply)(const std::string&);
    };
    const std::vector<damage> cases = {
        {"truncated", [](const std::string& s) { return s.substr(0, s.size() / 2); }},
        {"bit flipped", [](const std::string& s) {
             std::string t = s;
             // Flips one bit five bytes from the end, which leaves the length valid but fails
             // authentication.
             t[t.size() - 5] ^= 0x10;
             return t;
         }},
        {"empty", [](const std::string&) { return std::string(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tavlo::test::temp_dir case_dir;
        // A fresh directory for each case, so copies kept by earlier cases do not change the count
        // checked below.
        set_configuration_directory(case_dir.str());
        const user_key_pair keys = make_user_with_backup();
        const std::string backup = read_file("settings.dat.bak");
        const std::string damaged = c.apply(read_file("settings.dat"));
        write_file("settings.dat", damaged);
        {
            settings_file settings;
            std::string name = "default_user";
            const auto loaded = settings.keys_for_user(name, true);
            ASSERT_TRUE(loaded);
            EXPECT_TRUE(loaded->secret_key == keys.secret_key);
            EXPECT_TRUE(loaded->public_key == keys.public_key);
            EXPECT_EQ(settings.identity_names_for_user(name), std::vector<std::string>{phone});
            EXPECT_TRUE(settings.loaded_from_backup());
        }
        // The damaged main file is set aside exactly once, with its bytes unchanged.
        const auto copies = kept_copies("settings.dat");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_file(copies[0]), damaged);
        EXPECT_EQ(read_file("settings.dat.bak"), backup) << "a file loaded from the backup never replaces it";

        settings_file settings;
        std::string name = "default_user";
        EXPECT_FALSE(settings.loaded_from_backup()) << "settings.dat was rewritten from the backup";
        EXPECT_TRUE(settings.keys_for_user(name, true)->secret_key == keys.secret_key);
    }
}

TEST_F(SettingsFile, AUserMadeAfterTheDefaultsIsInTheBackupAtOnce)
{
    struct making {
        const char* how;
        std::function<void(settings_file&)> make;
    };
    const std::vector<making> cases = {
        {"created", [](settings_file& settings) {
             std::string name = "default_user";
             ASSERT_TRUE(settings.keys_for_user(name, false));
         }},
        {"imported", [](settings_file& settings) {
             // Passes 32 random bytes followed by one zero byte, 33 bytes in all, as the encoded
             // user.
             std::uint8_t encoded[33] = {};
             randombytes_buf(encoded, 32);
             std::string name = "default_user";
             ASSERT_TRUE(settings.import_user(encoded, sizeof encoded, name));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        tavlo::test::temp_dir case_dir;
        set_configuration_directory(case_dir.str());
        // The application stores its version before anyone signs up: two saves without a user.
        for (int i = 0; i < 2; ++i) {
            settings_file settings;
            settings.set_string(string_setting::app_version, "1.0-" + std::to_string(i));
        }
        ASSERT_TRUE(exists("settings.dat.bak"));
        public_key_t made;
        {
            settings_file settings;
            c.make(settings);
            std::string name = "default_user";
            made = settings.keys_for_user(name, true)->public_key;
        }

        // At this point the backup holds the file saved before the user was made. The user must
        // already be in the backup, or the damage below would lose the user's keys.
        std::string damaged = read_file("settings.dat");
        damaged[damaged.size() - 3] ^= 0x01;
        write_file("settings.dat", damaged);
        // Clears the remembered current user, so the lookup below depends only on what was loaded
        // from the backup.
        forget_current_user();
        settings_file settings;
        std::string name = "default_user";
        const auto loaded = settings.keys_for_user(name, true);
        EXPECT_TRUE(settings.loaded_from_backup());
        ASSERT_TRUE(loaded) << "the backup lost the user, whose next start would make a new identity";
        EXPECT_TRUE(loaded->public_key == made);
    }
}

TEST_F(SettingsFile, AFailedSaveHandsOutNoKeyThatWasNeverStored)
{
    tavlo::test::full_disk disk(dir_.str());
    // The test needs a small, full file system, and it is skipped where one cannot be mounted.
    if (!disk.available()) GTEST_SKIP() << "mounting a small file system needs root";
    disk.fill();
    {
        settings_file settings;
        std::string name = "default_user";
        ASSERT_TRUE(settings.keys_for_user(name, false));
    }
    EXPECT_FALSE(exists("settings.dat"));
    settings_file settings;
    std::string name = "default_user";
    // A key whose save failed must not be handed out later, because it was never stored.
    EXPECT_FALSE(settings.keys_for_user(name, true)) << "the key of the failed save is still handed out";
}

TEST_F(SettingsFile, MissingFileIsNotDamage)
{
    const user_key_pair keys = make_user_with_backup();
    ASSERT_EQ(::unlink(path("settings.dat").c_str()), 0);
    {
        // A missing main file is not damage: the backup is loaded, nothing is set aside, and
        // settings.dat is written again from the backup.
        settings_file settings;
        EXPECT_TRUE(settings.loaded_from_backup());
        EXPECT_TRUE(settings.lookup_keys("default_user")->secret_key == keys.secret_key);
    }
    EXPECT_TRUE(kept_copies("settings.dat").empty());
    EXPECT_TRUE(exists("settings.dat")) << "restored from the backup";
}

TEST_F(SettingsFile, ReadErrorsReachTheCallerAndReplaceNothing)
{
    make_user_with_backup();
    ASSERT_EQ(::unlink(path("settings.dat").c_str()), 0);
    // A directory in place of settings.dat makes the load fail with an I/O error. The error must
    // reach the caller, with no copy kept and the backup left alone.
    ASSERT_EQ(::mkdir(path("settings.dat").c_str(), 0700), 0);  // opens, but cannot be read
    const std::string backup = read_file("settings.dat.bak");
    {
        settings_file settings;
        EXPECT_THROW(settings.get_int(int_setting::user_type), boost::system::system_error);
    }
    EXPECT_TRUE(kept_copies("settings.dat").empty());
    EXPECT_EQ(read_file("settings.dat.bak"), backup);

    ASSERT_EQ(::rmdir(path("settings.dat").c_str()), 0);
    const auto start = std::chrono::steady_clock::now();
    // With the directory gone, this load comes from the backup. Finishing within a second shows
    // that the failed load released the lock rather than leaving the next load to wait.
    settings_file settings;
    EXPECT_EQ(settings.user_names(), std::vector<std::string>{"default_user"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "the failed load let the lock go";
}

TEST_F(SettingsFile, BothFilesDamagedGivesDefaultsAndKeepsBoth)
{
    make_user_with_backup();
    // Both files are damaged, so the object starts from defaults without users and sets both files
    // aside.
    write_file("settings.dat", "garbage that is long enough to look sealed, but is not at all");
    write_file("settings.dat.bak", "");
    {
        settings_file settings;
        EXPECT_TRUE(settings.user_names().empty());
        EXPECT_EQ(settings.get_int(int_setting::relay_ping_period), 60);
        settings.set_int(int_setting::user_type, 5);
    }
    // Each damaged file is set aside once. kept_copies for settings.dat skips the backup's copies,
    // as shown above.
    EXPECT_EQ(kept_copies("settings.dat").size(), 1u);
    EXPECT_EQ(kept_copies("settings.dat.bak").size(), 1u);
    EXPECT_EQ(read_file("settings.dat.bak"), "") << "the damaged settings.dat never becomes the backup";
    settings_file settings;
    EXPECT_EQ(settings.get_int(int_setting::user_type), 5);
}

TEST_F(SettingsFile, UnavailableKeyStoreFailsClearlyAndChangesNothing)
{
    const user_key_pair keys = make_user_with_backup();
    const std::string main_before = read_file("settings.dat");
    const std::string backup_before = read_file("settings.dat.bak");
    forget_settings_encryption_key();
    store_->set_unavailable(true);
    {
        settings_file settings;
        // Both a change and a read must throw key_store_error. Neither may treat the sealed file
        // as damaged or make a new key.
        EXPECT_THROW(settings.set_int(int_setting::user_type, 9), key_store_error);
        EXPECT_THROW(settings.get_string(string_setting::device_uuid), key_store_error);
    }
    EXPECT_EQ(read_file("settings.dat"), main_before);
    EXPECT_EQ(read_file("settings.dat.bak"), backup_before);
    EXPECT_TRUE(kept_copies("settings.dat").empty());
    // The one added key is the one made on the first start in make_user_with_backup.
    EXPECT_EQ(store_->add_count(), 1) << "no new key was made";

    store_->set_unavailable(false);
    settings_file settings;
    std::string name = "default_user";
    EXPECT_TRUE(settings.keys_for_user(name, true)->secret_key == keys.secret_key);
}

TEST_F(SettingsFile, UnavailableKeyStoreOnFirstStartWritesNothing)
{
    store_->set_unavailable(true);
    {
        settings_file settings;
        std::string name = "default_user";
        EXPECT_THROW(settings.keys_for_user(name, false), key_store_error);
    }
    EXPECT_FALSE(exists("settings.dat"));
    // No key was added to the store, and no file was written.
    EXPECT_EQ(store_->add_count(), 0);
}

TEST_F(SettingsFile, FailedSealLeavesTheFileAloneAndNoTemporary)
{
    make_user_with_backup();
    const std::string main_before = read_file("settings.dat");
    settings_file settings;
    settings.set_int(int_setting::user_type, 11);
    forget_settings_encryption_key();
    store_->set_unavailable(true);
    // The failed save must leave the main file as it was and no temporary file behind. The
    // directory may hold only the two settings files and the lock file.
    EXPECT_THROW(settings.save(), key_store_error);
    EXPECT_EQ(read_file("settings.dat"), main_before);
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(dir_.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"settings.dat", "settings.dat.bak", "settings.lock"}));
    // The store is restored before settings is destroyed at the end of the test, when its pending
    // change can still be saved.
    store_->set_unavailable(false);
}

constexpr const char* increments_directory_variable = "TAVLO_SETTINGS_INCREMENTS_DIRECTORY";
constexpr const char* increments_signer_variable = "TAVLO_SETTINGS_INCREMENTS_SIGNER";

// Both the parent and the child processes build the same key file path from the shared directory.
std::string settings_key_path(const std::string& directory) { return directory + "/settings.key"; }

// One of the two processes of the test below, never run on its own: a hundred increments,
// each through a settings file of its own, in the directory and under the signing key the
// test hands over.
TEST(SettingsFileIncrements, DISABLED_AHundredFromAnotherProcess)
{
    const char* directory = std::getenv(increments_directory_variable);
    const char* signer = std::getenv(increments_signer_variable);
    ASSERT_NE(directory, nullptr);
    ASSERT_NE(signer, nullptr);
    set_configuration_directory(directory);
    // The key comes from a file in the shared directory, so every process opens settings.dat with
    // the same key.
    set_settings_key_store(std::make_shared<file_key_store>(settings_key_path(directory)));
    core_config config = current_core_config();
    // Loads the parent's hex-encoded signing key into the configuration. Both processes then check
    // certificates against the same key as the parent.
    ASSERT_EQ(sodium_hex2bin(config.certificate_signing_key.data(), config.certificate_signing_key.size(), signer,
                             std::strlen(signer), nullptr, nullptr, nullptr),
              0);
    set_core_config(config);

    int done = 0;
    // Each process allows up to 10000 attempts to reach 100 successes. An attempt that fails with
    // a system error changes nothing and is tried again.
    for (int attempt = 0; done < 100 && attempt < 10000; ++attempt) {
        try {
            settings_file settings;
            // The final total is only reached if no process's read and save of one object
            // interleave with the other's. Otherwise an increment is lost.
            settings.set_int(int_setting::onboarding_state, settings.get_int(int_setting::onboarding_state) + 1);
            settings.save();
            ++done;
        } catch (const boost::system::system_error&) {
            // The other process held the lock for too long; nothing was changed.
        }
    }
    EXPECT_EQ(done, 100);
}

TEST_F(SettingsFile, TwoProcessesIncrementingEndAtTheSum)
{
    // The key in a file, so that the other processes open the same settings.
    set_settings_key_store(std::make_shared<file_key_store>(settings_key_path(dir_.str())));
    {
        // Writes the starting value of 0 with the file-based key, so the children find an existing
        // file.
        settings_file settings;
        settings.set_int(int_setting::onboarding_state, 0);
    }
    // The buffer has room for two hex digits per byte plus the terminating NUL, which pop_back
    // then removes.
    std::string signer(2 * signer_.public_key.size() + 1, '\0');
    sodium_bin2hex(signer.data(), signer.size(), signer_.public_key.data(), signer_.public_key.size());
    signer.pop_back();

    tavlo::test::temp_dir logs;
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
        tavlo::test::spawn_options options;
        options.environment = {{increments_directory_variable, dir_.str()}, {increments_signer_variable, signer}};
        options.output_file = logs.str() + "/child" + std::to_string(child);
        // Each child runs the disabled test above in its own process, with the directory and
        // signing key passed in through the environment.
        const pid_t pid = tavlo::test::spawn_this_test("SettingsFileIncrements.DISABLED_AHundredFromAnotherProcess", options);
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (std::size_t child = 0; child < children.size(); ++child) {
        // Allows each child up to eight minutes. A child's output is printed only when its exit
        // status is not a clean 0.
        const int status = tavlo::test::wait_for_exit(children[child], std::chrono::minutes(8));
        std::ifstream in(logs.str() + "/child" + std::to_string(child));
        const std::string output(std::istreambuf_iterator<char>(in), {});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tavlo::test::describe_exit(status) << "\n" << output;
    }
    settings_file settings;
    // Two children of 100 increments each, starting from 0, give 200.
    EXPECT_EQ(settings.get_int(int_setting::onboarding_state), 200);
}

TEST_F(SettingsFile, ReadsTheFileFormatLeniently)
{
    settings_test::test_signer other_signer;
    BencodedDict dict;
    BencodedDict* user = dict.insert_dict("alice");
    std::string secret(32, '\x42');
    user->insert_string("private", secret.data(), secret.size());
    // Identities are read as a name followed by its certificate. Here the certified name is
    // followed by text that is not a certificate, and the last name has nothing after it, so no
    // identity survives.
    BencodedList* ids = user->insert_list("ids");
    ids->append_string("phone:15550000042");
    ids->append_string("not a certificate");
    ids->append_string("email:lonely@example.org");  // no certificate after it
    BencodedDict* broken = dict.insert_dict("bob");
    // A 31-byte key is invalid, so only that user is dropped while the user with a valid 32-byte
    // key remains.
    broken->insert_string("private", std::string(31, '\x01').c_str());
    dict.insert_int("not_a_user", 5);
    BencodedList* strings = dict.insert_list("settings_str");
    // String settings are matched by list position: s0 becomes the turn server host and s8 the
    // fifth relay host.
    for (int i = 0; i < 11; ++i) strings->append_string(("s" + std::to_string(i)).c_str());
    BencodedList* ints = dict.insert_list("settings_int");
    ints->append_int(1);
    ints->append_string("x");
    // Integer settings are also matched by position. The non-integer entry in the middle reads as
    // 0, the 3 lands on the ping period, and settings past the end of the list keep their values
    // from load.
    ints->append_int(3);
    write_settings_dict(dict);

    std::vector<std::string> lines;
    set_log_hook([&](log_level, std::string_view line) { lines.emplace_back(line); });
    settings_file settings;
    EXPECT_EQ(settings.user_names(), std::vector<std::string>{"alice"}) << "bob's 31-byte key drops bob only";
    set_log_hook({});

    std::string name = "alice";
    EXPECT_TRUE(settings.identities_for_user(name).empty());
    EXPECT_EQ(settings.get_string(string_setting::turn_server_host), "s0");
    EXPECT_EQ(settings.get_string(string_setting::relay_server_host_5), "s8");
    EXPECT_EQ(settings.get_string(string_setting::certificate_signing_key),
              std::string(signer_.public_key.begin(), signer_.public_key.end()))
        << "the stored signing key is always replaced by the built-in one";
    EXPECT_EQ(settings.get_int(int_setting::turn_server_port), 1);
    EXPECT_EQ(settings.get_int(int_setting::relay_server_port), 0);
    EXPECT_EQ(settings.get_int(int_setting::relay_ping_period), 3);
    EXPECT_GT(settings.get_int(int_setting::install_time), 0) << "a short list keeps the load-time values";

    // No log line may contain an identity in full. The phone identity must appear masked to its
    // last two digits.
    bool masked = false;
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("15550000042"), std::string::npos) << line;
        EXPECT_EQ(line.find("lonely@"), std::string::npos) << line;
        masked = masked || line.find("phone:...42") != std::string::npos;
    }
    EXPECT_TRUE(masked);
}

TEST_F(SettingsFile, OnlyBadKeysMakeTheFileUnreadable)
{
    BencodedDict dict;
    dict.insert_dict("alice")->insert_string("private", std::string(31, '\x01').c_str());
    dict.insert_list("settings_int")->append_int(77);
    write_settings_dict(dict);
    // Here the only user has a bad key, so the whole file is rejected: it is set aside, and its
    // integer setting is not used.
    settings_file settings;
    EXPECT_TRUE(settings.user_names().empty());
    EXPECT_NE(settings.get_int(int_setting::turn_server_port), 77) << "the file was not used";
    EXPECT_EQ(kept_copies("settings.dat").size(), 1u);
}

TEST_F(SettingsFile, UnknownNamesNeverGetTheUsersKeys)
{
    BencodedDict dict;
    dict.insert_dict("alice")->insert_string("private", std::string(32, '\x42').c_str());
    write_settings_dict(dict);
    {
        settings_file settings;
        std::string stranger = "mallory";
        // A name that matches no user gets no user, no keys and no identities, even when a user
        // may be created.
        EXPECT_EQ(settings.find_user(stranger), nullptr);
        EXPECT_FALSE(settings.keys_for_user(stranger, true));
        EXPECT_TRUE(settings.identities_for_user(stranger).empty());

        // When the file holds exactly one user, that user answers to "default_user" and is renamed
        // to it. The rename is saved when the object goes.
        std::string name = "default_user";
        const settings_user* user = settings.find_user(name);
        ASSERT_NE(user, nullptr) << "the only user answers to default_user";
        EXPECT_EQ(settings.user_names(), std::vector<std::string>{"default_user"});
        EXPECT_FALSE(settings.keys_for_user(stranger, false)) << "nor does making a user hand them out";
        EXPECT_EQ(settings.user_names(), std::vector<std::string>{"default_user"});
    }
    settings_file settings;
    EXPECT_EQ(settings.user_names(), std::vector<std::string>{"default_user"}) << "the rename was saved";
    std::string name = "default_user";
    EXPECT_TRUE(settings.remove_user(name));
    // After remove_user, the keys are gone from memory as well as from the file.
    EXPECT_FALSE(settings.keys_for_user(name, true)) << "a removed user is not served from memory";
}

TEST_F(SettingsFile, KeepsOnlyTheNewestTenDistinctCopies)
{
    const std::string file = path("settings.dat");
    for (int i = 0; i < 12; ++i) {
        write_file("settings.dat", "damaged " + std::to_string(i));
        // Preserving the same bytes twice adds only one copy. Twelve distinct contents are limited
        // to the newest ten, "damaged 2" to "damaged 11".
        preserve_bad_settings_file(file);
        preserve_bad_settings_file(file);  // the same bytes are kept once
    }
    const auto copies = kept_copies("settings.dat");
    ASSERT_EQ(copies.size(), 10u);
    std::vector<std::string> contents;
    for (const auto& copy : copies) contents.push_back(read_file(copy));
    std::sort(contents.begin(), contents.end());
    // Sorted as strings, "damaged 10" comes before "damaged 11" and "damaged 2", so it is first
    // once the two oldest copies are gone.
    EXPECT_EQ(contents.front(), "damaged 10");
    EXPECT_EQ(std::count(contents.begin(), contents.end(), "damaged 0"), 0);
    EXPECT_EQ(std::count(contents.begin(), contents.end(), "damaged 1"), 0);
}

}  // namespace

namespace {

TEST(MigrateSettings, CopiesTheCoreFilesOnce)
{
    tavlo::test::temp_dir old_dir;
    tavlo::test::temp_dir new_dir;
    auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // As these calls show, migrate_settings returns 1 when there is nothing to migrate, 0 when the
    // target directory is missing, and 2 after copying.
    EXPECT_EQ(migrate_settings(old_dir.str() + "/missing", new_dir.str()), 1) << "nothing to migrate";
    EXPECT_EQ(migrate_settings(old_dir.str(), new_dir.str()), 1) << "no settings.dat";
    EXPECT_EQ(migrate_settings(old_dir.str(), new_dir.str() + "/missing"), 0);

    write(old_dir.str() + "/settings.dat", "sealed");
    write(old_dir.str() + "/dht.dat", "state");
    write(new_dir.str() + "/settings.dat", "older");
    // Copying replaces a settings.dat already in the target. It also copies dht.dat, makes no
    // backup, and leaves a "migrated" marker.
    EXPECT_EQ(migrate_settings(old_dir.str(), new_dir.str()), 2);
    EXPECT_EQ(read(new_dir.str() + "/settings.dat"), "sealed");
    EXPECT_EQ(read(new_dir.str() + "/dht.dat"), "state");
    EXPECT_FALSE(std::ifstream(new_dir.str() + "/settings.dat.bak").good());
    EXPECT_TRUE(std::ifstream(new_dir.str() + "/migrated").good());

    write(old_dir.str() + "/settings.dat", "changed later");
    // Because of the marker, a later change in the old directory is not copied again.
    EXPECT_EQ(migrate_settings(old_dir.str(), new_dir.str()), 1) << "the marker stops a second migration";
    EXPECT_EQ(read(new_dir.str() + "/settings.dat"), "sealed");
}

}  // namespace
