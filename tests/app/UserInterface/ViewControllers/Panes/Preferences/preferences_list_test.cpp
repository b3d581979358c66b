/*
 * Tests the preferences list view controller and the shared PreferencesManager's entries. There
 * must be eight entries with looked-up titles, subtitles and controller names, and the row cells
 * must show those texts. Clicks, keyboard moves, drags and nickname changes select rows and post
 * kDidSelectPreferenceFromList, or leave it unposted. Each test starts with the fixture's user Ann
 * and the list shown off-screen, eight row heights tall. Selection is read from the table's
 * selection model, and posted notifications are caught by a NotificationRecorder. Cell painting is
 * checked with pixel probes.
 */
#include "preferences_fixture.h"

#include "Foundation/notification_names.h"
#include "Foundation/language_manager.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_list_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_manager.h"

#include "app/support/conversation_fakes.h"
#include "app/support/pixel_probe.h"

#include <QLabel>
#include <QMouseEvent>
#include <QTest>

using namespace tavlo::test;

namespace {

class PreferencesListTest : public PreferencesFixture {
protected:
    PreferencesListTest()
    {
        // Eight row heights tall so every row fits without scrolling, and the centre of each row's
        // visual rect lies on a visible row.
        list.view()->resize(260, 8 * PreferencesListViewController::rowHeight);
        // Lets the view be shown, and so laid out and painted, without a window appearing on
        // screen.
        list.view()->setAttribute(Qt::WA_DontShowOnScreen);
        list.view()->show();
        // Flushes pending show and layout events so row geometry is settled before a test measures
        // it.
        QApplication::processEvents();
    }

    // Where a click on the row lands, in the table's viewport.
    QPoint centreOfRow(int row) const
    {
        // visualRect is in viewport coordinates, which is why clicks are sent to the viewport and
        // not to the table.
        return list.tableView()->visualRect(list.tableView()->model()->index(row, 0)).center();
    }
    void clickRow(int row)
    {
        QTest::mouseClick(list.tableView()->viewport(), Qt::LeftButton, {}, centreOfRow(row));
    }
    int selectedRow() const
    {
        const auto rows = list.tableView()->selectionModel()->selectedRows();
        // Gives -1 when no row, or more than one row, is selected.
        return rows.size() == 1 ? rows.first().row() : -1;
    }
    QVariantMap postedEntry(const Notification& notification) const
    {
        // The clicked entry travels as a map in the notification's user info under this key.
        return notification.userInfo.value(QString::fromLatin1(PreferencesListNotificationSelectedPreferenceControllerKey)).toMap();
    }

    PreferencesListViewController list;
};

TEST_F(PreferencesListTest, the_list_is_the_eight_panes_in_order_with_looked_up_texts)
{
    const struct {
        // Row 0 is titled with the user's nickname in the list, while its toolbar title is looked
        // up under PREFERENCES_NICKNAME_TITLE.
        const char* title;  // null: the nickname
        const char* subtitle;
        const char* controller;
    } expected[] = {
        {nullptr, "PREFERENCES_NICKNAME_SUBTITLE", "PreferencesNicknameViewController"},
        {"PREFERENCES_CONTACT_INFORMATION_TITLE", "PREFERENCES_CONTACT_INFORMATION_SUBTITLE", "PreferencesContactInformationViewController"},
        {"PREFERENCES_IMPORT_CONTACTS_TITLE", "PREFERENCES_IMPORT_CONTACTS_SUBTITLE", "PreferencesImportContactsViewController"},
        {"PREFERENCES_NOTIFICATIONS_TITLE", "PREFERENCES_NOTIFICATIONS_SUBTITLE", "PreferencesNotificationsViewController"},
        {"PREFERENCES_MOVE_ACCOUNT_TITLE", "PREFERENCES_MOVE_ACCOUNT_SUBTITLE", "PreferencesMoveAccountViewController"},
        {"PREFERENCES_BE_ADDED_TITLE", "PREFERENCES_BE_ADDED_SUBTITLE", "PreferencesBeAddedViewController"},
        {"PREFERENCES_DELETE_HISTORY_TITLE", "PREFERENCES_DELETE_HISTORY_SUBTITLE", "PreferencesDeleteHistoryViewController"},
        {"PREFERENCES_ABOUT_TITLE", "PREFERENCES_ABOUT_SUBTITLE", "PreferencesAboutViewController"},
    };
    const QList<QVariantMap> entries = PreferencesManager::sharedManager()->preferencesList();
    ASSERT_EQ(entries.size(), 8);
    for (int row = 0; row < 8; ++row) {
        SCOPED_TRACE(row);
        const QVariantMap& entry = entries[row];
        const auto& want = expected[row];
        const QString toolbarKey = row == 0 ? QStringLiteral("PREFERENCES_NICKNAME_TITLE") : QString::fromLatin1(want.title);
        EXPECT_EQ(entry.value(QStringLiteral("listTitle")).toString(),
                  row == 0 ? QStringLiteral("Ann") : LanguageManager::stringForKey(QString::fromLatin1(want.title)));
        EXPECT_EQ(entry.value(QStringLiteral("toolbarTitle")).toString(), LanguageManager::stringForKey(toolbarKey));
        EXPECT_EQ(entry.value(QStringLiteral("subtitle")).toString(), LanguageManager::stringForKey(QString::fromLatin1(want.subtitle)));
        EXPECT_EQ(entry.value(QStringLiteral("controller")).toString(), QString::fromLatin1(want.controller));
        // Fails when the subtitle is still the raw key, meaning the lookup found no text for it.
        EXPECT_NE(entry.value(QStringLiteral("subtitle")).toString(), QString::fromLatin1(want.subtitle)) << "text missing";

        auto* cell = list.tableViewViewForRow(row);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->titleLabel()->text(), entry.value(QStringLiteral("listTitle")).toString());
        EXPECT_EQ(cell->subtitleLabel()->text(), entry.value(QStringLiteral("subtitle")).toString());
        EXPECT_EQ(list.tableView()->rowHeight(row), 64);
    }
    EXPECT_EQ(list.numberOfRowsInTableView(), 8);
}

TEST_F(PreferencesListTest, without_a_stored_nickname_the_first_title_is_empty)
{
    // A user over the never-written none.ini has no stored nickname.
    UserManager::replaceSharedManager(std::make_shared<UserManager>(
        userService, std::make_shared<UserModel>(std::make_shared<UserDefaults>(QString::fromStdString(dir.str() + "/none.ini")))));
    const QVariant title = PreferencesManager::sharedManager()->preferencesList().first().value(QStringLiteral("listTitle"));
    // The key must be present with an empty string, not missing from the entry.
    EXPECT_TRUE(title.isValid());
    EXPECT_TRUE(title.toString().isEmpty());
}

TEST_F(PreferencesListTest, clicking_a_row_posts_its_entry_and_only_the_selected_row_has_its_arrow)
{
    // Row 0 is selected from the start, without any click.
    EXPECT_EQ(selectedRow(), 0);
    NotificationRecorder recorder({QString::fromLatin1(kDidSelectPreferenceFromList)});
    // Row 3 is clicked twice to show that re-clicking the selected row posts again; 7 and 0 cover
    // the last and first rows.
    for (int row : {3, 3, 7, 0}) {
        SCOPED_TRACE(row);
        const int before = static_cast<int>(recorder.posted().size());
        clickRow(row);
        ASSERT_EQ(static_cast<int>(recorder.posted().size()), before + 1);
        const Notification posted = recorder.posted().back();
        EXPECT_FALSE(posted.object.isValid());
        EXPECT_EQ(postedEntry(posted), PreferencesManager::sharedManager()->preferencesList().at(row));
        EXPECT_EQ(selectedRow(), row);
        // Only the selected row shows its arrow; all others hide it.
        for (int other = 0; other < 8; ++other)
            EXPECT_EQ(list.tableViewViewForRow(other)->arrow()->isVisible(), other == row) << other;
    }
}

TEST_F(PreferencesListTest, moving_the_selection_with_the_keyboard_posts_the_new_row)
{
    NotificationRecorder recorder({QString::fromLatin1(kDidSelectPreferenceFromList)});
    list.tableView()->setFocus();
    // Down from the initial row 0 lands on row 1, the contact information entry.
    QTest::keyClick(list.tableView(), Qt::Key_Down);
    ASSERT_EQ(recorder.posted().size(), 1u);
    EXPECT_EQ(postedEntry(recorder.posted()[0]).value(QStringLiteral("controller")).toString(),
              QStringLiteral("PreferencesContactInformationViewController"));
    EXPECT_EQ(selectedRow(), 1);
}

TEST_F(PreferencesListTest, dragging_over_the_rows_neither_selects_nor_posts)
{
    NotificationRecorder recorder({QString::fromLatin1(kDidSelectPreferenceFromList)});
    QWidget* viewport = list.tableView()->viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, centreOfRow(2));
    // Built by hand so the move carries the held left button while the pointer crosses from row 2
    // to row 5.
    QMouseEvent move(QEvent::MouseMove, QPointF(centreOfRow(5)), viewport->mapToGlobal(QPointF(centreOfRow(5))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, centreOfRow(5));
    // Only the press picks a row: the selection stays on row 2 and the single post is row 2's
    // entry.
    EXPECT_EQ(selectedRow(), 2);
    ASSERT_EQ(recorder.posted().size(), 1u);
    EXPECT_EQ(postedEntry(recorder.posted()[0]).value(QStringLiteral("controller")).toString(),
              QStringLiteral("PreferencesImportContactsViewController"));
}

TEST_F(PreferencesListTest, a_nickname_change_retitles_row_zero_and_selects_it_without_posting)
{
    // Selects row 5 first so that the jump back to row 0 is visible.
    clickRow(5);
    NotificationRecorder recorder({QString::fromLatin1(kDidSelectPreferenceFromList)});
    user->setNickname(QStringLiteral("Bea"));
    // The list reacts to this notification; changing the model alone is not what the test drives.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kUserDidUpdateNickname));
    EXPECT_EQ(list.tableViewViewForRow(0)->titleLabel()->text(), QStringLiteral("Bea"));
    EXPECT_EQ(selectedRow(), 0);
    EXPECT_TRUE(list.tableViewViewForRow(0)->arrow()->isVisible());
    // A selection made this way posts nothing to listeners.
    EXPECT_TRUE(recorder.posted().empty());
}

TEST_F(PreferencesListTest, rows_stay_white_with_a_light_grey_line_at_their_bottom)
{
    // Row 2 becomes selected while row 1 stays unselected, so both states are painted and
    // compared.
    clickRow(2);
    QApplication::processEvents();
    for (int row : {1, 2}) {
        SCOPED_TRACE(row);
        QImage cell = drawn(*list.tableViewViewForRow(row));
        ASSERT_EQ(cell.height(), 64);
        // Near the bottom-left, the last pixel row is the light grey line, and the row above it is
        // still white.
        EXPECT_TRUE(near(pixelAt(cell, 5, cell.height() - 1), QColor(0xED, 0xED, 0xED))) << describe(pixelAt(cell, 5, cell.height() - 1));
        EXPECT_TRUE(near(pixelAt(cell, 5, cell.height() - 2), Qt::white)) << describe(pixelAt(cell, 5, cell.height() - 2));
        // Near the top, the selected row is white too, like the unselected one.
        EXPECT_TRUE(near(pixelAt(cell, 5, 3), Qt::white));
    }
}

TEST_F(PreferencesListTest, a_cell_shows_empty_labels_for_null_texts)
{
    PreferencesListTableCellView cell;
    cell.setTitle(QStringLiteral("x"));
    // A null text must clear the title set just before it.
    cell.setTitle(QString());
    cell.setSubtitle(QString());
    EXPECT_TRUE(cell.titleLabel()->text().isEmpty());
    EXPECT_TRUE(cell.subtitleLabel()->text().isEmpty());
    // The cell is never shown, so visibility is checked relative to the cell; the arrow appears
    // only with the selected background style.
    EXPECT_FALSE(cell.arrow()->isVisibleTo(&cell));
    cell.setBackgroundStyle(true);
    EXPECT_TRUE(cell.arrow()->isVisibleTo(&cell));
}

}  // namespace
