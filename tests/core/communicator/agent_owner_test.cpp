// Run locally, the core hears only the agent the program names, on a port no other user of
// the machine can send from, and nothing that came before it was named.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/communicator/communicator.h"
#include "running_core_fixture.h"
#include "support/other_user.h"
#include "support/sip_agent.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::sip_agent;
using tavlo::test::wait_until;

const std::string contact(64, 'c');

// A UDP socket bound to address:port, made as `owner` (setfsuid: the socket belongs to the
// file system user); port 0 takes one of the system's choice. -1 fd when it cannot bind.
class held_socket {
public:
    held_socket(const char* address, std::uint16_t port, uid_t owner, bool shared, bool v6_only = false)
    {
        const bool v6 = std::strchr(address, ':') != nullptr;
        const uid_t before = static_cast<uid_t>(::setfsuid(owner));
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setfsuid(before);
        const int on = 1;
        const int only = v6_only ? 1 : 0;
        if (shared) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        if (v6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_storage at{};
        socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&at);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, address, &a->sin6_addr);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&at);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, address, &a->sin_addr);
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
    }
    ~held_socket()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    held_socket(const held_socket&) = delete;
    held_socket& operator=(const held_socket&) = delete;

    bool bound() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port no socket holds now.
std::uint16_t free_port()
{
    const held_socket probe("127.0.0.1", 0, ::geteuid(), false);
    return probe.port();
}

// A request with a Call-ID of its own, as sent from 127.0.0.1:from.
std::string forged(const std::string& method, const std::string& to_user, std::uint16_t from,
                   const std::string& call_id, const std::string& extra = "", const std::string& body = "")
{
    const std::string local = "127.0.0.1:" + std::to_string(from);
    const std::string uri = "sip:" + to_user + "@127.0.0.1";
    return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + local + ";branch=z9hG4bK" + call_id +
           "\r\nFrom: <sip:default_user@127.0.0.1>;tag=" + call_id + "\r\nTo: <" + uri + ">\r\nCall-ID: " + call_id +
           "\r\nCSeq: 1 " + method + "\r\nContact: <sip:default_user@" + local + ">\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class agent_owner_test : public running_core_test {
protected:
    std::uint16_t sip_port() { return static_cast<std::uint16_t>(core->listening_port()); }

    int log_count(std::string_view text)
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        int n = 0;
        for (const auto& line : log_lines)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

    // A scripted agent on 127.0.0.1:port; none when the port is taken.
    std::unique_ptr<sip_agent> agent_on(std::uint16_t port)
    {
        try {
            return std::make_unique<sip_agent>(sip_port(), port);
        } catch (const std::runtime_error&) {
            return nullptr;
        }
    }

    // What `from` received after `seen`, once the core has handled everything it sent before
    // now: the answer to a request sent while it is the named agent is the mark.
    std::vector<std::string> received_before_mark(sip_agent& from, std::size_t seen)
    {
        const std::string mark = from.send_options("default_user", true);
        EXPECT_TRUE(from.wait_for_response(mark)) << "the core handled what came before";
        std::vector<std::string> before;
        const auto all = from.received();
        for (std::size_t i = seen; i < all.size(); ++i) {
            if (sip_agent::header_of(all[i], "call-id") == mark) break;
            before.push_back(all[i]);
        }
        return before;
    }
};

// Whoever else could send from the port as 127.0.0.1 makes the core refuse it; a port only
// the user's sockets share, or nobody's, is taken and served.
TEST_F(agent_owner_test, ANamedPortIsTakenOnlyWhenNoOtherUserCanSendFromIt)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
    ASSERT_EQ(start(), 0);
    const uid_t me = ::geteuid();
    const uid_t stranger = tavlo::test::other_user;
    struct holder {
        const char* address;
        uid_t owner;
        bool shared;
        bool v6_only;
    };
    struct owner_case {
        const char* name;
        std::vector<holder> beside_the_agent;
        bool taken;
    };
    // Beside an agent on 127.0.0.1:P; a socket on the wildcard address would have kept the
    // agent itself from binding.
    const owner_case cases[] = {
        {"the agent alone", {}, true},
        {"another user on 127.0.0.2", {{"127.0.0.2", stranger, false, false}}, false},
        {"another user on 127.0.0.2, shared", {{"127.0.0.2", stranger, true, false}}, false},
        {"another user on ::ffff:127.0.0.2", {{"::ffff:127.0.0.2", stranger, false, false}}, false},
        {"the user on 127.0.0.2 too, shared", {{"127.0.0.2", me, true, false}}, true},
        {"another user v6-only on ::1, who cannot send as 127.0.0.1", {{"::1", stranger, true, true}}, true},
    };
    int refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.taken) ++refused;
        // Taken before the agent: an agent guarding its port would have moved to another. A
        // port some other program took meanwhile is traded for another.
        std::vector<std::unique_ptr<held_socket>> others;
        std::unique_ptr<sip_agent> bound;
        for (int attempt = 0; attempt < 20 && !bound; ++attempt) {
            const std::uint16_t port = free_port();
            others.clear();
            for (const auto& h : c.beside_the_agent) {
                others.push_back(std::make_unique<held_socket>(h.address, port, h.owner, h.shared, h.v6_only));
                if (!others.back()->bound()) break;
            }
            if (!others.empty() && !others.back()->bound()) continue;
            bound = agent_on(port);
        }
        ASSERT_TRUE(bound) << "no port could be held as the case wants";
        sip_agent& agent = *bound;
        EXPECT_EQ(name_agent(agent.port()), c.taken);
        const auto answer = agent.wait_for_response(agent.send_register("default_user"), c.taken ? 10s : 1s);
        EXPECT_EQ(answer.has_value(), c.taken);
        if (answer) {
            EXPECT_EQ(sip_agent::status_of(*answer), "200");
        }
    }
    // A socket of the user's own that does not share its port cannot be held beside.
    held_socket exclusive("127.0.0.1", 0, ::geteuid(), false);
    EXPECT_FALSE(name_agent(exclusive.port()));
    EXPECT_EQ(log_count("is refused: another user holds it"), refused + 1);
}

// Another user binds the agent's port on another address before the agent does, sends
// REGISTER, SUBSCRIBE and MESSAGE as 127.0.0.1:P and closes; the core reads them only after
// the agent took the port. Nothing of it may count, whatever the core's thread was doing.
TEST_F(agent_owner_test, WhatAnotherUserSentBeforeTheAgentTookItsPortNeverCounts)
{
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    constexpr int starts = 50;
    int forged_taken = 0;
    for (int round = 0; round < starts; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            log_lines.clear();
        }
        ASSERT_EQ(start(), 0);
        // The core's thread is busy while the requests wait in its queue and the agent binds.
        auto busy = std::make_shared<std::promise<void>>();
        core->service().post([held = busy->get_future().share()] { held.wait(); });

        // Released however the round ends, so that the core can stop.
        std::shared_ptr<void> releaser(nullptr, [busy](void*) { busy->set_value(); });
        std::uint16_t port = 0;
        std::unique_ptr<sip_agent> bound;
        for (int attempt = 0; attempt < 20 && !bound; ++attempt) {
            port = free_port();
            const std::vector<std::string> requests{
                forged("REGISTER", "default_user", port, "forged-register", "Expires: 3600\r\n"),
                forged("SUBSCRIBE", contact, port, "forged-subscribe", "Event: presence\r\nExpires: 3600\r\n"),
                forged("MESSAGE", contact, port, "forged-message", "Content-Type: text/plain\r\n", "sent as the user"),
            };
            bool sent = true;
            for (const auto& request : requests)
                sent = sent && tavlo::test::grab_as_other_user(port, {{"127.0.0.2"}}, request, sip_port()) ==
                                   std::vector<int>{0};
            // Another program took the port meanwhile: another one.
            if (sent) bound = agent_on(port);
        }
        ASSERT_TRUE(bound) << "the other user bound 127.0.0.2 and sent, and the agent took the port";
        sip_agent& agent = *bound;
        auto named = std::async(std::launch::async, [this, port] { return name_agent(port); });
        releaser.reset();
        ASSERT_TRUE(named.get());

        const auto welcome = agent.wait_for_response(agent.send_register("default_user"));
        ASSERT_TRUE(welcome);
        EXPECT_EQ(sip_agent::status_of(*welcome), "200");
        int answered = 0;
        for (const auto& d : received_before_mark(agent, 0))
            if (sip_agent::header_of(d, "call-id").rfind("forged-", 0) == 0) ++answered;
        const bool taken = answered > 0 || log_count("my name:") != 1 || log_count("adding user") != 0 ||
                           log_count("Storing offline msg") != 0;
        if (taken) ++forged_taken;
        stop();
        core.reset();
    }
    EXPECT_EQ(forged_taken, 0) << "starts in which a forged request counted, of " << starts;
}

// A request from the agent's port that reached this host before the port was named never
// counts, wherever it waited at the naming: in the socket's queue, read only after the naming
// (with the wall clock set back in between, so that its stamp looks later), or still on its
// way through the kernel as the queue was emptied (stamped before the naming, queued after).
TEST_F(agent_owner_test, ARequestThatCameBeforeTheNamingNeverCountsWhereverItWaited)
{
    struct waiting_case {
        const char* what;
        bool queued_before_the_naming;
        std::chrono::nanoseconds clock_set_back;
    };
    const waiting_case cases[] = {
        {"in the socket's queue, the clock set back since", true, 1h},
        {"on its way through the kernel as the queue was emptied", false, 0ns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            log_lines.clear();
        }
        std::unique_ptr<sip_agent> agent;
        std::string request;
        ASSERT_EQ(start(0, 0,
                        [&](communicator& starting) {
                            starting.set_naming_clock([&] {
                                if (!c.queued_before_the_naming) agent->send_raw(request);
                                const auto now = std::chrono::system_clock::now() - c.clock_set_back;
                                return static_cast<std::int64_t>(
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch())
                                        .count());
                            });
                        }),
                  0);
        agent = std::make_unique<sip_agent>(sip_port());
        request = forged("REGISTER", "default_user", agent->port(), "forged-register", "Expires: 3600\r\n");
        // The core's thread is held so that it reads nothing before the naming.
        auto busy = std::make_shared<std::promise<void>>();
        core->service().post([held = busy->get_future().share()] { held.wait(); });
        std::shared_ptr<void> releaser(nullptr, [busy](void*) { busy->set_value(); });
        if (c.queued_before_the_naming) agent->send_raw(request);
        // Queued behind the hold, so that the naming comes before any read.
        std::promise<bool> named;
        core->service().post([this, &named, port = agent->port()] { named.set_value(core->pin_agent(port)); });
        releaser.reset();
        ASSERT_TRUE(named.get_future().get());

        for (const auto& d : received_before_mark(*agent, 0))
            EXPECT_NE(sip_agent::header_of(d, "call-id"), "forged-register") << d;
        EXPECT_EQ(log_count("my name:"), 0) << "the forged REGISTER named the user";
        stop();
        core.reset();
    }
}

// Named, the port stays the user's even once the agent has let it go (a quit, say), until the
// program withdraws it; withdrawn or unregistered, nothing is sent there any more.
TEST_F(agent_owner_test, TheNamedPortStaysTheUsersUntilWithdrawnAndNothingGoesThereAfter)
{
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    ASSERT_EQ(start(), 0);
    std::vector<tavlo::test::port_grab> grabs;
    for (const char* address : {"127.0.0.1", "127.0.0.2", "0.0.0.0", "::", "::ffff:127.0.0.2"})
        for (const bool shared : {false, true}) grabs.push_back({address, shared, shared, false});

    struct leave_case {
        const char* name;
        bool unregister;  // else the program withdraws the port
    };
    for (const auto& c : {leave_case{"withdrawn", false}, leave_case{"unregistered", true}}) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = 0;
        {
            sip_agent agent(sip_port());
            port = agent.port();
            ASSERT_TRUE(name_agent(port));
            const auto welcome = agent.wait_for_response(agent.send_register("default_user"));
            ASSERT_TRUE(welcome);
            ASSERT_EQ(sip_agent::status_of(*welcome), "200");
            ASSERT_TRUE(agent.wait_for_response(agent.send_subscribe("default_user", "default_user")));
            if (c.unregister) {
                ASSERT_TRUE(agent.wait_for_response(agent.send_register("default_user", 0)));
            }
        }
        if (!c.unregister) {
            const auto results = tavlo::test::grab_as_other_user(port, grabs);
            ASSERT_EQ(results.size(), grabs.size()) << "the other user's process ran";
            for (std::size_t i = 0; i < grabs.size(); ++i)
                EXPECT_EQ(results[i], EADDRINUSE) << describe(grabs[i]) << ": the agent is gone, the core holds it";
            ASSERT_TRUE(name_agent(0));
        }
        EXPECT_EQ(tavlo::test::grab_as_other_user(port, {{"127.0.0.2"}}), std::vector<int>{0})
            << "let go once no longer named";

        // What the core would send on its own: the user's presence to the agent's address.
        const int before = log_count("nothing sent to 127.0.0.1:" + std::to_string(port));
        core->post_connectivity(libcommunicator::OFFLINE);
        EXPECT_TRUE(wait_until([&] { return log_count("nothing sent to 127.0.0.1:" + std::to_string(port)) > before; }));
        core->post_connectivity(libcommunicator::ONLINE);
    }
}

// Another user binds the core's SIP port on another address, to send to the agent as
// 127.0.0.1:<the core's port> (IP_PKTINFO): a MESSAGE the agent would show as from a friend.
TEST_F(agent_owner_test, AnotherUserCannotHoldTheCoresPortToSendToTheAgentAsTheCore)
{
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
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
    EXPECT_EQ(received_before_mark(agent, 0), std::vector<std::string>{});
}

// A port another user holds on another loopback address cannot be held against that user: the
// core does not start on it and says the port is taken, so that the application moves.
TEST_F(agent_owner_test, ACorePortHeldOnAnotherAddressIsTaken)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
    for (const char* address : {"127.0.0.2", "::ffff:127.0.0.2"}) {
        SCOPED_TRACE(address);
        std::optional<held_socket> held;
        held.emplace(address, 0, tavlo::test::other_user, false);
        ASSERT_TRUE(held->bound()) << std::strerror(errno);
        const int port = held->port();

        const int started = start(port);
        EXPECT_EQ(started, 5) << "the start fails as a taken port";
        if (started == 0)
            stop();
        else
            thread.join();
        held.reset();
        EXPECT_EQ(start(port), 0) << "once the other user let it go, the port serves";
        stop();
    }
}

}  // namespace
