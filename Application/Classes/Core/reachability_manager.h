#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class SerialQueue;
class Timer;
class QObject;
class RouteWatcher;

// The environment variable naming a host ("host" or "host:port") whose TCP reachability
// stands for the network's. Tests set it; without it the network is judged by its route.
inline constexpr const char ReachabilityHostEnvironmentVariable[] = "TAVLO_REACHABILITY_HOST";

// How reachability is judged.
struct ReachabilityOptions {
    // Empty: by the system's route out, without sending anything. Set: by a TCP
    // connection to this host, tried at start, on network changes and on every recheck.
    QString host;
    std::uint16_t port = 443;
    // How long one connection attempt may take before it counts as unreachable.
    std::chrono::milliseconds probeTimeout{5000};
    // Probes also run this often, since a host can go away without the network changing.
    std::chrono::milliseconds recheckInterval{60000};
    // Without a host: whether Qt's network information may judge where a backend loads.
    // Off, the kernel's routing table alone decides.
    bool useNetworkInformation = true;
    // Stands in for Qt's network information with a judgement made once and never again
    // (1 reachable, 0 not, -1 cannot tell), as some of its backends give; unset, Qt's is asked.
    std::optional<int> systemJudgementSnapshot;

    // The host of the environment variable above, else none.
    static ReachabilityOptions standard();
};

// One flag: whether the system has a usable route out, judged by two witnesses: Qt's network
// information where it loads a backend that knows (online or on a site network with a
// default route), and the kernel's routing table (a default route over an interface that is
// up and not loopback). The later of them to change its word decides, so a backend whose
// judgement never moves cannot hide a route that came or went after it spoke; while the
// backend cannot tell, the routing table alone decides. Nothing is sent to find out. Route changes come on a thread of the
// manager's own, Qt's reports on the main thread; the flag is read anywhere. NO until the
// first judgement.
class ReachabilityManager {
public:
    static std::shared_ptr<ReachabilityManager> sharedManager();
    static void replaceSharedManager(std::shared_ptr<ReachabilityManager> manager);

    // Without a host, the standard options' host (if any) is taken when monitoring starts.
    explicit ReachabilityManager(ReachabilityOptions options = {});
    ~ReachabilityManager();
    ReachabilityManager(const ReachabilityManager&) = delete;
    ReachabilityManager& operator=(const ReachabilityManager&) = delete;

    // Main thread, once; a second call changes nothing.
    void startMonitoringReachability();
    bool isReachable() const;
    void setIsReachable(bool reachable);

private:
    void startProbing();
    void probe();
    void startJudgingByRoute();
    // -1 when the system's network information cannot tell.
    void takeSystemJudgement(int reachable);
    void takeRouteJudgement(bool reachable);

    ReachabilityOptions options_;
    std::atomic<bool> isReachable_{false};
    std::atomic<bool> monitoring_{false};
    std::atomic<bool> probePending_{false};
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<Timer> recheckTimer_;  // lives on queue_
    QObject* networkWatcher_ = nullptr;    // main thread
    // Both judgements, combined under the lock so that the flag follows the later one.
    std::mutex judgementMutex_;
    int systemJudgement_ = -1;
    std::optional<bool> routeJudgement_;
    std::unique_ptr<RouteWatcher> routeWatcher_;
};
