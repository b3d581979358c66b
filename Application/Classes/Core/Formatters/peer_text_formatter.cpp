#include "Core/Formatters/peer_text_formatter.h"

#include "Core/Formatters/nickname_formatter.h"

#include <QString>

namespace {

constexpr char32_t kFirstStrongIsolate = 0x2068;
constexpr char32_t kPopDirectionalIsolate = 0x2069;
constexpr char32_t kZeroWidthNonJoiner = 0x200c;
constexpr char32_t kZeroWidthJoiner = 0x200d;

bool opensIsolate(char32_t c)
{
    return c >= 0x2066 && c <= kFirstStrongIsolate;
}

// Calls each(code point) for the text's code points; a surrogate without its partner is
// handed on as it is, so checks can refuse it.
template <typename Each>
bool anyCodePoint(const QString& text, Each each)
{
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        char32_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        if (each(c)) return true;
    }
    return false;
}

// Left-to-right letters, digits and neutrals read the same inside an isolate as outside.
bool turnsDirection(const QString& text)
{
    return anyCodePoint(text, [](char32_t c) {
        switch (QChar::direction(c)) {
        case QChar::DirR:
        case QChar::DirAL:
        case QChar::DirAN:
        case QChar::DirRLE:
        case QChar::DirRLO:
        case QChar::DirLRE:
        case QChar::DirLRO:
        case QChar::DirPDF:
        case QChar::DirLRI:
        case QChar::DirRLI:
        case QChar::DirFSI:
        case QChar::DirPDI: return true;
        default: return false;
        }
    });
}

bool isControlOrFormat(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Surrogate: return true;
    case QChar::Other_Format: return c != kZeroWidthJoiner && c != kZeroWidthNonJoiner;
    default: return false;
    }
}

// Letters and marks that draw nothing, so that "A", one of them and "B" read as "AB".
bool showsAsNothing(char32_t c)
{
    switch (c) {
    case 0x034f:  // combining grapheme joiner
    case 0x115f:  // Hangul fillers
    case 0x1160:
    case 0x17b4:  // Khmer inherent vowels
    case 0x17b5:
    case 0x3164:
    case 0xffa0: return true;
    default: return c >= 0x180b && c <= 0x180f;  // Mongolian variation selectors and vowel separator
    }
}

// Whether the character draws something of its own: marks only dress a base, and spaces,
// fillers and blank patterns leave the place empty.
bool drawsSomething(char32_t c)
{
    if (showsAsNothing(c) || c == 0x2800) return false;  // Braille pattern blank
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate: return false;
    default: return true;
    }
}

}  // namespace

QString PeerTextFormatter::isolated(const QString& text)
{
    if (!turnsDirection(text)) return text;
    QString out;
    out.reserve(text.size() + 2);
    out.append(QChar(kFirstStrongIsolate));
    int open = 0;
    for (QChar c : text) {
        if (opensIsolate(c.unicode())) {
            ++open;
        } else if (c.unicode() == kPopDirectionalIsolate) {
            // One more would close the isolate around the whole text.
            if (open == 0) continue;
            --open;
        }
        out.append(c);
    }
    // Left open, the text's own isolate would take ours and the rest of the line into it.
    for (; open > 0; --open) out.append(QChar(kPopDirectionalIsolate));
    out.append(QChar(kPopDirectionalIsolate));
    return out;
}

bool PeerTextFormatter::hasControlOrFormatCharacter(const QString& text)
{
    return anyCodePoint(text, isControlOrFormat);
}

bool PeerTextFormatter::hasVisibleCharacter(const QString& text)
{
    return anyCodePoint(text, drawsSomething);
}

bool PeerTextFormatter::isAcceptableName(const QString& name)
{
    if (!NicknameFormatter::stringIsValidNickname(name) || !hasVisibleCharacter(name)) return false;
    return !anyCodePoint(name, [](char32_t c) {
        const QChar::Category category = QChar::category(c);
        return isControlOrFormat(c) || category == QChar::Separator_Line || category == QChar::Separator_Paragraph ||
               showsAsNothing(c);
    });
}
