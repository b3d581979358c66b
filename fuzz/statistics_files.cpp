// stats.dat and contact_stats.dat as they may lie on disk: any length, any counter values.
// Reading, building the report from what was read, and adding to and taking from the totals
// must never fail; adding and then taking the same counters leaves the totals as they were.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/foundation/stats_files.h"
#include "core/server/statistics.h"
#include "fuzz_support.h"

namespace {

void require(bool condition)
{
    if (!condition) std::abort();
}

std::string path(const char* name)
{
    return tavlo::fuzz::private_configuration_directory() + name;
}

void write_seeds()
{
    // The files' own writers: a flush of counters and a save of the contacts seen.
    tavlo::fuzz::put_file(path("stats.dat"), "");
    tracking_values counters{};
    for (std::size_t i = 0; i < counters.size(); ++i) counters[i] = static_cast<std::int64_t>(i * 37 + 1);
    add_disk_counters(counters);
    contact_stats_clear();
    contact_stats_add(contact_key{1, 2, 3});
    contact_stats_add(contact_key{4, 5, 6});
    {
        std::unique_lock<std::mutex> held(stats_mutex);
        contact_stats_save(held);
    }
    auto read = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    tavlo::fuzz::write_seed("counters_and_contacts",
                            tavlo::fuzz::provider_piece(read(path("stats.dat"))) + read(path("contact_stats.dat")));
    tavlo::fuzz::write_seed("short_counters", tavlo::fuzz::provider_piece(read(path("stats.dat")).substr(0, 100)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavlo::fuzz::private_configuration_directory();
    tavlo::fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096) return 0;
    FuzzedDataProvider input(data, size);
    tavlo::fuzz::put_file(path("stats.dat"), input.ConsumeRandomLengthString());
    tavlo::fuzz::put_file(path("contact_stats.dat"), input.ConsumeRemainingBytesAsString());

    tracking_values counters{};
    read_disk_counters(counters);
    static char event[tracking_event_capacity];
    (void)tracking_event(event, sizeof event, counters, stats_identity{"Linux 6.1", "1.0.0", "uuid"});

    // A report accepted: what was sent is taken off; what was read comes back as it was.
    tracking_values sent = counters;
    sent[0] = static_cast<std::int64_t>(static_cast<std::uint64_t>(sent[0]) + 5);
    add_disk_counters(sent);
    subtract_disk_counters(sent);
    tracking_values again{};
    read_disk_counters(again);
    require(again == counters);

    contact_stats_clear();
    contact_stats_load();
    {
        std::lock_guard<std::mutex> lock(stats_mutex);
        require(contacts_seen_online.size() <= (size / sizeof(contact_key)));
    }
    return 0;
}
