#pragma once

class QString;

// The check of nicknames, which travel in invitations and in the move-account code with a
// one-byte length.
class NicknameFormatter {
public:
    // 1 to 128 bytes in UTF-8, and the first character is no blank or tab.
    static bool isBeginningValid(const QString& text);
    // isBeginningValid, and the last character is no blank or tab either.
    static bool stringIsValidNickname(const QString& text);

    static constexpr int maximumNicknameBytes = 128;
};
