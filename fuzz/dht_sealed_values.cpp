// Presence records and offline items as the DHT hands them over ("<length>:<sealed blob>"),
// opened from the contact to us and read. The first byte picks whether the rest is the value
// as it came (anyone can plant one) or a plaintext the contact seals properly first, so the
// readers behind the authentication see hostile text too. Nothing may crash or throw
// anything but the packet's parse error.
#include <sodium.h>

#include <boost/asio/ip/address_v4.hpp>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/communicator/dht_blob.h"
#include "core/communicator/offline_item.h"
#include "core/communicator/sip_packet.h"
#include "core/communicator/sip_texts.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/transport/halite_crypto.h"
#include "fuzz_support.h"
#include "seeded_key_pair.h"

namespace {

using tavlo::fuzz::key_pair;

struct keys {
    keys()
    {
        if (sodium_init() < 0) std::abort();
    }
    key_pair us{21}, contact{22};
};

keys& fixed_keys()
{
    static keys k;
    return k;
}

// As the contact writes a value: sealed to us, behind its length.
std::string contact_value(const std::string& plaintext)
{
    const keys& k = fixed_keys();
    const std::string sealed = seal_blob(plaintext, k.us.public_key, k.contact.secret_key, halite_nonce{});
    return std::to_string(sealed.size()) + ":" + sealed;
}

void open_and_read(const std::string& value)
{
    const keys& k = fixed_keys();
    const auto colon = value.find(':');
    const std::string sealed = colon == std::string::npos ? std::string() : value.substr(colon + 1);
    const std::string plaintext = open_blob(sealed, k.contact.public_key, k.us.secret_key);
    if (plaintext.empty()) return;

    (void)dht_blob_read(plaintext);

    sip::packet packet;
    sha1_hash link{};
    if (!offline_item_read(plaintext, &packet, &link)) return;
    try {
        const std::string from = packet.header("from");
        (void)public_key_from_hex(sip_user_of(from));
    } catch (const sip::packet::parse_error&) {
    }
}

void write_seeds()
{
    using boost::asio::ip::address_v4;
    using udp = boost::asio::ip::udp;
    const keys& k = fixed_keys();

    dht_blob_entry ours;
    std::copy(k.us.public_key, k.us.public_key + 4, ours.key.begin());
    ours.seq = 5;
    ours.dev = 0x01020304;
    ours.endpoint.fixed[0] = udp::endpoint(address_v4(0xC0A8010Au), 41000);
    ours.endpoint.fixed[2] = udp::endpoint(address_v4(0xC6336401u), 41000);
    chat_endpoint::add_relay_entry(ours.endpoint.relays, udp::endpoint(address_v4(0x7F000001u), 3478),
                                   std::string(16, 't'));
    dht_blob_entry theirs = ours;
    std::copy(k.contact.public_key, k.contact.public_key + 4, theirs.key.begin());
    theirs.dev = 77;
    theirs.om.fill(0x33);
    dht_blob_entry placeholder;
    placeholder.dev = 9;
    placeholder.endpoint.clear();
    const std::string record = dht_blob_write({ours, theirs, placeholder});

    const std::string request = "MESSAGE sip:" + hex_encode(k.us.public_key, 32) +
                                "@127.0.0.1 SIP/2.0\r\nFrom: <sip:" + hex_encode(k.contact.public_key, 32) +
                                "@127.0.0.1>;tag=a\r\nTo: <sip:" + hex_encode(k.us.public_key, 32) +
                                "@127.0.0.1>\r\nCall-ID: 12\r\nCSeq: 1 MESSAGE\r\nContent-Length: 2\r\n\r\nhi";
    sha1_hash link{};
    link.fill(0x44);
    const std::string item = offline_item_write(request, link);

    tavlo::fuzz::write_seed("record_sealed", std::string(1, '\0') + contact_value(record));
    tavlo::fuzz::write_seed("item_sealed", std::string(1, '\0') + contact_value(item));
    tavlo::fuzz::write_seed("record_plain", std::string(1, '\1') + record);
    tavlo::fuzz::write_seed("item_plain", std::string(1, '\1') + item);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static const bool quiet = [] {
        set_log_hook([](log_level, std::string_view) {});
        return true;
    }();
    (void)quiet;
    tavlo::fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 4096) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    open_and_read((data[0] & 1) ? contact_value(rest) : rest);
    return 0;
}
