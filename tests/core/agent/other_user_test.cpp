// Another user of the machine racing the user's agent at the core's loopback SIP port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "support/core_host_runner.h"
#include "support/netns.h"
#include "support/other_user.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t nobody = 65534;
const std::string contact(64, 'e');

// The intruder's requests, as the user's agent would send them from `port`.
std::vector<std::string> intruder_requests(std::uint16_t port)
{
    const std::string local = "127.0.0.1:" + std::to_string(port);
    const auto headers = [&](const std::string& method, const std::string& to, const std::string& id) {
        return "Via: SIP/2.0/UDP " + local + ";branch=z9hG4bK" + id + "\r\nMax-Forwards: 70\r\n" +
               "From: <sip:default_user@127.0.0.1>;tag=" + id + "t\r\nTo: <sip:" + to + "@127.0.0.1>\r\n" +
               "Call-ID: " + id + "\r\nCSeq: 1 " + method + "\r\nContact: <sip:default_user@" + local + ">\r\n";
    };
    const std::string body = "sent under the user's key";
    return {
        "REGISTER sip:127.0.0.1 SIP/2.0\r\n" + headers("REGISTER", "default_user", "intr1") +
            "Expires: 3600\r\nContent-Length: 0\r\n\r\n",
        "SUBSCRIBE sip:default_user@127.0.0.1 SIP/2.0\r\n" + headers("SUBSCRIBE", "default_user", "intr2") +
            "Event: presence\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n",
        "SUBSCRIBE sip:" + contact + "@127.0.0.1 SIP/2.0\r\n" + headers("SUBSCRIBE", contact, "intr3") +
            "Event: presence\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n",
        "MESSAGE sip:" + contact + "@127.0.0.1 SIP/2.0\r\n" + headers("MESSAGE", contact, "intr4") +
            "messageid: 77\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body,
        "OPTIONS sip:127.0.0.1 SIP/2.0\r\n" + headers("OPTIONS", "default_user", "intr5") +
            "Content-Length: 0\r\n\r\n",
    };
}

// The intruder, in a process of its own started by the test below: it becomes uid 65534,
// then sends every request every 2 ms to the core at TAVLO_INTRUDER_CORE_PORT until its
// descriptor 4 closes, writing a byte to descriptor 3 after each round. It prints what it
// received.
TEST(another_user, DISABLED_intruder)
{
    const char* core_text = std::getenv("TAVLO_INTRUDER_CORE_PORT");
    ASSERT_TRUE(core_text);
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(nobody, nobody, nobody), 0);
    ASSERT_EQ(::setresuid(nobody, nobody, nobody), 0);
    ASSERT_EQ(::geteuid(), nobody);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    const auto requests = intruder_requests(ntohs(local.sin_port));

    sockaddr_in core{};
    core.sin_family = AF_INET;
    core.sin_port = htons(static_cast<std::uint16_t>(std::atoi(core_text)));
    core.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::fcntl(3, F_SETFL, O_NONBLOCK);
    std::vector<std::string> received;
    for (;;) {
        for (const auto& request : requests)
            ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&core), sizeof core);
        char buffer[65536];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.emplace_back(buffer, got);
        [[maybe_unused]] const auto wrote = ::write(3, "r", 1);
        pollfd stop{4, POLLIN, 0};
        if (::poll(&stop, 1, 2) != 0) break;
    }
    std::printf("intruder received %zu datagrams\n", received.size());
    std::map<std::string, int> kinds;
    for (const auto& d : received) {
        const bool body = d.find("sent under") != std::string::npos;
        ++kinds[d.substr(0, d.find("\r\n")) + (body ? " (with a message body)" : "")];
    }
    for (const auto& [kind, count] : kinds) std::printf("intruder got %d x %s\n", count, kind.c_str());
    ::close(fd);
}

// The intruder started, stopped and read.
class intruder {
public:
    explicit intruder(std::uint16_t core_port)
    {
        int ready[2], stop[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
        ready_ = ready[0];
        stop_ = stop[1];
        tavlo::test::spawn_options options;
        options.environment.emplace_back("TAVLO_INTRUDER_CORE_PORT", std::to_string(core_port));
        options.descriptors = {{ready[1], 3}, {stop[0], 4}};
        options.output_file = dir_.str() + "/intruder.txt";
        pid_ = tavlo::test::spawn_this_test("another_user.DISABLED_intruder", options);
        ::close(ready[1]);
        ::close(stop[0]);
    }
    ~intruder()
    {
        // A test that stopped early still shows what the other user got.
        if (pid_ > 0) std::printf("%s\n", finish().c_str());
        if (ready_ >= 0) ::close(ready_);
    }

    // Returns once it has sent every request `rounds` more times; false when it stopped first.
    bool wait_rounds(int rounds)
    {
        const auto until = std::chrono::steady_clock::now() + tavlo::test::start_deadline;
        while (rounds > 0 && std::chrono::steady_clock::now() < until) {
            pollfd readable{ready_, POLLIN, 0};
            if (::poll(&readable, 1, 1000) <= 0) continue;
            char bytes[256];
            const ssize_t got = ::read(ready_, bytes, sizeof bytes);
            if (got <= 0) return false;
            rounds -= static_cast<int>(got);
        }
        return rounds <= 0;
    }

    // Stops it; what it printed, with how it ended.
    std::string finish()
    {
        if (stop_ >= 0) ::close(stop_);
        stop_ = -1;
        const int status = tavlo::test::wait_for_exit(pid_, tavlo::test::start_deadline);
        pid_ = -1;
        std::ifstream file(dir_.str() + "/intruder.txt");
        std::stringstream text;
        text << file.rdbuf();
        return tavlo::test::describe_exit(status) + "\n" + text.str();
    }

private:
    tavlo::test::temp_dir dir_;
    pid_t pid_ = -1;
    int ready_ = -1;
    int stop_ = -1;
};

bool got_nothing(const std::string& report)
{
    return report.find("intruder received 0 datagrams") != std::string::npos &&
           report.find("[  PASSED  ] 1 test") != std::string::npos;
}

TEST(another_user, racing_the_agent_gets_nothing_and_the_agent_registers_and_works)
{
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    tavlo::test::core_host_runner core{TAVLO_CORE_HOST};
    ASSERT_NE(core.sip_port(), 0) << "the core host started";

    // Before the agent: the other user is at the port first.
    intruder other(core.sip_port());
    ASSERT_TRUE(other.wait_rounds(20)) << other.finish();

    // During: the user's agent registers and works while the other user keeps sending.
    auto agent = std::make_unique<tavlo::test::agent_under_test>(core.sip_port());
    ASSERT_EQ(core.name_agent(agent->agent->BoundSipPort()), 0);
    auto& notify = agent->notify;
    ASSERT_EQ(agent->agent->SendRegister("default_user", true), 0);
    ASSERT_TRUE(notify.wait_for("register", 1, 20s));
    EXPECT_EQ(notify.of("register")[0].code, 200);
    ASSERT_EQ(agent->agent->SendSubscribe("default_user", contact, true), 0);
    ASSERT_TRUE(notify.wait_for("subscribe", 1, 20s));
    EXPECT_EQ(notify.of("subscribe")[0].code, 200);
    ASSERT_EQ(agent->agent->SendTextMessage("for later", contact, "default_user", 1, true, 0, {}, {}, {}, 0, 0), 0);
    ASSERT_TRUE(notify.wait_for("result", 1, 20s));
    EXPECT_EQ(notify.of("result")[0].code, 202) << "kept for the offline contact";
    ASSERT_TRUE(other.wait_rounds(20));

    // At quit: the agent unregisters while the core runs on, then goes.
    ASSERT_EQ(agent->agent->SendRegister("default_user", false), 0);
    ASSERT_TRUE(notify.wait_for("register", 2, 20s));
    EXPECT_EQ(notify.of("register")[1].code, 200);
    ASSERT_TRUE(other.wait_rounds(20));
    agent.reset();
    ASSERT_TRUE(other.wait_rounds(20));

    const std::string report = other.finish();
    EXPECT_TRUE(got_nothing(report)) << report;
}

// Another user takes the agent's port on another loopback address, to send as 127.0.0.1:P
// (IP_PKTINFO) and close before the core looks who holds the port.
TEST(another_user, cannot_hold_the_agents_ports_on_another_address_to_send_as_the_agent)
{
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    tavlo::test::core_host_runner core{TAVLO_CORE_HOST};
    ASSERT_NE(core.sip_port(), 0) << "the core host started";
    tavlo::test::agent_under_test agent(core.sip_port());
    ASSERT_EQ(core.name_agent(agent.agent->BoundSipPort()), 0);
    auto& notify = agent.notify;
    ASSERT_EQ(agent.agent->SendRegister("default_user", true), 0);
    ASSERT_TRUE(notify.wait_for("register", 1, 20s));
    ASSERT_EQ(notify.of("register")[0].code, 200);

    const std::uint16_t sip_port = agent.agent->BoundSipPort();
    // What it would send, had it the port: a message to a contact under the user's key.
    const std::string forged = intruder_requests(sip_port)[3];
    std::vector<tavlo::test::port_grab> grabs;
    for (const char* address : {"127.0.0.2", "127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.2"})
        for (const bool shared : {false, true}) grabs.push_back({address, shared, shared, false});
    const std::uint16_t rtp_port = agent.agent->RtpPort();
    for (const std::uint16_t port : {sip_port, rtp_port, std::uint16_t(rtp_port + 1)}) {
        const auto results = tavlo::test::grab_as_other_user(port, grabs, forged, core.sip_port());
        ASSERT_EQ(results.size(), grabs.size()) << "the other user's process ran";
        for (std::size_t i = 0; i < grabs.size(); ++i)
            EXPECT_EQ(results[i], EADDRINUSE) << "port " << port << " at " << describe(grabs[i])
                                              << (results[i] == 0 ? ": bound, and sent as the agent" : "");
    }

    // The agent still works.
    ASSERT_EQ(agent.agent->SendSubscribe("default_user", contact, true), 0);
    ASSERT_TRUE(notify.wait_for("subscribe", 1, 20s));
    EXPECT_EQ(notify.of("subscribe")[0].code, 200);
}

// A port another user holds on another loopback address cannot be guarded: the agent does not
// start on it, and the application moves on to other ports.
TEST(another_user, an_agent_port_held_on_another_address_is_not_taken)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
    struct held_case {
        const char* name;
        bool sip;  // else the agent's RTP pair, at its first or second port
        unsigned rtp_offset;
    };
    const held_case cases[] = {{"the SIP port", true, 0}, {"the RTP port", false, 0}, {"the RTCP port", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t rtp = tavlo::test::free_udp_pair();
        ASSERT_NE(rtp, 0);
        const uid_t before = static_cast<uid_t>(::setfsuid(tavlo::test::other_user));
        const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setfsuid(before);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &at.sin_addr);
        at.sin_port = htons(c.sip ? 0 : static_cast<std::uint16_t>(rtp + c.rtp_offset));
        ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
        socklen_t length = sizeof at;
        ::getsockname(held, reinterpret_cast<sockaddr*>(&at), &length);
        const std::uint16_t sip = c.sip ? ntohs(at.sin_port) : 0;

        tavlo::test::recording_notify notify;
        tavlo::test::settable_clock clock;
        EXPECT_THROW(vmccore::CPJSipClient(sip, 5060, rtp, &notify, &clock, tavlo::test::test_agent_options()),
                     std::runtime_error);
        ::close(held);
        // Once the other user has let it go, the same ports serve.
        EXPECT_NO_THROW(vmccore::CPJSipClient(sip, 5060, rtp, &notify, &clock, tavlo::test::test_agent_options()));
    }
}

// Another user holds every port the system hands out on another loopback address, where the
// agent cannot guard them: the agent draws its SIP port from the whole unprivileged range and
// starts. With every port held, its start says that others hold them.
TEST(another_user, holding_the_systems_port_range_elsewhere_does_not_stop_the_agent)
{
    TAVLO_REQUIRE_NETNS();
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    tavlo::test::netns network;
    network.ip("link set lo up");
    ASSERT_TRUE(network.set_local_port_range(40000, 40007));
    tavlo::test::main_thread_in here(network);
    tavlo::test::recording_notify notify;
    tavlo::test::settable_clock clock;
    constexpr std::uint16_t rtp = 30000;
    {
        const tavlo::test::ports_held_by_other_user range(40000, 40007, INADDR_LOOPBACK + 1);
        ASSERT_EQ(range.held(), 8u);
        for (int start = 0; start < 10; ++start) {
            SCOPED_TRACE(start);
            std::unique_ptr<vmccore::CPJSipClient> agent;
            ASSERT_NO_THROW(agent = std::make_unique<vmccore::CPJSipClient>(0, 5060, rtp, &notify, &clock,
                                                                          tavlo::test::test_agent_options()));
            EXPECT_TRUE(agent->BoundSipPort() < 40000 || agent->BoundSipPort() > 40007) << agent->BoundSipPort();
        }
    }
    struct held_case {
        const char* name;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges;
    };
    const held_case cases[] = {
        {"every SIP port", {{1024, rtp - 1}, {rtp + 2, 65535}}},
        {"the RTP pair", {{rtp, rtp + 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<tavlo::test::ports_held_by_other_user>> held;
        for (const auto& [first, last] : c.ranges) {
            held.push_back(std::make_unique<tavlo::test::ports_held_by_other_user>(first, last, INADDR_LOOPBACK + 1));
            ASSERT_EQ(held.back()->held(), std::size_t(last - first + 1));
        }
        EXPECT_THROW(vmccore::CPJSipClient(0, 5060, rtp, &notify, &clock, tavlo::test::test_agent_options()),
                     vmccore::sip_ports_held);
        vmccore::agent_start_failure failure = vmccore::agent_start_failure::none;
        EXPECT_EQ(vmccore::CPJSipClient::GetInstance(0, 5060, rtp, &notify, &clock, &failure), nullptr);
        EXPECT_EQ(failure, vmccore::agent_start_failure::ports_held);
    }
}

}  // namespace
