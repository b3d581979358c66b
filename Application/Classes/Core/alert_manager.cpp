/*
 * Routes every alert through one process-wide responder slot: a test responder when one is set,
 * else the interface's presenter, else only a log line. The handle* methods build an Alert from a
 * localised "Title | Text" entry and fix its buttons and style. They then map the pressed button's
 * index back to the caller's callback. present() runs the responder at once on the main thread, or
 * posts it there from any other thread.
 */
#include "Core/alert_manager.h"

#include "Foundation/app_log.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/language_manager.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace {

const QString kSeparator = QStringLiteral(" | ");

// The slot is guarded by its mutex because setPresenter and setResponder may run on any thread
// while present reads it.
struct ResponderSlot {
    std::mutex mutex;
    AlertManager::Responder responder;
    AlertManager::Responder presenter;
};

ResponderSlot& responderSlot()
{
    static ResponderSlot slot;
    return slot;
}

// Shows the alert on the main thread and hands the answer to `answered` there. Another
// thread posts it and goes on: a worker never waits for the user, nor for the main thread.
void present(const AlertManager::Alert& alert, std::function<void(int)> answered)
{
    AlertManager::Responder responder;
    {
        ResponderSlot& slot = responderSlot();
        std::lock_guard<std::mutex> lock(slot.mutex);
        // The responder is copied out and called after the lock is released. A responder that
        // itself sets the slot therefore cannot deadlock, and a dialog on screen does not block
        // the setters.
        responder = slot.responder ? slot.responder : slot.presenter;
    }
    auto ask = [alert, responder = std::move(responder), answered = std::move(answered)] {
        // The answer stays -1 when nothing answers, which runCallbackFor treats as no button.
        int answer = -1;
        if (responder)
            answer = responder(alert);
        else
            appLog(QStringLiteral("WARNING: alert not shown, no window system: %1 | %2").arg(alert.title, alert.text));
        if (answered) answered(answer);
    };
    if (isMainThread())
        ask();
    else
        runOnMain(std::move(ask));
}

// The callback of the button pressed (by index), when there is one.
std::function<void(int)> runCallbackFor(std::vector<AlertManager::Callback> callbacks)
{
    return [callbacks = std::move(callbacks)](int answer) {
        // Out-of-range answers, -1 included, and empty callbacks run nothing. For the warning,
        // index 0 is OK and index 1 is CANCEL.
        if (answer < 0 || static_cast<std::size_t>(answer) >= callbacks.size()) return;
        if (const auto& callback = callbacks[static_cast<std::size_t>(answer)]) callback();
    };
}

}  // namespace

Error AlertManager::errorWithName(const QString& key)
{
    return Error{key, 1, {}};
}

AlertManager::Alert AlertManager::alertForKey(const QString& key, const QString& fallbackTitleKey)
{
    const QString entry = LanguageManager::stringForString(key);
    // Only the first two parts are used: "A | B | C" gives title "A" and text "B".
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
    handleErrorMessageWithArgument(key, QString(), callback);
}

void AlertManager::handleErrorMessageWithArgument(const QString& key, const QString& argument, const Callback& callback)
{
    Alert alert = alertForKey(key, QStringLiteral("ERROR"));
    // A null argument leaves "%1" in the text; an empty but non-null one replaces it with nothing.
    if (!argument.isNull()) alert.text = alert.text.arg(argument);
    alert.buttons = {LanguageManager::stringForString(QStringLiteral("OK"))};
    alert.style = Style::Critical;
    present(alert, runCallbackFor({callback}));
}

void AlertManager::handleError(const Error& error, const Callback& callback)
{
    // Only the domain picks the text; the error's code and user info are not shown.
    handleErrorMessage(error.domain, callback);
}

void AlertManager::handleWarningMessage(const QString& key, const Callback& okCallback, const Callback& cancelCallback)
{
    Alert alert = alertForKey(key, QStringLiteral("WARNING"));
    alert.buttons = {LanguageManager::stringForString(QStringLiteral("OK")),
                     LanguageManager::stringForString(QStringLiteral("CANCEL"))};
    alert.style = Style::Critical;
    present(alert, runCallbackFor({okCallback, cancelCallback}));
}

void AlertManager::handleSuccessMessage(const QString& key)
{
    Alert alert = alertForKey(key, QStringLiteral("SUCCESS"));
    alert.buttons = {LanguageManager::stringForString(QStringLiteral("OK"))};
    alert.style = Style::Informational;
    present(alert, {});
}

void AlertManager::handleDestructiveQuestion(const QString& key, const QString& actionTitleKey,
                                             const Callback& actionCallback, const Callback& cancelCallback)
{
    Alert alert = alertForKey(key, QStringLiteral("WARNING"));
    alert.buttons = {LanguageManager::stringForString(QStringLiteral("CANCEL")),
                     LanguageManager::stringForString(actionTitleKey)};
    alert.style = Style::Question;
    // Callbacks follow button order: cancel at index 0, the action at index 1.
    present(alert, runCallbackFor({cancelCallback, actionCallback}));
}

int AlertManager::runAlert(const Alert& alert)
{
    if (!isMainThread()) {
        appLog(QStringLiteral("ERROR: an alert that waits for its answer is refused off the main thread: %1").arg(alert.title));
        return -1;
    }
    int answer = -1;
    // Capturing answer by reference is sound because, on the main thread, present calls the
    // responder before it returns.
    present(alert, [&answer](int pressed) { answer = pressed; });
    return answer;
}

void AlertManager::setPresenter(Responder presenter)
{
    ResponderSlot& slot = responderSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.presenter = std::move(presenter);
}

void AlertManager::setResponder(Responder responder)
{
    ResponderSlot& slot = responderSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.responder = std::move(responder);
}
