// The core serves only an agent whose loopback port no other user of the machine holds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/communicator/communicator.h"
#include "core/platform/udp_port_owners.h"
#include "running_core_fixture.h"
#include "support/other_user.h"
#include "support/sip_agent.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::sip_agent;
using tavlo::test::wait_until;

constexpr uid_t the_user = 1000;
constexpr uid_t stranger = 65534;
const std::string contact(64, 'c');

// Who holds which port, as the test says; a port it says nothing of is held by nobody.
struct port_table {
    std::mutex mutex;
    std::map<std::uint16_t, std::optional<std::vector<uid_t>>> owners;
    // How often the core asked about each port: once for each datagram it checks.
    std::map<std::uint16_t, int> asked;

    int asked_about(std::uint16_t port)
    {
        std::lock_guard lock(mutex);
        return asked[port];
    }

    void set(std::uint16_t port, std::optional<std::vector<uid_t>> uids)
    {
        std::lock_guard lock(mutex);
        owners[port] = std::move(uids);
    }
};

class table_owners final : public udp_port_owners_interface {
public:
    explicit table_owners(std::shared_ptr<port_table> table) : table_(std::move(table)) {}
    std::optional<std::vector<uid_t>> owners_of(std::uint16_t port) override
    {
        std::lock_guard lock(table_->mutex);
        ++table_->asked[port];
        const auto found = table_->owners.find(port);
        return found == table_->owners.end() ? std::vector<uid_t>{} : found->second;
    }

private:
    std::shared_ptr<port_table> table_;
};

class agent_owner_test : public running_core_test {
protected:
    void start_core()
    {
        core = std::make_unique<communicator>();
        core->set_agent_owner_check(std::make_unique<table_owners>(ports), the_user);
        core->set_sip_port(0);
        std::promise<int> result;
        auto answer = result.get_future();
        thread = std::thread([this, &result] { core->run(&result); });
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(answer.get(), 0);
    }
    std::uint16_t sip_port() { return static_cast<std::uint16_t>(core->listening_port()); }

    int log_count(std::string_view text)
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        int n = 0;
        for (const auto& line : log_lines)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

    // Everything an intruder tries; none of it may be answered. Returns once the core has
    // checked each datagram (what the table said then is what the core went by).
    void try_everything(sip_agent& from)
    {
        const int asked = ports->asked_about(from.port());
        from.send_register("default_user");
        from.send_subscribe("default_user", "default_user");
        from.send_subscribe("default_user", contact);
        from.send_message("MESSAGE", "default_user", contact, "sent under the user's key");
        from.send_options("default_user", true);
        EXPECT_TRUE(wait_until([&] { return ports->asked_about(from.port()) >= asked + 5; }))
            << "the core checked every datagram";
    }

    // What `from` received after `seen`, once the core has handled everything it sent before
    // now: the answer to a request sent while its port is the user's is the mark (a REGISTER
    // when no agent is registered, as nothing else is answered then).
    std::vector<std::string> received_before_mark(sip_agent& from, std::size_t seen, bool registered = true)
    {
        ports->set(from.port(), std::vector<uid_t>{the_user});
        const std::string mark =
            registered ? from.send_options("default_user", true) : from.send_register("default_user");
        EXPECT_TRUE(from.wait_for_response(mark)) << "the core handled what came before";
        std::vector<std::string> before;
        const auto all = from.received();
        for (std::size_t i = seen; i < all.size(); ++i) {
            if (sip_agent::header_of(all[i], "call-id") == mark) break;
            before.push_back(all[i]);
        }
        return before;
    }

    std::shared_ptr<port_table> ports = std::make_shared<port_table>();
};

TEST_F(agent_owner_test, OnlyAnAgentWhosePortTheUserAloneHoldsIsServed)
{
    start_core();
    struct owner_case {
        const char* name;
        std::optional<std::vector<uid_t>> owners;
    };
    const owner_case refused[] = {
        {"another user's socket", std::vector<uid_t>{stranger}},
        {"the user's socket, and another user's on the same port at another address",
         std::vector<uid_t>{the_user, stranger}},
        {"a socket gone before its datagram was read", std::vector<uid_t>{}},
        {"owners that cannot be told", std::nullopt},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        sip_agent intruder(sip_port());
        ports->set(intruder.port(), c.owners);
        try_everything(intruder);
        EXPECT_EQ(received_before_mark(intruder, 0), std::vector<std::string>{});
        EXPECT_GE(log_count("packet from 127.0.0.1:" + std::to_string(intruder.port()) +
                            " refused: its port is not held by this user alone"),
                  1);
    }
    EXPECT_EQ(log_count("my name:"), 0) << "no intruder logged the user in";

    sip_agent agent(sip_port());
    ports->set(agent.port(), std::vector<uid_t>{the_user});
    const auto welcome = agent.wait_for_response(agent.send_register("default_user"));
    ASSERT_TRUE(welcome);
    EXPECT_EQ(sip_agent::status_of(*welcome), "200");
}

TEST_F(agent_owner_test, NothingIsSentToTheAgentsPortOnceAnotherUserCanHoldIt)
{
    start_core();
    sip_agent agent(sip_port());
    ports->set(agent.port(), std::vector<uid_t>{the_user});
    const auto welcome = agent.wait_for_response(agent.send_register("default_user"));
    ASSERT_TRUE(welcome);
    ASSERT_EQ(sip_agent::status_of(*welcome), "200");
    const std::string self_call = agent.send_subscribe("default_user", "default_user");
    ASSERT_TRUE(agent.wait_for_response(self_call));
    const auto notify_with = [&](const char* status, std::size_t seen) {
        return agent.wait_for(
            [&](const std::string& d) {
                return d.rfind("NOTIFY ", 0) == 0 && sip_agent::header_of(d, "call-id") == self_call &&
                       d.find(std::string("<impp:basic>") + status + "<") != std::string::npos;
            },
            5s, seen);
    };

    // Each way the agent's port can pass to another user while the core still runs: taken
    // on another address beside the agent, or freed (a crash, or the quit after Expires 0,
    // while the core finishes its work) and bound by the other user.
    struct window_case {
        const char* name;
        std::vector<uid_t> owners;
        bool unregister_first;
    };
    const window_case windows[] = {
        {"held beside the agent", {the_user, stranger}, false},
        {"the agent crashed and another user bound its port", {stranger}, false},
        {"the agent unregistered and another user bound its port", {stranger}, true},
    };
    for (const auto& w : windows) {
        SCOPED_TRACE(w.name);
        if (w.unregister_first) {
            const auto bye = agent.wait_for_response(agent.send_register("default_user", 0));
            ASSERT_TRUE(bye);
            ASSERT_EQ(sip_agent::status_of(*bye), "200");
        }
        std::size_t seen = agent.received_count();
        ports->set(agent.port(), w.owners);
        // What the core sends on its own: the user's presence, to the address it was asked from.
        const int asked = ports->asked_about(agent.port());
        core->post_connectivity(libcommunicator::OFFLINE);
        EXPECT_TRUE(wait_until([&] { return ports->asked_about(agent.port()) > asked; }))
            << "the core checked the NOTIFY's destination";
        EXPECT_GE(log_count("nothing sent to 127.0.0.1:" + std::to_string(agent.port())), 1);
        // What the other user sends from the port.
        try_everything(agent);
        EXPECT_EQ(received_before_mark(agent, seen, !w.unregister_first), std::vector<std::string>{});

        // The user's own agent on it again: served as before.
        seen = agent.received_count();
        core->post_connectivity(libcommunicator::ONLINE);
        EXPECT_TRUE(notify_with("open", seen));
    }
}

// Another user binds the core's SIP port on another address, to send to the agent as
// 127.0.0.1:<the core's port> (IP_PKTINFO): a MESSAGE the agent would show as from a friend.
TEST_F(agent_owner_test, AnotherUserCannotHoldTheCoresPortToSendToTheAgentAsTheCore)
{
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    start_core();
    sip_agent agent(sip_port());
    const std::string forged = "MESSAGE sip:default_user@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                               std::to_string(sip_port()) +
                               ";branch=z9hG4bKforged\r\nFrom: <sip:" + contact +
                               "@127.0.0.1>;tag=f\r\nTo: <sip:default_user@127.0.0.1>\r\nCall-ID: forged\r\n"
                               "CSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nhi!!";
    std::vector<tavlo::test::port_grab> grabs;
    for (const char* address : {"127.0.0.2", "0.0.0.0", "::", "::ffff:127.0.0.2"})
        for (const bool shared : {false, true}) grabs.push_back({address, shared, shared, false});
    const auto results = tavlo::test::grab_as_other_user(sip_port(), grabs, forged, agent.port());
    ASSERT_EQ(results.size(), grabs.size()) << "the other user's process ran";
    for (std::size_t i = 0; i < grabs.size(); ++i)
        EXPECT_EQ(results[i], EADDRINUSE) << describe(grabs[i]) << (results[i] == 0 ? ": bound, and sent as the core" : "");
    // Whatever the child sent was queued at the agent before the core's answer to this mark.
    EXPECT_EQ(received_before_mark(agent, 0, false), std::vector<std::string>{});
}

// A port another user holds on another loopback address cannot be held against that user: the
// core does not start on it and says the port is taken, so that the application moves.
TEST_F(agent_owner_test, ACorePortHeldOnAnotherAddressIsTaken)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
    for (const char* address : {"127.0.0.2", "::ffff:127.0.0.2"}) {
        SCOPED_TRACE(address);
        const bool v6 = std::strchr(address, ':') != nullptr;
        const uid_t before = static_cast<uid_t>(::setfsuid(tavlo::test::other_user));
        const int held = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setfsuid(before);
        ASSERT_GE(held, 0);
        sockaddr_storage at{};
        socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&at);
            a->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address, &a->sin6_addr);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&at);
            a->sin_family = AF_INET;
            ::inet_pton(AF_INET, address, &a->sin_addr);
        }
        ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), length), 0) << std::strerror(errno);
        ::getsockname(held, reinterpret_cast<sockaddr*>(&at), &length);
        const int port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&at)->sin_port);

        const int started = start(port);
        EXPECT_EQ(started, 5) << "the start fails as a taken port";
        if (started == 0)
            stop();
        else
            thread.join();
        ::close(held);
        EXPECT_EQ(start(port), 0) << "once the other user let it go, the port serves";
        stop();
    }
}

}  // namespace
