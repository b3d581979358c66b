// The summons list and the single-invitation pane, with summons to the loopback registration server.
#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/ViewControllers/Panes/Friends/invite_contact_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/invite_contacts_view_controller.h"
#include "friends_fixture.h"

#include <QPlainTextEdit>

namespace tavlo::test {
namespace {

using InviteContactsTest = FriendsFixture;

// The entries are sorted by name, so "bo", given first, is shown after "Al"; the toggle's first
// press ticks all and its label flips, and a second press unticks all.
TEST_F(InviteContactsTest, TheListStartsUntickedAndTheFirstPressTicksEverybody)
{
    auto& nav = makeStack();
    auto pane = PreferencesInviteContactsViewController::controllerWithGoogleContacts(
        {entry("c1", "bo", {"bo@example.org"}), entry("c2", "Al", {"al@example.org"})});
    nav.pushViewController(pane, false);
    EXPECT_EQ(names(pane->entriesToDisplay()), (QStringList{"Al", "bo"}));
    EXPECT_TRUE(pane->selectedObjectValues().empty());
    EXPECT_EQ(pane->selectAllToggleButton()->text(), QStringLiteral("Select all"));
    pane->selectAllToggleButton()->click();
    EXPECT_EQ(pane->selectedObjectValues().size(), 2u);
    EXPECT_EQ(pane->selectAllToggleButton()->text(), QStringLiteral("Unselect all"));
    pane->selectAllToggleButton()->click();
    EXPECT_TRUE(pane->selectedObjectValues().empty());
}

TEST_F(InviteContactsTest, ContinueAndSkipWithNobodyTickedLeaveWithoutARequest)
{
    // Four rounds: continue and skip, each with one unticked contact and with an empty list; every
    // round must leave at once without an alert.
    for (const bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "skip" : "continue");
        for (const bool empty : {false, true}) {
            auto& nav = makeStack();
            GoogleContactList list;
            if (!empty) list.push_back(entry("c1", "Bo", {"bo@example.org"}));
            auto pane = PreferencesInviteContactsViewController::controllerWithGoogleContacts(list);
            nav.pushViewController(pane, false);
            EXPECT_EQ(pane->tableView()->model()->rowCount(), empty ? 0 : 1);
            (skip ? pane->skipButton() : pane->continueButton())->click();
            EXPECT_TRUE(alerts.isEmpty());
            EXPECT_EQ(nav.viewControllers().size(), 1u) << "back to the root at once";
        }
    }
    // After all four rounds a short wait confirms that no summons reached the registration server.
    spin_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(summonBodies().empty());
}

TEST_F(InviteContactsTest, ContinueSummonsOnceEvenWhenPressedTwice)
{
    auto& nav = makeStack();
    auto pane = PreferencesInviteContactsViewController::controllerWithGoogleContacts(
        {entry("c1", "Bo", {"bo@example.org"}), entry("c2", "Cy", {}, {"(650) 253-0000"})});
    nav.pushViewController(pane, false);
    pane->selectAllToggleButton()->click();
    // Calling the handler twice directly gets past the disabled button, so the single request
    // below shows the handler itself refuses a second summons.
    pane->didPressContinueButton();
    pane->didPressContinueButton();
    EXPECT_FALSE(pane->continueButton()->isEnabled());
    ASSERT_TRUE(spin_until([&] { return nav.viewControllers().size() == 1; }));
    const auto bodies = summonBodies();
    ASSERT_EQ(bodies.size(), 1u);
    // Both ticked addresses go in one to= parameter, joined by a space, with the phone number
    // normalized to +16502530000 and the whole value URL-encoded.
    EXPECT_NE(bodies[0].find("to=email%3Abo%40example.org%20phone%3A%2B16502530000"), std::string::npos) << bodies[0];
    // Summoning a phone number also creates a contact model for its normalized identity.
    EXPECT_TRUE(ContactModel::findModelForIdentity("phone:+16502530000"));
}

TEST_F(InviteContactsTest, AFailedSummonAlertsAndKeepsTheTicks)
{
    // The registration server answers 500, so the summons fails.
    summonStatus = 500;
    auto& nav = makeStack();
    auto pane = PreferencesInviteContactsViewController::controllerWithGoogleContacts({entry("c1", "Bo", {"bo@example.org"})});
    nav.pushViewController(pane, false);
    pane->selectAllToggleButton()->click();
    pane->continueButton()->click();
    ASSERT_TRUE(spin_until([&] { return !alerts.isEmpty(); }));
    // On failure the pane stays on top with its tick, and continue is enabled again.
    EXPECT_EQ(nav.viewControllers().size(), 2u);
    EXPECT_EQ(pane->selectedObjectValues().size(), 1u);
    EXPECT_TRUE(pane->continueButton()->isEnabled()) << "the user can try again";
}

TEST_F(InviteContactsTest, TheSingleInvitationSummonsOnceAndClosesTheWholeFlow)
{
    struct Case {
        const char* what;
        int status;
        bool cancel;
        std::size_t requests;
        QStringList alerts;
        bool closes;
    };
    // Each case gives the server's status, whether cancel is pressed, the requests and alerts
    // expected, and whether the modal returns to its root.
    const std::vector<Case> cases{
        {"invite, pressed twice", 200, false, 1, {}, true},
        {"invite fails", 500, false, 1, {"Invitation not sent"}, false},
        {"cancel", 200, true, 0, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Status, server records and alerts are reset per case so the counts below belong to this
        // case alone.
        summonStatus = c.status;
        registration.clear_records();
        alerts.clear();
        ModalNavigationController modal(QRect(0, 0, 500, 400), std::make_shared<ViewController>());
        // The identity keeps the number as typed; the message shows it that way, while the request
        // below carries it normalized.
        auto pane = std::make_shared<InviteContactViewController>(QStringLiteral("phone:(650) 253-0001"));
        modal.pushViewController(pane, false);
        EXPECT_TRUE(pane->inviteMessageTextView()->toPlainText().contains("(650) 253-0001"));
        if (c.cancel) {
            pane->cancelButton()->click();
        } else {
            // The click plus the direct call press invite twice; one request is still expected.
            pane->inviteButton()->click();
            pane->didPressInviteButton();
        }
        // Closing cases wait for the modal to reach its root; the failing case waits until the
        // expected number of alerts arrived.
        EXPECT_TRUE(spin_until([&] { return c.closes ? modal.viewControllers().size() == 1 : alerts.size() == c.alerts.size(); }));
        // The extra 100 ms lets a late second request arrive before the count is checked.
        spin_for(std::chrono::milliseconds(100));
        EXPECT_EQ(summonBodies().size(), c.requests);
        EXPECT_EQ(alerts, c.alerts);
        if (c.requests) {
            EXPECT_NE(summonBodies()[0].find("to=phone%3A%2B16502530001"), std::string::npos) << summonBodies()[0];
        }
        // "type 1" is reported whenever invite is pressed, even when the summons fails, and never
        // on cancel.
        EXPECT_EQ(analytics->calls.contains("type 1"), !c.cancel);
        analytics->calls.clear();
    }
}

// Pushed from the add-contact pane, the pane takes that pane's frame, a column of the main
// window: its text and buttons stay inside it.
TEST_F(InviteContactsTest, TheSingleInvitationFitsTheFrameItIsGiven)
{
    // 260 is the narrowest width tried; at each width the message, cancel and invite must fit
    // inside the view.
    for (const int width : {500, 320, 260}) {
        SCOPED_TRACE(width);
        auto pane = std::make_shared<InviteContactViewController>(QStringLiteral("email:margaret.hamilton@example.org"));
        pane->view()->setGeometry(0, 0, width, 600);
        pane->view()->show();
        // Pending layout requests are run now so the geometries measured below are the laid-out
        // ones.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QRect inside = pane->view()->rect();
        for (QWidget* part : std::initializer_list<QWidget*>{pane->inviteMessageTextView(), pane->cancelButton(), pane->inviteButton()}) {
            EXPECT_TRUE(inside.contains(part->geometry())) << part->objectName().toStdString() << " at "
                                                             << part->geometry().x() << "," << part->geometry().y() << " "
                                                             << part->geometry().width() << "x" << part->geometry().height();
        }
        // The invite button must be at least as wide as its own text.
        EXPECT_GE(pane->inviteButton()->width(), pane->inviteButton()->fontMetrics().horizontalAdvance(pane->inviteButton()->text()));
        pane->view()->hide();
    }
}

// Counts how often the photo walk reports that it has finished.
class CountingSummons : public PreferencesInviteContactsViewController {
public:
    using PreferencesInviteContactsViewController::PreferencesInviteContactsViewController;
    void onGetContactImagesForEntriesComplete() override { ++photosDone; }
    int photosDone = 0;
};

TEST_F(InviteContactsTest, ALongAddressBookWithoutPhotosIsWalkedAtOnce)
{
    GoogleContactList list;
    for (int i = 0; i < 20000; ++i)
        list.push_back(entry(QStringLiteral("c%1").arg(i), QStringLiteral("Person %1").arg(i), {QStringLiteral("p%1@example.org").arg(i)}));
    auto pane = std::make_shared<CountingSummons>(list);
    // Loading the view starts the photo walk; the count is read right after with no spin, so the
    // whole chain must finish synchronously, and exactly once, for 20000 entries.
    pane->view();
    EXPECT_EQ(pane->photosDone, 1) << "every entry failed within its request, and the chain ended";
    EXPECT_EQ(pane->tableView()->model()->rowCount(), 20000);
}

}  // namespace
}  // namespace tavlo::test
