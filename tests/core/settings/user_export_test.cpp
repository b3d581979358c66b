/*
 * Tests how certificates are stored for a user and how a user is exported and imported. A
 * certificate is accepted only for an existing user, and only if it carries that user's public key
 * and the given id and is signed by the installed key. Export writes a 32-byte key, a count byte,
 * and one record per phone or email identity: a kind byte, a length byte, the id text without its
 * prefix, the 64-byte signature and the 8-byte big-endian number. Import rebuilds the user and its
 * certificates from these bytes, and bad input leaves the settings untouched.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bencoding/benc_entity.h"
#include "core/foundation/locked_file.h"
#include "core/settings/sealed_file.h"
#include "core/settings/settings_file.h"
#include "settings_test_support.h"

namespace {

constexpr const char* phone = "phone:15551234567";  // 11 digits after the prefix
constexpr const char* email = "email:someone@example.org";

class UserExport : public settings_test::settings_fixture {
protected:
    user_key_pair make_user()
    {
        settings_file settings;
        std::string name = "default_user";
        // Dereferenced without a check, so the tests rely on this call yielding keys for
        // default_user.
        return *settings.keys_for_user(name, false);
    }

    bool add(const std::string& id, const user_certificate& certificate)
    {
        settings_file settings;
        std::string name = "default_user";
        return settings.add_certificate(name, id, certificate);
    }

    std::vector<std::uint8_t> export_default_user()
    {
        settings_file settings;
        const secure_bytes bytes = settings.export_user("default_user");
        return std::vector<std::uint8_t>(bytes.data(), bytes.data() + bytes.size());
    }
};

TEST_F(UserExport, StoresOnlyCertificatesOfTheUsersKeyAndId)
{
    const user_key_pair keys = make_user();
    public_key_t other_key;
    other_key.data()[0] = 1;
    settings_test::test_signer rogue;

    struct refused_case {
        const char* what;
        std::string id;
        user_certificate certificate;
    };
    // Each refused certificate differs from a valid one in exactly one respect: its key, its
    // identity, its signer, or an empty id.
    const std::vector<refused_case> refused = {
        {"another key", phone, signer_.certify(other_key, phone)},
        {"another identity", phone, signer_.certify(keys.public_key, "phone:15550000000")},
        {"another signer", phone, rogue.certify(keys.public_key, phone)},
        {"empty id", "", signer_.certify(keys.public_key, "")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(add(c.id, c.certificate));
    }

    EXPECT_TRUE(add(phone, signer_.certify(keys.public_key, phone, 1)));
    // A second certificate for an id already held reports success but does not replace the stored
    // one, as the number check below shows.
    EXPECT_TRUE(add(phone, signer_.certify(keys.public_key, phone, 2))) << "a second certificate is accepted";
    settings_file settings;
    std::string name = "default_user";
    const auto identities = settings.identities_for_user(name);
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities[0].certificate.number, 1u) << "but the first one stays";
    EXPECT_EQ(settings.identity_for_user(name, phone).certificate.identity, phone);
    // Lookup matches the whole id, so a prefix of a stored id finds nothing and yields an entry
    // with an empty id.
    EXPECT_EQ(settings.identity_for_user(name, "phone:1").id, "");
}

TEST_F(UserExport, ACertificateNeedsAUser)
{
    public_key_t key;
    key.data()[0] = 1;
    {
        settings_file settings;
        std::string name = "default_user";
        EXPECT_FALSE(settings.add_certificate(name, phone, signer_.certify(key, phone)));
        // Refusing the certificate must not create the user as a side effect, nor write
        // settings.dat.
        EXPECT_TRUE(settings.user_names().empty()) << "no user with zero keys is made";
    }
    EXPECT_FALSE(exists("settings.dat"));
}

TEST_F(UserExport, MovesAUserToAFreshInstallation)
{
    const user_key_pair keys = make_user();
    ASSERT_TRUE(add(phone, signer_.certify(keys.public_key, phone, 0x1122334455667788ULL)));
    ASSERT_TRUE(add(email, signer_.certify(keys.public_key, email)));
    ASSERT_TRUE(add("sip:elsewhere", signer_.certify(keys.public_key, "sip:elsewhere")));

    const auto exported = export_default_user();
    // The 33 bytes are 32 key bytes plus the count byte. Each record is 74 bytes (kind, length,
    // 64-byte signature, 8-byte number) plus its id text: 11 digits for the phone and 19
    // characters for the email. The sip id was accepted by add but is not written.
    ASSERT_EQ(exported.size(), 33u + (74 + 11) + (74 + 19)) << "the id of another kind is left out";
    EXPECT_EQ(exported[32], 2);
    // Identities are kept in the order they were added.
    EXPECT_EQ(exported[33], 1) << "phone";
    EXPECT_EQ(exported[34], 11);
    EXPECT_EQ(std::string(exported.begin() + 35, exported.begin() + 46), "15551234567");
    // The phone record starts at 33 and its text runs from 35 to 45, so its signature spans 46 to
    // 109 and the first number byte sits at 110.
    EXPECT_EQ(exported[46 + 64], 0x11) << "the number follows the signature, big-endian";
    EXPECT_EQ(exported[33 + 85], 0) << "email";

    tavlo::test::temp_dir fresh;
    // Switching to an empty directory makes the import land in settings that hold no users.
    set_configuration_directory(fresh.str());
    {
        settings_file settings;
        std::string name = "whoever";
        ASSERT_TRUE(settings.import_user(exported.data(), exported.size(), name));
        // Into settings with no users the import answers with default_user in place of the
        // requested name. With users present, as in the reserved-name test, the name passed in is
        // kept.
        EXPECT_EQ(name, "default_user");
    }
    settings_file settings;
    std::string name = "default_user";
    const auto imported = settings.keys_for_user(name, true);
    ASSERT_TRUE(imported);
    EXPECT_TRUE(imported->secret_key == keys.secret_key);
    EXPECT_TRUE(imported->public_key == keys.public_key);
    const auto identities = settings.identities_for_user(name);
    ASSERT_EQ(identities.size(), 2u);
    EXPECT_EQ(identities[0].id, phone);
    EXPECT_EQ(identities[1].id, email);
    for (const auto& identity : identities) {
        // The records carry neither the public key nor the id prefix, yet the imported
        // certificates verify and hold the user's key, so import rebuilds them from the key and
        // the record.
        EXPECT_TRUE(identity.certificate.verify(signer_.public_key.data())) << identity.id;
        EXPECT_TRUE(identity.certificate.public_key == keys.public_key);
        EXPECT_EQ(identity.certificate.identity, identity.id);
    }
    EXPECT_EQ(identities[0].certificate.number, 0x1122334455667788ULL);
    // Points the settings code back at the fixture's directory before fresh goes out of scope.
    set_configuration_directory(dir_.str());
}

TEST_F(UserExport, ImportIsAllOrNothing)
{
    const user_key_pair keys = make_user();
    ASSERT_TRUE(add(phone, signer_.certify(keys.public_key, phone)));
    const auto good = export_default_user();
    // 118 = 33 header bytes plus one 74-byte record with the 11-digit phone text.
    ASSERT_EQ(good.size(), 118u);

    struct bad_case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<bad_case> cases = {
        {"empty", {}},
        {"ends inside the signature", std::vector<std::uint8_t>(good.begin(), good.begin() + 80)},
        {"a byte after the record", good},
        {"zero secret key", good},
        {"changed number", good},
        {"changed identity", good},
    };
    cases[2].bytes.push_back(0);
    std::fill(cases[3].bytes.begin(), cases[3].bytes.begin() + 32, 0);
    // The last byte is the low byte of the record's number, which the signature covers.
    cases[4].bytes.back() ^= 1;
    // Byte 40 lies inside the phone digits (35 to 45), which the signature also covers.
    cases[5].bytes[40] ^= 1;

    tavlo::test::temp_dir fresh;
    set_configuration_directory(fresh.str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings_file settings;
        std::string name = "default_user";
        EXPECT_FALSE(settings.import_user(c.bytes.data(), c.bytes.size(), name));
        // Checked after every case, so a partial import left by any earlier case would show up
        // here.
        EXPECT_TRUE(settings.user_names().empty());
    }
    EXPECT_FALSE(exists("settings.dat")) << "a failed import changes nothing";
    set_configuration_directory(dir_.str());
}

TEST_F(UserExport, ReservedNamesAreRefused)
{
    const user_key_pair keys = make_user();
    const auto exported = export_default_user();
    {
        BencodedDict dict;
        // Writes a sealed settings.dat by hand that holds two users with 32-byte private entries.
        // The later name list shows default_user no longer present.
        dict.insert_dict("alice")->insert_string("private", std::string(32, '\x41').c_str());
        dict.insert_dict("bob")->insert_string("private", std::string(32, '\x42').c_str());
        locked_file file(path("settings.dat"), locked_file::write_bit | locked_file::create_bit);
        write_sealed_file(dict, file);
    }
    settings_file settings;
    for (const char* reserved : {"settings_str", "settings_int"}) {
        std::string name = reserved;
        // settings_str and settings_int are refused as user names even though the export itself is
        // valid.
        EXPECT_FALSE(settings.import_user(exported.data(), exported.size(), name)) << reserved;
    }
    std::string name = "carol";
    EXPECT_TRUE(settings.import_user(exported.data(), exported.size(), name));
    EXPECT_EQ(name, "carol");
    // Names come back sorted, with carol added next to the two users written by hand.
    EXPECT_EQ(settings.user_names(), (std::vector<std::string>{"alice", "bob", "carol"}));
    EXPECT_TRUE(settings.lookup_keys("carol")->public_key == keys.public_key);
    // Exporting a user that does not exist yields empty bytes.
    EXPECT_TRUE(settings.export_user("mallory").empty());
}

}  // namespace
