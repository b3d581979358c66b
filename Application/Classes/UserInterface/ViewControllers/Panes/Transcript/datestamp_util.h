#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <functional>
#include <optional>

// The texts of the transcript's date rows and time stamps, and the calendar day a time
// belongs to. Used from the adapters' queues and the main thread.
class DatestampUtil {
public:
    // "MMMM dd, yyyy": the calendar year, so the last days of December never show the next year.
    static QString datestampStringForDate(const QDateTime& date);
    // "h:mm a".
    static QString timestampStringForDate(const QDateTime& date);
    // "Today", "Yesterday" (localised) or the date, a space, and the time.
    static QString datestampWithTimestampStringForDate(const QDateTime& date);
    static bool isDateToday(const QDateTime& date);
    // The calendar day before today, whatever length daylight-saving changes give that day.
    static bool isDateYesterday(const QDateTime& date);
    // The calendar day of the time in the transcript's time zone.
    static QDate dateWithTrimmedTimeForDate(const QDateTime& date);

    // For tests: the clock and the time zone (unset: the system's); empty restores both.
    static void setClockForTesting(std::function<QDateTime()> now, std::optional<QTimeZone> zone = std::nullopt);
};
