// Which button Return and Escape press on each pane that has a default or a cancel button,
// and where the focus goes when the pane comes up. (What the keys do is the toolkit's, tested
// with it.)
#include "UserInterface/Controls/Buttons/button.h"
#include "Foundation/user_defaults.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "Models/voice_call_session.h"
#include "UserInterface/Base/pane_keys.h"
#include "UserInterface/Controls/text_field.h"
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_view_controller.h"
#include "UserInterface/ViewControllers/Panes/AddContact/select_identities_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/invite_contact_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/invite_contacts_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_nickname_view_controller.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/rate_call_view_controller.h"
#include "UserInterface/ViewControllers/Pickers/contact_list_selection_view.h"

#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

struct PaneCase {
    const char* pane;
    std::function<std::shared_ptr<ViewController>()> make;
    // The pane's default and cancel buttons and the control it gives the keyboard first (its
    // first field, or none for the pane itself), by its own accessors.
    std::function<QAbstractButton*(ViewController&)> defaultButton;
    std::function<QAbstractButton*(ViewController&)> cancelButton;
    std::function<QWidget*(ViewController&)> firstFocus;
};

template <typename Pane>
std::function<QAbstractButton*(ViewController&)> button(Button* (Pane::*accessor)() const)
{
    return [accessor](ViewController& pane) -> QAbstractButton* { return (static_cast<Pane&>(pane).*accessor)(); };
}

TEST(PaneKeysWiring, EachPaneNamesItsDefaultAndCancelButtonsAndTakesTheFocusWhereTypingStarts)
{
    // The nickname pane reads the user's nickname.
    QTemporaryDir folder;
    auto defaults = std::make_shared<UserDefaults>(folder.filePath(QStringLiteral("defaults.ini")));
    auto user = std::make_shared<UserModel>(defaults);
    user->setNickname(QStringLiteral("Ann"));
    UserManager::replaceSharedManager(std::make_shared<UserManager>(nullptr, user));

    const auto none = [](ViewController&) -> QAbstractButton* { return nullptr; };
    const auto noField = [](ViewController&) -> QWidget* { return nullptr; };
    const PaneCase cases[] = {
        {"add contact", [] { return std::make_shared<AddContactViewController>(); },
         button(&AddContactViewController::addContactButton), button(&AddContactViewController::cancelButton),
         [](ViewController& pane) -> QWidget* {
             auto* picker = static_cast<AddContactViewController&>(pane).contactListSelectionView();
             return picker ? picker->searchTextField() : nullptr;
         }},
        {"select identities",
         [] {
             return std::make_shared<SelectIdentitiesViewController>(QStringList{QStringLiteral("email:a@example.org")},
                                                                     QStringList{QString()}, nullptr);
         },
         button(&SelectIdentitiesViewController::continueButton), button(&SelectIdentitiesViewController::cancelButton),
         noField},
        {"invite contact", [] { return std::make_shared<InviteContactViewController>(QStringLiteral("email:a@example.org")); },
         button(&InviteContactViewController::inviteButton), button(&InviteContactViewController::cancelButton), noField},
        {"rate call",
         [] {
             return RateCallViewController::controllerWithSession(std::make_shared<VoiceCallSession>(
                 ContactModelPtr(), 1, VoiceCallSession::VoiceCallStatusCompleted, true));
         },
         button(&RateCallViewController::submitButton), button(&RateCallViewController::cancelButton),
         // Its first choice, with the ring, where Space chooses.
         [](ViewController& pane) -> QWidget* { return static_cast<RateCallViewController&>(pane).droppedCallButton(); }},
        // The Google contacts lists share their keys; skip is the way out.
        {"Google contacts list",
         [] { return PreferencesInviteContactsViewController::controllerWithGoogleContacts({}); },
         button(&GoogleContactsListViewController::continueButton), button(&GoogleContactsListViewController::skipButton),
         [](ViewController& pane) -> QWidget* { return static_cast<GoogleContactsListViewController&>(pane).searchTextField(); }},
        // Its field saves on Return itself.
        {"nickname", [] { return std::make_shared<PreferencesNicknameViewController>(); }, none, none,
         [](ViewController& pane) -> QWidget* { return static_cast<PreferencesNicknameViewController&>(pane).nicknameField(); }},
    };
    for (const PaneCase& each : cases) {
        const std::shared_ptr<ViewController> pane = each.make();
        QWidget* view = pane->view();
        const PaneKeys* keys = PaneKeys::of(view);
        ASSERT_NE(keys, nullptr) << each.pane;
        EXPECT_EQ(keys->defaultButton(), each.defaultButton(*pane)) << each.pane;
        EXPECT_EQ(keys->cancelButton(), each.cancelButton(*pane)) << each.pane;

        view->show();
        ASSERT_TRUE(PaneKeys::focusShownPane(view)) << each.pane;
        QWidget* field = each.firstFocus(*pane);
        EXPECT_EQ(view->focusWidget(), field ? field : view) << each.pane << ": focus on "
                                                             << (view->focusWidget() ? view->focusWidget()->objectName().toStdString() : "nothing");
        view->hide();

        // As a person: type in the first field, Tab to a button, Return. The button the focus
        // reached answers, whatever the field saw before. (The buttons' own work is left out.)
        for (QAbstractButton* target : {each.defaultButton(*pane), each.cancelButton(*pane)}) {
            if (!target) continue;
            SCOPED_TRACE(target->objectName().toStdString());
            view->show();
            PaneKeys::focusShownPane(view);
            if (field) QTest::keyClicks(field, QStringLiteral("ann"));
            target->setEnabled(true);
            QObject::disconnect(target, &QAbstractButton::clicked, nullptr, nullptr);
            int clicks = 0;
            QObject::connect(target, &QAbstractButton::clicked, [&clicks] { ++clicks; });
            for (int i = 0; i < 20 && view->focusWidget() != target; ++i)
                QTest::keyClick(view->focusWidget() ? view->focusWidget() : view, Qt::Key_Tab);
            ASSERT_EQ(view->focusWidget(), target) << each.pane << ": Tab never reached the button";
            QTest::keyClick(target, Qt::Key_Return);
            EXPECT_EQ(clicks, 1) << each.pane;
            view->hide();
        }
    }
    UserManager::replaceSharedManager(nullptr);
}

}  // namespace
