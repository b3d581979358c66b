#pragma once

class QString;

// The check of public keys written as hexadecimal text, alone or as the be-added form
// "key,nickname".
class PublicKeyValidator {
public:
    // Exactly 64 hexadecimal digits, either case.
    static bool stringIsValidPublicKey(const QString& text);
    // A valid key, "," at position 64 and a valid nickname after it.
    static bool stringIsValidPublicKeyWithNickname(const QString& text);
};
