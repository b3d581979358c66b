/*
 * Checks the image sealing helpers. seal_image encrypts a picture under a newly made key, which it
 * hands back as 64 lower-case hex digits. open_image reverses this into a buffer that the caller
 * sizes. The tests pin the output to a libsodium secret box with an all-zero nonce, so peers can
 * open it with libsodium alone, and they check that every refusal leaves the output buffer
 * untouched.
 */
#include "core/server/picture_seal.h"

#include "core/foundation/hex.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

namespace {

std::string picture_of(std::size_t n)
{
    std::string bytes(n, '\0');
    // Fills n bytes with the pattern i*7+3, wrapped to the char width, so byte 0 is 3 and byte 1
    // is 10; a fixed pattern lets each run compare exactly.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    return bytes;
}

TEST(picture_seal, sealed_picture_opens_with_its_key_and_is_a_zero_nonce_secret_box)
{
    // An empty picture still yields a 16-byte authenticator; 4097 covers a picture just past 4096
    // bytes.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4097}}) {
        const std::string picture = picture_of(n);
        std::string key;
        const std::string sealed = seal_image(picture.data(), picture.size(), key);
        ASSERT_EQ(sealed.size(), n + 16);
        ASSERT_EQ(key.size(), 64u);
        ASSERT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;

        // Pre-filled with 'x', so a match with the picture proves open_image wrote every byte.
        std::string opened(n, 'x');
        EXPECT_EQ(open_image(key, sealed.data(), sealed.size(), opened.data(), opened.size()), 0) << n;
        EXPECT_EQ(opened, picture);

        // Peers open it with a plain secret box: authenticator first, nonce all zero.
        const std::string raw_key = *hex_decode(key);
        const std::array<unsigned char, crypto_secretbox_NONCEBYTES> nonce{};
        std::string expected(n + 16, '\0');
        crypto_secretbox_easy(reinterpret_cast<unsigned char*>(expected.data()),
                              reinterpret_cast<const unsigned char*>(picture.data()), n, nonce.data(),
                              reinterpret_cast<const unsigned char*>(raw_key.data()));
        EXPECT_EQ(sealed, expected) << n;
    }
}

TEST(picture_seal, every_picture_gets_a_fresh_key)
{
    const std::string picture = picture_of(100);
    std::string key1, key2;
    const std::string sealed1 = seal_image(picture.data(), picture.size(), key1);
    const std::string sealed2 = seal_image(picture.data(), picture.size(), key2);
    // With the nonce fixed at zero, only a new key makes two seals of the same picture differ, so
    // this test checks that both the key and the output change.
    EXPECT_NE(key1, key2);
    EXPECT_NE(sealed1, sealed2);
}

TEST(picture_seal, open_refuses_bad_keys_and_lengths_and_unauthentic_bytes)
{
    const std::string picture = picture_of(300);
    std::string key;
    const std::string sealed = seal_image(picture.data(), picture.size(), key);
    std::string other_key;
    // Sealing a single byte is a cheap way to get a well-formed key that differs from the
    // picture's own.
    seal_image(picture.data(), 1, other_key);
    std::string upper = key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string tampered = sealed;
    // Byte 200 lies past the 16-byte authenticator, so the flip lands in the ciphertext, at
    // picture byte 184.
    tampered[200] ^= 1;

    struct case_t {
        const char* name;
        std::string key;
        std::string sealed;
        std::size_t buffer_length;
        int expected;
    };
    // Any of these gives 6: a key that is not exactly 64 lower-case hex digits, a buffer not
    // exactly 16 bytes shorter than the sealed data, or sealed data under 16 bytes. A well-formed
    // key that fails authentication gives -1 instead.
    const case_t cases[] = {
        {"62 digits", key.substr(0, 62), sealed, 300, 6},
        {"66 digits", key + "00", sealed, 300, 6},
        {"63 digits", key.substr(0, 63), sealed, 300, 6},
        {"upper-case digits", upper, sealed, 300, 6},
        {"buffer one short", key, sealed, 299, 6},
        {"buffer one long", key, sealed, 301, 6},
        {"shorter than an authenticator", key, sealed.substr(0, 15), 0, 6},
        {"another picture's key", other_key, sealed, 300, -1},
        {"one bit flipped", key, tampered, 300, -1},
    };
    for (const case_t& c : cases) {
        std::string buffer(c.buffer_length, 'x');
        EXPECT_EQ(open_image(c.key, c.sealed.data(), c.sealed.size(), buffer.data(), buffer.size()), c.expected)
            << c.name;
        // A refused picture leaves nothing of itself in the caller's buffer.
        EXPECT_EQ(buffer, std::string(c.buffer_length, 'x')) << c.name;
    }
}

}  // namespace
