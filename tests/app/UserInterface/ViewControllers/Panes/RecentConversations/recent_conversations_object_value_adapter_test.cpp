/*
 * Tests the recent-conversations adapter, which builds a row per conversation on a queue and hands
 * each resulting list to a delegate: first from the indexing pass, then from update passes.
 * Conversations are made by storing messages through the fixture. Then make() creates the adapter
 * and waits for its first list. Updates come from direct calls or from notifications, some posted
 * on another thread. settle() waits until delegate calls stop arriving, so each check sees every
 * pass. Single rows' excerpts and the history search, which returns new rows outside the adapter's
 * list, are tested too.
 */
#include "Foundation/notification_names.h"
#include "UserInterface/ViewControllers/Panes/RecentConversations/recent_conversations_object_value_adapter.h"

#include "recent_conversations_fixture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tavlo::test;

namespace {

class RecentConversationsAdapterTest : public RecentConversationsFixture {
protected:
    RecordingRecentDelegate delegate;
    std::shared_ptr<RecentConversationsObjectValueAdapter> adapter;

    // gtest runs TearDown before the fixture destructor forgets the contacts, so the test's
    // reference to the adapter is released first.
    void TearDown() override { adapter.reset(); }

    // A failed ASSERT here returns only from this helper, and the test goes on with whatever state
    // the adapter has.
    void make(const QList<ConversationModelPtr>& conversations)
    {
        adapter = RecentConversationsObjectValueAdapter::adapterWithConversations(conversations, &delegate);
        ASSERT_TRUE(spin_until([&] { return !delegate.calls.empty(); }));
    }
    // Runs the main loop until the passes queued so far have reached the delegate.
    void settle()
    {
        // First waits for the adapter's queue, then spins in 20 ms windows until a window adds no
        // delegate call. A pass that finishes on the queue reaches the delegate only through the
        // main loop, and several passes may be queued.
        ASSERT_TRUE(adapter->waitForQueue());
        spin_for(std::chrono::milliseconds(0));
        std::size_t before = 0;
        do {
            before = delegate.calls.size();
            spin_for(std::chrono::milliseconds(20));
        } while (delegate.calls.size() != before);
    }
    // The list from the most recent delegate call.
    QStringList shown() const { return names(delegate.calls.back().rows); }
};

}  // namespace

// Rows are ordered by each conversation's latest message: Bob at 30 s, Cid at 20 s, then Ann at 10
// s. Ann's message at 5 s does not lower her rank.
TEST_F(RecentConversationsAdapterTest, IndexingListsTheConversationsNewestLatestMessageFirst)
{
    auto ann = contact(QStringLiteral("Ann"));
    auto bob = contact(QStringLiteral("Bob"));
    auto cid = contact(QStringLiteral("Cid"));
    receive(ann, QStringLiteral("old"), 10);
    receive(bob, QStringLiteral("newest"), 30);
    receive(cid, QStringLiteral("middle"), 20);
    receive(ann, QStringLiteral("older still"), 5);
    make({conversationOf(ann), conversationOf(bob), conversationOf(cid)});
    ASSERT_EQ(delegate.calls.size(), 1u);
    EXPECT_TRUE(delegate.calls[0].indexed);
    // The label is a fixed prefix plus exactly 36 more characters.
    EXPECT_TRUE(adapter->isReady());
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("Bob"), QStringLiteral("Cid"), QStringLiteral("Ann")}));
    EXPECT_EQ(names(adapter->objectValues()), shown());
    EXPECT_TRUE(adapter->queueLabel().startsWith(QStringLiteral("com.velmora.tavlo.recentconversations.adapter.")));
    EXPECT_EQ(adapter->queueLabel().size(), QStringLiteral("com.velmora.tavlo.recentconversations.adapter.").size() + 36);
}

TEST_F(RecentConversationsAdapterTest, OnlyAPassRenewsTheOrder)
{
    auto ann = contact(QStringLiteral("Ann"));
    auto bob = contact(QStringLiteral("Bob"));
    receive(ann, QStringLiteral("a"), 10);
    receive(bob, QStringLiteral("b"), 20);
    make({conversationOf(ann), conversationOf(bob)});
    // A new message in a listed conversation starts nothing.
    receive(ann, QStringLiteral("a again"), 40);
    settle();
    EXPECT_EQ(delegate.calls.size(), 1u);
    EXPECT_EQ(names(adapter->objectValues()), (QStringList{QStringLiteral("Bob"), QStringLiteral("Ann")}));
    // The next pass sorts again.
    adapter->updateOrAddConversation(conversationOf(bob));
    settle();
    ASSERT_EQ(delegate.calls.size(), 2u);
    EXPECT_FALSE(delegate.calls[1].indexed);
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("Ann"), QStringLiteral("Bob")}));
}

TEST_F(RecentConversationsAdapterTest, AnUpdateKeepsTheRowAndItsContact)
{
    auto ann = contact(QStringLiteral("Ann"));
    receive(ann, QStringLiteral("a"), 10);
    make({conversationOf(ann)});
    const auto row = adapter->objectValues().first();
    EXPECT_EQ(row->contact(), ann);
    // The null entry is skipped, and the listed conversation keeps its row object rather than
    // getting a new one.
    adapter->updateOrAddConversations({conversationOf(ann), nullptr});
    settle();
    ASSERT_EQ(adapter->objectValues().size(), 1);
    EXPECT_EQ(adapter->objectValues().first(), row);
    EXPECT_EQ(row->conversation(), conversationOf(ann));
    EXPECT_EQ(row->contact(), ann);
}

TEST_F(RecentConversationsAdapterTest, PassesThatChangeNothingTellNobody)
{
    auto ann = contact(QStringLiteral("Ann"));
    auto bob = contact(QStringLiteral("Bob"));
    receive(ann, QStringLiteral("a"), 10);
    make({conversationOf(ann)});
    // Empty lists, null conversations and a conversation that was never listed each produce no
    // delegate call after the indexing one.
    adapter->updateOrAddConversations({});
    adapter->updateOrAddConversation(nullptr);
    adapter->removeConversation(nullptr);
    adapter->removeConversation(conversationOf(bob));  // never listed
    adapter->removeConversations({});
    settle();
    EXPECT_EQ(delegate.calls.size(), 1u);
}

TEST_F(RecentConversationsAdapterTest, ConversationsStartingAndEndingOnAnyThreadComeAndGo)
{
    auto ann = contact(QStringLiteral("Ann"));
    auto bob = contact(QStringLiteral("Bob"));
    receive(ann, QStringLiteral("a"), 10);
    make({conversationOf(ann)});
    // The first message of Bob's conversation starts it.
    receive(bob, QStringLiteral("b"), 20);
    settle();
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("Bob"), QStringLiteral("Ann")}));
    // Posted from another thread, as the models may be changed there.
    const UserInfo info{{QString::fromLatin1(ConversationModelNotificationConversationKey), QVariant::fromValue(conversationOf(ann))}};
    // join() makes the post complete before settle() starts waiting.
    std::thread([&] { NotificationCenter::defaultCenter().post(QString::fromLatin1(kConversationWasEnded), {}, info); }).join();
    settle();
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("Bob")}));
    // A post without the conversation changes nothing.
    const std::size_t calls = delegate.calls.size();
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kConversationWasStarted));
    settle();
    EXPECT_EQ(delegate.calls.size(), calls);
}

TEST_F(RecentConversationsAdapterTest, DeletingAllConversationsRemovesTheirRowsOnePassEach)
{
    auto ann = contact(QStringLiteral("Ann"));
    auto bob = contact(QStringLiteral("Bob"));
    auto cid = contact(QStringLiteral("Cid"));
    receive(ann, QStringLiteral("a"), 10);
    receive(bob, QStringLiteral("b"), 20);
    make({conversationOf(ann), conversationOf(bob)});
    // Cid's conversation has no row: it still costs one list.
    const QList<ConversationModelPtr> former{conversationOf(bob), conversationOf(cid), conversationOf(ann)};
    const std::size_t before = delegate.calls.size();
    NotificationCenter::defaultCenter().post(
        QString::fromLatin1(kDidDeleteAllConversations), QVariant::fromValue(services.conversations),
        {{QString::fromLatin1(ConversationsManagerNotificationConversationsKey), QVariant::fromValue(former)}});
    settle();
    ASSERT_EQ(delegate.calls.size(), before + 3);
    EXPECT_EQ(names(delegate.calls[before].rows), (QStringList{QStringLiteral("Ann")}));
    EXPECT_EQ(names(delegate.calls[before + 1].rows), (QStringList{QStringLiteral("Ann")}));
    EXPECT_TRUE(delegate.calls[before + 2].rows.isEmpty());
    // From another sender the post is not the delete-all of the conversation service.
    receive(ann, QStringLiteral("again"), 30);
    adapter->updateOrAddConversation(conversationOf(ann));
    settle();
    const std::size_t after = delegate.calls.size();
    // With no sender object, the same post must not remove Ann's row again.
    NotificationCenter::defaultCenter().post(
        QString::fromLatin1(kDidDeleteAllConversations), QVariant(),
        {{QString::fromLatin1(ConversationsManagerNotificationConversationsKey), QVariant::fromValue(former)}});
    settle();
    EXPECT_EQ(delegate.calls.size(), after);
}

TEST_F(RecentConversationsAdapterTest, RowsSayWhatTheirExcerptIs)
{
    auto ann = contact(QStringLiteral("Ann"));
    auto bob = contact(QStringLiteral("Bob"));
    receive(ann, QStringLiteral("first"), 10);
    const auto found = receive(ann, QStringLiteral("latest"), 20);
    auto empty = MessageModel::model();
    struct Case {
        const char* what;
        ConversationModelPtr conversation;
        QList<MessageModelPtr> results;
        QString excerpt;
        bool hasResults;
    } cases[] = {
        {"a list row shows the latest message", conversationOf(ann), {}, QStringLiteral("latest"), false},
        {"a search row shows its first result", conversationOf(ann), {found}, QStringLiteral("latest"), true},
        {"a conversation without messages shows nothing", conversationOf(bob), {}, QString(), false},
        {"a result without text shows nothing", conversationOf(ann), {empty}, QString(), true},
        {"no conversation shows nothing", nullptr, {}, QString(), false},
    };
    for (const auto& c : cases) {
        auto row = RecentConversationsObjectValue::objectValueWithConversation(c.conversation);
        row->setSearchResults(c.results);
        EXPECT_EQ(row->messageString(), c.excerpt) << c.what;
        EXPECT_EQ(row->hasSearchResults(), c.hasResults) << c.what;
    }
    EXPECT_EQ(RecentConversationsObjectValue::objectValueWithConversation(conversationOf(ann))->contact(), ann);
    // The unsaved empty message model is released so that it does not outlive the test.
    empty->forget();
}

TEST_F(RecentConversationsAdapterTest, TheHistorySearchMakesOneNewRowPerMessageFound)
{
    auto ann = contact(QStringLiteral("Ann"));
    auto bob = contact(QStringLiteral("Bob"));
    receive(ann, QStringLiteral("lunch on friday?"), 10);
    receive(bob, QStringLiteral("no lunch today"), 20);
    receive(ann, QStringLiteral("see you"), 30);
    make({conversationOf(ann), conversationOf(bob)});
    RecentConversationsObjectValues rows;
    bool done = false;
    // searchWithKey reports its rows through the callback, wrapped in a QVariant.
    ASSERT_TRUE(adapter->searchWithKey(QStringLiteral("lunch"), [&](QVariant results) {
        rows = results.value<RecentConversationsObjectValues>();
        done = true;
    }));
    ASSERT_TRUE(spin_until([&] { return done; }));
    // "lunch" matches one message in Ann's and one in Bob's conversation, so two rows come back.
    ASSERT_EQ(rows.size(), 2);
    QStringList excerpts;
    for (const auto& row : rows) {
        EXPECT_TRUE(row->hasSearchResults());
        EXPECT_EQ(row->searchResults().size(), 1);
        EXPECT_EQ(row->conversation()->conversationKey(), row->searchResults().first()->conversationKey().value_or(QString()));
        EXPECT_FALSE(adapter->objectValues().contains(row));
        excerpts.append(row->messageString());
    }
    // The excerpts are sorted because the test does not depend on the order of the rows.
    excerpts.sort();
    EXPECT_EQ(excerpts, (QStringList{QStringLiteral("lunch on friday?"), QStringLiteral("no lunch today")}));
}
