#pragma once

#include "Models/contact_model.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

class VoiceCallSession;
// Sessions are handed out only as const snapshots: an observer reads the state the session
// had when the update was posted, never a later one.
using VoiceCallSessionPtr = std::shared_ptr<const VoiceCallSession>;

// The one voice call, as a value. The manager makes a new snapshot for every change.
class VoiceCallSession {
public:
    static constexpr std::int64_t VoiceCallStatusIncoming = 1;
    static constexpr std::int64_t VoiceCallStatusCalling = 2;
    static constexpr std::int64_t VoiceCallStatusInProgress = 3;
    static constexpr std::int64_t VoiceCallStatusEnded = 4;
    static constexpr std::int64_t VoiceCallStatusCompleted = 5;
    static constexpr std::int64_t VoiceCallStatusRejected = 6;
    static constexpr std::int64_t VoiceCallStatusFailed = 7;

    static VoiceCallSessionPtr sessionWithContact(ContactModelPtr contact, std::int64_t callID, std::int64_t status,
                                                  bool wasStartedByUser = false);

    VoiceCallSession(ContactModelPtr contact, std::int64_t callID, std::int64_t status, bool wasStartedByUser);

    const ContactModelPtr& contact() const { return contact_; }
    std::int64_t callID() const { return callID_; }
    std::int64_t status() const { return status_; }
    const std::optional<QDateTime>& startTimestamp() const { return startTimestamp_; }
    const std::optional<QDateTime>& endTimestamp() const { return endTimestamp_; }
    bool wasStartedByUser() const { return wasStartedByUser_; }
    // No sound device could be opened for the call: the user hears nothing and is not heard.
    bool hasNoSoundDevice() const { return hasNoSoundDevice_; }
    // Statuses 4 to 7: the call is over.
    bool isFinished() const { return status_ >= VoiceCallStatusEnded; }

    // Elapsed call time, "MM:SS" or "HH:MM:SS" when it reaches an hour; up to now while the
    // call has no end; empty before the audio started.
    QString durationString() const;
    QString durationString(const QDateTime& now) const;

    // Copies with one field changed.
    VoiceCallSessionPtr withStatus(std::int64_t status) const;
    VoiceCallSessionPtr withStartTimestamp(const QDateTime& start) const;
    VoiceCallSessionPtr withEndTimestamp(const QDateTime& end) const;
    VoiceCallSessionPtr withNoSoundDevice() const;

private:
    ContactModelPtr contact_;
    std::int64_t callID_;
    std::int64_t status_;
    std::optional<QDateTime> startTimestamp_;
    std::optional<QDateTime> endTimestamp_;
    bool wasStartedByUser_;
    bool hasNoSoundDevice_ = false;
};

Q_DECLARE_METATYPE(VoiceCallSessionPtr)
