// The call rows of the transcript as the real program shows them after its own start-up (no
// test fixture tells the rows who the user is): a call the user placed and nobody answered
// is the user's "No answer", not a missed call from the friend.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/acceptance/ui_program.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::cells;
using tavlo::test::eventually_true;
using tavlo::test::program_and_peer;
using tavlo::test::row_of;
using tavlo::test::text_in_row;
using tavlo::test::widget_remote;

const std::string kContacts = "contactListTableView";
const std::string kTranscript = "conversationSplitViewPane/tableView";

// Every shown transcript cell as "row kind", for the failure message.
std::string transcript_cells(const widget_remote& look)
{
    std::string out;
    for (const auto& [row, kind] : cells(look, kTranscript,
                                         {"MissedSentCallMessageCell", "MissedReceivedCallMessageCell",
                                          "CompletedCallMessageCell", "SentMessageCell", "ReceivedMessageCell"}))
        out += std::to_string(row) + " " + kind + "\n";
    return out;
}

bool has_avatar(const widget_remote& look, int row)
{
    for (const auto& w : look.widgets(kTranscript))
        if (w.row == row && w.name == "avatarImageView") return true;
    return false;
}

TEST(ui_call_rows, a_call_the_user_placed_that_nobody_answered_is_the_users_no_answer)
{
    TAVLO_REQUIRE_NETNS();
    program_and_peer both;
    auto& look = both.program->look;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    ASSERT_TRUE(look.act("clickrow " + kContacts + " " + std::to_string(row_of(look, kContacts, {"ContactOnlineCell"}))));
    ASSERT_TRUE(eventually_true([&] { return !look.named("voiceCallButton", "conversationToolbar").empty(); }, 10s));

    // The user calls; Bob lets it ring; the user gives up.
    const std::size_t from = both.bob->event_count();
    ASSERT_TRUE(look.act("click conversationToolbar/voiceCallButton"));
    ASSERT_TRUE(both.bob->wait_for("call incoming ", 30s, from)) << both.last_words();
    ASSERT_TRUE(eventually_true([&] { return look.act("click VoiceCallViewController/endCallButton"); }, 10s))
        << both.last_words();
    ASSERT_TRUE(both.bob->wait_for("call ended ", 20s, from)) << both.last_words();

    int row = -1;
    ASSERT_TRUE(eventually_true([&] { return (row = row_of(look, kTranscript, {"MissedSentCallMessageCell"})) >= 0; }, 20s))
        << transcript_cells(look) << both.last_words();
    EXPECT_EQ(row_of(look, kTranscript, {"MissedReceivedCallMessageCell"}), -1) << transcript_cells(look);
    EXPECT_EQ(text_in_row(look, kTranscript, row, "messageLabel"), "No answer");
    EXPECT_FALSE(has_avatar(look, row)) << "the user's own call shows no friend's picture";
}

}  // namespace
