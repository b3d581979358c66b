// The contact list, the call screens and the preferences of the real program on an X server
// of the test's own, with a peer on the namespace test bed where one is needed: sections that
// follow the peer's presence and invitation, deleting a contact with its history, calls with
// their states, rating and overlay, and every preference pane.
#include <gtest/gtest.h>

#include <QSettings>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <chrono>
#include <string>
#include <vector>

#include "app/acceptance/ui_program.h"
#include "app/support/private_pulse_audio.h"
#include "support/netns.h"
#include "support/plain_http_server.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::cells;
using tavlo::test::eventually_true;
using tavlo::test::widget_remote;
using tavlo::test::peer_setup;
using tavlo::test::program_and_peer;
using tavlo::test::program_profile;
using tavlo::test::row_of;
using tavlo::test::shown_program;
using tavlo::test::store_file;
using tavlo::test::stored_message;
using tavlo::test::text_in_row;
using tavlo::test::xvfb_server;

// Widget path of the contact list table, passed to cells, row_of, text_in_row and the act commands
// below.
const std::string kContacts = "contactListTableView";

// Collects the kind of each contact row now shown and drops the row numbers, so only its size and
// contents are compared. Only the three contact cell kinds are asked for, so other widgets in the
// table never count as rows.
std::vector<std::string> contact_cells(const widget_remote& look)
{
    std::vector<std::string> kinds;
    for (const auto& [row, kind] : cells(look, kContacts, {"ContactPendingCell", "ContactOnlineCell", "ContactOfflineCell"}))
        kinds.push_back(kind);
    return kinds;
}

// True only when exactly one contact row is shown and it has the given kind. An empty list is
// false, and so are two rows even if one of them matches.
bool only_cell(const widget_remote& look, const std::string& kind)
{
    return contact_cells(look) == std::vector<std::string>{kind};
}

TEST(ui_contact_list, an_invitation_is_a_pending_row_then_the_row_follows_the_peers_presence)
{
    // Skips the test when no namespace test bed can be made.
    TAVLO_REQUIRE_NETNS();
    // The peer starts with contacts off and a mailbox on. The hook below runs before the program
    // is launched.
    peer_setup setup;
    setup.contacts = false;
    setup.mailbox = true;
    // Bob's invitation waits in the mailbox when the program starts.
    setup.before_start = [](program_and_peer& both) {
        both.bob->command("invite " + both.my_key);
        // wait_for yields nothing after 30 s without a line, and nothing never equals "invited 0".
        // Any other reply, or none, throws and aborts building program_and_peer with the peer's
        // last words.
        if (both.bob->wait_for("invited ", 30s) != "invited 0") throw std::runtime_error("no invitation: " + both.bob->last_words());
    };
    program_and_peer both(setup);
    auto& look = both.program->look;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();

    // Polled for up to 60 s because the invitation reaches the program through the mailbox. On
    // failure the message shows how many polls the mailbox saw and how much was filed.
    ASSERT_TRUE(eventually_true([&] { return only_cell(look, "ContactPendingCell"); }, 60s))
        << both.mailbox->polls().size() << " polls, " << both.mailbox->filed().size() << " filed\n" << both.last_words();
    // row_of gives -1 when no such cell is shown. Here the only_cell check above guarantees a
    // pending row exists.
    const int pending = row_of(look, kContacts, {"ContactPendingCell"});
    EXPECT_EQ(text_in_row(look, kContacts, pending, "nameLabel"), "Bob");

    // Accepted: Bob is a contact, and once he keeps the user too, an online one.
    ASSERT_TRUE(look.act("click ContactPendingCell/acceptButton"));
    // After accepting, the row must stop being pending but still be the only row. It may be either
    // online or offline, since the peer does not keep the user yet.
    ASSERT_TRUE(eventually_true([&] { return !only_cell(look, "ContactPendingCell") && contact_cells(look).size() == 1; }, 20s))
        << both.last_words();
    store_file store(both.profile.store());
    // store_file returns values as text, so the cleared flag reads "0".
    EXPECT_EQ(store.value("SELECT hasPendingInvitation FROM Contact WHERE publicKey = ?", {both.bob_key}), "0");
    // Only once the peer also keeps the user can met() succeed and the row turn online.
    both.befriend();
    ASSERT_TRUE(both.met()) << both.last_words();
    EXPECT_TRUE(only_cell(look, "ContactOnlineCell"));

    // Bob goes away: offline.
    both.bob->stop();
    // Presence is polled for up to 60 s, because the program notices the stopped peer some time
    // after the stop.
    EXPECT_TRUE(eventually_true([&] { return only_cell(look, "ContactOfflineCell"); }, 60s)) << both.last_words();
}

// No test bed is needed here. The test gets its own X server and a profile in a temporary
// directory, filled before the program starts.
TEST(ui_contact_list, deleting_a_contact_removes_all_its_messages_and_lowers_the_badge)
{
    xvfb_server x;
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
    // Two 64-character keys of one repeated letter each. make_user adds them as contacts and
    // returns the user's own key, which is used as every message's recipient.
    const std::string ann(64, 'a'), cid(64, 'c');
    const std::string me = tavlo::test::make_user(profile, {ann, cid});
    {
        // The store is opened for writing in its own block, so it is closed before the program
        // opens the same file.
        store_file store(profile.store(), true);
        ASSERT_TRUE(store.open());
        ASSERT_TRUE(store.run("UPDATE Contact SET nickname = 'Ann' WHERE publicKey = '" + ann + "';"
                              "UPDATE Contact SET nickname = 'Cid' WHERE publicKey = '" + cid + "'"));
        // Ann: 150 messages, 3 unread (more than the transcript loads at once); Cid: one unread.
        std::vector<stored_message> rows;
        for (int i = 0; i < 150; ++i) {
            stored_message m;
            // The id's last group is 100000000000 + i, which stays twelve digits for every i below
            // 150. For example, i = 7 gives …-100000000007, so all 150 ids differ.
            m.id = "10000000-0000-4000-8000-" + std::to_string(100000000000LL + i);
            m.text = "ann " + std::to_string(i);
            m.from = ann;
            m.to = me;
            // Messages with i = 147, 148 and 149 stay unread. Their timestamps are the latest of
            // the contact's, so the unread ones are its newest.
            m.read = i < 147;
            // Timestamps are one second apart, starting from the same base as the second contact's
            // single message.
            m.timestamp = 1700000000000LL + i * 1000LL;
            rows.push_back(m);
        }
        ASSERT_TRUE(tavlo::test::insert_messages(store, ann, rows));
        stored_message c;
        c.id = "20000000-0000-4000-8000-000000000001";
        c.text = "from cid";
        c.from = cid;
        c.to = me;
        c.read = false;
        // This timestamp is 500 s after the base, later than all 150 messages of the first
        // contact, whose times span 0 to 149 s.
        c.timestamp = 1700000500000LL;
        ASSERT_TRUE(tavlo::test::insert_messages(store, cid, {c}));
    }
    shown_program program(profile, x);
    auto& look = program.look;
    ASSERT_TRUE(program.main_window_shown()) << program.last_words();
    ASSERT_TRUE(eventually_true([&] { return contact_cells(look).size() == 2; }, 20s)) << program.last_words();
    // The title badge counts every unread message: 3 from the first contact plus 1 from the second
    // gives "(4)".
    EXPECT_TRUE(eventually_true([&] { return look.window_title("ApplicationWindow").value_or("").find("(4)") != std::string::npos; }, 20s))
        << look.window_title("ApplicationWindow").value_or("");

    int row = -1;
    // Finds the row whose nameLabel reads "Ann". If several rows match, the last one seen wins.
    for (const auto& w : look.widgets(kContacts))
        if (w.name == "nameLabel" && w.text == "Ann") row = w.row;
    ASSERT_GE(row, 0);
    // menurow opens the row's context menu. The trigger is retried for 5 s because the action
    // exists only once the menu is up.
    ASSERT_TRUE(look.act("menurow " + kContacts + " " + std::to_string(row)));
    ASSERT_TRUE(eventually_true([&] { return look.act("trigger deleteContact"); }, 5s)) << "the row's menu";
    // The question: Cancel comes first, "Delete contact" deletes.
    ASSERT_TRUE(eventually_true([&] { return look.window_shown("alert"); }, 5s));
    ASSERT_TRUE(look.act("click alertButton1"));

    ASSERT_TRUE(eventually_true([&] { return contact_cells(look).size() == 1; }, 20s)) << program.last_words();
    store_file store(profile.store());
    // Messages are deleted after the row goes, so the count is polled until it reaches "0". The
    // failure message shows how many remain.
    EXPECT_TRUE(eventually_true([&] { return store.value("SELECT count(*) FROM Message WHERE conversationKey = ?", {ann}) == "0"; }, 20s))
        << store.value("SELECT count(*) FROM Message WHERE conversationKey = ?", {ann}) << " of Ann's messages remain";
    // The other conversation's single message must be untouched.
    EXPECT_EQ(store.value("SELECT count(*) FROM Message WHERE conversationKey = ?", {cid}), "1");
    EXPECT_EQ(store.value("SELECT count(*) FROM Contact WHERE publicKey = ?", {ann}), "0");
    // Only the second contact's unread message is left, so the badge falls from "(4)" to "(1)".
    EXPECT_TRUE(eventually_true([&] { return look.window_title("ApplicationWindow").value_or("").find("(1)") != std::string::npos; }, 10s))
        << look.window_title("ApplicationWindow").value_or("");

    // What is stored is what the next launch shows.
    program.process.reset();
    // A second launch on the same profile and X server shows what the first run left in the store.
    shown_program again(profile, x);
    ASSERT_TRUE(again.main_window_shown()) << again.last_words();
    EXPECT_TRUE(eventually_true([&] { return contact_cells(again.look).size() == 1; }, 20s));
    EXPECT_TRUE(eventually_true([&] { return again.look.window_title("ApplicationWindow").value_or("").find("(1)") != std::string::npos; }, 20s))
        << again.look.window_title("ApplicationWindow").value_or("");
}

// The call id Bob's peerbot gave the incoming call since event `from`.
std::string incoming_call(program_and_peer& both, std::size_t from)
{
    // Events are searched from `from` on, so an incoming line from an earlier call is not taken
    // for this one.
    const auto line = both.bob->wait_for("call incoming ", 30s, from);
    if (!line) return {};
    const std::string rest = line->substr(std::string("call incoming ").size());
    // The id is the first word after the prefix: "call incoming 7 x" gives "7". Without a space,
    // find returns npos and the whole rest is kept.
    return rest.substr(0, rest.find(' '));
}

std::string shown_text(const widget_remote& look, const std::string& path)
{
    // Splits "parent/name" at its first slash. A path with no slash uses the whole string both as
    // parent and as name, because npos + 1 wraps to 0.
    const auto slash = path.find('/');
    const auto found = look.named(path.substr(slash + 1), path.substr(0, slash));
    // "(not shown)" stands for a missing widget, so callers compare against it rather than against
    // empty text.
    return found.empty() ? std::string("(not shown)") : found.front().text;
}

// Places a call from the open conversation and has Bob answer it; Bob's call id.
std::string call_bob(program_and_peer& both)
{
    auto& look = both.program->look;
    // The event count is taken before the click, so incoming_call only sees lines caused by this
    // call.
    const std::size_t from = both.bob->event_count();
    if (!look.act("click conversationToolbar/voiceCallButton")) return {};
    const std::string id = incoming_call(both, from);
    // An empty id means the click failed or no incoming call reached the peer within 30 s. The
    // caller then fails on the empty result.
    if (id.empty()) return {};
    both.bob->command("answer " + id);
    return id;
}

bool call_running(const widget_remote& look)
{
    const std::string clock = shown_text(look, "VoiceCallViewController/callDurationLabel");
    // A running clock reads mm:ss past zero. "00:03" is running, while "00:00", an empty label and
    // the 11-character "(not shown)" are not.
    return clock.size() == 5 && clock[2] == ':' && clock != "00:00";
}

TEST(ui_calls, the_call_screen_through_a_call_then_the_rating_after_the_fourth)
{
    TAVLO_REQUIRE_NETNS();
    std::unique_ptr<tavlo::test::plain_http_server> statistics;
    peer_setup setup;
    // Statistics are switched on, and the hook below points the program at a server of the test's
    // own.
    setup.environment = {"TAVLO_STATISTICS=1"};
    setup.before_start = [&](program_and_peer& both) {
        // The server is started inside core namespace 0 so the program on the bed can reach it.
        // Its URL goes into the environment before the program is launched.
        statistics = both.bed.core_namespace(0).run([] {
            return std::make_unique<tavlo::test::plain_http_server>(
                [](const tavlo::test::plain_request&) { return tavlo::test::plain_reply{200, "{\"response_code\":200}"}; });
        });
        both.program_environment.push_back("TAVLO_STATS_URL=" + statistics->base_url());
    };
    program_and_peer both(setup);
    auto& look = both.program->look;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    // Opens the conversation by clicking the online contact row. The call button only appears in
    // that conversation's toolbar.
    ASSERT_TRUE(look.act("clickrow " + kContacts + " " + std::to_string(row_of(look, kContacts, {"ContactOnlineCell"}))));
    ASSERT_TRUE(eventually_true([&] { return !look.named("voiceCallButton", "conversationToolbar").empty(); }, 10s));

    // Calling: the screen names the callee and no clock runs yet.
    const std::size_t from = both.bob->event_count();
    ASSERT_TRUE(look.act("click conversationToolbar/voiceCallButton"));
    ASSERT_TRUE(eventually_true([&] { return shown_text(look, "VoiceCallViewController/callingNameLabel") != "(not shown)"; }, 10s))
        << both.last_words();
    const std::string calling = shown_text(look, "VoiceCallViewController/callingNameLabel");
    EXPECT_FALSE(calling.empty());
    const std::string id = incoming_call(both, from);
    ASSERT_FALSE(id.empty()) << both.last_words();
    // Before the peer answers, the clock must not run yet.
    EXPECT_FALSE(call_running(look));

    // Answered: the clock runs; the microphone toggle starts on, mutes and unmutes.
    both.bob->command("answer " + id);
    ASSERT_TRUE(eventually_true([&] { return call_running(look); }, 20s)) << both.last_words();
    // Gives -1 when the button is not shown, 1 when checked and 0 when not. This keeps a vanished
    // button from passing as muted.
    auto microphone = [&] {
        const auto found = look.named("microphoneButton", "VoiceCallViewController");
        return found.empty() ? -1 : found.front().checked ? 1 : 0;
    };
    EXPECT_EQ(microphone(), 1);
    ASSERT_TRUE(look.act("click VoiceCallViewController/microphoneButton"));
    EXPECT_TRUE(eventually_true([&] { return microphone() == 0; }, 5s)) << "muted";
    ASSERT_TRUE(look.act("click VoiceCallViewController/microphoneButton"));
    EXPECT_TRUE(eventually_true([&] { return microphone() == 1; }, 5s)) << "on again";
    ASSERT_TRUE(call_running(look)) << "muting keeps the call";

    // Ended by the user: Bob hears of it, the screen goes, and no rating after the first call.
    ASSERT_TRUE(look.act("click VoiceCallViewController/endCallButton"));
    // Waiting from `from` and on the full id ties the ended line to this call.
    ASSERT_TRUE(both.bob->wait_for("call ended " + id, 20s, from)) << both.last_words();
    EXPECT_TRUE(eventually_true([&] { return look.named("VoiceCallViewController").empty(); }, 10s));
    // After the first call, no rating pane may appear.
    EXPECT_TRUE(look.named("RateCallViewController").empty());

    // Calls two to four, each answered and then ended by Bob; the fourth asks for a rating.
    for (int call = 2; call <= 4; ++call) {
        SCOPED_TRACE(call);
        // Each call's events are searched from its own starting count, so an earlier call's "call
        // ended" is not matched.
        const std::size_t before = both.bob->event_count();
        const std::string next = call_bob(both);
        ASSERT_FALSE(next.empty()) << both.last_words();
        ASSERT_TRUE(eventually_true([&] { return call_running(look); }, 20s)) << both.last_words();
        both.bob->command("hangup " + next);
        ASSERT_TRUE(both.bob->wait_for("call ended " + next, 20s, before)) << both.last_words();
        ASSERT_TRUE(eventually_true([&] { return look.named("VoiceCallViewController").empty(); }, 10s));
        // Calls two and three must not ask for a rating. Only after the fourth is the pane awaited
        // below.
        if (call < 4) {
            EXPECT_TRUE(look.named("RateCallViewController").empty());
        }
    }
    ASSERT_TRUE(eventually_true([&] { return !look.named("RateCallViewController").empty(); }, 10s)) << both.last_words();
    // at(0) throws if the button is missing, and gtest reports that as a failure of the test.
    EXPECT_FALSE(look.named("submitButton", "RateCallViewController").at(0).enabled) << "nothing chosen yet";

    // Only requests arriving after this count are searched, so an earlier statistics request
    // cannot satisfy the check.
    const std::size_t before = statistics->requests().size();
    ASSERT_TRUE(look.act("click RateCallViewController/goodQualityButton"));
    ASSERT_TRUE(eventually_true([&] { return look.named("submitButton", "RateCallViewController").at(0).enabled; }, 5s));
    ASSERT_TRUE(look.act("click RateCallViewController/submitButton"));
    // Succeeds once any new request body holds a "rating": field.
    ASSERT_TRUE(eventually_true(
        [&] {
            const auto requests = statistics->requests();
            for (std::size_t k = before; k < requests.size(); ++k)
                if (requests[k].body.find("\"rating\":") != std::string::npos) return true;
            return false;
        },
        20s))
        << both.last_words();
    EXPECT_TRUE(eventually_true([&] { return look.named("RateCallViewController").empty(); }, 10s)) << "the pane goes";
}

// The X window of the program's main window.
std::string main_window_id(const xvfb_server& x, pid_t pid)
{
    // xdotool prints one id per line for each visible window of the process.
    std::string ids = x.xdotool("search --onlyvisible --pid " + std::to_string(pid));
    // The largest visible window is the main one.
    std::string best;
    long best_area = -1;
    std::istringstream in(ids);
    for (std::string id; std::getline(in, id);) {
        const std::string geometry = x.xdotool("getwindowgeometry " + id);
        int w = 0, h = 0;
        const auto at = geometry.find("Geometry: ");
        // Windows whose geometry cannot be read as "Geometry: WxH" are skipped.
        if (at == std::string::npos || std::sscanf(geometry.c_str() + at + 10, "%dx%d", &w, &h) != 2) continue;
        // Area is computed in long. On a tie the first window seen is kept, because only a
        // strictly larger area replaces it. If no window can be read, the result is empty.
        if (static_cast<long>(w) * h > best_area) {
            best_area = static_cast<long>(w) * h;
            best = id;
        }
    }
    return best;
}

std::string root_window_id(const xvfb_server& x)
{
    // xwininfo is run against the test's own display, and its error output is discarded.
    const std::string command = "DISPLAY=" + x.display() + " xwininfo -root 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    const auto at = out.find("Window id: ");
    if (at == std::string::npos) return {};
    // Takes the text between "Window id: " and the next space: "Window id: 0x25 (the root window)"
    // gives "0x25". Output without that label gives an empty id.
    return out.substr(at + 11, out.find(' ', at + 11) - at - 11);
}

bool program_active(const widget_remote& look)
{
    // The first window named ApplicationWindow decides. If no such window is listed, the program
    // counts as inactive.
    for (const auto& w : look.windows())
        if (w.name == "ApplicationWindow") return w.active;
    return false;
}

TEST(ui_calls, an_incoming_call_to_the_unfocused_program_shows_the_overlay_and_rings_until_focused)
{
    TAVLO_REQUIRE_NETNS();
    tavlo::test::private_pulse_audio sound;
    // Without a private sound server there is no ring to measure, so the test is skipped rather
    // than failed.
    if (!sound.running()) GTEST_SKIP() << sound.problem().toStdString();
    ASSERT_TRUE(sound.startRecording());
    program_and_peer both;
    auto& look = both.program->look;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();

    // Focus goes to the root window: the program is not the active application.
    const std::string window = main_window_id(both.x, both.program->process->pid());
    const std::string root = root_window_id(both.x);
    ASSERT_FALSE(window.empty());
    ASSERT_FALSE(root.empty());
    both.x.xdotool("windowfocus " + window);
    ASSERT_TRUE(eventually_true([&] { return program_active(look); }, 10s)) << "focus reaches the program";
    both.x.xdotool("windowfocus " + root);
    ASSERT_TRUE(eventually_true([&] { return !program_active(look); }, 10s)) << "and leaves it";
    // Level of the silence before the call. It is only printed next to the ring level when that
    // check fails.
    const double quiet = sound.levelDuring(std::chrono::milliseconds(700));

    // Bob calls: the overlay shows and the ring plays.
    const std::size_t from = both.bob->event_count();
    both.bob->command("call " + both.my_key);
    ASSERT_TRUE(both.bob->wait_for("call placed ", 30s, from)) << both.last_words();
    ASSERT_TRUE(eventually_true([&] { return look.window_shown("VoiceCallOverlayWindow"); }, 30s)) << both.last_words();
    EXPECT_FALSE(program_active(look)) << "the overlay does not take the focus";
    // Joins every overlay widget's text with "|" separators, so one search covers all of its
    // labels.
    const std::string overlay_text = [&] {
        std::string all;
        for (const auto& w : look.widgets("VoiceCallOverlayWindow")) all += w.text + "|";
        return all;
    }();
    // The caller by name, or by key while his nickname is unknown.
    EXPECT_TRUE(overlay_text.find("Bob") != std::string::npos || overlay_text.find(both.bob_key) != std::string::npos)
        << overlay_text;
    double ringing = 0;
    // The level is sampled in 500 ms windows for up to 10 s. The last sample is kept for the
    // failure message.
    EXPECT_TRUE(eventually_true([&] { return (ringing = sound.levelDuring(std::chrono::milliseconds(500))) > 0.01; }, 10s))
        << "ring level " << ringing << ", before the call " << quiet;

    // Focusing the program closes the overlay; the call still waits in the main window.
    both.x.xdotool("windowfocus " + window);
    EXPECT_TRUE(eventually_true([&] { return !look.window_shown("VoiceCallOverlayWindow"); }, 10s)) << both.last_words();
    // Either answer control counts: the one in the call view or the one in the bubble.
    EXPECT_TRUE(eventually_true([&] { return !look.named("answerCallButton", "VoiceCallViewController").empty() ||
                                             !look.named("answerButton", "voiceCallBubbleView").empty(); },
                                10s))
        << "the call can be answered in the window";
}

// A call at the keyboard, every key typed through the X server into whatever the program gave
// the keyboard: Bob calls while no conversation is open and Return answers him in the bubble;
// Escape goes between the call and his conversation without losing what was typed there; he
// hangs up and the rating this call asks for has the keyboard, where Space chooses and Escape
// closes it, back to the text still waiting in the box.
TEST(ui_calls, the_keyboard_answers_in_the_bubble_keeps_the_draft_across_escape_and_rates_after_the_hang_up)
{
    TAVLO_REQUIRE_NETNS();
    peer_setup setup;
    setup.before_start = [](program_and_peer& both) {
        // Three calls before this one: it is the fourth, which is rated.
        QSettings defaults(QString::fromStdString(both.profile.defaults()), QSettings::IniFormat);
        defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.numberOfVoiceCalls"), 3);
    };
    program_and_peer both(setup);
    auto& look = both.program->look;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    const std::string window = main_window_id(both.x, both.program->process->pid());
    ASSERT_FALSE(window.empty());
    both.x.xdotool("windowfocus " + window);
    // The window must have the keyboard, since every key below is typed through the X server.
    ASSERT_TRUE(eventually_true([&] { return program_active(look); }, 10s)) << "the window takes the keyboard";
    // Both helpers go through shown_text, so a missing widget reads as "(not shown)" and never as
    // an empty draft.
    auto shows = [&](const std::string& path) { return shown_text(look, path) != "(not shown)"; };
    auto draft = [&] { return shown_text(look, "composeMessageView/textView"); };

    const std::size_t from = both.bob->event_count();
    both.bob->command("call " + both.my_key);
    const auto placed = both.bob->wait_for("call placed ", 30s, from);
    ASSERT_TRUE(placed) << both.last_words();
    // Unlike incoming_call, the whole rest of the placed line is taken as the id.
    const std::string id = placed->substr(std::string("call placed ").size());
    ASSERT_TRUE(eventually_true([&] { return shows("voiceCallBubbleView/answerButton"); }, 30s)) << both.last_words();
    // Return goes to whatever holds the keyboard, which is expected to be the bubble's answer
    // button.
    both.x.xdotool("key Return");
    ASSERT_TRUE(both.bob->wait_for("call started " + id, 15s, from)) << "Return did not answer in the bubble\n"
                                                                      << both.last_words();

    // His conversation shows the call; Escape there shows the conversation, with the keyboard
    // in its box.
    ASSERT_TRUE(look.act("clickrow " + kContacts + " " + std::to_string(row_of(look, kContacts, {"ContactOnlineCell"}))));
    ASSERT_TRUE(eventually_true([&] { return shows("VoiceCallViewController/microphoneButton"); }, 10s));
    // Each Escape switches between the call view and the conversation's box. The four presses
    // below go box, call, box, call.
    both.x.xdotool("key Escape");
    ASSERT_TRUE(eventually_true([&] { return shows("composeMessageView/textView"); }, 10s)) << both.last_words();
    both.x.xdotool("type 'see you at'");
    ASSERT_TRUE(eventually_true([&] { return draft() == "see you at"; }, 10s)) << draft();
    both.x.xdotool("key Escape");
    ASSERT_TRUE(eventually_true([&] { return shows("VoiceCallViewController/microphoneButton"); }, 10s))
        << "Escape in the box did not show the call";
    both.x.xdotool("key Escape");
    ASSERT_TRUE(eventually_true([&] { return shows("composeMessageView/textView"); }, 10s)) << both.last_words();
    // After the round trip through the call view, the draft typed before must still be in the box.
    EXPECT_EQ(draft(), "see you at") << "the call took the draft";
    both.x.xdotool("key Escape");
    ASSERT_TRUE(eventually_true([&] { return shows("VoiceCallViewController/microphoneButton"); }, 10s));

    const std::size_t before = both.bob->event_count();
    // The count is taken before hanging up, so only this hang-up's ended line is awaited.
    both.bob->command("hangup " + id);
    ASSERT_TRUE(both.bob->wait_for("call ended " + id, 20s, before)) << both.last_words();
    ASSERT_TRUE(eventually_true([&] { return shows("RateCallViewController/droppedCallButton"); }, 10s))
        << both.last_words();
    both.x.xdotool("key space");
    EXPECT_TRUE(eventually_true(
        [&] {
            const auto choice = look.named("droppedCallButton", "RateCallViewController");
            const auto submit = look.named("submitButton", "RateCallViewController");
            // Space must both check the dropped-call choice and enable submit. A missing widget
            // makes the check false instead of throwing.
            return !choice.empty() && choice.front().checked && !submit.empty() && submit.front().enabled;
        },
        10s))
        << "Space on the rating chose nothing";
    both.x.xdotool("key Escape");
    ASSERT_TRUE(eventually_true([&] { return shows("composeMessageView/textView"); }, 10s)) << "the rating stays";
    both.x.xdotool("type ' noon'");
    // The text typed after the rating is appended to the kept draft, so the box must read the
    // whole sentence.
    EXPECT_TRUE(eventually_true([&] { return draft() == "see you at noon"; }, 10s)) << draft();
}

TEST(ui_preferences, the_list_opens_each_registered_pane)
{
    xvfb_server x;
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
    tavlo::test::make_user(profile);
    shown_program program(profile, x);
    auto& look = program.look;
    ASSERT_TRUE(program.main_window_shown()) << program.last_words();
    ASSERT_TRUE(look.act("click preferencesButton"));
    const std::string list = "PreferencesListViewController/tableView";
    // Exactly eight list cells are expected, one for each pane named below.
    ASSERT_TRUE(eventually_true([&] { return cells(look, list, {"PreferencesListCell"}).size() == 8; }, 10s))
        << program.last_words();

    const std::vector<std::string> panes{"PreferencesNicknameViewController",       "PreferencesContactInformationViewController",
                                         "PreferencesImportContactsViewController", "PreferencesNotificationsViewController",
                                         "PreferencesMoveAccountViewController",    "PreferencesBeAddedViewController",
                                         "PreferencesDeleteHistoryViewController",  "PreferencesAboutViewController"};
    std::vector<int> rows;
    for (const auto& [row, kind] : cells(look, list, {"PreferencesListCell"})) rows.push_back(row);
    // Rows are sorted, so the i-th pane is paired with the i-th row from the top of the list.
    std::sort(rows.begin(), rows.end());
    ASSERT_EQ(rows.size(), panes.size());
    for (std::size_t i = 0; i < panes.size(); ++i) {
        SCOPED_TRACE(panes[i]);
        ASSERT_TRUE(look.act("clickrow " + list + " " + std::to_string(rows[i])));
        EXPECT_TRUE(eventually_true([&] { return !look.named(panes[i]).empty(); }, 10s));
        // Every other pane must be absent, so a click can neither show two panes nor leave an
        // earlier one up.
        for (std::size_t other = 0; other < panes.size(); ++other)
            if (other != i) {
                EXPECT_TRUE(look.named(panes[other]).empty()) << panes[other] << " shows too";
            }
    }
}

}  // namespace
