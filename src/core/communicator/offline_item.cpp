/*
 * Builds and parses the offline item, a bencoded dictionary holding the packet under "m" and a
 * 20-byte link under "n". offline_item_size adds up the same pieces, in the same order, that
 * offline_item_write appends. Writing can therefore refuse an oversized packet before building
 * anything, and reserve memory once. offline_item_read checks every wanted key before it changes
 * any output.
 */
#include "core/communicator/offline_item.h"

#include <algorithm>
#include <cstring>

#include "core/bencoding/benc_entity.h"
#include "core/communicator/dht_blob.h"
#include "core/communicator/sip_packet.h"

std::size_t offline_item_size(std::size_t packet_size)
{
    // Each term matches one append in offline_item_write; change both together or the size check
    // and reserve drift from the real length.
    return std::strlen("d1:m") + bencoded_string_size(packet_size) + std::strlen("1:n") + bencoded_string_size(20) +
           std::strlen("e");
}

std::string offline_item_write(std::string_view packet_bytes, const sha1_hash& link)
{
    // Too large gives an empty string, never a truncated item.
    if (offline_item_size(packet_bytes.size()) > offline_item_max_size) return {};
    std::string item;
    item.reserve(offline_item_size(packet_bytes.size()));
    item += "d1:m";
    item += std::to_string(packet_bytes.size());
    item += ':';
    item += packet_bytes;
    item += "1:n20:";
    item.append(reinterpret_cast<const char*>(link.data()), link.size());
    item += 'e';
    return item;
}

std::string offline_item_write(const sip::packet& packet, const sha1_hash& link)
{
    return offline_item_write(std::string_view(packet.data(), packet.size()), link);
}

bool offline_item_read(std::string_view bytes, sip::packet* packet, sha1_hash* link)
{
    if (bytes.empty()) return false;
    BencEntity root;
    // A null return from parse means the bytes are not valid bencoding.
    if (BencEntity::parse(bytes.data(), root, bytes.data() + bytes.size()) == nullptr) return false;
    if (root.type != BencEntity::kDict) return false;
    const auto& item = static_cast<const BencodedDict&>(root);

    const char* message = nullptr;
    std::size_t message_size = 0;
    if (packet != nullptr) {
        message = item.get_string("m", &message_size);
        if (message == nullptr || message_size == 0) return false;
    }
    const char* next = nullptr;
    if (link != nullptr) {
        // A link of any other length than 20 bytes is rejected.
        next = item.get_string_of_length("n", link->size());
        if (next == nullptr) return false;
    }
    // Outputs change only when the whole item is good.
    if (packet != nullptr) packet->reset(message, message_size, true);
    if (link != nullptr) std::copy(next, next + link->size(), link->begin());
    return true;
}
