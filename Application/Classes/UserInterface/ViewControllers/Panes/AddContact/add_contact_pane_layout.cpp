/*
 * Builds the shared add-contact frame in one call and returns pointers to its parts in an
 * AddContactPane. The labels are made first, then the caller's makeBody is called with the view,
 * then the two buttons. The vertical layout places the title, the description, the body with
 * stretch 1 and the button row, so the body takes all spare height. The texts come last, from
 * localization keys. Every widget ends up under the view, so the returned pointers stay valid as
 * long as the view does.
 */
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_pane_layout.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/color_extensions.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

namespace Layout {
// The starting size of the view; the 20 margins and 10 spacing below apply inside it.
constexpr int width = 400;
constexpr int height = 600;
constexpr int margin = 20;
constexpr int spacing = 10;
constexpr int buttonHeight = 40;
constexpr int titleSize = 20;
constexpr int descriptionSize = 13;
const char* const background = "#EFEFEF";
const char* const titleColor = "#4A4A4A";
const char* const descriptionColor = "#8E8E8E";
}  // namespace Layout

}  // namespace

AddContactPane AddContactPane::make(const QString& name, const QString& titleKey, const QString& descriptionKey,
                                    const QString& continueName, const QString& continueKey,
                                    const std::function<QWidget*(View* view)>& makeBody)
{
    // The fields start null and are all set before the return.
    AddContactPane pane;
    auto* view = new View;
    view->setObjectName(name);
    view->setBackgroundColor(ColorExtensions::colorWithHex(QString::fromLatin1(Layout::background)));
    view->resize(Layout::width, Layout::height);
    pane.view = view;

    pane.titleLabel = plainLabel(QStringLiteral("titleLabel"), {}, view);
    pane.titleLabel->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), Layout::titleSize));
    // The colour constant goes into a style sheet, for example "color: #4A4A4A;".
    pane.titleLabel->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(Layout::titleColor)));
    pane.descriptionLabel = plainLabel(QStringLiteral("descriptionLabel"), {}, view);
    pane.descriptionLabel->setFont(applicationFont(QStringLiteral("OpenSans"), Layout::descriptionSize));
    pane.descriptionLabel->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(Layout::descriptionColor)));
    // Only the description wraps; the title stays on one line.
    pane.descriptionLabel->setWordWrap(true);

    // makeBody receives the view as parent for what it builds. The widget it returns is placed
    // into the layout below, so it should not be null.
    QWidget* body = makeBody(view);

    pane.cancelButton = new Button(view);
    pane.cancelButton->setObjectName(QStringLiteral("cancelButton"));
    // Both buttons have a fixed 40 height; the button row gives each a stretch of 1, so they share
    // the width equally.
    pane.cancelButton->setFixedHeight(Layout::buttonHeight);
    pane.continueButton = new Button(view);
    pane.continueButton->setObjectName(continueName);
    pane.continueButton->setFixedHeight(Layout::buttonHeight);

    // This layout has no parent of its own; addLayout below puts it under the main layout.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(Layout::spacing);
    buttons->addWidget(pane.cancelButton, 1);
    buttons->addWidget(pane.continueButton, 1);

    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(Layout::margin, Layout::margin, Layout::margin, Layout::margin);
    layout->setSpacing(Layout::spacing);
    layout->addWidget(pane.titleLabel);
    layout->addWidget(pane.descriptionLabel);
    // With stretch 1 here and none elsewhere, every extra pixel of height goes to the body.
    layout->addWidget(body, 1);
    layout->addLayout(buttons);

    localizeWithString(pane.titleLabel, titleKey);
    localizeWithString(pane.descriptionLabel, descriptionKey);
    // The cast to QAbstractButton makes the button form of localizeWithString be used for both
    // buttons.
    localizeWithString(static_cast<QAbstractButton*>(pane.cancelButton), QStringLiteral("CANCEL"));
    localizeWithString(static_cast<QAbstractButton*>(pane.continueButton), continueKey);
    return pane;
}
