/*
 * Tests the contact list's table cell on its own, with services installed for the conversation
 * lookups the cell makes. Each test creates keyed contacts, hands the cell a row made from one of
 * them through setObjectValue, and reads the cell's child widgets by object name. Those widgets
 * are the name and identity labels, the incognito, sent-invite and selection marks, and the unread
 * badge. The tests cover layout per identity, eliding of long names, badge text, following the
 * right conversation after reuse, the context menu, and isolation of right-to-left text.
 */
#include "Foundation/notification_names.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Controls/badge_view.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_table_cell_view.h"

#include "app/support/conversation_fakes.h"
#include "contact_list_fixtures.h"
#include "contact_list_services.h"

#include <QLabel>
#include <QMenu>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <thread>

using namespace tavlo::test;

namespace {

// Member order matters: the temp folder must exist before the services open their store in it, and
// because members are destroyed in reverse order, the services go before the folder.
class ContactListCellTest : public ::testing::Test {
protected:
    temp_dir dir;
    ScopedConversationReporters reporters;
    ContactListServices services{QString::fromStdString(dir.str())};
    std::vector<ContactModelPtr> made;

    // Every contact made through contact() is forgotten after the test, so none is left to later
    // tests.
    void TearDown() override
    {
        for (const auto& contact : made) contact->forget();
    }
    ContactModelPtr contact(const QString& name, const std::optional<QString>& identity)
    {
        made.push_back(keyed_contact(name, false, false, identity));
        return made.back();
    }
    static QString labelText(const ContactListTableCellView& cell, const char* name)
    {
        return cell.findChild<QLabel*>(QString::fromLatin1(name))->text();
    }
    static bool shown(const ContactListTableCellView& cell, const char* name)
    {
        return !cell.findChild<QWidget*>(QString::fromLatin1(name))->isHidden();
    }
    static QString badge(const ContactListTableCellView& cell)
    {
        return cell.findChild<BadgeView*>(QStringLiteral("unreadMessagesBadge"))->badgeText();
    }
};

}  // namespace

// The identity line shows the identity without the scheme before its colon, and the name sits 5
// from the top to make room for it. With no identity, or an empty one, the line is empty, the name
// drops to 14 and the incognito badge shows. One cell is reused for all cases, so each case must
// also undo what the previous one set.
TEST_F(ContactListCellTest, TheIdentityLineAndIncognitoBadgeFollowTheIdentity)
{
    struct Case {
        std::optional<QString> identity;
        QString line;
        int top;
        bool incognito;
    } cases[] = {
        {QStringLiteral("email:ann@example.org"), QStringLiteral("ann@example.org"), 5, false},
        {QStringLiteral("phone:+4915112345678"), QStringLiteral("+4915112345678"), 5, false},
        {std::nullopt, QString(), 14, true},
        {QString(), QString(), 14, true},
    };
    ContactListTableCellView cell(QStringLiteral("ContactOfflineCell"));
    for (const auto& c : cases) {
        cell.setObjectValue(ContactListObjectValue::objectValueWithContact(contact(QStringLiteral("Ann"), c.identity)));
        EXPECT_EQ(labelText(cell, "nameLabel"), QStringLiteral("Ann"));
        EXPECT_EQ(labelText(cell, "identityLabel"), c.line);
        EXPECT_EQ(cell.nameLabelTopConstraint(), c.top);
        // Checks that the label was actually moved to the constraint's value, not only that the
        // value was stored.
        EXPECT_EQ(cell.findChild<QLabel*>(QStringLiteral("nameLabel"))->y(), c.top);
        EXPECT_EQ(shown(cell, "incognitoBadge"), c.incognito);
    }
}

// Eliding only changes what is drawn: text() keeps the whole name, while shownText() is the part
// that fits the 260-wide cell. A long name ends in U+2026 after a prefix of the name; a short one
// is shown whole.
TEST_F(ContactListCellTest, ANameWiderThanTheRowEndsInAnEllipsisAndAShortOneIsWhole)
{
    const QString key = QStringLiteral("3f9a0c47be12d85e6a7f0b3c9d21e4f58a6b7c0d1e2f3a4b5c6d7e8f9a0b1c2d");
    ContactListTableCellView cell(QStringLiteral("ContactOfflineCell"));
    cell.resize(260, 44);
    cell.show();
    for (const QString& name : {key, QStringLiteral("Ann")}) {
        SCOPED_TRACE(name.toStdString());
        cell.setObjectValue(ContactListObjectValue::objectValueWithContact(contact(name, std::nullopt)));
        auto* label = cell.findChild<ElidingLabel*>(QStringLiteral("nameLabel"));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), name) << "the name itself stays whole";
        const QString shown = label->shownText();
        // Whatever is shown must fit the label's width in the label's own font.
        EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->width());
        if (name == key) {
            ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
            // chopped(1) drops the ellipsis and leaves the part kept from the start of the name.
            EXPECT_TRUE(key.startsWith(shown.chopped(1))) << shown.toStdString();
        } else {
            EXPECT_EQ(shown, name);
        }
    }
}

// A conversation with any whispers shows a W mark in place of its count; otherwise the badge shows
// the unread count, including 0.
TEST_F(ContactListCellTest, TheBadgeShowsAWhisperMarkOrTheUnreadCount)
{
    struct Case {
        std::int64_t unread;
        std::int64_t whispers;
        QString text;
    } cases[] = {{2, 1, QStringLiteral("W")}, {3, 0, QStringLiteral("3")}, {0, 0, QStringLiteral("0")}};
    for (const auto& c : cases) {
        auto someone = contact(QStringLiteral("Ann"), QStringLiteral("email:a@example.org"));
        // The conversation for the contact's public key, the same one the cell reads its badge
        // from.
        auto conversation = services.conversations->conversationForConversationKey(someone->publicKey());
        conversation->increaseUnreadCountBy(c.unread);
        conversation->increaseWhisperCountBy(c.whispers);
        ContactListTableCellView cell(QStringLiteral("ContactOnlineCell"));
        cell.setObjectValue(ContactListObjectValue::objectValueWithContact(someone));
        EXPECT_EQ(badge(cell), c.text);
    }
}

// After the second contact is set, the cell must stop following the first one's conversation, so a
// change to the first leaves the badge at 0.
TEST_F(ContactListCellTest, AReusedCellFollowsOnlyTheNewContactsUnreadCount)
{
    auto first = contact(QStringLiteral("First"), QStringLiteral("email:f@example.org"));
    auto second = contact(QStringLiteral("Second"), QStringLiteral("email:s@example.org"));
    auto firstConversation = services.conversations->conversationForConversationKey(first->publicKey());
    auto secondConversation = services.conversations->conversationForConversationKey(second->publicKey());
    ContactListTableCellView cell(QStringLiteral("ContactOnlineCell"));
    cell.setObjectValue(ContactListObjectValue::objectValueWithContact(first));
    cell.setObjectValue(ContactListObjectValue::objectValueWithContact(second));
    EXPECT_EQ(cell.conversation(), secondConversation);

    firstConversation->increaseUnreadCountBy(4);
    // The short spin gives any stray update from the first conversation time to arrive before the
    // badge is read.
    spin_for(std::chrono::milliseconds(20));
    EXPECT_EQ(badge(cell), QStringLiteral("0"));

    // A change posted off the main thread reaches the cell on the main thread.
    secondConversation->increaseUnreadCountBy(2);
    std::thread([&] {
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kConversationDidUpdateUnreadMessageCount),
                                                 QVariant::fromValue(secondConversation));
    }).join();
    // The badge is polled because the update only lands once the main loop runs.
    EXPECT_TRUE(spin_until([&] { return badge(cell) == QStringLiteral("2"); })) << badge(cell).toStdString();
}

// The marker reflects the contact's state when the row is set, so after the contact connects the
// same row is set again to refresh the cell.
TEST_F(ContactListCellTest, TheSentInvitationMarkerShowsUntilTheContactConnects)
{
    auto invited = contact(QStringLiteral("Ines"), QStringLiteral("email:i@example.org"));
    invited->setWasSentInvitation(true);
    ContactListTableCellView cell(QStringLiteral("ContactOfflineCell"));
    cell.setObjectValue(ContactListObjectValue::objectValueWithContact(invited));
    EXPECT_TRUE(shown(cell, "sentInviteView"));
    invited->setIsConnected(true);
    cell.setObjectValue(cell.objectValue());
    EXPECT_FALSE(shown(cell, "sentInviteView"));
}

// The menu has a single action without a shortcut. Once the contact has a pending invitation,
// menuForEvent returns null. The first menu belongs to the test and is freed by the unique_ptr.
TEST_F(ContactListCellTest, OnlyAContactWithoutPendingInvitationOffersDeletion)
{
    auto ann = contact(QStringLiteral("Ann"), QStringLiteral("email:a@example.org"));
    ContactListTableCellView cell(QStringLiteral("ContactOnlineCell"));
    cell.setObjectValue(ContactListObjectValue::objectValueWithContact(ann));
    std::unique_ptr<QMenu> menu(cell.menuForEvent());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_TRUE(menu->actions()[0]->shortcut().isEmpty());
    ann->setHasPendingInvitation(true);
    EXPECT_EQ(cell.menuForEvent(), nullptr);
}

// The selection mark needs both a selected row and a selectable cell; turning either one off hides
// it, whichever order they are set in.
TEST_F(ContactListCellTest, TheSelectionMarkShowsOnlyForASelectableCell)
{
    ContactListTableCellView cell(QStringLiteral("ContactPendingCell"));
    cell.setObjectValue(ContactListObjectValue::objectValueWithContact(contact(QStringLiteral("Pat"), std::nullopt)));
    cell.setRowSelected(true);
    EXPECT_FALSE(shown(cell, "selectedView"));
    cell.setSelectable(true);
    EXPECT_TRUE(shown(cell, "selectedView"));
    cell.setRowSelected(false);
    EXPECT_FALSE(shown(cell, "selectedView"));
}

// A nickname with a right-to-left override ("\u202egnp.exe" reads "exe.png") is shown
// isolated, so the override cannot reach past it.
TEST_F(ContactListCellTest, ANameThatTurnsDirectionIsShownIsolated)
{
    // U+202E forces right-to-left text. The label must wrap the name in U+2068 (first-strong
    // isolate) and U+2069 (pop directional isolate), so the override ends where the name ends.
    const QString spoof = QChar(0x202e) + QStringLiteral("gnp.exe");
    ContactListTableCellView cell(QStringLiteral("ContactOfflineCell"));
    cell.setObjectValue(ContactListObjectValue::objectValueWithContact(contact(spoof, std::nullopt)));
    const QString shownName = labelText(cell, "nameLabel");
    EXPECT_EQ(shownName, QChar(0x2068) + spoof + QChar(0x2069));

    // Laid out as the label lays it out, the text after the name keeps its order.
    const QString line = shownName + QStringLiteral(" sent");
    QTextLayout layout(line, cell.findChild<QLabel*>(QStringLiteral("nameLabel"))->font());
    layout.beginLayout();
    QTextLine textLine = layout.createLine();
    // A very wide line keeps all the text on one line, so the x positions can be compared.
    textLine.setLineWidth(10000);
    layout.endLayout();
    qreal previous = -1;
    // From the character after the name's following space onward, each cursor position must lie
    // further right than the one before, so the trailing text still runs left to right.
    for (int i = int(shownName.size()) + 1; i < int(line.size()); ++i) {
        EXPECT_GT(textLine.cursorToX(i), previous) << "character " << i << " out of order";
        previous = textLine.cursorToX(i);
    }
}
