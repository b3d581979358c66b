#pragma once

#include <sys/types.h>

#include <QDBusConnection>
#include <QString>

#include <memory>

#include "support/temp_dir.h"

namespace tavlo::test {

// A message bus of the test's own: a dbus-daemon on a socket in a temporary folder that
// starts no services by itself, ended with the object. Not a QProcess: once Qt's child
// handling is in the process, ThreadSanitizer stops seeing the main thread's locks. Connections made through connect()
// are closed before the bus goes.
class private_session_bus {
public:
    private_session_bus();
    ~private_session_bus();
    private_session_bus(const private_session_bus&) = delete;
    private_session_bus& operator=(const private_session_bus&) = delete;

    // Empty when the bus runs; else why not (the outer test skips with it).
    const QString& failure() const { return failure_; }
    const QString& address() const { return address_; }

    // A new connection to the bus under a name unique in the process.
    QDBusConnection connect(const QString& purpose);

private:
    temp_dir dir_;
    pid_t daemon_ = -1;
    QString address_;
    QString failure_;
    QStringList connectionNames_;
};

}  // namespace tavlo::test
