// Hostile SIP from a contact's device, and from the local agent: the routers must drop,
// answer or deliver it without ever reading out of bounds or overflowing.
#include <sodium.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "core/communicator/read_messages.h"
#include "core/communicator/sip_packet.h"
#include "core/communicator/subscriptions.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/transport/connection_manager_interface.h"
#include "core/transport/socket_wrapper.h"

namespace {

// Gives deterministic answers keyed on the connection id: send fails for multiples of 3, even ids
// count as established, and the age is id seconds. For example, id 4 sends, is established and has
// an age of 4000000000 ns.
class null_connections final : public connection_manager_interface {
public:
    const std::uint8_t* public_key() override { return nullptr; }
    const std::uint8_t* secret_key() override { return nullptr; }
    bool send(unsigned id, const void*, std::size_t, const public_key_t&) override { return id % 3 != 0; }
    unsigned connect(const chat_endpoint&, const public_key_t&, unsigned char, const chat_endpoint&) override
    {
        // Each connect or reconnect gets a new id, starting at 1, which varies the answers above.
        return ++next_;
    }
    unsigned reconnect(unsigned, const chat_endpoint&) override { return ++next_; }
    void close(unsigned) override {}
    chat_endpoint endpoint(unsigned) override { return {}; }
    bool is_established(unsigned id) override { return id % 2 == 0; }
    std::int64_t age(unsigned id, std::int64_t) override { return static_cast<std::int64_t>(id) * 1000000000LL; }
    bool should_replace(unsigned, unsigned) override { return false; }
    std::list<std::string>* queued_payloads(unsigned) override { return nullptr; }

private:
    unsigned next_ = 0;
};

class null_socket final : public socket_interface {
public:
    // Reports success for every send and discards the bytes.
    void send(const boost::asio::ip::udp::endpoint&, const void*, int, boost::system::error_code& error) override
    {
        error = {};
    }
    std::uint16_t local_port() override { return 7013; }
};

struct world {
    world()
    {
        if (sodium_init() < 0) std::abort();
        std::uint8_t seed[32];
        // Fixed secrets give the same two key pairs on every run.
        for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
        std::memcpy(our_secret.data(), seed, 32);
        crypto_scalarmult_base(our_public.data(), our_secret.data());
        for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(200 - i);
        std::memcpy(contact_secret.data(), seed, 32);
        crypto_scalarmult_base(contact_public.data(), contact_secret.data());
        our_hex = hex_encode(our_public.data(), 32);
        contact_hex = hex_encode(contact_public.data(), 32);

        set_log_hook([](log_level, std::string_view) {});
        // The process id in the path keeps parallel fuzzing processes from sharing one database.
        path = "/tmp/tavlo-fuzz-routing-" + std::to_string(::getpid()) + ".sqlite3";
        subs = std::make_unique<subscriptions>(std::make_unique<read_messages>(path));
        subs->set_user_name("me");
        // A key pair is only returned for "me", the user name set just above.
        subs->set_key_lookup([this](const std::string& name) -> std::optional<user_key_pair> {
            if (name != "me") return std::nullopt;
            return user_key_pair{our_secret, our_public};
        });
        // Each call moves the clock on by three seconds: the first returns 3000000000 and the
        // second 6000000000.
        subs->set_clock([this] { return clock += 3000000000LL; });
        subs->set_connections(&connections);
        subscription incoming;
        incoming.user_key = our_public;
        incoming.contact_key = contact_public;
        incoming.call_id = "sub";
        incoming.expiry = 1;
        incoming.from = "<sip:me@127.0.0.1>;tag=1";
        incoming.agent_endpoint = {boost::asio::ip::address_v4::loopback(), 5060};
        incoming.store_id = subs->store().subscription_id(contact_public);
        // The contact is subscribed once, at startup, so the routers have a subscription with this
        // contact key to match.
        subs->subscribe(nullptr, nullptr, incoming);
    }

    // Removes the database file when the static world is destroyed.
    ~world() { ::unlink(path.c_str()); }

    std::string path;
    secret_key_t our_secret, contact_secret;
    public_key_t our_public, contact_public;
    std::string our_hex, contact_hex;
    std::int64_t clock = 0;
    null_connections connections;
    null_socket agent;
    std::unique_ptr<subscriptions> subs;
};

// "$A" stands for our key and "$B" for the contact's, so that inputs can get past the sender check.
std::string expand(const std::string& text, const world& w)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // For example, "x$Ay" becomes "x", our hex key, then "y". A trailing "$" or "$C" is copied
        // as it stands.
        if (text[i] == '$' && i + 1 < text.size() && (text[i + 1] == 'A' || text[i + 1] == 'B')) {
            out += text[i + 1] == 'A' ? w.our_hex : w.contact_hex;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static world w;
    if (size == 0) return 0;
    // The low bit picks the direction, and the other seven bits feed the last numeric argument:
    // 0x06 is incoming with 2 + 3 = 5.
    const bool from_agent = data[0] & 1;
    const std::string text = expand(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), w);
    std::vector<char> bytes(text.begin(), text.end());
    // Empty text is passed as a null pointer with size 0.
    sip::packet packet(bytes.empty() ? nullptr : bytes.data(), bytes.size(), false);
    try {
        if (from_agent) {
            w.subs->forward_outgoing(packet, &w.connections, nullptr);
        } else {
            w.subs->forward_incoming(packet, w.contact_public, chat_endpoint(), w.agent, 2 + (data[0] >> 1),
                                     &w.connections, nullptr);
        }
    } catch (const sip::packet::parse_error&) {
    } catch (const std::out_of_range&) {
    }
    subscription& contact = w.subs->find(w.contact_public);
    // The world lives across inputs, so these lists are cut back at 64 to keep them from growing
    // without bound.
    if (contact.undelivered.size() > 64) contact.undelivered.clear();
    if (contact.devices.size() > 64) contact.devices.clear();
    return 0;
}
