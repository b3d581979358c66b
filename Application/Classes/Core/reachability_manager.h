#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

class SerialQueue;
class Timer;
class QObject;

// The user default naming the host whose reachability stands for the network's; when it is
// missing, the registration server's host is probed.
inline constexpr const char ReachabilityHostDefaultsKey[] = "com.velmora.tavlo.defaults.reachabilityHost";

// Where and how often the reachability probe looks.
struct ReachabilityOptions {
    QString host;
    std::uint16_t port = 443;
    // How long one connection attempt may take before it counts as unreachable.
    std::chrono::milliseconds probeTimeout{5000};
    // Probes also run this often, since a server can go away without the network changing.
    std::chrono::milliseconds recheckInterval{60000};

    // The host of the user default above, else the registration server's host and port.
    static ReachabilityOptions standard();
};

// One flag: whether the network reaches the registration server. Qt's network
// information only says that the network changed; a TCP connection to the host decides.
// Probes run on the manager's own serial queue, at start, on every network change and on
// every recheck tick; the flag is written there and read anywhere. NO until the first
// probe has answered.
class ReachabilityManager {
public:
    static std::shared_ptr<ReachabilityManager> sharedManager();
    static void replaceSharedManager(std::shared_ptr<ReachabilityManager> manager);

    // Empty options take the standard ones when monitoring starts.
    explicit ReachabilityManager(ReachabilityOptions options = {});
    ~ReachabilityManager();
    ReachabilityManager(const ReachabilityManager&) = delete;
    ReachabilityManager& operator=(const ReachabilityManager&) = delete;

    // Main thread, once; a second call changes nothing.
    void startMonitoringReachability();
    bool isReachable() const;
    void setIsReachable(bool reachable);

private:
    void probe();

    ReachabilityOptions options_;
    std::atomic<bool> isReachable_{false};
    std::atomic<bool> monitoring_{false};
    std::atomic<bool> probePending_{false};
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<Timer> recheckTimer_;  // lives on queue_
    QObject* networkWatcher_ = nullptr;    // main thread
};
