// How often the desktop program wakes while it sits idle at its main window, beside a bare Qt
// window of the same widgets (bench_reference_window) measured the same way in the same run:
// each on a virtual display (Xvfb), in an empty network namespace of its own, left for five
// seconds to settle and then watched for the given time. A wake-up is a context switch of any
// of the process's threads; the busiest threads are listed by name. Needs root (namespaces).
// With "friend", the program runs instead in the namespace test bed beside a small DHT swarm
// (six nodes), with one friend (a peerbot) online, and the watch begins 150 s after both sides
// see each other online: the swarm's nodes start with the bed and spend their first minutes
// finding each other, which a network of nodes that ran before does not do.
//
//   bench_idle_wakeups [seconds] [friend]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/acceptance/ui_program.h"
#include "program_footprint.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace tavlo::bench;
using tavlo::test::program_process;
using tavlo::test::program_profile;

// The program is idle once its main window is up and the start-up work has died down.
constexpr auto settle_time = 5s;
constexpr double target_per_second = 2.0;

footprint idle_program(const virtual_display& display, std::chrono::seconds duration)
{
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
    make_onboarded(profile);
    tavlo::test::netns ns;
    program_process tavlo(profile, {}, on_display(display), ns.name());
    if (!tavlo.wait_for_line(kMainWindow, 60s)) throw std::runtime_error("no main window:\n" + tavlo.last_words());
    std::this_thread::sleep_for(settle_time);
    const footprint f = measure(tavlo.pid(), duration);
    tavlo.signal(SIGTERM);
    tavlo.wait_exit(40s);
    return f;
}

constexpr auto swarm_settle_time = 150s;

footprint idle_with_a_friend(const virtual_display& display, std::chrono::seconds duration)
{
    tavlo::test::two_core_bed bed(6);
    tavlo::test::peerbot bob(&bed.core_namespace(1), tavlo::test::bed_peerbot_options(bed, 1));
    const std::string bob_key = bob.create("Bob");
    bob.start();
    if (bob.register_user() != 200) throw std::runtime_error("Bob did not register:\n" + bob.last_words());
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
    const std::string my_key = tavlo::test::make_user(profile, {bob_key}, &bed);
    const std::size_t before = bob.event_count();
    bob.command("contact " + my_key);
    if (!bob.wait_for("contact " + my_key, 30s, before)) throw std::runtime_error("Bob kept no contact");
    const std::string socket = profile.root + "/inspect.socket";
    std::vector<std::string> environment = on_display(display);
    environment.push_back("TAVLO_INSPECT_SOCKET=" + socket);
    environment.push_back("TAVLO_DHT_ROUTERS=" + bed.routers());
    program_process tavlo(profile, {}, environment, bed.core_namespace(0).name());
    if (!tavlo.wait_for_line(kMainWindow, 60s)) throw std::runtime_error("no main window:\n" + tavlo.last_words());
    const tavlo::test::widget_remote look(socket);
    const auto met_by = std::chrono::steady_clock::now() + 120s;
    bool met = false;
    while (!met && std::chrono::steady_clock::now() < met_by) {
        bob.subscribe(my_key);
        met = tavlo::test::eventually_true(
            [&] {
                return !tavlo::test::cells(look, "contactListTableView", {"ContactOnlineCell"}).empty() &&
                       !bob.events("presence " + my_key + " open").empty();
            },
            10s);
    }
    if (!met) throw std::runtime_error("the program and its friend did not meet:\n" + tavlo.last_words());
    std::printf("the program (pid %d) and its friend met; the watch begins in %lld s\n", static_cast<int>(tavlo.pid()),
                static_cast<long long>(swarm_settle_time.count()));
    std::fflush(stdout);
    std::this_thread::sleep_for(swarm_settle_time);
    const footprint f = measure(tavlo.pid(), duration);
    if (tavlo::test::cells(look, "contactListTableView", {"ContactOnlineCell"}).empty())
        throw std::runtime_error("the friend went offline during the watch");
    tavlo.signal(SIGTERM);
    tavlo.wait_exit(40s);
    bob.quit();
    return f;
}

footprint idle_reference(const virtual_display& display, std::chrono::seconds duration)
{
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
    profile.make_folders();
    tavlo::test::netns ns;
    program_process reference(profile, {}, on_display(display), ns.name(), TAVLO_REFERENCE_WINDOW_PATH);
    const auto began = std::chrono::steady_clock::now();
    while (!has_window(display, "Reference window")) {
        if (std::chrono::steady_clock::now() - began > 60s) throw std::runtime_error("no reference window");
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(settle_time);
    const footprint f = measure(reference.pid(), duration);
    reference.signal(SIGTERM);
    reference.wait_exit(20s);
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 60);
    const bool with_friend = argc > 2 && std::string(argv[2]) == "friend";
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_idle_wakeups needs root (network namespaces)\n");
        return 2;
    }
    try {
        virtual_display display;
        const footprint program = with_friend ? idle_with_a_friend(display, duration) : idle_program(display, duration);
        const footprint reference = idle_reference(display, duration);
        std::printf("idle at the main window%s for %lld s (target: tavlo <= %.1f wake-ups/s):\n",
                    with_friend ? " with a friend online" : "", static_cast<long long>(duration.count()),
                    target_per_second);
        print_footprint("tavlo", program, std::nullopt);
        print_footprint("reference", reference, std::nullopt);
        std::printf("tavlo wakes %.2f /s more than the bare window: %s\n",
                    program.wakeups_per_second - reference.wakeups_per_second,
                    program.wakeups_per_second <= target_per_second ? "within the target" : "OVER THE TARGET");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_idle_wakeups: %s\n", e.what());
        return 1;
    }
    return 0;
}
