/*
 * Builds a preferences pane with a title, a description and one button. Pressing the button asks a
 * destructive confirmation question through AlertManager, and only its confirm action clears the
 * conversations. The widgets exist only after loadView has run.
 */
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_delete_history_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Core/alert_manager.h"
#include "Core/conversations_manager.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_layout.h"

#include <QLabel>
#include <QVBoxLayout>

PreferencesDeleteHistoryViewController::PreferencesDeleteHistoryViewController() = default;
PreferencesDeleteHistoryViewController::~PreferencesDeleteHistoryViewController() = default;

void PreferencesDeleteHistoryViewController::loadView()
{
    using namespace PreferencesPaneLayout;
    View* view = makePaneView(QStringLiteral("PreferencesDeleteHistoryViewController"));
    QLabel* title = makeTitleLabel(QStringLiteral("titleLabel"), view);
    descriptionLabel_ = makeDescriptionLabel(QStringLiteral("descriptionLabel"), view);

    deleteHistoryButton_ = new Button(view);
    deleteHistoryButton_->setObjectName(QStringLiteral("deleteHistoryButton"));
    deleteHistoryButton_->setButtonStyle(4);
    deleteHistoryButton_->setFixedSize(buttonWidth, buttonHeight);
    QObject::connect(deleteHistoryButton_, &QPushButton::clicked, this, [this] { didPressDeleteHistoryButton(); });

    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(60, 60, 60, 40);
    layout->setSpacing(16);
    layout->addWidget(title);
    layout->addWidget(descriptionLabel_);
    layout->addSpacing(8);
    layout->addWidget(deleteHistoryButton_, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    setView(view);

    // The texts are set by key after setView. The button's key is also the second key passed to
    // the confirmation question below.
    localizeWithString(title, QStringLiteral("PREFERENCES_DELETE_HISTORY_TITLE"));
    localizeWithString(descriptionLabel_.data(), QStringLiteral("PREFERENCES_DELETE_HISTORY_DESCRIPTION"));
    localizeWithString(deleteHistoryButton_.data(), QStringLiteral("PREFERENCES_DELETE_HISTORY_BUTTON"));
}

void PreferencesDeleteHistoryViewController::didPressDeleteHistoryButton()
{
    AlertManager::handleDestructiveQuestion(
        QStringLiteral("WARNING_CONFIRM_DELETE"), QStringLiteral("PREFERENCES_DELETE_HISTORY_BUTTON"),
        [] {
            // This runs only from the question's confirm action. If the shared conversations
            // manager is null, nothing is deleted and nothing is reported. The trailing empty
            // braces give the other answer no action.
            if (auto conversations = ConversationsManager::sharedManager()) conversations->deleteAllConversations();
        },
        {});
}
