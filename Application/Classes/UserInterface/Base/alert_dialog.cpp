#include "UserInterface/Base/alert_dialog.h"

#include "Core/alert_manager.h"
#include "Foundation/app_log.h"
#include "UserInterface/Base/plain_text.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <cstddef>
#include <vector>

namespace {

int runDialog(const AlertManager::Alert& alert)
{
    // A process without widgets (a service's own program or test) cannot show a dialog.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        appLog(QStringLiteral("WARNING: alert not shown, no window system: %1 | %2").arg(alert.title, alert.text));
        return -1;
    }
    QMessageBox box(alert.style == AlertManager::Style::Critical ? QMessageBox::Critical : QMessageBox::Information,
                    alert.title, alert.title, QMessageBox::NoButton, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("alert"));
    box.setWindowModality(Qt::ApplicationModal);
    // The text is shown as it stands: neither markup nor per-cent signs are interpreted.
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(alert.text);
    for (QLabel* label : box.findChildren<QLabel*>()) makePlainText(label);
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < alert.buttons.size(); ++i) {
        QPushButton* button = box.addButton(alert.buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        button->setObjectName(QStringLiteral("alertButton%1").arg(i));
        buttons.push_back(button);
    }
    if (!buttons.empty()) {
        box.setDefaultButton(buttons.front());
        box.setEscapeButton(buttons.back());
    }
    box.exec();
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
