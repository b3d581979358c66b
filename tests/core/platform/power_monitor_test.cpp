/*
 * Tests the sleep monitor against a private D-Bus system bus with a mocked login manager, or
 * against a bus address where nothing listens. private_bus starts a dbus-daemon and a client
 * connection, can start the python-dbusmock logind template, reads back the inhibitors it holds
 * and makes it emit PrepareForSleep. The fixture runs the monitor's io_service on its own thread
 * and collects each reported value and log line under one mutex. hold_reports can pause the report
 * callback so a test can look at the inhibitor while a report is still running.
 */
#include "core/platform/power_monitor.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "core/foundation/log.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr const char* python = "/usr/bin/python3";

// A child process, ended with SIGTERM and reaped when the object goes away.
class child_process {
public:
    child_process(std::vector<std::string> argv, std::vector<std::string> extra_env)
    {
        std::vector<std::string> env(extra_env);
        // The extra variables go ahead of the inherited environment in the child's block.
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        args.push_back(nullptr);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both output streams of the child go to /dev/null so they do not mix into the test's
        // output.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // On a failed spawn pid_ is -1, so the destructor and running() leave it alone.
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~child_process()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// A system bus of the test's own, and a client of it for driving the login manager mock.
class private_bus {
public:
    // The bus is a system-type dbus-daemon on a socket in a temporary folder, and its default
    // policy allows everything. That lets the mock own the login manager's name without root.
    private_bus()
    {
        socket_ = dir_.str() + "/system_bus_socket";
        address_ = "unix:path=" + socket_;
        const std::string config = dir_.str() + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig>\n"
                                 "  <type>system</type>\n"
                                 "  <listen>"
                              << address_
                              << "</listen>\n"
                                 "  <auth>EXTERNAL</auth>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow user=\"*\"/>\n"
                                 "    <allow own=\"*\"/>\n"
                                 "    <allow send_destination=\"*\"/>\n"
                                 "    <allow receive_sender=\"*\"/>\n"
                                 "  </policy>\n"
                                 "</busconfig>\n";
        daemon_ = std::make_unique<child_process>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"},
            std::vector<std::string>{});
        // The socket file shows up before the daemon listens on it: wait for a connection.
        connected_ = tavlo::test::wait_until([&] {
            // Each try builds a fresh connection and frees it on any failure. The GetId call only
            // succeeds once the daemon really answers.
            sd_bus* bus = nullptr;
            int r = sd_bus_new(&bus);
            if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
            if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
            if (r >= 0) r = sd_bus_start(bus);
            if (r >= 0) r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr, "");
            if (r < 0) {
                sd_bus_flush_close_unref(bus);
                return false;
            }
            // The first connection that completed a call becomes the client for all later calls.
            client_ = bus;
            return true;
        });
    }

    ~private_bus()
    {
        // The mock and the client go before the daemon they talk to.
        mock_.reset();
        sd_bus_flush_close_unref(client_);
        daemon_.reset();
    }

    bool connected() const { return connected_; }
    const std::string& address() const { return address_; }

    bool start_login_manager()
    {
        // DBUS_SYSTEM_BUS_ADDRESS points the mock at this bus and not at the machine's. It counts
        // as ready once the login manager's well-known name has an owner.
        mock_ = std::make_unique<child_process>(
            std::vector<std::string>{python, "-m", "dbusmock", "--system", "--template", "logind"},
            std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
        return tavlo::test::wait_until([&] { return has_owner("org.freedesktop.login1"); });
    }

    bool has_owner(const char* name)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // owned stays 0 when the call fails, so a failed query reads as "no owner".
        int owned = 0;
        if (sd_bus_call_method(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", name) >= 0)
            sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return owned != 0;
    }

    // The inhibitors the login manager holds, as "what/who/mode".
    std::vector<std::string> inhibitors()
    {
        std::vector<std::string> found;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(client_, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "") >= 0 &&
            sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
            const char *what, *who, *why, *mode;
            std::uint32_t uid, pid;
            // Reads one struct per inhibitor until the array runs out.
            while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
                found.push_back(std::string(what) + "/" + who + "/" + mode);
        } else {
            // A failed call yields one "error: ..." entry, so comparisons with held or none fail
            // and the message shows in the output.
            found.push_back(std::string("error: ") + (error.message ? error.message : "?"));
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return found;
    }

    void prepare_for_sleep(bool start)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // Asks the mock's EmitSignal to send PrepareForSleep with a single boolean argument, where
        // true means going to sleep and false means waking up.
        const int r = sd_bus_call_method(client_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.DBus.Mock", "EmitSignal", &error, nullptr, "sssav",
                                         "org.freedesktop.login1.Manager", "PrepareForSleep", "b", 1, "b",
                                         static_cast<int>(start));
        // A failed emit is recorded without stopping the test.
        EXPECT_GE(r, 0) << (error.message ? error.message : "");
        sd_bus_error_free(&error);
    }

private:
    tavlo::test::temp_dir dir_;
    std::string socket_;
    std::string address_;
    std::unique_ptr<child_process> daemon_;
    std::unique_ptr<child_process> mock_;
    // Null until a connection in the constructor succeeds.
    sd_bus* client_ = nullptr;
    bool connected_ = false;
};

// Returns an empty string when dbus-daemon and the dbusmock module are both there, otherwise the
// reason to skip.
std::string missing_tools()
{
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return "dbus-daemon is not installed; skipped";
    if (tavlo::test::run_program({python, "-c", "import dbusmock"}) != 0)
        return "python3-dbusmock is not installed; skipped";
    return {};
}

// Runs an io_service on its own thread and records what the monitor reports.
class power_monitor_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every log message is kept under mutex_, because it may arrive from the monitor's
        // threads.
        set_log_hook([this](log_level, std::string_view message) {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.emplace_back(message);
        });
        // The work guard keeps run() from returning while the queue is empty.
        runner_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override
    {
        // Releases a callback that may still be waiting on hold_reports_. Otherwise the io thread
        // could stay blocked and join would never return.
        hold_reports(false);
        // Without the guard, run() returns once queued work is done.
        work_.reset();
        runner_.join();
        monitor_.reset();
        // The hook captures this, so it is removed before the fixture goes away.
        set_log_hook({});
    }

    void make(const std::string& address)
    {
        power_monitor_options options;
        options.bus_address = address;
        // Sets the grace the options call release_grace to 50 ms.
        options.release_grace = 50ms;
        monitor_ = std::make_unique<power_monitor>(
            io_,
            [this](int value) {
                // Records the value and wakes any waiter, then blocks while hold_reports_ is true.
                std::unique_lock<std::mutex> lock(mutex_);
                reports_.push_back(value);
                changed_.notify_all();
                // Lets a test look at the inhibitor while the sleep report is running.
                changed_.wait(lock, [&] { return !hold_reports_; });
            },
            options);
    }

    std::vector<int> reports()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, so callers can compare without holding the lock.
        return reports_;
    }

    int log_count(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts only log lines equal to the whole string.
        return static_cast<int>(std::count(log_.begin(), log_.end(), line));
    }

    void hold_reports(bool hold)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_reports_ = hold;
        // Wakes a blocked callback so it checks the flag again.
        changed_.notify_all();
    }

    boost::asio::io_service io_;
    // Keeps io_.run() on runner_ alive until TearDown resets it.
    boost::asio::executor_work_guard<boost::asio::io_service::executor_type> work_{io_.get_executor()};
    std::thread runner_;
    std::unique_ptr<power_monitor> monitor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_reports_ = false;
    std::vector<int> reports_;
    std::vector<std::string> log_;
};

// The single delay-mode sleep inhibitor the monitor is expected to hold while awake.
const std::vector<std::string> held = {"sleep/Tavlo/delay"};
const std::vector<std::string> none = {};

TEST_F(power_monitor_test, sleep_and_wake_are_reported_and_the_delay_inhibitor_spans_the_sleep_report)
{
    if (const auto why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    private_bus bus;
    ASSERT_TRUE(bus.connected());
    ASSERT_TRUE(bus.start_login_manager());

    make(bus.address());
    // The monitor takes its delay inhibitor as soon as it is on the bus.
    ASSERT_TRUE(tavlo::test::wait_until([&] { return bus.inhibitors() == held; })) << bus.inhibitors().size();

    // With reports held, the sleep report (0) stays inside the callback.
    hold_reports(true);
    bus.prepare_for_sleep(true);
    ASSERT_TRUE(tavlo::test::wait_until([&] { return reports() == std::vector<int>{0}; }));
    // The report is still running: the machine must not sleep yet.
    EXPECT_EQ(bus.inhibitors(), held);
    hold_reports(false);
    // Once the sleep report returns, the inhibitor is let go so sleep can go on.
    EXPECT_TRUE(tavlo::test::wait_until([&] { return bus.inhibitors() == none; }));

    // Waking reports 1, and the inhibitor is taken again for the next sleep.
    bus.prepare_for_sleep(false);
    EXPECT_TRUE(tavlo::test::wait_until([&] { return reports() == std::vector<int>{0, 1}; }));
    EXPECT_TRUE(tavlo::test::wait_until([&] { return bus.inhibitors() == held; }));
    // Each event also logs its own line exactly once.
    EXPECT_EQ(log_count("SystemWillSleep"), 1);
    EXPECT_EQ(log_count("SystemHasPoweredOn"), 1);

    // After stop nothing is reported and the inhibitor goes.
    monitor_->stop();
    EXPECT_TRUE(tavlo::test::wait_until([&] { return bus.inhibitors() == none; }));
    bus.prepare_for_sleep(true);
    EXPECT_TRUE(bus.has_owner("org.freedesktop.login1"));  // a round trip after the signal
    monitor_.reset();
    // Still only the first two values: the signal sent after stop did not reach the callback.
    EXPECT_EQ(reports(), (std::vector<int>{0, 1}));
}

TEST_F(power_monitor_test, without_a_login_manager_the_monitor_logs_once_and_reports_nothing)
{
    // No login manager is started here, so taking the inhibitor must fail.
    if (const auto why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    private_bus bus;
    ASSERT_TRUE(bus.connected());
    make(bus.address());
    ASSERT_TRUE(tavlo::test::wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        // rfind with position 0 is a starts-with test on the log line.
        return std::any_of(log_.begin(), log_.end(),
                           [](const std::string& l) { return l.rfind("cannot take the sleep inhibitor", 0) == 0; });
    }));
    monitor_.reset();  // the thread has ended already; joining must not wait
    EXPECT_TRUE(reports().empty());
}

TEST_F(power_monitor_test, without_a_bus_notify_still_reaches_the_callback)
{
    const tavlo::test::temp_dir dir;
    // Nothing exists at this path, so the connection fails.
    make("unix:path=" + dir.str() + "/no_bus_here");
    // The values reach the callback in order even with no bus.
    monitor_->notify(1);
    monitor_->notify(0);
    EXPECT_TRUE(tavlo::test::wait_until([&] { return reports() == std::vector<int>{1, 0}; }));
    // The connection failure is logged exactly once.
    EXPECT_TRUE(tavlo::test::wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::count_if(log_.begin(), log_.end(), [](const std::string& l) {
                   return l.rfind("cannot connect to the system bus", 0) == 0;
               }) == 1;
    }));
    // stop is called twice to check that a second call is accepted.
    monitor_->stop();
    monitor_->stop();
}

TEST_F(power_monitor_test, stop_right_after_construction_ends_the_thread)
{
    const tavlo::test::temp_dir dir;
    // Twenty quick rounds of construct, stop and destroy exercise stopping before the monitor has
    // got anywhere.
    for (int i = 0; i < 20; ++i) {
        make("unix:path=" + dir.str() + "/no_bus_here");
        monitor_->stop();
        monitor_.reset();
    }
    EXPECT_TRUE(reports().empty());
}

}  // namespace
