/*
 * Tests the fixed certificate layout: a 64-byte signature, a 32-byte public key, an 8-byte
 * big-endian number, then one length byte at offset 104 followed by that many identity bytes, so
 * 105 bytes come before the identity. Parsing must accept exactly what the length byte announces.
 * Serialising must round-trip and must refuse buffers or identities it cannot hold. A signature
 * made by test_signer must break when any covered byte changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings/user_certificate.h"
#include "settings_test_support.h"

namespace {

std::vector<std::uint8_t> serialized(const user_certificate& certificate)
{
    std::vector<std::uint8_t> bytes(user_certificate::max_size);
    const int size = certificate.serialize(bytes.data(), bytes.size());
    // serialize returns -1 on failure, and the helper then yields an empty vector instead of
    // resizing to a negative size.
    bytes.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    return bytes;
}

TEST(UserCertificate, ParsesOnlyWhatTheLengthByteAnnounces)
{
    struct parse_case {
        const char* what;
        std::size_t total;
        std::uint8_t identity_length;
        bool parses;
    };
    const std::vector<parse_case> cases = {
        {"header only, empty identity", 105, 0, true},
        {"one byte short of the header", 104, 0, false},
        {"identity of 10 cut at 9", 114, 10, false},
        {"identity of 10 with 5 bytes after it", 120, 10, true},
        {"identity of 255", 360, 255, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bytes(c.total, 'x');
        // The 104-byte case has no length byte at all. The others set one, so for example 114
        // bytes announcing 10 fall one short of the 115 needed.
        if (c.total > 104) bytes[104] = c.identity_length;
        user_certificate certificate;
        EXPECT_EQ(certificate.parse(bytes.data(), bytes.size()), c.parses);
        if (c.parses) {
            // Bytes past the announced identity are ignored: the 120-byte case yields exactly ten
            // identity bytes.
            EXPECT_EQ(certificate.identity, std::string(c.identity_length, 'x'));
        }
    }
}

TEST(UserCertificate, SerialisesTheDocumentedLayout)
{
    user_certificate certificate;
    for (std::size_t i = 0; i < 64; ++i) certificate.signature[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < 32; ++i) certificate.public_key.data()[i] = static_cast<std::uint8_t>(0xa0 + i);
    certificate.number = 0x0102030405060708ULL;
    certificate.identity = "email:a@b.c";
    const auto bytes = serialized(certificate);
    ASSERT_EQ(bytes.size(), 105u + 11u);
    EXPECT_EQ(bytes[63], 63);
    EXPECT_EQ(bytes[64], 0xa0);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 96, bytes.begin() + 104),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(bytes[104], 11);
    EXPECT_EQ(std::string(bytes.begin() + 105, bytes.end()), "email:a@b.c");

    user_certificate back;
    ASSERT_TRUE(back.parse(bytes.data(), bytes.size()));
    // Re-serialising the parsed copy reproduces every byte, signature included.
    EXPECT_EQ(serialized(back), bytes);

    std::uint8_t small[115];
    // This certificate needs 105 + 11 = 116 bytes, so a 115-byte buffer is refused.
    EXPECT_EQ(certificate.serialize(small, sizeof small), -1);
    certificate.identity.assign(256, 'x');
    std::uint8_t big[400];
    EXPECT_EQ(certificate.serialize(big, sizeof big), -1) << "the length byte cannot hold 256";
}

TEST(UserCertificate, AnyChangedByteBreaksTheSignature)
{
    settings_test::test_signer signer;
    public_key_t key;
    key.data()[0] = 9;
    const user_certificate good = signer.certify(key, "phone:15551234567");
    EXPECT_TRUE(good.verify(signer.public_key.data()));

    settings_test::test_signer other;
    EXPECT_FALSE(good.verify(other.public_key.data())) << "another signing key";

    const auto bytes = serialized(good);
    for (std::size_t at : {std::size_t(0), std::size_t(63), std::size_t(64), std::size_t(100), std::size_t(104),
                           bytes.size() - 1}) {
        SCOPED_TRACE(at);
        auto changed = bytes;
        changed[at] ^= 0x01;
        user_certificate certificate;
        // Flipping the low bit of the length byte can raise the announced length past the data,
        // which parse rejects. Every flip that still parses must fail verification.
        if (!certificate.parse(changed.data(), changed.size())) continue;  // a longer length byte
        EXPECT_FALSE(certificate.verify(signer.public_key.data()));
    }
}

}  // namespace
