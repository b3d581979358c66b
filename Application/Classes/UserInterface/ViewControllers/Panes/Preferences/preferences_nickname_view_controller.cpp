/*
 * Runs the nickname pane: a field preset to the current user's nickname and a save button that
 * starts disabled. Each edit reaches NicknameFormatterValidator, whose listener checks the text
 * again and enables the button only for a valid nickname. The button, and Return in the field
 * while the button is enabled, both call submitForm. submitForm checks the text once more, stores
 * it on the current user and posts kUserDidUpdateNickname. The preferences list listens for that
 * notice and retitles its first row.
 */
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_nickname_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Core/Formatters/nickname_formatter.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/formatter_validators.h"
#include "UserInterface/Controls/text_field.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_layout.h"
#include "UserInterface/Base/pane_keys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// Return in the field, handed to the pane before the field sees it; the field still gets it.
class ReturnKeyFilter : public QObject {
public:
    ReturnKeyFilter(QObject* parent, std::function<void()> onReturn) : QObject(parent), onReturn_(std::move(onReturn)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            // Both the main Return key and the keypad Enter count. Key releases and all other
            // events pass through without triggering anything.
            if (key == Qt::Key_Return || key == Qt::Key_Enter) onReturn_();
        }
        return false;
    }

private:
    std::function<void()> onReturn_;
};

}  // namespace

PreferencesNicknameViewController::PreferencesNicknameViewController() = default;
PreferencesNicknameViewController::~PreferencesNicknameViewController() = default;

void PreferencesNicknameViewController::loadView()
{
    using namespace PreferencesPaneLayout;
    View* view = makePaneView(QStringLiteral("PreferencesNicknameViewController"));

    QLabel* title = makeTitleLabel(QStringLiteral("titleLabel"), view);
    QLabel* description = makeDescriptionLabel(QStringLiteral("descriptionLabel"), view);

    nicknameField_ = new TextField(view);
    nicknameField_->setObjectName(QStringLiteral("nicknameField"));
    nicknameField_->setTextFieldType(0);
    nicknameField_->setFixedSize(contentWidth, fieldHeight);
    nicknameField_->setFont(applicationFont(QStringLiteral("OpenSans"), 15));

    saveButton_ = new Button(view);
    saveButton_->setObjectName(QStringLiteral("saveButton"));
    saveButton_->setButtonStyle(0);
    saveButton_->setFixedSize(buttonWidth, buttonHeight);
    QObject::connect(saveButton_, &QPushButton::clicked, this, [this] { didPressSaveButton(); });

    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(60, 60, 60, 40);
    layout->setSpacing(16);
    layout->addWidget(title);
    layout->addWidget(description);
    layout->addSpacing(8);
    layout->addWidget(nicknameField_, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    layout->addWidget(saveButton_, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    setView(view);
    // The field saves on Return itself; the pane only takes the focus there.
    PaneKeys::install(view, nullptr, nullptr, nicknameField_);

    localizeWithString(title, QStringLiteral("PREFERENCES_NICKNAME_TITLE"));
    localizeWithString(description, QStringLiteral("PREFERENCES_NICKNAME_DESCRIPTION"));
    localizeWithString(saveButton_.data(), QStringLiteral("PREFERENCES_NICKNAME_SAVE"));

    QString nickname;
    if (auto users = UserManager::sharedManager())
        if (auto user = users->user()) nickname = user->nickname();
    // A null nickname, when there is no user manager or no user, leaves the field empty.
    nicknameField_->setText(nickname);

    // The validator and the Return filter are both parented to the field, so they are deleted with
    // it.
    auto* formatter = new NicknameFormatterValidator(nicknameField_);
    // Only the text to validate drives the button; the proposed text is ignored here.
    formatter->setListener([this](const QString& proposed, const QString& toValidate) {
        nicknameFormatterDidUpdateTextFieldWithString(proposed, toValidate);
    });
    nicknameField_->setValidator(formatter);
    nicknameField_->installEventFilter(new ReturnKeyFilter(nicknameField_, [this] { didPressReturnInNicknameField(); }));
    // The stored nickname is not an edit: saving waits for one.
    saveButton_->setEnabled(false);
}

void PreferencesNicknameViewController::nicknameFormatterDidUpdateTextFieldWithString(const QString&,
                                                                                      const QString& toValidate)
{
    validateFormAndUpdateContinueButtonStateWithNickname(toValidate);
}

void PreferencesNicknameViewController::validateFormAndUpdateContinueButtonStateWithNickname(const QString& nickname)
{
    // The enabled state also gates Return, because didPressReturnInNicknameField checks it.
    if (saveButton_) saveButton_->setEnabled(NicknameFormatter::stringIsValidNickname(nickname));
}

void PreferencesNicknameViewController::didPressSaveButton()
{
    submitForm();
}

void PreferencesNicknameViewController::didPressReturnInNicknameField()
{
    // Return does nothing while the text is invalid, or before the first edit after load, because
    // the button is still disabled.
    if (!saveButton_ || !saveButton_->isEnabled()) return;
    // Whichever widget holds the window's focus loses it before the save.
    if (QWidget* window = nicknameField_->window())
        if (QWidget* focus = window->focusWidget()) focus->clearFocus();
    submitForm();
}

void PreferencesNicknameViewController::submitForm()
{
    if (!nicknameField_) return;
    const QString nickname = nicknameField_->text();
    // The button's state is only a hint; never store what the formatter would refuse.
    if (!NicknameFormatter::stringIsValidNickname(nickname)) return;
    // With no user manager or no current user nothing is stored, but the notice below is still
    // posted.
    if (auto users = UserManager::sharedManager())
        if (auto user = users->user()) user->setNickname(nickname);
    // The notice is posted with no user info. The preferences list rebuilds its rows on it and
    // reselects the first row.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kUserDidUpdateNickname));
}
