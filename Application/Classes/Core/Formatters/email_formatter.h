#pragma once

class QString;

// The check of e-mail addresses typed or imported by the user.
class EmailFormatter {
public:
    // The whole text is a dotted local part of word characters and the signs
    // !#$%&'*+-/=?^_`{|}~, "@", then dotted labels ending in a top-level domain of two or
    // more letters, or four dotted groups of one to three digits.
    static bool stringIsValidEmailAddress(const QString& text);
};
