/*
 * Checks, formats and filters phone numbers. Hyphens, parentheses and spaces are stripped first,
 * then the text is either matched against a digit-count pattern or passed to the phone number
 * library for E.164 formatting. The field filter reports each edit to a delegate held weakly.
 */
#include "Core/phone_number_formatter.h"

#include <QRegularExpression>

#include <stdexcept>

#include "Core/Formatters/phone_numbers.h"

namespace {

// Only these four characters are removed, so dots or slashes remain and make the patterns fail.
QString withoutSeparators(QString text)
{
    for (const QChar separator : {QLatin1Char('-'), QLatin1Char('('), QLatin1Char(')'), QLatin1Char(' ')})
        text.remove(separator);
    return text;
}

}  // namespace

bool PhoneNumberFormatter::stringIsValidPhoneNumber(const QString& text)
{
    // For example, "+1 (555) 123-4567" cleans to "+15551234567": a plus and 11 digits, which is
    // valid.
    static const QRegularExpression expression(QRegularExpression::anchoredPattern(
        QStringLiteral("[\\+]?[0-9]{%1,%2}").arg(minimumPhoneNumberDigits).arg(maximumPhoneNumberDigits)));
    return expression.match(withoutSeparators(text)).hasMatch();
}

QString PhoneNumberFormatter::localizePhoneNumber(const QString& number, const CountryModelPtr& country)
{
    if (number.isNull()) throw std::invalid_argument("Phone number argument cannot be nil.");
    if (!country) throw std::invalid_argument("Country argument cannot be nil.");
    const auto formatted =
        tavlo::phone_numbers::formatE164(withoutSeparators(number).toStdString(), country->flag().toStdString());
    return formatted ? QString::fromStdString(*formatted) : QString();
}

bool PhoneNumberFormatter::isPartialStringValid(const QString& partialString, const QString& originalString)
{
    static const QRegularExpression typed(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{0,%1}").arg(maximumPhoneNumberDigits)));
    const QString cleaned = withoutSeparators(partialString);
    // A shorter proposal counts as a deletion and is always accepted; otherwise the cleaned text
    // must be 0 to 15 digits.
    const bool valid = partialString.size() < originalString.size() || typed.match(cleaned).hasMatch();
    const auto listener = delegate_.lock();
    // With 15 or more old characters, the delegate still hears of an edit whose cleaned text is
    // empty, such as clearing the field.
    if (listener && !(originalString.size() >= maximumPhoneNumberDigits && !cleaned.isEmpty()))
        listener->phoneNumberFormatter(*this, partialString, valid ? cleaned : originalString);
    return valid;
}
