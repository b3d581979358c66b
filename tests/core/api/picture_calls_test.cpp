/*
 * Tests the picture calls of the core API against the fixture's test server. An upload returns a
 * key and an identifier, and a fetch with both returns the same bytes through an on-disk cache
 * under the configuration directory. The cache calls store an identifier only once and refuse
 * identifiers that would leave the cache folder. Sizes out of range are refused before any request
 * reaches the server. The fixture points the picture store at that server before each test.
 */
#include "core/api/libcommunicator.h"

#include "api_fixture.h"
#include "core/api/libcommunicator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;

class picture_calls_test : public api_test {
protected:
    // The base SetUp runs first so the configuration exists. The current configuration is then
    // copied with only the picture store address changed, so every upload and fetch in these tests
    // goes to the fixture's server.
    void SetUp() override
    {
        api_test::SetUp();
        core_config config = current_core_config();
        config.picture_store_url = server.base_url();
        set_core_config(config);
    }

    // Ends with a slash so an identifier can be appended directly to form the cached file's path.
    std::string cache_folder() const { return (dir.path() / "Cache" / "Images").string() + "/"; }
};

// Gives a fixed pattern that is not constant, truncated to 8 bits; for example i = 20 gives 267,
// stored as 11.
std::vector<std::uint8_t> picture_of(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 7);
    return bytes;
}

TEST_F(picture_calls_test, an_uploaded_picture_comes_back_through_the_cache_of_the_configuration_directory)
{
    const std::vector<std::uint8_t> picture = picture_of(3000);
    std::string key, id;
    ASSERT_EQ(communicator_upload_image(picture.data(), picture.size(), key, id), communicator_ok);

    std::vector<std::uint8_t> out(picture.size());
    ASSERT_EQ(communicator_get_image(key, id, out.data(), out.size()), communicator_ok);
    EXPECT_EQ(out, picture);
    const std::string cached = communicator_image_cache_get(id);
    // The cache holds more than the picture itself: 3016 bytes for this 3000-byte picture.
    EXPECT_EQ(cached.size(), picture.size() + 16);
    EXPECT_TRUE(fs::exists(cache_folder() + id));

    // A wrong key opens nothing; a wrong length is refused before any decryption.
    std::string other_key(64, 'a');
    EXPECT_EQ(communicator_get_image(other_key, id, out.data(), out.size()), communicator_picture_unopened);
    // 2999 bytes does not match the stored picture's length, so the call answers
    // communicator_invalid_argument rather than the wrong-key result.
    EXPECT_EQ(communicator_get_image(key, id, out.data(), out.size() - 1), communicator_invalid_argument);
}

TEST_F(picture_calls_test, cache_calls_store_once_and_refuse_identifiers_that_leave_the_folder)
{
    const std::uint8_t first[] = {1, 2, 3};
    const std::uint8_t second[] = {9, 9, 9, 9};
    communicator_image_cache_put("p7", first, sizeof first);
    communicator_image_cache_put("p7", second, sizeof second);
    EXPECT_EQ(communicator_image_cache_get("p7"), std::string("\1\2\3", 3));

    for (const char* id : {"../p8", "../../settings.dat", "Images/../../p9", ".p10"}) {
        communicator_image_cache_put(id, first, sizeof first);
        EXPECT_EQ(communicator_image_cache_get(id), "") << id;
    }
    std::vector<std::string> files;
    for (fs::recursive_directory_iterator it(dir.path()), end; it != end; ++it) {
        if (fs::is_regular_file(it->status())) files.push_back(it->path().lexically_relative(dir.path()).string());
    }
    EXPECT_THAT(files, testing::Not(testing::Contains(testing::HasSubstr("p8"))));
    EXPECT_THAT(files, testing::Not(testing::Contains(testing::HasSubstr("p9"))));
    EXPECT_THAT(files, testing::Not(testing::Contains(testing::HasSubstr("p10"))));
    EXPECT_FALSE(fs::exists(dir.path() / "settings.dat"));
}

TEST_F(picture_calls_test, sizes_beyond_a_picture_are_refused)
{
    std::string key, id = "old";
    // One byte over 32 MiB, that is 33554433 bytes, is refused on size alone, so the null data
    // pointer is never read. The identifier passed in stays as it was.
    EXPECT_EQ(communicator_upload_image(nullptr, (std::size_t{32} << 20) + 1, key, id),
              communicator_invalid_argument);
    EXPECT_EQ(id, "old");
    // The largest possible size_t is refused in the same way, also with a null buffer.
    EXPECT_EQ(communicator_get_image(std::string(64, 'a'), "p1", nullptr, static_cast<std::size_t>(-1)),
              communicator_invalid_argument);
    // Neither refused call sent a request.
    EXPECT_EQ(server.http().request_count(), 0u);
}

}  // namespace
