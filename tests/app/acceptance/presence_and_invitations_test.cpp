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
#include "support/loopback_bridge.h"
#include "support/netns.h"
#include "support/peerbot/peerbot_driver.h"
#include "support/two_core_bed.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::bed_peerbot_options;
using tavlo::test::invitation_test_server;
using tavlo::test::loopback_bridge;
using tavlo::test::netns;
using tavlo::test::peerbot;
using tavlo::test::two_core_bed;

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
