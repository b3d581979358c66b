/*
 * Tests udp_socket, the core's UDP socket with its receive loop, send-side repair and helpers, on
 * loopback. The UdpSocket fixture binds a receiver and a sender on ports the system picks and
 * drives both from one io_service the test polls; received and senders fill in arrival order.
 * Several tests break the sender's descriptor from outside, with shutdown or close, and check that
 * the next send reopens it on the same port with the same options and that receiving goes on. Free
 * tests cover bind failures, a socket that only sends, address conversions and the local address
 * list.
 */
#include "core/transport/udp_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "core/transport/log_capture.h"
#include "core/transport/socket_wrapper.h"
#include "support/wait.h"

namespace {

using endpoint = boost::asio::ip::udp::endpoint;
using tavlo::test::log_capture;

// Port 0 lets the system pick a free port, so tests never collide.
const endpoint loopback_any(boost::asio::ip::make_address("127.0.0.1"), 0);

// Two core sockets on loopback, driven by an io_service that the test polls.
class UdpSocket : public ::testing::Test {
protected:
    // Both sockets start their receive loop here; a failed bind stops the test before its body
    // runs.
    void SetUp() override
    {
        boost::system::error_code error;
        receiver->bind_and_receive(
            [this](char* data, unsigned long length, const endpoint& from) {
                received.emplace_back(data, length);
                senders.push_back(from);
            },
            loopback_any, error);
        ASSERT_FALSE(error) << error.message();
        sender->bind_and_receive(
            [this](char* data, unsigned long length, const endpoint&) { sender_received.emplace_back(data, length); },
            loopback_any, error);
        ASSERT_FALSE(error) << error.message();
    }

    // shutdown aborts the pending receives, and the poll runs those handlers while the fixture's
    // vectors and service still exist.
    void TearDown() override
    {
        receiver->shutdown();
        sender->shutdown();
        service.poll();
    }

    // poll leaves the service stopped once it runs out of work, so restart must follow before the
    // next poll; the result is false if fewer than count datagrams arrived before wait_until gave
    // up.
    bool wait_for_datagrams(std::size_t count)
    {
        return tavlo::test::wait_until([&] {
            service.poll();
            service.restart();
            return received.size() >= count;
        });
    }

    // Returns the byte count send_to reports; an error fails the test, but the count is still
    // returned.
    int send(const std::string& payload, const endpoint& to)
    {
        boost::system::error_code error;
        const int sent = sender->send_to(payload.data(), payload.size(), to, error);
        EXPECT_FALSE(error) << error.message();
        return sent;
    }

    // service is declared before the sockets because they are built from it.
    boost::asio::io_service service;
    std::shared_ptr<udp_socket> receiver = std::make_shared<udp_socket>(service);
    std::shared_ptr<udp_socket> sender = std::make_shared<udp_socket>(service);
    std::vector<std::string> received;
    std::vector<endpoint> senders;
    std::vector<std::string> sender_received;
};

}  // namespace

TEST_F(UdpSocket, ReceiveLoopDeliversEveryDatagramWithItsSender)
{
    const endpoint to = receiver->local_endpoint();
    ASSERT_NE(0, to.port());
    // Each payload is six bytes, "dgram" plus one digit; i = 19 gives dgram9, the last one
    // expected.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(6, send("dgram" + std::to_string(i % 10), to));
    ASSERT_TRUE(wait_for_datagrams(20));
    EXPECT_EQ("dgram0", received.front());
    EXPECT_EQ("dgram9", received.back());
    EXPECT_EQ(sender->local_endpoint(), senders.front());
}

TEST_F(UdpSocket, LongDatagramsArriveCutToTheBuffer)
{
    const endpoint to = receiver->local_endpoint();
    // The receive buffer holds 2000 bytes: 2001 arrive as 2000, exactly 2000 arrive whole, and an
    // empty datagram is still delivered, as an empty string.
    send(std::string(2001, 'a') , to);
    send(std::string(2000, 'b'), to);
    send("", to);
    ASSERT_TRUE(wait_for_datagrams(3));
    EXPECT_EQ(std::string(2000, 'a'), received[0]);
    EXPECT_EQ(std::string(2000, 'b'), received[1]);
    EXPECT_EQ("", received[2]);
}

TEST_F(UdpSocket, SendRepairsABrokenDescriptorAndKeepsThePort)
{
    const endpoint before = sender->local_endpoint();
    // Reads the receive buffer size back from the kernel.
    const auto queue_bytes = [&] {
        boost::asio::socket_base::receive_buffer_size option;
        sender->native_socket().get_option(option);
        return option.value();
    };
    boost::system::error_code option_error;
    sender->set_receive_buffer_size(64 * 1024, option_error);
    ASSERT_FALSE(option_error);
    // The value read back, not 65536, is compared later, since the kernel may adjust what it was
    // asked for.
    const int asked = queue_bytes();
    // Shut for writing (the call reports ENOTCONN on an unconnected socket but takes
    // effect), the kernel refuses every send with EPIPE: a real send error.
    ::shutdown(sender->native_socket().native_handle(), SHUT_WR);
    char probe = 'p';
    // MSG_NOSIGNAL keeps EPIPE from raising SIGPIPE in the test process.
    ASSERT_EQ(-1, ::sendto(sender->native_socket().native_handle(), &probe, 1, MSG_NOSIGNAL,
                           receiver->local_endpoint().data(), receiver->local_endpoint().size()));
    ASSERT_EQ(EPIPE, errno);

    // The capture starts before the repair so that its log lines are seen.
    log_capture log;
    // The sender meets the send error, reopens on its old port and sends again, so the call
    // reports all 8 bytes.
    EXPECT_EQ(8, send("repaired", receiver->local_endpoint()));
    EXPECT_EQ(before, sender->local_endpoint());
    EXPECT_EQ(asked, queue_bytes()) << "the repair lost the receive queue size";
    ASSERT_TRUE(wait_for_datagrams(1));
    EXPECT_EQ("repaired", received[0]);
    EXPECT_EQ(before, senders[0]);

    // The repaired socket still receives: its old loop ended, a new one runs.
    boost::system::error_code error;
    // The reply shows the repaired socket has a live receive loop on the old port.
    receiver->send_to("back", 4, before, error);
    ASSERT_FALSE(error);
    EXPECT_TRUE(tavlo::test::wait_until([&] {
        service.poll();
        service.restart();
        return !sender_received.empty();
    }));
    EXPECT_EQ("back", sender_received.at(0));
    // The old loop ended through a canceled receive, not through the aborted path that shutdown
    // takes.
    EXPECT_TRUE(log.saw("udp_socket::on_receive canceled, exiting"));
}

// The socket shares its port with another of the same user on 0.0.0.0, as a port guard does:
// the repair binds the same port again, beside it, rather than failing or moving.
TEST_F(UdpSocket, RepairOfASocketSharingItsPortKeepsThePortShared)
{
    const endpoint before = sender->local_endpoint();
    const int on = 1;
    // SO_REUSEPORT on both sockets lets the wildcard socket bind the sender's port.
    ASSERT_EQ(0, ::setsockopt(sender->native_socket().native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on));
    boost::asio::ip::udp::socket wildcard(service, boost::asio::ip::udp::v4());
    ASSERT_EQ(0, ::setsockopt(wildcard.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on));
    boost::system::error_code error;
    wildcard.bind(endpoint(boost::asio::ip::address_v4::any(), before.port()), error);
    ASSERT_FALSE(error) << error.message();

    ::shutdown(sender->native_socket().native_handle(), SHUT_WR);
    // The repair must set SO_REUSEPORT again before binding, or its bind would clash with the
    // wildcard socket on that port.
    EXPECT_EQ(8, send("repaired", receiver->local_endpoint()));
    EXPECT_EQ(before, sender->local_endpoint());
    ASSERT_TRUE(wait_for_datagrams(1));
    EXPECT_EQ(before, senders.at(0));
    int shared = 0;
    socklen_t length = sizeof shared;
    ::getsockopt(sender->native_socket().native_handle(), SOL_SOCKET, SO_REUSEPORT, &shared, &length);
    // Read back from the new descriptor: the option survived the repair.
    EXPECT_EQ(1, shared);
}

// Connected to one peer, the socket takes nothing from another source, also once a repair
// opened it again; a drop leaves only what comes after it.
TEST_F(UdpSocket, AConnectedSocketTakesOnlyItsPeerAcrossARepairAndADropLeavesWhatComesAfter)
{
    boost::system::error_code error;
    // A connected UDP socket takes datagrams only from its peer, so the stranger's never reach the
    // loop.
    receiver->connect(sender->local_endpoint(), error);
    ASSERT_FALSE(error) << error.message();
    auto stranger = std::make_shared<udp_socket>(service);
    stranger->bind_and_receive([](char*, unsigned long, const endpoint&) {}, loopback_any, error);
    ASSERT_FALSE(error);
    const auto from_stranger = [&](const std::string& text) {
        boost::system::error_code ignored;
        stranger->send_to(text.data(), text.size(), receiver->local_endpoint(), ignored);
    };

    // Sent first, the stranger's would come first if it were taken.
    from_stranger("stranger-1");
    send("peer-1", receiver->local_endpoint());
    ASSERT_TRUE(wait_for_datagrams(1));
    EXPECT_EQ(received, std::vector<std::string>{"peer-1"});

    send("old-1", receiver->local_endpoint());
    send("old-2", receiver->local_endpoint());
    // drop_received discards the two datagrams already waiting and reports how many; only what
    // arrives after it is delivered.
    EXPECT_EQ(receiver->drop_received(), 2u);
    send("new", receiver->local_endpoint());
    ASSERT_TRUE(wait_for_datagrams(2));
    EXPECT_EQ(received, (std::vector<std::string>{"peer-1", "new"}));

    ::shutdown(receiver->native_socket().native_handle(), SHUT_WR);
    // The shutdown above broke the receiver, so this send triggers its repair; no error means the
    // repair worked.
    receiver->send_to("x", 1, sender->local_endpoint(), error);
    ASSERT_FALSE(error) << "repaired";
    from_stranger("stranger-2");
    send("peer-2", receiver->local_endpoint());
    // The third datagram delivered is peer-2, not stranger-2: the repaired socket is connected to
    // the sender again.
    ASSERT_TRUE(wait_for_datagrams(3));
    EXPECT_EQ(received, (std::vector<std::string>{"peer-1", "new", "peer-2"}));
    stranger->shutdown();
}

TEST_F(UdpSocket, SendAfterTheDescriptorWasClosedUnderItReopensOnce)
{
    const endpoint before = sender->local_endpoint();
    // Closing the descriptor behind the socket's back leaves its number stale; the next send must
    // notice and reopen.
    ASSERT_EQ(0, ::close(sender->native_socket().native_handle()));
    EXPECT_EQ(6, send("reopen", receiver->local_endpoint()));
    EXPECT_EQ(before, sender->local_endpoint());
    ASSERT_TRUE(wait_for_datagrams(1));
    EXPECT_EQ(before, senders.at(0));
}

TEST_F(UdpSocket, ShutdownEndsTheLoopAndLaterUseFailsCleanly)
{
    log_capture log;
    receiver->shutdown();
    EXPECT_TRUE(tavlo::test::wait_until([&] {
        service.poll();
        service.restart();
        // Shutdown ends the loop through the aborted path, unlike the canceled path of a repair.
        return log.saw("udp_socket::on_receive aborted, exiting");
    }));
    EXPECT_FALSE(receiver->is_open());
    EXPECT_EQ(endpoint(boost::asio::ip::address_v4::any(), 0), receiver->local_endpoint());

    boost::system::error_code error;
    receiver->bind_and_receive([](char*, unsigned long, const endpoint&) {}, loopback_any, error);
    // A shut socket cannot be bound again: the error is bad_descriptor, reported through error.
    EXPECT_EQ(boost::asio::error::bad_descriptor, error);

    socket_wrapper closed(receiver.get());
    // The wrapper reports port 0 for the shut socket.
    EXPECT_EQ(0, closed.local_port());
}

TEST_F(UdpSocket, WrapperSendsAndLogsFailures)
{
    socket_wrapper wrapper(sender.get());
    EXPECT_EQ(sender->local_endpoint().port(), wrapper.local_port());

    boost::system::error_code error;
    wrapper.send(receiver->local_endpoint(), "via wrapper", 11, error);
    EXPECT_FALSE(error);
    ASSERT_TRUE(wait_for_datagrams(1));
    EXPECT_EQ("via wrapper", received[0]);

    log_capture log;
    // An IPv6 destination from an IPv4 socket: the kernel refuses it.
    wrapper.send(endpoint(boost::asio::ip::make_address("::1"), 9), "x", 1, error);
    // The failure comes back in error and is logged with its destination.
    EXPECT_TRUE(error);
    EXPECT_TRUE(log.saw("FAILED TO SEND MESSAGE to ::1:9"));
}

TEST(UdpSocketBind, ReportsBindFailures)
{
    boost::asio::io_service service;
    auto first = std::make_shared<udp_socket>(service);
    auto second = std::make_shared<udp_socket>(service);
    boost::system::error_code error;
    first->bind_and_receive([](char*, unsigned long, const endpoint&) {}, loopback_any, error);
    ASSERT_FALSE(error);
    // Binding the exact endpoint of a live socket fails with address_in_use, reported through
    // error rather than thrown.
    second->bind_and_receive([](char*, unsigned long, const endpoint&) {}, first->local_endpoint(), error);
    EXPECT_EQ(boost::asio::error::address_in_use, error);
    first->shutdown();
    second->shutdown();
    service.poll();
}

TEST(UdpSocketSendOnly, RepairsWithoutStartingAReceiveLoop)
{
    boost::asio::io_service service;
    auto target = std::make_shared<udp_socket>(service);
    std::vector<std::string> got;
    boost::system::error_code error;
    target->bind_and_receive([&](char* data, unsigned long length, const endpoint&) { got.emplace_back(data, length); },
                             loopback_any, error);
    ASSERT_FALSE(error);

    // only_sends was never bound and runs no loop; closing its descriptor sends its first send
    // down the repair path.
    auto only_sends = std::make_shared<udp_socket>(service);
    ::close(only_sends->native_socket().native_handle());
    // The repair reopens and sends all 2 bytes without starting a receive loop.
    EXPECT_EQ(2, only_sends->send_to("hi", 2, target->local_endpoint(), error));
    EXPECT_FALSE(error) << error.message();
    ASSERT_TRUE(tavlo::test::wait_until([&] {
        service.poll();
        service.restart();
        return !got.empty();
    }));
    // Nothing pending on the sender: an answer would otherwise reach an empty handler.
    target->send_to("back", 4, endpoint(boost::asio::ip::make_address("127.0.0.1"), only_sends->local_endpoint().port()),
                    error);
    service.poll();
    service.restart();
    target->shutdown();
    only_sends->shutdown();
    service.poll();
}

TEST(AddressConversions, RoundTripBetweenEndpointsAndNetAddresses)
{
    struct conversion_case {
        const char* address;
        unsigned short port;
        std::uint8_t family;
        const char* text;
    };
    // IPv6 text writes every byte as two hex digits separated by colons, in brackets before the
    // port; IPv4 keeps dotted form.
    const conversion_case cases[] = {
        {"10.0.0.1", 6881, NetAddress::kFamilyIPv4, "10.0.0.1:6881"},
        {"255.255.255.255", 65535, NetAddress::kFamilyIPv4, "255.255.255.255:65535"},
        {"2001:db8::1", 443, NetAddress::kFamilyIPv6, "[20:01:0d:b8:00:00:00:00:00:00:00:00:00:00:00:01]:443"},
    };
    for (const auto& c : cases) {
        const endpoint original(boost::asio::ip::make_address(c.address), c.port);
        const NetAddress converted = to_dht_address(original);
        EXPECT_EQ(c.family, converted.family) << c.address;
        EXPECT_EQ(c.port, converted.port) << c.address;
        EXPECT_EQ(c.text, converted.to_string());
        // Converting back gives the original endpoint, port included.
        EXPECT_EQ(original, to_udp_endpoint(converted)) << c.address;
    }
}

TEST(LocalAddresses, ListsNoLoopbackAndNoDuplicates)
{
    boost::system::error_code error;
    const auto addresses = local_ipv4_addresses(error);
    EXPECT_FALSE(error) << error.message();
    std::set<std::string> seen;
    for (const auto& address : addresses) {
        EXPECT_TRUE(address.is_v4());
        // Loopback IPv4 addresses start with the byte 127.
        EXPECT_NE(127, address.to_v4().to_bytes()[0]);
        // insert reports false for an address already listed.
        EXPECT_TRUE(seen.insert(address.to_string()).second) << address.to_string();
    }
}
