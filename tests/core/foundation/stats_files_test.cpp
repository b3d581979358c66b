/*
 * Tests the statistics files. stats.dat is a fixed array of 8-byte counters in host order, which
 * in-memory tracking counters are added to and subtracted from. contact_stats.dat is a sorted list
 * of 32-byte contact keys. Each test gets a fresh temporary configuration directory with counters
 * and contacts cleared, and a log hook that collects messages so failures that only log can be
 * checked. One test starts a second process running the disabled adder test, so that both add to
 * the same counter file at once; it passes only if no addition is lost.
 */
#include "core/foundation/stats_files.h"

#include "core/foundation/configuration_directory.h"
#include "core/foundation/log.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class stats_files_test : public testing::Test {
protected:
    void SetUp() override
    {
        // Set before anything reads it, and reset in TearDown so later tests do not use this
        // directory.
        set_configuration_directory(dir_.str());
        tracking_take_and_zero();
        contact_stats_clear();
        // The hook may run on other threads, so log_ is guarded by log_mutex_ here and in logged.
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

    // The name is appended directly to the directory value, with no separator added.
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
    // values[i] = start + step * i; ramp(1, 0) gives all ones.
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
    // 536 bytes are 67 counters of 8 bytes; the last, index 66, starts at byte 528.
    ASSERT_EQ(bytes.size(), 536u);
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::memcpy(&first, bytes.data(), 8);
    std::memcpy(&last, bytes.data() + 66 * 8, 8);
    EXPECT_EQ(first, 1 - 1000);
    // a[66] is 67 and b[66] is -1000 + 37 * 66 = 1442, so the last counter is 1509.
    EXPECT_EQ(last, 67 + (-1000 + 37 * 66));

    subtract_disk_counters(a);
    tracking_values read{};
    read_disk_counters(read);
    // Subtracting a leaves exactly b, and the file keeps its full size.
    EXPECT_EQ(read, b);
    EXPECT_EQ(read_file("stats.dat").size(), 536u);
}

TEST_F(stats_files_test, reading_a_missing_or_short_file_gives_zeros_for_what_is_missing)
{
    tracking_values read = ramp(5, 5);
    // read starts nonzero to show that a missing file resets every value, not just leaves them.
    read_disk_counters(read);
    EXPECT_EQ(read, tracking_values{});
    EXPECT_TRUE(logged("error in read_disk_counters: (2)"));
    EXPECT_FALSE(boost::filesystem::exists(path("stats.dat"))) << "reading must not create the file";

    // Two whole counters and half of a third.
    std::string bytes(20, '\0');
    const std::int64_t values[2] = {42, -7};
    std::memcpy(bytes.data(), values, sizeof values);
    // The third counter has 4 of its 8 bytes; missing bytes count as zero, so read[2] is expected
    // to be 1.
    bytes[16] = 0x01;
    write_file("stats.dat", bytes);
    read_disk_counters(read);
    EXPECT_EQ(read[0], 42);
    EXPECT_EQ(read[1], -7);
    EXPECT_EQ(read[2], 1);
    for (std::size_t i = 3; i < read.size(); ++i) EXPECT_EQ(read[i], 0) << "index " << i;

    // Adding to a short file fills it to its whole size.
    add_disk_counters(ramp(1, 0));
    // Adding all ones gives 43 and -6 at the front and 1 where the file had nothing, and extends
    // it to 536 bytes.
    read_disk_counters(read);
    EXPECT_EQ(read[0], 43);
    EXPECT_EQ(read[66], 1);
    EXPECT_EQ(read_file("stats.dat").size(), 536u);
}

constexpr const char* adder_directory_variable = "TAVLO_STATS_ADDER_DIRECTORY";
constexpr int adder_rounds = 150;
// Where the other process says it is about to start adding.
constexpr int adder_ready_descriptor = 3;

// The other process of the test below, never run on its own.
TEST(stats_files_adder, DISABLED_adds_ones_in_another_process)
{
    const char* directory = std::getenv(adder_directory_variable);
    ASSERT_NE(directory, nullptr);
    set_configuration_directory(directory);
    const char ready = 1;
    // Sent after the directory is set, so the parent starts adding only once this process is about
    // to add.
    ASSERT_EQ(::write(adder_ready_descriptor, &ready, 1), 1);
    ::close(adder_ready_descriptor);
    for (int i = 0; i < adder_rounds; ++i) add_disk_counters(ramp(1, 0));
}

TEST_F(stats_files_test, two_processes_adding_at_once_keep_both_sums)
{
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    tavlo::test::temp_dir logs;
    tavlo::test::spawn_options options;
    options.environment = {{adder_directory_variable, dir_.str()}};
    options.descriptors = {{ready[1], adder_ready_descriptor}};
    options.output_file = logs.str() + "/adder";
    // After the spawn the parent closes its write end, so a child that exits without writing ends
    // the poll at end of file instead of at the deadline.
    const pid_t child = tavlo::test::spawn_this_test("stats_files_adder.DISABLED_adds_ones_in_another_process", options);
    ::close(ready[1]);
    ASSERT_GT(child, 0);
    // Both add at once only once the other process is past its start.
    pollfd entry{ready[0], POLLIN, 0};
    char byte = 0;
    const int start_ms = static_cast<int>(std::chrono::milliseconds(tavlo::test::start_deadline).count());
    const bool started = ::poll(&entry, 1, start_ms) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // Without the ready byte nothing is added, and the assertions below report the child's output.
    if (started)
        for (int i = 0; i < adder_rounds; ++i) add_disk_counters(ramp(1000, 0));
    const int status = tavlo::test::wait_for_exit(child, std::chrono::minutes(3));
    std::ifstream in(options.output_file);
    const std::string output(std::istreambuf_iterator<char>(in), {});
    ASSERT_TRUE(started) << "the other process did not start\n" << output;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tavlo::test::describe_exit(status) << "\n" << output;

    tracking_values read{};
    read_disk_counters(read);
    // Each counter gets 150 * 1 from the child and 150 * 1000 here, 150150 in all; an addition
    // overwritten by the other process would leave less.
    for (std::int64_t value : read) ASSERT_EQ(value, adder_rounds * 1001);
}

TEST_F(stats_files_test, a_failed_flush_puts_the_counters_back)
{
    tracking_add(BytesTx, 100);
    tracking_add(DhtRx, 7);
    // A successful flush moves the counters to the file and leaves the in-memory ones at zero.
    flush_core_counters();
    EXPECT_EQ(tracking_snapshot(), tracking_values{});

    // A folder where the file should be makes every open fail.
    tracking_add(BytesTx, 5);
    boost::filesystem::rename(path("stats.dat"), path("stats.kept"));
    boost::filesystem::create_directory(path("stats.dat"));
    // The flush throws, and the 5 it took is added back to memory.
    EXPECT_THROW(flush_core_counters(), boost::system::system_error);
    EXPECT_EQ(tracking_snapshot()[BytesTx], 5);

    boost::filesystem::remove(path("stats.dat"));
    boost::filesystem::rename(path("stats.kept"), path("stats.dat"));
    flush_core_counters();
    tracking_values read{};
    read_disk_counters(read);
    // With the file restored, the flush adds 5 to the 100 already there.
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
    // The pointer overload adds the same kind of key; high, added twice, is kept once.
    contact_stats_add(low.data());
    contact_stats_add(high);
    {
        std::unique_lock<std::mutex> held(stats_mutex);
        contact_stats_save(held);
        // contact_stats_save releases the lock it is handed.
        EXPECT_FALSE(held.owns_lock());
    }
    const std::string saved = read_file("contact_stats.dat");
    ASSERT_EQ(saved.size(), 64u);
    EXPECT_EQ(std::memcmp(saved.data(), low.data(), 32), 0);
    // Keys are written in set order, low before high, 32 bytes each.
    EXPECT_EQ(std::memcmp(saved.data() + 32, high.data(), 32), 0);

    // The file gains a third key and a cut record, which is dropped.
    const contact_key middle = key_of(0x80);
    // The trailing 31 bytes are one short of a key, so that record is dropped on load.
    write_file("contact_stats.dat",
               saved + std::string(middle.begin(), middle.end()) + std::string(31, 'x'));
    contact_stats_clear();
    contact_stats_add(key_of(0x01, 0x22));
    // Loading merges the file into the set: the key added before the load stays.
    contact_stats_load();
    {
        std::lock_guard<std::mutex> lock(stats_mutex);
        // contacts_seen_online is read under stats_mutex.
        EXPECT_EQ(contacts_seen_online, (std::set<contact_key>{low, middle, high, key_of(0x01, 0x22)}));
    }

    // A save cuts the file to exactly the set.
    contact_stats_clear();
    contact_stats_add(middle);
    std::unique_lock<std::mutex> held(stats_mutex);
    contact_stats_save(held);
    // The file shrinks from 127 bytes to the single 32-byte key.
    EXPECT_EQ(read_file("contact_stats.dat"), std::string(middle.begin(), middle.end()));
}

}  // namespace
