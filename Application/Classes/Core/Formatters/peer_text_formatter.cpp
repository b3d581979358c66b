#include "Core/Formatters/peer_text_formatter.h"

#include <QString>

namespace {

constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;
constexpr char16_t kZeroWidthNonJoiner = 0x200c;
constexpr char16_t kZeroWidthJoiner = 0x200d;

bool opensIsolate(QChar c)
{
    return c.unicode() >= 0x2066 && c.unicode() <= kFirstStrongIsolate;
}

// Left-to-right letters, digits and neutrals read the same inside an isolate as outside.
bool turnsDirection(const QString& text)
{
    for (QChar c : text) {
        switch (c.direction()) {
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
        default: break;
        }
    }
    return false;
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
        if (opensIsolate(c)) {
            ++open;
        } else if (c.unicode() == kPopDirectionalIsolate) {
            // One more would close the isolate around the whole text.
            if (open == 0) continue;
            --open;
        }
        out.append(c);
    }
    out.append(QChar(kPopDirectionalIsolate));
    return out;
}

bool PeerTextFormatter::hasControlOrFormatCharacter(const QString& text)
{
    for (QChar c : text) {
        if (c.category() == QChar::Other_Control) return true;
        if (c.category() == QChar::Other_Format && c.unicode() != kZeroWidthJoiner && c.unicode() != kZeroWidthNonJoiner)
            return true;
    }
    return false;
}
