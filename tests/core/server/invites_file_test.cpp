/*
 * Tests for `invite_store`, which remembers which sealed invitations earlier polls have seen, by
 * their SHA-1 digests. The constructor loads the digests and a `time_stamp` from `invites.dat`.
 * `was_seen` reports whether an invitation's digest was loaded and records it for this poll. When
 * the store is destroyed, only the digests met in this poll and the time stamp are written back,
 * in the hashed-file layout. A file that is missing, damaged or lacks its list gives an empty
 * store, and a damaged one is copied aside before it is overwritten.
 */
#include "core/server/invites_file.h"

#include "core/bencoding/benc_entity.h"
#include "core/settings/hashed_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file in binary. A missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string digest_bytes(const std::string& sealed)
{
    // The raw 20-byte SHA-1, the form in which the store keeps each invitation.
    const sha1_hash h = sha1_digest(sealed);
    return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

class invites_file : public testing::Test {
protected:
    std::string path() const { return dir.str() + "/invites.dat"; }

    // The copies kept beside invites.dat ("invites.dat.<time>.<counter>").
    std::vector<std::string> kept_aside() const
    {
        std::vector<std::string> found;
        // Matching by prefix catches every copy whatever its suffix. The file itself does not
        // match, because the prefix has a trailing dot.
        for (const auto& entry : boost::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("invites.dat.", 0) == 0) found.push_back(entry.path().string());
        }
        return found;
    }

    tavlo::test::temp_dir dir;
};

TEST_F(invites_file, keeps_what_the_last_poll_met_in_the_hashed_layout)
{
    {
        invite_store store(path());
        // A new store starts empty, so nothing counts as seen, but both calls record their digests
        // for this poll.
        EXPECT_TRUE(store.time_stamp.empty());
        EXPECT_FALSE(store.was_seen("second"));
        EXPECT_FALSE(store.was_seen("first"));
        // Set before the store leaves scope, so it is part of what gets written.
        store.time_stamp = "t:2";
    }
    // {"invites": [digests ascending], "time_stamp": ...}, then SHA-1 and "hash".
    std::string a = digest_bytes("first"), b = digest_bytes("second");
    // Sorted because the store writes the digests in ascending byte order.
    if (b < a) std::swap(a, b);
    const std::string dict = "d7:invitesl20:" + a + "20:" + b + "e10:time_stamp3:t:2e";
    const auto sum = hashed_file_checksum(dict.data(), dict.size());
    // The file is the bencoded dictionary, its checksum bytes, then the literal four-byte trailer
    // "hash".
    EXPECT_EQ(read_all(path()), dict + std::string(sum.begin(), sum.end()) + "hash");

    {
        invite_store store(path());
        EXPECT_EQ(store.time_stamp, "t:2");
        EXPECT_TRUE(store.was_seen("first"));
        // "third" is recorded now, so this store writes "first" and "third" but not "second".
        EXPECT_FALSE(store.was_seen("third"));
    }
    {
        // "second" was not met by the poll before, so it counts as new again.
        invite_store store(path());
        EXPECT_TRUE(store.was_seen("first"));
        EXPECT_FALSE(store.was_seen("second"));
        // The first call records the digest, so the second call in the same poll finds it.
        EXPECT_TRUE(store.was_seen("second"));  // the same one twice in one poll
    }
}

TEST_F(invites_file, unusable_files_give_an_empty_store_and_bad_entries_are_skipped)
{
    const std::string good = digest_bytes("met");
    {
        BencodedDict file;
        BencodedList* invites = file.insert_list("invites");
        // A 19-byte string is not a digest, so it is skipped. So is the integer at 340, which
        // leaves exactly one loaded entry.
        invites->append_string(good.data(), 19);
        invites->append_string(good.data(), good.size());
        invites->append_int(5);
        file.insert_string("time_stamp", "t:9");
        write_hashed_file(file, path());
    }
    {
        invite_store store(path());
        EXPECT_EQ(store.loaded.size(), 1u);
        EXPECT_TRUE(store.was_seen("met"));
        EXPECT_EQ(store.time_stamp, "t:9");
        store.current.clear();  // leave the file as this test wrote it
    }
    {
        BencodedDict file;
        // Without an "invites" list the whole file is refused, and the time stamp is dropped as
        // well.
        file.insert_string("time_stamp", "t:9");
        write_hashed_file(file, path());
        invite_store store(path());
        EXPECT_EQ(store.time_stamp, "");
    }
    {
        std::string bytes = read_all(path());
        // The last four bytes are the "hash" trailer, so the sixth from the end falls among the
        // checksum bytes.
        bytes[bytes.size() - 6] ^= 1;  // inside the checksum
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
        invite_store store(path());
        EXPECT_TRUE(store.loaded.empty());
        EXPECT_EQ(store.time_stamp, "");
    }
    {
        invite_store store(dir.str() + "/missing/invites.dat");  // nor can it be written
        EXPECT_TRUE(store.loaded.empty());
    }
}

// A damaged file is moved aside before this poll's store replaces it.
TEST_F(invites_file, a_damaged_file_is_kept_aside_before_it_is_replaced)
{
    {
        invite_store store(path());
        store.was_seen("met");
        store.time_stamp = "t:4";
    }
    const std::string sound = read_all(path());
    std::string random_bytes(300, '\0');
    // A fixed pattern gives the same bytes in every run, and they do not form a valid hashed file.
    for (std::size_t i = 0; i < random_bytes.size(); ++i) random_bytes[i] = static_cast<char>(i * 7919 % 253);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"random bytes", random_bytes},
        {"cut short", sound.substr(0, sound.size() / 2)},
        {"a wrong check-sum", sound.substr(0, sound.size() - 5) + "Xhash"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Copies from the previous case are removed, so exactly one copy belongs to this case.
        for (const std::string& kept : kept_aside()) std::remove(kept.c_str());
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << c.bytes;
        {
            invite_store store(path());
            EXPECT_TRUE(store.loaded.empty());
            EXPECT_EQ(store.time_stamp, "");
            // Recording a digest gives the store something to write, which forces the damaged file
            // to be replaced.
            store.was_seen("new");
        }
        const auto aside = kept_aside();
        ASSERT_EQ(aside.size(), 1u) << "the damaged file was overwritten without a copy";
        // The copy keeps the damaged bytes unchanged, including the empty file.
        EXPECT_EQ(read_all(aside[0]), c.bytes);
        invite_store reread(path());
        EXPECT_TRUE(reread.was_seen("new")) << "this poll's store was not written";
    }
}

}  // namespace
