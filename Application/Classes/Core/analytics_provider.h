#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Foundation/completion_handlers.h"
#include "Foundation/error.h"
#include "Core/contacts_manager.h"

class UserDefaults;

// What the usage counters ask of the services: the hand-over to the running core, the
// values kept in the core's settings and the contact counts. Handlers run on the main queue.
class IAnalyticsServices {
public:
    virtual ~IAnalyticsServices() = default;
    virtual void sendApplicationStatistics(const QList<quint64>& counters, SIPClientServiceHandlerWithError handler) = 0;
    virtual std::int32_t getUserType() = 0;
    virtual void setUserType(std::int32_t userType, CommunicatorServiceHandlerWithError handler) = 0;
    virtual void setOnboardingState(std::int64_t state, CommunicatorServiceHandlerWithError handler) = 0;
    virtual void reportCallRating(const QString& rating, CommunicatorServiceHandlerWithError handler) = 0;
    virtual void fetchApplicationStatistics(ContactsManagerHandlerWithStatistics handler) = 0;
};

// The indexes of the application counters, as the core reports them.
enum AnalyticsCounter : std::size_t {
    AnalyticsCounterUserType = 0,
    AnalyticsCounterStartupMode,
    AnalyticsCounterForegroundTime,
    AnalyticsCounterBackgroundTime,
    AnalyticsCounterContactsAddedViaEmail,
    AnalyticsCounterContactsAddedViaPhone,
    AnalyticsCounterContactsAddedViaPubkey,
    AnalyticsCounterConnectedAddressBook,
    AnalyticsCounterTotalContacts,
    AnalyticsCounterContactsInvited,
    AnalyticsCounterContactsWithPhoto,
    AnalyticsCounterEmailContactsImportedOnboarding,
    AnalyticsCounterPhoneContactsImportedOnboarding,
    AnalyticsCounterEmailContactsSummonedOnboarding,
    AnalyticsCounterPhoneContactsSummonedOnboarding,
    AnalyticsCounterTotalSummonsEmail,
    AnalyticsCounterTotalSummonsPhone,
    AnalyticsCounterCount
};

inline constexpr const char AnalyticsProviderOnboardingKey[] = "com.velmora.tavlo.defaults.onboarding";
inline constexpr const char AnalyticsProviderMainScreenSeenKey[] = "com.velmora.tavlo.defaults.mainscreenseen";
// The onboarding state sent once the main window was shown for the first time.
inline constexpr std::int64_t AnalyticsProviderOnboardingCompleteState = 18;

// The application's usage counters, in memory only. They are handed to the core when the
// trackers start, once a day after each hand-over and at termination, and zeroed as they
// are handed over. Called on the main thread; the counting calls also from any other.
class AnalyticsProvider : public IContactsAnalytics, public std::enable_shared_from_this<AnalyticsProvider> {
public:
    struct Options {
        std::chrono::milliseconds handOverInterval{std::chrono::hours(24)};
        std::function<QDateTime()> clock;
        std::shared_ptr<UserDefaults> defaults;
    };

    static std::shared_ptr<AnalyticsProvider> sharedProvider();
    static void replaceSharedProvider(std::shared_ptr<AnalyticsProvider> provider);
    // The shared SIP client, communicator and contacts services.
    static std::shared_ptr<IAnalyticsServices> standardServices();

    // Null services mean the standard ones.
    static std::shared_ptr<AnalyticsProvider> make(std::shared_ptr<IAnalyticsServices> services, Options options);
    static std::shared_ptr<AnalyticsProvider> make(std::shared_ptr<IAnalyticsServices> services = nullptr);

    std::array<quint64, AnalyticsCounterCount> statisticsArray() const;
    std::optional<QDateTime> lastUpdate() const;

    void initializeTrackers();
    void startTrackingForegroundTime();
    void startTrackingBackgroundTime();
    void stopTrackingForegroundAndBackgroundTime();

    void trackAddedFriendThroughType(std::int64_t type, bool onboarding) override;
    void trackAddedFriends(quint64 count, std::int64_t type, bool onboarding);
    void trackImportingAddressBook();
    void trackInvitedContact();
    void trackSummonsByMail(quint64 count, bool onboarding);
    void trackSummonsByPhone(quint64 count, bool onboarding);
    void trackOnboardWithAccount();
    void trackOnboardIncognito();

    void sendApplicationStatistics();
    // The callback runs on the main queue once the core has taken the counters.
    void sendApplicationStatisticsWithCallback(std::function<void()> callback);

    void setOnboardingState(std::int64_t state);
    void pingOnboardingCompleteIfFirstTime();
    // A stored type is never lowered: adding contacts (2) outranks sending invitations (1),
    // which outranks the new account (0).
    void setUserType(std::int32_t userType);
    void reportCallRating(std::int64_t rating, std::function<void(const OptionalError&)> handler);

private:
    struct Key {};

public:
    AnalyticsProvider(Key, std::shared_ptr<IAnalyticsServices> services, Options options);

private:
    void closeForegroundInterval(const QDateTime& now);
    void closeBackgroundInterval(const QDateTime& now);
    void scheduleNextHandOver();
    std::shared_ptr<UserDefaults> defaults() const;

    std::shared_ptr<IAnalyticsServices> services_;
    Options options_;

    mutable std::mutex mutex_;
    std::array<quint64, AnalyticsCounterCount> counters_{};  // guarded by mutex_
    std::optional<QDateTime> foregroundStartDate_;            // guarded by mutex_
    std::optional<QDateTime> backgroundStartDate_;            // guarded by mutex_
    std::optional<QDateTime> lastUpdate_;                     // guarded by mutex_
};
