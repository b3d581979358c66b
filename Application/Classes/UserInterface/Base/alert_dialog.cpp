#include "UserInterface/Base/alert_dialog.h"

#include "Core/alert_manager.h"
#include "Foundation/app_log.h"
#include "UserInterface/Base/focus_return.h"
#include "UserInterface/Base/plain_text.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <cstddef>
#include <vector>

namespace {

QMessageBox::Icon iconOf(AlertManager::Style style)
{
    switch (style) {
    case AlertManager::Style::Critical: return QMessageBox::Critical;
    case AlertManager::Style::Informational: return QMessageBox::Information;
    case AlertManager::Style::Question: return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

// Room beside the title in a window's title bar for the window manager's buttons.
constexpr int kTitleBarButtons = 160;

// The window the dialog comes over: the active one, else (nothing active, as with no window
// manager) the first window shown.
QWidget* windowUnderDialog()
{
    if (QWidget* active = QApplication::activeWindow()) return active;
    for (QWidget* each : QApplication::topLevelWidgets())
        if (each->windowType() == Qt::Window && each->isVisible()) return each;
    return nullptr;
}

}  // namespace

int alertDialogWidthForTitle(const QString& title)
{
    QFont font = QApplication::font();
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(title) + kTitleBarButtons;
}

namespace {

int runDialog(const AlertManager::Alert& alert)
{
    // A process without widgets (a service's own program or test) cannot show a dialog.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        appLog(QStringLiteral("WARNING: alert not shown, no window system: %1 | %2").arg(alert.title, alert.text));
        return -1;
    }
    // The keyboard goes back where it was once the dialog closes, and its window takes back
    // the activation the dialog held.
    const QPointer<QWidget> under = windowUnderDialog();
    const QPointer<QWidget> previous = under ? under->focusWidget() : nullptr;
    QMessageBox box(iconOf(alert.style), alert.title, alert.title, QMessageBox::NoButton, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("alert"));
    box.setWindowModality(Qt::ApplicationModal);
    // The text is shown as it stands: neither markup nor per-cent signs are interpreted.
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(alert.text);
    for (QLabel* label : box.findChildren<QLabel*>()) makePlainText(label);
    // The window manager shortens a title wider than the window in its middle: the box is
    // made wide enough for it (QMessageBox sizes itself to its texts and ignores a minimum).
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(alertDialogWidthForTitle(alert.title), 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    const bool question = alert.style == AlertManager::Style::Question;
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < alert.buttons.size(); ++i) {
        const QMessageBox::ButtonRole role = question ? (i == 0 ? QMessageBox::RejectRole : QMessageBox::DestructiveRole)
                                                      : (i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        QPushButton* button = box.addButton(alert.buttons[i], role);
        button->setObjectName(QStringLiteral("alertButton%1").arg(i));
        buttons.push_back(button);
    }
    if (!buttons.empty()) {
        box.setDefaultButton(buttons.front());
        // A question's way out is its cancel button; another alert's, its last.
        box.setEscapeButton(question ? buttons.front() : buttons.back());
    }
    box.exec();
    box.hide();
    if (!FocusReturn::restore(previous) && under && under->isVisible()) {
        under->raise();
        under->activateWindow();
    }
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

void installAlertDialog()
{
    AlertManager::setPresenter(runDialog);
}
