/*
 * Tests two file formats for settings data: the sealed format, which encrypts and authenticates a
 * bencoded dictionary, and the hashed format, which appends a checksum trailer to plain bencoding.
 * The sealed tests write a sample dictionary through a write-locked file and read it back with
 * read_sealed_file. Each read returns one string, either the re-encoded data or the
 * file_damaged_error text, so every case is a single comparison. The tests check the size
 * overhead, a new nonce on each write, truncation on rewrite, that any cut, extension or flipped
 * bit counts as damage, and that a wrong key differs from an unavailable key store. The hashed
 * tests check the trailer layout, lenient reads and the error raised for a missing file.
 */
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/bencoding/benc_entity.h"
#include "core/foundation/locked_file.h"
#include "core/platform/key_store.h"
#include "core/settings/hashed_file.h"
#include "core/settings/sealed_file.h"
#include "settings_test_support.h"

namespace {

using settings_test::settings_fixture;

// The serialized buffer is released with std::free by the unique_ptr. The explicit length keeps
// embedded NUL bytes, such as the one in the sample list, inside the returned string.
std::string encode(const BencEntity& entity)
{
    size_t length = 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> bytes(BencEntity::serialize(entity, &length), &std::free);
    return std::string(reinterpret_cast<const char*>(bytes.get()), length);
}

// The sample covers a string, an integer above 32 bits (1 << 40 = 1099511627776), and a list
// holding a string with an embedded NUL and a negative integer. A round trip that drops high bits
// or stops at a NUL therefore fails the comparison.
void fill_sample(BencodedDict& dict)
{
    dict.insert_string("name", "value");
    dict.insert_int64("big", 1LL << 40);
    BencodedList* list = dict.insert_list("list");
    list->append_string("a\0b", 3);
    list->append_int(-1);
}

class SealedFile : public settings_fixture {
protected:
    void write_sample(const std::string& name)
    {
        BencodedDict dict;
        fill_sample(dict);
        // The file is opened without any truncation flag, so the rewrite test depends on
        // write_sealed_file cutting off older, longer content by itself.
        locked_file file(path(name), locked_file::write_bit | locked_file::create_bit);
        write_sealed_file(dict, file);
    }

    // The read, or the text of the damage it reports.
    std::string read_back(const std::string& name)
    {
        BencodedDict dict;
        locked_file file(path(name), 0);
        try {
            read_sealed_file(dict, file);
        } catch (const file_damaged_error& e) {
            // The prefix lets callers tell damage from data with one string comparison.
            return std::string("damaged: ") + e.what();
        }
        return encode(dict);
    }
};

TEST_F(SealedFile, RoundTripsWithAFreshNonceEveryWrite)
{
    BencodedDict sample;
    fill_sample(sample);
    const std::string plain = encode(sample);

    write_sample("a");
    write_sample("b");
    const std::string a = read_file("a");
    const std::string b = read_file("b");
    // A sealed file is the serialized plaintext plus a fixed overhead, and its leading
    // sealed_nonce_size bytes are the nonce. Two writes of identical content must therefore differ
    // there.
    EXPECT_EQ(a.size(), sealed_overhead + plain.size());
    EXPECT_NE(a.substr(0, sealed_nonce_size), b.substr(0, sealed_nonce_size));
    // Looking for the sample's string value checks that the content is not stored in clear.
    EXPECT_EQ(a.find("value"), std::string::npos) << "the plaintext must not show";
    EXPECT_EQ(read_back("a"), plain);
    EXPECT_EQ(read_back("b"), plain);
}

TEST_F(SealedFile, RewritingTruncatesTheOlderLongerContent)
{
    // This 500-byte file is longer than the sealed sample. If any trailing x bytes survived the
    // rewrite, the read below would report damage instead of the sample.
    write_file("f", std::string(500, 'x'));
    write_sample("f");
    BencodedDict sample;
    fill_sample(sample);
    EXPECT_EQ(read_back("f"), encode(sample));
}

TEST_F(SealedFile, AnyDamageIsReportedAsDamage)
{
    write_sample("good");
    const std::string good = read_file("good");
    struct damage {
        const char* what;
        std::string bytes;
    };
    // Each case has a length the reader must reject: none at all, one below the overhead, exactly
    // the overhead, one byte short of the good file, and one byte past it.
    std::vector<damage> cases = {
        {"empty", ""},
        {"shorter than nonce and tag", good.substr(0, sealed_overhead - 1)},
        {"nonce and tag only", good.substr(0, sealed_overhead)},
        {"cut by one byte", good.substr(0, good.size() - 1)},
        {"one byte more", good + "x"},
    };
    // Flips the lowest bit at offset 0, at sealed_nonce_size, at sealed_overhead and at the last
    // byte, so damage is tried at the start, at both boundaries and at the end.
    for (std::size_t at : {std::size_t(0), sealed_nonce_size, sealed_overhead, good.size() - 1}) {
        std::string flipped = good;
        flipped[at] ^= 0x01;
        cases.push_back({"bit flipped", flipped});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("bad", c.bytes);
        // rfind with position 0 is a prefix test. Only the prefix is compared because the damage
        // text differs between the cases.
        EXPECT_EQ(read_back("bad").rfind("damaged: ", 0), 0u);
    }
}

TEST_F(SealedFile, AnotherKeyCannotOpenIt)
{
    write_sample("f");
    // After the swap, the read uses a key other than the one the file was sealed with. The failure
    // must be an authentication failure, not a key store error.
    set_settings_key_store(std::make_shared<memory_key_store>());  // the kept key goes with its store
    EXPECT_EQ(read_back("f"), "damaged: sealed file does not authenticate");
}

TEST_F(SealedFile, AnUnavailableKeyStoreIsNotDamage)
{
    write_sample("f");
    // Forgetting the cached key forces both calls below to ask the store. They must throw
    // key_store_error rather than file_damaged_error, so a missing key is never mistaken for a
    // damaged file.
    forget_settings_encryption_key();
    store_->set_unavailable(true);
    BencodedDict dict;
    locked_file file(path("f"), 0);
    EXPECT_THROW(read_sealed_file(dict, file), key_store_error);
    locked_file out(path("g"), locked_file::write_bit | locked_file::create_bit);
    EXPECT_THROW(write_sealed_file(dict, out), key_store_error);
}

TEST(HashedFile, ChecksumWordsAreStoredLeastSignificantByteFirst)
{
    const auto checksum = hashed_file_checksum("de", 2);
    // SHA-1("de") is 600ccd1b 71569232 d01d110b c63e906b eab04d8c.
    const std::uint8_t expected[20] = {0x1b, 0xcd, 0x0c, 0x60, 0x32, 0x92, 0x56, 0x71, 0x0b, 0x11,
                                       0x1d, 0xd0, 0x6b, 0x90, 0x3e, 0xc6, 0x8c, 0x4d, 0xb0, 0xea};
    // Compares all 20 checksum bytes at once, so any slip in word order or byte order in any of
    // the five words fails.
    EXPECT_EQ(std::vector<std::uint8_t>(checksum.begin(), checksum.end()),
              std::vector<std::uint8_t>(std::begin(expected), std::end(expected)));
}

TEST(HashedFile, ReadsBackAndChecksItsTrailer)
{
    tavlo::test::temp_dir dir;
    const std::string file_path = dir.str() + "/dht.dat";
    BencodedDict sample;
    fill_sample(sample);
    const std::string plain = encode(sample);
    write_hashed_file(sample, file_path);

    auto contents = [&] {
        std::ifstream in(file_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto rewrite = [&](const std::string& bytes) { std::ofstream(file_path, std::ios::binary | std::ios::trunc) << bytes; };
    auto read = [&]() -> std::string {
        BencodedDict dict;
        try {
            read_hashed_file(dict, file_path);
        } catch (const file_damaged_error& e) {
            return std::string("damaged: ") + e.what();
        }
        return encode(dict);
    };

    const std::string written = contents();
    // The hashed file is the plain bencoding unchanged, followed by a trailer of
    // hashed_trailer_size bytes that ends with the four characters "hash".
    ASSERT_EQ(written.size(), plain.size() + hashed_trailer_size);
    EXPECT_EQ(written.substr(0, plain.size()), plain);
    EXPECT_EQ(written.substr(written.size() - 4), "hash");
    EXPECT_EQ(read(), plain);

    struct variant {
        const char* what;
        std::string bytes;
        std::string expected;
    };
    std::string changed = written;
    // The written file starts with the plaintext, so an offset found in plain is the same offset
    // in written.
    changed[plain.find("value")] = 'V';
    std::string bad_sum = written;
    // plain.size() is the first byte of the trailer, so this flips the high bit of the stored
    // checksum.
    bad_sum[plain.size()] ^= 0x80;
    // A missing or partial trailer is read as plain bencoding. A mismatch in either the data or
    // the checksum is reported as damage, and so are empty or unparsable bytes.
    const std::vector<variant> cases = {
        {"without a trailer", plain, plain},
        {"with a partial trailer", written.substr(0, written.size() - 1), plain},
        {"a byte of the value changed", changed, "damaged: invalid check-sum"},
        {"a byte of the checksum changed", bad_sum, "damaged: invalid check-sum"},
        {"empty", "", "damaged: empty file"},
        {"not bencoding", "garbage", "damaged: failed to parse bencoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rewrite(c.bytes);
        EXPECT_EQ(read(), c.expected);
    }
}

TEST(HashedFile, AMissingFileIsAnIoErrorNotDamage)
{
    tavlo::test::temp_dir dir;
    BencodedDict dict;
    try {
        // A missing file must surface as a boost system_error carrying ENOENT, not as
        // file_damaged_error.
        read_hashed_file(dict, dir.str() + "/missing");
        ADD_FAILURE() << "expected a system error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

}  // namespace
