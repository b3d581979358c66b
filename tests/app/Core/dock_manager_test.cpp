/*
 * Tests DockManager's badge counting and its two outlets: a fake tray and a launcher entry sent
 * over a private D-Bus session bus. The table test walks through the count step by step and checks
 * that it saturates at zero and at the int64 maximum. It also checks that each change updates the
 * window title hook and the tray. The launcher tests need dbus-daemon. They wait with spin_until
 * for the recorder to receive the asynchronous signals, then check the count, its visibility and
 * the brief urgent flag raised by a bounce.
 */
#include "notices_fixture.h"

#include "Core/dock_manager.h"
#include "Core/launcher_entry.h"
#include "support/notifications/launcher_entry_recorder.h"

#include <limits>

using namespace std::chrono_literals;

namespace tavlo::test {
namespace {

TEST(DockManagerTest, TheBadgeNeverGoesBelowZeroAndShowsNoLabelAtZero)
{
    // One row: the call to make, its argument n, and the count and label expected afterwards.
    struct Step {
        const char* what;
        bool increase;
        std::int64_t n;
        std::int64_t count;
        QString label;
    };
    // The rows trace 3, then 0 (3 - 5 clamps, it does not become -2), then 2, 1, 0, 0, 0. A
    // negative n always acts by its size in the named direction.
    const std::vector<Step> steps{
        {"add 3", true, 3, 3, "3"},
        {"take 5 from 3", false, 5, 0, ""},
        {"a negative increase still adds", true, -2, 2, "2"},
        {"a negative decrease still subtracts", false, -1, 1, "1"},
        {"take 1", false, 1, 0, ""},
        {"take from 0", false, 1, 0, ""},
        {"add 0", true, 0, 0, ""},
    };
    auto tray = std::make_shared<fake_tray>();
    // The first outlet is null, so only the tray and the title hook receive updates.
    const auto dock = DockManager::make({nullptr, tray});
    std::vector<QString> titles;
    dock->setWindowTitleHook([&](const QString& label) { titles.push_back(label); });
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.increase)
            dock->increaseBadgeBy(step.n);
        else
            dock->decreaseBadgeBy(step.n);
        EXPECT_EQ(dock->badgeCount(), step.count);
        EXPECT_EQ(dock->shouldShowBadge(), step.count > 0);
        EXPECT_EQ(dock->badgeLabel(), step.label);
        // Every step fires the hook and the tray, even one that leaves the count at zero.
        ASSERT_FALSE(titles.empty());
        EXPECT_EQ(titles.back(), step.label);
        ASSERT_FALSE(tray->badges.empty());
        EXPECT_EQ(tray->badges.back(), step.count);
    }
    // Exactly one title update per step, so no change is sent twice.
    EXPECT_EQ(titles.size(), steps.size());

    // The extremes neither overflow nor go negative.
    dock->increaseBadgeBy(std::numeric_limits<std::int64_t>::min());
    // After adding min then max, the count sits at the int64 maximum without wrapping. Decreasing
    // by min then clamps it to 0.
    dock->increaseBadgeBy(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(dock->badgeCount(), std::numeric_limits<std::int64_t>::max());
    dock->decreaseBadgeBy(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(dock->badgeCount(), 0);
}

TEST(DockManagerTest, AnAbsentStatusAreaGetsNoBadge)
{
    auto tray = std::make_shared<fake_tray>();
    tray->available = false;
    const auto dock = DockManager::make({nullptr, tray});
    dock->increaseBadgeBy(4);
    // An unavailable tray receives nothing, but the count is still tracked.
    EXPECT_TRUE(tray->badges.empty());
    EXPECT_EQ(dock->badgeCount(), 4);
}

class LauncherEntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips the test, rather than failing it, when the daemon is absent. The bus and recorder
        // are then never created.
        if (!on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
        bus = std::make_unique<private_session_bus>();
        ASSERT_TRUE(bus->failure().isEmpty()) << bus->failure().toStdString();
        // The recorder has its own connection named "dock", apart from the app's connection, so it
        // sees the signals the way another client would.
        recorder = std::make_unique<launcher_entry_recorder>(bus->connect("dock"));
        ASSERT_TRUE(recorder->listening());
    }

    std::shared_ptr<DockManager> makeDock(std::chrono::milliseconds attention)
    {
        DockManager::Outlets outlets;
        outlets.launcherEntry = std::make_shared<LauncherEntrySignal>(bus->connect("app"));
        outlets.attentionDuration = attention;
        return DockManager::make(outlets);
    }

    std::unique_ptr<private_session_bus> bus;
    std::unique_ptr<launcher_entry_recorder> recorder;
};

TEST_F(LauncherEntryTest, TheLauncherEntryFollowsTheBadge)
{
    const auto dock = makeDock(20ms);
    dock->increaseBadgeBy(3);
    dock->decreaseBadgeBy(1);
    dock->decreaseBadgeBy(9);
    // Delivery over D-Bus is asynchronous, so the test polls until all three updates have arrived.
    ASSERT_TRUE(spin_until([&] { return recorder->updates().size() == 3; }));
    const auto updates = recorder->updates();
    // 3, then 3 - 1 = 2, then 2 - 9 clamped to 0 with the count hidden.
    const std::vector<std::pair<qint64, bool>> expected{{3, true}, {2, true}, {0, false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(updates[i].application_uri, "application://tavlo.desktop");
        EXPECT_EQ(updates[i].path, LauncherEntryObjectPath);
        EXPECT_EQ(updates[i].count, expected[i].first);
        EXPECT_EQ(updates[i].count_visible, expected[i].second);
        EXPECT_EQ(updates[i].urgent, false);
    }
}

TEST_F(LauncherEntryTest, ABounceIsUrgentForAMomentOnly)
{
    // A short 30ms attention duration keeps the test fast.
    const auto dock = makeDock(30ms);
    int alerts = 0;
    dock->setAttentionHook([&] { ++alerts; });
    dock->increaseBadgeBy(1);
    dock->bounceDockIcon();
    EXPECT_EQ(alerts, 1);
    // The attention state is set as soon as bounceDockIcon is called, before any signal arrives.
    EXPECT_TRUE(dock->isRequestingAttention());
    ASSERT_TRUE(spin_until([&] { return recorder->updates().size() == 3; }));
    const auto updates = recorder->updates();
    // Update 0 is the badge change; update 1 is the bounce raising urgency with the count
    // unchanged.
    EXPECT_EQ(updates[1].urgent, true);
    EXPECT_EQ(updates[1].count, 1);
    EXPECT_EQ(updates[2].urgent, false) << "a single bounce, not one until the application is activated";
    EXPECT_EQ(updates[2].count, 1);
    // Once the third update has arrived, the attention period is over and the flag is clear.
    EXPECT_FALSE(dock->isRequestingAttention());
}

TEST_F(LauncherEntryTest, ABounceKeepsItsRealLength)
{
    const DockManager::Outlets defaults;
    EXPECT_EQ(defaults.attentionDuration, 1500ms);
    const auto dock = makeDock(defaults.attentionDuration);
    const auto start = std::chrono::steady_clock::now();
    dock->bounceDockIcon();
    // Allows up to 10s so a slow machine does not fail the test. The check below requires that the
    // full 1500ms really passed.
    ASSERT_TRUE(spin_until([&] { return !dock->isRequestingAttention(); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
}  // namespace tavlo::test
