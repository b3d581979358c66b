/*
 * A gtest fixture that builds the real VoiceCallManager over a scripted SIP service and installs
 * it as the shared manager, so the call screens under test drive that instance.
 * ScriptedCallService keeps each placement handler until the test calls completePlacement, and it
 * posts success for accept, reject and drop to the main queue while logging call IDs and volumes
 * under one mutex. The fixture owns a settable clock, a contact map keyed by public key and a
 * count of session-update notifications. receiveCall, placeCall and event each note that count
 * before acting, then wait up to 5s for it to grow by one. SetUp must run before any helper, and
 * TearDown removes the observer before it clears the shared manager.
 */
#pragma once

// The real call manager over a scripted SIP service, shared with the call screens through
// the manager's shared seam; contacts, time and the call events are the test's.

#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Foundation/user_defaults.h"
#include "Core/voice_call_manager.h"
#include "Foundation/language_manager.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_support.h"
#include "app/Shell/qstring_printer.h"
#include "app/support/app_wait.h"
#include "app/support/model_keys.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace tavlo::test {

using namespace std::chrono_literals;

// The SIP client service as the manager sees it: placements wait for the test, the other
// requests succeed on the main queue; volumes are recorded.
class ScriptedCallService : public IVoiceCallSIPService {
public:
    void initializeClientToReceiveVoiceCallsForUser(const QString&) override {}
    // Handlers are stored in call order, so the index given to completePlacement is the position
    // of the matching initiate call.
    void initiateVoiceCallForUser(const QString&, const QString&, SIPClientServiceHandlerWithCallIDAndError handler) override
    {
        std::lock_guard lock(mutex);
        placements.push_back(std::move(handler));
    }
    void acceptIncomingVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler) override
    {
        answer(accepted, callID, std::move(handler));
    }
    void rejectIncomingVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler) override
    {
        answer(rejected, callID, std::move(handler));
    }
    void dropCurrentVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler) override
    {
        answer(dropped, callID, std::move(handler));
    }
    void setOutputDeviceToDefault() override {}
    void setSoundVolume(double level) override
    {
        std::lock_guard lock(mutex);
        soundVolumes.push_back(level);
    }
    void setInputVolume(double level) override
    {
        std::lock_guard lock(mutex);
        inputVolumes.push_back(level);
    }

    // The handler is copied under the lock and then run on the main queue with no error; the
    // stored entry is not removed.
    void completePlacement(std::size_t n, std::int64_t callID)
    {
        SIPClientServiceHandlerWithCallIDAndError handler;
        {
            std::lock_guard lock(mutex);
            handler = placements.at(n);
        }
        runOnMain([handler, callID] { handler(callID, std::nullopt); });
    }
    // Returns a copy taken under the mutex, so the test thread never reads a vector while
    // main-queue work appends to it.
    template <typename T>
    T read(const T& field)
    {
        std::lock_guard lock(mutex);
        return field;
    }

    std::mutex mutex;
    std::vector<SIPClientServiceHandlerWithCallIDAndError> placements;
    std::vector<std::int64_t> accepted, rejected, dropped;
    std::vector<double> soundVolumes, inputVolumes;

private:
    // The lock is released before the handler is posted, so a handler that calls back into this
    // service does not contend for the same non-recursive mutex.
    void answer(std::vector<std::int64_t>& into, std::int64_t callID, SIPClientServiceHandlerWithError handler)
    {
        {
            std::lock_guard lock(mutex);
            into.push_back(callID);
        }
        runOnMain([handler] { handler(std::nullopt); });
    }
};

// Session records for missed and completed calls are dropped.
class NoConversations : public IVoiceCallConversations {
public:
    void recordVoiceCallEventForMissedSession(const VoiceCallSessionPtr&) override {}
    void recordVoiceCallEventForCompletedSession(const VoiceCallSessionPtr&) override {}
};

class CallScreensFixture : public testing::Test {
public:
    void SetUp() override
    {
        // Keys show as themselves, so texts are checked by key.
        LanguageManager::setStringTable(LanguageManager::StringTable{});
        // Settings live in the per-test temporary directory, so one test's saved values do not
        // reach another.
        defaults = std::make_shared<UserDefaults>(QString::fromStdString(dir.str()) + QStringLiteral("/defaults.ini"));
        VoiceCallManager::Options options;
        options.connectionTimeout = 10s;
        options.ringingTimeout = 45s;
        // The manager sees time move only when the test calls advance, so the 10s and 45s timeouts
        // are reached only on the test's command.
        options.clock = [this] { return now(); };
        options.userName = [] { return QStringLiteral("default_user"); };
        // The lock is needed because contact() writes this map. An unknown key yields a null
        // ContactModelPtr.
        options.contactForPublicKey = [this](const QString& key) {
            std::lock_guard lock(contactsMutex);
            auto found = contacts.find(key);
            return found == contacts.end() ? ContactModelPtr() : found->second;
        };
        options.defaults = defaults;
        manager = VoiceCallManager::make(sip, std::make_shared<NoConversations>(), options);
        VoiceCallManager::replaceSharedManager(manager);
        updates = NotificationObserverToken();
        // Delivery on the posting thread bumps updateCount on whatever thread posts the update.
        updates = NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(kVoiceCallManagerSessionDidUpdate), QVariant(), NotificationDelivery::PostingThread,
            [this](const Notification&) { ++updateCount; });
        manager->startReceivingVoiceCallsForUser();
    }

    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(updates);
        // Gives work already posted to the main queue 20ms to run before the shared manager is
        // released.
        spin_for(20ms);
        VoiceCallManager::replaceSharedManager(nullptr);
        LanguageManager::setStringTable(std::nullopt);
    }

    QDateTime now()
    {
        std::lock_guard lock(clockMutex);
        return clockNow;
    }
    void advance(std::chrono::seconds by)
    {
        std::lock_guard lock(clockMutex);
        // For example, advance(10s) from the start value moves the clock from 1,800,000,000 to
        // 1,800,000,010 seconds.
        clockNow = clockNow.addSecs(by.count());
    }
    // The call screens' clock on the test's time, ticking every few milliseconds.
    CallClock testClock(std::chrono::milliseconds tick = 5ms)
    {
        CallClock clock;
        clock.now = [this] { return now(); };
        clock.tick = tick;
        // A zero duration lets the screens reach their final state without waiting out an
        // animation.
        clock.animationDuration = 0ms;
        return clock;
    }

    ContactModelPtr contact(const QString& nickname = QStringLiteral("Ada"))
    {
        // Each contact gets a fresh key, so two contacts with the same nickname stay distinct in
        // the map.
        const QString key = fresh_public_key();
        ContactModelPtr made = ContactModel::modelForPublicKey(std::optional<QString>(key));
        made->setNickname(nickname);
        std::lock_guard lock(contactsMutex);
        contacts[key] = made;
        return made;
    }

    // Returns false if the count is not reached within 5s.
    bool waitForUpdates(int count) { return spin_until([&] { return updateCount >= count; }, 5s); }

    // An incoming call that became the session.
    ContactModelPtr receiveCall(std::int64_t callID, ContactModelPtr caller = nullptr)
    {
        if (!caller) caller = contact();
        // The count is taken before the call, so an update posted during it still satisfies the
        // wait.
        const int before = updateCount;
        manager->onDidReceiveVoiceCall(callID, *caller->publicKey());
        EXPECT_TRUE(waitForUpdates(before + 1));
        return caller;
    }
    // An outgoing call whose identifier came back.
    ContactModelPtr placeCall(std::int64_t callID, ContactModelPtr callee = nullptr)
    {
        if (!callee) callee = contact();
        const int before = updateCount;
        // The number of earlier placements is this call's index; the second outgoing call in a
        // test gets index 1.
        const std::size_t placement = sip->read(sip->placements).size();
        manager->startVoiceCallWithContact(callee);
        sip->completePlacement(placement, callID);
        EXPECT_TRUE(waitForUpdates(before + 1));
        return callee;
    }
    // Runs a call event and waits for its update.
    template <typename Event>
    void event(Event&& run)
    {
        const int before = updateCount;
        run();
        EXPECT_TRUE(waitForUpdates(before + 1));
    }

    temp_dir dir;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<ScriptedCallService> sip = std::make_shared<ScriptedCallService>();
    std::shared_ptr<VoiceCallManager> manager;
    NotificationObserverToken updates;
    int updateCount = 0;
    std::mutex contactsMutex;
    std::map<QString, ContactModelPtr> contacts;
    std::mutex clockMutex;
    // A fixed UTC start keeps timestamps the same on every run.
    QDateTime clockNow = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
};

}  // namespace tavlo::test
