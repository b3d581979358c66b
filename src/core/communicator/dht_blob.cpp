/*
 * Converts the pair's presence record between device entries and the bencoded text kept in the
 * DHT. dht_blob_write turns each entry into one dictionary through write_entry, holding every IPv4
 * address as 6 compact bytes, and stops before the first entry that would take the text past
 * dht_blob_max_size. dht_blob_read parses the text back, skipping any element that is not a
 * dictionary with a 4-byte key. It pairs each relay server with its token through
 * dht_blob_read_relays and dht_blob_read_tokens, which take the lists "r" and "t" when present and
 * the single "vmrelay" and "token" otherwise.
 */
#include "core/communicator/dht_blob.h"

#include <algorithm>

#include "core/bencoding/benc_entity.h"
#include "core/dht/buffer_printf.h"
#include "core/foundation/log.h"

namespace {

using boost::asio::ip::udp;

// Scratch space larger than dht_blob_max_size (956), so an entry that goes past the limit can be
// written out in full, measured and then rolled back.
constexpr std::size_t working_size = 1500;
// Four IPv4 address bytes followed by the port, high byte first.
constexpr std::size_t compact_size = 6;

bool is_writable(const udp::endpoint& where)
{
    return where.address().is_v4() && !chat_endpoint::is_empty(where);
}

void append_compact(OutputBuffer& out, const udp::endpoint& where)
{
    std::array<unsigned char, compact_size> bytes{};
    const auto address = where.address().to_v4().to_bytes();
    std::copy(address.begin(), address.end(), bytes.begin());
    bytes[4] = static_cast<unsigned char>(where.port() >> 8);
    bytes[5] = static_cast<unsigned char>(where.port());
    buffer_printf(out, "6:");
    buffer_append(out, bytes.data(), bytes.size());
}

// Inverse of append_compact; the caller must supply at least 6 readable bytes.
udp::endpoint read_compact(const char* bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    const boost::asio::ip::address_v4::bytes_type address{b[0], b[1], b[2], b[3]};
    return udp::endpoint(boost::asio::ip::address_v4(address), static_cast<unsigned short>((b[4] << 8) | b[5]));
}

void write_entry(OutputBuffer& out, const dht_blob_entry& entry)
{
    const chat_endpoint& routes = entry.endpoint;
    // Relay routes without an IPv4 form are dropped together with their tokens, so that
    // "r" and "t" stay in step.
    std::vector<int> relays;
    // Relays are recorded by index, so the "r" list, the "t" list and the single "vmrelay"/"token"
    // pair all name the same relays in the same order.
    for (int i = 0; i < routes.relays.count && i < relay_part::max_entries; ++i)
        if (is_writable(routes.relays.endpoints[i])) relays.push_back(i);

    buffer_printf(out, "d");
    if (!relays.empty()) {
        // The first writable relay is also written alone, with its token under "token" below: the
        // single form that the readers fall back to when an entry has no "r" or "t" list.
        buffer_printf(out, "7:vmrelay");
        append_compact(out, routes.relays.endpoints[relays.front()]);
    }
    buffer_printf(out, "3:devi%ue", entry.dev);
    if (is_writable(routes.fixed[2])) {
        buffer_printf(out, "2:ip");
        append_compact(out, routes.fixed[2]);
    }
    buffer_printf(out, "3:key4:");
    buffer_append(out, entry.key.data(), entry.key.size());
    // Slots 0 and 1 go into "l" in slot order; only the first two usable ones are read back.
    buffer_printf(out, "1:ll");
    for (int slot : {0, 1})
        if (is_writable(routes.fixed[slot])) append_compact(out, routes.fixed[slot]);
    buffer_printf(out, "e");
    if (is_writable(routes.fixed[0])) {
        buffer_printf(out, "5:local");
        append_compact(out, routes.fixed[0]);
    }
    // An all-zero "om" means no offline item, so it is left out.
    if (std::any_of(entry.om.begin(), entry.om.end(), [](std::uint8_t b) { return b != 0; })) {
        buffer_printf(out, "2:om20:");
        buffer_append(out, entry.om.data(), entry.om.size());
    }
    // "r" is written even when empty, so a reader always finds the list form and never falls back
    // to "vmrelay".
    buffer_printf(out, "1:rl");
    for (int i : relays) append_compact(out, routes.relays.endpoints[i]);
    buffer_printf(out, "e");
    if (is_writable(routes.fixed[3])) {
        buffer_printf(out, "5:relay");
        append_compact(out, routes.fixed[3]);
    }
    buffer_printf(out, "3:seqi%llde", static_cast<long long>(entry.seq));
    if (!relays.empty()) {
        buffer_printf(out, "1:tl");
        for (int i : relays) {
            const std::string& token = routes.relays.tokens[i];
            buffer_printf(out, "%zu:", token.size());
            buffer_append(out, token.data(), token.size());
        }
        buffer_printf(out, "e");
        const std::string& first = routes.relays.tokens[relays.front()];
        buffer_printf(out, "5:token%zu:", first.size());
        buffer_append(out, first.data(), first.size());
    }
    buffer_printf(out, "e");
}

}  // namespace

// Returns "le" for an empty vector.
std::string dht_blob_write(const std::vector<dht_blob_entry>& entries)
{
    std::array<char, working_size> area{};
    OutputBuffer out(area.data(), area.size());
    buffer_printf(out, "l");
    for (const auto& entry : entries) {
        const std::size_t start = out.position;
        write_entry(out, entry);
        // Room for the closing "e" is kept inside the limit.
        if (out.overflowed() || out.position + 1 > dht_blob_max_size) {
            // Rolls back the entry that did not fit and drops every later one. For example, if the
            // text stands at 900 bytes and the next entry would end at 960, then 961 > 956 and the
            // text closes at 901 bytes.
            out.position = start;
            break;
        }
    }
    buffer_printf(out, "e");
    return std::string(area.data(), out.length());
}

std::pair<bool, std::vector<std::string>> dht_blob_read_tokens(const BencodedDict* entry)
{
    std::vector<std::string> tokens;
    if (entry == nullptr) return {false, tokens};
    if (const BencodedList* list = entry->get_list("t")) {
        // An element that is not a byte string reads as an empty token, which no relay accepts.
        for (std::size_t i = 0; i < list->size(); ++i) tokens.push_back(list->get_std_string(i));
    } else {
        // Used only without a "t" list: a missing or empty "token" yields no token.
        std::size_t size = 0;
        const char* token = entry->get_string("token", &size);
        if (token != nullptr && size > 0) tokens.emplace_back(token, size);
    }
    return {true, tokens};
}

std::pair<bool, std::vector<udp::endpoint>> dht_blob_read_relays(const BencodedDict* entry)
{
    std::vector<udp::endpoint> relays;
    if (entry == nullptr) return {false, relays};
    // Stops at the first element that is not a 6-byte string. The caller then sees fewer relays
    // than tokens and drops them all.
    if (const BencodedList* list = entry->get_list("r")) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            std::size_t size = 0;
            const char* bytes = list->get_string(i, &size);
            if (bytes == nullptr || size != compact_size) return {false, relays};
            relays.push_back(read_compact(bytes));
        }
        return {true, relays};
    }
    // No "vmrelay" at all is a valid entry without relays.
    if (entry->get("vmrelay") == nullptr) return {true, relays};
    const char* bytes = entry->get_string_of_length("vmrelay", compact_size);
    if (bytes == nullptr) return {false, relays};
    const udp::endpoint relay = read_compact(bytes);
    // An all-zero address stands for no relay and is dropped, which makes this list one shorter
    // than its token.
    if (relay.address().to_v4().to_uint() != 0) relays.push_back(relay);
    return {true, relays};
}

std::vector<dht_blob_entry> dht_blob_read(std::string_view bytes)
{
    std::vector<dht_blob_entry> entries;
    if (bytes.empty()) return entries;
    BencEntity root;
    if (BencEntity::parse(bytes.data(), root, bytes.data() + bytes.size()) == nullptr) return entries;
    if (root.type != BencEntity::kList) return entries;
    const auto& list = static_cast<const BencodedList&>(root);

    for (std::size_t i = 0; i < list.size(); ++i) {
        const BencodedDict* element = list.get_dict(i);
        if (element == nullptr) continue;
        const char* key = element->get_string_of_length("key", 4);
        if (key == nullptr) continue;

        dht_blob_entry entry;
        std::copy(key, key + 4, entry.key.begin());
        chat_endpoint& routes = entry.endpoint;
        // "ip" fills slot 2, the external address, as written by write_entry.
        if (const char* ip = element->get_string_of_length("ip", compact_size)) routes.fixed[2] = read_compact(ip);
        if (const BencodedList* local = element->get_list("l")) {
            int taken = 0;
            // Keeps at most two addresses for slots 0 and 1, skipping malformed ones and those
            // with a zero address or port. The "local" key that write_entry also writes is not
            // read.
            for (std::size_t j = 0; j < local->size() && taken < 2; ++j) {
                std::size_t size = 0;
                const char* address = local->get_string(j, &size);
                if (address == nullptr || size != compact_size) continue;
                const udp::endpoint where = read_compact(address);
                if (where.address().to_v4().to_uint() == 0 || where.port() == 0) continue;
                routes.fixed[taken++] = where;
            }
        }
        if (const char* om = element->get_string_of_length("om", entry.om.size()))
            std::copy(om, om + entry.om.size(), entry.om.begin());

        const std::vector<std::string> tokens = dht_blob_read_tokens(element).second;
        const std::vector<udp::endpoint> relays = dht_blob_read_relays(element).second;
        // Relays and tokens are matched by position, so any difference in count leaves the entry
        // with no relays rather than with misaligned pairs.
        if (relays.size() != tokens.size()) {
            log_info("dht_blob_read(): number of relay servers from blob != number of tokens: %s", "");
        } else {
            for (std::size_t j = 0; j < relays.size(); ++j)
                chat_endpoint::add_relay_entry(routes.relays, relays[j], tokens[j]);
        }
        if (const char* relay = element->get_string_of_length("relay", compact_size))
            routes.fixed[3] = read_compact(relay);

        // The device id is truncated to 32 bits.
        entry.dev = static_cast<std::uint32_t>(element->get_int("dev"));
        entry.seq = element->get_int64("seq");
        entries.push_back(std::move(entry));
    }
    return entries;
}
