// The agent's calls against a scripted core on real sockets: what goes out, when, and that
// each call ends with exactly one OnCallEnded however it ends.
#include "core/agent/sip_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "core/agent/call_media.h"
#include "core/media/audio_analysis.h"
#include "support/sip_core_peer.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::agent_under_test;
using tavlo::test::sip_core_peer;

// key stands for the contact the calls are made to and come from: it fills the user part of the
// core's From and Contact, and the agent's INVITE must carry it in its Request-URI.
const std::string key(64, 'e');

// The body is everything after the first blank line; a datagram without one yields an empty body.
std::string body_of(const std::string& datagram)
{
    const auto at = datagram.find("\r\n\r\n");
    return at == std::string::npos ? "" : datagram.substr(at + 4);
}

// Splits on CRLF only: "a\r\nb\r\n" gives "a" and "b" with no empty last line, since the loop
// stops once at reaches the end, while a last line without CRLF is still kept.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find("\r\n", at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return lines;
}

// rfind with position 0 is a starts-with test; a response yields its three status digits, a
// request yields "", which the tests use to tell the two apart.
std::string status_of(const std::string& d) { return d.rfind("SIP/2.0 ", 0) == 0 ? d.substr(8, 3) : ""; }

// Matching the method followed by a space at the very start picks only request lines, never a
// response whose CSeq names that method.
bool is_request(const std::string& d, const std::string& method) { return d.rfind(method + " ", 0) == 0; }

// What the core's tunnel would offer to the agent.
std::string core_offer(std::uint16_t rtp)
{
    // The a=rtcp port is the RTP port plus 7, so a test can tell an honoured a=rtcp from the
    // default next port: for 31000 the expected RTCP port is 31007, not 31001.
    return "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(rtp) +
           " RTP/AVP 19 0 8\r\na=rtpmap:19 opus/16000\r\na=fmtp:19 maxplaybackrate=16000\r\na=rtpmap:0 PCMU/8000\r\n"
           "a=rtpmap:8 PCMA/8000\r\na=rtcp:" +
           std::to_string(rtp + 7) + " IN IP4 127.0.0.1\r\n";
}

// The callee's answer to the agent's INVITE as the core passes it on: headers copied, a tag
// on To, a Contact at the core.
std::string answer_to(const std::string& invite, int status, const std::string& reason, std::uint16_t core_port,
                      const std::string& sdp = "")
{
    // Via, From, Call-ID and CSeq are copied so that, under SIP's matching rules, the response
    // belongs to the agent's INVITE transaction; the To tag creates the dialog and the Contact
    // points its later requests at the core.
    std::string text = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    for (const char* name : {"Via", "From", "Call-ID", "CSeq"})
        text += std::string(name) + ": " + sip_core_peer::header_of(invite, name) + "\r\n";
    text += "To: " + sip_core_peer::header_of(invite, "To") + ";tag=callee\r\n";
    text += "Contact: <sip:" + key + "@127.0.0.1:" + std::to_string(core_port) + ">\r\n";
    // Content-Type appears only with a body, while Content-Length is written in every case, 0 when
    // the body is empty.
    if (!sdp.empty()) text += "Content-Type: application/sdp\r\n";
    return text + "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// A request within a call or an INVITE, as the core hands it to the agent.
std::string core_request(const std::string& method, std::uint16_t core_port, const std::string& call_id,
                         int cseq, const std::string& to_tag, const std::string& sdp = "")
{
    // The branch is made of call id, method and CSeq, so each request here opens its own
    // transaction; To carries a tag only when to_tag is given, as for a dialog the agent already
    // answered.
    std::string text = method + " sip:default_user@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                       std::to_string(core_port) + ";branch=z9hG4bK" + call_id + method + std::to_string(cseq) +
                       "\r\nFrom: <sip:" + key + "@127.0.0.1>;tag=caller\r\nTo: <sip:default_user@127.0.0.1>" +
                       (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\nCall-ID: " + call_id + "\r\nCSeq: " +
                       std::to_string(cseq) + " " + method + "\r\nContact: <sip:" + key + "@127.0.0.1:" +
                       std::to_string(core_port) + ">\r\nMax-Forwards: 70\r\n";
    if (!sdp.empty()) text += "Content-Type: application/sdp\r\n";
    return text + "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// The media layer as the calls see it, recording what they asked of it.
class recording_media : public vmccore::call_media {
public:
    // Local RTP ports are even and derived from the call id, 40000 for call 0 and 40002 for call
    // 1, leaving the odd port above each for RTCP; tests expecting 40000 rely on the first call
    // taking id 0.
    std::uint16_t open_call(int id) override
    {
        std::lock_guard lock(mutex_);
        opened.push_back(id);
        return static_cast<std::uint16_t>(40000 + 2 * id);
    }
    // Keeps what each call agreed, paired with its id, so a test can compare it once the agent
    // reports the start; it reports success in every case.
    int start_call(int id, const vmccore::negotiated_audio& audio) override
    {
        std::lock_guard lock(mutex_);
        started.emplace_back(id, audio);
        return 0;
    }
    void end_call(int id) override
    {
        std::lock_guard lock(mutex_);
        ended.push_back(id);
    }
    // The audio controls do nothing and succeed; the getters use the comma operator to fill
    // volumes with 100 and levels with 0 before returning 0.
    int set_output_device_to_default() override { return 0; }
    int set_sound_volume(float) override { return 0; }
    int set_input_volume(float) override { return 0; }
    int get_sound_volume(std::int32_t& v) override { return v = 100, 0; }
    int get_input_volume(std::int32_t& v) override { return v = 100, 0; }
    int set_sound_volume_setting(std::int32_t, bool) override { return 0; }
    int set_input_volume_setting(std::int32_t, bool) override { return 0; }
    int get_signal_level(std::uint32_t& t, std::uint32_t& r) override { return t = r = 0, 0; }

    // Hands back a copy taken under the lock, since the agent's threads may still add calls while
    // the test reads it.
    std::vector<std::pair<int, vmccore::negotiated_audio>> started_calls()
    {
        std::lock_guard lock(mutex_);
        return started;
    }

    std::mutex mutex_;
    std::vector<int> opened;
    std::vector<std::pair<int, vmccore::negotiated_audio>> started;
    std::vector<int> ended;
};

// Each test gets a scripted core on a real socket and one agent with the account default_user
// pointed at it.
class calls : public testing::Test {
protected:
    calls() : calls(nullptr) {}
    // With a sound device, the calls run on the media layer's own endpoint instead.
    explicit calls(const media::sound_device_config* sound)
    {
        // Without a sound device the calls' media goes to recording_media, so tests can inspect
        // what was asked of it; with one, the test options' media is left as is and the media
        // layer's endpoint carries the audio.
        vmccore::agent_options options = tavlo::test::test_agent_options();
        if (sound)
            options.sound_device = *sound;
        else
            options.media = media;
        a = std::make_unique<agent_under_test>(core.port(), options);
        a->agent->AddAccount("default_user");
    }

    // Places a call and returns its INVITE as the core got it.
    std::string place(std::int32_t& id)
    {
        // The wait starts at seen so an earlier call's INVITE is never picked again; afterwards
        // seen moves past everything the core has received so far.
        EXPECT_EQ(a->agent->MakeCall("default_user", key, id), 0);
        const auto invite = core.wait_for([](const std::string& d) { return is_request(d, "INVITE"); }, 5s, seen);
        seen = core.received_count();
        // An empty string means no INVITE arrived within 5 seconds, which callers check before
        // use.
        return invite ? invite->text : "";
    }
    // The scripted core answers the INVITE.
    void answer(const std::string& invite, int status, const std::string& reason, const std::string& sdp = "")
    {
        core.send_to(a->agent->BoundSipPort(), answer_to(invite, status, reason, core.port(), sdp));
    }
    // The core hands the agent an INVITE from the contact; returns the agent's first answer.
    std::string ring(const std::string& call_id)
    {
        // Every ring uses CSeq 1 and offers RTP at 30000 with RTCP at 30007; the first response
        // carrying this Call-ID is returned, whatever its status.
        core.send_to(a->agent->BoundSipPort(), core_request("INVITE", core.port(), call_id, 1, "", core_offer(30000)));
        const auto got = core.wait_for(
            [&](const std::string& d) { return status_of(d) != "" && sip_core_peer::header_of(d, "Call-ID") == call_id; },
            5s, seen);
        return got ? got->text : "";
    }
    std::string to_tag_of(const std::string& response)
    {
        const std::string to = sip_core_peer::header_of(response, "To");
        // Takes everything after tag= as the agent's To tag, which the core's ACK and BYE in a
        // dialog the agent answered must carry.
        const auto at = to.find("tag=");
        return at == std::string::npos ? "" : to.substr(at + 4);
    }
    bool core_got(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds deadline = 5s)
    {
        // Reports only whether a matching datagram came within the deadline, for checks that do
        // not need its text.
        return core.wait_for(match, deadline).has_value();
    }
    // Gives any repeated report time to show.
    void settle() { std::this_thread::sleep_for(300ms); }

    sip_core_peer core;
    // Shared with the agent through its options, so the test sees the calls' requests to the media
    // layer.
    std::shared_ptr<recording_media> media = std::make_shared<recording_media>();
    std::unique_ptr<agent_under_test> a;
    // Count of core datagrams already consumed by place and hang_up, the start for their next
    // wait.
    std::size_t seen = 0;
};

TEST_F(calls, an_incoming_invite_is_answered_180_at_once_and_reported_with_its_caller)
{
    const std::string first = ring("in-1");
    // The agent sends 180 on its own, before any user action, and reports the call with code 0 and
    // the caller from From's user part.
    EXPECT_EQ(status_of(first), "180") << first;
    ASSERT_TRUE(a->notify.wait_for("incoming", 1, 5s));
    const auto incoming = a->notify.of("incoming");
    EXPECT_EQ(incoming[0].code, 0);
    EXPECT_EQ(incoming[0].user, key);
    EXPECT_TRUE(a->notify.of("ended").empty());
}

TEST_F(calls, the_offer_names_opus_then_pcmu_and_pcma_on_the_calls_ports)
{
    std::int32_t id = -1;
    const std::string invite = place(id);
    ASSERT_FALSE(invite.empty());
    // On a fresh agent the first call gets id 0, which puts its RTP on 40000 and its RTCP on
    // 40001.
    EXPECT_EQ(id, 0);
    EXPECT_EQ(sip_core_peer::header_of(invite, "Content-Type"), "application/sdp");
    EXPECT_EQ(invite.substr(0, invite.find("\r\n")), "INVITE sip:" + key + "@127.0.0.1:" + std::to_string(core.port()) + " SIP/2.0");
    auto lines = lines_of(body_of(invite));
    ASSERT_GE(lines.size(), 2u);
    // The origin line carries the session's random id and version.
    EXPECT_EQ(lines[1].rfind("o=- ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" IN IP4 127.0.0.1"), std::string::npos) << lines[1];
    // The origin's session id and version vary, so once its prefix and address are checked the
    // line is blanked before the whole body is compared.
    lines[1] = "o=";
    const std::vector<std::string> expected{
        "v=0",
        "o=",
        "s=-",
        "c=IN IP4 127.0.0.1",
        "t=0 0",
        "m=audio 40000 RTP/AVP 19 0 8",
        "a=rtpmap:19 opus/16000",
        "a=fmtp:19 maxplaybackrate=16000",
        "a=rtpmap:0 PCMU/8000",
        "a=rtpmap:8 PCMA/8000",
        "a=rtcp:40001",
        "a=sendrecv",
    };
    EXPECT_EQ(lines, expected) << body_of(invite);
    // RTCP has its own port, so the offer must not ask to multiplex it with RTP.
    EXPECT_EQ(body_of(invite).find("rtcp-mux"), std::string::npos);
    ASSERT_TRUE(a->notify.wait_for("ringing", 1)) << "ringing is reported as the INVITE leaves";
    EXPECT_EQ(a->notify.of("ringing")[0].code, 0);
}

TEST_F(calls, an_answered_call_starts_its_media_with_what_was_agreed)
{
    std::int32_t id = -1;
    const std::string invite = place(id);
    answer(invite, 180, "Ringing");
    // The 200's offer sits at 31000 with RTCP at 31007; opus, listed first, is what the media must
    // start with.
    answer(invite, 200, "OK", core_offer(31000));
    ASSERT_TRUE(core_got([](const std::string& d) { return is_request(d, "ACK"); })) << "the 200 is acknowledged";
    ASSERT_TRUE(a->notify.wait_for("started", 1, 5s));
    const auto started = media->started_calls();
    ASSERT_EQ(started.size(), 1u);
    const auto& audio = started[0].second;
    EXPECT_EQ(started[0].first, id);
    EXPECT_EQ(audio.local_rtp_port, 40000);
    EXPECT_EQ(audio.remote_address, "127.0.0.1");
    EXPECT_EQ(audio.remote_rtp_port, 31000);
    EXPECT_EQ(audio.remote_rtcp_port, 31007) << "the a=rtcp line is honoured";
    EXPECT_EQ(audio.payload_type, 19);
    EXPECT_EQ(audio.codec, "opus");
    EXPECT_EQ(audio.clock_rate, 16000u);
    EXPECT_EQ(audio.fmtp, "maxplaybackrate=16000");
    settle();
    // Ringing was already reported when the INVITE left, so the peer's 180 must add nothing;
    // settle gives a duplicate time to appear.
    EXPECT_EQ(a->notify.count("ringing", id), 1u) << "the peer's 180 reports nothing more";
    EXPECT_EQ(a->notify.count("started", id), 1u);
    EXPECT_TRUE(a->notify.of("ended").empty());
}

// Each way a call can end, by where it stands: what the agent sends, and one OnCallEnded.
TEST_F(calls, a_local_hang_up_sends_what_the_state_asks_and_reports_one_end)
{
    {
        // After a 180 the call is still early: the hang-up must send CANCEL, the INVITE then fails
        // with 487, which the agent ACKs, and no BYE is ever sent.
        SCOPED_TRACE("our INVITE is ringing at the peer: CANCEL");
        std::int32_t id = -1;
        const std::string invite = place(id);
        answer(invite, 180, "Ringing");
        settle();
        ASSERT_EQ(a->agent->HangupCall(id), 0);
        ASSERT_TRUE(core_got([](const std::string& d) { return is_request(d, "CANCEL"); }));
        core.send_to(a->agent->BoundSipPort(),
                     sip_core_peer::response_to(core.requests("CANCEL").back().text, 200, "OK"));
        answer(invite, 487, "Request Terminated");
        ASSERT_TRUE(core_got([&](const std::string& d) { return is_request(d, "ACK"); }));
        settle();
        EXPECT_EQ(a->notify.count("ended", id), 1u);
        EXPECT_TRUE(core.requests("BYE").empty());
    }
    {
        SCOPED_TRACE("the peer's INVITE rings here: 603");
        const std::string first = ring("in-603");
        ASSERT_EQ(status_of(first), "180");
        ASSERT_TRUE(a->notify.wait_for("incoming", 1, 5s));
        // The incoming report's code is the call id; ended is counted first because ids are reused
        // across blocks and earlier ends may already be counted for it.
        const std::int64_t id = a->notify.of("incoming").back().code;
        const std::size_t ended = a->notify.count("ended", id);
        ASSERT_EQ(a->agent->HangupCall(id), 0);
        ASSERT_TRUE(core_got([](const std::string& d) {
            return status_of(d) == "603" && sip_core_peer::header_of(d, "Call-ID") == "in-603";
        }));
        settle();
        EXPECT_EQ(a->notify.count("ended", id), ended + 1);
    }
    {
        SCOPED_TRACE("our 200 is not yet acknowledged: BYE");
        const std::string first = ring("in-unacked");
        ASSERT_EQ(status_of(first), "180");
        // This is the second incoming report of the test, the 603 block's call being the first.
        ASSERT_TRUE(a->notify.wait_for("incoming", 2, 5s));
        const std::int64_t id = a->notify.of("incoming").back().code;
        const std::size_t ended = a->notify.count("ended", id);
        ASSERT_EQ(a->agent->AcceptCall(id), 0);
        const auto ok = core.wait_for([](const std::string& d) {
            return status_of(d) == "200" && sip_core_peer::header_of(d, "Call-ID") == "in-unacked";
        });
        ASSERT_TRUE(ok);
        // Hanging up between the agent's 200 and the core's ACK must report the end at once; the
        // test then sends the ACK with the agent's To tag and expects a BYE for that call.
        ASSERT_EQ(a->agent->HangupCall(id), 0);
        EXPECT_EQ(a->notify.count("ended", id), ended + 1) << "reported at once";
        core.send_to(a->agent->BoundSipPort(), core_request("ACK", core.port(), "in-unacked", 1, to_tag_of(ok->text)));
        const auto bye = core.wait_for([](const std::string& d) {
            return is_request(d, "BYE") && sip_core_peer::header_of(d, "Call-ID") == "in-unacked";
        });
        ASSERT_TRUE(bye) << "the answered call is ended with BYE";
        core.send_to(a->agent->BoundSipPort(), sip_core_peer::response_to(bye->text, 200, "OK"));
        settle();
        EXPECT_EQ(a->notify.count("ended", id), ended + 1);
        // The media never started, since the call ended before the ACK confirmed it.
        EXPECT_EQ(a->notify.count("started", id), 0u);
    }
    {
        SCOPED_TRACE("the call is established: BYE");
        std::int32_t id = -1;
        // Marks where this block's traffic begins, so the BYE wait ignores anything from the
        // earlier blocks.
        const std::size_t before = core.received_count();
        const std::string invite = place(id);
        answer(invite, 200, "OK", core_offer(31000));
        ASSERT_TRUE(a->notify.wait_for("started", 1, 5s));
        const std::size_t ended = a->notify.count("ended", id);
        ASSERT_EQ(a->agent->HangupCall(id), 0);
        const auto bye = core.wait_for([](const std::string& d) { return is_request(d, "BYE"); }, 5s, before);
        ASSERT_TRUE(bye);
        core.send_to(a->agent->BoundSipPort(), sip_core_peer::response_to(bye->text, 200, "OK"));
        settle();
        EXPECT_EQ(a->notify.count("ended", id), ended + 1);
        // After its end the id is unknown to the agent, so a second hang-up fails with ENOENT.
        EXPECT_EQ(a->agent->HangupCall(id), ENOENT) << "a call that ended is gone";
    }
}

TEST_F(calls, an_incoming_call_accepted_then_ended_by_the_peer_starts_and_ends_once)
{
    const std::string first = ring("in-ok");
    ASSERT_EQ(status_of(first), "180");
    ASSERT_TRUE(a->notify.wait_for("incoming", 1, 5s));
    const std::int64_t id = a->notify.of("incoming")[0].code;
    ASSERT_EQ(a->agent->AcceptCall(id), 0);
    const auto ok = core.wait_for([](const std::string& d) { return status_of(d) == "200"; }, 5s);
    ASSERT_TRUE(ok);
    const std::string answer_sdp = body_of(ok->text);
    // The answer to the core's offer lists opus first on call 0's port 40000.
    EXPECT_NE(answer_sdp.find("m=audio 40000 RTP/AVP 19"), std::string::npos) << answer_sdp;
    const std::string tag = to_tag_of(ok->text);
    core.send_to(a->agent->BoundSipPort(), core_request("ACK", core.port(), "in-ok", 1, tag));
    ASSERT_TRUE(a->notify.wait_for("started", 1, 5s));
    // The media takes the offer's a=rtcp port, 30007, rather than 30001.
    EXPECT_EQ(media->started_calls().at(0).second.remote_rtcp_port, 30007);

    core.send_to(a->agent->BoundSipPort(), core_request("BYE", core.port(), "in-ok", 2, tag));
    // The peer's BYE has CSeq 2, so the agent's 200 must carry "2 BYE".
    ASSERT_TRUE(core_got([](const std::string& d) { return status_of(d) == "200" && sip_core_peer::header_of(d, "CSeq") == "2 BYE"; }));
    ASSERT_TRUE(a->notify.wait_for("ended", 1, 5s));
    settle();
    EXPECT_EQ(a->notify.count("ended", id), 1u);
    EXPECT_EQ(a->notify.count("started", id), 1u);
}

TEST_F(calls, a_call_refused_or_cancelled_by_the_peer_ends_once_without_starting)
{
    for (const auto& [status, reason] : std::vector<std::pair<int, std::string>>{{486, "Busy Here"}, {603, "Decline"}}) {
        SCOPED_TRACE(status);
        std::int32_t id = -1;
        const std::string invite = place(id);
        // The same slot id may serve each loop round, so each round compares against its own
        // earlier count.
        const std::size_t ended = a->notify.count("ended", id);
        answer(invite, status, reason);
        ASSERT_TRUE(a->notify.wait_for("ended", ended + 1, 5s));
        settle();
        EXPECT_EQ(a->notify.count("ended", id), ended + 1);
    }
    {
        SCOPED_TRACE("CANCEL of a call ringing here");
        const std::string first = ring("in-cancel");
        ASSERT_EQ(status_of(first), "180");
        ASSERT_TRUE(a->notify.wait_for("incoming", 1, 5s));
        const std::int64_t id = a->notify.of("incoming").back().code;
        const std::size_t ended = a->notify.count("ended", id);
        std::string cancel = core_request("CANCEL", core.port(), "in-cancel", 1, "");
        // CANCEL names the INVITE's branch.
        cancel.replace(cancel.find("in-cancelCANCEL1"), 16, "in-cancelINVITE1");
        core.send_to(a->agent->BoundSipPort(), cancel);
        ASSERT_TRUE(core_got([](const std::string& d) {
            return status_of(d) == "487" && sip_core_peer::header_of(d, "Call-ID") == "in-cancel";
        }));
        settle();
        EXPECT_EQ(a->notify.count("ended", id), ended + 1);
    }
    EXPECT_TRUE(a->notify.of("started").empty());
}

TEST_F(calls, a_fifth_call_fails_with_an_error_and_no_call_id)
{
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 4; ++i) {
        std::int32_t id = -7;
        ASSERT_FALSE(place(id).empty());
        ids.push_back(id);
    }
    // Four calls take ids 0 to 3; the fifth outgoing call fails and sets its id to -1.
    EXPECT_EQ(ids, (std::vector<std::int32_t>{0, 1, 2, 3}));
    std::int32_t fifth = 99;
    EXPECT_NE(a->agent->MakeCall("default_user", key, fifth), 0);
    EXPECT_EQ(fifth, -1);
    // A fifth incoming INVITE is refused with 486 and never reported as incoming.
    EXPECT_EQ(status_of(ring("in-fifth")), "486") << "an incoming fifth call is busy";
    EXPECT_TRUE(a->notify.of("incoming").empty());

    ASSERT_EQ(a->agent->HangupCall(2), 0);
    std::int32_t again = -1;
    EXPECT_EQ(a->agent->MakeCall("default_user", key, again), 0);
    // Ending call 2 frees its slot, and the next call takes id 2 again.
    EXPECT_EQ(again, 2) << "an ended call's slot is free again";
}

// The core's end of a call's audio tunnel, sending every datagram back where it came from:
// the agent hears its own microphone.
class tunnel_echo {
public:
    // Binds loopback with port 0 so the kernel picks one, then reads it back with getsockname; the
    // thread starts only after fd_ and port_ are set.
    tunnel_echo()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~tunnel_echo()
    {
        // The loop checks stop_ between polls of 50 ms, so the join returns shortly after.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    tunnel_echo(const tunnel_echo&) = delete;
    tunnel_echo& operator=(const tunnel_echo&) = delete;
    std::uint16_t port() const { return port_; }

private:
    void run()
    {
        char buffer[2048];
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            // A timeout or failed poll just loops back to the stop_ check.
            if (::poll(&ready, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            // Each datagram returns to the address it came from, so the agent's RTP comes back to
            // the port it left.
            const auto got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got > 0)
                ::sendto(fd_, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A microphone that plays a steady tone (peak 8000, bridge level 62), and no speaker.
struct tone_microphone {
    tone_microphone()
    {
        // The tone file is written into the temporary directory and becomes the wav_file device's
        // input.
        EXPECT_TRUE(media::test::write_tone_wav(dir.str() + "/tone.wav", 440, 16000, 1.0));
        device = {media::sound_device_kind::wav_file, "", "", dir.str() + "/tone.wav", ""};
    }
    tavlo::test::temp_dir dir;
    media::sound_device_config device;
};

// A microphone file that is not there: the sound device cannot be opened, as on a machine
// with no sound card.
struct missing_microphone {
    tavlo::test::temp_dir dir;
    // dir is declared before device, so it exists when device's initializer calls dir.str().
    media::sound_device_config device{media::sound_device_kind::wav_file, "", "", dir.str() + "/none.wav", ""};
};

// The agent's audio controls on the media layer's endpoint, through calls whose audio the
// core's tunnel echoes.
template <class Device>
class calls_on_device : private Device, public calls {
protected:
    // Device is the first base, so it is built before calls, and its device is ready when calls'
    // constructor reads it through the pointer.
    calls_on_device() : calls(&this->Device::device) {}

    // Places a call the core answers with PCMU at the echo; false when it never starts.
    bool talk(std::int32_t& id)
    {
        // Counting the starts first lets the wait look for exactly one more, whatever calls came
        // before.
        const std::size_t started = a->notify.of("started").size();
        const std::string invite = place(id);
        if (invite.empty()) return false;
        // The answer offers only PCMU at the echo's port, so the call's audio goes out to the echo
        // and comes back.
        const std::string sdp = "v=0\r\no=- 8 8 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                                std::to_string(echo.port()) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        answer(invite, 200, "OK", sdp);
        return a->notify.wait_for("started", started + 1, 5s);
    }
    void hang_up(std::int32_t id)
    {
        const std::size_t ended = a->notify.of("ended").size();
        ASSERT_EQ(a->agent->HangupCall(id), 0);
        // The BYE is looked for after seen, and seen then moves on so the next hang_up cannot
        // match this one.
        const auto bye = core.wait_for([](const std::string& d) { return is_request(d, "BYE"); }, 5s, seen);
        ASSERT_TRUE(bye);
        seen = core.received_count();
        core.send_to(a->agent->BoundSipPort(), sip_core_peer::response_to(bye->text, 200, "OK"));
        ASSERT_TRUE(a->notify.wait_for("ended", ended + 1, 5s));
    }
    // Waits until the levels satisfy the condition; the last levels read go to the out values.
    bool levels_become(const std::function<bool(std::uint32_t, std::uint32_t)>& condition, std::uint32_t& transmit,
                       std::uint32_t& receive)
    {
        // Retries for up to 5 seconds; a failing GetSignalLevel counts as not yet, and the out
        // values keep the last reading.
        return tavlo::test::wait_until([&] {
            return a->agent->GetSignalLevel(transmit, receive) == 0 && condition(transmit, receive);
        }, 5s);
    }
    std::int32_t sound_volume()
    {
        std::int32_t volume = -1;
        EXPECT_EQ(a->agent->GetSoundVolume(volume), 0);
        return volume;
    }
    std::int32_t input_volume()
    {
        std::int32_t volume = -1;
        EXPECT_EQ(a->agent->GetInputVolume(volume), 0);
        return volume;
    }

    tunnel_echo echo;
};
class calls_with_sound : public calls_on_device<tone_microphone> {};
class calls_without_sound : public calls_on_device<missing_microphone> {};

TEST_F(calls_with_sound, signal_levels_follow_the_bridge_levels_and_the_volume_settings)
{
    std::int32_t id = -1;
    ASSERT_TRUE(talk(id));
    std::uint32_t transmit = 0;
    std::uint32_t receive = 0;
    // The tone must leave at its bridge level and come back through the echo before the volumes
    // are changed.
    ASSERT_TRUE(levels_become([](auto t, auto r) { return t >= 60 && r >= 50; }, transmit, receive))
        << "the tone goes out and comes back: " << transmit << ", " << receive;
    EXPECT_EQ(a->notify.count("no sound", id), 0u) << "the device opened";
    const std::uint32_t full = transmit;

    ASSERT_EQ(a->agent->SetInputVolume(0.0f), 0);
    EXPECT_TRUE(levels_become([](auto t, auto r) { return t == 0 && r == 0; }, transmit, receive))
        << "a muted microphone sends silence, and silence comes back: " << transmit << ", " << receive;
    ASSERT_EQ(a->agent->SetInputVolume(1.0f), 0);
    ASSERT_EQ(a->agent->SetSoundVolume(0.0f), 0);
    EXPECT_TRUE(levels_become([](auto t, auto r) { return t > 0 && r == 0; }, transmit, receive))
        << "a muted speaker hears nothing: " << transmit << ", " << receive;
    ASSERT_EQ(a->agent->SetSoundVolume(1.0f), 0);
    // SetInputVolume and SetSoundVolume change the bridge's levels but not the settings the
    // getters report, which stay at 100.
    EXPECT_EQ(input_volume(), 100) << "the bridge's levels are not the volume settings";
    EXPECT_EQ(sound_volume(), 100);

    ASSERT_EQ(a->agent->SetInputVolumeSetting(50, false), 0);
    EXPECT_EQ(input_volume(), 50);
    // Half the setting halves the level, allowing one less for rounding: a full level of 62
    // accepts 31 or 30.
    EXPECT_TRUE(levels_become([&](auto t, auto) { return t == full / 2 || t + 1 == full / 2; }, transmit, receive))
        << "half the microphone's volume, half its level: " << transmit << " of " << full;
    ASSERT_EQ(a->agent->SetInputVolumeSetting(0, false), 0);
    EXPECT_TRUE(levels_become([](auto t, auto) { return t == 0; }, transmit, receive)) << transmit;
    // Negative settings are refused with EINVAL and leave the earlier setting of 0 in place.
    EXPECT_EQ(a->agent->SetInputVolumeSetting(-1, true), EINVAL);
    EXPECT_EQ(a->agent->SetOutputVolumeSetting(-1, false), EINVAL);
    EXPECT_EQ(input_volume(), 0) << "a refused setting changes nothing";
    hang_up(id);
}

// A volume setting holds for the sound device open now; kept, also for the calls after it.
TEST_F(calls_with_sound, kept_volume_settings_outlast_the_call_and_others_end_with_it)
{
    EXPECT_EQ(a->agent->SetOutputVolumeSetting(70, false), 0);
    // The not-kept setting of 70 needs an open device, so without a call the volume stays 100.
    EXPECT_EQ(sound_volume(), 100) << "with no call, a setting that is not kept applies to nothing";

    std::int32_t id = -1;
    ASSERT_TRUE(talk(id));
    std::uint32_t transmit = 0;
    std::uint32_t receive = 0;
    ASSERT_TRUE(levels_become([](auto t, auto) { return t >= 60; }, transmit, receive)) << transmit;
    const std::uint32_t full = transmit;
    // The input setting is kept and the output setting is not, so only the input one outlasts the
    // call.
    ASSERT_EQ(a->agent->SetInputVolumeSetting(50, true), 0);
    ASSERT_EQ(a->agent->SetOutputVolumeSetting(30, false), 0);
    EXPECT_EQ(input_volume(), 50);
    EXPECT_EQ(sound_volume(), 30);
    hang_up(id);

    // The sound device closes a moment after the call.
    EXPECT_TRUE(tavlo::test::wait_until([&] { return sound_volume() == 100; }, 5s))
        << "the setting that was not kept went with the call's device";
    EXPECT_EQ(input_volume(), 50);

    ASSERT_TRUE(talk(id));
    EXPECT_EQ(input_volume(), 50) << "the kept setting holds for the next call";
    EXPECT_EQ(sound_volume(), 100);
    // The kept setting of 50 again halves the new call's microphone level against the first call's
    // full level.
    EXPECT_TRUE(levels_become([&](auto t, auto) { return t > 0 && (t == full / 2 || t + 1 == full / 2); }, transmit,
                              receive))
        << "the next call's microphone starts at half its level: " << transmit << " of " << full;
    hang_up(id);
}

// With no sound device the call still connects and goes on; the host hears of it once, so
// that it can tell the user nothing will be heard.
TEST_F(calls_without_sound, a_call_whose_sound_device_cannot_open_goes_on_and_is_reported_once)
{
    std::int32_t id = -1;
    ASSERT_TRUE(talk(id));
    // The report may come later than the start, hence the longer 10 second wait.
    ASSERT_TRUE(a->notify.wait_for("no sound", 1, 10s)) << "never told";
    EXPECT_EQ(a->notify.count("no sound", id), 1u);
    EXPECT_TRUE(a->notify.of("ended").empty()) << "the call goes on";
    hang_up(id);
    // One report in all, counted after the hang-up so nothing arriving late is missed.
    EXPECT_EQ(a->notify.of("no sound").size(), 1u);
}

TEST_F(calls, options_are_answered_by_the_agent)
{
    core.send_to(a->agent->BoundSipPort(), core_request("OPTIONS", core.port(), "opt-1", 1, ""));
    // Any response counts, so the first status the agent sends after the OPTIONS is checked for
    // 200 OK and its Allow list of methods.
    const auto answer = core.wait_for([](const std::string& d) { return status_of(d) != ""; }, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text.substr(0, answer->text.find("\r\n")), "SIP/2.0 200 OK");
    EXPECT_EQ(sip_core_peer::header_of(answer->text, "Allow"), "INVITE, ACK, BYE, CANCEL, OPTIONS, MESSAGE, WHISPER, NOTIFY");
}

}  // namespace
