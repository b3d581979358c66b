#pragma once

#include "Foundation/dispatch_queue.h"
#include "Models/contact_model.h"
#include "UserInterface/Base/plain_text.h"

#include <QDateTime>
#include <QLabel>
#include <QPixmap>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class VoiceCallManager;

// What the call screens share: the clock and its time source, the texts and pictures of
// the other party, and the way buttons reach the call manager.

// The time source of the call screens' clocks; tests run it in milliseconds.
struct CallClock {
    // Now; the wall clock (UTC) by default.
    std::function<QDateTime()> now;
    // Between two updates of the shown time.
    std::chrono::milliseconds tick{1000};
    // How long the clock label takes to fade in and the controls to move.
    std::chrono::milliseconds animationDuration{250};

    static CallClock standard();
    QDateTime currentTime() const;
};

// Elapsed call time: "MM:SS", or "HH:MM:SS" from the first hour on; 0 when the clock went
// back.
QString callDurationText(const QDateTime& start, const QDateTime& now);

// A running call clock: it keeps the start time it was given, so what it shows never depends
// on a session that has moved on or gone. Starting it again stops the running one first.
class CallTimer {
public:
    using Display = std::function<void(const QString& text)>;

    CallTimer() = default;
    ~CallTimer();
    CallTimer(const CallTimer&) = delete;
    CallTimer& operator=(const CallTimer&) = delete;

    // Shows "00:00"-style time from start at once and then at every tick (main thread).
    void start(const CallClock& clock, const QDateTime& start, Display display);
    void stop();
    bool isRunning() const { return timer_ != nullptr; }
    const QDateTime& startTime() const { return start_; }
    // The text for now; what each tick shows.
    QString currentText() const;

private:
    std::shared_ptr<Timer> timer_;
    CallClock clock_;
    QDateTime start_;
};

// The localised text of the key with the contact's name put in (where the text has a place
// for it: "%1" or "%@").
QString localizedCallText(const QString& key, const ContactModelPtr& contact);

// A line of a call screen: the localised text of a key with the other party's name in it
// ("Calling %1..."). When the line is too narrow, only the name is shortened, ending in an
// ellipsis: the words around it always show whole. text() is the whole line; the label may
// shrink to the words and an ellipsis. Plain text.
class CallTextLabel : public ElidingLabel {
public:
    explicit CallTextLabel(const QString& objectName, QWidget* parent = nullptr);

    void setCallText(const QString& key, const ContactModelPtr& contact);
    QString shownText() const override;
    QSize minimumSizeHint() const override;

private:
    QString before_;
    QString name_;
    QString after_;
};

// The contact's cached picture, else the image "blank-avatar" (also without contact).
QPixmap callAvatarForContact(const ContactModelPtr& contact);

// Sends a button's command to the shared call manager. The manager refuses commands in the
// wrong state (a second click that arrives after the call moved on); the refusal is logged
// and goes no further than here.
void sendToVoiceCallManager(const char* what, const std::function<void(VoiceCallManager&)>& command);
