#include "Core/Formatters/nickname_formatter.h"

#include <QString>

namespace {

// Blanks and tabs count as white space here; line breaks do not.
bool isWhiteSpace(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

}  // namespace

bool NicknameFormatter::isBeginningValid(const QString& text)
{
    const qsizetype bytes = text.toUtf8().size();
    return bytes >= 1 && bytes <= maximumNicknameBytes && !isWhiteSpace(text.front());
}

bool NicknameFormatter::stringIsValidNickname(const QString& text)
{
    return isBeginningValid(text) && !isWhiteSpace(text.back());
}
