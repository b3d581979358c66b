#include "Core/alert_manager.h"

#include "Core/Foundation/app_log.h"
#include "Core/Foundation/dispatch_queue.h"
#include "UserInterface/Base/language_manager.h"
#include "UserInterface/Base/plain_text.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <mutex>

namespace {

const QString kSeparator = QStringLiteral(" | ");

struct ResponderSlot {
    std::mutex mutex;
    AlertManager::Responder responder;
};

ResponderSlot& responderSlot()
{
    static ResponderSlot slot;
    return slot;
}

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

// Shows the alert on the main thread and waits for the answer.
int present(const AlertManager::Alert& alert)
{
    AlertManager::Responder responder;
    {
        ResponderSlot& slot = responderSlot();
        std::lock_guard<std::mutex> lock(slot.mutex);
        responder = slot.responder;
    }
    int answer = -1;
    auto ask = [&] { answer = responder ? responder(alert) : runDialog(alert); };
    if (isMainThread()) ask();
    else if (!runOnMainAndWait(ask)) return -1;
    return answer;
}

void runCallback(const AlertManager::Callback& callback)
{
    if (callback) callback();
}

}  // namespace

Error AlertManager::errorWithName(const QString& key)
{
    return Error{key, 1, {}};
}

AlertManager::Alert AlertManager::alertForKey(const QString& key, const QString& fallbackTitleKey)
{
    const QString entry = LanguageManager::stringForString(key);
    const QStringList parts = entry.split(kSeparator);
    Alert alert;
    if (parts.size() >= 2) {
        alert.title = parts[0];
        alert.text = parts[1];
    } else {
        alert.title = LanguageManager::stringForString(fallbackTitleKey);
        alert.text = entry;
    }
    return alert;
}

void AlertManager::handleErrorMessage(const QString& key, const Callback& callback)
{
    Alert alert = alertForKey(key, QStringLiteral("ERROR"));
    alert.buttons = {LanguageManager::stringForString(QStringLiteral("OK"))};
    alert.style = Style::Critical;
    if (present(alert) == 0) runCallback(callback);
}

void AlertManager::handleError(const Error& error, const Callback& callback)
{
    handleErrorMessage(error.domain, callback);
}

void AlertManager::handleWarningMessage(const QString& key, const Callback& okCallback, const Callback& cancelCallback)
{
    Alert alert = alertForKey(key, QStringLiteral("WARNING"));
    alert.buttons = {LanguageManager::stringForString(QStringLiteral("OK")),
                     LanguageManager::stringForString(QStringLiteral("CANCEL"))};
    alert.style = Style::Critical;
    const int answer = present(alert);
    if (answer == 0) runCallback(okCallback);
    else if (answer == 1) runCallback(cancelCallback);
}

void AlertManager::handleSuccessMessage(const QString& key)
{
    Alert alert = alertForKey(key, QStringLiteral("SUCCESS"));
    alert.buttons = {LanguageManager::stringForString(QStringLiteral("OK"))};
    alert.style = Style::Informational;
    present(alert);
}

int AlertManager::runAlert(const Alert& alert)
{
    return present(alert);
}

void AlertManager::setResponder(Responder responder)
{
    ResponderSlot& slot = responderSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.responder = std::move(responder);
}
