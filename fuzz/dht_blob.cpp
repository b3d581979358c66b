// Hostile presence records and offline items, as anyone able to write the pair's DHT item
// could plant them: reading must never fail, and what is read must survive a write and a
// second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/communicator/dht_blob.h"
#include "core/communicator/offline_item.h"
#include "core/communicator/sip_packet.h"
#include "core/foundation/log.h"

namespace {

constexpr std::size_t max_input = 4096;

void require(bool condition)
{
    if (!condition) std::abort();
}

void check_record(std::string_view bytes)
{
    const std::vector<dht_blob_entry> entries = dht_blob_read(bytes);
    const std::string written = dht_blob_write(entries);
    require(written.size() <= dht_blob_max_size);
    const std::vector<dht_blob_entry> again = dht_blob_read(written);
    require(again.size() <= entries.size());
    for (std::size_t i = 0; i < again.size(); ++i) {
        require(again[i].key == entries[i].key);
        require(again[i].dev == entries[i].dev);
        require(again[i].seq == entries[i].seq);
        require(again[i].om == entries[i].om);
        require(again[i].endpoint.fixed == entries[i].endpoint.fixed);
        require(chat_endpoint::equals(again[i].endpoint.relays, entries[i].endpoint.relays));
    }
}

void check_item(std::string_view bytes)
{
    sip::packet packet;
    sha1_hash link{};
    if (!offline_item_read(bytes, &packet, &link)) return;
    require(packet.size() > 0);
    const std::string item = offline_item_write(packet, link);
    if (item.empty()) return;  // larger than an item we would write
    sip::packet packet_again;
    sha1_hash link_again{};
    require(offline_item_read(item, &packet_again, &link_again));
    require(std::string_view(packet.data(), packet.size()) == std::string_view(packet_again.data(), packet_again.size()));
    require(link == link_again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        set_log_hook([](log_level, std::string_view) {});
        return true;
    }();
    (void)quiet;
    if (size > max_input) return 0;
    // A copy of exactly the input, so that a read past its end is caught.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    check_record(bytes);
    check_item(bytes);
    return 0;
}
