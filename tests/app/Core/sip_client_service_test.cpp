/*
 * Tests SIPClientService, which runs a core communicator and a SIP agent on a worker thread and
 * reports what happens through notifications. Each test gets a fresh service with a system-chosen
 * communicator port and a free RTP pair. The fixture records the start, confirmation and
 * registration notifications, and in TearDown it stops the service and checks that no agent
 * instance is left. Helpers hold UDP ports, optionally as another user or on another loopback
 * address, to show how a start reacts to taken ports. A log capture timestamps each line, so the
 * order of steps within a stop can be checked. Tests spin the event loop until a handler or
 * notification has set what they wait for.
 */
#include "Core/sip_client_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/notification_names.h"
#include "Core/message_delivery.h"
#include "Core/sip_client_wrapper.h"
#include "core/agent/sip_client.h"
#include "core/foundation/log.h"
#include "core_services_fixture.h"
#include "app/support/app_wait.h"
#include "support/other_user.h"
#include "support/udp_port_pair.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::spin_for;
using tavlo::test::spin_until;

// A UDP socket holding a port on a loopback address (127.0.0.1 unless told), as another
// program would; root may make it another user's.
class taken_port {
public:
    // Port 0: one of the system's choice; a port that cannot be bound leaves port() at 0.
    explicit taken_port(int wanted = 0, const char* at = "127.0.0.1", uid_t owner = ::geteuid())
    {
        // setfsuid returns the previous filesystem user, so the socket is created as owner and the
        // process then goes back to its own identity. The default owner, the effective user,
        // changes nothing.
        const uid_t before = static_cast<uid_t>(::setfsuid(owner));
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::setfsuid(before);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, at, &address.sin_addr);
        address.sin_port = htons(static_cast<std::uint16_t>(wanted));
        // When the bind fails, the socket is closed and port_ stays 0, which callers such as
        // taken_pair test for.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            release();
            return;
        }
        // getsockname reads back the port actually bound, which for a wanted port of 0 is the one
        // the system picked.
        address = sockaddr_in{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~taken_port() { release(); }
    int port() const { return port_; }
    // Public so that a test can free the port early. Setting fd_ to -1 makes a second call, or the
    // destructor after it, do nothing, while port() keeps its old number for the test to reuse.
    void release()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

bool udpPortIsFree(int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// What one start notification reported: the communicator's status, its port, and whether the agent
// runs.
struct started {
    int status = -100;
    int port = 0;
    bool agent = false;
};

class SIPClientServiceTest : public core_services_test {
protected:
    void SetUp() override
    {
        core_services_test::SetUp();
        service = std::make_shared<SIPClientService>();
        SIPClientServiceOptions options;
        // Port 0 lets the system pick the communicator's port, and the RTP pair is found free
        // beforehand, so a plain start meets no taken ports.
        options.communicatorPort = 0;
        options.rtpPort = tavlo::test::free_udp_pair();
        service->setOptions(options);
    }

    void TearDown() override
    {
        bool stopped = false;
        // Only a service that made a thread is stopped before the reset; the stop is waited for,
        // so its work ends within the test.
        if (service->thread()) {
            service->stopWithCompletionHandler([&] { stopped = true; });
            EXPECT_TRUE(spin_until([&] { return stopped; }, 60s));
        }
        service.reset();
        // After the reset no agent instance may remain, so every test starts and ends with none.
        EXPECT_EQ(vmccore::CPJSipClient::CurrentInstance(), nullptr);
        core_services_test::TearDown();
    }

    // Starts and waits for the handler; the start's report.
    started start()
    {
        // Counting before and after makes sure this start posted exactly one notification, and the
        // report is read from that newest one.
        const std::size_t before = starts.count();
        bool done = false;
        service->startWithCompletionHandler([&] { done = true; });
        EXPECT_TRUE(spin_until([&] { return done; }, 30s));
        EXPECT_EQ(starts.count(), before + 1);
        const UserInfo info = starts.all().back();
        return {info.value(SIPClientServiceNotificationCommunicatorStatusKey).toInt(),
                info.value(SIPClientServiceNotificationCommunicatorPortKey).toInt(),
                info.value(SIPClientServiceNotificationAgentRunningKey).toBool()};
    }

    void stop()
    {
        bool done = false;
        service->stopWithCompletionHandler([&] { done = true; });
        ASSERT_TRUE(spin_until([&] { return done; }, 60s));
    }

    // The (message id, code) of each failure confirmation.
    std::vector<std::pair<quint64, qint64>> confirmationsSeen() const
    {
        std::vector<std::pair<quint64, qint64>> out;
        for (const UserInfo& info : confirmations.all())
            out.emplace_back(info.value(SIPClientServiceNotificationMessageIDKey).value<quint64>(),
                             info.value(SIPClientServiceNotificationResponseCodeKey).value<qint64>());
        return out;
    }

    std::shared_ptr<SIPClientService> service;
    // Each recorder collects the user info of every notification posted under its name from the
    // moment the fixture is built.
    posted_notifications starts{kDidStartCommunicator};
    posted_notifications confirmations{kDidSendMessageConfirmed};
    posted_notifications registrations{kDidRegisterUser};
};

// The handler must not run inside the call, but later and on the main thread. Neither this stop
// nor a second one with an empty handler creates a thread.
TEST_F(SIPClientServiceTest, a_stop_before_any_start_answers_at_once_and_makes_no_thread)
{
    bool done = false;
    service->stopWithCompletionHandler([&] {
        EXPECT_TRUE(isMainThread());
        done = true;
    });
    EXPECT_FALSE(done);
    ASSERT_TRUE(spin_until([&] { return done; }));
    EXPECT_EQ(service->thread(), nullptr);
    // With no thread yet, even an empty handler is accepted without an exception.
    service->stopWithCompletionHandler({});
    EXPECT_EQ(service->thread(), nullptr);
}

// The communicator's port is held and moving to another port is turned off, so the start fails
// with status 5, port 0 and no agent. Messages and calls must then fail instead of waiting.
TEST_F(SIPClientServiceTest, a_refused_core_start_makes_no_agent_is_reported_and_sends_fail)
{
    taken_port taken;
    SIPClientServiceOptions options = service->options();
    options.communicatorPort = taken.port();
    options.otherPortsWhenTaken = false;
    service->setOptions(options);

    const started first = start();
    EXPECT_EQ(first.status, 5);
    EXPECT_EQ(first.port, 0);
    EXPECT_FALSE(first.agent);
    EXPECT_EQ(vmccore::CPJSipClient::CurrentInstance(), nullptr);

    // Both sends are confirmed as not sent, with their own ids, and the call answers id -1 with
    // the wrapper's no-agent code in the service's error domain.
    service->sendMessage("hello", QString(64, 'a'), 41, 0, "default_user");
    service->sendMessage("psst", QString(64, 'a'), 42, 30, "default_user");
    std::optional<std::pair<std::int64_t, OptionalError>> call;
    service->initiateVoiceCallForUser("default_user", QString(64, 'a'), [&](std::int64_t id, const OptionalError& e) {
        call.emplace(id, e);
    });
    ASSERT_TRUE(spin_until([&] { return call.has_value() && confirmations.count() == 2; }));
    const std::vector<std::pair<quint64, qint64>> expected{{41, SIPClientService::SIPClientServiceMessageNotSentCode},
                                                           {42, SIPClientService::SIPClientServiceMessageNotSentCode}};
    EXPECT_EQ(confirmationsSeen(), expected);
    EXPECT_EQ(call->first, -1);
    ASSERT_TRUE(call->second.has_value());
    EXPECT_EQ(call->second->domain, SIPClientServiceErrorDomain);
    EXPECT_EQ(call->second->code, SIPClientWrapper::SIPClientWrapperNoAgent);

    // Once the port is free, the next start tries afresh.
    taken.release();
    // port() still holds the number after release, so the second start must bind exactly the freed
    // port and start the agent.
    const started second = start();
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.port, taken.port());
    EXPECT_TRUE(second.agent);
}

// Another user holds the agent's SIP port on another loopback address, from which they could
// send as the agent: no agent starts, and the start says that another user holds the port, so
// that the alert names the cause.
TEST_F(SIPClientServiceTest, an_agent_port_another_user_holds_is_reported_as_held)
{
    if (::geteuid() != 0) GTEST_SKIP() << "another user's socket needs root";
    const taken_port held(0, "127.0.0.2", 65534);
    SIPClientServiceOptions options = service->options();
    options.sipPort = static_cast<std::uint16_t>(held.port());
    service->setOptions(options);
    const started s = start();
    // The communicator still starts with status 0; only the agent is missing, and the agent-port
    // status records why.
    EXPECT_EQ(s.status, 0);
    EXPECT_FALSE(s.agent);
    EXPECT_EQ(starts.all().back().value(SIPClientServiceNotificationAgentPortStatusKey).toInt(), 9);
}

// A UDP pair p, p + 1 on 127.0.0.1 held as another user's agent would hold it; or held on
// another loopback address, from which its holder could send as 127.0.0.1.
class taken_pair {
public:
    // Makes up to 100 tries. Each takes a system-chosen port, then asks for the next port up, and
    // keeps the pair only when the second bind got exactly first + 1. A failed try frees both
    // ports as its pointers go out of scope.
    explicit taken_pair(const char* at = "127.0.0.1", uid_t owner = ::geteuid())
    {
        for (int attempt = 0; attempt < 100 && !first_; ++attempt) {
            auto first = std::make_unique<taken_port>(0, at, owner);
            auto second = std::make_unique<taken_port>(first->port() + 1, at, owner);
            if (second->port() == first->port() + 1) {
                first_ = std::move(first);
                second_ = std::move(second);
            }
        }
        // Throws when all 100 tries fail, so a test never runs with a pair that is only half held.
        if (!first_) throw std::runtime_error("no free UDP pair");
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(first_->port()); }

private:
    std::unique_ptr<taken_port> first_, second_;
};

TEST_F(SIPClientServiceTest, taken_ports_are_traded_for_free_ones_and_both_ends_meet_there)
{
    struct row {
        const char* name;
        bool coreTaken;
        bool rtpTaken;
        // By another user on 127.0.0.2: the agent could not hold it against them.
        bool rtpTakenElsewhere = false;
    };
    const std::vector<row> rows{
        {"the core's port", true, false},
        {"the agent's RTP pair", false, true},
        {"both", true, true},
        {"the agent's RTP pair on another address", false, true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.rtpTakenElsewhere && ::geteuid() != 0) continue;  // another user's socket needs root
        std::optional<taken_port> core;
        std::optional<taken_pair> rtp;
        // Ports are held before the options are set, so the wanted numbers name ports that are
        // taken.
        if (r.coreTaken) core.emplace();
        if (r.rtpTakenElsewhere)
            rtp.emplace("127.0.0.2", 65534);
        else if (r.rtpTaken)
            rtp.emplace();
        // An unheld wanted port comes from a temporary taken_port, which frees the port as soon as
        // its number has been read.
        const int wantedCore = core ? core->port() : taken_port().port();
        const std::uint16_t wantedRtp = rtp ? rtp->port() : tavlo::test::free_udp_pair();
        SIPClientServiceOptions options = service->options();
        options.communicatorPort = wantedCore;
        options.rtpPort = wantedRtp;
        service->setOptions(options);

        const started s = start();
        // The start must succeed whichever ports were taken, because moving to other ports is left
        // on.
        ASSERT_EQ(s.status, 0);
        ASSERT_TRUE(s.agent);
        if (r.coreTaken)
            EXPECT_NE(s.port, wantedCore) << "the core moved";
        else
            EXPECT_EQ(s.port, wantedCore) << "a free port is kept";
        vmccore::CPJSipClient* agent = vmccore::CPJSipClient::CurrentInstance();
        ASSERT_NE(agent, nullptr);
        if (r.rtpTaken)
            EXPECT_NE(agent->RtpPort(), wantedRtp) << "the agent moved";
        else
            EXPECT_EQ(agent->RtpPort(), wantedRtp) << "a free pair is kept";
        // Whatever pair the agent ends on, both of its ports must be bound.
        EXPECT_FALSE(udpPortIsFree(agent->RtpPort()));
        EXPECT_FALSE(udpPortIsFree(agent->RtpPort() + 1));

        // The agent reaches the core where it moved: its REGISTER is answered there.
        const std::size_t before = registrations.count();
        service->initializeClientToReceiveVoiceCallsForUser("default_user");
        service->registerUser("default_user");
        ASSERT_TRUE(spin_until([&] { return registrations.count() == before + 1; }, 20s));
        EXPECT_EQ(registrations.all().back().value(SIPClientServiceNotificationResponseCodeKey).value<qint64>(), 200);
        // Stopping after each row lets the next row start afresh with new options on the same
        // service.
        stop();
    }
}

TEST_F(SIPClientServiceTest, the_agent_targets_the_port_the_core_reports_and_registers)
{
    // A plain start must report status 0, a real communicator port and a running agent.
    const started first = start();
    ASSERT_EQ(first.status, 0);
    ASSERT_GT(first.port, 0);
    ASSERT_TRUE(first.agent);
    vmccore::CPJSipClient* agent = vmccore::CPJSipClient::CurrentInstance();
    ASSERT_NE(agent, nullptr);

    // The REGISTER must be answered 200, which shows the agent sends to the port the core
    // reported.
    service->initializeClientToReceiveVoiceCallsForUser("default_user");
    service->registerUser("default_user");
    ASSERT_TRUE(spin_until([&] { return registrations.count() == 1; }, 20s));
    EXPECT_EQ(registrations.all()[0].value(SIPClientServiceNotificationResponseCodeKey).value<qint64>(), 200);

    // A second start reuses the core and the agent.
    const started again = start();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.port, first.port);
    EXPECT_EQ(vmccore::CPJSipClient::CurrentInstance(), agent);

    // A stop ends the agent, then the core; a later start makes new ones on the same thread.
    const auto thread = service->thread();
    stop();
    EXPECT_EQ(vmccore::CPJSipClient::CurrentInstance(), nullptr);
    // After the stop, the communicator's port is free again on loopback.
    EXPECT_TRUE(udpPortIsFree(first.port));
    const started third = start();
    EXPECT_EQ(third.status, 0);
    EXPECT_GT(third.port, 0);
    EXPECT_TRUE(third.agent);
    EXPECT_EQ(service->thread(), thread);
    service->registerUser("default_user");
    // A second registration after the restart shows that the new agent reaches the new core.
    ASSERT_TRUE(spin_until([&] { return registrations.count() == 2; }, 20s));
}

// The core hears only the agent the service named; one that unregistered is named again
// before it registers again.
TEST_F(SIPClientServiceTest, an_agent_that_unregistered_is_heard_again_when_it_registers_again)
{
    // Each REGISTER and each deregistration adds one registration notice. Round 1 waits for 1 and
    // then 2, round 2 for 3 and then 4, and each must be answered 200.
    const started first = start();
    ASSERT_TRUE(first.agent);
    // Status 0 for the agent's port on a plain start.
    EXPECT_EQ(starts.all().back().value(SIPClientServiceNotificationAgentPortStatusKey).toInt(), 0);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        service->registerUser("default_user");
        ASSERT_TRUE(spin_until([&] { return registrations.count() == 2u * round - 1; }, 20s));
        EXPECT_EQ(registrations.all().back().value(SIPClientServiceNotificationResponseCodeKey).value<qint64>(), 200);
        service->deregisterUser("default_user");
        ASSERT_TRUE(spin_until([&] { return registrations.count() == 2u * round; }, 20s));
        EXPECT_EQ(registrations.all().back().value(SIPClientServiceNotificationResponseCodeKey).value<qint64>(), 200);
    }
}

TEST_F(SIPClientServiceTest, a_send_the_agent_refuses_is_confirmed_as_failed_once)
{
    ASSERT_TRUE(start().agent);
    // The key is not a valid one, so the agent refuses the send. The extra 300 ms wait shows that
    // exactly one not-sent confirmation follows and no second one.
    service->sendMessage("x", "not a key", 7, 0, "default_user");
    ASSERT_TRUE(spin_until([&] { return confirmations.count() == 1; }));
    spin_for(300ms);
    const std::vector<std::pair<quint64, qint64>> expected{{7, SIPClientService::SIPClientServiceMessageNotSentCode}};
    EXPECT_EQ(confirmationsSeen(), expected);
}

TEST_F(SIPClientServiceTest, operations_before_the_first_start_answer_as_without_an_agent)
{
    std::optional<std::pair<std::int64_t, OptionalError>> call;
    std::optional<std::pair<std::int64_t, OptionalError>> volume;
    std::optional<OptionalError> accepted;
    std::optional<OptionalError> statistics;
    service->sendMessage("early", QString(64, 'b'), 9, 0, "default_user");
    service->initiateVoiceCallForUser("default_user", QString(64, 'b'),
                                      [&](std::int64_t id, const OptionalError& e) { call.emplace(id, e); });
    service->getSoundVolumeWithCompletionHandler([&](std::int64_t v, const OptionalError& e) { volume.emplace(v, e); });
    service->acceptIncomingVoiceCall(3, [&](const OptionalError& e) { accepted = e; });
    service->sendApplicationStatistics(QList<quint64>(17, 1), [&](const OptionalError& e) { statistics = e; });
    service->registerUser("default_user");
    service->setSoundVolume(1.0);
    // Everything answers without a start. The call fails with id -1 and an error; the volume is 0
    // with no error; accepting and statistics report no error; the send is confirmed with id 9.
    // registerUser and setSoundVolume give nothing to wait for, and no start notification or agent
    // appears.
    ASSERT_TRUE(spin_until([&] { return call && volume && accepted && statistics && confirmations.count() == 1; }));
    EXPECT_EQ(call->first, -1);
    EXPECT_TRUE(call->second.has_value());
    EXPECT_EQ(volume->first, 0);
    EXPECT_FALSE(volume->second.has_value());
    EXPECT_FALSE(accepted->has_value());
    EXPECT_FALSE(statistics->has_value());
    EXPECT_EQ(confirmationsSeen()[0].first, 9u);
    EXPECT_EQ(starts.count(), 0u);
    EXPECT_EQ(vmccore::CPJSipClient::CurrentInstance(), nullptr);
}

TEST_F(SIPClientServiceTest, a_call_that_cannot_be_placed_has_id_minus_1_and_an_error)
{
    ASSERT_TRUE(start().agent);
    std::optional<std::pair<std::int64_t, OptionalError>> call;
    // A key that cannot stand in a SIP address is refused by the agent before anything is sent.
    service->initiateVoiceCallForUser("default_user", QStringLiteral("not a key"),
                                      [&](std::int64_t id, const OptionalError& e) { call.emplace(id, e); });
    ASSERT_TRUE(spin_until([&] { return call.has_value(); }));
    ASSERT_TRUE(call->second.has_value());
    EXPECT_EQ(call->first, -1);
    EXPECT_EQ(call->second->domain, SIPClientServiceErrorDomain);
}

TEST_F(SIPClientServiceTest, a_missing_handler_raises_with_its_type_and_queues_nothing)
{
    struct row {
        const char* type;
        std::function<void()> call;
    };
    const std::vector<row> rows{
        {"SIPClientServiceHandler", [&] { service->startWithCompletionHandler({}); }},
        {"SIPClientServiceHandler", [&] { service->stopWithCompletionHandler({}); }},
        {"SIPClientServiceHandlerWithCallIDAndError",
         [&] { service->initiateVoiceCallForUser("default_user", QString(64, 'a'), {}); }},
        {"SIPClientServiceHandlerWithError", [&] { service->acceptIncomingVoiceCall(1, {}); }},
        {"SIPClientServiceHandlerWithError", [&] { service->rejectIncomingVoiceCall(1, {}); }},
        {"SIPClientServiceHandlerWithError", [&] { service->dropCurrentVoiceCall(1, {}); }},
        {"SIPClientServiceHandlerWithError", [&] { service->sendApplicationStatistics({}, {}); }},
        {"SIPClientServiceHandlerWithVolumeAndError", [&] { service->getSoundVolumeWithCompletionHandler({}); }},
        {"SIPClientServiceHandlerWithVolumeAndError", [&] { service->getInputVolumeWithCompletionHandler({}); }},
    };
    // Each call with an empty handler must throw invalid_argument, with a message that names the
    // handler's type; a call that returns normally is a failure.
    for (const row& r : rows) {
        try {
            r.call();
            ADD_FAILURE() << "no exception for " << r.type;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Must pass in a completion handler of type: ") + r.type);
        }
    }
    // The start made the thread before it looked at the handler, and started nothing.
    ASSERT_NE(service->thread(), nullptr);
    // Queues a task on the service's thread and waits for it, so any work queued before it has
    // run. The further 100 ms shows that no start notification follows.
    std::atomic<bool> drained{false};
    service->thread()->async([&] { drained = true; });
    EXPECT_TRUE(spin_until([&] { return drained.load(); }));
    spin_for(100ms);
    EXPECT_EQ(starts.count(), 0u);
}

// The core's log while it lives, with when each line came.
class captured_log {
public:
    // The hook stamps each line with the steady clock before it takes the lock, so times follow
    // logging order. The destructor removes the hook, and copying is deleted so that the hook is
    // removed once.
    captured_log()
    {
        set_log_hook([this](log_level, std::string_view message) {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex_);
            lines_.push_back({now, std::string(message)});
        });
    }
    ~captured_log() { set_log_hook({}); }
    captured_log(const captured_log&) = delete;
    captured_log& operator=(const captured_log&) = delete;

    // When the first line holding `text` came.
    std::optional<std::chrono::steady_clock::time_point> logged(std::string_view text) const
    {
        std::lock_guard lock(mutex_);
        for (const line& l : lines_)
            if (l.text.find(text) != std::string::npos) return l.at;
        return std::nullopt;
    }

private:
    struct line {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };
    mutable std::mutex mutex_;
    std::vector<line> lines_;
};

// The core's stop runs beside the agent's wait for the answers to its messages, so a quit lasts
// the longer of the two, not their sum. With no user registered the core answers no MESSAGE,
// so the agent waits its whole time: the core's stop must have begun before that wait ended.
TEST_F(SIPClientServiceTest, the_cores_stop_begins_while_the_agent_still_waits_for_answers)
{
    const captured_log log;
    ASSERT_TRUE(start().agent);
    service->sendMessage("unanswered", QString(64, 'a'), 41, 0, "default_user");
    // Waits until the log shows that the message found no registered user, so one message is sure
    // to be unanswered when the stop begins.
    ASSERT_TRUE(spin_until([&] { return log.logged("not registered").has_value(); }, 20s));
    stop();
    const auto stopped = std::chrono::steady_clock::now();

    // The agent's line that it stopped with one message unanswered marks the end of its wait. The
    // core's shutdown line must come before it, and the stop's handler after it.
    const auto waitEnded = log.logged("sip agent: stopping with 1 messages unanswered");
    const auto coreStopBegan = log.logged("initiating graceful shutdown");
    ASSERT_TRUE(waitEnded.has_value()) << "the agent did not wait its whole time";
    ASSERT_TRUE(coreStopBegan.has_value());
    EXPECT_LT(*coreStopBegan, *waitEnded) << "the core's stop began only after the agent's wait";
    EXPECT_LE(*waitEnded, stopped) << "the stop ended before the agent's wait";
}

// Another user waits through a quit for the core's port to come free, binds it and sends the
// agent MESSAGEs in a friend's name, as the core sends a friend's: while a message of the user
// waits for its answer the agent outlives the core's stop, and none of them may reach the
// application (which keeps each one, as its store does) nor be answered 200.
TEST_F(SIPClientServiceTest, another_user_at_the_cores_port_during_a_quit_speaks_for_no_friend)
{
    // Skipped unless run as root, which is needed to run a process as another user.
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    const captured_log log;
    // Counts every received-message notification on the posting thread and marks its delivery
    // kept, as the application's store would, so any message that got through would be counted.
    std::atomic<int> delivered{0};
    const ScopedNotificationObserver kept(
        NotificationCenter::defaultCenter(),
        NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(kDidReceiveMessage), QVariant(), NotificationDelivery::PostingThread,
            [&](const Notification& n) {
                ++delivered;
                const auto delivery = n.userInfo.value(SIPClientServiceNotificationDeliveryKey).value<MessageDeliveryPtr>();
                if (delivery) delivery->kept(true);
            }));
    const started s = start();
    ASSERT_TRUE(s.agent);
    // The agent's actual SIP port, which the other user's process sends to.
    const std::uint16_t agentPort = vmccore::CPJSipClient::CurrentInstance()->BoundSipPort();
    const QString friendKey(64, 'f');
    service->sendMessage("unanswered", friendKey, 41, 0, "default_user");
    ASSERT_TRUE(spin_until([&] { return log.logged("not registered").has_value(); }, 20s));

    const std::string corePort = std::to_string(s.port);
    // A MESSAGE in the friend's name, whose Via names the core's port, shaped as a message the
    // core itself would pass on.
    const std::string forged = "MESSAGE sip:default_user@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + corePort +
                               ";branch=z9hG4bK########\r\nFrom: <sip:" + friendKey.toStdString() +
                               "@127.0.0.1>;tag=f\r\nTo: <sip:default_user@127.0.0.1>\r\nCall-ID: ########\r\n"
                               "CSeq: 1 MESSAGE\r\nmessageid: 7\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\n"
                               "hi!!";
    // Starts the other user's process, which waits for the core's port to come free, binds it and
    // sends the forged text to the agent. ready() must hold before the stop, so the process is
    // already waiting when the port frees.
    tavlo::test::other_user_impostor impostor(static_cast<std::uint16_t>(s.port), agentPort, forged);
    ASSERT_TRUE(impostor.ready());
    stop();
    const auto report = impostor.finish();
    ASSERT_TRUE(report.has_value()) << "the other user's process said what it did";
    // Prints the other process's figures to the test output; only some of them are asserted below.
    std::printf("[ figures  ] the other user tried %lld binds (bound at try %lld), sent %lld, got %lld answers, "
                "%lld of them 200; %d reached the application (last refusal: %s)\n",
                report->tries, report->bound_after, report->sent, report->answers, report->answered_ok,
                delivered.load(), std::strerror(report->bind_error));
    // The agent must have outlived the core's stop, or the checks below would prove nothing.
    ASSERT_TRUE(log.logged("sip agent: waiting for the answers to 1 messages").has_value())
        << "the agent outlived the core's stop";
    // Nothing sent in the friend's name may reach the application, and the other process must get
    // no answer at all, let alone a 200.
    EXPECT_EQ(delivered.load(), 0) << "forged messages reached the application";
    EXPECT_EQ(report->answered_ok, 0) << "forged messages were answered 200";
    EXPECT_EQ(report->answers, 0) << "what the other user sent reached the agent";
}

}  // namespace
