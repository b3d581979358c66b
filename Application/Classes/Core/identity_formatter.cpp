/*
 * Adds, detects and strips the "email:" and "phone:" prefixes of identity texts. Both prefixes are
 * six characters long, so cutting emailPrefix.size() characters removes either one.
 */
#include "Core/identity_formatter.h"

namespace {

const QString emailPrefix = QStringLiteral("email:");
const QString phonePrefix = QStringLiteral("phone:");

}  // namespace

QString IdentityFormatter::identityFromContactInformation(const QString& text, IdentityType type)
{
    const QString prefix = type == IdentityTypePhoneNumber ? phonePrefix
                           : type == IdentityTypeEmail     ? emailPrefix
                                                           : QString();
    return prefix + text.toLower();
}

IdentityType IdentityFormatter::identityTypeFromIdentity(const QString& text)
{
    if (text.startsWith(emailPrefix)) return IdentityTypeEmail;
    if (text.startsWith(phonePrefix)) return IdentityTypePhoneNumber;
    return IdentityTypeUnknown;
}

QString IdentityFormatter::identityFromIdentity(const QString& text)
{
    if (text.contains(emailPrefix) || text.contains(phonePrefix)) return text.mid(emailPrefix.size());
    return text;
}

QString IdentityFormatter::contactInformationFromIdentity(const QString& text)
{
    if (text.startsWith(emailPrefix) || text.startsWith(phonePrefix)) return text.mid(emailPrefix.size());
    return text;
}
