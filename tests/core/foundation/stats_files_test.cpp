#include "core/foundation/stats_files.h"

#include "core/foundation/configuration_directory.h"
#include "core/foundation/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

class stats_files_test : public testing::Test {
protected:
    void SetUp() override
    {
        set_configuration_directory(dir_.str());
        tracking_take_and_zero();
        contact_stats_clear();
        set_log_hook([this](log_level, std::string_view message) {
            std::lock_guard<std::mutex> lock(log_mutex_);
            log_.emplace_back(message);
        });
    }
    void TearDown() override
    {
        set_log_hook(nullptr);
        tracking_take_and_zero();
        contact_stats_clear();
        set_configuration_directory("");
    }

    std::string path(const char* name) const { return get_configuration_directory() + name; }

    std::string read_file(const char* name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void write_file(const char* name, const std::string& bytes) const
    {
        std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
    }

    bool logged(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(log_mutex_);
        for (const std::string& line : log_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    tavlo::test::temp_dir dir_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

tracking_values ramp(std::int64_t start, std::int64_t step)
{
    tracking_values values;
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = start + step * static_cast<std::int64_t>(i);
    return values;
}

contact_key key_of(std::uint8_t first, std::uint8_t fill = 0x11)
{
    contact_key key;
    key.fill(fill);
    key[0] = first;
    return key;
}

TEST_F(stats_files_test, counters_add_and_subtract_in_host_order_on_the_file)
{
    const tracking_values a = ramp(1, 1);
    const tracking_values b = ramp(-1000, 37);
    add_disk_counters(a);
    add_disk_counters(b);

    const std::string bytes = read_file("stats.dat");
    ASSERT_EQ(bytes.size(), 536u);
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::memcpy(&first, bytes.data(), 8);
    std::memcpy(&last, bytes.data() + 66 * 8, 8);
    EXPECT_EQ(first, 1 - 1000);
    EXPECT_EQ(last, 67 + (-1000 + 37 * 66));

    subtract_disk_counters(a);
    tracking_values read{};
    read_disk_counters(read);
    EXPECT_EQ(read, b);
    EXPECT_EQ(read_file("stats.dat").size(), 536u);
}

TEST_F(stats_files_test, reading_a_missing_or_short_file_gives_zeros_for_what_is_missing)
{
    tracking_values read = ramp(5, 5);
    read_disk_counters(read);
    EXPECT_EQ(read, tracking_values{});
    EXPECT_TRUE(logged("error in read_disk_counters: (2)"));
    EXPECT_FALSE(boost::filesystem::exists(path("stats.dat"))) << "reading must not create the file";

    // Two whole counters and half of a third.
    std::string bytes(20, '\0');
    const std::int64_t values[2] = {42, -7};
    std::memcpy(bytes.data(), values, sizeof values);
    bytes[16] = 0x01;
    write_file("stats.dat", bytes);
    read_disk_counters(read);
    EXPECT_EQ(read[0], 42);
    EXPECT_EQ(read[1], -7);
    EXPECT_EQ(read[2], 1);
    for (std::size_t i = 3; i < read.size(); ++i) EXPECT_EQ(read[i], 0) << "index " << i;

    // Adding to a short file fills it to its whole size.
    add_disk_counters(ramp(1, 0));
    read_disk_counters(read);
    EXPECT_EQ(read[0], 43);
    EXPECT_EQ(read[66], 1);
    EXPECT_EQ(read_file("stats.dat").size(), 536u);
}

TEST_F(stats_files_test, two_processes_adding_at_once_keep_both_sums)
{
    constexpr int rounds = 150;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 0;
        try {
            for (int i = 0; i < rounds; ++i) add_disk_counters(ramp(1, 0));
        } catch (...) {
            status = 3;
        }
        ::_exit(status);
    }
    for (int i = 0; i < rounds; ++i) add_disk_counters(ramp(1000, 0));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    tracking_values read{};
    read_disk_counters(read);
    for (std::int64_t value : read) ASSERT_EQ(value, rounds * 1001);
}

TEST_F(stats_files_test, a_failed_flush_puts_the_counters_back)
{
    tracking_add(BytesTx, 100);
    tracking_add(DhtRx, 7);
    flush_core_counters();
    EXPECT_EQ(tracking_snapshot(), tracking_values{});

    // A folder where the file should be makes every open fail.
    tracking_add(BytesTx, 5);
    boost::filesystem::rename(path("stats.dat"), path("stats.kept"));
    boost::filesystem::create_directory(path("stats.dat"));
    EXPECT_THROW(flush_core_counters(), boost::system::system_error);
    EXPECT_EQ(tracking_snapshot()[BytesTx], 5);

    boost::filesystem::remove(path("stats.dat"));
    boost::filesystem::rename(path("stats.kept"), path("stats.dat"));
    flush_core_counters();
    tracking_values read{};
    read_disk_counters(read);
    EXPECT_EQ(read[BytesTx], 105);
    EXPECT_EQ(read[DhtRx], 7);
}

TEST_F(stats_files_test, contact_keys_are_kept_once_in_order_and_merged_from_the_file)
{
    // A missing file only logs; the save creates it.
    contact_stats_load();
    EXPECT_TRUE(logged("failed to load \"contact_stats.dat\": (2)"));

    const contact_key high = key_of(0xf0);
    const contact_key low = key_of(0x01);
    contact_stats_add(high);
    contact_stats_add(low.data());
    contact_stats_add(high);
    {
        std::unique_lock<std::mutex> held(stats_mutex);
        contact_stats_save(held);
        EXPECT_FALSE(held.owns_lock());
    }
    const std::string saved = read_file("contact_stats.dat");
    ASSERT_EQ(saved.size(), 64u);
    EXPECT_EQ(std::memcmp(saved.data(), low.data(), 32), 0);
    EXPECT_EQ(std::memcmp(saved.data() + 32, high.data(), 32), 0);

    // The file gains a third key and a cut record, which is dropped.
    const contact_key middle = key_of(0x80);
    write_file("contact_stats.dat",
               saved + std::string(middle.begin(), middle.end()) + std::string(31, 'x'));
    contact_stats_clear();
    contact_stats_add(key_of(0x01, 0x22));
    contact_stats_load();
    {
        std::lock_guard<std::mutex> lock(stats_mutex);
        EXPECT_EQ(contacts_seen_online, (std::set<contact_key>{low, middle, high, key_of(0x01, 0x22)}));
    }

    // A save cuts the file to exactly the set.
    contact_stats_clear();
    contact_stats_add(middle);
    std::unique_lock<std::mutex> held(stats_mutex);
    contact_stats_save(held);
    EXPECT_EQ(read_file("contact_stats.dat"), std::string(middle.begin(), middle.end()));
}

}  // namespace
