#pragma once

// The application's services wired together the way the program's start-up does it, without
// windows: the first-run steps the onboarding would take (the user and a contact kept from
// before), the main start-up chain, the call tones on the voice-call manager's updates, and
// the termination's last hand-over and stop. Used in the test process and by the services
// helper program, which a test may kill.

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Foundation/error.h"
#include "Foundation/notification_center.h"
#include "Core/sip_client_service.h"
#include "Models/contact_model.h"
#include "support/two_core_bed.h"

namespace tavlo::test {

// The SIP user name every user of a data folder has.
inline const QString kServicesUser = QStringLiteral("default_user");

// Before anything of the application runs: what the core reaches comes from TAVLO_...
// variables (as in the peer program), the data folder is dir (its core files in dir/Tavlo,
// its defaults in dir/config), the settings key stays in a file there, and calls use the
// null sound device. routers: "address:port,..." or empty for none.
void configureServicesEnvironment(const std::string& dir, const std::string& routers);

// The same for core `index` of the namespace test bed: its folder, its core files user-only
// and seeded with the bed's DHT state, its routers the bed's.
inline void configureServicesOnBed(const two_core_bed& bed, int index)
{
    const std::string folder = bed.core_dir(index);
    const QString coreFiles = QString::fromStdString(folder + "/Tavlo");
    QDir().mkpath(coreFiles);
    QFile::setPermissions(coreFiles, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    bed.seed_dht_state(folder + "/Tavlo");
    configureServicesEnvironment(folder, bed.routers());
}

class ServicesStack {
public:
    struct Options {
        // The session bus of the notices and the launcher entry.
        QDBusConnection bus = QDBusConnection::sessionBus();
        SIPClientServiceOptions sip;
        std::chrono::milliseconds keepAliveInterval{480000};
    };

    // Puts the application's managers in place (shared instances) over the options.
    explicit ServicesStack(Options options);
    ~ServicesStack();
    ServicesStack(const ServicesStack&) = delete;
    ServicesStack& operator=(const ServicesStack&) = delete;

    // First run: makes the user and keeps the nickname; the handler gets the public key ("" on
    // failure). Main thread.
    static void createUser(const QString& nickname, std::function<void(const QString& publicKey)> handler);
    // Takes the user made on an earlier run.
    static void takeUser(const QString& nickname);
    // Keeps an accepted contact in the store, as one added earlier. Main thread.
    static void keepContact(const QString& publicKey, const QString& nickname,
                            std::function<void(const OptionalError&)> handler);

    // The main start-up chain; the handler runs once the SIP client service has started and
    // the keep-alive and trackers run. Main thread.
    void start(std::function<void()> handler);
    // The termination: the last hand-over of the counters, then the stop of the agent and the
    // core. Main thread.
    void stop(std::function<void()> handler);

    // What the start-up chain received, for the tests.
    const QList<ContactModelPtr>& pendingContactsAtStart() const { return pending_; }
    std::int64_t badgeAddedAtStart() const { return badgeAtStart_; }

private:
    Options options_;
    QList<ContactModelPtr> pending_;
    std::int64_t badgeAtStart_ = -1;
    bool running_ = false;
    std::vector<ScopedNotificationObserver> observers_;
};

}  // namespace tavlo::test
