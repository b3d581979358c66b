/*
 * Hooks the nickname and e-mail formatters into line-edit validation. The nickname check weighs
 * each proposal against the field's previous text through FormatterEdits; the e-mail check only
 * reports and accepts.
 */
#include "UserInterface/Controls/formatter_validators.h"

#include "Core/Formatters/formatter_edits.h"

#include <QLineEdit>

NicknameFormatterValidator::NicknameFormatterValidator(QLineEdit* field)
    : QValidator(field), accepted_(field->text())
{
    // A text set by the program is the new starting point of the next edit.
    connect(field, &QLineEdit::textChanged, this, [this](const QString& text) { accepted_ = text; });
}

QValidator::State NicknameFormatterValidator::validate(QString& input, int&) const
{
    const FormatterEdits::NicknameEdit edit = FormatterEdits::nicknameEdit(input, accepted_);
    // The listener hears about an edit only when nicknameEdit offers a text to validate, whether
    // or not the edit is accepted.
    if (listener_ && edit.textToValidate) listener_(input, *edit.textToValidate);
    return edit.accepted ? Acceptable : Invalid;
}

EmailFormatterValidator::EmailFormatterValidator(QObject* parent) : QValidator(parent) {}

QValidator::State EmailFormatterValidator::validate(QString& input, int&) const
{
    if (listener_) listener_(input);
    return Acceptable;
}
