/*
 * Runs a thread of its own that listens on the system bus for the login manager's PrepareForSleep
 * signal and posts sleep and wake to the io_service. The thread holds a "delay" inhibitor. On a
 * sleep signal it posts the report, and once that report has run on the io_service the handler
 * writes the wake eventfd. The thread then schedules the inhibitor's release one grace period
 * later and closes it, letting the sleep go ahead. On wake it reports and asks for an inhibitor
 * again, while stop sets an atomic flag and writes the same eventfd to end the poll loop.
 */
#include "core/platform/power_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/foundation/log.h"

namespace {

constexpr const char* login_service = "org.freedesktop.login1";
constexpr const char* login_path = "/org/freedesktop/login1";
constexpr const char* login_manager = "org.freedesktop.login1.Manager";
// Means no release or bus deadline is pending; it compares above every real timestamp, so std::min
// with it keeps the other value.
constexpr std::uint64_t no_deadline = UINT64_MAX;

// Microseconds of CLOCK_MONOTONIC, the clock and unit of sd_bus_get_timeout's deadlines, so the
// two can be compared and combined with std::min.
std::uint64_t monotonic_usec()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

// What the monitor thread owns: the bus connection and the inhibitor.
struct power_monitor::session {
    explicit session(power_monitor& m) : monitor(m) {}
    ~session()
    {
        // The inhibitor is closed before the bus goes, so a sleep still being delayed can proceed
        // once the thread ends.
        release_inhibitor();
        sd_bus_slot_unref(inhibit_call);
        sd_bus_slot_unref(sleep_match);
        sd_bus_flush_close_unref(bus);
    }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    power_monitor& monitor;
    sd_bus* bus = nullptr;
    sd_bus_slot* sleep_match = nullptr;
    sd_bus_slot* inhibit_call = nullptr;
    int inhibitor = -1;
    // True between a going-to-sleep signal and the following wake signal.
    bool sleeping = false;
    // Counts sleep signals; compared with reported_sleep_ so that the report of an earlier sleep
    // cannot start the release for a later one.
    std::uint64_t sleep_number = 0;
    // Monotonic microseconds at which the loop closes the inhibitor; no_deadline while no release
    // is scheduled.
    std::uint64_t release_at = no_deadline;
    // Set when the bus has nobody to talk to; the thread then ends.
    bool finished = false;

    int connect();
    void take_inhibitor();
    void release_inhibitor();
    void on_prepare_for_sleep(bool going_to_sleep);
    void on_report_done();

    static int on_signal(sd_bus_message* message, void* self, sd_bus_error*);
    static int on_inhibit_reply(sd_bus_message* message, void* self, sd_bus_error*);
    static int on_match_installed(sd_bus_message* message, void* self, sd_bus_error*);
};

int power_monitor::session::connect()
{
    const std::string& address = monitor.options_.bus_address;
    // An empty address opens the system bus; otherwise a client connection to the given address is
    // built, and the first negative sd-bus result is returned for run to log.
    if (address.empty()) return sd_bus_open_system(&bus);
    int r = sd_bus_new(&bus);
    if (r < 0) return r;
    if ((r = sd_bus_set_address(bus, address.c_str())) < 0) return r;
    if ((r = sd_bus_set_bus_client(bus, 1)) < 0) return r;
    return sd_bus_start(bus);
}

void power_monitor::session::take_inhibitor()
{
    // Skips when a descriptor is held or a request is already out, since a second answer would
    // bring a second descriptor that inhibitor cannot hold.
    if (inhibitor >= 0 || inhibit_call) return;
    // Asynchronous: the answer is handled by on_inhibit_reply inside sd_bus_process on this
    // thread, and the returned descriptor delays sleep until it is closed.
    const int r = sd_bus_call_method_async(bus, &inhibit_call, login_service, login_path, login_manager, "Inhibit",
                                           &session::on_inhibit_reply, this, "ssss", "sleep", "Tavlo",
                                           "Telling contacts that this device goes offline", "delay");
    if (r < 0) log_error("cannot ask for the sleep inhibitor: %s", std::strerror(-r));
}

void power_monitor::session::release_inhibitor()
{
    // Cleared even when nothing is held, so the loop stops watching a deadline that has nothing to
    // release.
    release_at = no_deadline;
    if (inhibitor < 0) return;
    ::close(inhibitor);
    inhibitor = -1;
}

int power_monitor::session::on_inhibit_reply(sd_bus_message* message, void* self, sd_bus_error*)
{
    auto& s = *static_cast<session*>(self);
    // The call has answered, so its slot is dropped, which lets take_inhibitor ask again later.
    s.inhibit_call = sd_bus_slot_unref(s.inhibit_call);
    if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
        log_error("cannot take the sleep inhibitor: %s", error->message ? error->message : error->name);
        // Without a login manager no sleep will ever be announced.
        if (sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
            sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
            s.finished = true;
        return 0;
    }
    int fd = -1;
    const int r = sd_bus_message_read(message, "h", &fd);
    if (r < 0) {
        log_error("cannot take the sleep inhibitor: %s", std::strerror(-r));
        return 0;
    }
    // The descriptor belongs to the message; keep a copy of our own.
    s.inhibitor = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (s.inhibitor < 0) log_error("cannot take the sleep inhibitor: %s", std::strerror(errno));
    // A sleep whose report already ran while we waited for the answer.
    s.on_report_done();
    return 0;
}

int power_monitor::session::on_match_installed(sd_bus_message* message, void*, sd_bus_error*)
{
    if (const sd_bus_error* error = sd_bus_message_get_error(message))
        log_error("cannot listen for sleep and wake: %s", error->message ? error->message : error->name);
    return 0;
}

int power_monitor::session::on_signal(sd_bus_message* message, void* self, sd_bus_error*)
{
    int going_to_sleep = 0;
    // A signal without a readable boolean is ignored.
    if (sd_bus_message_read(message, "b", &going_to_sleep) < 0) return 0;
    static_cast<session*>(self)->on_prepare_for_sleep(going_to_sleep != 0);
    return 0;
}

void power_monitor::session::on_prepare_for_sleep(bool going_to_sleep)
{
    // After stop, no report is posted.
    if (monitor.stopping_) return;
    if (going_to_sleep) {
        log_info("SystemWillSleep");
        sleeping = true;
        // Pre-increment numbers the first sleep 1; report treats a non-zero number as a sleep
        // whose report must wake this thread.
        monitor.report(0, ++sleep_number);
        return;
    }
    log_info("SystemHasPoweredOn");
    sleeping = false;
    // A pending release is cancelled, so an inhibitor still held is kept for the next sleep;
    // take_inhibitor asks only when none is held or asked for.
    release_at = no_deadline;
    monitor.report(1, 0);
    take_inhibitor();
}

void power_monitor::session::on_report_done()
{
    // Schedules one release per sleep, and only once the io_service has run the report of this
    // very sleep. Example: release_grace 1000 ms at 5,000,000 usec gives release_at 6,000,000.
    if (sleeping && inhibitor >= 0 && release_at == no_deadline && monitor.reported_sleep_ == sleep_number)
        release_at = monotonic_usec() + static_cast<std::uint64_t>(monitor.options_.release_grace.count()) * 1000u;
}

power_monitor::power_monitor(boost::asio::io_service& io, callback report, power_monitor_options options)
    : io_(io), report_(std::move(report)), options_(std::move(options))
{
    // Non-blocking, so draining it cannot stall the loop; its counter merges any number of
    // wake_thread writes into one readable event.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread([this] { run(); });
}

power_monitor::~power_monitor()
{
    stop();
    // stop has woken the loop, so the join returns once run has unwound its session and released
    // the inhibitor.
    if (thread_.joinable()) thread_.join();
    ::close(wake_fd_);
}

void power_monitor::notify(int value)
{
    if (!report_) return;
    // Unlike report, it never writes the eventfd, so it plays no part in releasing the inhibitor.
    io_.post([this, value] { report_(value); });
}

void power_monitor::stop()
{
    // exchange lets only the first call write the eventfd; later calls return at once.
    if (stopping_.exchange(true)) return;
    wake_thread();
}

void power_monitor::wake_thread()
{
    const std::uint64_t one = 1;
    // The counter only fails when it would overflow, and then the thread is awake anyway.
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

void power_monitor::report(int value, std::uint64_t sleep_number)
{
    // Runs on the io_service thread: the callback first, then the sleep is recorded as reported,
    // and the monitor thread is woken to start the grace period.
    io_.post([this, value, sleep_number] {
        if (report_) report_(value);
        if (sleep_number) {
            reported_sleep_ = sleep_number;
            wake_thread();
        }
    });
}

void power_monitor::run()
{
    // stop came before the thread got here, so no bus is opened.
    if (stopping_) return;
    session s(*this);
    int r = s.connect();
    if (r < 0) {
        log_error("cannot connect to the system bus: %s", std::strerror(-r));
        return;
    }
    // Installed asynchronously; on_match_installed only logs a refusal, and the loop runs on
    // regardless.
    r = sd_bus_match_signal_async(s.bus, &s.sleep_match, login_service, login_path, login_manager,
                                  "PrepareForSleep", &session::on_signal, &session::on_match_installed, &s);
    if (r < 0) {
        log_error("cannot listen for sleep and wake: %s", std::strerror(-r));
        return;
    }
    s.take_inhibitor();
    log_info("waiting for sleep mode");

    // finished ends the loop when there is no login manager; stop ends it through stopping_ and
    // the eventfd.
    while (!stopping_ && !s.finished) {
        r = sd_bus_process(s.bus, nullptr);
        if (r < 0) {
            log_error("lost the system bus: %s", std::strerror(-r));
            return;
        }
        // Messages were handled; processing continues until sd-bus has nothing queued, and only
        // then does the loop wait.
        if (r > 0) continue;

        std::uint64_t deadline = no_deadline;
        if (sd_bus_get_timeout(s.bus, &deadline) < 0) deadline = no_deadline;
        if (s.release_at != no_deadline) {
            // The grace period is over, and closing the inhibitor lets the pending sleep proceed.
            if (monotonic_usec() >= s.release_at) {
                s.release_inhibitor();
                continue;
            }
            deadline = std::min(deadline, s.release_at);
        }
        int timeout_ms = -1;
        if (deadline != no_deadline) {
            const std::uint64_t now = monotonic_usec();
            // Rounded up to whole milliseconds so poll does not return just before the deadline
            // and spin, and capped at 60000. Example: 1,500 usec left gives (1500+999)/1000 = 2
            // ms.
            timeout_ms = deadline <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((deadline - now + 999) / 1000, 60000));
        }
        const int events = sd_bus_get_events(s.bus);
        if (events < 0) {
            log_error("lost the system bus: %s", std::strerror(-events));
            return;
        }
        pollfd fds[2] = {{sd_bus_get_fd(s.bus), static_cast<short>(events), 0}, {wake_fd_, POLLIN, 0}};
        // EINTR just goes round the loop again.
        if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
            log_error("cannot wait for the system bus: %s", std::strerror(errno));
            return;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            // Reading resets the counter. Whether stop or report wrote it, on_report_done acts
            // only when its conditions hold, and the loop condition catches stop.
            [[maybe_unused]] const auto read = ::read(wake_fd_, &count, sizeof count);
            s.on_report_done();
        }
    }
}
