// The running core with an allocation on a loopback TURN server: a peer that reaches it at
// the relayed address must be answered through that address, never around it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "core/communicator/communicator.h"
#include "core/settings/settings_file.h"
#include "core/transport/halite_packets.h"
#include "online_namespace.h"
#include "running_core_fixture.h"
#include "support/manager_node.h"
#include "support/sip_agent.h"
#include "support/turn_server.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using endpoint = boost::asio::ip::udp::endpoint;
using tavlo::test::wait_until;

class communicator_turn_test : public running_core_test {
protected:
    void SetUp() override
    {
        if (!tavlo::test::turn_server::available()) GTEST_SKIP() << "turnserver is not installed (coturn)";
        running_core_test::SetUp();
    }

    // The TURN server in the settings and the user's keys made; the user's public key.
    public_key_t prepare_settings(const endpoint& turn)
    {
        settings_file settings;
        settings.set_string(string_setting::turn_server_host, turn.address().to_string());
        settings.set_int(int_setting::turn_server_port, turn.port());
        std::string name = settings_file::default_user_name;
        const auto keys = settings.keys_for_user(name, false);
        if (!keys) throw std::runtime_error("no keys for the default user");
        return keys->public_key;
    }

    // The port from "Port: N allocated on relay server."; 0 while none.
    int relayed_port()
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        for (const auto& line : log_lines)
            if (line.rfind("Port: ", 0) == 0 && line.find("allocated on relay server") != std::string::npos)
                return std::stoi(line.substr(6));
        return 0;
    }
};

TEST_F(communicator_turn_test, PeerReachingTheRelayedAddressIsAnsweredThroughIt)
{
    const tavlo::test::online_namespace online;
    if (const std::string why = online.unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    tavlo::test::turn_server server;
    ASSERT_TRUE(server.running()) << server.log_text();
    const public_key_t core_key = prepare_settings(server.address());
    ASSERT_EQ(start(), 0);
    tavlo::test::sip_agent agent(static_cast<std::uint16_t>(core->listening_port()));
    ASSERT_TRUE(name_agent(agent.port()));
    const auto registered = agent.wait_for_response(agent.send_register("default_user"));
    ASSERT_TRUE(registered && tavlo::test::sip_agent::status_of(*registered) == "200");
    ASSERT_TRUE(wait_until([&] { return relayed_port() != 0; })) << server.log_text();
    const endpoint relayed(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(relayed_port()));
    const endpoint external(boost::asio::ip::make_address("127.0.0.1"),
                            core->external_socket()->local_endpoint().port());

    std::mutex senders_mutex;
    std::set<endpoint> senders;
    tavlo::test::manager_node* peer_ptr = nullptr;
    tavlo::test::manager_node_options options;
    options.datagram = [&](char* data, unsigned long length, const endpoint& sender) {
        if (is_halite(reinterpret_cast<const unsigned char*>(data), length)) {
            std::lock_guard<std::mutex> lock(senders_mutex);
            senders.insert(sender);
        }
        peer_ptr->deliver_direct(data, length, sender);
    };
    tavlo::test::manager_node peer(7, options);
    peer_ptr = &peer;

    // First straight to the core: talking to the peer lets the peer in through the allocation.
    chat_endpoint direct;
    direct.fixed[2] = external;
    const unsigned first = peer.run([&] { return peer.manager->connect(direct, core_key, 1, chat_endpoint()); });
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(wait_until([&] { return peer.run([&] { return peer.manager->is_established(first); }); }))
        << "no direct handshake with the core";

    // Then only by the relayed address, as a peer that cannot reach the core directly would.
    {
        std::lock_guard<std::mutex> lock(senders_mutex);
        senders.clear();
    }
    chat_endpoint through_turn;
    through_turn.fixed[3] = relayed;
    const unsigned second =
        peer.run([&] { return peer.manager->connect(through_turn, core_key, 1, chat_endpoint()); });
    ASSERT_NE(second, 0u);
    ASSERT_TRUE(wait_until([&] { return peer.run([&] { return peer.manager->is_established(second); }); }))
        << "no handshake through the relayed address\n"
        << server.log_text();
    std::lock_guard<std::mutex> lock(senders_mutex);
    EXPECT_EQ(senders, std::set<endpoint>{relayed}) << "the core answered around its allocation";
}

}  // namespace
