/*
 * A gtest base fixture for the preferences tests. It creates a local user "Ann" with a fixed key,
 * stored in a temporary defaults file, and installs that user behind a shared UserManager with a
 * stub user service. It also installs a shared VoiceCallManager over stub SIP and conversation
 * services. The stubs answer through runOnMain, so results arrive only once the main thread's
 * event loop runs, and tests wait for them with spin_until. Helpers let a test script alert
 * answers and move an incoming call into and out of a session. Teardown clears the alert
 * responder, drains queued main-thread work, then drops both shared managers.
 */
#pragma once

#include "Foundation/dispatch_queue.h"
#include "Foundation/user_defaults.h"
#include "Core/alert_manager.h"
#include "Core/user_manager.h"
#include "Core/voice_call_manager.h"
#include "Models/contact_model.h"
#include "Models/user_model.h"

#include "app/support/app_wait.h"
#include "support/temp_dir.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tavlo::test {

// The user service as the preferences reach it: only the account export answers with data.
class PreferencesUserService : public IUserCommunicatorService {
public:
    void createUserwithCompletionHandler(CommunicatorServiceHandlerWithError handler) override
    {
        // Answers with no error, but only when the queued main-thread work runs, never inside this
        // call.
        runOnMain([handler] { handler(std::nullopt); });
    }
    void publicKeyForUser(const QString&, CommunicatorServiceHandlerWithPublicKey handler) override
    {
        // The key is copied when the request is made, so changing publicKey afterwards does not
        // alter an answer already queued.
        runOnMain([handler, key = publicKey] { handler(key); });
    }
    void signUpWithIdentity(const QString&, CommunicatorServiceHandlerWithError handler) override
    {
        runOnMain([handler] { handler(std::nullopt); });
    }
    void verifyIdentity(const QString&, const QString&, const QString&, CommunicatorServiceHandlerWithError handler) override
    {
        runOnMain([handler] { handler(std::nullopt); });
    }
    void findPublicKeysWithIdentities(const QStringList&, CommunicatorServiceHandlerWithPublicKeys handler) override
    {
        // Every lookup finds no keys.
        runOnMain([handler] { handler(QStringList()); });
    }
    void encodedRepresentationFromUser(const QString&, CommunicatorServiceHandlerWithEncodedRepresentation handler) override
    {
        // The count rises as soon as the request is made. exportedUser, read through this, is only
        // taken when the queued handler runs, so a test may still set it between the call and
        // spinning the loop.
        ++exports;
        runOnMain([this, handler] { handler(exportedUser); });
    }

    // Bytes handed back for an account export; empty unless a test sets them.
    QByteArray exportedUser;
    int exports = 0;
    // What the core answers for the user's key.
    QString publicKey;
};

// A SIP service whose call commands succeed at once.
class PreferencesCallService : public IVoiceCallSIPService {
public:
    void initializeClientToReceiveVoiceCallsForUser(const QString&) override {}
    // The handler is dropped, so an outgoing call started through this stub never gets an answer.
    void initiateVoiceCallForUser(const QString&, const QString&, SIPClientServiceHandlerWithCallIDAndError) override {}
    void acceptIncomingVoiceCall(std::int64_t, SIPClientServiceHandlerWithError handler) override { done(handler); }
    void rejectIncomingVoiceCall(std::int64_t, SIPClientServiceHandlerWithError handler) override { done(handler); }
    void dropCurrentVoiceCall(std::int64_t, SIPClientServiceHandlerWithError handler) override { done(handler); }
    void setOutputDeviceToDefault() override {}
    void setSoundVolume(double) override {}
    void setInputVolume(double) override {}

private:
    // Tolerates an empty handler; otherwise it reports success with no error on the main thread.
    static void done(const SIPClientServiceHandlerWithError& handler)
    {
        if (handler) runOnMain([handler] { handler(std::nullopt); });
    }
};

// Conversation stub that records no missed or completed call events.
class PreferencesCallConversations : public IVoiceCallConversations {
public:
    void recordVoiceCallEventForMissedSession(const VoiceCallSessionPtr&) override {}
    void recordVoiceCallEventForCompletedSession(const VoiceCallSessionPtr&) override {}
};

// A local user "Ann" with a key, behind the shared user manager; a call manager over fakes;
// alerts answered by the test.
class PreferencesFixture : public ::testing::Test {
protected:
    // Both keys are 64 hex characters: 4 + 3×16 + 12 for Ann, and 32×2 for the caller.
    static QString annKey() { return QStringLiteral("00ff") + QStringLiteral("0123456789abcdef").repeated(3) + QStringLiteral("0123456789ab"); }
    static QString callerKey() { return QStringLiteral("cd").repeated(32); }

    PreferencesFixture()
    {
        user->setNickname(QStringLiteral("Ann"));
        user->setPublicKey(annKey());
        // Matches the userName the call manager is given below.
        user->setStringValue(QStringLiteral("default_user"));
        // Code that reaches the user manager through the shared instance now sees this user and
        // the stub service.
        UserManager::replaceSharedManager(std::make_shared<UserManager>(userService, user));

        VoiceCallManager::Options options;
        options.userName = [] { return QStringLiteral("default_user"); };
        // Incoming keys resolve through ContactModel, so callerKey() becomes the session's
        // contact.
        options.contactForPublicKey = [](const QString& key) { return ContactModel::modelForPublicKey(key); };
        options.defaults = defaults;
        calls = VoiceCallManager::make(std::make_shared<PreferencesCallService>(),
                                       std::make_shared<PreferencesCallConversations>(), options);
        calls->startReceivingVoiceCallsForUser();
        VoiceCallManager::replaceSharedManager(calls);
    }
    ~PreferencesFixture() override
    {
        // The responder captures this, so it is cleared before the fixture's members go.
        AlertManager::setResponder({});
        // Work still queued for the main thread runs before the fakes go.
        spin_for(std::chrono::milliseconds(20));
        // Both shared managers are reset so the next test starts without this test's user or
        // calls.
        VoiceCallManager::replaceSharedManager(nullptr);
        UserManager::replaceSharedManager(nullptr);
    }

    // Answers every alert with the button at the index, and counts them.
    void answerAlertsWith(int button)
    {
        // Each alert is recorded in order, and the given index is returned as the pressed button.
        AlertManager::setResponder([this, button](const AlertManager::Alert& alert) {
            alerts.push_back(alert);
            return button;
        });
    }

    // An incoming call from the caller becomes the session.
    void receiveCall(std::int64_t callID = 1)
    {
        calls->onDidReceiveVoiceCall(callID, callerKey());
        // ASSERT_TRUE here only returns from this helper, so a caller that must stop on failure
        // has to check for a fatal failure itself.
        ASSERT_TRUE(spin_until([&] { return calls->isCurrentlyInSession(); }));
    }
    // The user agent reports the end of the call.
    void endCall(std::int64_t callID = 1)
    {
        calls->onVoiceCallDidEnd(callID);
        ASSERT_TRUE(spin_until([&] { return !calls->isCurrentlyInSession(); }));
    }

    // Declaration order matters: defaults uses dir's path and user uses defaults, and members
    // initialise in this order.
    temp_dir dir;
    std::shared_ptr<UserDefaults> defaults =
        std::make_shared<UserDefaults>(QString::fromStdString(dir.str() + "/defaults.ini"));
    std::shared_ptr<UserModel> user = std::make_shared<UserModel>(defaults);
    std::shared_ptr<PreferencesUserService> userService = std::make_shared<PreferencesUserService>();
    // Set in the constructor, then also installed as the shared call manager.
    std::shared_ptr<VoiceCallManager> calls;
    std::vector<AlertManager::Alert> alerts;
};

}  // namespace tavlo::test
