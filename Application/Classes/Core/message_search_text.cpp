/*
 * Folds text for searching: NFKD decomposition, then every combining-mark character is dropped,
 * then the rest is case-folded. For example, "É" decomposes to "E" plus a mark and ends as "e".
 */
#include "Core/message_search_text.h"

QString foldedSearchText(const QString& text)
{
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString folded;
    folded.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        switch (c.category()) {
        case QChar::Mark_NonSpacing:
        case QChar::Mark_SpacingCombining:
        case QChar::Mark_Enclosing:
            continue;
        default:
            folded.append(c);
        }
    }
    return folded.toCaseFolded();
}
