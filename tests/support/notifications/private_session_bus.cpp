#include "support/notifications/private_session_bus.h"

#include <QFile>

#include <atomic>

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
    daemon_.setProgram("dbus-daemon");
    daemon_.setArguments({"--config-file=" + configuration, "--nofork", "--nopidfile", "--print-address"});
    daemon_.setProcessChannelMode(QProcess::SeparateChannels);
    daemon_.start();
    if (!daemon_.waitForStarted(10000)) {
        failure_ = "dbus-daemon does not start: " + daemon_.errorString();
        return;
    }
    while (!daemon_.canReadLine()) {
        if (!daemon_.waitForReadyRead(10000)) {
            failure_ = "dbus-daemon printed no address";
            return;
        }
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

private_session_bus::~private_session_bus()
{
    for (const QString& name : connectionNames_) QDBusConnection::disconnectFromBus(name);
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) {
            daemon_.kill();
            daemon_.waitForFinished(5000);
        }
    }
}

QDBusConnection private_session_bus::connect(const QString& purpose)
{
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("tavlo-test-%1-%2").arg(purpose).arg(++serial);
    connectionNames_.append(name);
    return QDBusConnection::connectToBus(address_, name);
}

}  // namespace tavlo::test
