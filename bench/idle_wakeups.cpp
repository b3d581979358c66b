// How often the desktop program wakes while it sits idle at its main window, beside a bare Qt
// window of the same widgets (bench_reference_window) measured the same way in the same run:
// each on a virtual display (Xvfb), in an empty network namespace of its own, left for five
// seconds to settle and then watched for the given time. A wake-up is a context switch of any
// of the process's threads; the busiest threads are listed by name. Needs root (namespaces).
//
//   bench_idle_wakeups [seconds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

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
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_idle_wakeups needs root (network namespaces)\n");
        return 2;
    }
    try {
        virtual_display display;
        const footprint program = idle_program(display, duration);
        const footprint reference = idle_reference(display, duration);
        std::printf("idle at the main window for %lld s (target: tavlo <= %.1f wake-ups/s):\n",
                    static_cast<long long>(duration.count()), target_per_second);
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
