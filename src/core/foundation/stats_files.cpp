/*
 * Keeps the running totals of the usage counters in stats.dat and the contacts seen online in
 * contact_stats.dat. Each file access opens a locked_file with the lock bit, and the lock lasts
 * until the handle closes at the end of its scope, so a read-modify-write of the totals runs under
 * a single lock. flush_core_counters moves the in-memory counters into stats.dat and puts them
 * back when that fails. The contact set lives in memory under stats_mutex and is loaded from and
 * saved to disk as a whole.
 */
#include "core/foundation/stats_files.h"

#include "core/foundation/configuration_directory.h"
#include "core/foundation/locked_file.h"
#include "core/foundation/log.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

std::mutex stats_mutex;
std::set<contact_key> contacts_seen_online;

namespace {

std::string contact_stats_path()
{
    return get_configuration_directory() + "contact_stats.dat";
}

void read_counters(locked_file& file, tracking_values& counters)
{
    // Zero-filled, so a short or empty file leaves the missing counters at zero; the bytes are
    // copied in host byte order.
    unsigned char bytes[stats_file_size] = {};
    file.read(bytes, sizeof bytes);
    std::memcpy(counters.data(), bytes, sizeof bytes);
}

// Totals wrap rather than overflow: the file is only ever a running sum.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b, int sign)
{
    // Computed on unsigned values, where overflow is defined; for example, INT64_MAX plus 1 comes
    // back as INT64_MIN.
    const std::uint64_t ua = static_cast<std::uint64_t>(a);
    const std::uint64_t ub = static_cast<std::uint64_t>(b);
    return static_cast<std::int64_t>(sign > 0 ? ua + ub : ua - ub);
}

void change_disk_counters(const tracking_values& counters, int sign)
{
    // The file stays locked from the read to the write, so two adders, in this process or another,
    // cannot lose each other's sums.
    locked_file file(stats_file_path(), locked_file::write_bit | locked_file::create_bit | locked_file::lock_bit);
    tracking_values totals{};
    read_counters(file, totals);
    for (std::size_t i = 0; i < tracking_counter_count; ++i) totals[i] = wrapping_add(totals[i], counters[i], sign);
    // Overwrites from the start, so the file keeps exactly 536 bytes.
    file.seek(0);
    unsigned char bytes[stats_file_size];
    std::memcpy(bytes, totals.data(), sizeof bytes);
    if (file.write(bytes, sizeof bytes) != sizeof bytes) throw std::runtime_error("short write to stats.dat");
}

}  // namespace

void add_disk_counters(const tracking_values& counters)
{
    change_disk_counters(counters, 1);
}

void subtract_disk_counters(const tracking_values& counters)
{
    change_disk_counters(counters, -1);
}

void read_disk_counters(tracking_values& counters)
{
    // Zeros first, so a failed open or read leaves every counter at zero.
    counters.fill(0);
    try {
        // lock_bit without create_bit, so a missing file makes the open fail, and that failure is
        // logged.
        locked_file file(stats_file_path(), locked_file::lock_bit);
        read_counters(file, counters);
    } catch (const boost::system::system_error& e) {
        log_error("error in read_disk_counters: (%d) %s", e.code().value(), e.what());
    } catch (const std::exception& e) {
        log_error("error in read_disk_counters: %s", e.what());
    }
}

std::string stats_file_path()
{
    return get_configuration_directory() + "stats.dat";
}

bool stats_file_damaged()
{
    try {
        locked_file file(stats_file_path(), locked_file::lock_bit);
        const std::uint64_t size = file.size();
        if (size == 0) return false;  // made, never written: zeros
        // Example: a 300-byte file counts as damaged, whatever its values.
        if (size != stats_file_size) return true;
        tracking_values totals{};
        read_counters(file, totals);
        return std::any_of(totals.begin(), totals.end(), [](std::int64_t total) { return total < 0; });
    } catch (const std::exception&) {
        return false;
    }
}

void flush_core_counters()
{
    // Taken before the file is touched, so counts added from now on build up afresh in
    // core_counters.
    const tracking_values taken = tracking_take_and_zero();
    try {
        add_disk_counters(taken);
    } catch (...) {
        // Adding back, rather than storing, keeps the counts that arrived during the failed write.
        for (std::size_t i = 0; i < tracking_counter_count; ++i)
            core_counters[i].fetch_add(taken[i], std::memory_order_relaxed);
        throw;
    }
}

void stats_check_in_counters(const std::int64_t* app_counters, std::size_t count, std::int64_t friends,
                             std::int64_t online_friends, std::int64_t seconds_since_last_check_in)
{
    // Application counters beyond 67 are ignored.
    count = std::min<std::size_t>(count, tracking_counter_count);
    for (std::size_t i = 0; i < count; ++i)
        core_counters[i].fetch_add(app_counters[i], std::memory_order_relaxed);
    tracking_add(FriendsAtCheckin, friends);
    tracking_add(OnlineFriendsAtCheckin, online_friends);
    tracking_add(SecondsSinceLastCheckin, seconds_since_last_check_in);
    flush_core_counters();
}

void contact_stats_add(const std::uint8_t* key32)
{
    contact_key key;
    std::memcpy(key.data(), key32, key.size());
    contact_stats_add(key);
}

void contact_stats_add(const contact_key& key)
{
    std::lock_guard<std::mutex> lock(stats_mutex);
    contacts_seen_online.insert(key);
}

void contact_stats_clear()
{
    std::lock_guard<std::mutex> lock(stats_mutex);
    contacts_seen_online.clear();
}

void contact_stats_load()
{
    std::set<contact_key> loaded;
    try {
        locked_file file(contact_stats_path(), locked_file::lock_bit);
        // Reads 32 bytes at a time; the loop stops at end of file or at a shorter trailing piece,
        // which is dropped.
        contact_key key;
        while (file.read(key.data(), key.size()) == key.size()) loaded.insert(key);
    } catch (const boost::system::system_error& e) {
        log_error("failed to load \"contact_stats.dat\": (%d) %s", e.code().value(), e.what());
        return;
    } catch (const std::exception& e) {
        log_error("failed to load \"contact_stats.dat\": %s", e.what());
        return;
    }
    // Merged only after the whole file is read, so a failure part-way leaves the set untouched.
    std::lock_guard<std::mutex> lock(stats_mutex);
    contacts_seen_online.insert(loaded.begin(), loaded.end());
}

void contact_stats_save(std::unique_lock<std::mutex>& held)
{
    // Copied while the caller's lock is still held; the lock stays released when this function
    // returns.
    std::vector<contact_key> keys(contacts_seen_online.begin(), contacts_seen_online.end());
    held.unlock();
    try {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(keys.size() * sizeof(contact_key));
        for (const contact_key& key : keys) bytes.insert(bytes.end(), key.begin(), key.end());
        // The bytes are built before the file is opened, which keeps the file lock short.
        locked_file file(contact_stats_path(),
                         locked_file::write_bit | locked_file::create_bit | locked_file::lock_bit);
        file.write(bytes.data(), bytes.size());
        // Truncating after the write drops leftover old keys: 10 keys before and 4 now leave 128
        // bytes.
        file.truncate(static_cast<std::int64_t>(bytes.size()));
    } catch (const boost::system::system_error& e) {
        log_error("failed to save \"contact_stats.dat\": (%d) %s", e.code().value(), e.what());
    } catch (const std::exception& e) {
        log_error("failed to save \"contact_stats.dat\": %s", e.what());
    }
}
