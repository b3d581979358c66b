// The real program beside another user of the same machine (uid 65534), who can read every
// socket's port in /proc/net/udp and hold or flood any port: the friend's messages still come
// in, the log and the processor stay quiet, and the agent starts or says why it cannot.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/acceptance/ui_program.h"
#include "support/netns.h"
#include "support/other_user.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::eventually_true;
using tavlo::test::netns;
using tavlo::test::other_user;
using tavlo::test::peer_setup;
using tavlo::test::program_and_peer;
using tavlo::test::store_file;

// The core's loopback SIP port when nothing else holds it, as the program starts by default
// (tests otherwise let the system choose it): known to anyone who has the program.
constexpr std::uint16_t kCorePort = 7013;

peer_setup at_the_default_core_port()
{
    peer_setup setup;
    setup.environment.push_back("TAVLO_SIP_PORT=" + std::to_string(kCorePort));
    return setup;
}

// The agent's SIP port as another user finds it: where the core's loopback socket is connected
// to, in the namespace's /proc/net/udp read as that user; 0 when it is not listed so.
std::uint16_t agent_port_seen_by_another_user(const netns& ns)
{
    std::string table;
    const std::string uid = std::to_string(other_user);
    if (ns.exec({"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "cat", "/proc/net/udp"}, &table) != 0)
        return 0;
    char core[16];
    std::snprintf(core, sizeof core, "0100007F:%04X", kCorePort);
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote;
        fields >> slot >> local >> remote;
        if (local == core && remote.rfind("0100007F:", 0) == 0)
            return static_cast<std::uint16_t>(std::stoul(remote.substr(9), nullptr, 16));
    }
    return 0;
}

// The processor time a process has used so far (all its threads, user and system).
std::chrono::microseconds cpu_time_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return {};
    // After the name: state (3rd field) ... utime (14th) and stime (15th).
    std::istringstream fields(stat.substr(name_end + 2));
    std::string skipped;
    for (int field = 3; field < 14; ++field) fields >> skipped;
    long long user = 0, system = 0;
    fields >> user >> system;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return std::chrono::microseconds((user + system) * 1'000'000 / ticks);
}

long long file_size(const std::string& path)
{
    struct stat s{};
    return ::stat(path.c_str(), &s) == 0 ? static_cast<long long>(s.st_size) : -1;
}

// Another user floods the agent's port, found as they would find it, from one socket and then
// from eight, each unthrottled, while the friend sends 10 messages: every one is answered 200,
// and the program neither logs the flood nor spends its processor on it.
TEST(ui_another_user, a_flood_at_the_agents_port_keeps_no_message_out_and_leaves_the_log_and_the_processor_quiet)
{
    TAVLO_REQUIRE_NETNS();
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    program_and_peer both(at_the_default_core_port());
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    const netns& here = both.bed.core_namespace(0);
    const std::uint16_t agent_port = agent_port_seen_by_another_user(here);
    ASSERT_NE(agent_port, 0) << "the core's socket on port " << kCorePort << " is listed, connected to the agent's";
    const pid_t program = both.program->process->pid();
    const std::string& log = both.program->process->log_path();

    // Measured over a window of its own, since the log's growth and a share of a processor are
    // rates; long enough that the lines the messages write are a small part of the allowance.
    constexpr auto kWindow = 15s;
    int message = 0;
    for (const int sockets : {1, 8}) {
        SCOPED_TRACE(std::to_string(sockets) + " flooding sockets");
        auto flood = here.run([&] { return std::make_unique<tavlo::test::other_user_flood>(agent_port, sockets); });
        ASSERT_TRUE(flood->ready()) << "the other user floods";
        const auto started = std::chrono::steady_clock::now();
        const auto cpu_before = cpu_time_of(program);
        const long long log_before = file_size(log);
        std::string answers;
        int answered_200 = 0;
        for (int i = 0; i < 10; ++i, ++message) {
            const auto sent = std::chrono::steady_clock::now();
            const auto id = both.bob->send(both.my_key, "through the flood " + std::to_string(message));
            const auto answer = both.bob->wait_for("confirmed " + std::to_string(id) + " ", 30s);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
            const std::string code = answer ? answer->substr(answer->rfind(' ') + 1) : "none";
            answered_200 += code == "200" ? 1 : 0;
            answers += " " + code + " in " + std::to_string(ms.count()) + " ms;";
        }
        std::this_thread::sleep_until(started + kWindow);
        const auto cpu = cpu_time_of(program) - cpu_before;
        const long long logged = file_size(log) - log_before;
        const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        flood.reset();
        const double cpu_share = double(cpu.count()) / double(wall.count());
        const double log_per_minute = double(logged) * 60e6 / double(wall.count());
        std::printf("flood from %d socket(s): %d of 10 answered 200:%s log +%lld bytes in %.1f s (%.0f bytes a minute), "
                    "%.1f %% of a CPU\n",
                    sockets, answered_200, answers.c_str(), logged, double(wall.count()) / 1e6, log_per_minute,
                    100 * cpu_share);
        EXPECT_EQ(answered_200, 10) << answers << "\n" << both.last_words();
        EXPECT_LE(log_per_minute, 1e6) << "the program's log grew by " << logged << " bytes";
        EXPECT_LT(cpu_share, 0.2) << "the program's share of a CPU under the flood";
    }
    const store_file store(both.profile.store());
    EXPECT_TRUE(eventually_true(
        [&] { return store.value("SELECT count(*) FROM Message WHERE data LIKE 'through the flood %'") == "20"; }, 20s))
        << store.value("SELECT count(*) FROM Message WHERE data LIKE 'through the flood %'") << " of 20 kept";
}

}  // namespace
