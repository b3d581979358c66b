#include "core/platform/udp_port_owners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/platform/loopback_port_guard.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace {

// A UDP socket bound on a loopback address, owned by `owner` (root may give it to anyone:
// a socket belongs to the file-system user of the thread that makes it).
class bound_socket {
public:
    bound_socket(const char* address, std::uint16_t port, uid_t owner = ::geteuid())
    {
        const uid_t before = static_cast<uid_t>(::setfsuid(owner));
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setfsuid(before);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &at.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
        socklen_t length = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
    }
    ~bound_socket() { ::close(fd_); }
    bound_socket(const bound_socket&) = delete;
    bound_socket& operator=(const bound_socket&) = delete;

    // 0 when the bind failed.
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

bool holds(const std::optional<std::vector<uid_t>>& owners, uid_t uid)
{
    return owners && std::find(owners->begin(), owners->end(), uid) != owners->end();
}

// Sockets of users no other program here runs as, so that what the rest of the machine binds
// meanwhile cannot be mistaken for them.
constexpr uid_t first_user = 4242;
constexpr uid_t second_user = 4243;

TEST(udp_port_owners, the_system_names_the_owner_of_every_socket_on_the_port_on_any_address)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
    const bound_socket first("127.0.0.1", 0, first_user);
    ASSERT_NE(first.port(), 0);
    linux_udp_port_owners owners;
    EXPECT_TRUE(holds(owners.owners_of(first.port()), first_user));
    EXPECT_FALSE(holds(owners.owners_of(first.port()), second_user));

    // What the kernel lets another user hold beside it: the same port on another loopback
    // address, from which it may send as 127.0.0.1.
    const bound_socket second("127.0.0.5", first.port(), second_user);
    ASSERT_EQ(second.port(), first.port());
    for (const auto& found : {owners.owners_of(first.port()), linux_udp_port_owners::owners_from_proc(first.port())}) {
        EXPECT_TRUE(holds(found, first_user));
        EXPECT_TRUE(holds(found, second_user));
    }
    EXPECT_FALSE(port_held_only_by(owners, first.port(), first_user));
    EXPECT_FALSE(port_held_only_by(owners, first.port(), second_user));
}

// An IPv6 UDP socket of `owner` on `address`:`port`; its bind's errno, 0 when it bound.
class ipv6_socket {
public:
    ipv6_socket(const char* address, std::uint16_t port, bool v6_only, uid_t owner)
    {
        const uid_t before = static_cast<uid_t>(::setfsuid(owner));
        fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setfsuid(before);
        const int only = v6_only ? 1 : 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        at.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &at.sin6_addr);
        error_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 ? 0 : errno;
    }
    ~ipv6_socket() { ::close(fd_); }
    ipv6_socket(const ipv6_socket&) = delete;
    ipv6_socket& operator=(const ipv6_socket&) = delete;

    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

// Another user beside the user's guarded socket on 127.0.0.1:P: a v6-only socket cannot send
// from an IPv4 address, so it does not make the port anyone else's; a dual-stack one could,
// and the guard keeps it from binding.
TEST(udp_port_owners, a_v6_only_socket_of_another_user_does_not_count_and_a_dual_stack_one_cannot_bind)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
    struct v6_case {
        const char* address;
        bool v6_only;
        int bind_error;
        bool still_the_users;
    };
    const v6_case cases[] = {
        {"::1", true, 0, true},
        {"::", true, 0, true},
        // Bound to an IPv6 address, the kernel makes it v6-only all the same.
        {"::1", false, 0, true},
        {"::", false, EADDRINUSE, true},
        {"::ffff:127.0.0.2", false, EADDRINUSE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.v6_only ? " v6-only" : " dual-stack"));
        const int agent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(agent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        socklen_t length = sizeof at;
        ::getsockname(agent, reinterpret_cast<sockaddr*>(&at), &length);
        const std::uint16_t port = ntohs(at.sin_port);
        const loopback_port_guard guard(agent);
        ASSERT_TRUE(guard.held());

        const ipv6_socket other(c.address, port, c.v6_only, tavlo::test::other_user);
        EXPECT_EQ(other.error(), c.bind_error) << std::strerror(other.error());
        linux_udp_port_owners owners;
        EXPECT_EQ(port_held_only_by(owners, port, ::geteuid()), c.still_the_users);
        // /proc does not tell v6-only sockets apart: there every bound one counts.
        if (other.error() == 0) {
            EXPECT_TRUE(holds(linux_udp_port_owners::owners_from_proc(port), tavlo::test::other_user));
        }
        ::close(agent);
    }
}

TEST(udp_port_owners, a_closed_socket_is_no_longer_named)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
    std::uint16_t port = 0;
    linux_udp_port_owners owners;
    {
        const bound_socket gone("127.0.0.1", 0, first_user);
        port = gone.port();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(holds(owners.owners_of(port), first_user));
    }
    const auto after = owners.owners_of(port);
    ASSERT_TRUE(after) << "the system could tell";
    EXPECT_FALSE(holds(after, first_user));
    EXPECT_FALSE(port_held_only_by(owners, port, first_user));
}

TEST(udp_port_owners, proc_tables_are_read_by_port_and_a_damaged_one_tells_nothing)
{
    const std::string title =
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
        "drops\n";
    const std::string v4 =
        title +
        "  104: 0100007F:1B5D 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 4242 2 "
        "0000000000000000 0\n"
        "  105: 0500007F:1B5D 00000000:0000 07 00000000:00000000 00:00000000 00000000 65534        0 4243 2 "
        "0000000000000000 0\n"
        "  106: 0100007F:1B5E 00000000:0000 07 00000000:00000000 00:00000000 00000000     7        0 4244 2 "
        "0000000000000000 0\n";
    const std::string v6 =
        title +
        "  107: 00000000000000000000000001000000:1B5D 00000000000000000000000000000000:0000 07 "
        "00000000:00000000 00:00000000 00000000    33        0 4245 2 0000000000000000 0\n";
    struct proc_case {
        const char* name;
        std::string udp;
        std::optional<std::string> udp6;  // absent: no IPv6
        std::uint16_t port;
        std::optional<std::vector<uid_t>> owners;
    };
    const proc_case cases[] = {
        {"both families", v4, v6, 0x1B5D, std::vector<uid_t>{1000, 65534, 33}},
        {"another port", v4, v6, 0x1B5E, std::vector<uid_t>{7}},
        {"nobody", v4, v6, 0x1B5F, std::vector<uid_t>{}},
        {"no IPv6", v4, std::nullopt, 0x1B5D, std::vector<uid_t>{1000, 65534}},
        {"a line cut short", v4 + "  108: 0100007F:1B5D 00000000:0000 07\n", v6, 0x1B5D, std::nullopt},
        {"a port that is not hexadecimal", title + "  1: 0100007F:ZZZZ 00000000:0000 07 0:0 0:0 0 5 0 1\n", v6, 1,
         std::nullopt},
        {"no table at all", "", v6, 0x1B5D, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavlo::test::temp_dir dir;
        std::ofstream(dir.str() + "/udp") << c.udp;
        if (c.udp6) std::ofstream(dir.str() + "/udp6") << *c.udp6;
        EXPECT_EQ(linux_udp_port_owners::owners_from_proc(c.port, dir.str()), c.owners);
    }
}

// Answers from a table; what it does not hold, nobody holds.
class table_owners final : public udp_port_owners_interface {
public:
    std::map<std::uint16_t, std::optional<std::vector<uid_t>>> table;
    std::optional<std::vector<uid_t>> owners_of(std::uint16_t port) override
    {
        const auto found = table.find(port);
        return found == table.end() ? std::vector<uid_t>{} : found->second;
    }
};

TEST(udp_port_owners, only_a_port_the_user_alone_holds_is_the_users)
{
    table_owners owners;
    owners.table = {{1, std::vector<uid_t>{1000}},       {2, std::vector<uid_t>{1000, 1000}},
                    {3, std::vector<uid_t>{1000, 0}},     {4, std::vector<uid_t>{65534}},
                    {5, std::nullopt}};
    const std::map<std::uint16_t, bool> expected{{1, true}, {2, true}, {3, false}, {4, false}, {5, false}, {6, false}};
    for (const auto& [port, held] : expected) EXPECT_EQ(port_held_only_by(owners, port, 1000), held) << port;
}

}  // namespace
