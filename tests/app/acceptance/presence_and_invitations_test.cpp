// Two users' application stacks (peerbots) on the namespace test bed: an invitation sent by
// one reaches the other through the poll, and each one's presence manager sees the other
// come online and, once one stops, go offline within the core's bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/https/tls_fixtures.h"
#include "support/invitation_test_server.h"
#include "support/netns.h"
#include "support/peerbot/peerbot_driver.h"
#include "support/two_core_bed.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::bed_peerbot_options;
using tavlo::test::invitation_test_server;
using tavlo::test::netns;
using tavlo::test::peerbot;
using tavlo::test::two_core_bed;

// Carries TCP connections made to a loopback port in one namespace to the same loopback
// port in another, so both users reach one registration server.
class loopback_bridge {
public:
    loopback_bridge(const netns& from, const netns& to, std::uint16_t port) : port_(port)
    {
        listener_ = from.run([port] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
                ::close(fd);
                throw std::runtime_error("the bridge cannot listen");
            }
            return fd;
        });
        // Connections out are opened from inside the other namespace.
        acceptor_ = to.thread([this] { accept_loop(); });
    }

    ~loopback_bridge()
    {
        stop_ = true;
        acceptor_.join();
        ::close(listener_);
        std::lock_guard lock(mutex_);
        for (auto& pump : pumps_) pump.join();
    }

private:
    void accept_loop()
    {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            std::lock_guard lock(mutex_);
            pumps_.emplace_back([this, client, server] { pump(client, server); });
        }
    }

    void pump(int a, int b)
    {
        char buffer[16384];
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        while (!stop_) {
            if (::poll(fds, 2, 100) <= 0) continue;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) closed = true;
            }
            if (closed) break;
        }
        ::close(a);
        ::close(b);
    }

    std::uint16_t port_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pumps_;
};

struct user {
    std::unique_ptr<peerbot> bot;
    std::string key;
};

user bring_up(two_core_bed& bed, int i, const std::string& nickname, const std::string& registration_url)
{
    auto options = bed_peerbot_options(bed, i);
    options.extra = {"--registration-url", registration_url, "--ca-file", tavlo::test::tls_fixture_path("ca.pem")};
    user u;
    u.bot = std::make_unique<peerbot>(&bed.core_namespace(i), options);
    u.key = u.bot->create(nickname);
    u.bot->start();
    EXPECT_EQ(u.bot->register_user(), 200) << u.bot->last_words();
    return u;
}

TEST(presence_and_invitations, an_invitation_arrives_through_the_poll_and_presence_follows_a_stop)
{
    TAVLO_REQUIRE_NETNS();
    two_core_bed bed(12);
    // The registration server lives in Alice's namespace; Bob reaches it through the bridge.
    auto mailbox = bed.core_namespace(0).run([] { return std::make_unique<invitation_test_server>(); });
    const std::uint16_t port = mailbox->http().port();
    loopback_bridge bridge(bed.core_namespace(1), bed.core_namespace(0), port);
    const std::string url = mailbox->base_url();

    user alice = bring_up(bed, 0, "Alice", url);
    user bob = bring_up(bed, 1, "Bob", url);
    ASSERT_FALSE(HasFailure());

    // Alice invites Bob; Bob's poll turns it into a pending contact named by her nickname.
    bob.bot->command("poll 1000");
    alice.bot->command("invite " + bob.key);
    ASSERT_EQ(alice.bot->wait_for("invited ", 30s), "invited 0") << alice.bot->last_words();
    ASSERT_EQ(bob.bot->wait_for("invitation ", 60s), "invitation " + alice.key + " Alice") << bob.bot->last_words();
    EXPECT_FALSE(tavlo::test::wait_until([&] { return bob.bot->events("invitation ").size() > 1; }, 3s))
        << "the invitation arrives once";

    // Bob accepts, Alice keeps Bob; each keep-alive subscribes the other.
    bob.bot->command("contact " + alice.key);
    alice.bot->command("contact " + bob.key);
    ASSERT_EQ(bob.bot->wait_for("contact " + alice.key, 30s), "contact " + alice.key + " 0") << bob.bot->last_words();
    ASSERT_EQ(alice.bot->wait_for("contact " + bob.key, 30s), "contact " + bob.key + " 0") << alice.bot->last_words();
    alice.bot->command("keepalive 5000");
    bob.bot->command("keepalive 5000");
    ASSERT_TRUE(alice.bot->wait_for("contact presence " + bob.key + " 1", 120s)) << alice.bot->last_words();
    ASSERT_TRUE(bob.bot->wait_for("contact presence " + alice.key + " 1", 120s)) << bob.bot->last_words();

    // Bob stops: Alice's presence manager sees him offline within the core's bounds.
    const std::size_t before = alice.bot->event_count();
    bob.bot->stop();
    ASSERT_TRUE(alice.bot->wait_for("contact presence " + bob.key + " 0", 40s, before)) << alice.bot->last_words();

    EXPECT_EQ(alice.bot->quit(), 0);
    EXPECT_EQ(bob.bot->quit(), 0);
}

}  // namespace
