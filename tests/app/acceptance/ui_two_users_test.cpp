// Two users of one machine: two real programs, each with its own data folders, in the same
// network namespace, so that they share 127.0.0.1 and its default ports, as two desktop
// sessions do. Both must reach the same peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/acceptance/ui_program.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::bed_peerbot_options;
using tavlo::test::cells;
using tavlo::test::eventually_true;
using tavlo::test::make_user;
using tavlo::test::peerbot;
using tavlo::test::program_profile;
using tavlo::test::row_of;
using tavlo::test::shown_program;
using tavlo::test::store_file;
using tavlo::test::temp_dir;
using tavlo::test::text_in_row;
using tavlo::test::two_core_bed;
using tavlo::test::widget_remote;
using tavlo::test::xvfb_server;

// Object paths the widget remote resolves: the contact list table and the transcript table inside
// the conversation pane.
const std::string kContacts = "contactListTableView";
const std::string kTranscript = "conversationSplitViewPane/tableView";

// Whether a UDP port can be bound on 127.0.0.1 of the calling thread's namespace.
bool loopback_port_free(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// Looks only at transcript rows with a cell of the given kind and compares their messageLabel text
// exactly; a partial match counts as not shown.
bool shows_message(const widget_remote& look, const std::string& kind, const std::string& text)
{
    for (const auto& [row, cell] : cells(look, kTranscript, {kind}))
        if (text_in_row(look, kTranscript, row, "messageLabel") == text) return true;
    return false;
}

// Bob, a peer on core 1 of the bed, with both users as his contacts.
struct two_users_and_bob {
    // Order matters: Bob is registered before the users are made, because each user is made with
    // bob_key as a contact; registration must return 200 or construction throws.
    two_users_and_bob() : bed(12)
    {
        bob = std::make_unique<peerbot>(&bed.core_namespace(1), bed_peerbot_options(bed, 1));
        bob_key = bob->create("Bob");
        bob->start();
        if (bob->register_user() != 200) throw std::runtime_error("Bob did not register: " + bob->last_words());
        for (std::size_t i = 0; i < profiles.size(); ++i) {
            profiles[i].root = dirs[i].str();
            keys[i] = make_user(profiles[i], {bob_key}, &bed);
            // Counted before the command so wait_for sees only later events, and user 0's
            // confirmation cannot satisfy user 1's wait.
            const std::size_t before = bob->event_count();
            bob->command("contact " + keys[i]);
            if (!bob->wait_for("contact " + keys[i], 30s, before))
                throw std::runtime_error("Bob kept no contact: " + bob->last_words());
        }
        bob->command("keepalive 3000");
    }

    // The program of user i with the application's own ports (no TAVLO_SIP_PORT).
    void launch(std::size_t i)
    {
        // Assigning replaces and destroys any program user i already had.
        programs[i] = std::make_unique<shown_program>(profiles[i], x, &bed,
                                                      std::vector<std::string>{"TAVLO_SIP_PORT=", "TZ=UTC"});
    }

    // User i and Bob see each other online.
    bool met(std::size_t i, std::chrono::milliseconds deadline = 120s)
    {
        // Each round subscribes Bob to user i again and allows 10 s; the last round can run up to
        // 10 s past the deadline. Both sides must hold: an online contact cell in user i's window
        // and an "open" presence event for user i's key at Bob.
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            bob->subscribe(keys[i]);
            if (eventually_true(
                    [&] {
                        return !cells(programs[i]->look, kContacts, {"ContactOnlineCell"}).empty() &&
                               !bob->events("presence " + keys[i] + " open").empty();
                    },
                    10s))
                return true;
        }
        return false;
    }

    std::string last_words() const
    {
        std::string out;
        // Users not yet launched are skipped, so this works at any point of the test.
        for (std::size_t i = 0; i < programs.size(); ++i)
            if (programs[i]) out += "user " + std::to_string(i) + ":\n" + programs[i]->last_words() + "\n";
        return out + "Bob:\n" + bob->last_words();
    }

    // Members are destroyed in reverse order, so the programs and Bob, which hold pointers into
    // bed, go before it, and the folders outlive the programs using them.
    two_core_bed bed;
    xvfb_server x;
    std::unique_ptr<peerbot> bob;
    std::string bob_key;
    std::array<temp_dir, 2> dirs;
    std::array<program_profile, 2> profiles;
    std::array<std::string, 2> keys;
    std::array<std::unique_ptr<shown_program>, 2> programs;
};

TEST(ui_two_users, the_second_program_on_a_machine_takes_free_ports_and_both_reach_the_same_peer)
{
    TAVLO_REQUIRE_NETNS();
    two_users_and_bob all;
    const auto& ns = all.bed.core_namespace(0);
    // Run through ns.run because loopback_port_free binds in the calling thread's namespace.
    ASSERT_TRUE(ns.run([] { return loopback_port_free(7013) && loopback_port_free(4001) && loopback_port_free(4002); }))
        << "the machine's default ports are free before the first user starts";

    all.launch(0);
    ASSERT_TRUE(all.programs[0]->main_window_shown()) << all.last_words();
    EXPECT_TRUE(ns.run([] { return !loopback_port_free(7013) && !loopback_port_free(4001) && !loopback_port_free(4002); }))
        << "the first user keeps the default ports\n"
        << all.last_words();
    // Started only once the first window shows and holds those ports, so the second program meets
    // them taken.
    all.launch(1);
    ASSERT_TRUE(all.programs[1]->main_window_shown()) << all.last_words();

    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("user " + std::to_string(i));
        ASSERT_TRUE(all.met(i)) << all.last_words();
        EXPECT_FALSE(all.programs[i]->look.window_shown("alert")) << "both started without a fault";
    }

    // Each user writes to Bob through the window, and gets Bob's answer there.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("user " + std::to_string(i));
        auto& look = all.programs[i]->look;
        const std::string mine = "hello from user " + std::to_string(i);
        const std::string reply = "hello back, user " + std::to_string(i);
        // Opens the conversation by clicking the row row_of finds for an online contact cell.
        ASSERT_TRUE(look.act("clickrow " + kContacts + " " + std::to_string(row_of(look, kContacts, {"ContactOnlineCell"}))));
        ASSERT_TRUE(look.act("type composeMessageView/textView " + mine));
        ASSERT_TRUE(look.act("key composeMessageView/textView Return"));
        // Waits for Bob's "message <key> " event for this user and returns its line, which must
        // contain the typed text.
        const auto got = all.bob->wait_for("message " + all.keys[i] + " ", 30s);
        ASSERT_TRUE(got) << all.last_words();
        EXPECT_NE(got->find(mine), std::string::npos) << *got;
        store_file store(all.profiles[i].store());
        // Polls user i's store for the Message row holding the typed text until its status reads
        // "1", the value the failure message calls sent rather than failed.
        EXPECT_TRUE(eventually_true([&] { return store.value("SELECT status FROM Message WHERE data = ?1", {mine}) == "1"; },
                                    20s))
            << "sent, not failed";
        all.bob->send(all.keys[i], reply);
        // Bob's reply must show as a received-message row whose label matches exactly.
        EXPECT_TRUE(eventually_true([&] { return shows_message(look, "ReceivedMessageCell", reply); }, 30s))
            << all.last_words();
    }
}

}  // namespace
