/*
 * Shared test doubles and a fixture for conversation-pane tests that involve voice calls.
 * RecordingCallService answers for the SIP layer: it records outgoing placements and keeps their
 * handlers for the test to answer, while accept, reject and drop succeed later on the main queue.
 * RecordedParts hands the pane factories that return stub panes and record what the pane asks of
 * them. CallFixture builds a real VoiceCallManager over these doubles, with a defaults file in a
 * temporary folder. SetUp installs the manager and an image cache coordinator as the shared
 * instances, TearDown removes both, and helpers ring, wait for the manager's session updates and
 * post selections.
 */
#pragma once

#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Foundation/user_defaults.h"
#include "Core/Google/contact_image_cache_coordinator.h"
#include "Core/voice_call_manager.h"
#include "Models/contact_model.h"
#include "Models/presence_model.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/ViewControllers/Panes/Conversation/conversation_pane_parts.h"
#include "app/support/app_wait.h"
#include "app/support/conversation_fakes.h"
#include "app/support/model_keys.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tavlo::test {

// The SIP side of the call manager: records what it is asked and answers on the main queue.
class RecordingCallService : public IVoiceCallSIPService {
public:
    void initializeClientToReceiveVoiceCallsForUser(const QString&) override {}
    // Placements are not answered here. Each handler is kept in placements, in step with placed,
    // so a test can answer it later with a call ID of its choosing.
    void initiateVoiceCallForUser(const QString&, const QString& publicKey,
                                  SIPClientServiceHandlerWithCallIDAndError handler) override
    {
        // The lock covers both vectors, and placedCount reads under the same lock.
        std::lock_guard lock(mutex);
        placed.push_back(publicKey);
        placements.push_back(std::move(handler));
    }
    // Accept, reject and drop all succeed, but their handler runs later on the main queue, not
    // inside the call.
    void acceptIncomingVoiceCall(std::int64_t, SIPClientServiceHandlerWithError handler) override { answer(handler); }
    void rejectIncomingVoiceCall(std::int64_t, SIPClientServiceHandlerWithError handler) override { answer(handler); }
    void dropCurrentVoiceCall(std::int64_t, SIPClientServiceHandlerWithError handler) override { answer(handler); }
    void setOutputDeviceToDefault() override {}
    void setSoundVolume(double) override {}
    void setInputVolume(double) override {}

    std::size_t placedCount()
    {
        std::lock_guard lock(mutex);
        return placed.size();
    }

    std::mutex mutex;
    std::vector<QString> placed;
    std::vector<SIPClientServiceHandlerWithCallIDAndError> placements;

private:
    static void answer(const SIPClientServiceHandlerWithError& handler)
    {
        // The handler is copied into the block, so it outlives the caller's reference.
        runOnMain([handler] { handler(std::nullopt); });
    }
};

// Both records are dropped, so no conversation history is written.
class NullCallConversations : public IVoiceCallConversations {
public:
    void recordVoiceCallEventForMissedSession(const VoiceCallSessionPtr&) override {}
    void recordVoiceCallEventForCompletedSession(const VoiceCallSessionPtr&) override {}
};

// A stand-in content pane with the name of the outlet it stands for.
class StubPane : public ViewController {
public:
    explicit StubPane(const QString& name) : name_(name) {}

protected:
    // The view is only made when the controller loads it. Its object name tells a test which stub
    // is on screen.
    void loadView() override
    {
        auto* view = new View();
        view->setObjectName(name_);
        setView(view);
    }

private:
    QString name_;
};

// What the pane did with its parts.
struct RecordedParts {
    // What the transcript reports as its contact; tests set it to the conversation they open.
    ContactModelPtr transcriptContact;
    // Every contact handed to the call screen, in call order.
    std::vector<ContactModelPtr> callScreenContacts;
    int receivedCalls = 0;
    std::vector<VoiceCallSessionPtr> ratedSessions;
    // The same transcript and call-screen stubs come back from every make call, so a test can
    // compare the split view's content slot with their views.
    std::shared_ptr<ViewController> transcript = std::make_shared<StubPane>(QStringLiteral("transcriptStub"));
    std::shared_ptr<ViewController> callScreen = std::make_shared<StubPane>(QStringLiteral("callScreenStub"));

    ConversationPaneParts::Factories factories()
    {
        ConversationPaneParts::Factories parts;
        parts.makeTranscript = [this] {
            return ConversationPaneParts::Transcript{transcript, [this] { return transcriptContact; }};
        };
        parts.makeCallScreen = [this] {
            return ConversationPaneParts::CallScreen{
                callScreen, [this](const ContactModelPtr& c) { callScreenContacts.push_back(c); },
                [this] { ++receivedCalls; }};
        };
        // Records the session to be rated, then returns a new stub on every call.
        parts.makeRateCall = [this](const VoiceCallSessionPtr& session) -> std::shared_ptr<ViewController> {
            ratedSessions.push_back(session);
            return std::make_shared<StubPane>(QStringLiteral("rateCallStub"));
        };
        return parts;
    }
};

// A call manager of its own (shared for the test), a defaults file in a temporary folder
// and contacts the manager knows by key.
class CallFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The defaults file lives in the fresh temporary folder, so each test starts with no
        // stored values.
        defaults = std::make_shared<UserDefaults>(QString::fromStdString(dir.str() + "/defaults.ini"));
        VoiceCallManager::Options options;
        options.userName = [] { return QStringLiteral("default_user"); };
        // The manager resolves callers through this map; an unknown key yields a null contact. The
        // map is read under contactsMutex, the same lock contact() takes when adding.
        options.contactForPublicKey = [this](const QString& key) {
            std::lock_guard lock(contactsMutex);
            const auto found = contacts.find(key);
            return found == contacts.end() ? ContactModelPtr() : found->second;
        };
        options.defaults = defaults;
        manager = VoiceCallManager::make(service, std::make_shared<NullCallConversations>(), options);
        // The manager starts receiving before it is installed as the shared manager.
        manager->startReceivingVoiceCallsForUser();
        VoiceCallManager::replaceSharedManager(manager);
        ContactImageCacheCoordinator::replaceSharedCoordinator(
            std::make_shared<ContactImageCacheCoordinator>(QString::fromStdString(dir.str())));
    }

    void TearDown() override
    {
        // Operations still queued finish before the manager goes.
        spin_for(std::chrono::milliseconds(20));
        // Both shared instances are cleared, so the next test installs its own.
        VoiceCallManager::replaceSharedManager(nullptr);
        ContactImageCacheCoordinator::replaceSharedCoordinator(nullptr);
    }

    // Registers the contact under a fresh key so the manager can resolve it. Passing withIdentity
    // false leaves it without an identity, and online gives it an open presence.
    ContactModelPtr contact(const QString& nickname, bool online = false, bool withIdentity = true)
    {
        const QString key = fresh_public_key();
        ContactModelPtr c = ContactModel::modelForPublicKey(key);
        c->setNickname(nickname);
        if (withIdentity) c->setIdentity(fresh_identity());
        if (online) setOnline(c, true);
        std::lock_guard lock(contactsMutex);
        contacts[key] = c;
        return c;
    }

    static void setOnline(const ContactModelPtr& c, bool online)
    {
        auto presence = std::make_shared<PresenceModel>();
        // Presence is set through a status string: open for online, closed otherwise.
        presence->setStatusWithString(online ? QStringLiteral("open") : QStringLiteral("closed"));
        c->setPresence(presence);
    }

    // An incoming call from the contact, once the manager reported it.
    void ring(const ContactModelPtr& from, std::int64_t callID)
    {
        // Returns only once the Incoming status has been seen, so the pane knows of the call when
        // ring returns.
        awaitManagerUpdate(VoiceCallSession::VoiceCallStatusIncoming, [&] {
            manager->onDidReceiveVoiceCall(callID, *from->publicKey());
        });
    }

    // Runs the action, then waits for the manager's session update carrying `status` (the
    // panes hear of calls through it, on the main queue) and for a block queued behind what
    // that update set off. An update the manager posted for an earlier step can still arrive
    // after the action, so the first update seen is not necessarily the one the action led to.
    template <typename Action>
    void awaitManagerUpdate(std::int64_t status, Action&& action)
    {
        const QString updated = QString::fromLatin1(kVoiceCallManagerSessionDidUpdate);
        // The recorder starts before the action, so an update posted during the action is not
        // missed.
        NotificationRecorder updates({updated});
        action();
        ASSERT_TRUE(spin_until([&] {
            // Updates that carry no session, or a session with another status, are passed over.
            for (const auto& notification : updates.posted()) {
                const auto session = notification.userInfo.value(QString::fromLatin1(VoiceCallManagerNotificationSessionKey))
                                         .value<VoiceCallSessionPtr>();
                if (session && session->status() == status) return true;
            }
            return false;
        }));
        // The block goes onto the main queue behind whatever the update queued, so once it has
        // run, those blocks have run too. The flag is shared-owned because the block may run after
        // this frame is gone if the wait fails.
        auto drained = std::make_shared<std::atomic<bool>>(false);
        runOnMain([drained] { *drained = true; });
        ASSERT_TRUE(spin_until([&] { return drained->load(); }));
    }

    // A session update as the manager posts it.
    void postSession(const VoiceCallSessionPtr& session)
    {
        // Without a session the update arrives with an empty user info, which lets a test check
        // that the pane ignores it. The manager is the sender, as for a real update.
        UserInfo info;
        if (session) info.insert(QString::fromLatin1(VoiceCallManagerNotificationSessionKey), QVariant::fromValue(session));
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kVoiceCallManagerSessionDidUpdate),
                                                 QVariant::fromValue(manager), info);
    }

    static void selectContact(const ContactModelPtr& c)
    {
        UserInfo info;
        if (c) info.insert(QString::fromLatin1(ContactListNotificationSelectedContactKey), QVariant::fromValue(c));
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidSelectContactFromList), {}, info);
    }

    // Declared first, so it is destroyed last, after every member that uses the defaults file
    // inside it.
    temp_dir dir;
    std::shared_ptr<UserDefaults> defaults;
    // Created with the fixture, before SetUp hands it to the manager.
    std::shared_ptr<RecordingCallService> service = std::make_shared<RecordingCallService>();
    std::shared_ptr<VoiceCallManager> manager;
    std::mutex contactsMutex;
    std::map<QString, ContactModelPtr> contacts;
};

}  // namespace tavlo::test
