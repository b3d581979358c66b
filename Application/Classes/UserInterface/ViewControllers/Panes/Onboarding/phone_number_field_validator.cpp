/*
 * Runs the phone-number formatter as a Qt validator on one line edit and remembers the field's
 * last text in accepted_. The formatter's delegate is a relay object, and the relay passes the
 * proposed and to-be-validated strings on to whatever listener is set.
 */
#include "UserInterface/ViewControllers/Panes/Onboarding/phone_number_field_validator.h"

#include <QLineEdit>

class PhoneNumberFieldValidator::Relay : public PhoneNumberFormatterDelegate {
public:
    void phoneNumberFormatter(PhoneNumberFormatter&, const QString& proposed, const QString& toValidate) override
    {
        if (listener) listener(proposed, toValidate);
    }
    Listener listener;
};

PhoneNumberFieldValidator::PhoneNumberFieldValidator(QLineEdit* field)
    : QValidator(field), relay_(std::make_shared<Relay>()), accepted_(field->text())
{
    // The relay is shared with the formatter, so setListener can replace the listener at any time
    // after construction.
    formatter_.setDelegate(relay_);
    // A text set by the program is the starting point of the next edit.
    connect(field, &QLineEdit::textChanged, this, [this](const QString& text) { accepted_ = text; });
}

void PhoneNumberFieldValidator::setListener(Listener listener)
{
    relay_->listener = std::move(listener);
}

QValidator::State PhoneNumberFieldValidator::validate(QString& input, int&) const
{
    // Text equal to the last accepted text passes without asking the formatter. Anything else is
    // judged against accepted_ and ends up Acceptable or Invalid, never Intermediate.
    if (input == accepted_) return Acceptable;
    return formatter_.isPartialStringValid(input, accepted_) ? Acceptable : Invalid;
}
