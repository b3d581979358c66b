/*
 * Formats the transcript's dates and times with one locale, chosen once from the system's first UI
 * language, and works out which calendar day a time falls on. A process-wide clock guarded by a
 * mutex supplies the current time and the time zone. setClockForTesting replaces both; when they
 * are unset, the system clock and local time apply. Each function converts the time through shown
 * before it takes the date or the time, so the checks for today and yesterday compare both days in
 * the same zone.
 */
#include "UserInterface/ViewControllers/Panes/Transcript/datestamp_util.h"

#include "Foundation/language_manager.h"

#include <QLocale>
#include <QStringList>

#include <mutex>

namespace {

struct Clock {
    std::mutex mutex;
    std::function<QDateTime()> now;
    std::optional<QTimeZone> zone;
};

Clock& transcriptClock()
{
    static Clock instance;
    return instance;
}

const QLocale& formatLocale()
{
    // The locale is built once, on first use, and later changes to the system languages do not
    // affect it. When the system reports no UI languages, the system locale itself is used.
    static const QLocale locale = [] {
        const QStringList languages = QLocale::system().uiLanguages();
        return languages.isEmpty() ? QLocale::system() : QLocale(languages.first());
    }();
    return locale;
}

QDateTime now()
{
    std::lock_guard<std::mutex> guard(transcriptClock().mutex);
    // The lock is held while the test clock runs, so setClockForTesting waits for any call that is
    // in progress.
    return transcriptClock().now ? transcriptClock().now() : QDateTime::currentDateTime();
}

// The time as the transcript shows it: in the test's zone when one is set, else local time.
QDateTime shown(const QDateTime& date)
{
    std::lock_guard<std::mutex> guard(transcriptClock().mutex);
    return transcriptClock().zone ? date.toTimeZone(*transcriptClock().zone) : date.toLocalTime();
}

}  // namespace

QString DatestampUtil::datestampStringForDate(const QDateTime& date)
{
    return formatLocale().toString(shown(date).date(), QStringLiteral("MMMM dd, yyyy"));
}

QString DatestampUtil::timestampStringForDate(const QDateTime& date)
{
    return formatLocale().toString(shown(date).time(), QStringLiteral("h:mm AP"));
}

QString DatestampUtil::datestampWithTimestampStringForDate(const QDateTime& date)
{
    QString day;
    if (isDateToday(date))
        day = LanguageManager::stringForString(QStringLiteral("Today"));
    else if (isDateYesterday(date))
        day = LanguageManager::stringForString(QStringLiteral("Yesterday"));
    else
        day = datestampStringForDate(date);
    // Example: a message from yesterday at 9:05 in the afternoon reads "Yesterday 9:05 PM" with
    // the localised word first.
    return QStringLiteral("%1 %2").arg(day, timestampStringForDate(date));
}

bool DatestampUtil::isDateToday(const QDateTime& date)
{
    return dateWithTrimmedTimeForDate(date) == dateWithTrimmedTimeForDate(now());
}

bool DatestampUtil::isDateYesterday(const QDateTime& date)
{
    return dateWithTrimmedTimeForDate(date) == dateWithTrimmedTimeForDate(now()).addDays(-1);
}

QDate DatestampUtil::dateWithTrimmedTimeForDate(const QDateTime& date)
{
    return shown(date).date();
}

void DatestampUtil::setClockForTesting(std::function<QDateTime()> nowSource, std::optional<QTimeZone> zone)
{
    std::lock_guard<std::mutex> guard(transcriptClock().mutex);
    transcriptClock().now = std::move(nowSource);
    transcriptClock().zone = std::move(zone);
}
