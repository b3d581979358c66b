#pragma once

#include "Core/phone_number_formatter.h"

#include <QValidator>

#include <functional>
#include <memory>

class QLineEdit;

// The phone-number formatter on a line edit: refuses edits it finds invalid and tells the
// listener about each edit it checked.
class PhoneNumberFieldValidator : public QValidator {
public:
    using Listener = std::function<void(const QString& proposed, const QString& toValidate)>;
    explicit PhoneNumberFieldValidator(QLineEdit* field);
    void setListener(Listener listener);
    State validate(QString& input, int& position) const override;

private:
    class Relay;
    std::shared_ptr<Relay> relay_;
    mutable PhoneNumberFormatter formatter_;
    mutable QString accepted_;
};
