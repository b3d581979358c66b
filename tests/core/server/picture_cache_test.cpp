/*
 * Tests for `image_cache`, a folder of picture files named by identifier with a limit on total
 * bytes. `put` creates the folder (0700) and writes a file (0600) only if none exists, then
 * deletes the oldest regular files until the total fits the limit. `get` returns the bytes and
 * makes the file the newest by modification time. Identifiers that could leave the folder or name
 * hidden files are refused. Oversized files are not read, and store failures are logged instead of
 * thrown. The helpers make files of any logical size without using disk space, and set exact ages
 * so the order in which files are trimmed can be predicted.
 */
#include "core/server/picture_cache.h"

#include "cache_files.h"
#include "core/foundation/log.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tavlo::test::files_under;
using tavlo::test::temp_dir;
using testing::UnorderedElementsAre;
using testing::UnorderedElementsAreArray;

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file of that size that takes no room on the disk.
void write_sparse(const std::string& path, std::uint64_t size)
{
    // Opening with `O_TRUNC` and extending with `ftruncate` leaves a hole. `stat` reports the full
    // size, and that is the size trimming counts.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// Ages are counted from `now`, so that files given one age keep it however slowly they are made.
void set_age(const std::string& path, std::int64_t seconds, std::time_t now = std::time(nullptr))
{
    timespec times[2];
    // Access and modification times are both set, because the cache ranks files by their
    // modification time.
    times[0].tv_sec = times[1].tv_sec = now - seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::int64_t age_of(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Whole seconds since the last modification, measured against the clock at the time of the
    // call.
    return std::time(nullptr) - st.st_mtime;
}

class picture_cache_test : public testing::Test {
protected:
    // The trailing slash matters because the cache joins folder and identifier by plain
    // concatenation.
    std::string folder() const { return (root.path() / "Cache" / "Images").string() + "/"; }
    std::string in_cache(const std::string& name) const { return folder() + name; }

    temp_dir root;
};

TEST_F(picture_cache_test, a_stored_picture_reads_back_and_is_the_only_file_left)
{
    const image_cache cache(folder(), image_cache_limit);
    // Fourteen bytes with an embedded NUL show that the cache stores the bytes as they are.
    const std::string bytes("sealed\0picture", 14);
    EXPECT_EQ(cache.get("p1"), "");
    cache.put("p1", bytes.data(), bytes.size());

    EXPECT_EQ(cache.get("p1"), bytes);
    // No temporary or side files remain after a store.
    EXPECT_THAT(files_under(root.path()), UnorderedElementsAre("Cache/Images/p1"));
    struct stat st;
    ASSERT_EQ(::stat(in_cache("p1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(picture_cache_test, a_cached_picture_is_never_replaced)
{
    const image_cache cache(folder(), image_cache_limit);
    cache.put("p1", "first", 5);
    set_age(in_cache("p1"), 600);
    cache.put("p1", "second", 6);

    EXPECT_EQ(read_file(in_cache("p1")), "first");
    // The age is still about 600 seconds, so the second `put` neither rewrote nor touched the
    // file.
    EXPECT_NEAR(age_of(in_cache("p1")), 600, 5);
}

TEST_F(picture_cache_test, a_read_makes_the_picture_the_newest)
{
    const image_cache cache(folder(), 100);
    // Three 30-byte files make 90 bytes, under the limit of 100.
    for (const char* name : {"a", "b", "c"}) cache.put(name, std::string(30, 'x').data(), 30);
    set_age(in_cache("a"), 300);
    set_age(in_cache("b"), 200);
    set_age(in_cache("c"), 100);

    EXPECT_EQ(cache.get("a"), std::string(30, 'x'));
    EXPECT_LT(age_of(in_cache("a")), 5);
    // The total becomes 120 bytes. "b", which became the oldest once "a" was read, goes first,
    // leaving 90.
    cache.put("d", std::string(30, 'y').data(), 30);

    EXPECT_THAT(files_under(folder()), UnorderedElementsAre("a", "c", "d"));
}

struct trim_case {
    // Each case starts from `before` in an empty folder, stores "new" with `stored` bytes, and
    // expects exactly `after` to remain.
    const char* name;
    std::uint64_t limit;
    struct file {
        std::string name;
        std::uint64_t size;
        std::int64_t age;
    };
    std::vector<file> before;
    std::uint64_t stored;  // size of the picture "new" put afterwards
    std::vector<std::string> after;
};

TEST_F(picture_cache_test, storing_trims_the_oldest_files_down_to_the_limit)
{
    const std::uint64_t limit = image_cache_limit;
    const std::vector<trim_case> cases = {
        {"exactly at the limit keeps everything", limit, {{"big", limit - 20, 300}, {"small", 10, 200}}, 10,
         {"big", "small", "new"}},
        {"one byte over drops the oldest however large", limit, {{"big", limit - 20, 300}, {"small", 10, 200}}, 11,
         {"small", "new"}},
        {"as many as needed, oldest first", 100, {{"a", 40, 400}, {"b", 40, 300}, {"c", 40, 200}}, 50,
         {"c", "new"}},
        {"equal ages go by the greater name first", 100, {{"x1", 40, 100}, {"x2", 40, 100}}, 30, {"x1", "new"}},
        {"under the limit nothing goes", 1000, {{"a", 40, 400}}, 50, {"a", "new"}},
    };
    for (const trim_case& c : cases) {
        // Each case starts from an empty folder.
        fs::remove_all(folder());
        fs::create_directories(folder());
        // One reference time for all files in a case, so their relative ages are exact.
        const std::time_t now = std::time(nullptr);
        for (const auto& f : c.before) {
            write_sparse(in_cache(f.name), f.size);
            set_age(in_cache(f.name), f.age, now);
        }
        const image_cache cache(folder(), c.limit);
        const std::string bytes(c.stored, 'n');
        cache.put("new", bytes.data(), bytes.size());
        EXPECT_THAT(files_under(folder()), UnorderedElementsAreArray(c.after)) << c.name;
    }
}

TEST_F(picture_cache_test, trimming_counts_and_deletes_only_regular_files_in_the_folder)
{
    // A 500-byte file in a subfolder and a link to a 500-byte file outside would exceed the limit
    // of 100 if counted. Neither is counted or removed, so the 60-byte store fits.
    fs::create_directories(folder() + "sub");
    write_file(folder() + "sub/inner", std::string(500, 'i'));
    const std::string outside = (root.path() / "outside").string();
    write_file(outside, std::string(500, 'o'));
    ASSERT_EQ(::symlink(outside.c_str(), in_cache("link").c_str()), 0);

    const image_cache cache(folder(), 100);
    cache.put("new", std::string(60, 'n').data(), 60);

    EXPECT_THAT(files_under(root.path()),
                UnorderedElementsAre("outside", "Cache/Images/sub/inner", "Cache/Images/link", "Cache/Images/new"));
    EXPECT_EQ(read_file(outside), std::string(500, 'o'));
}

TEST_F(picture_cache_test, malformed_identifiers_reach_no_file)
{
    const std::string secret = (root.path() / "Cache" / "secret").string();
    fs::create_directories(folder());
    write_file(secret, "secret");
    write_file(in_cache(".hidden"), "hidden");
    const image_cache cache(folder(), image_cache_limit);

    // Each is refused by both `put` and `get`, including ".hidden", which exists in the folder,
    // and 129 characters.
    const std::vector<std::string> malformed = {"", "../secret", "..", ".", "a/b", "/tmp/x", ".hidden", "a..b", "p%2f", "a\\b",
                                 std::string("p\0x", 3), std::string(129, 'a'), "ü"};
    for (const std::string& id : malformed) {
        cache.put(id, "evil", 4);
        EXPECT_EQ(cache.get(id), "") << id;
    }
    // No file was created and the file outside the folder was not touched.
    EXPECT_THAT(files_under(root.path()), UnorderedElementsAre("Cache/secret", "Cache/Images/.hidden"));
    EXPECT_EQ(read_file(secret), "secret");

    // 128 characters is the longest identifier accepted.
    cache.put(std::string(128, 'a'), "ok", 2);
    EXPECT_EQ(cache.get(std::string(128, 'a')), "ok");
}

TEST_F(picture_cache_test, a_file_larger_than_any_picture_is_not_read)
{
    fs::create_directories(folder());
    // The file has a logical size of 32 MiB plus 17 bytes but occupies no disk space. `get`
    // returns nothing and leaves the file in place.
    write_sparse(in_cache("huge"), (std::uint64_t{32} << 20) + 17);
    const image_cache cache(folder(), image_cache_limit);
    EXPECT_EQ(cache.get("huge"), "");
    EXPECT_TRUE(fs::exists(in_cache("huge")));
}

TEST_F(picture_cache_test, a_failure_to_store_is_logged_and_not_raised)
{
    std::mutex mutex;
    std::vector<std::string> lines;
    // The hook appends under its own mutex. It is removed at 627 before `lines` and `mutex` go out
    // of scope.
    set_log_hook([&](log_level, std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(line);
    });
    // "Cache" is a file, so the folder cannot be made.
    write_file((root.path() / "Cache").string(), "in the way");
    const image_cache cache(folder(), image_cache_limit);
    EXPECT_NO_THROW(cache.put("p1", "bytes", 5));
    set_log_hook(nullptr);

    EXPECT_EQ(cache.get("p1"), "");
    ASSERT_FALSE(lines.empty());
    // The error text follows the fixed prefix, so only the start of the line is checked.
    EXPECT_THAT(lines.back(), testing::StartsWith("Exception while caching image: "));
}

}  // namespace
