/*
 * Tests calls between the two cores of a two_core_bed, with Alice on core 0 calling Bob on core 1
 * through raw SIP text that the tests write and read at each user's agent. The fixture logs both
 * users in, each with a media socket pair opened inside its core's namespace. Each test first
 * rings with an INVITE, then plays Bob's answers itself. The tests then check what reaches the
 * agents and media sockets and what the cores logged. Helpers build the SIP text, match received
 * datagrams by method or status and Call-ID, and read the RTP and RTCP ports an SDP body names.
 */
#include "support/two_core_bed.h"
#include "support/two_core_bed_users.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/other_user.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::sip_agent;
using tavlo::test::two_core_bed;
using tavlo::test::wait_until;

// An agent's media socket pair: RTP on an even port and RTCP right above it, as SDP assumes
// when no a=rtcp line names another.
class media_ports {
public:
    // Up to 50 tries: bind any loopback port for RTP, then try the port just above it for RTCP. If
    // that one is taken, open returns -1 and the RTP socket is closed before the next try. For
    // example, if the system picks 40000, RTCP needs 40001.
    media_ports()
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            rtp_ = open(0);
            port_ = bound_port(rtp_);
            rtcp_ = open(static_cast<std::uint16_t>(port_ + 1));
            if (rtcp_ >= 0) return;
            ::close(rtp_);
        }
        // Reached only after every try found the port above taken.
        throw std::runtime_error("media_ports: no adjacent pair of ports");
    }
    ~media_ports()
    {
        ::close(rtp_);
        ::close(rtcp_);
    }
    media_ports(const media_ports&) = delete;
    media_ports& operator=(const media_ports&) = delete;

    std::uint16_t rtp_port() const { return port_; }
    void send_rtp(std::uint16_t to, const std::string& data) const { send(rtp_, to, data); }
    void send_rtcp(std::uint16_t to, const std::string& data) const { send(rtcp_, to, data); }
    // Everything that arrived so far on each socket.
    const std::vector<std::string>& rtp() { return drain(rtp_, rtp_in_); }
    const std::vector<std::string>& rtcp() { return drain(rtcp_, rtcp_in_); }

private:
    // Port 0 lets the system choose, and failing there throws. A named port that fails returns -1
    // so the constructor can retry. Sockets are non-blocking so drain can stop when nothing is
    // queued.
    static int open(std::uint16_t port)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local.sin_port = htons(port);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return fd;
        if (fd >= 0) ::close(fd);
        if (port == 0) throw std::runtime_error("media_ports: bind failed");
        return -1;
    }
    // Reads back the port the system chose for a socket bound to port 0; the getsockname result is
    // not checked.
    static std::uint16_t bound_port(int fd)
    {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    }
    // Always sends to loopback, and a failed sendto goes unnoticed; tests only see it as missing
    // media.
    static void send(int fd, std::uint16_t to, const std::string& data)
    {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(to);
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
    // Reads until recv returns no datagram (-1 on the non-blocking socket). A zero-length datagram
    // also ends the loop. Datagrams over 2048 bytes arrive truncated.
    static const std::vector<std::string>& drain(int fd, std::vector<std::string>& into)
    {
        char buffer[2048];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            into.emplace_back(buffer, static_cast<std::size_t>(n));
        return into;
    }

    int rtp_ = -1;
    int rtcp_ = -1;
    std::uint16_t port_ = 0;
    std::vector<std::string> rtp_in_;
    std::vector<std::string> rtcp_in_;
};

// media is held by pointer because media_ports cannot be copied or moved, and user is returned by
// value.
struct user : tavlo::test::bed_user {
    std::unique_ptr<media_ports> media;
};

// The media sockets are made inside core i's namespace by run, and only then is the user logged
// in.
user log_in_with_media(two_core_bed& bed, int i)
{
    user u;
    // The agent's media must live where its core's tunnel sockets do.
    u.media = bed.core_namespace(i).run([] { return std::make_unique<media_ports>(); });
    tavlo::test::log_in(bed, i, u);
    return u;
}

// Minimal offer for payload type 0 on loopback with no a=rtcp line, so its reader sends RTCP to
// rtp_port + 1.
std::string audio_offer(std::uint16_t rtp_port)
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
           std::to_string(rtp_port) + " RTP/AVP 0\r\n";
}

// Everything after the first blank line; "" when the datagram has no header end.
std::string body_of(const std::string& datagram)
{
    const auto at = datagram.find("\r\n\r\n");
    return at == std::string::npos ? "" : datagram.substr(at + 4);
}

// Where the SDP tells its reader to send RTP and RTCP.
struct media_target {
    std::uint16_t rtp = 0;
    std::uint16_t rtcp = 0;
};

// For "m=audio 40000 RTP/AVP 0" with no a=rtcp line, the result is rtp 40000 and rtcp 40001. An
// "a=rtcp:40010" after the m line gives rtcp 40010. stoi stops at the first non-digit. Both stay 0
// when no m=audio is found.
media_target target_of(const std::string& sdp)
{
    media_target t;
    const auto m = sdp.find("m=audio ");
    if (m == std::string::npos) return t;
    t.rtp = static_cast<std::uint16_t>(std::stoi(sdp.substr(m + 8)));
    const auto a = sdp.find("a=rtcp:", m);
    t.rtcp = a == std::string::npos ? static_cast<std::uint16_t>(t.rtp + 1)
                                    : static_cast<std::uint16_t>(std::stoi(sdp.substr(a + 7)));
    return t;
}

// An empty sdp drops the Content-Type line and gives Content-Length: 0.
std::string invite(const user& from, const std::string& to, const std::string& call_id, const std::string& sdp)
{
    std::string text = tavlo::test::request_head(*from.agent, "INVITE", to, call_id);
    if (!sdp.empty()) text += "Content-Type: application/sdp\r\n";
    return text + "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// A request to the peer within the call (ACK, BYE).
std::string in_call(const user& from, const std::string& method, const std::string& to, const std::string& call_id)
{
    // The tags follow answer's scheme: for call_id "call-1" and method "BYE", the branch is
    // z9hG4bKcall-1BYE, the From tag call-1t and the To tag call-1b. CSeq 2 tells these apart from
    // the INVITE's CSeq in the matching responses.
    const std::string local = "127.0.0.1:" + std::to_string(from.agent->port());
    const std::string uri = "sip:" + to + "@127.0.0.1";
    return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + local + ";branch=z9hG4bK" + call_id + method +
           "\r\nFrom: <sip:default_user@127.0.0.1>;tag=" + call_id + "t\r\nTo: <" + uri + ">;tag=" + call_id +
           "b\r\nCall-ID: " + call_id + "\r\nCSeq: 2 " + method + "\r\nContent-Length: 0\r\n\r\n";
}

// The callee's agent answers the request it was handed.
std::string answer(const std::string& request, const std::string& status, const std::string& sdp = "")
{
    // Copies Via, From, Call-ID and CSeq from the request and tags To with the Call-ID plus "b",
    // the tag that in_call later names.
    std::string text = "SIP/2.0 " + status + "\r\n";
    for (const char* name : {"via", "from", "call-id", "cseq"})
        text += std::string(name) + ": " + sip_agent::header_of(request, name) + "\r\n";
    text += "to: " + sip_agent::header_of(request, "to") + ";tag=" + sip_agent::header_of(request, "call-id") + "b\r\n";
    text += "contact: <sip:default_user@127.0.0.1>\r\n";
    if (!sdp.empty()) text += "content-type: application/sdp\r\n";
    return text + "content-length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// rfind from position 0 is a prefix test: the start line must begin with the method.
bool is_request(const std::string& d, const std::string& method, const std::string& call_id)
{
    return d.rfind(method + " ", 0) == 0 && sip_agent::header_of(d, "call-id") == call_id;
}

bool is_response(const std::string& d, const std::string& status, const std::string& call_id)
{
    return sip_agent::status_of(d) == status && sip_agent::header_of(d, "call-id") == call_id;
}

// Both cores up, both users logged in with their media sockets and seeing each other online.
class two_core_call : public tavlo::test::two_users_on_the_bed<user> {
protected:
    // The base fixture skips without root; neither a skip nor a fatal failure may reach the agent
    // below.
    void SetUp() override
    {
        two_users_on_the_bed::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Bob's agent answers calls itself, as the user would.
        bob.agent->answer_requests(false);
    }

    // Makes the base fixture log both users in with media sockets.
    user log_in_user(int core) override { return log_in_with_media(*bed, core); }

    // Alice calls Bob; returns the INVITE as Bob's agent got it ("" when it never came).
    std::string ring(const std::string& call_id)
    {
        // The offer names Alice's own RTP port. Bob should get an SDP with another port, the one
        // his core's tunnel listens on.
        alice.agent->send_raw(invite(alice, bob.key, call_id, audio_offer(alice.media->rtp_port())));
        const auto got =
            bob.agent->wait_for([&](const std::string& d) { return is_request(d, "INVITE", call_id); }, 60s);
        return got ? *got : "";
    }

    // The core logged it before the agent could see its effect; only the pipe may lag.
    bool logged(int core, const std::string& text) { return !bed->core(core).wait_for_line(text, 5s).empty(); }

    // Tests take a count before an action and compare after it, so lines from earlier in the test
    // do not count.
    std::size_t times_logged(int core, const std::string& text)
    {
        return static_cast<std::size_t>(tavlo::test::count_lines(bed->core(core), text));
    }
};

TEST_F(two_core_call, media_crosses_the_tunnels_a_second_call_is_busy_and_bye_ends_it)
{
    // Step one: the INVITE must cross, held by Bob's core until a tunnel from it reached Alice's
    // core.
    const std::string at_bob = ring("call-1");
    ASSERT_FALSE(at_bob.empty()) << "the INVITE reaches Bob";
    EXPECT_TRUE(logged(1, "Delaying the voice invite packet")) << "Bob's core held the INVITE";
    EXPECT_TRUE(logged(0, "accepted new incoming RTP tunnel from " + bob.key))
        << "and let it go once a tunnel from Bob's core reached Alice's";
    // The bed's cores listen on ports the system chose: forwarded requests must name them.
    EXPECT_EQ(sip_agent::header_of(at_bob, "contact").find("127.0.0.1:0>"), std::string::npos) << at_bob;
    // A zero port would mean the core named its configured port rather than the one it is bound
    // to.
    EXPECT_EQ(sip_agent::header_of(at_bob, "via").find("127.0.0.1:0;"), std::string::npos) << at_bob;
    const std::string offer = body_of(at_bob);
    EXPECT_NE(offer.find("c=IN IP4 127.0.0.1"), std::string::npos) << offer;
    const media_target bob_sends = target_of(offer);
    ASSERT_NE(bob_sends.rtp, 0) << offer;
    EXPECT_NE(bob_sends.rtp, alice.media->rtp_port()) << "Bob is pointed at his core's tunnel, not Alice's port";

    // Bob answers with his own media port, which Alice should again see replaced by her core's
    // tunnel port.
    bob.agent->send_raw(answer(at_bob, "200 OK", audio_offer(bob.media->rtp_port())));
    const auto ok = alice.agent->wait_for([](const std::string& d) { return is_response(d, "200", "call-1"); }, 60s);
    ASSERT_TRUE(ok) << "Bob's 200 reaches Alice";
    EXPECT_TRUE(logged(0, "Delaying the voice invite ACK")) << "Alice's core held the 200";
    EXPECT_TRUE(logged(1, "accepted new incoming RTP tunnel from " + alice.key));
    const media_target alice_sends = target_of(body_of(*ok));
    ASSERT_NE(alice_sends.rtp, 0) << *ok;
    alice.agent->send_raw(in_call(alice, "ACK", bob.key, "call-1"));
    // From here Bob's agent answers requests itself, which is what confirms the BYE later on.
    bob.agent->answer_requests(true);

    // Each side sends to where the SDP it received points, that is, into its own core's tunnel.
    alice.media->send_rtp(alice_sends.rtp, "rtp from alice");
    alice.media->send_rtcp(alice_sends.rtcp, "rtcp from alice");
    bob.media->send_rtp(bob_sends.rtp, "rtp from bob");
    bob.media->send_rtcp(bob_sends.rtcp, "rtcp from bob");
    ASSERT_TRUE(wait_until(
        [&] {
            // All four sockets must have something before the contents are compared.
            return !bob.media->rtp().empty() && !bob.media->rtcp().empty() && !alice.media->rtp().empty() &&
                   !alice.media->rtcp().empty();
        },
        30s))
        << "media in both directions";
    EXPECT_EQ(bob.media->rtp()[0], "rtp from alice");
    EXPECT_EQ(bob.media->rtcp()[0], "rtcp from alice");
    EXPECT_EQ(alice.media->rtp()[0], "rtp from bob");
    EXPECT_EQ(alice.media->rtcp()[0], "rtcp from bob");

    // The bed has two users, so the second caller is Alice again; offering no media keeps her
    // own core's call as it is.
    alice.agent->send_raw(invite(alice, bob.key, "call-2", ""));
    const auto busy = alice.agent->wait_for([](const std::string& d) { return is_response(d, "486", "call-2"); }, 30s);
    ASSERT_TRUE(busy) << "a second call during the call is refused";
    EXPECT_EQ(sip_agent::first_line(*busy), "SIP/2.0 486 Busy Here");
    // A 1 ms wait only looks at what Bob already received: the refused INVITE must never have
    // reached him.
    EXPECT_FALSE(bob.agent->wait_for([](const std::string& d) { return is_request(d, "INVITE", "call-2"); }, 1ms));

    // Counts before the BYE, so the test needs a close line that is new on each core.
    const std::size_t closed[2] = {times_logged(0, "closing the RTP tunnel."), times_logged(1, "closing the RTP tunnel.")};
    alice.agent->send_raw(in_call(alice, "BYE", bob.key, "call-1"));
    // CSeq "2 BYE" tells this 200 apart from the INVITE's 200 for the same Call-ID.
    ASSERT_TRUE(alice.agent->wait_for([](const std::string& d) { return is_response(d, "200", "call-1") &&
                                                                        sip_agent::header_of(d, "cseq") == "2 BYE"; },
                                      30s))
        << "Bob's agent confirms the BYE";
    for (int core : {0, 1})
        EXPECT_TRUE(wait_until([&] { return times_logged(core, "closing the RTP tunnel.") > closed[core]; }, 5s))
            << "core " << core << " closes the call's tunnels";
    // Each socket already holds one datagram; a second one would mean a tunnel still carried
    // media.
    alice.media->send_rtp(alice_sends.rtp, "late rtp");
    bob.media->send_rtp(bob_sends.rtp, "late rtp");
    EXPECT_FALSE(wait_until([&] { return bob.media->rtp().size() > 1 || alice.media->rtp().size() > 1; }, 3s))
        << "the tunnels are closed";
}

// Alice's program stops her agent during a call and another user takes its port; when Bob
// goes silent, Alice's core ends the call at its agent: that BYE must reach nobody else.
TEST_F(two_core_call, the_bye_for_a_silent_peer_goes_to_no_port_the_user_let_go)
{
    const std::string at_bob = ring("call-1");
    ASSERT_FALSE(at_bob.empty()) << "the INVITE reaches Bob";
    bob.agent->send_raw(answer(at_bob, "200 OK", audio_offer(bob.media->rtp_port())));
    ASSERT_TRUE(alice.agent->wait_for([](const std::string& d) { return is_response(d, "200", "call-1"); }, 60s));
    alice.agent->send_raw(in_call(alice, "ACK", bob.key, "call-1"));
    ASSERT_TRUE(logged(1, "accepted new incoming RTP tunnel from " + alice.key));

    // Kept before the reset, so the other listener can bind the same port.
    const std::uint16_t port = alice.agent->port();
    // Withdrawing the agent's port must be confirmed with 0 before the agent goes away.
    ASSERT_EQ(bed->core(0).name_agent(0), 0);
    alice.agent.reset();
    // Made inside core 0's namespace, since only there would a packet to this loopback port
    // arrive.
    auto other = bed->core_namespace(0).run([port] { return std::make_unique<tavlo::test::other_user_listener>(port); });
    ASSERT_TRUE(other->ready()) << "the other user holds the agent's old port";

    // Moving the tunnel clock ahead lets the tunnel checks find Bob silent without waiting in real
    // time.
    ASSERT_TRUE(bed->core(0).advance_tunnel_clock(31s));
    ASSERT_TRUE(logged(0, "at the agent: the peer is gone")) << "Alice's core ends the call";
    EXPECT_TRUE(logged(0, "the BYE for call [call-1] is not sent"));
    // The other user must get nothing within half a second.
    EXPECT_EQ(other->received(500ms), std::vector<std::string>{});
}

TEST_F(two_core_call, after_a_declined_call_a_new_call_is_taken)
{
    const std::string first = ring("declined");
    ASSERT_FALSE(first.empty());
    bob.agent->send_raw(answer(first, "603 Decline"));
    ASSERT_TRUE(alice.agent->wait_for([](const std::string& d) { return is_response(d, "603", "declined"); }, 30s));
    // After a 603, Alice acknowledges the refusal herself with an in-call ACK.
    alice.agent->send_raw(in_call(alice, "ACK", bob.key, "declined"));

    const std::string second = ring("taken");
    ASSERT_FALSE(second.empty()) << "the new call reaches Bob instead of a 486";
    bob.agent->send_raw(answer(second, "200 OK", audio_offer(bob.media->rtp_port())));
    const auto ok = alice.agent->wait_for([](const std::string& d) { return is_response(d, "200", "taken"); }, 60s);
    ASSERT_TRUE(ok);
    // Bob sends to the tunnel port named in the second INVITE he received.
    const media_target bob_sends = target_of(body_of(second));
    bob.media->send_rtp(bob_sends.rtp, "rtp on the new call");
    EXPECT_TRUE(wait_until([&] { return !alice.media->rtp().empty(); }, 30s)) << "its media flows";
    // No 486 may be among Alice's received datagrams at all.
    EXPECT_FALSE(alice.agent->wait_for([](const std::string& d) { return sip_agent::status_of(d) == "486"; }, 1ms));
}

// Alice's program goes while Bob's agent rings for her call: his core ends the call at his
// agent with a CANCEL in her name, and plays her part of what follows.
TEST_F(two_core_call, the_refusal_of_a_call_whose_caller_is_gone_is_acknowledged_and_goes_nowhere)
{
    const std::string at_bob = ring("call-gone");
    ASSERT_FALSE(at_bob.empty()) << "the INVITE reaches Bob";
    bob.agent->send_raw(answer(at_bob, "180 Ringing"));
    ASSERT_TRUE(alice.agent->wait_for([](const std::string& d) { return is_response(d, "180", "call-gone"); }, 30s));
    // Core 0 dies without a word to Bob's core, as in a crash.
    bed->core(0).kill_now();

    // Moving core 1's tunnel clock ahead lets it notice that Alice's core is gone.
    ASSERT_TRUE(bed->core(1).advance_tunnel_clock(11s));
    const auto cancel =
        bob.agent->wait_for([](const std::string& d) { return is_request(d, "CANCEL", "call-gone"); }, 30s);
    ASSERT_TRUE(cancel) << "the ringing ends in Alice's name";
    const std::string towards_alice = "forwarding message to: " + alice.key;
    // The baseline for checking that nothing from here on is forwarded towards Alice.
    const std::size_t forwarded = times_logged(1, towards_alice);

    bob.agent->send_raw(answer(*cancel, "200 OK"));
    const std::string refusal = answer(at_bob, "487 Request Terminated");
    // The agent's 487, and a copy as its transaction sends while no ACK came.
    for (int copy = 1; copy <= 2; ++copy) {
        // Passed to wait_for so only datagrams after this copy count; the first copy's ACK must
        // not satisfy the second wait.
        const std::size_t before = bob.agent->received_count();
        bob.agent->send_raw(refusal);
        const auto ack = bob.agent->wait_for(
            [](const std::string& d) { return is_request(d, "ACK", "call-gone"); }, 10s, before);
        if (!ack) {
            // Prints core 1's whole log before failing, so the failure shows what the core did.
            for (const auto& l : bed->core(1).lines()) std::printf("core 1: %s\n", l.c_str());
            FAIL() << "copy " << copy << " of the 487 is not acknowledged";
        }
        EXPECT_EQ(sip_agent::header_of(*ack, "cseq"), "1 ACK");
        EXPECT_EQ(sip_agent::header_of(*ack, "to"), sip_agent::header_of(refusal, "to")) << "with the 487's tag";
        // Bob's core acknowledges within the INVITE's own transaction, as Alice's side would have
        // done.
        EXPECT_EQ(sip_agent::header_of(*ack, "via"), sip_agent::header_of(at_bob, "via")) << "in the INVITE's transaction";
    }
    EXPECT_EQ(times_logged(1, towards_alice), forwarded) << "nothing of it goes towards Alice";
}

}  // namespace
