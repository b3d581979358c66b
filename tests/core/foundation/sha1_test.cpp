/*
 * Checks sha1_digest against known message and digest pairs, and sha1_hasher by feeding one
 * message in two pieces split at each point.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/foundation/hex.h"
#include "core/foundation/sha1.h"

namespace {

std::string hex_of(const sha1_hash& digest)
{
    return hex_encode(digest.data(), digest.size());
}

TEST(Sha1, MatchesPublishedVectors)
{
    struct test_case {
        std::string message;
        const char* digest;
    };
    // The empty message is all padding; the 56-byte one needs a second block, since 56 + 1 + 8
    // bytes exceed 64; the 112-byte one spans two data blocks; a million characters run through
    // many.
    const test_case cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_of(sha1_digest(c.message)), c.digest) << "message of " << c.message.size() << " bytes";
    }
}

TEST(Sha1, PiecesGiveTheDigestOfTheWhole)
{
    const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // Split at every point, including around the 64-byte block boundary.
    for (std::size_t cut = 0; cut <= message.size(); ++cut) {
        sha1_hasher hasher;
        // cut runs from 0 to the full length, so either piece may be empty, and an empty update
        // must change nothing.
        hasher.update(std::string_view(message).substr(0, cut));
        hasher.update(std::string_view(message).substr(cut));
        EXPECT_EQ(hex_of(hasher.finish()), "84983e441c3bd26ebaae4aa1f95129e5e54670f1") << "cut at " << cut;
    }
}

}  // namespace
