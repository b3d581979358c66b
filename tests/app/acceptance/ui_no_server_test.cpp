// Two fresh installs and no server of ours anywhere: two real programs, each in a network
// namespace of its own with a route out that leads nowhere, a DHT of third-party nodes, and
// every server (registration, pictures, statistics, relay, TURN) on a closed loopback port.
// Driven through their windows, they finish the first run unlisted, add each other's key from
// the other's "Be added" pane, see each other online, write, whisper (also from a keyboard the
// program reads late) and call (also unanswered), deliver through the DHT to a user who was
// away, keep it all across a restart and meet again soon after it, and survive a quit and
// launch in quick succession while the quit still puts messages for a friend gone silent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/acceptance/first_run_program.h"
#include "core/media/audio_analysis.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::cells;
using tavlo::test::dht_ping;
using tavlo::test::eventually_true;
using tavlo::test::pane_shown;
using tavlo::test::process_state;
using tavlo::test::program_profile;
using tavlo::test::row_of;
using tavlo::test::shown_program;
using tavlo::test::store_file;
using tavlo::test::text_in_row;
using tavlo::test::widget_remote;
using tavlo::test::xvfb_server;

using clock_type = std::chrono::steady_clock;

const std::string kContacts = "contactListTableView";
const std::string kTranscript = "conversationSplitViewPane/tableView";
const std::string kAddPane = "AddContactViewController";
const std::string kPreferences = "PreferencesListViewController/tableView";
const std::string kBeAdded = "PreferencesBeAddedViewController";
// How long a quit may take here: well short of the program's own stop watchdog (35 s), so that
// a stop the watchdog had to end fails instead of passing late.
constexpr auto kStop = 10s;
// How soon both see each other online again after both restarted. The aim is 3 s; this bound
// only catches a regression well past today's figures.
constexpr auto kOnlineAgain = 45s;
// How soon after a quit the user launches the program again.
constexpr auto kRelaunchAfter = 300ms;
// How soon a launch shows its first window. The aim is a second, which holds on a quiet
// machine; the bound leaves room for a machine as loaded as the test runs' own.
constexpr auto kWindowAim = 1s;
constexpr auto kWindowBound = 4s;

long long ms(clock_type::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The texts of the transcript's cells of that kind, top to bottom.
std::vector<std::string> transcript(const widget_remote& look, const std::string& kind)
{
    const auto shown = look.widgets(kTranscript);
    std::vector<std::pair<int, std::string>> rows;
    for (const auto& cell : shown) {
        if (cell.name != kind) continue;
        for (const auto& label : shown)
            if (label.row == cell.row && label.name == "messageLabel") rows.emplace_back(cell.row, label.text);
    }
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> texts;
    for (auto& [row, text] : rows) texts.push_back(std::move(text));
    return texts;
}

std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (const auto& t : texts) out += "[" + t + "]";
    return out;
}

// Whether the transcript row shows a picture of its sender.
bool has_avatar(const widget_remote& look, int row)
{
    for (const auto& w : look.widgets(kTranscript))
        if (w.row == row && w.name == "avatarImageView") return true;
    return false;
}

// Ringing: one of the ways to answer a call shows.
bool ringing(const widget_remote& look)
{
    return !look.named("answerCallButton", "VoiceCallViewController").empty() ||
           !look.named("answerButton", "voiceCallBubbleView").empty() ||
           !look.named("answerButton", "VoiceCallOverlayWindow").empty();
}

std::string alert_text(const widget_remote& look)
{
    std::string text;
    for (const auto& w : look.widgets())
        if (w.window == "alert") text += w.text + "\n";
    return text;
}

// One user: a profile of her own, her program in her own namespace.
struct user {
    std::string nickname;
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
    std::string key;
    std::string heard;  // her speaker, as the wav sound device writes it
    std::unique_ptr<shown_program> program;

    const widget_remote& look() const { return program->look; }
    std::string last_words() const { return program ? nickname + ":\n" + program->last_words() : nickname + " not running"; }
};

class ui_no_server : public ::testing::Test {
protected:
    void SetUp() override
    {
        TAVLO_REQUIRE_NETNS();
        bed = std::make_unique<tavlo::test::two_core_bed>(8);
        x = std::make_unique<xvfb_server>();
        const std::array<double, 2> tones{440, 1000};
        for (int i = 0; i < 2; ++i) {
            // The way out leads to the bridge, which goes nowhere: the network counts as
            // reachable and no server of ours answers.
            bed->core_namespace(i).ip("route add default via 198.51.100.1 dev eth0");
            users[i].nickname = i == 0 ? "Ann" : "Ben";
            users[i].profile.make_folders();
            // The nodes a first start learns from the routers: a swarm this young hands out none.
            std::filesystem::create_directories(users[i].profile.application_folder());
            bed->seed_dht_state(users[i].profile.application_folder());
            microphone[i] = users[i].dir.str() + "/microphone.wav";
            users[i].heard = users[i].dir.str() + "/heard.wav";
            ASSERT_TRUE(media::test::write_tone_wav(microphone[i], tones[i], 16000, 2.0));
        }
    }

    void start(int i, const std::string& socket_name = "inspect.socket")
    {
        users[i].program = std::make_unique<shown_program>(
            users[i].profile, *x, nullptr,
            std::vector<std::string>{"TZ=UTC", "TAVLO_REACHABILITY_HOST=", "TAVLO_DHT_ROUTERS=" + bed->routers(),
                                     "TAVLO_RELAY_HOST=127.0.0.1", "TAVLO_TURN_HOST=127.0.0.1", "TAVLO_STATISTICS=1",
                                     "TAVLO_SOUND_DEVICE=wav", "TAVLO_SOUND_INPUT_WAV=" + microphone[i],
                                     "TAVLO_SOUND_OUTPUT_WAV=" + users[i].heard},
            bed->core_namespace(i).name(), socket_name);
    }

    // Gives user i's main window the keyboard focus of the X server, as a click on it would.
    bool focus(int i)
    {
        return tavlo::test::focus_main_window(*x, users[i].look(), users[i].program->process->pid());
    }

    // SIGTERM, as the session's end sends it; the exit status.
    int quit(int i)
    {
        const auto asked = clock_type::now();
        users[i].program->process->signal(SIGTERM);
        const auto status = users[i].program->process->wait_exit(kStop);
        std::printf("[ figures  ] %s's quit: %lld ms\n", users[i].nickname.c_str(), ms(clock_type::now() - asked));
        EXPECT_FALSE(users[i].program->process->logged_part("did not stop in time"))
            << users[i].nickname << "'s stop was ended by its watchdog";
        return status.value_or(-1);
    }

    std::string last_words() const { return users[0].last_words() + "\n" + users[1].last_words(); }

    // The first run, unlisted, through to the main window.
    void first_run(int i)
    {
        auto& u = users[i];
        start(i);
        const auto& look = u.look();
        ASSERT_TRUE(u.program->process->wait_for_line("window shown: SplashWindow", 60s)) << u.last_words();
        ASSERT_TRUE(tavlo::test::continue_unlisted_as(look, u.nickname)) << u.last_words();
        ASSERT_TRUE(tavlo::test::press_in_pane(look, "SplashNoSpamViewController", "skipButton", 30s)) << u.last_words();
        ASSERT_TRUE(u.program->main_window_shown()) << u.last_words();
        EXPECT_FALSE(look.window_shown("alert")) << alert_text(look);
    }

    // What the "Be added" pane of user i offers as text.
    std::string be_added_text(int i)
    {
        const auto& look = users[i].look();
        if (!look.act("click preferencesButton")) return {};
        std::vector<int> rows;
        // The pane is the sixth of the list.
        if (!eventually_true(
                [&] {
                    rows.clear();
                    for (const auto& [row, kind] : cells(look, kPreferences, {"PreferencesListCell"})) rows.push_back(row);
                    return rows.size() >= 6;
                },
                10s))
            return {};
        std::sort(rows.begin(), rows.end());
        // The text once it holds the user's key: right after a first run the core may not
        // have told it yet.
        std::string text;
        const auto offersKey = [&] {
            const auto label = look.named("publicKeyLabel", kBeAdded);
            text = label.empty() ? std::string() : label.front().text;
            return text.size() > 65 && text[64] == ',' &&
                   text.find_first_not_of("0123456789abcdef") == 64;
        };
        if (!look.act("clickrow " + kPreferences + " " + std::to_string(rows[5]))) return {};
        eventually_true(offersKey, 20s);
        look.act("click contactsButton");
        return text;
    }

    // User i pastes the text into the add-contact pane and adds; what went wrong, or "".
    std::string add(int i, const std::string& text)
    {
        const auto& look = users[i].look();
        if (!eventually_true([&] { return !look.named("ContactListViewController").empty(); }, 10s)) return "no contact list";
        if (!look.act("click ContactListViewController/addButton")) return "no add button";
        if (!eventually_true([&] { return !look.named(kAddPane).empty(); }, 10s)) return "no pane";
        if (!eventually_true([&] { return look.act("type " + kAddPane + "/searchTextField " + text); }, 10s))
            return "no search field";
        if (!eventually_true(
                [&] {
                    const auto b = look.named("addContactButton", kAddPane);
                    return !b.empty() && b.front().enabled;
                },
                10s))
            return "the add button stays disabled";
        if (!look.act("click " + kAddPane + "/addContactButton")) return "the add button takes no click";
        return {};
    }

    bool online(int i) const { return !cells(users[i].look(), kContacts, {"ContactOnlineCell"}).empty(); }

    // Opens the conversation with the one contact.
    bool open_conversation(int i)
    {
        const auto& look = users[i].look();
        int row = -1;
        return eventually_true([&] { return (row = row_of(look, kContacts, {"ContactOnlineCell", "ContactOfflineCell"})) >= 0; },
                               30s) &&
               look.act("clickrow " + kContacts + " " + std::to_string(row)) &&
               eventually_true([&] { return !look.named("textView", "composeMessageView").empty(); }, 10s);
    }

    bool write(int i, const std::string& text)
    {
        const auto& look = users[i].look();
        return look.act("type composeMessageView/textView " + text) && look.act("key composeMessageView/textView Return") &&
               eventually_true([&] { return look.named("textView", "composeMessageView").at(0).text.empty(); }, 10s);
    }

    std::unique_ptr<tavlo::test::two_core_bed> bed;
    std::unique_ptr<xvfb_server> x;
    std::array<user, 2> users;
    std::array<std::string, 2> microphone;
};

TEST_F(ui_no_server, two_fresh_installs_add_each_others_key_then_talk_whisper_call_and_deliver_offline)
{
    // Both first runs end unlisted, with no server to ask.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(users[i].nickname);
        first_run(i);
        if (HasFatalFailure()) return;
    }
    std::array<std::string, 2> offered;
    for (int i = 0; i < 2; ++i) {
        offered[i] = be_added_text(i);
        ASSERT_EQ(offered[i].size(), 64u + 1 + users[i].nickname.size()) << offered[i] << "\n" << last_words();
        EXPECT_EQ(offered[i].substr(64), "," + users[i].nickname);
        users[i].key = offered[i].substr(0, 64);
    }

    // Each adds the other: the contact is kept, and the user hears once that the friend must
    // add her key too, since no server carried the invitation.
    clock_type::time_point second_add;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(users[i].nickname);
        const auto& look = users[i].look();
        if (i == 1) second_add = clock_type::now();
        ASSERT_EQ(add(i, offered[1 - i]), "") << last_words();
        ASSERT_TRUE(eventually_true([&] { return look.window_shown("alert"); }, 30s)) << last_words();
        const std::string said = alert_text(look);
        EXPECT_NE(said.find("Contact added"), std::string::npos) << said;
        EXPECT_NE(said.find("Ask your friend to add you too"), std::string::npos) << said;
        ASSERT_TRUE(look.act("click alertButton0"));
        ASSERT_TRUE(eventually_true([&] { return !look.window_shown("alert"); }, 10s));
        EXPECT_TRUE(eventually_true([&] { return !cells(look, kContacts, {"ContactOnlineCell", "ContactOfflineCell", "ContactPendingCell"}).empty(); }, 10s))
            << "the contact is listed";
    }

    // Both see each other online soon after the second add.
    ASSERT_TRUE(eventually_true([&] { return online(0) && online(1); }, 60s)) << last_words();
    const auto met = clock_type::now() - second_add;
    std::printf("[ figures  ] second add to both online: %lld ms\n", ms(met));
    EXPECT_LE(met, 10s) << "both online " << ms(met) << " ms after the second add";
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(users[i].look().window_shown("alert")) << "told once: " << alert_text(users[i].look());

    // Three messages each way, each shown once and in order on both sides.
    const std::vector<std::string> from_ann{"one from ann", "two from ann", "three from ann"};
    const std::vector<std::string> from_ben{"one from ben", "two from ben", "three from ben"};
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(open_conversation(i)) << last_words();
    for (const auto& text : from_ann) ASSERT_TRUE(write(0, text)) << last_words();
    EXPECT_TRUE(eventually_true([&] { return transcript(users[1].look(), "ReceivedMessageCell") == from_ann; }, 30s))
        << joined(transcript(users[1].look(), "ReceivedMessageCell")) << "\n" << last_words();
    for (const auto& text : from_ben) ASSERT_TRUE(write(1, text)) << last_words();
    EXPECT_TRUE(eventually_true([&] { return transcript(users[0].look(), "ReceivedMessageCell") == from_ben; }, 30s))
        << joined(transcript(users[0].look(), "ReceivedMessageCell")) << "\n" << last_words();
    EXPECT_EQ(transcript(users[0].look(), "SentMessageCell"), from_ann);
    EXPECT_EQ(transcript(users[1].look(), "SentMessageCell"), from_ben);

    // A whisper (Shift+Return) from Ann: Ben sees a whisper come, its text hidden.
    ASSERT_TRUE(users[0].look().act("type composeMessageView/textView between us"));
    // The key event carries Shift, as a keyboard's does, whenever the program gets to it.
    ASSERT_TRUE(users[0].look().act("key composeMessageView/textView Return shift"));
    EXPECT_TRUE(eventually_true([&] { return row_of(users[0].look(), kTranscript, {"SentWhisperMessageCell"}) >= 0; }, 10s));
    EXPECT_TRUE(eventually_true([&] { return row_of(users[1].look(), kTranscript, {"ReceivedWhisperMessageCell"}) >= 0; }, 30s))
        << last_words();

    // Shift+Return typed on the keyboard while Ann's program lags: both keys are down and up
    // again before it reads the Return, so only the key event still knows of Shift. It is a
    // whisper all the same, never a message kept for good.
    {
        const std::string lagged = "typed while it lagged";
        const auto& ann = users[0].look();
        const auto& ben = users[1].look();
        const auto whispers_at_ben = [&] { return cells(ben, kTranscript, {"ReceivedWhisperMessageCell"}).size(); };
        const std::size_t before = whispers_at_ben();
        ASSERT_TRUE(ann.act("type composeMessageView/textView " + lagged));
        ASSERT_TRUE(eventually_true(
            [&] {
                const auto box = ann.named("textView", "composeMessageView");
                return !box.empty() && box.front().text == lagged;
            },
            10s));
        ASSERT_TRUE(focus(0)) << "Ann's window takes no keyboard focus";
        const pid_t pid = users[0].program->process->pid();
        users[0].program->process->signal(SIGSTOP);
        const bool stopped = eventually_true([&] { return process_state(pid) == 'T'; }, 10s);
        // xdotool ends once the X server has taken every press and release.
        if (stopped) x->xdotool("key shift+Return");
        users[0].program->process->signal(SIGCONT);
        ASSERT_TRUE(stopped) << "the program did not stop: " << process_state(pid);
        EXPECT_TRUE(eventually_true(
            [&] {
                const auto sent = transcript(ann, "SentWhisperMessageCell");
                return std::find(sent.begin(), sent.end(), lagged) != sent.end();
            },
            10s))
            << "sent whispers " << joined(transcript(ann, "SentWhisperMessageCell")) << ", sent messages "
            << joined(transcript(ann, "SentMessageCell"));
        EXPECT_TRUE(eventually_true([&] { return whispers_at_ben() == before + 1; }, 30s))
            << whispers_at_ben() << " whispers at Ben, " << before << " before\n" << last_words();
        EXPECT_EQ(transcript(ann, "SentMessageCell"), from_ann);
        EXPECT_EQ(transcript(ben, "ReceivedMessageCell"), from_ann);
        for (int i = 0; i < 2; ++i) {
            store_file store(users[i].profile.store());
            EXPECT_EQ(store.value("SELECT count(*) FROM Message WHERE data = ?1", {lagged}), "0")
                << users[i].nickname << " keeps the whisper";
        }
    }

    // A ten-second call from Ann, answered by Ben; each side's tone reaches the other.
    {
        const auto& ann = users[0].look();
        const auto& ben = users[1].look();
        ASSERT_TRUE(eventually_true([&] { return !ann.named("voiceCallButton", "conversationToolbar").empty(); }, 10s));
        ASSERT_TRUE(ann.act("click conversationToolbar/voiceCallButton"));
        ASSERT_TRUE(eventually_true(
            [&] {
                return ben.act("click VoiceCallViewController/answerCallButton") || ben.act("click voiceCallBubbleView/answerButton") ||
                       ben.act("click VoiceCallOverlayWindow/answerButton");
            },
            30s))
            << "Ben is called\n" << last_words();
        auto running = [](const widget_remote& look) {
            const auto label = look.named("callDurationLabel", "VoiceCallViewController");
            return !label.empty() && label.front().text.size() == 5 && label.front().text[2] == ':' && label.front().text != "00:00";
        };
        ASSERT_TRUE(eventually_true([&] { return running(ann) && running(ben); }, 20s)) << last_words();
        const auto answered = clock_type::now();
        // The call's ten seconds, every look a check that it still runs.
        while (clock_type::now() - answered < 10s) ASSERT_TRUE(running(ann) && running(ben)) << last_words();
        ASSERT_TRUE(ann.act("click VoiceCallViewController/endCallButton"));
        EXPECT_TRUE(eventually_true([&] { return ann.named("VoiceCallViewController").empty() && ben.named("VoiceCallViewController").empty(); },
                                    20s))
            << last_words();
        const std::array<double, 2> expected{1000, 440};
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(users[i].nickname + " hears");
            media::test::tone_report heard;
            // The device writes the file's lengths as it closes.
            EXPECT_TRUE(eventually_true(
                [&] {
                    media::wav_audio audio;
                    if (!media::read_wav(users[i].heard, audio) || audio.sample_rate == 0) return false;
                    heard = media::test::analyse_tone(audio.samples, audio.sample_rate);
                    return heard.audible_frames >= 5 * 50;
                },
                10s))
                << heard.audible_frames << " audible frames of " << heard.frames;
            EXPECT_NEAR(heard.frequency, expected[i], 20);
        }
    }

    // Ann calls again and Ben lets it ring until she gives up: her row is her own "No answer",
    // without a picture; Ben's is the call he missed.
    {
        const auto& ann = users[0].look();
        const auto& ben = users[1].look();
        const auto rows = [&](const widget_remote& look) {
            std::string out;
            for (const auto& [row, kind] : cells(look, kTranscript,
                                                 {"MissedSentCallMessageCell", "MissedReceivedCallMessageCell",
                                                  "CompletedCallMessageCell"}))
                out += std::to_string(row) + " " + kind + "\n";
            return out;
        };
        ASSERT_TRUE(eventually_true([&] { return ann.act("click conversationToolbar/voiceCallButton"); }, 10s));
        ASSERT_TRUE(eventually_true([&] { return ringing(ben); }, 30s)) << "Ben's call rings\n" << last_words();
        ASSERT_TRUE(eventually_true([&] { return ann.act("click VoiceCallViewController/endCallButton"); }, 10s))
            << last_words();
        int row = -1;
        ASSERT_TRUE(eventually_true([&] { return (row = row_of(ann, kTranscript, {"MissedSentCallMessageCell"})) >= 0; }, 20s))
            << rows(ann) << last_words();
        EXPECT_EQ(row_of(ann, kTranscript, {"MissedReceivedCallMessageCell"}), -1) << rows(ann);
        EXPECT_EQ(text_in_row(ann, kTranscript, row, "messageLabel"), "No answer");
        EXPECT_FALSE(has_avatar(ann, row)) << "Ann's own call shows no friend's picture";
        EXPECT_TRUE(eventually_true([&] { return row_of(ben, kTranscript, {"MissedReceivedCallMessageCell"}) >= 0; }, 20s))
            << rows(ben) << last_words();
        EXPECT_EQ(row_of(ben, kTranscript, {"MissedSentCallMessageCell"}), -1) << rows(ben);
        EXPECT_TRUE(eventually_true([&] { return ann.named("VoiceCallViewController").empty() && !ringing(ben); }, 20s))
            << last_words();
    }

    // Ben quits; Ann writes twice and quits within five seconds; Ben, back alone, gets both
    // from the DHT.
    const std::vector<std::string> away{"while you were out", "and one more"};
    ASSERT_EQ(quit(1), 0) << last_words();
    ASSERT_TRUE(eventually_true([&] { return !online(0); }, 60s)) << "Ann sees Ben go\n" << last_words();
    const auto first_written = clock_type::now();
    for (const auto& text : away) ASSERT_TRUE(write(0, text)) << last_words();
    const std::string away_status =
        "SELECT status FROM Message WHERE data IN ('" + away[0] + "', '" + away[1] + "') ORDER BY timestamp";
    {
        // Ann quits once her window shows both as sent: the core has taken them.
        store_file store(users[0].profile.store());
        EXPECT_TRUE(eventually_true([&] { return store.column(away_status) == std::vector<std::string>{"1", "1"}; }, 5s))
            << "statuses " << joined(store.column(away_status));
    }
    const auto taken = clock_type::now() - first_written;
    std::printf("[ figures  ] first offline message written to both taken: %lld ms\n", ms(taken));
    ASSERT_EQ(quit(0), 0) << last_words();
    const auto ann_gone = clock_type::now() - first_written;
    EXPECT_LE(ann_gone, 5s) << "Ann wrote and quit in " << ms(ann_gone) << " ms";
    {
        // Both still sent: the quit kept what the window showed.
        store_file store(users[0].profile.store());
        EXPECT_EQ(store.column(away_status), (std::vector<std::string>{"1", "1"})) << users[0].last_words();
    }
    const auto ben_back = clock_type::now();
    start(1);
    ASSERT_TRUE(users[1].program->main_window_shown()) << last_words();
    {
        store_file store(users[1].profile.store());
        ASSERT_TRUE(eventually_true(
            [&] {
                return store.value("SELECT count(*) FROM Message WHERE data IN ('" + away[0] + "', '" + away[1] + "')") == "2";
            },
            120s))
            << last_words();
        const auto delivered = clock_type::now() - ben_back;
        std::printf("[ figures  ] start of the receiver to both offline messages: %lld ms\n", ms(delivered));
    }
    ASSERT_TRUE(open_conversation(1)) << last_words();
    std::vector<std::string> all_from_ann = from_ann;
    all_from_ann.insert(all_from_ann.end(), away.begin(), away.end());
    EXPECT_TRUE(eventually_true([&] { return transcript(users[1].look(), "ReceivedMessageCell") == all_from_ann; }, 20s))
        << joined(transcript(users[1].look(), "ReceivedMessageCell"));
    ASSERT_EQ(quit(1), 0) << last_words();

    // Both start again: each sees the other online, and the contact and the whole history
    // are there.
    for (int i = 0; i < 2; ++i) start(i);
    {
        const auto later_start = std::max(users[0].program->process->started(), users[1].program->process->started());
        std::array<std::optional<clock_type::duration>, 2> sees;
        EXPECT_TRUE(eventually_true(
            [&] {
                for (int i = 0; i < 2; ++i)
                    if (!sees[i] && online(i)) sees[i] = clock_type::now() - later_start;
                return sees[0] && sees[1];
            },
            60s))
            << last_words();
        // One DHT request and its answer between Ann's namespace and the swarm's router, the
        // middle of five.
        std::vector<long long> pings;
        for (int k = 0; k < 5; ++k)
            if (const auto took = dht_ping(bed->core_namespace(0), bed->routers())) pings.push_back(took->count());
        std::sort(pings.begin(), pings.end());
        const long long ping_us = pings.empty() ? -1 : pings[pings.size() / 2];
        const long long ann_sees = sees[0] ? ms(*sees[0]) : -1, ben_sees = sees[1] ? ms(*sees[1]) : -1;
        std::printf("[ figures  ] later start to online again: Ann sees Ben %lld ms, Ben sees Ann %lld ms; "
                    "one DHT round trip %lld us\n",
                    ann_sees, ben_sees, ping_us);
        RecordProperty("online_again_ann_ms", std::to_string(ann_sees));
        RecordProperty("online_again_ben_ms", std::to_string(ben_sees));
        RecordProperty("dht_round_trip_us", std::to_string(ping_us));
        for (int i = 0; i < 2; ++i) {
            if (!sees[i]) continue;
            EXPECT_LE(*sees[i], kOnlineAgain) << users[i].nickname << " saw the other online after " << ms(*sees[i]) << " ms";
        }
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(users[i].nickname);
        ASSERT_TRUE(users[i].program->main_window_shown()) << last_words();
        EXPECT_FALSE(pane_shown(users[i].look(), "SplashViewController"));
        ASSERT_TRUE(open_conversation(i)) << last_words();
        const auto& received = i == 0 ? from_ben : all_from_ann;
        const auto& sent = i == 0 ? all_from_ann : from_ben;
        EXPECT_TRUE(eventually_true(
            [&] {
                return transcript(users[i].look(), "ReceivedMessageCell") == received &&
                       transcript(users[i].look(), "SentMessageCell") == sent;
            },
            20s))
            << joined(transcript(users[i].look(), "ReceivedMessageCell")) << " / "
            << joined(transcript(users[i].look(), "SentMessageCell"));
    }
    EXPECT_TRUE(eventually_true([&] { return online(0) && online(1); }, 60s)) << last_words();

    // Ben's program stops answering (his machine asleep, say); Ann writes to him, quits with
    // Ctrl+Q while her core still puts the messages for him, and starts again at once: the
    // launch shows a window at once while it waits for the quit, and Ben, back, gets both.
    const pid_t ben_pid = users[1].program->process->pid();
    users[1].program->process->signal(SIGSTOP);
    ASSERT_TRUE(eventually_true([&] { return process_state(ben_pid) == 'T'; }, 10s)) << process_state(ben_pid);
    const std::vector<std::string> queued{"before a quick restart", "and one more before it"};
    for (const auto& text : queued) ASSERT_TRUE(write(0, text)) << last_words();
    {
        // Both kept and still unanswered: at the quit the core puts them for Ben.
        store_file store(users[0].profile.store());
        const std::string status = "SELECT status FROM Message WHERE data IN ('" + queued[0] + "', '" + queued[1] + "')";
        EXPECT_TRUE(eventually_true([&] { return store.column(status) == std::vector<std::string>{"0", "0"}; }, 5s))
            << "statuses " << joined(store.column(status));
    }
    ASSERT_TRUE(focus(0)) << "Ann's window takes no keyboard focus";
    const auto ending = std::move(users[0].program);
    x->xdotool("key ctrl+q");
    const auto quit_pressed = clock_type::now();
    ASSERT_TRUE(eventually_true([&] { return !ending->look.window_shown("ApplicationWindow"); }, 10s))
        << "Ctrl+Q did not quit\n" << ending->last_words();
    // A second thought a moment after the quit.
    std::this_thread::sleep_until(std::max(clock_type::now(), quit_pressed + kRelaunchAfter));
    // The ending program takes its inspection socket's file with it.
    start(0, "inspect.relaunch.socket");
    const auto relaunched = users[0].program->process->started() - quit_pressed;
    std::optional<std::chrono::milliseconds> first_window;
    std::string first_name;
    ASSERT_TRUE(eventually_true(
        [&] {
            for (const char* name : {"LaunchWaitWindow", "ApplicationWindow"}) {
                const auto at = users[0].program->process->seen(std::string("window shown: ") + name);
                if (at && (!first_window || *at < *first_window)) {
                    first_window = at;
                    first_name = name;
                }
            }
            return first_window.has_value();
        },
        40s + kStop))
        << last_words() << "\nthe ending program:\n" << ending->last_words();
    EXPECT_EQ(ending->process->wait_exit(kStop), 0) << ending->last_words();
    EXPECT_FALSE(ending->process->logged_part("did not stop in time")) << "the stop was ended by its watchdog";
    const auto ended = clock_type::now() - quit_pressed;
    std::printf("[ figures  ] relaunch %lld ms after Ctrl+Q: %s shown %lld ms after the launch (aim: %lld ms); the "
                "quitting program gone by %lld ms\n",
                ms(relaunched), first_name.c_str(), static_cast<long long>(first_window->count()), ms(kWindowAim), ms(ended));
    RecordProperty("relaunch_first_window_ms", std::to_string(first_window->count()));
    // When the quit still ran as the launch asked for the running program, the launch had to
    // wait for it, and did so behind a window of its own, not with nothing on the screen. A
    // launch slowed down by a loaded machine (the sanitizer builds) may only get there once the
    // quit has ended: then it starts as any launch does.
    if (users[0].program->process->logged_part("the running program is ending")) {
        EXPECT_EQ(first_name, "LaunchWaitWindow") << "the launch waited without a window";
        EXPECT_LT(*first_window, kWindowBound) << "the relaunch showed no window for " << first_window->count() << " ms";
    } else {
        std::printf("[ figures  ] the launch came after the quit had ended\n");
        EXPECT_EQ(first_name, "ApplicationWindow") << users[0].program->last_words();
    }
    ASSERT_TRUE(users[0].program->main_window_shown(40s + kStop)) << last_words();
    // Ben's machine went down; he starts his program again.
    users[1].program->process->signal(SIGKILL);
    ASSERT_TRUE(users[1].program->process->wait_exit(10s)) << "Ben's program outlived SIGKILL";
    const auto ben_again = clock_type::now();
    start(1);
    ASSERT_TRUE(users[1].program->main_window_shown()) << last_words();
    {
        store_file store(users[1].profile.store());
        EXPECT_TRUE(eventually_true(
            [&] {
                return store.value("SELECT count(*) FROM Message WHERE data IN ('" + queued[0] + "', '" + queued[1] + "')") == "2";
            },
            120s))
            << last_words();
        std::printf("[ figures  ] start of the receiver to both messages from before the quick restart: %lld ms\n",
                    ms(clock_type::now() - ben_again));
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(quit(i), 0) << last_words();
}

}  // namespace
