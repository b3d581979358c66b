/*
 * Checks the quit path: the order of TerminationSequence steps, its stop deadline, a watchdog
 * timer with its own thread, QuitSignals turning SIGTERM and SIGINT into calls on the event loop,
 * and one run over the shared services. Recorder injects steps that log their names and hold the
 * statistics and stop completions, so each test decides when those finish. Its clock is shared
 * with the ManualShellTimer given to the sequence, so the test moves time itself.
 */
#include "Shell/quit_signals.h"
#include "Shell/termination_sequence.h"

#include "Core/core_data_manager.h"
#include "Core/sip_client_service.h"
#include "app/support/app_wait.h"
#include "support/temp_dir.h"
#include "manual_shell_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using tavlo::test::ManualShellTimer;

namespace {

// Records every step by name; the statistics and the stop hold their completions until the
// test releases them.
struct Recorder {
    // Tells the sequence whether the main window exists, which decides if statistics are sent
    // before the stop.
    bool mainWindow = false;
    std::vector<std::string> steps;
    // Held completions; a test calls them to let the sequence go on.
    std::vector<std::function<void()>> statisticsCallbacks;
    std::vector<std::function<void()>> stopCompletions;
    std::shared_ptr<ManualShellTimer::State> clock = std::make_shared<ManualShellTimer::State>();

    std::unique_ptr<TerminationSequence> make()
    {
        TerminationSequence::Steps s;
        s.hasMainWindow = [this] { return mainWindow; };
        s.closeWindows = [this] { steps.push_back("close windows"); };
        s.setDockBadgeLabel = [this](const QString& label) { steps.push_back("badge " + label.toStdString()); };
        s.stopTrackingForegroundAndBackgroundTime = [this] { steps.push_back("stop tracking"); };
        s.sendApplicationStatistics = [this](std::function<void()> callback) {
            steps.push_back("statistics");
            statisticsCallbacks.push_back(std::move(callback));
        };
        s.stop = [this](std::function<void()> completion) {
            steps.push_back("stop");
            stopCompletions.push_back(std::move(completion));
        };
        s.saveToPersistentStore = [this] { steps.push_back("save"); };
        s.reply = [this] { steps.push_back("reply"); };
        s.exitNow = [this] { steps.push_back("exit"); };
        return std::make_unique<TerminationSequence>(std::move(s), std::make_unique<ManualShellTimer>(clock));
    }
};

using Steps = std::vector<std::string>;

TEST(TerminationSequenceTest, WithTheMainWindowTheCountersGoBeforeTheStopAndTheStoreIsSavedMeanwhile)
{
    Recorder r;
    r.mainWindow = true;
    auto termination = r.make();
    termination->applicationShouldTerminate();
    // The store is saved while statistics are pending; the stop waits for the statistics callback.
    EXPECT_EQ(r.steps, (Steps{"close windows", "badge Quitting", "stop tracking", "statistics", "save"}));

    r.statisticsCallbacks.at(0)();
    EXPECT_EQ(r.steps.back(), "stop");
    r.stopCompletions.at(0)();
    // After the stop completes, the store is saved again and only then is the reply sent.
    EXPECT_EQ(Steps(r.steps.end() - 3, r.steps.end()), (Steps{"stop", "save", "reply"}))
        << "what the stop reported is saved before the program ends";
    // Cancelled on completion, so advancing past the deadline adds no exit.
    EXPECT_FALSE(r.clock->armed()) << "the watchdog outlived a completed stop";
    r.clock->advance(TerminationSequence::kStopDeadline);
    EXPECT_EQ(r.steps.back(), "reply");
}

TEST(TerminationSequenceTest, BeforeTheMainWindowTheServicesStopWithoutCounters)
{
    Recorder r;
    auto termination = r.make();
    termination->applicationShouldTerminate();
    // Without a main window the stop follows tracking directly and no statistics are sent.
    EXPECT_EQ(r.steps, (Steps{"close windows", "badge Quitting", "stop tracking", "stop", "save"}));
    EXPECT_TRUE(r.statisticsCallbacks.empty());
}

TEST(TerminationSequenceTest, ASecondQuitOnlyClosesAndLabelsAgain)
{
    Recorder r;
    r.mainWindow = true;
    auto termination = r.make();
    termination->applicationShouldTerminate();
    // The second quit repeats closing and labelling only; statistics and stop each happen once.
    termination->applicationShouldTerminate();
    EXPECT_EQ(r.steps, (Steps{"close windows", "badge Quitting", "stop tracking", "statistics", "save",
                              "close windows", "badge Quitting"}));
    EXPECT_EQ(r.statisticsCallbacks.size(), 1u);
    r.statisticsCallbacks[0]();
    EXPECT_EQ(r.stopCompletions.size(), 1u);
    EXPECT_TRUE(termination->isTerminating());
}

TEST(TerminationSequenceTest, AStopThatNeverCompletesEndsTheProgramAtTheDeadline)
{
    Recorder r;
    auto termination = r.make();
    termination->applicationShouldTerminate();
    // A stop that never completes: at 35 s minus 1 ms the last step is still the save, at 35 s the
    // program exits without a reply.
    r.clock->advance(TerminationSequence::kStopDeadline - 1ms);
    EXPECT_EQ(r.steps.back(), "save");
    r.clock->advance(1ms);
    EXPECT_EQ(r.steps.back(), "exit");
    EXPECT_EQ(TerminationSequence::kStopDeadline, 35s);
}

TEST(TerminationSequenceTest, TheThreadWatchdogFiresWhileTheMainThreadIsBusy)
{
    // The loop below only sleeps and turns no event loop, so the callback can only come from the
    // timer's own thread, within 5 s.
    auto timer = makeThreadShellTimer();
    std::atomic<bool> fired{false};
    timer->arm(20ms, [&] { fired = true; });
    // No event loop turns here: only the timer's own thread can fire.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!fired && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(fired);

    std::atomic<bool> cancelled{false};
    // Cancelled before its 30 ms pass, the callback must still not have run 100 ms later.
    timer->arm(30ms, [&] { cancelled = true; });
    timer->cancel();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(cancelled);
}

TEST(QuitSignalsTest, SigtermAndSigintBecomeOneCallOnTheEventLoop)
{
    std::vector<int> signals;
    {
        // raise runs the handler at once on this thread; the callback must come later from the
        // event loop, in signal order.
        QuitSignals quit([&](int signal) { signals.push_back(signal); });
        ASSERT_TRUE(quit.isInstalled());
        ::raise(SIGTERM);
        EXPECT_TRUE(signals.empty()) << "the handler did more than write to the pipe";
        ASSERT_TRUE(tavlo::test::spin_until([&] { return signals.size() == 1; }));
        ::raise(SIGINT);
        ASSERT_TRUE(tavlo::test::spin_until([&] { return signals.size() == 2; }));
        EXPECT_EQ(signals, (std::vector<int>{SIGTERM, SIGINT}));
    }
    // Read after QuitSignals is destroyed, which must put the default handler back.
    struct sigaction current{};
    ::sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << "the earlier handler was not put back";
}

}  // namespace

namespace {

TEST(TerminationSequenceTest, TheSharedServicesStopAndTheProgramMayEnd)
{
    tavlo::test::temp_dir dir;
    auto store = std::make_shared<CoreDataManager>(QString::fromStdString(dir.str()) + "/" + kStoreFileName);
    // An empty transaction must return no value before the store is shared.
    ASSERT_FALSE(store->performAndWait([](StoreTransaction&) {}).has_value());
    // withSharedServices uses these shared instances; both are cleared at the end so later tests
    // start without them.
    CoreDataManager::replaceSharedManager(store);
    SIPClientService::replaceSharedService(std::make_shared<SIPClientService>());

    bool replied = false;
    bool exited = false;
    TerminationSequence::Steps steps = TerminationSequence::Steps::withSharedServices();
    // Reply and exit are replaced so the test process does not end.
    steps.reply = [&] { replied = true; };
    steps.exitNow = [&] { exited = true; };
    {
        TerminationSequence termination(steps);
        termination.applicationShouldTerminate();
        EXPECT_TRUE(tavlo::test::spin_until([&] { return replied; }));
    }
    // The stop replied before the sequence was destroyed, so the exit never ran.
    EXPECT_FALSE(exited);
    SIPClientService::replaceSharedService(nullptr);
    CoreDataManager::replaceSharedManager(nullptr);
}

}  // namespace
