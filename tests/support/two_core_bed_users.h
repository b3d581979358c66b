#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "support/sip_agent.h"
#include "support/two_core_bed.h"

namespace tavlo::test {

// A user of the bed: the scripted agent registered on one core, and the key it got.
struct bed_user {
    std::unique_ptr<sip_agent> agent;
    std::string key;
};

inline void log_in(two_core_bed& bed, int core, bed_user& user)
{
    using namespace std::chrono_literals;
    user.agent = bed.make_agent(core);
    const auto answer = user.agent->wait_for_response(user.agent->send_register("default_user"), 10s);
    EXPECT_TRUE(answer && sip_agent::status_of(*answer) == "200") << "core " << core;
    user.key = bed.registered_key(core);
    EXPECT_EQ(user.key.size(), 64u) << "core " << core;
}

inline bed_user log_in(two_core_bed& bed, int core)
{
    bed_user user;
    log_in(bed, core, user);
    return user;
}

// The request line and the headers up to Contact of a request that opens a dialog from the
// agent to `to`; the Call-ID also makes its branch and From tag.
inline std::string request_head(const sip_agent& agent, const std::string& method, const std::string& to,
                                const std::string& call_id)
{
    const std::string local = "127.0.0.1:" + std::to_string(agent.port());
    const std::string uri = "sip:" + to + "@127.0.0.1";
    return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + local + ";branch=z9hG4bK" + call_id +
           "\r\nFrom: <sip:default_user@127.0.0.1>;tag=" + call_id + "t\r\nTo: <" + uri + ">\r\nCall-ID: " +
           call_id + "\r\nCSeq: 1 " + method + "\r\nContact: <sip:default_user@" + local + ">\r\n";
}

// A request as the agent writes it, kept so that the very same bytes can be sent again.
inline std::string request_text(const sip_agent& agent, const std::string& method, const std::string& to,
                                const std::string& call_id, const std::string& extra, const std::string& body)
{
    return request_head(agent, method, to, call_id) + extra + "Content-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// SUBSCRIBE to the contact's presence; sent again with the same Call-ID it refreshes the dialog.
inline bool subscribe(sip_agent& agent, const std::string& contact, const std::string& call_id)
{
    using namespace std::chrono_literals;
    agent.send_raw(request_head(agent, "SUBSCRIBE", contact, call_id) +
                   "Event: presence\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n");
    const auto answer = agent.wait_for_response(call_id, 10s);
    return answer && sip_agent::status_of(*answer) == "200";
}

// A NOTIFY with this basic state among what was handed to the agent from `from` on.
inline bool sees(sip_agent& agent, const std::string& state, std::chrono::milliseconds deadline, std::size_t from = 0)
{
    const std::string marker = "<impp:basic>" + state + "<";
    return agent
        .wait_for([&](const std::string& d) { return d.rfind("NOTIFY ", 0) == 0 && d.find(marker) != std::string::npos; },
                  deadline, from)
        .has_value();
}

// Subscribes each user to the other until each sees the other open. Finding each other can
// take the cores a while; the agents' refreshes, as in use, make them announce again.
inline testing::AssertionResult meet(bed_user& alice, bed_user& bob)
{
    using namespace std::chrono_literals;
    if (alice.key == bob.key) return testing::AssertionFailure() << "both users have one key";
    for (int round = 0; round < 4; ++round) {
        if (!subscribe(*alice.agent, bob.key, "alice-watches-bob") ||
            !subscribe(*bob.agent, alice.key, "bob-watches-alice"))
            return testing::AssertionFailure() << "a SUBSCRIBE was not answered 200";
        if (sees(*alice.agent, "open", 15s) && sees(*bob.agent, "open", 15s)) return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "each core finds the other through the pair's record";
}

// Lines of the core's output so far that contain the text.
inline int count_lines(const core_process& core, const std::string& text)
{
    int n = 0;
    for (const auto& line : core.lines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

// Both cores up, both users logged in, subscribed to each other and seeing each other online.
// A fixture whose users carry more than the agent overrides how one logs in.
template <typename User = bed_user>
class two_users_on_the_bed : public testing::Test {
protected:
    static constexpr int swarm_size = 12;

    void SetUp() override
    {
        TAVLO_REQUIRE_NETNS();
        bed = std::make_unique<two_core_bed>(swarm_size);
        bed->start_core(0);
        bed->start_core(1);
        alice = log_in_user(0);
        bob = log_in_user(1);
        ASSERT_TRUE(meet(alice, bob));
    }

    virtual User log_in_user(int core)
    {
        User user;
        log_in(*bed, core, user);
        return user;
    }

    std::unique_ptr<two_core_bed> bed;
    User alice;
    User bob;
};

}  // namespace tavlo::test
