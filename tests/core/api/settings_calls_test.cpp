/*
 * Tests the settings calls of the core API on the fixture's configuration directory and its
 * settings.dat. They cover creating users and their keys, and naming contacts from an encrypted
 * contact file. They also cover integer and string settings with bounds on the index, the
 * onboarding statistics event, an unreachable key store, export and import of a user, and a full
 * disk. The calls answer 0 on success; the tests also expect 3 for a user that already exists, 4
 * for a refused index or a failed store, and 7 for a refused import.
 */
#include "core/api/libcommunicator.h"

#include "api_fixture.h"
#include "core/bencoding/benc_entity.h"
#include "core/communicator/contact_file.h"
#include "core/foundation/hex.h"
#include "core/foundation/key_handle.h"
#include "support/full_disk.h"

#include <gmock/gmock.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <functional>
#include <iterator>

namespace {

using testing::ElementsAre;

using settings_calls = api_test;

TEST_F(settings_calls, users_are_made_once_and_keep_their_keys)
{
    EXPECT_TRUE(communicator_all_users().empty());
    // Before any user exists, the key lookup answers an empty string.
    EXPECT_EQ(communicator_public_key_for_user("default_user"), "");

    ASSERT_EQ(communicator_create_user("default_user"), 0);
    const std::string key = communicator_public_key_for_user("default_user");
    // Sixty-four lower-case hex digits, that is 32 key bytes.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

    // The write time is recorded so the repeated creation can be shown not to rewrite
    // settings.dat.
    const auto modified = boost::filesystem::last_write_time(dir.path() / "settings.dat");
    EXPECT_EQ(communicator_create_user("default_user"), 3);
    EXPECT_EQ(boost::filesystem::last_write_time(dir.path() / "settings.dat"), modified);
    EXPECT_EQ(communicator_public_key_for_user("default_user"), key);
    EXPECT_THAT(communicator_all_users(), ElementsAre("default_user"));
    EXPECT_TRUE(communicator_user_identities("default_user").empty());
}

TEST_F(settings_calls, the_contacts_of_the_contact_file_are_named_by_their_keys)
{
    // Both with no user and with no contact file, the list is empty rather than an error.
    EXPECT_TRUE(communicator_user_contacts("default_user").empty()) << "no user";
    ASSERT_EQ(communicator_create_user("default_user"), 0);
    EXPECT_TRUE(communicator_user_contacts("default_user").empty()) << "no file";

    const auto user = hex_decode(communicator_public_key_for_user("default_user"));
    ASSERT_TRUE(user);
    // The contact file's path is derived from the user's public key, so each user has their own
    // file.
    const std::string path = contact_file_path(public_key_t::from_bytes(*user));
    const std::string bob(32, 'b');
    const std::string left(32, 'l');
    BencodedDict root;
    BencodedDict* contacts = root.insert_dict("contacts");
    contacts->insert_dict(bob.data(), bob.size())->insert_list("messages");
    // The 5-byte key "short" is not 32 bytes long, so it is left out of the answer.
    contacts->insert_dict("short", 5)->insert_list("messages");
    // Kept for a message still waiting for it, though the user deleted the contact.
    BencodedDict* deleted = contacts->insert_dict(left.data(), left.size());
    deleted->insert_int64("left", 1);
    deleted->insert_list("messages")->append_dict()->insert_string("m", "waiting");
    write_contact_file(path, root);
    EXPECT_THAT(communicator_user_contacts("default_user"), ElementsAre(hex_encode(bob)));
    // Another name that is not a created user gets no contacts.
    EXPECT_TRUE(communicator_user_contacts("someone_else").empty());

    // A file that does not open names nobody.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "not sealed";
    EXPECT_TRUE(communicator_user_contacts("default_user").empty());
}

TEST_F(settings_calls, settings_round_trip_and_bad_indexes_are_refused)
{
    // Index 7 holds an integer and index 3 a string.
    EXPECT_EQ(communicator_set_int_setting(7, 2), 0);
    EXPECT_EQ(communicator_get_int_setting(7), 2);
    EXPECT_EQ(communicator_set_string_setting(3, "1.2-345"), 0);
    EXPECT_EQ(communicator_get_string_setting(3), "1.2-345");

    // -1, 12 and 1000 are refused with 4. The getter also answers 4 for them, which a stored 4
    // could not be told apart from.
    for (int index : {-1, 12, 1000}) {
        EXPECT_EQ(communicator_set_int_setting(index, 1), 4) << index;
        EXPECT_EQ(communicator_get_int_setting(index), 4) << index;
    }
    // For strings, -1 and 9 are refused, and the getter answers an empty string.
    for (int index : {-1, 9}) {
        EXPECT_EQ(communicator_set_string_setting(index, "x"), 4) << index;
        EXPECT_EQ(communicator_get_string_setting(index), "") << index;
    }
}

TEST_F(settings_calls, storing_the_onboarding_state_sends_the_onboarding_event)
{
    // Answers every request with a body reporting response code 200.
    tavlo::test::https_test_server stats([](const tavlo::test::recorded_request&) {
        return tavlo::test::http_reply{200, "{\"response_code\":200}"};
    });
    core_config config = current_core_config();
    config.statistics = true;
    config.statistics_url = stats.base_url();
    set_core_config(config);

    // Index 7 sends nothing. Storing index 3 sends two requests, "/?i=1338" followed by
    // "/e?i=1338".
    EXPECT_EQ(communicator_set_int_setting(7, 1), 0);
    EXPECT_EQ(stats.request_count(), 0u);
    EXPECT_EQ(communicator_set_int_setting(3, 2), 0);
    EXPECT_EQ(communicator_get_int_setting(3), 2);
    const auto requests = stats.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/?i=1338");
    EXPECT_EQ(requests[1].target, "/e?i=1338");

    // An event nobody accepts changes nothing of the answer.
    stats.force_status(500);
    // The setting is still stored and read back although the server answered 500.
    EXPECT_EQ(communicator_set_int_setting(3, 3), 0);
    EXPECT_EQ(communicator_get_int_setting(3), 3);
}

TEST_F(settings_calls, an_unreachable_settings_key_is_reported_not_thrown)
{
    // The key store is marked unavailable, and the cached settings key is dropped so the next call
    // has to ask the store.
    auto store = std::make_shared<memory_key_store>();
    store->set_unavailable(true);
    set_settings_key_store(store);
    forget_settings_encryption_key();

    // Every call answers 4, or an empty result, instead of throwing. Verification sends no request
    // at all.
    EXPECT_EQ(communicator_create_user("default_user"), 4);
    EXPECT_EQ(communicator_set_int_setting(7, 1), 4);
    EXPECT_EQ(communicator_get_int_setting(7), 4);
    EXPECT_EQ(communicator_get_string_setting(3), "");
    EXPECT_TRUE(communicator_all_users().empty());
    std::string code = "abc";
    std::vector<communicator_summoner> summoners;
    EXPECT_EQ(communicator_verify_identity("email:a@example.com", code, summoners, "default_user"), 4);
    EXPECT_EQ(server.http().request_count(), 0u);
}

}  // namespace

namespace {

TEST_F(settings_calls, an_exported_user_imports_into_another_configuration)
{
    ASSERT_EQ(communicator_create_user("default_user"), 0);
    const std::string key = communicator_public_key_for_user("default_user");
    // The export is copied into a string before its buffer is overwritten with zeros.
    const communicator_bytes exported = communicator_export_user("default_user");
    ASSERT_NE(exported.data, nullptr);
    const std::string encoded(reinterpret_cast<const char*>(exported.data), exported.size);
    std::fill(exported.data, exported.data + exported.size, 0);

    // An unknown user exports a null buffer.
    EXPECT_EQ(communicator_export_user("nobody").data, nullptr);
    // Half of an export is refused with 7.
    EXPECT_EQ(communicator_import_user(encoded.substr(0, encoded.size() / 2), "default_user"), 7);

    tavlo::test::temp_dir other;
    // A fresh, empty configuration directory stands for another installation, and the import there
    // gives the same key.
    set_configuration_directory(other.str());
    EXPECT_EQ(communicator_import_user(encoded, "default_user"), 0);
    EXPECT_EQ(communicator_public_key_for_user("default_user"), key);
}

}  // namespace

namespace {

// Reads the whole file as raw bytes, giving an empty string if the file cannot be opened.
std::string file_bytes(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates and exports a user in a temporary directory, then switches back to the original
// directory before the temporary one is destroyed. It answers an empty string if creation or
// export fails.
std::string exported_user_of_another_installation()
{
    tavlo::test::temp_dir other;
    const std::string own = get_configuration_directory();
    set_configuration_directory(other.str());
    std::string encoded;
    if (communicator_create_user("default_user") == 0) {
        const communicator_bytes exported = communicator_export_user("default_user");
        if (exported.data) encoded.assign(reinterpret_cast<const char*>(exported.data), exported.size);
    }
    set_configuration_directory(own);
    return encoded;
}

TEST_F(settings_calls, a_full_disk_is_reported_and_changes_nothing_stored)
{
    tavlo::test::full_disk disk(dir.str());
    if (!disk.available()) GTEST_SKIP() << "mounting a small file system needs root";

    // The first user, on a disk with no room: no key may be handed out that was never stored.
    disk.fill();
    EXPECT_EQ(communicator_create_user("default_user"), 4);
    EXPECT_EQ(communicator_public_key_for_user("default_user"), "");
    EXPECT_TRUE(communicator_all_users().empty());
    disk.free();

    ASSERT_EQ(communicator_create_user("default_user"), 0);
    const std::string key = communicator_public_key_for_user("default_user");
    ASSERT_EQ(communicator_set_int_setting(7, 2), 0);
    ASSERT_EQ(communicator_set_string_setting(3, "1.0-1"), 0);
    const std::string encoded = exported_user_of_another_installation();
    ASSERT_FALSE(encoded.empty());
    // A snapshot of settings.dat, compared after each failed change.
    const std::string stored = file_bytes(dir.path() / "settings.dat");

    disk.fill();
    struct change {
        const char* name;
        std::function<int()> call;
    };
    // Each change must answer 4 on the full disk and leave the file bytes, both settings and the
    // user's key as they were.
    const change changes[] = {
        {"integer setting", [] { return communicator_set_int_setting(7, 5); }},
        {"string setting", [] { return communicator_set_string_setting(3, "2.0-2"); }},
        {"import", [&] { return communicator_import_user(encoded, "default_user"); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 4) << "a change that was not written is not reported as made";
        EXPECT_EQ(file_bytes(dir.path() / "settings.dat"), stored);
        EXPECT_EQ(communicator_get_int_setting(7), 2);
        EXPECT_EQ(communicator_get_string_setting(3), "1.0-1");
        EXPECT_EQ(communicator_public_key_for_user("default_user"), key);
    }
}

}  // namespace
