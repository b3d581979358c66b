#pragma once

#include <QString>

#include "Models/identity_model.h"

// Builds and takes apart identity texts: "phone:" or "email:" followed by the contact
// information.
class IdentityFormatter {
public:
    // "phone:" for type 2, "email:" for type 1, nothing for any other, then the text
    // lower-cased.
    static QString identityFromContactInformation(const QString& text, IdentityType type);
    // 1 when the text begins with "email:", 2 when it begins with "phone:", else 0.
    static IdentityType identityTypeFromIdentity(const QString& text);
    // The text without its first six characters when it holds "email:" or "phone:"
    // anywhere; otherwise the text unchanged.
    static QString identityFromIdentity(const QString& text);
    // The text without its "email:" or "phone:" prefix; otherwise unchanged.
    static QString contactInformationFromIdentity(const QString& text);
};
