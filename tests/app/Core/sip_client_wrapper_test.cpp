/*
 * Tests SIPClientWrapper against a real core host process and against sip_core_peer, a scripted
 * peer that records the requests it receives. posted_notifications subscribes to the default
 * notification center and keeps what arrives under a mutex, so the test thread can poll for a
 * notification name while delivery happens elsewhere. Each test builds a wrapper with a free UDP
 * pair for RTP and checks hasAgent before going further. It then drives operations and checks
 * their return codes, the notifications they post, or the requests the peer saw.
 */
#include "Core/sip_client_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "support/core_host_runner.h"
#include "support/sip_core_peer.h"
#include "support/udp_port_pair.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::free_udp_pair;
using tavlo::test::sip_core_peer;
using tavlo::test::wait_until;

// observer is declared last, so it is constructed after the mutex and vector its callback uses,
// and destroyed before them.
struct posted_notifications {
    posted_notifications()
        : observer(NotificationCenter::defaultCenter(),
                   NotificationCenter::defaultCenter().addObserver(
                       QString(), QVariant(), NotificationDelivery::PostingThread, [this](const Notification& n) {
                           std::lock_guard lock(mutex);
                           seen.push_back(n);
                       }))
    {
    }
    // Returns a copy made under the lock, so callers can keep inspecting it while new
    // notifications arrive; wait_until predicates call this repeatedly.
    std::vector<Notification> named(const char* name)
    {
        std::lock_guard lock(mutex);
        std::vector<Notification> out;
        for (const auto& n : seen)
            if (n.name == name) out.push_back(n);
        return out;
    }
    std::mutex mutex;
    std::vector<Notification> seen;
    ScopedNotificationObserver observer;
};

TEST(sip_client_wrapper, against_a_real_core)
{
    tavlo::test::core_host_runner core(TAVLO_CORE_HOST);
    // A zero SIP port means the core host never came up, and nothing after this could work.
    ASSERT_NE(core.sip_port(), 0);
    posted_notifications posted;
    auto wrapper = SIPClientWrapper::sipClientWithPort(0, core.sip_port(), free_udp_pair());
    ASSERT_TRUE(wrapper->hasAgent());
    // The core is told the wrapper's SIP port before any user operation is attempted.
    ASSERT_EQ(core.name_agent(wrapper->sipPort()), 0);
    EXPECT_EQ(wrapper->initializeClientToReceiveVoiceCallsForUser("default_user"), 0);
    ASSERT_EQ(wrapper->registerUser("default_user"), 0);
    // Registration is confirmed asynchronously, so the test waits up to 20 s for kDidRegisterUser
    // before reading its response code of 200.
    ASSERT_TRUE(wait_until([&] { return !posted.named(kDidRegisterUser).empty(); }, 20s));
    EXPECT_EQ(posted.named(kDidRegisterUser)[0].userInfo.value(SIPClientServiceNotificationResponseCodeKey).value<qint64>(), 200);

    const QString contact(64, 'e');
    ASSERT_EQ(wrapper->subscribeToContactWithPublicKey(contact, "default_user"), 0);
    // The first presence notification is expected to list exactly one entry, for the subscribed
    // 64-character key, with status "closed".
    ASSERT_TRUE(wait_until([&] { return !posted.named(kDidReceiveNotification).empty(); }));
    const auto list = posted.named(kDidReceiveNotification)[0].userInfo.value(SIPClientServiceNotificationPresenceListKey).toList();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toMap().value("contactPublicKey").toString(), contact);
    EXPECT_EQ(list[0].toMap().value("status").toString(), "closed");
    EXPECT_EQ(posted.named(kDidSubscribeToContact).size(), 1u);

    // Message IDs 1 and 2 tell the confirmations apart: 202 is expected for the subscribed contact
    // and 404 for the 'f' key.
    ASSERT_EQ(wrapper->sendMessage("kept", contact, 1, "default_user", 0, 0), 0);
    ASSERT_EQ(wrapper->sendMessage("lost", QString(64, 'f'), 2, "default_user", 0, 0), 0);
    ASSERT_TRUE(wait_until([&] { return posted.named(kDidSendMessageConfirmed).size() >= 2; }, 20s));
    // After two confirmations the test waits 300 ms more, so any duplicate confirmation still
    // lands and shows up as a second entry in its ID's vector.
    std::this_thread::sleep_for(300ms);
    // Grouping the codes by message ID makes the check independent of the order in which the
    // confirmations arrive.
    std::map<quint64, std::vector<qint64>> codes;
    for (const auto& n : posted.named(kDidSendMessageConfirmed))
        codes[n.userInfo.value(SIPClientServiceNotificationMessageIDKey).value<quint64>()].push_back(
            n.userInfo.value(SIPClientServiceNotificationResponseCodeKey).value<qint64>());
    EXPECT_EQ(codes[1], std::vector<qint64>{202});
    EXPECT_EQ(codes[2], std::vector<qint64>{404});
    wrapper->stop();
}

TEST(sip_client_wrapper, a_whisper_timeout_makes_a_whisper)
{
    sip_core_peer core;
    auto wrapper = SIPClientWrapper::sipClientWithPort(0, core.port(), free_udp_pair());
    ASSERT_TRUE(wrapper->hasAgent());
    // A nonzero fifth argument (25) is expected to send a WHISPER carrying X-Timeout: 25, and zero
    // a plain MESSAGE with no such header.
    ASSERT_EQ(wrapper->sendMessage("a", QString(64, 'a'), 1, "default_user", 25, 0), 0);
    ASSERT_EQ(wrapper->sendMessage("b", QString(64, 'a'), 2, "default_user", 0, 0), 0);
    // Only the MESSAGE is awaited, because it is sent after the WHISPER; the single WHISPER is
    // expected to be recorded already.
    ASSERT_TRUE(core.wait_for([](const std::string& d) { return d.rfind("MESSAGE", 0) == 0; }));
    const auto whispers = core.requests("WHISPER");
    ASSERT_EQ(whispers.size(), 1u);
    EXPECT_EQ(sip_core_peer::header_of(whispers[0].text, "X-Timeout"), "25");
    EXPECT_EQ(sip_core_peer::header_of(core.requests("MESSAGE")[0].text, "X-Timeout"), "");
}

TEST(sip_client_wrapper, without_an_agent_every_operation_fails_and_nothing_is_sent)
{
    sip_core_peer core;
    // The RTP port is bound here before construction, and with it taken the wrapper is expected to
    // come up without an agent.
    const std::uint16_t rtp = free_udp_pair();
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(rtp);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    SIPClientWrapper wrapper(0, core.port(), rtp);
    EXPECT_FALSE(wrapper.hasAgent());
    const auto no = SIPClientWrapper::SIPClientWrapperNoAgent;
    // The no-agent code must differ from 0, so that callers can tell it apart from success.
    EXPECT_NE(no, 0);
    EXPECT_EQ(wrapper.initializeClientToReceiveVoiceCallsForUser("default_user"), no);
    EXPECT_EQ(wrapper.registerUser("default_user"), no);
    EXPECT_EQ(wrapper.deregisterUser("default_user"), no);
    EXPECT_EQ(wrapper.subscribeToContactWithPublicKey(QString(64, 'a'), "default_user"), no);
    EXPECT_EQ(wrapper.unsubscribeFromContactWithPublicKey(QString(64, 'a'), "default_user"), no);
    EXPECT_EQ(wrapper.sendMessage("x", QString(64, 'a'), 1, "default_user", 0, 0), no);
    // callID is preset to 5 to show that it is overwritten. -1 is expected because 0 is a real
    // call ID; the next test's first call gets 0.
    std::int32_t callID = 5;
    EXPECT_EQ(wrapper.initiateVoiceCallForUser("default_user", QString(64, 'a'), callID), no);
    EXPECT_EQ(callID, -1) << "0 would name a call";
    EXPECT_EQ(wrapper.acceptIncomingVoiceCall(0), no);
    EXPECT_EQ(wrapper.rejectIncomingVoiceCall(0), no);
    EXPECT_EQ(wrapper.dropCurrentVoiceCall(0), no);
    // Preset to 7 to show that the failing getters leave their out-parameter untouched.
    std::int32_t volume = 7;
    EXPECT_EQ(wrapper.getSoundVolume(volume), no);
    EXPECT_EQ(wrapper.getInputVolume(volume), no);
    EXPECT_EQ(volume, 7);
    EXPECT_EQ(wrapper.setSoundVolume(1.0f), no);
    EXPECT_EQ(wrapper.setInputVolume(1.0f), no);
    EXPECT_EQ(wrapper.setOutputDeviceToDefault(), no);
    // Calling stop twice without an agent must be harmless.
    wrapper.stop();
    wrapper.stop();
    // Any datagram within 200 ms would mean something was sent despite the missing agent.
    EXPECT_FALSE(core.wait_for([](const std::string&) { return true; }, 200ms));
    ::close(fd);
}

TEST(sip_client_wrapper, calls_are_placed_with_their_id_and_a_fifth_fails_with_minus_1)
{
    sip_core_peer core;
    auto wrapper = SIPClientWrapper::sipClientWithPort(0, core.port(), free_udp_pair());
    ASSERT_TRUE(wrapper->hasAgent());
    ASSERT_EQ(wrapper->initializeClientToReceiveVoiceCallsForUser("default_user"), 0);
    std::vector<std::int32_t> ids;
    // Four calls get IDs 0 to 3 in order. A fifth fails and writes -1, and dropping call 1 makes 1
    // the only free ID, which the next call reuses.
    for (int i = 0; i < 4; ++i) {
        std::int32_t callID = -5;
        EXPECT_EQ(wrapper->initiateVoiceCallForUser("default_user", QString(64, 'a'), callID), 0);
        ids.push_back(callID);
    }
    EXPECT_EQ(ids, (std::vector<std::int32_t>{0, 1, 2, 3}));
    // All four INVITEs must reach the peer before the fifth attempt, so the limit is tested
    // against calls that are actually placed.
    EXPECT_TRUE(wait_until([&] { return core.requests("INVITE").size() == 4; }, 5s));
    std::int32_t fifth = 0;
    EXPECT_NE(wrapper->initiateVoiceCallForUser("default_user", QString(64, 'a'), fifth), 0);
    EXPECT_EQ(fifth, -1);
    EXPECT_EQ(wrapper->dropCurrentVoiceCall(1), 0);
    std::int32_t again = -1;
    EXPECT_EQ(wrapper->initiateVoiceCallForUser("default_user", QString(64, 'a'), again), 0);
    EXPECT_EQ(again, 1) << "the dropped call's id is free again";
    wrapper->stop();
}

TEST(sip_client_wrapper, stop_ends_the_agent_and_a_refused_account_is_1)
{
    sip_core_peer core;
    auto wrapper = SIPClientWrapper::sipClientWithPort(0, core.port(), free_udp_pair());
    ASSERT_TRUE(wrapper->hasAgent());
    // A refused account ("bad user") yields 1, not the no-agent code, because the agent exists at
    // this point.
    EXPECT_EQ(wrapper->initializeClientToReceiveVoiceCallsForUser("bad user"), 1);
    wrapper->stop();
    // After stop the agent is gone and operations return the no-agent code; the second stop must
    // not fail.
    EXPECT_FALSE(wrapper->hasAgent());
    EXPECT_EQ(wrapper->registerUser("default_user"), SIPClientWrapper::SIPClientWrapperNoAgent);
    wrapper->stop();
}

}  // namespace
