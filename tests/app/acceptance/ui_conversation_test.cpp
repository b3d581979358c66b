// The conversation pane of the real program on an X server of the test's own: messages and
// whispers both ways with a peer on the namespace test bed, and a long stored history paged
// back from the top, across a New Year.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/acceptance/ui_program.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::cells;
using tavlo::test::eventually_true;
using tavlo::test::widget_remote;
using tavlo::test::program_and_peer;
using tavlo::test::program_profile;
using tavlo::test::row_of;
using tavlo::test::shown_program;
using tavlo::test::store_file;
using tavlo::test::stored_message;
using tavlo::test::text_in_row;
using tavlo::test::xvfb_server;

const std::string kContacts = "contactListTableView";
const std::string kTranscript = "conversationSplitViewPane/tableView";
const std::vector<std::string> kMessageCells = {"ReceivedMessageCell", "SentMessageCell", "FailedMessageCell",
                                                "ReceivedWhisperMessageCell", "SentWhisperMessageCell"};

// The row of the shown transcript cell of that kind whose message text is `text`; -1 when none.
int message_row(const widget_remote& look, const std::string& kind, const std::string& text)
{
    for (const auto& [row, cell] : cells(look, kTranscript, {kind}))
        if (text_in_row(look, kTranscript, row, "messageLabel") == text) return row;
    return -1;
}

// The countdown label of the sent whisper `text`, read from one look at the transcript so that
// the row cannot go between finding it and reading it; empty before the countdown starts,
// nullopt once the whisper has gone.
std::optional<std::string> countdown_of(const widget_remote& look, const std::string& text)
{
    const auto shown = look.widgets(kTranscript);
    auto label_in = [&](int row, const std::string& name) -> std::optional<std::string> {
        for (const auto& w : shown)
            if (w.row == row && w.name == name) return w.text;
        return std::nullopt;
    };
    for (const auto& w : shown)
        if (w.name == "SentWhisperMessageCell" && label_in(w.row, "messageLabel") == text)
            return label_in(w.row, "timestampLabel").value_or(std::string());
    return std::nullopt;
}

std::string badge_of_first_contact(const widget_remote& look)
{
    const int row = row_of(look, kContacts, {"ContactOnlineCell", "ContactOfflineCell"});
    return row < 0 ? "no row" : text_in_row(look, kContacts, row, "unreadMessagesBadge");
}

TEST(ui_conversation, messages_and_whispers_both_ways_with_a_peer)
{
    TAVLO_REQUIRE_NETNS();
    program_and_peer both;
    auto& look = both.program->look;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    EXPECT_TRUE(eventually_true(
        [&] {
            const auto label = look.named("emptyLabel", "conversationSplitViewPane");
            return !label.empty() && label.at(0).text == "Select a contact to start chatting";
        },
        10s))
        << "a contact exists, none is chosen yet";

    // Bob writes first: the row shows one unread message until the conversation is shown.
    const auto first = both.bob->send(both.my_key, "hello from bob");
    ASSERT_TRUE(both.bob->wait_for("confirmed " + std::to_string(first) + " 200", 30s)) << both.last_words();
    ASSERT_TRUE(eventually_true([&] { return badge_of_first_contact(look) == "1"; }, 20s))
        << badge_of_first_contact(look) << "\n" << both.last_words();
    store_file store(both.profile.store());
    EXPECT_EQ(store.value("SELECT hasBeenRead FROM Message WHERE data = 'hello from bob'"), "0");

    ASSERT_TRUE(look.act("clickrow " + kContacts + " " +
                         std::to_string(row_of(look, kContacts, {"ContactOnlineCell"}))));
    ASSERT_TRUE(eventually_true([&] { return message_row(look, "ReceivedMessageCell", "hello from bob") >= 0; }, 15s))
        << both.last_words();
    EXPECT_TRUE(eventually_true(
        [&] {
            const std::string badge = badge_of_first_contact(look);
            return badge.empty() || badge == "0";
        },
        10s))
        << badge_of_first_contact(look);
    EXPECT_TRUE(eventually_true(
        [&] { return store.value("SELECT hasBeenRead FROM Message WHERE data = 'hello from bob'") == "1"; }, 10s))
        << "marked read once shown";

    // The user answers: a sent bubble whose message goes from sending to sent, and Bob gets it once.
    ASSERT_TRUE(look.act("type composeMessageView/textView hi bob"));
    ASSERT_TRUE(look.act("key composeMessageView/textView Return"));
    ASSERT_TRUE(eventually_true([&] { return message_row(look, "SentMessageCell", "hi bob") >= 0; }, 10s))
        << both.last_words();
    EXPECT_EQ(look.named("textView", "composeMessageView").at(0).text, "") << "the box empties once sent";
    ASSERT_TRUE(both.bob->wait_for("message " + both.my_key + " ", 30s)) << both.last_words();
    EXPECT_EQ(both.bob->events("message ").size(), 1u);
    EXPECT_TRUE(both.bob->events("repeat ").empty());
    EXPECT_NE(both.bob->events("message ").at(0).find(" hi bob"), std::string::npos);
    EXPECT_TRUE(eventually_true(
        [&] { return store.value("SELECT status FROM Message WHERE data = 'hi bob'") == "1"; }, 20s))
        << "sent: " << store.value("SELECT status FROM Message WHERE data = 'hi bob'");
    EXPECT_GE(message_row(look, "SentMessageCell", "hi bob"), 0) << "still a sent bubble, not a failed one";

    // Bob's reply shows in the open conversation, read at once.
    both.bob->send(both.my_key, "reply from bob");
    ASSERT_TRUE(eventually_true([&] { return message_row(look, "ReceivedMessageCell", "reply from bob") >= 0; }, 30s))
        << both.last_words();
    EXPECT_TRUE(eventually_true(
        [&] { return store.value("SELECT hasBeenRead FROM Message WHERE data = 'reply from bob'") == "1"; }, 10s));

    // Shift+Return sends a whisper: it counts down and leaves the transcript.
    ASSERT_TRUE(look.act("type composeMessageView/textView quiet words"));
    // The key event carries Shift, as a keyboard's does; the keyboard is up again by the time
    // the program handles it.
    ASSERT_TRUE(look.act("key composeMessageView/textView Return shift"));
    ASSERT_TRUE(eventually_true([&] { return message_row(look, "SentWhisperMessageCell", "quiet words") >= 0; }, 10s))
        << both.last_words();
    const auto whisper = both.bob->wait_for("whisper " + both.my_key + " ", 30s);
    ASSERT_TRUE(whisper) << both.last_words();
    EXPECT_NE(whisper->find(" 25 quiet words"), std::string::npos) << *whisper;
    std::set<std::string> countdown;
    const bool gone = eventually_true(
        [&] {
            const auto label = countdown_of(look, "quiet words");
            if (label && !label->empty()) countdown.insert(*label);
            return !label;
        },
        40s);
    EXPECT_TRUE(gone) << "the whisper leaves once its time is up";
    EXPECT_GE(countdown.size(), 3u) << "the seconds count down";
    for (const auto& label : countdown) EXPECT_NE(label.find("seconds"), std::string::npos) << label;

    // A whisper from Bob shows its text only once clicked, then expires.
    both.bob->send(both.my_key, "for your eyes", 4);
    int row = -1;
    ASSERT_TRUE(eventually_true(
        [&] { return (row = row_of(look, kTranscript, {"ReceivedWhisperMessageCell"})) >= 0; }, 30s))
        << both.last_words();
    EXPECT_NE(text_in_row(look, kTranscript, row, "messageLabel"), "for your eyes") << "hidden until clicked";
    ASSERT_TRUE(look.act("click ReceivedWhisperMessageCell/bubble"));
    EXPECT_TRUE(eventually_true([&] { return message_row(look, "ReceivedWhisperMessageCell", "for your eyes") >= 0 ||
                                             message_row(look, "ReceivedMessageCell", "for your eyes") >= 0; },
                                5s))
        << "shown after the click";
    EXPECT_TRUE(eventually_true(
        [&] {
            return row_of(look, kTranscript, {"ReceivedWhisperMessageCell"}) < 0 &&
                   message_row(look, "ReceivedMessageCell", "for your eyes") < 0;
        },
        20s))
        << "expired";
    EXPECT_EQ(store.value("SELECT count(*) FROM Message WHERE data = 'for your eyes'"), "0");
}

// Milliseconds since the epoch of a UTC time.
long long utc(int year, int month, int day, int hour, int minute)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone::utc()).toMSecsSinceEpoch();
}

std::string numbered(int i)
{
    char text[16];
    std::snprintf(text, sizeof text, "m%04d", i);
    return text;
}

// 500 stored messages with the friend, one a minute from 20:00 on New Year's Eve, so the last
// 260 fall on the new year; every third is the user's.
bool store_500_messages(const program_profile& profile, const std::string& friend_key, const std::string& my_key)
{
    std::vector<stored_message> rows;
    for (int i = 1; i <= 500; ++i) {
        stored_message m;
        m.id = "00000000-0000-4000-8000-" + std::string(8, '0') + numbered(i).substr(1);
        m.text = numbered(i);
        const bool mine = i % 3 == 0;
        m.from = mine ? my_key : friend_key;
        m.to = mine ? friend_key : my_key;
        m.status = mine ? 1 : 3;
        m.timestamp = utc(2024, 12, 31, 20, 0) + (i - 1) * 60000LL;
        rows.push_back(m);
    }
    store_file store(profile.store(), true);
    return store.open() && tavlo::test::insert_messages(store, friend_key, rows);
}

// The program on an X server of its own, started on a store that holds the 500 messages.
struct program_with_500_messages {
    xvfb_server x;
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
    const std::string friend_key = std::string(64, 'b');
    const std::string my_key = tavlo::test::make_user(profile, {friend_key});
    const bool stored = store_500_messages(profile, friend_key, my_key);
    shown_program program{profile, x, nullptr, {"TZ=UTC"}};
};

// Clicks the friend in the contact list and waits for the newest message to show.
void open_the_conversation(shown_program& program)
{
    auto& look = program.look;
    ASSERT_TRUE(program.main_window_shown()) << program.last_words();
    int contact = -1;
    ASSERT_TRUE(eventually_true(
        [&] { return (contact = row_of(look, kContacts, {"ContactOnlineCell", "ContactOfflineCell"})) >= 0; }, 20s))
        << program.last_words();
    ASSERT_TRUE(look.act("clickrow " + kContacts + " " + std::to_string(contact)));
    ASSERT_TRUE(eventually_true([&] { return message_row(look, "ReceivedMessageCell", numbered(500)) >= 0 ||
                                             message_row(look, "SentMessageCell", numbered(500)) >= 0; },
                                20s))
        << "the newest message shows first\n" << program.last_words();
}

TEST(ui_conversation, paging_back_through_500_stored_messages_shows_each_once_in_order_with_the_right_years)
{
    program_with_500_messages setting;
    ASSERT_TRUE(setting.stored);
    shown_program& program = setting.program;
    auto& look = program.look;
    ASSERT_NO_FATAL_FAILURE(open_the_conversation(program));

    // Up to the top, page after page, until the oldest message is there.
    auto shows_oldest = [&] { return message_row(look, "ReceivedMessageCell", numbered(1)) >= 0; };
    auto row_count = [&] {
        const auto answer = look.ask("rows " + kTranscript);
        return answer && !answer->empty() ? std::atoi(answer->front().c_str()) : -1;
    };
    for (int page = 0; page < 100 && !shows_oldest(); ++page) {
        const int before = row_count();
        look.act("scroll " + kTranscript + " top");
        if (!eventually_true([&] { return row_count() != before || shows_oldest(); }, 3s)) {
            // At the top already: off it and back, as a user scrolls.
            look.act("scroll " + kTranscript + " down");
            look.act("scroll " + kTranscript + " top");
            eventually_true([&] { return row_count() != before || shows_oldest(); }, 3s);
        }
    }
    ASSERT_TRUE(shows_oldest()) << program.last_words();

    // Then down again, noting what each row shows.
    std::map<int, std::string> texts, dates;
    for (int page = 0; page < 400; ++page) {
        for (const auto& w : look.widgets(kTranscript)) {
            if (w.row < 0) continue;
            if (w.name == "messageLabel") {
                auto [it, fresh] = texts.emplace(w.row, w.text);
                EXPECT_TRUE(fresh || it->second == w.text) << "row " << w.row << ": " << it->second << " / " << w.text;
            } else if (w.name == "textField") {
                dates[w.row] = w.text;
            }
        }
        const auto answer = look.ask("scroll " + kTranscript + " down");
        ASSERT_TRUE(answer && !answer->empty()) << "page " << page << "\n" << program.last_words();
        int value = 0, minimum = 0, maximum = 0;
        std::sscanf(answer->front().c_str(), "%d %d %d", &value, &minimum, &maximum);
        if (value >= maximum && texts.size() >= 500) break;
    }
    std::vector<std::string> order;
    for (const auto& [row, text] : texts) order.push_back(text);
    std::vector<std::string> expected;
    for (int i = 1; i <= 500; ++i) expected.push_back(numbered(i));
    EXPECT_EQ(order, expected) << "each message once, oldest first";

    // Two date rows: before the first message and before the first of the new year.
    std::vector<std::pair<std::string, std::string>> date_rows;
    for (const auto& [row, text] : dates) {
        const auto next = texts.upper_bound(row);
        date_rows.emplace_back(text, next == texts.end() ? "" : next->second);
    }
    const std::vector<std::pair<std::string, std::string>> expected_dates{{"December 31, 2024 8:00 PM", numbered(1)},
                                                                          {"January 01, 2025 12:00 AM", numbered(241)}};
    EXPECT_EQ(date_rows, expected_dates);
}

// From the keyboard alone: Home in the transcript pages back to the first of the 500 messages.
TEST(ui_conversation, home_in_the_transcript_reaches_the_first_of_500_stored_messages)
{
    program_with_500_messages setting;
    ASSERT_TRUE(setting.stored);
    shown_program& program = setting.program;
    auto& look = program.look;
    ASSERT_NO_FATAL_FAILURE(open_the_conversation(program));

    ASSERT_TRUE(look.act("key " + kTranscript + " Home"));
    EXPECT_TRUE(eventually_true([&] { return message_row(look, "ReceivedMessageCell", numbered(1)) >= 0; }, 60s))
        << program.last_words();
    const auto rows = look.ask("rows " + kTranscript);
    ASSERT_TRUE(rows && !rows->empty());
    // 500 messages, two date rows and the spacer.
    EXPECT_EQ(std::atoi(rows->front().c_str()), 503);
}

}  // namespace
