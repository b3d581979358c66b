#include "core/platform/loopback_port_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/other_user.h"

namespace {

using tavlo::test::other_user;
using tavlo::test::port_grab;

// A UDP socket of `owner` (root may make one for anyone: a socket belongs to the file-system
// user of the thread that makes it) bound on `address`:`port`.
class udp_socket_of {
public:
    udp_socket_of(const char* address, std::uint16_t port, uid_t owner = ::geteuid(), bool reuse_port = false)
    {
        sockaddr_storage at{};
        socklen_t length = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
        int family = AF_INET;
        if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            length = sizeof *v4;
        } else {
            family = AF_INET6;
            ::inet_pton(AF_INET6, address, &v6->sin6_addr);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            length = sizeof *v6;
        }
        // setfsuid returns the previous file-system uid. It is switched only around socket() and
        // put back at once, so the bind and everything after runs as this process.
        const uid_t before = static_cast<uid_t>(::setfsuid(owner));
        fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setfsuid(before);
        const int on = 1;
        if (reuse_port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        // On a failed bind port_ stays 0, which the tests read as "the bind was refused".
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), length) != 0) return;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(family == AF_INET ? v4->sin_port : v6->sin6_port);
    }
    ~udp_socket_of() { close(); }
    udp_socket_of(const udp_socket_of&) = delete;
    udp_socket_of& operator=(const udp_socket_of&) = delete;

    int fd() const { return fd_; }
    // 0 when the bind failed.
    std::uint16_t port() const { return port_; }
    // Can be called more than once: after the first call the descriptor is -1 and the destructor
    // does nothing.
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

bool receives(int fd, const std::string& expected)
{
    pollfd readable{fd, POLLIN, 0};
    // Waits up to ten seconds for a datagram. MSG_DONTWAIT then keeps recv from blocking if
    // nothing is there after all.
    if (::poll(&readable, 1, 10000) != 1) return false;
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // Both length and bytes must match; anything longer than 256 bytes is cut off and so fails.
    return got == static_cast<ssize_t>(expected.size()) && std::string(buffer, got) == expected;
}

// Every address from which a socket could send as 127.0.0.1, with every sharing option.
std::vector<port_grab> every_grab()
{
    std::vector<port_grab> grabs;
    for (const char* address : {"127.0.0.2", "127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.2", "::ffff:127.0.0.1"})
        for (const bool reuse_address : {false, true})
            for (const bool reuse_port : {false, true}) grabs.push_back({address, reuse_address, reuse_port, false});
    return grabs;
}

// 0 means the bind succeeded and is shown as "bound" instead of strerror(0).
std::string errno_name(int error) { return error == 0 ? "bound" : std::strerror(error); }

TEST(loopback_port_guard, another_user_cannot_take_the_port_anywhere_and_datagrams_still_arrive)
{
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    // Port 0 lets the kernel pick a free port.
    udp_socket_of agent("127.0.0.1", 0);
    const std::uint16_t port = agent.port();
    ASSERT_NE(port, 0);
    loopback_port_guard guard(agent.fd());
    ASSERT_TRUE(guard.held());
    // Looking the port up again finds the agent's own descriptor.
    EXPECT_EQ(find_loopback_udp_socket(port), agent.fd());

    const auto grabs = every_grab();
    // The other user's process tries all 24 binds on the guarded port, and each must fail with
    // EADDRINUSE.
    const auto results = tavlo::test::grab_as_other_user(port, grabs);
    ASSERT_EQ(results.size(), grabs.size()) << "the other user's process ran";
    for (std::size_t i = 0; i < grabs.size(); ++i)
        EXPECT_EQ(results[i], EADDRINUSE) << describe(grabs[i]) << ": " << errno_name(results[i]);

    // The guarded socket still gets what is sent to 127.0.0.1.
    udp_socket_of sender("127.0.0.1", 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(::sendto(sender.fd(), "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    EXPECT_TRUE(receives(agent.fd(), "ping"));

    // Closed together, they leave the port to anyone.
    agent.close();
    // Both the socket and the guard are closed before the port is expected to be free.
    guard.release();
    EXPECT_EQ(find_loopback_udp_socket(port), -1);
    const auto after = tavlo::test::grab_as_other_user(port, {{"127.0.0.2"}, {"0.0.0.0"}});
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], 0) << errno_name(after[0]);
    EXPECT_EQ(after[1], 0) << errno_name(after[1]);
}

TEST(loopback_port_guard, a_port_held_on_another_address_is_not_guarded_and_the_caller_moves)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
    struct held_case {
        const char* address;
        uid_t owner;
        bool reuse_port;
    };
    const held_case cases[] = {
        {"127.0.0.2", other_user, false},
        {"127.0.0.2", other_user, true},
        {"::ffff:127.0.0.2", other_user, true},
        // The user's own socket that does not share its port.
        {"127.0.0.3", ::geteuid(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.owner == other_user ? " of another user" : " of this user") +
                     (c.reuse_port ? " SO_REUSEPORT" : ""));
        const udp_socket_of elsewhere(c.address, 0, c.owner, c.reuse_port);
        ASSERT_NE(elsewhere.port(), 0);
        udp_socket_of agent("127.0.0.1", elsewhere.port());
        ASSERT_NE(agent.port(), 0) << "127.0.0.1 is free at that port";
        const loopback_port_guard guard(agent.fd());
        EXPECT_FALSE(guard.held());
        // The socket is left as it was, its port not shared.
        int reuse_port = 1;
        socklen_t length = sizeof reuse_port;
        ASSERT_EQ(::getsockopt(agent.fd(), SOL_SOCKET, SO_REUSEPORT, &reuse_port, &length), 0);
        EXPECT_EQ(reuse_port, 0);

        // The caller's move: another port, where the guard holds.
        udp_socket_of moved("127.0.0.1", 0);
        ASSERT_NE(moved.port(), 0);
        EXPECT_TRUE(loopback_port_guard(moved.fd()).held());
    }
}

// Who holds a port decides whether a datagram from it may come from this user: only a socket
// of this user that shares the port counts; a port nobody holds (its sender closed) does not.
TEST(loopback_port_guard, only_a_port_a_socket_of_this_user_holds_and_shares_is_shared)
{
    struct holder_case {
        const char* name;
        const char* address;
        bool other_users = false;
        bool shared = false;  // SO_REUSEPORT, or guarded as the core's tunnels are
        bool guarded = false;
        bool closed = false;
        bool expected = false;
    };
    const std::vector<holder_case> cases{
        {"nobody: the socket closed", "127.0.0.1", false, true, true, true, false},
        {"this user's socket that does not share", "127.0.0.1", false, false, false, false, false},
        {"this user's guarded socket", "127.0.0.1", false, true, true, false, true},
        {"this user's shared socket on every address", "0.0.0.0", false, true, false, false, true},
        {"another user's socket on 127.0.0.1", "127.0.0.1", true, true, false, false, false},
        {"another user's socket on another address", "127.0.0.2", true, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases with another user's socket are skipped one by one without root, and the rest still
        // run.
        if (c.other_users && ::geteuid() != 0) continue;
        // SO_REUSEPORT is set at creation only for shared holders that are not guarded; a guarded
        // holder's sharing is left to the guard.
        udp_socket_of holder(c.address, 0, c.other_users ? other_user : ::geteuid(), c.shared && !c.guarded);
        ASSERT_NE(holder.port(), 0);
        // A default-constructed guard is not held; the assignment below replaces it only in the
        // guarded cases.
        loopback_port_guard guard;
        if (c.guarded) {
            guard = loopback_port_guard(holder.fd());
            ASSERT_TRUE(guard.held());
        }
        if (c.closed) {
            // The guard is released before the holder's descriptor is closed, so nothing keeps the
            // port.
            guard.release();
            holder.close();
        }
        // The probe is held only for this user's guarded socket and this user's SO_REUSEPORT
        // socket on the wildcard.
        loopback_port_guard shared = loopback_port_guard::sharing(holder.port());
        EXPECT_EQ(shared.held(), c.expected);
        // The probe that told is gone: a port nobody held is free again.
        if (c.closed) {
            // After probing a port that no one held, the wildcard can bind it again, so the probe
            // did not keep it.
            EXPECT_NE(udp_socket_of("0.0.0.0", holder.port()).port(), 0);
        }
        // What is shared stays out of every other user's reach.
        if (shared.held() && ::geteuid() == 0) {
            EXPECT_EQ(udp_socket_of("127.0.0.2", holder.port(), other_user).port(), 0);
        }
    }
    // Port 0 is never reported as shared.
    EXPECT_FALSE(loopback_port_guard::sharing(0).held());
}

TEST(loopback_port_guard, only_a_bound_loopback_datagram_socket_is_guarded)
{
    const int unbound = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int stream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp_socket_of other_address("127.0.0.4", 0);
    for (const int fd : {-1, unbound, stream, other_address.fd()}) {
        SCOPED_TRACE(fd);
        EXPECT_FALSE(loopback_port_guard(fd).held());
    }
    ::close(unbound);
    ::close(stream);
}

}  // namespace
