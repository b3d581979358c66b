#pragma once

#include "core/foundation/tracking_counters.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

// The files that carry usage statistics between reports: "stats.dat" (the 67 counters,
// signed 64-bit in host byte order, 536 bytes, no header) and "contact_stats.dat" (the
// 32-byte public keys of contacts seen online since the last accepted report). Both live
// in the configuration directory and are serialised by locked_file's lock, between
// threads and between processes.

// The usage counters under the name the statistics code uses for them.
inline auto& core_counters = tracking_counters;

inline constexpr std::size_t stats_file_size = tracking_counter_count * sizeof(std::int64_t);

// stats.dat += counters (and -= counters). A missing file counts as zeros and is created.
// Throws boost::system::system_error for file errors and std::runtime_error
// "short write to stats.dat".
void add_disk_counters(const tracking_values& counters);
void subtract_disk_counters(const tracking_values& counters);

// stats.dat as it stands: zeros for a missing file or what a short file lacks. Never
// throws; a failure is logged.
void read_disk_counters(tracking_values& counters);

std::string stats_file_path();

// stats.dat has no check-sum, so damage shows only as what no run writes: a length other
// than 0 or 536 bytes, or a negative total (totals only grow by counts and shrink by what
// they held). False for a missing file or one that cannot be opened. Never throws.
bool stats_file_damaged();

// Takes core_counters (each zeroed in the same step) and adds them to stats.dat. When the
// file cannot be written the taken values are added back to core_counters, so nothing is
// lost, and the error is thrown on.
void flush_core_counters();

// The counters' share of a statistics check-in: the application's counters are added to
// indexes 0, 1, 2 ... (at most 67 of them), the contact counts and the seconds since the
// previous check-in to their entries; then core_counters is flushed to stats.dat.
// Throws what flush_core_counters throws.
void stats_check_in_counters(const std::int64_t* app_counters, std::size_t count, std::int64_t friends,
                             std::int64_t online_friends, std::int64_t seconds_since_last_check_in);

using contact_key = std::array<std::uint8_t, 32>;

// The contacts seen online since the last accepted report, and the mutex that guards
// them. The mutex is never held during file or network work.
extern std::mutex stats_mutex;
extern std::set<contact_key> contacts_seen_online;

// Both take stats_mutex.
void contact_stats_add(const std::uint8_t* key32);
void contact_stats_add(const contact_key& key);
void contact_stats_clear();

// Merges contact_stats.dat into contacts_seen_online; a missing or unreadable file is
// logged and changes nothing. A trailing partial record is dropped.
void contact_stats_load();

// Called with stats_mutex held through `held`: copies the set, releases the mutex, then
// writes contact_stats.dat to hold exactly that copy. Failures are logged, never thrown.
void contact_stats_save(std::unique_lock<std::mutex>& held);
