#pragma once

#include "UserInterface/Controls/Buttons/image_button_cells.h"

#include <QAbstractButton>

#include <cstdint>
#include <mutex>

// The cell of the toolbar's call button: a toolbar cell whose state can be locked, so that a
// call in progress keeps the button pressed whatever the user clicks.
class VoiceCallButtonCell : public ToolbarButtonCell {
public:
    // Ignored while the state is locked.
    void setState(unsigned state);
    bool isStateLocked() const { return isStateLocked_; }
    void setIsStateLocked(bool locked) { isStateLocked_ = locked; }

private:
    bool isStateLocked_ = false;
};

// The conversation toolbar's call button. Its look follows a status: 0 unknown (hidden),
// 1 offline (shown, disabled), 2 online (enabled), 3 in session (pressed and locked).
// A click emits clicked() as for any button; the toolbar decides what it means.
class VoiceCallButton : public QAbstractButton {
public:
    static constexpr std::int64_t VoiceCallButtonStatusUnknown = 0;
    static constexpr std::int64_t VoiceCallButtonStatusOffline = 1;
    static constexpr std::int64_t VoiceCallButtonStatusOnline = 2;
    static constexpr std::int64_t VoiceCallButtonStatusInSession = 3;

    // The image the cell draws (and its "-highlighted" twin while pressed).
    explicit VoiceCallButton(QWidget* parent = nullptr, const QString& imageName = QStringLiteral("voice-call-button"));

    // Ignored while alwaysShowInSession is set; other values than 0-3 are stored and change
    // nothing.
    void setStatus(std::int64_t status);
    std::int64_t status() const;
    bool alwaysShowInSession() const { return alwaysShowInSession_; }
    void setAlwaysShowInSession(bool always) { alwaysShowInSession_ = always; }

    VoiceCallButtonCell& cell() { return cell_; }
    const VoiceCallButtonCell& cell() const { return cell_; }
    // The cell's state: 1 on (pressed), 0 off.
    void setState(unsigned state);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;

private:
    mutable std::mutex mutex_;
    std::int64_t status_ = VoiceCallButtonStatusUnknown;  // guarded by mutex_
    bool alwaysShowInSession_ = false;
    VoiceCallButtonCell cell_;
};
