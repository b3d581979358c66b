// The running core under a flood of halite handshakes from strangers with fresh keys: a
// contact must still get through, and at once: on its first REQUEST, with no timer between.
#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/communicator/communicator.h"
#include "core/foundation/hex.h"
#include "core/settings/settings_file.h"
#include "core/transport/connection_manager.h"
#include "core/transport/udp_socket.h"
#include "running_core_fixture.h"
#include "support/manager_node.h"
#include "support/sip_agent.h"

namespace {

using namespace std::chrono_literals;
using endpoint = boost::asio::ip::udp::endpoint;
using tavlo::test::sip_agent;

// Strangers completing handshakes with fresh keys from one loopback address, one at a time.
class stranger_source final : public socket_interface {
public:
    explicit stranger_source(const std::string& address) : socket_(io_)
    {
        socket_.open(boost::asio::ip::udp::v4());
        socket_.bind(endpoint(boost::asio::ip::make_address(address), 0));
        timeval timeout{2, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    void send(const endpoint& destination, const void* data, int length, boost::system::error_code& error) override
    {
        socket_.send_to(boost::asio::buffer(data, static_cast<std::size_t>(length)), destination, 0, error);
    }
    std::uint16_t local_port() override { return socket_.local_endpoint().port(); }

    // REQUEST, CHALLENGE, RESPONSE with a key pair never seen before, then one payload, so
    // that the record is not one the core may drop first; false without a CHALLENGE.
    bool handshake(const endpoint& core, const public_key_t& core_key)
    {
        unsigned char public_key[32];
        unsigned char secret_key[32];
        crypto_box_keypair(public_key, secret_key);
        connection_manager stranger(this, public_key, secret_key, nullptr);
        chat_endpoint route;
        route.fixed[0] = core;
        route.flags = 1;
        const unsigned id = stranger.connect(route, core_key, 1, chat_endpoint());
        unsigned char datagram[2048];
        endpoint from;
        boost::system::error_code error;
        const std::size_t length = socket_.receive_from(boost::asio::buffer(datagram), from, 0, error);
        if (error) return false;
        chat_endpoint source;
        source.fixed[0] = from;
        source.flags = 1;
        if (!stranger.process_packet(datagram, length, source)) return false;
        return stranger.send(id, "x", 1, core_key);
    }

private:
    boost::asio::io_service io_;
    boost::asio::ip::udp::socket socket_;
};

class connection_flood_test : public running_core_test {
protected:
    public_key_t user_key()
    {
        settings_file settings;
        std::string name = settings_file::default_user_name;
        const auto keys = settings.keys_for_user(name, false);
        if (!keys) throw std::runtime_error("no keys for the default user");
        return keys->public_key;
    }
};

TEST_F(connection_flood_test, AfterAHandshakeFloodAContactsFirstHandshakeCarriesItsMessageThrough)
{
    const public_key_t core_key = user_key();
    ASSERT_EQ(start(), 0);
    sip_agent agent(static_cast<std::uint16_t>(core->listening_port()));
    ASSERT_TRUE(name_agent(agent.port()));
    const auto registered = agent.wait_for_response(agent.send_register("default_user"));
    ASSERT_TRUE(registered && sip_agent::status_of(*registered) == "200");
    // The contact never ticks, so it never sends a REQUEST again: a refused first one, or one let
    // in only once a timer has swept strangers out, leaves its message undelivered.
    tavlo::test::manager_node_options once;
    once.tick = std::chrono::hours(1);
    tavlo::test::manager_node contact(7, once);
    const std::string contact_hex = hex_encode(contact.keys.public_key, 32);
    const auto subscribed = agent.wait_for_response(agent.send_subscribe("default_user", contact_hex));
    ASSERT_TRUE(subscribed && sip_agent::status_of(*subscribed) == "200");
    const endpoint core_address(boost::asio::ip::make_address("127.0.0.1"),
                                core->external_socket()->local_endpoint().port());

    // More than the table holds, from enough addresses that no REQUEST is held back; each
    // stranger talks, so only a contact may push one out.
    int completed = 0;
    for (int source = 1; source <= 70; ++source) {
        stranger_source strangers("127.0.1." + std::to_string(source));
        for (int i = 0; i < 16; ++i) completed += strangers.handshake(core_address, core_key);
    }
    ASSERT_GT(completed, static_cast<int>(connection_manager::max_connections));
    // The core reads its socket in order: once one more handshake is answered, every stranger's
    // payload before it has been handled, and the contact's REQUEST meets no queue that could
    // drop it.
    ASSERT_TRUE(stranger_source("127.0.1.71").handshake(core_address, core_key));

    const std::string core_hex = hex_encode(core_key.data(), 32);
    const std::string body = "hello through the flood";
    const std::string message = "MESSAGE sip:" + core_hex + "@127.0.0.1 SIP/2.0\r\n" +
                                "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKflood\r\n" + "From: <sip:" +
                                contact_hex + "@127.0.0.1>;tag=7\r\n" + "To: <sip:" + core_hex + "@127.0.0.1>\r\n" +
                                "Call-ID: after-the-flood\r\nCSeq: 1 MESSAGE\r\nX-Device-Id: 00000c07\r\n" +
                                "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    const std::size_t seen = agent.received_count();
    contact.run([&] {
        chat_endpoint route;
        route.fixed[0] = core_address;
        route.flags = 1;
        const unsigned id = contact.manager->connect(route, core_key, 1, chat_endpoint());
        contact.manager->send(id, message.data(), message.size(), core_key);
    });
    const auto delivered = agent.wait_for(
        [](const std::string& d) { return sip_agent::header_of(d, "call-id") == "after-the-flood"; }, 20s, seen);
    ASSERT_TRUE(delivered) << "the contact's first handshake did not carry its message through";
    EXPECT_EQ(delivered->substr(delivered->size() - body.size()), body);
}

}  // namespace
