/*
 * Holds the pieces the call screens share. CallClock supplies the time source and tick,
 * callDurationText turns a start and a now into clock text, and CallTimer shows that text on a
 * repeating Timer whose block carries its own copies of the clock and start time. callTextParts
 * splits a localised string once around its name placeholder. localizedCallText and CallTextLabel
 * both rebuild the line from the text before the name, the isolated name and the text after it.
 * The label keeps those three parts so that, when space runs out, it can shorten only the name.
 */
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_support.h"

#include "Core/Formatters/peer_text_formatter.h"
#include "Foundation/app_log.h"
#include "Core/Google/contact_image_cache_coordinator.h"
#include "Core/voice_call_manager.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Controls/image_resources.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <exception>

CallClock CallClock::standard()
{
    CallClock clock;
    clock.now = [] { return QDateTime::currentDateTimeUtc(); };
    return clock;
}

// A default-constructed CallClock has an empty now, yet it still reads the UTC wall clock instead
// of calling an empty function.
QDateTime CallClock::currentTime() const { return now ? now() : QDateTime::currentDateTimeUtc(); }

QString callDurationText(const QDateTime& start, const QDateTime& now)
{
    // A negative span is clamped to 0. Example: 3725 seconds gives hours 1, minutes (3725 % 3600)
    // / 60 = 2 and seconds 5, so the text is "01:02:05"; 125 seconds gives "02:05".
    const qint64 total = std::max<qint64>(0, start.secsTo(now));
    const qint64 hours = total / 3600;
    const qint64 minutes = (total % 3600) / 60;
    const qint64 seconds = total % 60;
    // Hours do not wrap at 24, so a 25-hour call reads "25:00:00". Width 2 is only a minimum, so
    // 100 hours shows three digits.
    if (hours != 0)
        return QStringLiteral("%1:%2:%3")
            .arg(hours, 2, 10, QLatin1Char('0'))
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(seconds, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
}

CallTimer::~CallTimer() { stop(); }

void CallTimer::start(const CallClock& clock, const QDateTime& start, Display display)
{
    // Stopping first means a second start never leaves two timers writing to displays.
    stop();
    clock_ = clock;
    start_ = start;
    // Without a display, the clock and start are still kept, so currentText works, but nothing is
    // scheduled and isRunning stays false.
    if (!display) return;
    // The first text appears at once rather than one tick later.
    display(currentText());
    // The timer's block holds what it shows, not this object: a tick that was already on its
    // way when the timer stops finds it invalidated and does nothing.
    const CallClock ticking = clock_;
    const QDateTime from = start_;
    timer_ = Timer::scheduledTimer(clock_.tick, true, [ticking, from, display] {
        display(callDurationText(from, ticking.currentTime()));
    });
}

void CallTimer::stop()
{
    // When no timer runs, only the reset happens, so the destructor and start can call this at any
    // time.
    if (timer_) timer_->invalidate();
    timer_.reset();
}

QString CallTimer::currentText() const { return callDurationText(start_, clock_.currentTime()); }

namespace {

struct CallTextParts {
    QString before;
    QString name;  // not yet isolated
    QString after;
};

// The localised text split around the place of the name; without a place, all of it before.
CallTextParts callTextParts(const QString& key, const ContactModelPtr& contact)
{
    const QString text = LanguageManager::stringForKey(key);
    const QString name = contact ? contact->displayName().value_or(QString()) : QString();
    // The first "%1" is preferred over "%@", and only that one placeholder is replaced; both
    // placeholders are two characters long, hence at + 2. Example: "Calling %1..." splits into
    // "Calling ", the name and "...". A missing contact or a missing display name gives an empty
    // name part.
    qsizetype at = text.indexOf(QLatin1String("%1"));
    if (at < 0) at = text.indexOf(QLatin1String("%@"));
    if (at < 0) return {text, {}, {}};
    return {text.left(at), name, text.mid(at + 2)};
}

}  // namespace

QString localizedCallText(const QString& key, const ContactModelPtr& contact)
{
    // Put together in one pass, so a name that itself holds "%1" stays as it is.
    const CallTextParts parts = callTextParts(key, contact);
    return parts.before + PeerTextFormatter::isolated(parts.name) + parts.after;
}

CallTextLabel::CallTextLabel(const QString& objectName, QWidget* parent) : ElidingLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setObjectName(objectName);
}

void CallTextLabel::setCallText(const QString& key, const ContactModelPtr& contact)
{
    const CallTextParts parts = callTextParts(key, contact);
    before_ = parts.before;
    name_ = parts.name;
    after_ = parts.after;
    // The parts are stored so that shownText can shorten the name alone.
    setText(before_ + PeerTextFormatter::isolated(name_) + after_);
}

QString CallTextLabel::shownText() const
{
    const QFontMetrics metrics = fontMetrics();
    const int available = contentsRect().width();
    // With no name, or when the whole line fits the contents width, the full text is shown
    // unchanged.
    if (name_.isEmpty() || metrics.horizontalAdvance(text()) <= available) return text();
    const QString ellipsis(QChar(0x2026));
    // The width for the name is the available width minus the fixed words, but never less than one
    // ellipsis. Example: 200 available with words 120 wide leaves 80 for the name.
    const int forName = std::max(available - metrics.horizontalAdvance(before_ + after_), metrics.horizontalAdvance(ellipsis));
    // Text that goes on with dots of its own ("Calling %1...") shows them as the name's
    // ellipsis: the name is cut short where its own ellipsis would have begun.
    if (after_.startsWith(QLatin1String("...")) || after_.startsWith(ellipsis)) {
        // Cuts step back by grapheme boundaries, so the name is never split inside a combined
        // character.
        QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, name_);
        characters.toEnd();
        QString cut = name_;
        while (!cut.isEmpty() && metrics.horizontalAdvance(cut) > forName) {
            const qsizetype boundary = characters.toPreviousBoundary();
            // Reaching boundary 0, the start of the name, empties the cut and ends the loop.
            cut = boundary > 0 ? name_.left(boundary) : QString();
        }
        while (!cut.isEmpty() && cut.back().isSpace()) cut.chop(1);
        // When nothing of the name fits, the code falls through to the ellipsis form below.
        if (!cut.isEmpty()) return before_ + PeerTextFormatter::isolated(cut) + after_;
    }
    QString shortened = metrics.elidedText(name_, Qt::ElideRight, forName);
    // If elidedText returns an empty string because not even its ellipsis fits, the name shrinks
    // to a lone ellipsis instead of vanishing.
    if (shortened.isEmpty()) shortened = ellipsis;
    return before_ + PeerTextFormatter::isolated(shortened) + after_;
}

QSize CallTextLabel::minimumSizeHint() const
{
    const QSize whole = QLabel::minimumSizeHint();
    if (name_.isEmpty()) return whole;
    const QMargins margins = contentsMargins();
    // The least width is the words with a one-character ellipsis in place of the name, plus the
    // side margins, and never more than QLabel's own hint.
    const int least = fontMetrics().horizontalAdvance(before_ + QChar(0x2026) + after_) + margins.left() + margins.right();
    return QSize(std::min(whole.width(), least), whole.height());
}

QPixmap callAvatarForContact(const ContactModelPtr& contact)
{
    if (contact) {
        const ContactImageCacheKey key(contact->googleIdentifier().value_or(QString()),
                                       contact->googlePhotoLinkETag().value_or(QString()));
        const QImage cached = ContactImageCacheCoordinator::sharedCoordinator()->imageForKey(key);
        // A null image means the picture is not in the cache.
        if (!cached.isNull()) return QPixmap::fromImage(cached);
    }
    return ImageResources::imageNamed(QStringLiteral("blank-avatar"));
}

void sendToVoiceCallManager(const char* what, const std::function<void(VoiceCallManager&)>& command)
{
    // Only std::exception is caught; the command's label and the exception's message go to the
    // log.
    try {
        command(*VoiceCallManager::sharedManager());
    } catch (const std::exception& error) {
        appLog(QStringLiteral("WARNING: %1 ignored: %2").arg(QLatin1String(what), QString::fromUtf8(error.what())));
    }
}
