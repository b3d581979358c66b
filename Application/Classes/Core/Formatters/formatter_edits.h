#pragma once

#include <QString>

#include <optional>

// The checks the input formatters make while the user types, apart from any widget.
namespace FormatterEdits {

// What a nickname field does with one edit from `original` to `proposed`.
struct NicknameEdit {
    bool accepted = false;
    // Told to the listener: the proposed text and the text to validate (the proposed text
    // when accepted, else the original); empty when the listener is not told.
    std::optional<QString> textToValidate;
};

// Deletions are always accepted; otherwise the proposed text must pass
// NicknameFormatter::isBeginningValid. The listener is not told about an edit of a text that
// is already 128 characters or longer, unless the edit empties it.
NicknameEdit nicknameEdit(const QString& proposed, const QString& original);

}  // namespace FormatterEdits
