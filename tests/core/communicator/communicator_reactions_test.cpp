// How a running core reacts to sleep and wake, a confirmed change of its external address,
// a network that stays unknown, a DHT with too few nodes and relays that stop answering.
// Each second of the core's periodic work is one tick the test hands it; relays read a clock
// the test moves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings/settings_file.h"
#include "core/transport/udp_socket.h"
#include "core/transport/steady_clock_source.h"
#include "online_namespace.h"
#include "running_core_fixture.h"
#include "support/relay_double.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::relay_double;
using tavlo::test::wait_until;

class test_clock final : public steady_clock_source {
public:
    std::int64_t now_ns() override { return now.load(); }
    std::atomic<std::int64_t> now{1'000'000'000'000};
};

// A DHT node of the test's own: a UDP socket on its own loopback address that pings the core.
class pinging_node {
public:
    explicit pinging_node(int index)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 0x100 + std::uint32_t(index));
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        for (int i = 0; i < 20; ++i) id_ += char(0x10 + index * 7 + i * 13);
    }
    ~pinging_node() { ::close(fd_); }

    // Pings the core's external port; true once the core answered.
    bool ping(std::uint16_t port)
    {
        if (!ok_) return false;
        const std::string ping = "d1:ad2:id20:" + id_ + "e1:q4:ping1:t2:aa1:y1:qe";
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(fd_, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd_, POLLIN, 0};
        char answer[1500];
        while (::poll(&p, 1, 5000) > 0) {
            const ssize_t n = ::recv(fd_, answer, sizeof answer, 0);
            if (n > 0 && std::string(answer, std::size_t(n)).find("1:y1:re") != std::string::npos) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string id_;
};

class communicator_reactions_test : public running_core_test {
protected:
    // Starts the core with its periodic work left to `tick`.
    int start_manual()
    {
        core = std::make_unique<communicator>();
        core->set_sip_port(0);
        core->set_dht_port(0);
        core->use_manual_ticks(&relay_clock);
        std::promise<int> result;
        auto answer = result.get_future();
        thread = std::thread([this, &result] { core->run(&result); });
        if (answer.wait_for(10s) != std::future_status::ready) return -1;
        return answer.get();
    }

    // Runs the work on the communicator thread and waits for it.
    template <typename Work>
    void on_core(Work&& work)
    {
        std::promise<void> done;
        core->service().post([&] {
            work();
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    }

    void tick(int seconds)
    {
        on_core([&] {
            for (int i = 0; i < seconds; ++i) core->tick_now();
        });
    }

    // Moves the relays' clock and runs one tick, as a second of real time would.
    void pass_second()
    {
        on_core([&] {
            relay_clock.now += 1'000'000'000;
            core->tick_now();
        });
    }

    int log_count(std::string_view text)
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        int n = 0;
        for (const auto& line : log_lines)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

    std::uint16_t external_port() { return core->external_socket()->local_endpoint().port(); }

    test_clock relay_clock;
};

constexpr const char* fired = "reannounce subscriptions timer fired!";
constexpr const char* too_few = "not enough peers (0), wait another 5 seconds";

TEST_F(communicator_reactions_test, TwelveUnknownTicksMakeTheCoreOffline)
{
    ASSERT_EQ(start_manual(), 0);
    struct Case {
        const char* what;
        int ticks_before;  // ticks in UNKNOWN before a moment ONLINE, or 0
    } cases[] = {{"from the start", 0}, {"after ONLINE broke the count", 7}};
    for (const Case& c : cases) {
        on_core([&] { core->set_connectivity(libcommunicator::UNKNOWN); });
        if (c.ticks_before > 0) {
            tick(c.ticks_before);
            on_core([&] { core->set_connectivity(libcommunicator::ONLINE); });
            tick(1);
            on_core([&] { core->set_connectivity(libcommunicator::UNKNOWN); });
        }
        const int offline_before = log_count("connectivity changing to OFFLINE");
        tick(11);
        EXPECT_EQ(core->connectivity(), libcommunicator::UNKNOWN) << c.what;
        tick(1);
        EXPECT_EQ(core->connectivity(), libcommunicator::OFFLINE) << c.what;
        EXPECT_EQ(log_count("connectivity changing to OFFLINE"), offline_before + 1) << c.what;
        // OFFLINE is not UNKNOWN: the watchdog stays quiet.
        tick(30);
        EXPECT_EQ(log_count("connectivity changing to OFFLINE"), offline_before + 1) << c.what;
    }
    EXPECT_LT(stop(), 5000ms);
}

TEST_F(communicator_reactions_test, APacketUndoesOnlyAnOfflineTheWatchdogGuessed)
{
    ASSERT_EQ(start_manual(), 0);
    struct Case {
        const char* what;
        bool reported;  // OFFLINE said by the network monitor or the application after the watchdog
        libcommunicator::connectivity_state after_packet;
    } cases[] = {
        {"guessed by the watchdog", false, libcommunicator::ONLINE},
        {"reported after the guess", true, libcommunicator::OFFLINE},
        {"guessed again after being online", false, libcommunicator::ONLINE},
    };
    int index = 40;
    for (const Case& c : cases) {
        on_core([&] { core->set_connectivity(libcommunicator::UNKNOWN); });
        tick(12);
        ASSERT_EQ(core->connectivity(), libcommunicator::OFFLINE) << c.what;
        if (c.reported) on_core([&] { core->set_connectivity(libcommunicator::OFFLINE); });
        const int online_before = log_count("connectivity changing to ONLINE");
        pinging_node node(index++);
        ASSERT_TRUE(node.ping(external_port())) << c.what;
        on_core([] {});
        EXPECT_EQ(core->connectivity(), c.after_packet) << c.what;
        EXPECT_EQ(log_count("connectivity changing to ONLINE"),
                  online_before + (c.after_packet == libcommunicator::ONLINE ? 1 : 0))
            << c.what;
        // A second packet changes nothing more.
        ASSERT_TRUE(node.ping(external_port())) << c.what;
        on_core([] {});
        EXPECT_EQ(core->connectivity(), c.after_packet) << c.what;
    }
    EXPECT_LT(stop(), 5000ms);
}

TEST_F(communicator_reactions_test, WakeReannouncesAfterTenSecondsAndWaitsForPeers)
{
    ASSERT_EQ(start_manual(), 0);
    const int empty_before = log_count("relay server empty");
    on_core([&] { core->on_power_event(1); });
    EXPECT_EQ(log_count("in wakingup handler"), 1);
    EXPECT_EQ(log_count("arming reannounce timer (10 seconds). timeout: 10 seconds, force closing all connections "
                        "and bootstrapping now."),
              1);
    // No relays: their names are looked up again instead of pinging none.
    EXPECT_GT(log_count("relay server empty"), empty_before);
    EXPECT_EQ(log_count("arming ping period timer"), 0);

    tick(9);
    EXPECT_EQ(log_count(fired), 0);
    tick(1);
    EXPECT_EQ(log_count(fired), 1);
    EXPECT_EQ(log_count(too_few), 1);
    // An empty DHT postpones the announcement five seconds at a time.
    for (int retry = 2; retry <= 4; ++retry) {
        tick(4);
        EXPECT_EQ(log_count(fired), retry - 1);
        tick(1);
        EXPECT_EQ(log_count(fired), retry);
        EXPECT_EQ(log_count(too_few), retry);
    }
    EXPECT_EQ(log_count("Forcing announce subscriptions"), 0);

    // Waking again while 2 s are left keeps the earlier deadline.
    tick(3);
    on_core([&] { core->on_power_event(1); });
    EXPECT_EQ(log_count("arming reannounce timer (10 seconds). timeout: 2 seconds"), 1);
    tick(2);
    EXPECT_EQ(log_count(fired), 5);

    // Going to sleep arms nothing.
    on_core([&] { core->on_power_event(0); });
    EXPECT_EQ(log_count("in falling sleep handler"), 1);
    EXPECT_EQ(log_count("arming reannounce timer"), 2);
    EXPECT_LT(stop(), 5000ms);
}

TEST_F(communicator_reactions_test, ReannounceGoesAheadOnceTheDhtHasTenNodes)
{
    ASSERT_EQ(start_manual(), 0);
    on_core([&] { core->on_power_event(1); });
    tick(10);
    ASSERT_EQ(log_count(too_few), 1);

    std::vector<std::unique_ptr<pinging_node>> nodes;
    for (int i = 0; i < 24; ++i) {
        nodes.push_back(std::make_unique<pinging_node>(i));
        ASSERT_TRUE(nodes.back()->ping(external_port())) << "node " << i;
    }
    tick(5);
    EXPECT_EQ(log_count(fired), 2);
    EXPECT_EQ(log_count("Forcing announce subscriptions"), 1);
    EXPECT_EQ(log_count("not enough peers"), 1);
    // Done: the countdown is idle again.
    tick(20);
    EXPECT_EQ(log_count(fired), 2);
    EXPECT_LT(stop(), 5000ms);
}

TEST_F(communicator_reactions_test, OnlySecondConfirmedAddressChangeReannounces)
{
    ASSERT_EQ(start_manual(), 0);
    const boost::asio::ip::udp::endpoint moved(boost::asio::ip::make_address_v4("203.0.113.9"), 40000);
    const std::string armed = "arming reannounce timer (5 seconds). timeout: 5 seconds, force closing all "
                              "connections and bootstrapping now.";
    // Without relays nobody can contradict a change: the first is only noted.
    on_core([&] { core->on_ip_changed(moved); });
    EXPECT_EQ(log_count("communicator::on_ip_changed"), 1);
    EXPECT_EQ(log_count("arming reannounce timer"), 0);
    on_core([&] { core->on_ip_changed(moved); });
    EXPECT_EQ(log_count(armed), 1);
    tick(4);
    EXPECT_EQ(log_count(fired), 0);
    tick(1);
    EXPECT_EQ(log_count(fired), 1);
    EXPECT_EQ(log_count(too_few), 1);
    EXPECT_LT(stop(), 5000ms);
}

class relay_reactions_test : public communicator_reactions_test {
protected:
    // Two relays from the settings; one becomes the gateway and is pinged.
    void start_with_relays()
    {
        {
            settings_file settings;
            settings.set_string(string_setting::relay_server_host, "127.0.0.1");
            settings.set_int(int_setting::relay_server_port, relays[0].address().port());
            settings.set_string(string_setting::relay_server_host_2, "127.0.0.1");
            settings.set_int(int_setting::relay_server_port_2, relays[1].address().port());
        }
        ASSERT_EQ(start_manual(), 0);
        ASSERT_TRUE(wait_until([&] { return relays[0].pings_received() + relays[1].pings_received() >= 1; }));
        ASSERT_TRUE(wait_until([&] { return log_count("arming reannounce timer (5 seconds)") == 1; }))
            << "the gateway's token is announced";
        ASSERT_TRUE(wait_until([&] { return log_count("  relay-server: ") == 2; }));
        gateway = relays[0].pings_received() > 0 ? 0 : 1;
        ASSERT_TRUE(wait_until([&] { return settled(); }));
        ASSERT_EQ(relays[1 - gateway].pings_received(), 0u) << "only the gateway is pinged";
    }

    // The relay's answer brings the core online, which pings again in 200 ms unless a name
    // resolution re-arms that timer first. The test moves the relays' clock only once no such
    // real-time ping is pending and every ping to a listening relay has been answered.
    bool settled()
    {
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            lines = log_lines;
        }
        auto last = [&](std::string_view text) {
            for (std::size_t i = lines.size(); i-- > 0;)
                if (lines[i].find(text) != std::string::npos) return int(i);
            return -1;
        };
        if (last("arming ping period timer") > last("relay server ping period is")) return false;
        auto count = [&](std::string_view text) {
            std::size_t n = 0;
            for (const auto& line : lines) n += line.find(text) != std::string::npos;
            return n;
        };
        std::size_t received = 0;
        for (int k = 0; k < 2; ++k) {
            received += relays[k].pings_received();
            if (dropping[k]) continue;
            const std::string sent = "ping relay 127.0.0.1:" + std::to_string(relays[k].address().port()) + ",";
            if (count(sent) != relays[k].pings_received()) return false;
        }
        return count("Ip received from relay") + count("This ping already handled") == received;
    }

    void drop(relay_double& relay, bool on)
    {
        dropping[&relay - relays] = on;
        relay.set_drop(on);
    }

    // Before the relays, so that their sockets are made inside.
    const tavlo::test::online_namespace online;
    relay_double relays[2];
    bool dropping[2] = {false, false};
    int gateway = 0;
};

TEST_F(relay_reactions_test, SilentGatewayIsReplacedThenNamesAreResolvedAgain)
{
    if (const std::string why = online.unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    start_with_relays();
    relay_double& first = relays[gateway];
    relay_double& second = relays[1 - gateway];
    const std::string second_line = "  relay-server: 127.0.0.1:" + std::to_string(second.address().port());
    const int resolved_before = log_count(second_line);

    // The gateway falls silent; a ping is retried once after 5 s and given up after 10 s.
    drop(first, true);
    on_core([&] { core->set_connectivity(libcommunicator::UNKNOWN); });  // pings the gateway now
    for (int s = 0; s < 4; ++s) pass_second();
    EXPECT_EQ(log_count("relay ping failed - retrying"), 0);
    pass_second();
    EXPECT_EQ(log_count("relay ping failed - retrying"), 1);
    EXPECT_EQ(log_count("relay ping failed - giving up"), 0);
    EXPECT_EQ(second.pings_received(), 0u);
    for (int s = 0; s < 5; ++s) pass_second();
    EXPECT_EQ(log_count("relay ping failed - giving up"), 1);
    EXPECT_EQ(log_count("Promoting relay"), 2);
    // Its answer brings the core online again, which pings it once more 200 ms later.
    // Waiting for that second ping keeps its answer from landing after the drop below.
    EXPECT_TRUE(wait_until([&] { return second.pings_received() >= 2 && settled(); })) << "the other relay is promoted";

    // Both silent: with nobody left to promote, the names are looked up again after 600 s.
    drop(second, true);
    on_core([&] { core->set_connectivity(libcommunicator::UNKNOWN); });
    for (int s = 0; s < 10; ++s) pass_second();
    EXPECT_EQ(log_count("relay ping failed - giving up"), 2);
    drop(first, false);
    drop(second, false);
    for (int s = 0; s < 599; ++s) pass_second();
    EXPECT_EQ(log_count(second_line), resolved_before) << "not before 600 s";
    const std::size_t pings_before = first.pings_received() + second.pings_received();
    pass_second();
    EXPECT_TRUE(wait_until([&] { return log_count(second_line) == resolved_before + 1; }));
    // A relay that failed and is found again becomes the gateway and is pinged.
    EXPECT_TRUE(wait_until([&] { return first.pings_received() + second.pings_received() > pings_before; }));
    EXPECT_EQ(log_count("Promoting relay"), 3);
    EXPECT_LT(stop(), 5000ms);
}

}  // namespace
