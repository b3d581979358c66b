#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "Foundation/error.h"

// The application's alerts. A component hands a failure meant for the user to a pane as
// an error whose domain is the text's localisation key; the pane shows it here. Every alert
// is application-modal: on the main thread the call returns when the user has dismissed it;
// on another thread the alert is posted to the main thread and the call returns at once, the
// callback of the button pressed running later on the main thread. Title and text come
// from one localised entry, "Title | Text"; an entry without " | " is all text under the
// kind's fallback title ("ERROR", "WARNING" or "SUCCESS", localised).
class AlertManager {
public:
    using Callback = std::function<void()>;

    // Domain the key, code 1, no user info.
    static Error errorWithName(const QString& key);

    // An error alert with one button, "OK"; the callback (when given) runs after it.
    static void handleErrorMessage(const QString& key, const Callback& callback = {});
    // The same with "%1" in the text standing for the argument (a path, a name).
    static void handleErrorMessageWithArgument(const QString& key, const QString& argument, const Callback& callback = {});
    // The same with the error's domain as the key.
    static void handleError(const Error& error, const Callback& callback = {});
    // A warning with "OK" (the default) and "CANCEL"; each runs its own callback.
    static void handleWarningMessage(const QString& key, const Callback& okCallback, const Callback& cancelCallback);
    // A success alert with one button, "OK".
    static void handleSuccessMessage(const QString& key);
    // A question before something that cannot be undone: a question icon, "CANCEL" (the
    // default, and Escape's) and a button named for what it does (the key of its title),
    // each with its own callback.
    static void handleDestructiveQuestion(const QString& key, const QString& actionTitleKey,
                                          const Callback& actionCallback, const Callback& cancelCallback);

    // What an alert shows, as handed to whoever answers it.
    // A question's buttons are cancel first (the default and the way out), then the action.
    enum class Style { Critical, Informational, Question };
    struct Alert {
        QString title;
        QString text;
        QStringList buttons;  // localised titles; the first is the default
        Style style = Style::Critical;
    };
    // Answers an alert with the index of the button pressed (anything outside the buttons
    // counts as dismissing it with none).
    using Responder = std::function<int(const Alert&)>;

    // The title and text of an alert for the key, with the localised fallback title for an
    // entry without a separator.
    static Alert alertForKey(const QString& key, const QString& fallbackTitleKey);

    // Shows an alert made by the caller and waits; the index of the button pressed, -1 for none.
    // Main thread only: from another thread it is refused (-1, a log line), as waiting there
    // for the user would hold a worker on the main thread.
    static int runAlert(const Alert& alert);

    // The interface's modal dialog, put here at start by the program (the manager shows no
    // widget itself). Without one, as in a process with no windows, an alert is logged only.
    static void setPresenter(Responder presenter);

    // For tests and the gallery: puts a responder in place of the modal dialog; an empty
    // one restores the dialog.
    static void setResponder(Responder responder);
};
