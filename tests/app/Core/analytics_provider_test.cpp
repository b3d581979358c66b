/*
 * Drives AnalyticsProvider against a fake services object and a controllable clock. It checks how
 * each tracking call moves its counters, what a hand-over sends and resets, how foreground and
 * background time accrue, the periodic hand-over cadence, and what reaches the defaults file and
 * the core. Providers are built through makeProvider, which injects the interval, a clock that
 * reads the mutex-guarded now field, and a UserDefaults file in a temporary folder, so advanceMs
 * moves time for every provider at once. The fake records each call under its mutex and answers
 * through runOnMain, and handOver waits for one full round trip.
 */
#include "Core/analytics_provider.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <mutex>
#include <vector>

#include "Foundation/dispatch_queue.h"
#include "Foundation/user_defaults.h"
#include "app/support/app_wait.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::spin_for;
using tavlo::test::spin_until;

// Each override records its input under mutex and answers through runOnMain; only reportCallRating
// can return an error, taken from ratingError.
class FakeAnalyticsServices : public IAnalyticsServices {
public:
    void sendApplicationStatistics(const QList<quint64>& counters, SIPClientServiceHandlerWithError handler) override
    {
        {
            std::lock_guard lock(mutex);
            handedOver.push_back(counters);
        }
        runOnMain([handler] { handler(std::nullopt); });
    }
    std::int32_t getUserType() override
    {
        std::lock_guard lock(mutex);
        return userType;
    }
    void setUserType(std::int32_t type, CommunicatorServiceHandlerWithError handler) override
    {
        {
            std::lock_guard lock(mutex);
            userType = type;
            userTypesSet.push_back(type);
        }
        runOnMain([handler] { handler(std::nullopt); });
    }
    void setOnboardingState(std::int64_t state, CommunicatorServiceHandlerWithError handler) override
    {
        {
            std::lock_guard lock(mutex);
            onboardingStates.push_back(state);
        }
        runOnMain([handler] { handler(std::nullopt); });
    }
    void reportCallRating(const QString& rating, CommunicatorServiceHandlerWithError handler) override
    {
        OptionalError error;
        {
            std::lock_guard lock(mutex);
            ratings.push_back(rating);
            // The error is copied under the lock, so the answer posted later carries the value
            // current at call time.
            error = ratingError;
        }
        runOnMain([handler, error] { handler(error); });
    }
    void fetchApplicationStatistics(ContactsManagerHandlerWithStatistics handler) override
    {
        ContactStatistics counts;
        {
            std::lock_guard lock(mutex);
            counts = statistics;
        }
        // The counts are copied out, so changing statistics afterwards does not alter an answer
        // already posted.
        runOnMain([handler, counts] { handler(counts, std::nullopt); });
    }

    // Counted under the lock because handedOver is appended from whichever thread calls
    // sendApplicationStatistics.
    std::size_t handOvers()
    {
        std::lock_guard lock(mutex);
        return handedOver.size();
    }

    std::mutex mutex;
    std::vector<QList<quint64>> handedOver;
    std::int32_t userType = 0;
    std::vector<std::int32_t> userTypesSet;
    std::vector<std::int64_t> onboardingStates;
    std::vector<QString> ratings;
    OptionalError ratingError;
    ContactStatistics statistics;
};

class AnalyticsProviderTest : public testing::Test {
protected:
    void SetUp() override
    {
        defaults = std::make_shared<UserDefaults>(QString::fromStdString(dir.str()) + QStringLiteral("/defaults.ini"));
        // The default provider uses a day-long interval, far longer than any test runs.
        provider = makeProvider(std::chrono::hours(24));
    }

    std::shared_ptr<AnalyticsProvider> makeProvider(std::chrono::milliseconds interval)
    {
        AnalyticsProvider::Options options;
        options.handOverInterval = interval;
        // The clock reads now under clockMutex, so a read and advanceMs never race.
        options.clock = [this] {
            std::lock_guard lock(clockMutex);
            return now;
        };
        options.defaults = defaults;
        // Every provider made here shares the same fake services and the same defaults file.
        return AnalyticsProvider::make(services, options);
    }

    void advanceMs(qint64 ms)
    {
        std::lock_guard lock(clockMutex);
        // Only the fake clock moves; no real time passes.
        now = now.addMSecs(ms);
    }

    QList<quint64> handOver()
    {
        bool done = false;
        const std::size_t before = services->handOvers();
        // The count is taken before sending, so the check below proves exactly one new hand-over,
        // and done is set when the provider's callback runs.
        provider->sendApplicationStatisticsWithCallback([&] { done = true; });
        EXPECT_TRUE(spin_until([&] { return done; }));
        EXPECT_EQ(services->handOvers(), before + 1);
        // Returns the counters of the latest hand-over.
        return services->handedOver.back();
    }

    tavlo::test::temp_dir dir;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<FakeAnalyticsServices> services = std::make_shared<FakeAnalyticsServices>();
    std::shared_ptr<AnalyticsProvider> provider;
    std::mutex clockMutex;
    QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
};

TEST_F(AnalyticsProviderTest, each_tracking_call_adds_to_its_counters_only)
{
    using Counters = std::array<quint64, AnalyticsCounterCount>;
    struct Case {
        const char* name;
        std::function<void(AnalyticsProvider&)> track;
        std::vector<std::pair<AnalyticsCounter, quint64>> expected;
    };
    // Each case runs on a fresh provider, so counters from earlier cases cannot leak in; the cases
    // show the type argument choosing the channel: 1 e-mail, 2 phone, 3 public key, and any other
    // value nothing.
    const std::vector<Case> cases = {
        {"e-mail friend", [](AnalyticsProvider& p) { p.trackAddedFriendThroughType(1, false); },
         {{AnalyticsCounterContactsAddedViaEmail, 1}}},
        {"e-mail friends onboarding", [](AnalyticsProvider& p) { p.trackAddedFriends(4, 1, true); },
         {{AnalyticsCounterContactsAddedViaEmail, 4}, {AnalyticsCounterEmailContactsImportedOnboarding, 4}}},
        {"phone friends onboarding", [](AnalyticsProvider& p) { p.trackAddedFriends(2, 2, true); },
         {{AnalyticsCounterContactsAddedViaPhone, 2}, {AnalyticsCounterPhoneContactsImportedOnboarding, 2}}},
        {"public keys have no onboarding counter", [](AnalyticsProvider& p) { p.trackAddedFriends(3, 3, true); },
         {{AnalyticsCounterContactsAddedViaPubkey, 3}}},
        {"other types count nothing", [](AnalyticsProvider& p) { p.trackAddedFriends(3, 0, true); p.trackAddedFriendThroughType(7, false); },
         {}},
        {"address book", [](AnalyticsProvider& p) { p.trackImportingAddressBook(); },
         {{AnalyticsCounterConnectedAddressBook, 1}}},
        {"invitation", [](AnalyticsProvider& p) { p.trackInvitedContact(); p.trackInvitedContact(); },
         {{AnalyticsCounterContactsInvited, 2}}},
        {"mail summons", [](AnalyticsProvider& p) { p.trackSummonsByMail(5, false); p.trackSummonsByMail(2, true); },
         {{AnalyticsCounterTotalSummonsEmail, 7}, {AnalyticsCounterEmailContactsSummonedOnboarding, 2}}},
        {"phone summons", [](AnalyticsProvider& p) { p.trackSummonsByPhone(6, true); },
         {{AnalyticsCounterTotalSummonsPhone, 6}, {AnalyticsCounterPhoneContactsSummonedOnboarding, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = makeProvider(std::chrono::hours(24));
        c.track(*fresh);
        Counters expected{};
        // Counters not named in the case must stay 0, so a call that touched any other counter
        // fails.
        for (const auto& [index, value] : c.expected) expected[index] = value;
        EXPECT_EQ(fresh->statisticsArray(), expected);
    }
}

TEST_F(AnalyticsProviderTest, a_hand_over_sends_all_seventeen_with_the_fetched_values_and_zeroes_them)
{
    // The user type and the contact counts come from the services at hand-over time, not from
    // tracking calls.
    services->userType = 2;
    services->statistics.contactsCount = 12;
    services->statistics.contactsWithPhotoCount = 5;
    provider->trackInvitedContact();
    // trackSummonsByPhone(3, true) fills both the total and the onboarding phone counter.
    provider->trackSummonsByPhone(3, true);
    const QList<quint64> sent = handOver();
    QList<quint64> expected(17, 0);
    expected[AnalyticsCounterUserType] = 2;
    expected[AnalyticsCounterTotalContacts] = 12;
    expected[AnalyticsCounterContactsWithPhoto] = 5;
    expected[AnalyticsCounterContactsInvited] = 1;
    expected[AnalyticsCounterTotalSummonsPhone] = 3;
    expected[AnalyticsCounterPhoneContactsSummonedOnboarding] = 3;
    EXPECT_EQ(sent, expected);
    // Everything, the fetched values included, starts again from 0.
    EXPECT_EQ(provider->statisticsArray(), (std::array<quint64, AnalyticsCounterCount>{}));
    // The hand-over stamps lastUpdate with the injected clock.
    EXPECT_EQ(provider->lastUpdate(), now);
    // With the fetched values zeroed as well, a second hand-over sends seventeen zeros, which
    // proves the tracked counters were reset.
    services->statistics = {};
    services->userType = 0;
    EXPECT_EQ(handOver(), QList<quint64>(17, 0));
}

TEST_F(AnalyticsProviderTest, foreground_and_background_intervals_add_whole_seconds)
{
    // Four intervals of 0.6 s each are truncated one by one.
    for (int i = 0; i < 4; ++i) {
        // Each interval is cut to whole seconds when it closes, so 0.6 s gives 0 and the sum is 0
        // rather than the 2 whole seconds in 2.4 s.
        provider->startTrackingForegroundTime();
        advanceMs(600);
        provider->startTrackingBackgroundTime();
    }
    EXPECT_EQ(provider->statisticsArray()[AnalyticsCounterForegroundTime], 0u);
    // After the fourth iteration background time is open; 2.5 s of it closes as 2 when foreground
    // starts.
    advanceMs(2500);
    provider->startTrackingForegroundTime();
    EXPECT_EQ(provider->statisticsArray()[AnalyticsCounterBackgroundTime], 2u);
    advanceMs(3000);
    // A hand-over counts the open interval up to now and keeps it open.
    const QList<quint64> sent = handOver();
    EXPECT_EQ(sent[AnalyticsCounterForegroundTime], 3u);
    advanceMs(4000);
    // The 4 s since the hand-over close the interval and count 4; the second stop finds nothing
    // open, so the 9 s add to neither counter.
    provider->stopTrackingForegroundAndBackgroundTime();
    advanceMs(9000);
    provider->stopTrackingForegroundAndBackgroundTime();
    EXPECT_EQ(provider->statisticsArray()[AnalyticsCounterForegroundTime], 4u);
    EXPECT_EQ(provider->statisticsArray()[AnalyticsCounterBackgroundTime], 0u);
}

TEST_F(AnalyticsProviderTest, the_trackers_hand_over_at_once_and_then_after_each_interval)
{
    // 150 ms makes the cadence visible well within the 3 s waits.
    auto daily = makeProvider(150ms);
    daily->trackInvitedContact();
    // The first hand-over happens at once and carries the invitation tracked before
    // initialization.
    daily->initializeTrackers();
    ASSERT_TRUE(spin_until([&] { return services->handOvers() == 1; }));
    EXPECT_EQ(services->handedOver[0][AnalyticsCounterContactsInvited], 1u);
    daily->trackInvitedContact();
    ASSERT_TRUE(spin_until([&] { return services->handOvers() == 2; }, 3s));
    // The second hand-over holds only the invitation tracked since the first, because every
    // hand-over resets the counters.
    EXPECT_EQ(services->handedOver[1][AnalyticsCounterContactsInvited], 1u);
    // A third hand-over shows the timer repeats rather than firing once.
    ASSERT_TRUE(spin_until([&] { return services->handOvers() == 3; }, 3s));
    // Dropping the provider ends the cadence.
    daily.reset();
    const std::size_t handed = services->handOvers();
    // 400 ms is more than two intervals, enough for a surviving timer to hand over again.
    spin_for(400ms);
    EXPECT_EQ(services->handOvers(), handed);
}

TEST(AnalyticsProviderDefaults, the_hand_over_interval_is_a_day)
{
    // A default-built Options carries 86400 s when the caller sets no interval.
    EXPECT_EQ(AnalyticsProvider::Options{}.handOverInterval, std::chrono::seconds(86400));
}

TEST_F(AnalyticsProviderTest, onboarding_modes_and_the_first_main_screen_go_to_defaults_and_core)
{
    provider->trackOnboardIncognito();
    // The onboarding mode is stored in defaults: incognito writes 1, and an account then
    // overwrites it with 2.
    EXPECT_EQ(defaults->integerForKey(QString::fromLatin1(AnalyticsProviderOnboardingKey)), 1);
    provider->trackOnboardWithAccount();
    EXPECT_EQ(defaults->integerForKey(QString::fromLatin1(AnalyticsProviderOnboardingKey)), 2);
    provider->pingOnboardingCompleteIfFirstTime();
    provider->pingOnboardingCompleteIfFirstTime();
    // A second provider shares the defaults file and finds the main screen already seen, so across
    // three calls the state 18 reaches the core only once.
    makeProvider(std::chrono::hours(24))->pingOnboardingCompleteIfFirstTime();
    EXPECT_EQ(services->onboardingStates, std::vector<std::int64_t>{18});
    EXPECT_TRUE(defaults->boolForKey(QString::fromLatin1(AnalyticsProviderMainScreenSeenKey)));
    // setOnboardingState passes its value straight through, with no once-only guard.
    provider->setOnboardingState(7);
    EXPECT_EQ(services->onboardingStates, (std::vector<std::int64_t>{18, 7}));
}

TEST_F(AnalyticsProviderTest, the_user_type_is_never_lowered)
{
    provider->setUserType(0);
    provider->setUserType(2);
    provider->setUserType(1);
    provider->setUserType(0);
    // A value equal to the current type still goes through, as the first 0 shows, and 2 raises it;
    // 1 and 0 after 2 are dropped.
    EXPECT_EQ(services->userTypesSet, (std::vector<std::int32_t>{0, 2}));
}

TEST_F(AnalyticsProviderTest, a_call_rating_is_sent_as_compact_json_and_its_error_handed_back)
{
    std::optional<OptionalError> result;
    // The integer rating is wrapped as compact JSON without spaces, as the recorded strings show,
    // and -1 is sent as it is.
    provider->reportCallRating(4, [&](const OptionalError& e) { result = e; });
    ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
    EXPECT_FALSE(result->has_value());
    // The service's error is handed back unchanged to the caller's handler.
    services->ratingError = Error{QString::fromLatin1(CommunicatorServiceErrorDomain), 4, {}};
    result.reset();
    provider->reportCallRating(-1, [&](const OptionalError& e) { result = e; });
    ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
    EXPECT_EQ(*result, services->ratingError);
    EXPECT_EQ(services->ratings, (std::vector<QString>{QStringLiteral("{\"callRating\":4}"),
                                                      QStringLiteral("{\"callRating\":-1}")}));
}

}  // namespace
