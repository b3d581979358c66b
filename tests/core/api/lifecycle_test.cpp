/*
 * Tests the lifecycle of a communicator handle (create, start, stop, release) and the return code
 * each call gives in each state. They also check that a stopped core keeps its port, that the
 * relay ping period lands in settings, and that application counters reach the statistics file.
 * The fixture gives every test a fresh directory, an in-memory settings key, the loopback
 * configuration, and a log hook that collects lines under a mutex. The last tests run the separate
 * core-host program. It reports on stdout, takes commands on stdin and stops when its input
 * closes.
 */
#include "core/api/libcommunicator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "support/loopback_config.h"
#include "core/foundation/log.h"
#include "core/foundation/stats_files.h"
#include "core/platform/file_key_store.h"
#include "core/platform/key_store.h"
#include "core/platform/memory_key_store.h"
#include "core/settings/settings_file.h"
#include "core/settings/settings_key.h"
#include "support/other_user.h"
#include "support/sip_agent.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::sip_agent;

using tavlo::test::loopback_config;

// A port that was free a moment ago.
int free_udp_port()
{
    // Binding port 0 lets the system choose a free port. The socket closes on return, so something
    // else may take the port before the test uses it.
    boost::asio::io_service service;
    boost::asio::ip::udp::socket socket(service, {boost::asio::ip::address_v4::loopback(), 0});
    return socket.local_endpoint().port();
}

class lifecycle_test : public testing::Test {
protected:
    void SetUp() override
    {
        set_configuration_directory(dir.str());
        set_settings_key_store(std::make_shared<memory_key_store>());
        forget_settings_encryption_key();
        set_core_config(loopback_config());
        // Appends under the mutex, and logged() takes the same mutex to copy the lines.
        set_log_hook([this](log_level, std::string_view message) {
            std::lock_guard<std::mutex> lock(log_mutex);
            log_lines.emplace_back(message);
        });
    }

    void TearDown() override
    {
        // Tests that already released the handle set impl to nullptr before this second release.
        communicator_release(&handle);
        set_log_hook({});
        // Core configuration is process-wide, so it goes back to the defaults for the next test.
        set_core_config(core_config_defaults());
        set_settings_key_store(nullptr);
        forget_settings_encryption_key();
        set_configuration_directory("");
    }

    std::vector<std::string> logged()
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        return log_lines;
    }

    static int launch_count()
    {
        settings_file settings;
        return settings.get_int(int_setting::launch_count);
    }

    tavlo::test::temp_dir dir;
    velmora_communicator handle;
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
};

TEST_F(lifecycle_test, FreshHandleStopsWithTwoAndReleasesQuietly)
{
    communicator_create(&handle);
    ASSERT_NE(handle.impl, nullptr);
    // A handle never started reports port 0, and stop answers 2. The loop below shows that stop
    // logs nothing.
    EXPECT_EQ(communicator_listening_port(&handle), 0);
    EXPECT_EQ(communicator_stop(&handle), 2);
    communicator_release(&handle);
    // Cleared so TearDown does not release the same core a second time.
    handle.impl = nullptr;
    for (const auto& line : logged()) {
        EXPECT_EQ(line.find("stopping communicator"), std::string::npos);
        EXPECT_EQ(line.find("stopped"), std::string::npos);
    }
}

TEST_F(lifecycle_test, StartStopStartAgainAndReleaseAnswerWithTheirCodes)
{
    communicator_create(&handle);
    const int port = free_udp_port();
    ASSERT_EQ(communicator_start(&handle, port, 1), 0);
    EXPECT_EQ(communicator_listening_port(&handle), port);
    // Starting while running gives 3, and launch_count stays at 1.
    EXPECT_EQ(communicator_start(&handle, port, 1), 3);
    EXPECT_EQ(launch_count(), 1) << "a refused start is not a launch";

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(communicator_stop(&handle), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(communicator_listening_port(&handle), 0);
    // A second stop on a stopped core gives 2.
    EXPECT_EQ(communicator_stop(&handle), 2);

    // A stopped core does not run again, and says so instead of hanging.
    EXPECT_EQ(communicator_start(&handle, port, 1), 4);
    // Stop still answers 0 after the refused start.
    EXPECT_EQ(communicator_stop(&handle), 0);

    // Settings given to a handle that is not running are simply kept or dropped.
    communicator_set_connectivity(&handle, 1);
    communicator_set_connectivity(&handle, 9);
    communicator_set_external_port(&handle, 30000);
    communicator_add_router(&handle, "router.invalid");
}

TEST_F(lifecycle_test, NamingTheAgentsPortAnswersWithItsCodes)
{
    boost::asio::io_service service;
    // SO_REUSEPORT must be set before bind, which is why the socket is opened first and bound
    // afterwards. The core can then bind the same port, while exclusive lacks the option and
    // cannot be shared.
    boost::asio::ip::udp::socket shared(service, boost::asio::ip::udp::v4());
    const int on = 1;
    ::setsockopt(shared.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    shared.bind({boost::asio::ip::address_v4::loopback(), 0});
    boost::asio::ip::udp::socket exclusive(service, {boost::asio::ip::address_v4::loopback(), 0});

    communicator_create(&handle);
    // Before start, naming a port gives 2.
    EXPECT_EQ(communicator_set_agent_port(&handle, shared.local_endpoint().port()), 2) << "not running yet";
    ASSERT_EQ(communicator_start(&handle, 0, 1), 0);
    struct port_case {
        const char* name;
        int port;
        int result;
    };
    // Valid ports are 0 to 65535, and 0 withdraws the agent's port. Out-of-range values give 6,
    // and a port held without SO_REUSEPORT gives 9.
    const port_case cases[] = {
        {"a port the agent shares", shared.local_endpoint().port(), 0},
        {"withdrawn", 0, 0},
        {"below the ports", -1, 6},
        {"above the ports", 65536, 6},
        {"a port held without sharing it", exclusive.local_endpoint().port(), 9},
    };
    for (const auto& c : cases) EXPECT_EQ(communicator_set_agent_port(&handle, c.port), c.result) << c.name;
    ASSERT_EQ(communicator_stop(&handle), 0);
    EXPECT_EQ(communicator_set_agent_port(&handle, shared.local_endpoint().port()), 2) << "stopped";
    velmora_communicator empty;
    // A handle never passed to communicator_create also gives 2.
    EXPECT_EQ(communicator_set_agent_port(&empty, 0), 2);
}

// A stopped core holds its SIP port against other users until it is released: the agent may
// still wait for answers from that port, and whoever took it could give them. Once released,
// the port is free again, for a new core of this program too.
TEST_F(lifecycle_test, AStoppedCoreHoldsItsPortAgainstOtherUsersUntilReleased)
{
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    communicator_create(&handle);
    ASSERT_EQ(communicator_start(&handle, 0, 1), 0);
    // Started with port 0, the core chose its own port, read back here.
    const auto port = static_cast<std::uint16_t>(communicator_listening_port(&handle));
    ASSERT_EQ(communicator_stop(&handle), 0);
    const std::vector<tavlo::test::port_grab> grabs{{"127.0.0.1"}, {"127.0.0.1", true, true}, {"127.0.0.2"}, {"0.0.0.0"}};
    const auto held = tavlo::test::grab_as_other_user(port, grabs);
    ASSERT_EQ(held.size(), grabs.size()) << "the other user's process ran";
    for (std::size_t i = 0; i < grabs.size(); ++i)
        EXPECT_EQ(held[i], EADDRINUSE) << describe(grabs[i]) << ": the stopped core still holds it";

    communicator_release(&handle);
    handle.impl = nullptr;
    // A result of 0 means the other user bound the port without error.
    EXPECT_EQ(tavlo::test::grab_as_other_user(port, {{"127.0.0.1"}}), std::vector<int>{0}) << "let go once released";
    communicator_create(&handle);
    EXPECT_EQ(communicator_start(&handle, port, 1), 0) << "a new core takes it again";
}

TEST_F(lifecycle_test, ReleasingARunningCoreStopsItFirst)
{
    communicator_create(&handle);
    ASSERT_EQ(communicator_start(&handle, 0, 1), 0);
    communicator_release(&handle);
    handle.impl = nullptr;
    const auto lines = logged();
    // lines.size() marks a message as not found, and the loop keeps each message's last index.
    std::size_t stopping = lines.size(), stopped = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "stopping communicator") stopping = i;
        if (lines[i] == "stopped") stopped = i;
    }
    ASSERT_LT(stopping, lines.size());
    ASSERT_LT(stopped, lines.size());
    EXPECT_LT(stopping, stopped);
}

TEST_F(lifecycle_test, TakenSipPortGivesFiveAndTheHandleStillNeedsAStop)
{
    boost::asio::io_service service;
    boost::asio::ip::udp::socket taken(service, {boost::asio::ip::address_v4::loopback(), 0});
    communicator_create(&handle);
    // The port is held by the test's socket, so start fails with 5. The second start's 3 shows the
    // handle still counts as started and needs the stop below.
    EXPECT_EQ(communicator_start(&handle, taken.local_endpoint().port(), 1), 5);
    EXPECT_EQ(communicator_start(&handle, taken.local_endpoint().port(), 1), 3);
    EXPECT_EQ(communicator_stop(&handle), 0);
}

TEST_F(lifecycle_test, RelayPingPeriodIsCheckedAndStored)
{
    struct period_case {
        int seconds;
        int result;
        int stored;
    };
    for (const auto& c : {period_case{29, 6, 0}, period_case{-1, 6, 0}, period_case{30, 0, 30},
                          period_case{600, 0, 600}}) {
        SCOPED_TRACE(c.seconds);
        // The handle is null, so the period is checked and written to settings alone. Periods
        // below 30 give 6.
        EXPECT_EQ(communicator_set_relay_ping_period(nullptr, c.seconds), c.result);
        settings_file settings;
        // Only accepted periods are checked for their stored value.
        if (c.result == 0) {
            EXPECT_EQ(settings.get_int(int_setting::relay_ping_period), c.stored);
        }
    }
    settings_file settings;
    // The last accepted value, 600, remains.
    EXPECT_EQ(settings.get_int(int_setting::relay_ping_period), 600);
}

TEST_F(lifecycle_test, ApplicationCountersAreCopiedAndReachStatsFile)
{
    communicator_create(&handle);
    ASSERT_EQ(communicator_start(&handle, 0, 1), 0);
    long long counters[3] = {11, 22, 33};
    communicator_send_application_statistics(&handle, counters, 3);
    // Overwriting the array after the call leaves the file at 11, 22 and 33, so the counters were
    // taken at the call and written by the time stop returns.
    counters[0] = counters[1] = counters[2] = 999;
    ASSERT_EQ(communicator_stop(&handle), 0);

    tracking_values on_disk{};
    read_disk_counters(on_disk);
    EXPECT_EQ(on_disk[0], 11);
    EXPECT_EQ(on_disk[1], 22);
    EXPECT_EQ(on_disk[2], 33);
}

// The core-host program: one core in a process of its own, stopped through its input.
class core_host_process {
public:
    // The settings key stays in the process unless a test must read the files afterwards.
    explicit core_host_process(const std::string& dir, const char* key_store = "memory")
    {
        int to_child[2], from_child[2];
        // If either pipe fails, no process starts and pid_ stays -1, so the destructor neither
        // kills nor waits.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
        tavlo::test::spawn_options options;
        options.arguments = {"--dir", dir, "--sip-port", "0"};
        // Empties the router, relay and TURN hosts and sets port mapping, statistics and the crash
        // handler to 0. It also passes the chosen key store.
        options.environment = {{"TAVLO_PORT_MAPPING", "0"}, {"TAVLO_DHT_ROUTERS", ""},   {"TAVLO_RELAY_HOST", ""},
                               {"TAVLO_TURN_HOST", ""},     {"TAVLO_STATISTICS", "0"},   {"TAVLO_CRASH_HANDLER", "0"},
                               {"TAVLO_KEY_STORE", key_store}};
        // The read end of to_child becomes the child's stdin, and the write end of from_child
        // becomes its stdout.
        options.descriptors = {{to_child[0], 0}, {from_child[1], 1}};
        options.error_file = "/dev/null";
        pid_ = tavlo::test::spawn_process(TAVLO_CORE_HOST, options);
        ::close(to_child[0]);
        ::close(from_child[1]);
        // The parent closed the child's ends, so closing input_ gives the host end of input, and
        // the host exiting lets read return 0.
        input_ = to_child[1];
        output_ = from_child[0];
    }

    ~core_host_process()
    {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        // A process already waited for by kill_now or wait_exit is not killed again.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The next line the host printed, or "" after the deadline.
    std::string read_line(std::chrono::milliseconds deadline = 10s)
    {
        // The deadline becomes a fixed end time, so polling that wakes without data still ends on
        // time.
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            // buffer_ keeps bytes read past a newline for the next call.
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) return "";
            pollfd ready{output_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again and recomputes the time left.
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[256];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            // End of file or a read error also gives "".
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Names the agent's port to the core; the host's answer line.
    std::string name_agent(std::uint16_t port)
    {
        // The command is "agent <port>" and a newline. A short write gives "" instead of waiting
        // for an answer.
        const std::string command = "agent " + std::to_string(port) + "\n";
        if (::write(input_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return "";
        return read_line();
    }

    void close_input()
    {
        ::close(input_);
        input_ = -1;
    }

    void kill_now()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }

    int wait_exit()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        // An exit by signal gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

TEST(core_host, RunsOneCoreThatAnAgentRegistersWith)
{
    tavlo::test::temp_dir dir;
    core_host_process host(dir.str());
    ASSERT_EQ(host.read_line(tavlo::test::start_deadline), "started 0");
    const std::string listening = host.read_line();
    // rfind from position 0 checks only that the line starts with "listening ".
    ASSERT_EQ(listening.rfind("listening ", 0), 0u) << listening;
    // Skips the 10 characters of "listening " to read the port.
    const int port = std::stoi(listening.substr(10));
    ASSERT_GT(port, 0);

    sip_agent agent(static_cast<std::uint16_t>(port));
    // The host echoes the command and ends with ": 0" on success.
    EXPECT_EQ(host.name_agent(agent.port()), "agent " + std::to_string(agent.port()) + ": 0");
    const auto response = agent.wait_for_response(agent.send_register("default_user"));
    ASSERT_TRUE(response);
    EXPECT_EQ(sip_agent::first_line(*response), "SIP/2.0 200 OK");

    host.close_input();
    EXPECT_EQ(host.read_line(), "stopped 0");
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST(core_host, TheKeyOfTheFirstRegisterSurvivesAKillRightAfterTheAnswer)
{
    // The answer and the kill race the write that follows it when the write comes second:
    // a few rounds make that visible.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        tavlo::test::temp_dir dir;
        // With the file key store, the settings key is written to disk, so the test can open the
        // settings after the host is killed.
        core_host_process host(dir.str(), "file");
        ASSERT_EQ(host.read_line(tavlo::test::start_deadline), "started 0");
        const std::string listening = host.read_line();
        ASSERT_EQ(listening.rfind("listening ", 0), 0u) << listening;

        sip_agent agent(static_cast<std::uint16_t>(std::stoi(listening.substr(10))));
        ASSERT_EQ(host.name_agent(agent.port()), "agent " + std::to_string(agent.port()) + ": 0");
        const auto response = agent.wait_for_response(agent.send_register("default_user"));
        ASSERT_TRUE(response);
        // The kill comes immediately after the 200 arrives, leaving the host no chance to write
        // anything after it.
        host.kill_now();
        ASSERT_EQ(sip_agent::first_line(*response), "SIP/2.0 200 OK");

        set_configuration_directory(dir.str());
        // Reads the dead host's directory with the key it saved in settings.key.
        set_settings_key_store(std::make_shared<file_key_store>(dir.str() + "/settings.key"));
        forget_settings_encryption_key();
        std::vector<std::string> users;
        {
            settings_file settings;
            users = settings.user_names();
        }
        // This test has no fixture, so it puts the process-wide key, key store and directory back
        // itself.
        forget_settings_encryption_key();
        set_settings_key_store(nullptr);
        set_configuration_directory("");
        EXPECT_EQ(users, std::vector<std::string>{"default_user"}) << "the user of the 200 was never stored";
    }
}

}  // namespace
