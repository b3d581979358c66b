// The usage counters reach the real core: handed over through the SIP client service at
// start and at stop, they are added to the core's stats.dat.
#include "Core/analytics_provider.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstring>

#include "Core/communicator_service.h"
#include "Core/sip_client_service.h"
#include "app/support/app_wait.h"
#include "core/foundation/core_config.h"
#include "core_services_fixture.h"
#include "support/temp_dir.h"
#include "support/udp_port_pair.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::spin_until;

// The hand-over goes to the real service; the contact counts and user type are fixed.
class CoreBoundServices : public IAnalyticsServices {
public:
    // The service is held by shared ownership, so hand-overs reach the same running instance the
    // fixture starts and stops.
    explicit CoreBoundServices(std::shared_ptr<SIPClientService> service) : service_(std::move(service)) {}
    void sendApplicationStatistics(const QList<quint64>& counters, SIPClientServiceHandlerWithError handler) override
    {
        // Only this call reaches the core; the handler is moved through unchanged, so the provider
        // learns the core's result.
        service_->sendApplicationStatistics(counters, std::move(handler));
    }
    // The fixed user type 1 becomes the AnalyticsCounterUserType entry of every hand-over.
    std::int32_t getUserType() override { return 1; }
    // Writes are dropped, so the user type stays 1 whatever the provider sets.
    void setUserType(std::int32_t, CommunicatorServiceHandlerWithError) override {}
    void setOnboardingState(std::int64_t, CommunicatorServiceHandlerWithError) override {}
    void reportCallRating(const QString&, CommunicatorServiceHandlerWithError) override {}
    void fetchApplicationStatistics(ContactsManagerHandlerWithStatistics handler) override
    {
        ContactStatistics statistics;
        statistics.contactsCount = 9;
        statistics.contactsWithPhotoCount = 4;
        // Answered through runOnMain with 9 contacts, 4 of them with photos, and no error; these
        // fill the TotalContacts and ContactsWithPhoto counters.
        runOnMain([handler, statistics] { handler(statistics, std::nullopt); });
    }

private:
    std::shared_ptr<SIPClientService> service_;
};

class AnalyticsCoreStatisticsTest : public core_services_test {
protected:
    void SetUp() override
    {
        core_services_test::SetUp();
        // The report to the statistics server fails (nothing listens there), so what was
        // handed over stays in stats.dat.
        core_config config = current_core_config();
        config.statistics_url = "https://127.0.0.1:1/";
        set_core_config(config);
        service = std::make_shared<SIPClientService>();
        SIPClientServiceOptions options;
        options.communicatorPort = 0;
        // An unused UDP port pair is chosen for RTP, so the service does not clash with ports
        // already taken.
        options.rtpPort = tavlo::test::free_udp_pair();
        service->setOptions(options);
    }

    void TearDown() override
    {
        // The service is stopped only if it was started and so has a thread; the stop completes
        // asynchronously, so the loop spins for up to 60 s.
        if (service->thread()) {
            bool stopped = false;
            service->stopWithCompletionHandler([&] { stopped = true; });
            EXPECT_TRUE(spin_until([&] { return stopped; }, 60s));
        }
        // The service is released before the base fixture's own teardown runs.
        service.reset();
        core_services_test::TearDown();
    }

    // stats.dat's first 17 counters, or none while the file is missing.
    std::optional<std::vector<std::int64_t>> statsFile() const
    {
        QFile file(QDir(folder()).filePath(QStringLiteral("stats.dat")));
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        const QByteArray bytes = file.readAll();
        // A file shorter than 17 eight-byte counters counts as missing, so a partly written file
        // never matches.
        if (bytes.size() < 17 * 8) return std::nullopt;
        std::vector<std::int64_t> counters(17);
        // The counters are copied as raw 64-bit values in host byte order, and any bytes past the
        // first 136 are ignored.
        std::memcpy(counters.data(), bytes.constData(), 17 * 8);
        return counters;
    }

    std::shared_ptr<SIPClientService> service;
};

TEST_F(AnalyticsCoreStatisticsTest, counters_handed_over_at_start_and_at_stop_are_added_to_stats_dat)
{
    bool started = false;
    service->startWithCompletionHandler([&] { started = true; });
    // Hand-overs need a running service, so the test waits for the start first.
    ASSERT_TRUE(spin_until([&] { return started; }, 30s));

    auto provider = AnalyticsProvider::make(std::make_shared<CoreBoundServices>(service));
    provider->trackInvitedContact();
    provider->trackAddedFriends(3, 1, true);
    provider->trackSummonsByPhone(2, false);
    // initializeTrackers hands over at once, and that start hand-over is what the block below
    // checks.
    provider->initializeTrackers();

    // trackAddedFriends(3, 1, true) counts 3 e-mail additions and 3 onboarding imports, and
    // trackSummonsByPhone(2, false) adds 2 to phone summons only; the fetched 9 and 4 and the user
    // type 1 join them.
    std::vector<std::int64_t> expected(17, 0);
    expected[AnalyticsCounterUserType] = 1;
    expected[AnalyticsCounterTotalContacts] = 9;
    expected[AnalyticsCounterContactsWithPhoto] = 4;
    expected[AnalyticsCounterContactsInvited] = 1;
    expected[AnalyticsCounterContactsAddedViaEmail] = 3;
    expected[AnalyticsCounterEmailContactsImportedOnboarding] = 3;
    expected[AnalyticsCounterTotalSummonsPhone] = 2;
    // The core writes stats.dat asynchronously, so the file is polled until it equals the expected
    // counters.
    ASSERT_TRUE(spin_until([&] { return statsFile() == expected; }, 20s))
        << "stats.dat: " << (statsFile() ? testing::PrintToString(*statsFile()) : "missing");

    // The last hand-over, with the service stopped from its callback as at termination.
    provider->trackImportingAddressBook();
    provider->trackInvitedContact();
    bool stopped = false;
    // The stop is issued only once the hand-over's callback runs, so the counters are with the
    // service before it stops.
    provider->sendApplicationStatisticsWithCallback(
        [&] { service->stopWithCompletionHandler([&] { stopped = true; }); });
    ASSERT_TRUE(spin_until([&] { return stopped; }, 60s));
    // stats.dat adds each hand-over to what it holds. The user type, contacts and photos therefore
    // count a second time, while the address book and the invitation add 1 each. The first
    // hand-over's tracked counters do not repeat, because the provider reset them.
    expected[AnalyticsCounterUserType] += 1;
    expected[AnalyticsCounterTotalContacts] += 9;
    expected[AnalyticsCounterContactsWithPhoto] += 4;
    expected[AnalyticsCounterConnectedAddressBook] += 1;
    expected[AnalyticsCounterContactsInvited] += 1;
    EXPECT_EQ(statsFile(), expected);
}

}  // namespace
