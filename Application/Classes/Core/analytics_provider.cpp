/*
 * Gathers usage counters in a fixed array under one mutex, including foreground and background
 * time from open intervals, and periodically hands the batch over through IAnalyticsServices. A
 * send closes open intervals at now and reopens them, then fetches contact statistics and fills in
 * the user type and contact counts. It copies and zeroes the counters, sends them, records the
 * time and schedules the next hand-over after handOverInterval. initializeTrackers starts that
 * chain, and weak pointers keep pending replies and timers from extending the provider's life.
 * Onboarding values go to user defaults or straight to the core.
 */
#include "Core/analytics_provider.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <utility>

#include "Foundation/app_log.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/shared_instance.h"
#include "Foundation/user_defaults.h"
#include "Core/communicator_service.h"
#include "Core/sip_client_service.h"

namespace {

// Each call is forwarded to the shared service or manager, looked up at the time of the call.
class StandardServices : public IAnalyticsServices {
public:
    void sendApplicationStatistics(const QList<quint64>& counters, SIPClientServiceHandlerWithError handler) override
    {
        SIPClientService::sharedService()->sendApplicationStatistics(counters, std::move(handler));
    }
    std::int32_t getUserType() override { return CommunicatorService::sharedService()->getUserType(); }
    void setUserType(std::int32_t userType, CommunicatorServiceHandlerWithError handler) override
    {
        CommunicatorService::sharedService()->setUserType(userType, std::move(handler));
    }
    void setOnboardingState(std::int64_t state, CommunicatorServiceHandlerWithError handler) override
    {
        CommunicatorService::sharedService()->setOnboardingState(state, std::move(handler));
    }
    void reportCallRating(const QString& rating, CommunicatorServiceHandlerWithError handler) override
    {
        CommunicatorService::sharedService()->reportCallRating(rating, std::move(handler));
    }
    void fetchApplicationStatistics(ContactsManagerHandlerWithStatistics handler) override
    {
        ContactsManager::sharedManager()->fetchApplicationStatistics(std::move(handler));
    }
};

SharedInstance<AnalyticsProvider>& sharedSlot()
{
    // The provider is built lazily on first use; replaceSharedProvider changes what later
    // sharedProvider calls return.
    static SharedInstance<AnalyticsProvider> slot([] { return AnalyticsProvider::make(); });
    return slot;
}

// The counter plus the interval's seconds, truncated to whole seconds.
quint64 withInterval(quint64 counter, const QDateTime& start, const QDateTime& end)
{
    // Whole seconds come from truncating the sum. A counter of 10 with 2,500 ms gives 12, losing
    // the half second; an end before the start adds 0.
    const double elapsed = std::max(0.0, static_cast<double>(start.msecsTo(end)) / 1000.0);
    return static_cast<quint64>(std::trunc(static_cast<double>(counter) + elapsed));
}

QString describe(const Error& error)
{
    const QString description = error.userInfo.value(QStringLiteral("NSLocalizedDescription")).toString();
    if (!description.isEmpty()) return description;
    // This fallback text is used when the error's user info has no NSLocalizedDescription string.
    return QStringLiteral("The operation couldn\u2019t be completed. (%1 error %2.)").arg(error.domain).arg(error.code);
}

// Negative values from the core count as 0.
quint64 nonNegative(std::int64_t value) { return value > 0 ? static_cast<quint64>(value) : 0; }

}  // namespace

std::shared_ptr<AnalyticsProvider> AnalyticsProvider::sharedProvider() { return sharedSlot().get(); }

void AnalyticsProvider::replaceSharedProvider(std::shared_ptr<AnalyticsProvider> provider)
{
    sharedSlot().replace(std::move(provider));
}

std::shared_ptr<IAnalyticsServices> AnalyticsProvider::standardServices()
{
    return std::make_shared<StandardServices>();
}

std::shared_ptr<AnalyticsProvider> AnalyticsProvider::make(std::shared_ptr<IAnalyticsServices> services,
                                                           Options options)
{
    // make always builds the provider inside a shared_ptr, which the shared_from_this calls in the
    // hand-over need.
    return std::make_shared<AnalyticsProvider>(Key{}, std::move(services), std::move(options));
}

std::shared_ptr<AnalyticsProvider> AnalyticsProvider::make(std::shared_ptr<IAnalyticsServices> services)
{
    return make(std::move(services), Options{});
}

AnalyticsProvider::AnalyticsProvider(Key, std::shared_ptr<IAnalyticsServices> services, Options options)
    : services_(services ? std::move(services) : standardServices()), options_(std::move(options))
{
    if (!options_.clock) options_.clock = [] { return QDateTime::currentDateTimeUtc(); };
}

std::shared_ptr<UserDefaults> AnalyticsProvider::defaults() const
{
    return options_.defaults ? options_.defaults : UserDefaults::standardUserDefaults();
}

std::array<quint64, AnalyticsCounterCount> AnalyticsProvider::statisticsArray() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers read it without holding the lock.
    return counters_;
}

std::optional<QDateTime> AnalyticsProvider::lastUpdate() const
{
    std::lock_guard lock(mutex_);
    return lastUpdate_;
}

void AnalyticsProvider::initializeTrackers()
{
    {
        std::lock_guard lock(mutex_);
        // lastUpdate_ is set before the first send finishes, and the send starts the hand-over
        // chain in which each finished send schedules the next.
        lastUpdate_ = options_.clock();
    }
    sendApplicationStatistics();
}

// ---- Foreground and background time ---------------------------------------------------

void AnalyticsProvider::closeForegroundInterval(const QDateTime& now)
{
    // Callers hold mutex_. With no open interval this does nothing; otherwise the elapsed time is
    // added and the interval closed.
    if (!foregroundStartDate_) return;
    counters_[AnalyticsCounterForegroundTime] =
        withInterval(counters_[AnalyticsCounterForegroundTime], *foregroundStartDate_, now);
    foregroundStartDate_.reset();
}

void AnalyticsProvider::closeBackgroundInterval(const QDateTime& now)
{
    if (!backgroundStartDate_) return;
    counters_[AnalyticsCounterBackgroundTime] =
        withInterval(counters_[AnalyticsCounterBackgroundTime], *backgroundStartDate_, now);
    backgroundStartDate_.reset();
}

void AnalyticsProvider::startTrackingForegroundTime()
{
    const QDateTime now = options_.clock();
    std::lock_guard lock(mutex_);
    // Entering the foreground ends any background interval at the same instant, so the two never
    // overlap.
    closeBackgroundInterval(now);
    foregroundStartDate_ = now;
}

void AnalyticsProvider::startTrackingBackgroundTime()
{
    const QDateTime now = options_.clock();
    std::lock_guard lock(mutex_);
    closeForegroundInterval(now);
    backgroundStartDate_ = now;
}

void AnalyticsProvider::stopTrackingForegroundAndBackgroundTime()
{
    // Both intervals close and neither reopens, so time until the next start is not counted.
    const QDateTime now = options_.clock();
    std::lock_guard lock(mutex_);
    closeForegroundInterval(now);
    closeBackgroundInterval(now);
}

// ---- Counting --------------------------------------------------------------------------

void AnalyticsProvider::trackAddedFriendThroughType(std::int64_t type, bool onboarding)
{
    trackAddedFriends(1, type, onboarding);
}

void AnalyticsProvider::trackAddedFriends(quint64 count, std::int64_t type, bool onboarding)
{
    std::lock_guard lock(mutex_);
    // Type 1 goes to the e-mail counters, 2 to phone and 3 to public key; any other type is
    // ignored. Only e-mail and phone keep an onboarding count.
    switch (type) {
    case 1:
        counters_[AnalyticsCounterContactsAddedViaEmail] += count;
        if (onboarding) counters_[AnalyticsCounterEmailContactsImportedOnboarding] += count;
        break;
    case 2:
        counters_[AnalyticsCounterContactsAddedViaPhone] += count;
        if (onboarding) counters_[AnalyticsCounterPhoneContactsImportedOnboarding] += count;
        break;
    case 3:
        counters_[AnalyticsCounterContactsAddedViaPubkey] += count;
        break;
    default:
        break;
    }
}

void AnalyticsProvider::trackImportingAddressBook()
{
    std::lock_guard lock(mutex_);
    counters_[AnalyticsCounterConnectedAddressBook] += 1;
}

void AnalyticsProvider::trackInvitedContact()
{
    std::lock_guard lock(mutex_);
    counters_[AnalyticsCounterContactsInvited] += 1;
}

void AnalyticsProvider::trackSummonsByMail(quint64 count, bool onboarding)
{
    std::lock_guard lock(mutex_);
    counters_[AnalyticsCounterTotalSummonsEmail] += count;
    if (onboarding) counters_[AnalyticsCounterEmailContactsSummonedOnboarding] += count;
}

void AnalyticsProvider::trackSummonsByPhone(quint64 count, bool onboarding)
{
    std::lock_guard lock(mutex_);
    counters_[AnalyticsCounterTotalSummonsPhone] += count;
    if (onboarding) counters_[AnalyticsCounterPhoneContactsSummonedOnboarding] += count;
}

void AnalyticsProvider::trackOnboardWithAccount()
{
    const auto store = defaults();
    // Writes 2 here, while trackOnboardIncognito writes 1 to the same key; each is synchronised at
    // once.
    store->setInteger(2, QString::fromLatin1(AnalyticsProviderOnboardingKey));
    store->synchronize();
}

void AnalyticsProvider::trackOnboardIncognito()
{
    const auto store = defaults();
    store->setInteger(1, QString::fromLatin1(AnalyticsProviderOnboardingKey));
    store->synchronize();
}

// ---- Hand-over -------------------------------------------------------------------------

void AnalyticsProvider::sendApplicationStatistics()
{
    sendApplicationStatisticsWithCallback([] {});
}

void AnalyticsProvider::sendApplicationStatisticsWithCallback(std::function<void()> callback)
{
    {
        const QDateTime now = options_.clock();
        std::lock_guard lock(mutex_);
        // Open intervals are counted up to now and go on.
        if (foregroundStartDate_) {
            closeForegroundInterval(now);
            foregroundStartDate_ = now;
        }
        if (backgroundStartDate_) {
            closeBackgroundInterval(now);
            backgroundStartDate_ = now;
        }
    }
    std::weak_ptr<AnalyticsProvider> weak = shared_from_this();
    // The fetch's error is not looked at; whatever statistics arrive are used.
    services_->fetchApplicationStatistics([weak, callback = std::move(callback)](const ContactStatistics& statistics,
                                                                                 const OptionalError&) {
        auto self = weak.lock();
        // If the provider was released before the statistics arrive, nothing is sent and the
        // callback never runs.
        if (!self) return;
        const std::int32_t userType = self->services_->getUserType();
        QList<quint64> handed;
        {
            std::lock_guard lock(self->mutex_);
            // These three counters are set, not added, since they describe the state at hand-over.
            self->counters_[AnalyticsCounterUserType] = nonNegative(userType);
            self->counters_[AnalyticsCounterTotalContacts] = nonNegative(statistics.contactsCount);
            self->counters_[AnalyticsCounterContactsWithPhoto] = nonNegative(statistics.contactsWithPhotoCount);
            handed = QList<quint64>(self->counters_.begin(), self->counters_.end());
            // Copying and zeroing under one lock puts every later increment into the next batch.
            self->counters_.fill(0);
        }
        // The send's error is not looked at either: the time is recorded and the next hand-over
        // scheduled in both cases. The callback runs even when the provider is gone.
        self->services_->sendApplicationStatistics(handed, [weak, callback](const OptionalError&) {
            auto provider = weak.lock();
            if (provider) {
                {
                    std::lock_guard lock(provider->mutex_);
                    provider->lastUpdate_ = provider->options_.clock();
                }
                provider->scheduleNextHandOver();
            }
            if (callback) callback();
        });
    });
}

void AnalyticsProvider::scheduleNextHandOver()
{
    std::weak_ptr<AnalyticsProvider> weak = shared_from_this();
    // The weak pointer lets a released provider end the chain instead of being kept alive by the
    // timer.
    mainQueue().asyncAfter(options_.handOverInterval, [weak] {
        if (auto self = weak.lock()) self->sendApplicationStatistics();
    });
}

// ---- Values kept by the core -----------------------------------------------------------

void AnalyticsProvider::setOnboardingState(std::int64_t state)
{
    services_->setOnboardingState(state, [](const OptionalError&) {});
}

void AnalyticsProvider::pingOnboardingCompleteIfFirstTime()
{
    const auto store = defaults();
    const QString key = QString::fromLatin1(AnalyticsProviderMainScreenSeenKey);
    // The flag is stored before the state is sent, so completion goes out at most once per
    // defaults store, even if that send fails.
    if (store->boolForKey(key)) return;
    store->setBool(true, key);
    store->synchronize();
    setOnboardingState(AnalyticsProviderOnboardingCompleteState);
}

void AnalyticsProvider::setUserType(std::int32_t userType)
{
    // The user type only rises: a value lower than the core's current one is dropped, while an
    // equal one is sent again.
    if (userType < services_->getUserType()) return;
    services_->setUserType(userType, [](const OptionalError&) {});
}

void AnalyticsProvider::reportCallRating(std::int64_t rating, std::function<void(const OptionalError&)> handler)
{
    QJsonObject object;
    // The rating is wrapped as compact JSON; for example, rating 4 becomes {"callRating":4}.
    object.insert(QStringLiteral("callRating"), static_cast<qint64>(rating));
    const QString json = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    services_->reportCallRating(json, [json, handler = std::move(handler)](const OptionalError& error) {
        // Failures are logged with the JSON that was sent; the handler runs in both cases.
        if (error)
            appLog(QStringLiteral("ERROR: Failed to report call rating.\nDescription: %1\nReported call rating: %2.")
                       .arg(describe(*error), json));
        if (handler) handler(error);
    });
}
