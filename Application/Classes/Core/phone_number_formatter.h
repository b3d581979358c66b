#pragma once

#include <QString>

#include <memory>

#include "Models/country_model.h"

class PhoneNumberFormatter;

// Told of every edit of a phone-number field the formatter watches.
class PhoneNumberFormatterDelegate {
public:
    virtual ~PhoneNumberFormatterDelegate() = default;
    // The proposed text, and the text to validate: the cleaned proposed text when the edit
    // was accepted, else the text before it.
    virtual void phoneNumberFormatter(PhoneNumberFormatter& formatter, const QString& proposedString,
                                      const QString& validateString) = 0;
};

// The checks and the E.164 form of phone numbers, and the live filter of phone-number
// fields. Main thread only for the filter; the class methods are safe anywhere.
class PhoneNumberFormatter {
public:
    // E.164 numbers have at most 15 digits.
    static constexpr int minimumPhoneNumberDigits = 6;
    static constexpr int maximumPhoneNumberDigits = 15;

    // Without "-", "(", ")" and blanks: an optional "+" and 6 to 15 digits.
    static bool stringIsValidPhoneNumber(const QString& text);

    // The number, without "(", ")", "-" and blanks, parsed with the country's region as the
    // default region, in E.164 form ("+", calling code, national number); null when it
    // cannot be parsed. A null number or country throws std::invalid_argument ("Phone
    // number argument cannot be nil.", "Country argument cannot be nil.").
    static QString localizePhoneNumber(const QString& number, const CountryModelPtr& country);

    // The check of one edit of the field, from the text before it to the proposed text:
    // typing keeps to digits (at most 15 once cleaned), deleting is always fine. The
    // delegate hears of it unless the old text already had 15 or more characters.
    bool isPartialStringValid(const QString& partialString, const QString& originalString);

    std::shared_ptr<PhoneNumberFormatterDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<PhoneNumberFormatterDelegate>& delegate) { delegate_ = delegate; }

private:
    std::weak_ptr<PhoneNumberFormatterDelegate> delegate_;
};
