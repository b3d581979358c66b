/*
 * Starts a private dbus-daemon for one test. The constructor writes a bus configuration into a
 * temporary folder, then spawns the daemon with its printed address redirected to a file. It polls
 * that file until a full line appears or the daemon exits. Any failing step stores a reason in
 * failure_ and returns early. connect() opens named connections, which the destructor closes
 * before terminating the daemon.
 */
#include "support/notifications/private_session_bus.h"

#include <signal.h>
#include <sys/wait.h>

#include <QFile>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "support/spawn.h"
#include "support/wait.h"

namespace tavlo::test {

namespace {

// Every name may be owned and every message sent; no service folders, so a call to a name
// nobody owns fails at once instead of starting a program.
constexpr const char BusConfiguration[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

private_session_bus::private_session_bus()
{
    const QString folder = QString::fromStdString(dir_.str());
    const QString configuration = folder + "/bus.conf";
    QFile file(configuration);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QString(BusConfiguration).arg(folder + "/bus").toUtf8()) < 0) {
        failure_ = "cannot write the bus configuration";
        return;
    }
    file.close();
    spawn_options options;
    options.search_path = true;
    // --nofork keeps the daemon as the spawned child, so its pid can be signalled and reaped.
    // --print-address writes the address and a newline to the output file.
    options.arguments = {"--config-file=" + configuration.toStdString(), "--nofork", "--nopidfile", "--print-address"};
    const std::string printed = dir_.str() + "/address";
    options.output_file = printed;
    options.error_file = dir_.str() + "/errors";
    daemon_ = spawn_process("dbus-daemon", options);
    if (daemon_ < 0) {
        failure_ = "dbus-daemon does not start";
        return;
    }
    std::string line;
    const bool ready = wait_until(
        [&] {
            std::ifstream in(printed);
            // The file may be only partly written, so only text ending in a newline counts as the
            // address.
            std::string text((std::istreambuf_iterator<char>(in)), {});
            const auto end = text.find('\n');
            if (end != std::string::npos) {
                line = text.substr(0, end);
                return true;
            }
            // Stops waiting once the daemon has exited. Reaping it sets daemon_ to -1 so the
            // destructor does not signal a reused pid; line stays empty and the failure is
            // reported below.
            if (::waitpid(daemon_, nullptr, WNOHANG) != daemon_) return false;
            daemon_ = -1;
            return true;
        },
        std::chrono::seconds(10));
    // ready false means ten seconds passed with neither a line nor an exit.
    if (!ready || line.empty()) {
        failure_ = "dbus-daemon printed no address";
        return;
    }
    address_ = QString::fromStdString(line).trimmed();
}

private_session_bus::~private_session_bus()
{
    // Connections are closed while the daemon still runs.
    for (const QString& name : connectionNames_) QDBusConnection::disconnectFromBus(name);
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        wait_for_exit(daemon_, std::chrono::seconds(5));
    }
}

QDBusConnection private_session_bus::connect(const QString& purpose)
{
    // The serial is shared by all buses in the process, so two connections for the same purpose
    // still get distinct names, such as "tavlo-test-server-1" and "tavlo-test-server-2".
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("tavlo-test-%1-%2").arg(purpose).arg(++serial);
    connectionNames_.append(name);
    return QDBusConnection::connectToBus(address_, name);
}

}  // namespace tavlo::test
