// Two real agents, each on its own core in a network namespace of its own, calling each
// other through the cores' tunnels: cancel, reject, answer, busy and hang-up, each call ending
// with exactly one OnCallEnded on each side that saw it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "agent_fixture.h"
#include "core/media/audio_analysis.h"
#include "core/media/wav_file.h"
#include "support/netns.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/two_core_bed.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::agent_under_test;
using tavlo::test::connectivity_lines;
using tavlo::test::greetings_answered;
using tavlo::test::two_core_bed;
using tavlo::test::wait_until;

struct user {
    std::unique_ptr<agent_under_test> agent;
    std::string key;

    vmccore::CPJSipClient& sip() { return *agent->agent; }
    std::size_t count(const std::string& kind, std::int64_t id) const { return agent->notify.count(kind, id); }
    std::size_t count(const std::string& kind) const { return agent->notify.of(kind).size(); }
    bool wait(const std::string& kind, std::size_t n, std::chrono::milliseconds deadline = 60s) const
    {
        return agent->notify.wait_for(kind, n, deadline);
    }
};

user log_in(two_core_bed& bed, int core, vmccore::agent_options options = tavlo::test::test_agent_options())
{
    user u;
    const std::uint16_t port = bed.core(core).sip_port();
    // The agent's threads and sockets live in the namespace of the thread that starts it.
    u.agent = bed.core_namespace(core).run([port, &options] { return std::make_unique<agent_under_test>(port, options); });
    EXPECT_EQ(bed.core(core).name_agent(u.agent->agent->BoundSipPort()), 0);
    EXPECT_TRUE(u.agent->agent->AddAccount("default_user"));
    EXPECT_EQ(u.agent->agent->SendRegister("default_user", true), 0);
    EXPECT_TRUE(u.agent->notify.wait_for("register", 1, 20s));
    u.key = bed.registered_key(core);
    return u;
}

bool sees_open(const user& watcher, const std::string& key)
{
    for (const auto& e : watcher.agent->notify.of("presence"))
        for (const auto& [contact, status] : e.presence)
            if (contact == key && status == "open") return true;
    return false;
}

// Subscribes each to the other until both see the other open.
testing::AssertionResult meet(user& alice, user& bob)
{
    for (int round = 0; round < 8; ++round) {
        if (alice.sip().SendSubscribe("default_user", bob.key, true) != 0 ||
            bob.sip().SendSubscribe("default_user", alice.key, true) != 0)
            return testing::AssertionFailure() << "a SUBSCRIBE could not be sent";
        if (wait_until([&] { return sees_open(alice, bob.key) && sees_open(bob, alice.key); }, 15s))
            return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the agents never saw each other open";
}

// Alice calls Bob and waits for his agent to report it; Bob's call id, -1 when it never rang.
std::int64_t ring(user& alice, user& bob, std::int32_t& alice_id)
{
    const std::size_t before = bob.count("incoming");
    EXPECT_EQ(alice.sip().MakeCall("default_user", bob.key, alice_id), 0);
    EXPECT_GE(alice_id, 0);
    EXPECT_EQ(alice.count("ringing", alice_id) > 0, true) << "ringing is reported as the INVITE leaves";
    if (!bob.wait("incoming", before + 1)) return -1;
    const auto incoming = bob.agent->notify.of("incoming").back();
    EXPECT_EQ(incoming.user, alice.key) << "the caller is Alice's key";
    return incoming.code;
}

TEST(two_core_agents, cancel_reject_answer_busy_and_hang_up_each_end_once_on_each_side)
{
    TAVLO_REQUIRE_NETNS();
    two_core_bed bed(12);
    ASSERT_TRUE(bed.start_core(0).wait_started());
    ASSERT_TRUE(bed.start_core(1).wait_started());
    user alice = log_in(bed, 0);
    user bob = log_in(bed, 1);
    ASSERT_EQ(alice.key.size(), 64u);
    ASSERT_EQ(bob.key.size(), 64u);
    ASSERT_TRUE(meet(alice, bob));

    std::size_t alice_ended = 0, bob_ended = 0;
    const auto both_ended_once_more = [&](const char* what) {
        ++alice_ended;
        ++bob_ended;
        EXPECT_TRUE(alice.wait("ended", alice_ended)) << what;
        EXPECT_TRUE(bob.wait("ended", bob_ended)) << what;
        std::this_thread::sleep_for(2s);  // room for a repeat to show
        EXPECT_EQ(alice.count("ended"), alice_ended) << what;
        EXPECT_EQ(bob.count("ended"), bob_ended) << what;
    };

    {
        SCOPED_TRACE("Alice cancels while Bob's agent rings");
        std::int32_t a = -1;
        const std::int64_t b = ring(alice, bob, a);
        ASSERT_GE(b, 0) << "the call rings at Bob";
        ASSERT_EQ(alice.sip().HangupCall(a), 0);
        EXPECT_EQ(alice.count("ended", a), 1u) << "reported at once by the agent itself";
        both_ended_once_more("cancel");
    }
    {
        SCOPED_TRACE("Bob declines");
        std::int32_t a = -1;
        const std::int64_t b = ring(alice, bob, a);
        ASSERT_GE(b, 0);
        ASSERT_EQ(bob.sip().RejectCall(b), 0);
        both_ended_once_more("reject");
    }
    {
        SCOPED_TRACE("Bob answers; a second call meets a busy Bob; Alice hangs up");
        std::int32_t a = -1;
        const std::int64_t b = ring(alice, bob, a);
        ASSERT_GE(b, 0);
        ASSERT_EQ(bob.sip().AcceptCall(b), 0);
        ASSERT_TRUE(alice.wait("started", 1)) << "Alice's call is established";
        ASSERT_TRUE(bob.wait("started", 1)) << "and Bob's";
        EXPECT_EQ(alice.count("started", a), 1u);
        EXPECT_EQ(bob.count("started", b), 1u);

        const std::size_t bob_incoming = bob.count("incoming");
        std::int32_t second = -1;
        ASSERT_EQ(alice.sip().MakeCall("default_user", bob.key, second), 0);
        ASSERT_NE(second, a);
        EXPECT_TRUE(wait_until([&] { return alice.count("ended", second) == 1; }, 60s)) << "Bob's core answers busy";
        ++alice_ended;
        EXPECT_EQ(bob.count("incoming"), bob_incoming) << "Bob's agent never sees the second call";

        ASSERT_EQ(alice.sip().HangupCall(a), 0);
        both_ended_once_more("hang-up");
        EXPECT_EQ(alice.count("started"), 1u);
        EXPECT_EQ(bob.count("started"), 1u);
    }
}

// What a speaker file heard, from its first to its last audible frame.
media::test::tone_report heard_in(const std::string& path)
{
    media::wav_audio heard;
    if (!media::read_wav(path, heard) || heard.sample_rate == 0) return {};
    const std::size_t frame = heard.sample_rate / 50;
    std::size_t end = heard.samples.size() / frame * frame;
    while (end >= frame && media::test::rms(&heard.samples[end - frame], frame) <= 1000) end -= frame;
    heard.samples.resize(end);
    return media::test::analyse_tone(heard.samples, heard.sample_rate);
}

// Samples in a speaker file so far: it is readable while it grows.
std::size_t samples_heard(const std::string& path)
{
    media::wav_audio heard;
    return media::read_wav(path, heard) ? heard.samples.size() : 0;
}

// What a speaker file held so far: the 20 ms frames with sound from sample `from` on, and the
// share of frames with sound since the first one.
struct hearing {
    std::size_t audible_since = 0;
    double present = 0;
};

hearing heard_so_far(const std::string& path, std::size_t from)
{
    hearing out;
    media::wav_audio heard;
    if (!media::read_wav(path, heard) || heard.sample_rate == 0) return out;
    // The sound device closes about a second after a call and writes the file anew when it
    // opens again: a file shorter than `from` holds only what came since.
    if (heard.samples.size() < from) from = 0;
    const std::size_t frame = heard.sample_rate / 50;
    std::size_t frames = 0, audible = 0;
    for (std::size_t at = 0; at + frame <= heard.samples.size(); at += frame) {
        const bool loud = media::test::rms(&heard.samples[at], frame) > 1000;
        if (loud && at >= from) ++out.audible_since;
        if (loud || audible > 0) ++frames;
        if (loud) ++audible;
    }
    out.present = frames ? double(audible) / double(frames) : 0;
    return out;
}

std::size_t lines_with(const tavlo::test::core_process& core, const std::string& text)
{
    std::size_t n = 0;
    for (const auto& line : core.lines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

// Alice on core 0 of the bed and Bob on core 1, logged in and seeing each other.
struct two_users {
    testing::AssertionResult met(const vmccore::agent_options& alice_options = tavlo::test::test_agent_options(),
                                 const vmccore::agent_options& bob_options = tavlo::test::test_agent_options())
    {
        if (!bed.start_core(0).wait_started() || !bed.start_core(1).wait_started())
            return testing::AssertionFailure() << "a core did not start";
        alice = log_in(bed, 0, alice_options);
        bob = log_in(bed, 1, bob_options);
        return meet(alice, bob);
    }

    two_core_bed bed{12};
    user alice, bob;
};

// Alice calls Bob and he answers; each agent plays a tone into the call (Alice 440 Hz, Bob
// 1000 Hz) and writes what it hears to a speaker file.
struct tone_call : two_users {
    testing::AssertionResult answered()
    {
        if (const auto up = ready(); !up) return up;
        return answered_again();
    }

    // Both logged in with their tones and speaker files, no call yet.
    testing::AssertionResult ready()
    {
        // Two seconds hold whole periods of both tones, so the looping microphones never click.
        const unsigned rate = 16000;
        if (!media::test::write_tone_wav(dir.str() + "/440.wav", 440, rate, 2.0) ||
            !media::test::write_tone_wav(dir.str() + "/1000.wav", 1000, rate, 2.0))
            return testing::AssertionFailure() << "the tone files could not be written";
        return met(with_files("/440.wav", alice_hears), with_files("/1000.wav", bob_hears));
    }

    // Another call of the two, once the last has ended at both sides.
    testing::AssertionResult answered_again()
    {
        const std::size_t alice_started = alice.count("started"), bob_started = bob.count("started");
        const std::int64_t b = ring(alice, bob, alice_call);
        if (b < 0 || bob.sip().AcceptCall(b) != 0) return testing::AssertionFailure() << "Bob never answered";
        if (!alice.wait("started", alice_started + 1) || !bob.wait("started", bob_started + 1))
            return testing::AssertionFailure() << "the call's audio never started";
        return testing::AssertionSuccess();
    }

    vmccore::agent_options with_files(const std::string& microphone, const std::string& speaker) const
    {
        vmccore::agent_options options;
        options.sound_device = {media::sound_device_kind::wav_file, "", "", dir.str() + microphone, speaker};
        return options;
    }

    tavlo::test::temp_dir dir;
    std::int32_t alice_call = -1;
    const std::string alice_hears = dir.str() + "/alice_hears.wav", bob_hears = dir.str() + "/bob_hears.wav";
};

// The cores close a call's tunnels after 30 s without audio from the peer. Their clocks are
// moved past that while the call runs: the audio and its RTCP keep the tunnels open, and each
// side's tone reaches the other's speaker file. A single jump past the limit is that much
// silence as the cores see it, and ends the tunnels.
TEST(two_core_agents, audio_keeps_the_tunnels_open_past_their_silence_limit)
{
    TAVLO_REQUIRE_NETNS();
    tone_call call;
    ASSERT_TRUE(call.answered());
    two_core_bed& bed = call.bed;
    user &alice = call.alice, &bob = call.bob;
    const std::string &alice_hears = call.alice_hears, &bob_hears = call.bob_hears;
    const auto advance_both = [&](std::chrono::milliseconds by) {
        return bed.core(0).advance_tunnel_clock(by) && bed.core(1).advance_tunnel_clock(by);
    };
    const std::string silence_ends = "no media through the RTP tunnel", closing = "closing the RTP tunnel.";

    // Each step of 15 s is followed by 5 s of audio heard both ways, in which the RTCP sent every
    // 4 s passes its tunnels too: a tunnel that carries media never looks silent for 30 s. Two
    // steps put the cores 40 s or more past the call's start. A stall under load costs frames
    // that listening on makes up, while a steady loss never gets back to 95%.
    constexpr std::size_t frames_per_step = 250;
    const auto closed_for_silence = [&] {
        return lines_with(bed.core(0), silence_ends) + lines_with(bed.core(1), silence_ends);
    };
    for (int step = 1; step <= 2; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        ASSERT_TRUE(advance_both(15s));
        EXPECT_EQ(closed_for_silence(), 0u) << "a tunnel that carries media is never silent";
        const std::size_t alice_from = samples_heard(alice_hears), bob_from = samples_heard(bob_hears);
        hearing alice_heard, bob_heard;
        EXPECT_TRUE(wait_until([&] {
            std::this_thread::sleep_for(100ms);  // a file read per poll
            alice_heard = heard_so_far(alice_hears, alice_from);
            bob_heard = heard_so_far(bob_hears, bob_from);
            return closed_for_silence() > 0 ||
                   (alice_heard.audible_since >= frames_per_step && alice_heard.present >= 0.95 &&
                    bob_heard.audible_since >= frames_per_step && bob_heard.present >= 0.95);
        }, 60s)) << "Alice heard " << alice_heard.audible_since << " frames since the step, " << alice_heard.present
                 << " of all; Bob " << bob_heard.audible_since << ", " << bob_heard.present;
        EXPECT_EQ(closed_for_silence(), 0u);
    }
    EXPECT_EQ(alice.count("ended"), 0u) << "the call outlives the tunnels' silence limit";
    EXPECT_EQ(bob.count("ended"), 0u);

    // The jump and the check run together on each core's thread, with no datagram between.
    const std::size_t closed_before[2] = {lines_with(bed.core(0), closing), lines_with(bed.core(1), closing)};
    ASSERT_TRUE(advance_both(31s));
    EXPECT_GE(lines_with(bed.core(0), silence_ends), 1u) << "31 s without a datagram end Alice's core's tunnels";
    for (int core : {0, 1})
        EXPECT_GT(lines_with(bed.core(core), closing), closed_before[core]) << "core " << core << " closes the tunnels";

    // Each core ends its agent's call itself, as it would for a peer that is gone.
    ASSERT_TRUE(alice.wait("ended", 1));
    ASSERT_TRUE(bob.wait("ended", 1));
    // The speaker files are complete once the agents are gone.
    alice.agent.reset();
    bob.agent.reset();

    for (const auto& [file, frequency] : {std::pair{alice_hears, 1000.0}, std::pair{bob_hears, 440.0}}) {
        const auto report = heard_in(file);
        std::printf("%s: %.1f Hz, %zu of %zu frames audible\n", file.c_str(), report.frequency, report.audible_frames,
                    report.frames);
        EXPECT_GE(report.frames, 2 * frames_per_step) << file << ": at least the 10 s listened to";
        const double present = report.frames ? double(report.audible_frames) / double(report.frames) : 0;
        EXPECT_GE(present, 0.95) << file << ": " << report.audible_frames << " of " << report.frames;
        EXPECT_NEAR(report.frequency, frequency, frequency * 0.02) << file;
    }
}

// Another user reads each agent's RTP ports in /proc/net/udp and sends to them, 40 times a
// second, one packet of the call's payload type (Opus, 19) from a new socket that it closes at
// once. While calls connect one after the other, each side hears the other in every call: a
// port nobody holds any more never becomes a call's peer.
TEST(two_core_agents, another_users_one_packet_sockets_at_the_agents_rtp_ports_silence_no_call)
{
    TAVLO_REQUIRE_NETNS();
    tone_call call;
    ASSERT_TRUE(call.ready());
    user &alice = call.alice, &bob = call.bob;
    const auto attack = [&](int core, const user& at) {
        const std::uint16_t first = at.agent->rtp_base_port;
        return call.bed.core_namespace(core).run([first] {
            return std::make_unique<tavlo::test::other_user_one_shot_rtp>(first, first + 8, 19, 40);
        });
    };
    const auto at_alice = attack(0, alice), at_bob = attack(1, bob);
    ASSERT_TRUE(at_alice->ready() && at_bob->ready()) << "the other user sends";

    constexpr int calls = 8;
    int alice_silent = 0, bob_silent = 0;
    for (int n = 1; n <= calls; ++n) {
        SCOPED_TRACE("call " + std::to_string(n));
        const std::size_t alice_from = samples_heard(call.alice_hears), bob_from = samples_heard(call.bob_hears);
        ASSERT_TRUE(call.answered_again());
        // Half a second of the other's tone within ten seconds of the answer.
        const auto hears = [](const std::string& path, std::size_t from) {
            return wait_until([&] {
                std::this_thread::sleep_for(100ms);  // a file read per poll
                return heard_so_far(path, from).audible_since >= 25;
            }, 10s);
        };
        alice_silent += hears(call.alice_hears, alice_from) ? 0 : 1;
        bob_silent += hears(call.bob_hears, bob_from) ? 0 : 1;
        const std::size_t alice_ended = alice.count("ended"), bob_ended = bob.count("ended");
        ASSERT_EQ(alice.sip().HangupCall(call.alice_call), 0);
        ASSERT_TRUE(alice.wait("ended", alice_ended + 1) && bob.wait("ended", bob_ended + 1));
    }
    std::printf("under one-packet sockets at both agents' RTP ports: Alice heard nothing in %d of %d calls, Bob in %d\n",
                alice_silent, calls, bob_silent);
    EXPECT_EQ(alice_silent, 0) << "calls in which Alice heard nothing";
    EXPECT_EQ(bob_silent, 0) << "calls in which Bob heard nothing";
}

// What a core logged of its calls and connections, for a failure's story.
void print_call_lines(const tavlo::test::core_process& core, const char* name)
{
    for (const auto& line : core.lines())
        if (line.find("tunnel") != std::string::npos || line.find("call") != std::string::npos ||
            line.find("RTP") != std::string::npos || line.find("ERROR") != std::string::npos ||
            line.find("connection") != std::string::npos)
            std::printf("%s: %s\n", name, line.c_str());
}

// The quiet stretch of a speaker file that begins at or after sample `from` (the longest run of
// silent frames there), in seconds; 0 when there is none.
double silent_stretch(const std::string& path, std::size_t from)
{
    media::wav_audio heard;
    if (!media::read_wav(path, heard) || heard.sample_rate == 0) return 0;
    const std::size_t frame = heard.sample_rate / 50;
    std::size_t longest = 0, run = 0;
    for (std::size_t at = from / frame * frame; at + frame <= heard.samples.size(); at += frame) {
        run = media::test::rms(&heard.samples[at], frame) > 1000 ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return double(longest * frame) / heard.sample_rate;
}

// The link of Alice's core drops during an answered call. When it returns, each core finds its
// tunnel connections broken (too many datagrams lost in a row) and opens them again, so each side
// hears the other within 3 s of the return. A drop longer than the silence limit (moved through on
// the cores' tunnel clocks) ends the call at both sides at the limit.
TEST(two_core_agents, a_link_drop_shorter_than_the_silence_limit_loses_audio_only_while_it_lasts)
{
    TAVLO_REQUIRE_NETNS();
    tone_call call;
    ASSERT_TRUE(call.answered());
    two_core_bed& bed = call.bed;
    user &alice = call.alice, &bob = call.bob;
    const std::string &alice_hears = call.alice_hears, &bob_hears = call.bob_hears;

    // Half a second of the tone, heard on each side from `alice_from` and `bob_from` on.
    const auto both_hear = [&](std::size_t alice_from, std::size_t bob_from, std::chrono::milliseconds deadline) {
        return wait_until([&] {
            std::this_thread::sleep_for(100ms);  // a file read per poll
            return heard_so_far(alice_hears, alice_from).audible_since >= 25 &&
                   heard_so_far(bob_hears, bob_from).audible_since >= 25;
        }, deadline);
    };
    ASSERT_TRUE(both_hear(0, 0, 30s)) << "the call's audio flows both ways";

    const auto link = [&](bool up) { bed.core_namespace(0).ip(std::string("link set eth0 ") + (up ? "up" : "down")); };
    for (const auto cut : {5s, 10s}) {
        SCOPED_TRACE(std::to_string(cut.count()) + " s without the link");
        const std::size_t alice_before = samples_heard(alice_hears), bob_before = samples_heard(bob_hears);
        const auto down = std::chrono::steady_clock::now();
        link(false);
        // The length of the drop is what is tested, not a wait for something to happen.
        std::this_thread::sleep_until(down + cut);
        const std::size_t alice_back = samples_heard(alice_hears), bob_back = samples_heard(bob_hears);
        link(true);
        const double dropped = std::chrono::duration<double>(std::chrono::steady_clock::now() - down).count();
        if (!both_hear(alice_back, bob_back, 30s)) {
            ADD_FAILURE() << "the audio comes back both ways";
            break;
        }
        EXPECT_EQ(alice.count("ended") + bob.count("ended"), 0u) << "the call goes on";
        // Each speaker went quiet for the drop; what it stayed quiet for beyond it is the time from
        // the link's return to audio.
        const double alice_quiet = silent_stretch(alice_hears, alice_before);
        const double bob_quiet = silent_stretch(bob_hears, bob_before);
        std::printf("after a drop of %.1f s: Alice hears Bob %.2f s and Bob hears Alice %.2f s after the return\n",
                    dropped, alice_quiet - dropped, bob_quiet - dropped);
        EXPECT_GT(alice_quiet, dropped - 1.5) << "Alice's speaker was quiet while the link was down";
        EXPECT_GT(bob_quiet, dropped - 1.5) << "Bob's speaker was quiet while the link was down";
        EXPECT_LE(alice_quiet - dropped, 3.0);
        EXPECT_LE(bob_quiet - dropped, 3.0);
    }

    if (HasFailure()) {
        print_call_lines(bed.core(0), "alice's core");
        print_call_lines(bed.core(1), "bob's core");
        return;
    }

    // A drop past the silence limit: the cores' tunnel clocks cross it, second by second, while
    // the link stays down.
    const std::string silence = "no media through the RTP tunnels from the peer";
    link(false);
    const auto down = std::chrono::steady_clock::now();
    std::chrono::seconds moved{0};
    double ended_at[2] = {0, 0};
    const auto advance_both = [&](std::chrono::seconds by) {
        moved += by;
        const bool advanced = bed.core(0).advance_tunnel_clock(by) && bed.core(1).advance_tunnel_clock(by);
        const double on_the_clocks = static_cast<double>(moved.count()) +
                                     std::chrono::duration<double>(std::chrono::steady_clock::now() - down).count();
        for (int core : {0, 1})
            if (ended_at[core] == 0 && lines_with(bed.core(core), silence) > 0) ended_at[core] = on_the_clocks;
        return advanced;
    };
    ASSERT_TRUE(advance_both(25s));
    EXPECT_EQ(ended_at[0] + ended_at[1], 0) << "25 s into the drop";
    while ((ended_at[0] == 0 || ended_at[1] == 0) && moved < 60s) ASSERT_TRUE(advance_both(1s));
    std::printf("a drop past the limit ended the call %.1f s into it at Alice's core and %.1f s at Bob's, on their "
                "clocks\n", ended_at[0], ended_at[1]);
    // The limit runs from the last audio, which came a packet's interval or so before the cut
    // was taken as the drop's start.
    for (int core : {0, 1}) {
        EXPECT_GE(ended_at[core], 29.9) << "core " << core;
        EXPECT_LE(ended_at[core], 32.0) << "core " << core;
    }
    EXPECT_TRUE(alice.wait("ended", 1, 20s)) << "Alice's agent hears the call is over";
    EXPECT_TRUE(bob.wait("ended", 1, 20s)) << "and Bob's";
    link(true);
}

// Alice's link drops for 5 s during an answered call and comes back with its default route, as a
// network manager puts it back; soon after, she hangs up. Her core forgot Bob's device when it
// went offline, and unless it has one again her BYE reaches nobody: Bob's call would run on until
// the silence limit, and the two call records would disagree. She hangs up once the network
// monitor has settled, and within its settle, before her core knows the network is back.
TEST(two_core_agents, a_hang_up_soon_after_a_link_drop_ends_the_call_at_both_sides_together)
{
    TAVLO_REQUIRE_NETNS();
    using clock_type = std::chrono::steady_clock;
    tone_call call;
    two_core_bed& bed = call.bed;
    user &alice = call.alice, &bob = call.bob;
    bed.add_default_route(0);
    ASSERT_TRUE(call.answered());

    const std::string online = "connectivity changing to ONLINE";
    const struct {
        const char* when;
        std::chrono::milliseconds after_return;
        bool before_online;
    } cases[] = {
        {"once the network monitor has settled", 5s, false},
        {"within the network monitor's settle", 1s, true},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(std::string("a hang-up ") + c.when);
        if (k > 0) {
            ASSERT_TRUE(call.answered_again());
        }
        const auto started = clock_type::now();
        ASSERT_TRUE(wait_until([&] {
            std::this_thread::sleep_for(100ms);  // a file read per poll
            // Each call writes its speaker files anew.
            return heard_so_far(call.alice_hears, 0).audible_since >= 25 &&
                   heard_so_far(call.bob_hears, 0).audible_since >= 25;
        }, 30s)) << "the call's audio flows both ways";
        // Bob's core must not be greeting Alice as the link drops: its resend would reach her
        // after the return and give her his device whatever her core does.
        wait_until([&] { return greetings_answered(bed.core(0)) && greetings_answered(bed.core(1)); }, 30s);

        const std::size_t offline_before = lines_with(bed.core(0), "connectivity changing to OFFLINE");
        const auto dropped = clock_type::now();
        bed.set_link(0, false);
        ASSERT_TRUE(wait_until([&] {
            return clock_type::now() - dropped >= 5s &&
                   lines_with(bed.core(0), "connectivity changing to OFFLINE") > offline_before;
        }, 30s)) << "Alice's core notices the drop:" << connectivity_lines(bed.core(0));
        const std::size_t online_before = lines_with(bed.core(0), online);
        bed.set_link(0, true);
        const auto returned = clock_type::now();
        // The moment of the hang-up is what is tested, not a wait for something to happen.
        std::this_thread::sleep_until(returned + c.after_return);
        const bool core_online = lines_with(bed.core(0), online) > online_before;
        const std::size_t bob_ended = bob.count("ended");
        ASSERT_EQ(alice.sip().HangupCall(call.alice_call), 0);
        const auto hung_up = clock_type::now();
        EXPECT_EQ(core_online, !c.before_online) << "Alice's core knew the network was back:"
                                                 << connectivity_lines(bed.core(0));

        // Wait past the silence limit, so that the next call finds Bob free.
        const bool ended = bob.wait("ended", bob_ended + 1, 45s);
        const double lag = std::chrono::duration<double>(clock_type::now() - hung_up).count();
        const double alice_length = std::chrono::duration<double>(hung_up - started).count();
        std::printf("a hang-up %.1f s after the return %s: Bob's call ended %.2f s after Alice's, a call of %.1f s\n",
                    std::chrono::duration<double>(hung_up - returned).count(), c.when, lag, alice_length);
        EXPECT_TRUE(ended) << "Bob's call ends";
        // Both calls began within the answer's moment, so their records agree to the second or so
        // when Bob's ends that soon after Alice's; the silence limit is 30 s.
        EXPECT_LE(lag, 2.0) << "Bob's agent hears the BYE, and his call ends with Alice's";
        EXPECT_EQ(lines_with(bed.core(1), "no media through the RTP tunnels from the peer"), 0u)
            << "the BYE, not the silence limit, ended Bob's call";
        if (HasFailure()) {
            print_call_lines(bed.core(0), "alice's core");
            print_call_lines(bed.core(1), "bob's core");
            return;
        }
        // A drop within the settle would only prolong it: the next case starts once the core
        // knows the network is back.
        ASSERT_TRUE(wait_until([&] { return lines_with(bed.core(0), online) > online_before; }, 20s))
            << connectivity_lines(bed.core(0));
    }
}

// The caller's program is killed during an answered call: nothing tells the callee, whose agent
// keeps sending into its tunnels. Its core ends the call once no audio has arrived for the silence
// limit on its own clock, and the caller, started again, reaches the callee with new calls: one
// after the earlier call ended, one while the callee still holds a call the caller lost.
TEST(two_core_agents, a_call_ends_when_the_other_side_is_killed_and_its_next_calls_ring)
{
    TAVLO_REQUIRE_NETNS();
    tone_call call;
    ASSERT_TRUE(call.answered()) << "first call";
    two_core_bed& bed = call.bed;
    user &alice = call.alice, &bob = call.bob;

    std::size_t bob_incoming = 1, bob_started = 1;
    // Alice calls, Bob answers, both calls run; false when it never got that far.
    const auto answered_call = [&](const char* what) {
        std::int32_t a = -1;
        const std::int64_t b = ring(alice, bob, a);
        EXPECT_GE(b, 0) << what << ": the call rings at Bob";
        if (b < 0) return false;
        ++bob_incoming;
        EXPECT_EQ(bob.count("incoming"), bob_incoming) << what;
        EXPECT_EQ(bob.sip().AcceptCall(b), 0) << what;
        ++bob_started;
        EXPECT_TRUE(alice.wait("started", 1)) << what << ": Alice's call is established";
        EXPECT_TRUE(bob.wait("started", bob_started)) << what << ": Bob's call is established";
        return alice.count("started") == 1 && bob.count("started") == bob_started;
    };
    // kill -9 of Alice's program as her machine drops off the network: nothing, not even a
    // refusal, comes back from her address. The core goes first, so that her agent's BYE reaches
    // nobody; her network comes back for the restart.
    const auto kill_alice = [&] {
        bed.core_namespace(0).ip("link set eth0 down");
        bed.core(0).kill_now();
        alice.agent.reset();
    };
    const std::string alice_key = alice.key;
    const auto restart_alice = [&] {
        bed.core_namespace(0).ip("link set eth0 up");
        if (!bed.start_core(0).wait_started()) return testing::AssertionFailure() << "Alice's core did not start again";
        alice = log_in(bed, 0);
        if (alice.key != alice_key) return testing::AssertionFailure() << "Alice came back as " << alice.key;
        return meet(alice, bob);
    };

    // The silence limit runs from the last audio: the kill comes while Bob hears Alice, and its
    // time is taken as her link drops.
    ASSERT_TRUE(wait_until([&] {
        std::this_thread::sleep_for(100ms);  // a file read per poll
        return heard_so_far(call.bob_hears, 0).audible_since >= 25;
    }, 30s)) << "Bob hears Alice";
    const std::string silence = "no media through the RTP tunnels from the peer";
    const auto killed = std::chrono::steady_clock::now();
    kill_alice();

    // Bob's core is moved on second by second until it gives the call up.
    std::chrono::seconds moved{0};
    ASSERT_TRUE(bed.core(1).advance_tunnel_clock(25s));
    moved += 25s;
    EXPECT_EQ(lines_with(bed.core(1), silence), 0u) << "25 s after the kill the call still stands";
    EXPECT_EQ(bob.count("ended"), 0u);
    while (lines_with(bed.core(1), silence) == 0 && moved < 60s) {
        ASSERT_TRUE(bed.core(1).advance_tunnel_clock(1s));
        moved += 1s;
    }
    const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    const double on_bobs_clock = static_cast<double>(moved.count()) + real;
    std::printf("the surviving side ended the call %.1f s after the kill on its clock (%.1f s of it real)\n",
                on_bobs_clock, real);
    EXPECT_GE(on_bobs_clock, 30.0) << "not before the silence limit";
    EXPECT_LE(on_bobs_clock, 32.0) << "within the limit and one check";
    EXPECT_TRUE(bob.wait("ended", 1, 20s)) << "Bob's agent hears the call is over";
    if (HasFailure()) print_call_lines(bed.core(1), "bob's core");

    {
        SCOPED_TRACE("Alice starts again and calls");
        ASSERT_TRUE(restart_alice());
        ASSERT_TRUE(answered_call("after the restart"));
        EXPECT_EQ(bob.count("ended"), 1u);
    }
    {
        SCOPED_TRACE("Alice is killed again and calls before Bob's core gave the call up");
        const std::size_t silences = lines_with(bed.core(1), silence);
        kill_alice();
        // A few seconds of quiet, well within the silence limit.
        ASSERT_TRUE(bed.core(1).advance_tunnel_clock(5s));
        ASSERT_TRUE(restart_alice());
        ASSERT_TRUE(answered_call("Bob still holding the lost call"));
        EXPECT_TRUE(bob.wait("ended", 2, 20s)) << "the lost call ended at Bob";
        EXPECT_EQ(bob.count("ended"), 2u) << "and only that one";
        EXPECT_EQ(lines_with(bed.core(1), silence), silences) << "the new call, not the silence limit, ended it";
    }
}

// Alice's program is killed while her call rings at Bob. His core, which asks hers every few
// seconds whether she still has the call, hears nothing back and ends the call at his agent as
// though she had cancelled it, long before anyone's ringing time-out.
TEST(two_core_agents, a_call_stops_ringing_once_its_caller_is_killed)
{
    TAVLO_REQUIRE_NETNS();
    two_users users;
    ASSERT_TRUE(users.met());
    two_core_bed& bed = users.bed;
    user &alice = users.alice, &bob = users.bob;

    std::int32_t a = -1;
    ASSERT_GE(ring(alice, bob, a), 0) << "the call rings at Bob";
    // Ringing a while, with Alice's core there to answer, changes nothing.
    ASSERT_TRUE(bed.core(1).advance_tunnel_clock(5s));
    EXPECT_EQ(bob.count("ended"), 0u);

    bed.core_namespace(0).ip("link set eth0 down");
    bed.core(0).kill_now();
    alice.agent.reset();
    // Bob's core moves past the ten seconds it waits for an answer.
    ASSERT_TRUE(bed.core(1).advance_tunnel_clock(11s));
    EXPECT_FALSE(bed.core(1).wait_for_line("the caller of call", 5s).empty()) << "Bob's core finds Alice gone";
    EXPECT_TRUE(bob.wait("ended", 1, 10s)) << "and his agent stops ringing";
    if (HasFailure()) print_call_lines(bed.core(1), "bob's core");
}

}  // namespace
