/*
 * Checks public keys written as 64 hexadecimal digits, either alone or followed by a comma and a
 * nickname that NicknameFormatter must accept.
 */
#include "Core/public_key_validator.h"

#include <QRegularExpression>
#include <QString>

#include "Core/Formatters/nickname_formatter.h"

namespace {

constexpr int publicKeyDigits = 64;

}  // namespace

bool PublicKeyValidator::stringIsValidPublicKey(const QString& text)
{
    // Static, so the pattern is built and compiled once and then reused by every call.
    static const QRegularExpression expression(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-fA-F]{%1}").arg(publicKeyDigits)));
    return expression.match(text).hasMatch();
}

bool PublicKeyValidator::stringIsValidPublicKeyWithNickname(const QString& text)
{
    // The length test needs at least one character after the comma, so 64 digits followed by ","
    // alone fail before the nickname is checked.
    return text.size() > publicKeyDigits + 1 && stringIsValidPublicKey(text.left(publicKeyDigits)) &&
           text.at(publicKeyDigits) == QLatin1Char(',') &&
           NicknameFormatter::stringIsValidNickname(text.mid(publicKeyDigits + 1));
}
