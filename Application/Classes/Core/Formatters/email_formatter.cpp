#include "Core/Formatters/email_formatter.h"

#include <QRegularExpression>
#include <QString>

bool EmailFormatter::stringIsValidEmailAddress(const QString& text)
{
    // Word characters are Unicode word characters, as the desktop's regular expressions
    // take them; the anchors hold for the whole text, so a trailing line break fails.
    static const QRegularExpression expression(
        QRegularExpression::anchoredPattern(
            QStringLiteral(R"(^[\w!#$%&'*+\-/=?\^_`{|}~]+(\.[\w!#$%&'*+\-/=?\^_`{|}~]+)*@((([\-\w]+\.)+[a-zA-Z]{2,})|(([0-9]{1,3}\.){3}[0-9]{1,3}))$)")),
        QRegularExpression::UseUnicodePropertiesOption);
    return expression.match(text).hasMatch();
}
