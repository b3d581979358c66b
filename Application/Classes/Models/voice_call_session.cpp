/*
 * Builds immutable snapshots of the voice call and formats the elapsed call time. Each with-method
 * copies the whole session into a new object and changes one field, so a snapshot already handed
 * out never changes. sessionWithContact makes the first snapshot of a call.
 */
#include "Models/voice_call_session.h"

#include <algorithm>
#include <utility>

VoiceCallSessionPtr VoiceCallSession::sessionWithContact(ContactModelPtr contact, std::int64_t callID,
                                                         std::int64_t status, bool wasStartedByUser)
{
    // A new session starts with no timestamps and hasNoSoundDevice false.
    return std::make_shared<const VoiceCallSession>(std::move(contact), callID, status, wasStartedByUser);
}

VoiceCallSession::VoiceCallSession(ContactModelPtr contact, std::int64_t callID, std::int64_t status,
                                   bool wasStartedByUser)
    : contact_(std::move(contact)), callID_(callID), status_(status), wasStartedByUser_(wasStartedByUser)
{
}

// The current UTC time stands in for the end of a call that is still running.
QString VoiceCallSession::durationString() const { return durationString(QDateTime::currentDateTimeUtc()); }

QString VoiceCallSession::durationString(const QDateTime& now) const
{
    if (!startTimestamp_) return {};
    const QDateTime end = endTimestamp_ ? *endTimestamp_ : now;
    // Whole seconds, as calendar components count them; a clock that went back reads 0.
    const qint64 total = std::max<qint64>(0, startTimestamp_->secsTo(end));
    // E.g. 3725 seconds: 3725 / 3600 = 1 hour, (3725 % 3600) / 60 = 2 minutes, 3725 % 60 = 5
    // seconds, giving "01:02:05"; 125 seconds gives "02:05".
    const qint64 hours = total / 3600;
    const qint64 minutes = (total % 3600) / 60;
    const qint64 seconds = total % 60;
    // Hours are padded to two digits but never capped, so 100 hours reads "100:00:00".
    if (hours != 0)
        return QStringLiteral("%1:%2:%3")
            .arg(hours, 2, 10, QLatin1Char('0'))
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(seconds, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
}

VoiceCallSessionPtr VoiceCallSession::withStatus(std::int64_t status) const
{
    // Copies every field, sharing the contact pointer, then changes only the status.
    auto copy = std::make_shared<VoiceCallSession>(*this);
    copy->status_ = status;
    return copy;
}

VoiceCallSessionPtr VoiceCallSession::withStartTimestamp(const QDateTime& start) const
{
    auto copy = std::make_shared<VoiceCallSession>(*this);
    copy->startTimestamp_ = start;
    return copy;
}

VoiceCallSessionPtr VoiceCallSession::withEndTimestamp(const QDateTime& end) const
{
    auto copy = std::make_shared<VoiceCallSession>(*this);
    copy->endTimestamp_ = end;
    return copy;
}

VoiceCallSessionPtr VoiceCallSession::withNoSoundDevice() const
{
    auto copy = std::make_shared<VoiceCallSession>(*this);
    copy->hasNoSoundDevice_ = true;
    return copy;
}
