/*
 * Decides whether one nickname-field edit is accepted and which text, if any, is passed on for
 * validation.
 */
#include "Core/Formatters/formatter_edits.h"

#include "Core/Formatters/nickname_formatter.h"

namespace FormatterEdits {

NicknameEdit nicknameEdit(const QString& proposed, const QString& original)
{
    NicknameEdit edit;
    edit.accepted = proposed.size() < original.size() || NicknameFormatter::isBeginningValid(proposed);
    // Counted in UTF-16 units, not bytes: an edit of an original 128 units or longer goes
    // unreported unless it clears the field.
    const bool quiet = original.size() >= NicknameFormatter::maximumNicknameBytes && !proposed.isEmpty();
    if (!quiet) edit.textToValidate = edit.accepted ? proposed : original;
    return edit;
}

}  // namespace FormatterEdits
