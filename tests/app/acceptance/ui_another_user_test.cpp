// The real program beside another user of the same machine (uid 65534), who can read every
// socket's port in /proc/net/udp and hold or flood any port: the friend's messages still come
// in, the log and the processor stay quiet, and the agent starts or says why it cannot.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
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
using tavlo::test::ports_held_by_other_user;
using tavlo::test::program_and_peer;
using tavlo::test::row_of;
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

// What the shown alert says below its title; "" while none shows.
std::string alert_text(const tavlo::test::widget_remote& look)
{
    for (const auto& widget : look.named("qt_msgbox_informativelabel", "alert")) return widget.text;
    return {};
}

constexpr const char* kPortsHeldCause = "Another user of this computer holds the ports";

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

// The other user holds ports on 127.0.0.2 before the program starts, in the program's namespace
// (whose port range is narrowed, so that holding all of it is cheap).
struct held_ranges {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges;
    std::vector<std::unique_ptr<ports_held_by_other_user>> held;

    // False with what went wrong in `failure` when a port could not be held.
    bool hold(const netns& ns, std::string& failure)
    {
        for (const auto& [first, last] : ranges) {
            held.push_back(ns.run([first = first, last = last] {
                return std::make_unique<ports_held_by_other_user>(first, last, INADDR_LOOPBACK + 1);
            }));
            if (held.back()->held() != std::size_t(last - first + 1)) {
                failure = "held " + std::to_string(held.back()->held()) + " of the ports " + std::to_string(first) +
                          "-" + std::to_string(last);
                return false;
            }
        }
        return true;
    }
};

// The ports the system hands out, all held elsewhere by another user, once kept the agent from
// starting, and with the core's default port held too, the core: both now draw their ports from
// the whole unprivileged range, and the user meets the friend and gets a message.
TEST(ui_another_user, holding_the_systems_port_range_elsewhere_keeps_the_user_from_nothing)
{
    TAVLO_REQUIRE_NETNS();
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    struct held_case {
        const char* name;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges;
    };
    const held_case cases[] = {
        {"the system's range", {{40000, 40007}}},
        {"the core's default port and the system's range", {{kCorePort, kCorePort}, {40000, 40007}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        held_ranges others{c.ranges, {}};
        std::string failure;
        peer_setup setup = at_the_default_core_port();
        setup.before_start = [&](program_and_peer& both) {
            const netns& here = both.bed.core_namespace(0);
            if (!here.set_local_port_range(40000, 40007)) failure = "the namespace's port range was not narrowed";
            if (failure.empty()) others.hold(here, failure);
        };
        program_and_peer both(setup);
        ASSERT_EQ(failure, "");
        ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
        ASSERT_TRUE(both.met()) << "the friend shows online\n" << both.last_words();
        const auto id = both.bob->send(both.my_key, "past the held range");
        const auto answer = both.bob->wait_for("confirmed " + std::to_string(id) + " ", 30s);
        EXPECT_EQ(answer.value_or("none"), "confirmed " + std::to_string(id) + " 200") << both.last_words();
        const store_file store(both.profile.store());
        EXPECT_TRUE(eventually_true(
            [&] { return store.value("SELECT count(*) FROM Message WHERE data = 'past the held range'") == "1"; }, 20s));
        EXPECT_FALSE(both.program->look.window_shown("alert")) << alert_text(both.program->look);
    }
}

// Every port the agent could take is held elsewhere by another user, all but the ones the core
// took (its SIP port, and for its DHT the one the system hands out) and the agent's RTP pair:
// the program says that another user holds them, not just that something failed.
TEST(ui_another_user, with_every_port_held_elsewhere_the_alert_names_the_other_user)
{
    TAVLO_REQUIRE_NETNS();
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    constexpr std::uint16_t kSystemsPort = 40000;
    held_ranges others{{{1024, 4000}, {4003, kCorePort - 1}, {kCorePort + 1, kSystemsPort - 1}, {kSystemsPort + 1, 65535}},
                       {}};
    std::string failure;
    peer_setup setup = at_the_default_core_port();
    setup.before_start = [&](program_and_peer& both) {
        const netns& here = both.bed.core_namespace(0);
        if (!here.set_local_port_range(kSystemsPort, kSystemsPort)) failure = "the namespace's port range was not narrowed";
        if (failure.empty()) others.hold(here, failure);
    };
    program_and_peer both(setup);
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    auto& look = both.program->look;
    ASSERT_TRUE(eventually_true([&] { return look.window_shown("alert"); }, 60s)) << both.last_words();
    std::string said;
    EXPECT_TRUE(eventually_true([&] { return !(said = alert_text(look)).empty(); }, 10s));
    EXPECT_NE(said.find(kPortsHeldCause), std::string::npos) << said << "\n" << both.last_words();
    EXPECT_TRUE(both.program->process->logged_part("none of 24 SIP ports could be guarded")) << both.last_words();
}

// The user quits just after writing to Bob, whose link went down without a word, so the agent
// outlives the core's stop waiting for the answer. Another user waits for the core's port to
// come free, binds it and sends the agent MESSAGEs in Bob's name, as the core sends his: none
// is answered, and the store the program leaves holds none of them.
TEST(ui_another_user, at_the_cores_port_during_a_quit_nobody_speaks_for_a_friend)
{
    TAVLO_REQUIRE_NETNS();
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    program_and_peer both(at_the_default_core_port());
    auto& look = both.program->look;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    const netns& here = both.bed.core_namespace(0);
    const std::uint16_t agent_port = agent_port_seen_by_another_user(here);
    ASSERT_NE(agent_port, 0) << "the core's socket on port " << kCorePort << " is listed, connected to the agent's";

    both.bed.core_namespace(1).ip("link set eth0 down");
    const std::string contacts = "contactListTableView";
    ASSERT_TRUE(look.act("clickrow " + contacts + " " + std::to_string(row_of(look, contacts, {"ContactOnlineCell"}))));
    ASSERT_TRUE(look.act("type composeMessageView/textView written as Bob's link went down"));
    ASSERT_TRUE(look.act("key composeMessageView/textView Return"));
    const std::string core = std::to_string(kCorePort);
    const std::string forged = "MESSAGE sip:default_user@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + core +
                               ";branch=z9hG4bK########\r\nFrom: <sip:" + both.bob_key +
                               "@127.0.0.1>;tag=f\r\nTo: <sip:default_user@127.0.0.1>\r\nCall-ID: ########\r\n"
                               "CSeq: 1 MESSAGE\r\nmessageid: 7\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n\r\n"
                               "forged in Bob's name";
    auto impostor = here.run(
        [&] { return std::make_unique<tavlo::test::other_user_impostor>(kCorePort, agent_port, forged); });
    ASSERT_TRUE(impostor->ready()) << "the other user waits for the port";

    both.program->process->signal(SIGTERM);
    EXPECT_EQ(both.program->process->wait_exit(40s), 0) << both.last_words();
    const auto report = impostor->finish();
    ASSERT_TRUE(report.has_value()) << "the other user's process said what it did";
    const store_file store(both.profile.store());
    const std::string stored = store.value("SELECT count(*) FROM Message WHERE data = 'forged in Bob''s name'");
    std::printf("[ figures  ] the other user tried %lld binds (bound at try %lld), sent %lld, got %lld answers, "
                "%lld of them 200; %s kept in the store\n",
                report->tries, report->bound_after, report->sent, report->answers, report->answered_ok, stored.c_str());
    ASSERT_TRUE(both.program->process->logged_part("sip agent: waiting for the answers to 1 messages"))
        << "the message was answered before the quit\n" << both.last_words();
    EXPECT_EQ(stored, "0") << "messages in Bob's name that Bob never sent";
    EXPECT_EQ(report->answered_ok, 0);
    EXPECT_EQ(report->answers, 0) << "what the other user sent reached the agent";
}

}  // namespace
