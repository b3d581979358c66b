#include "Core/Formatters/peer_text_formatter.h"

#include <QString>

#include <gtest/gtest.h>

namespace {

const QChar kFsi(0x2068);
const QChar kPdi(0x2069);
const QChar kRlo(0x202e);

QString isolatedText(const QString& inner)
{
    return kFsi + inner + kPdi;
}

TEST(PeerTextFormatter, IsolatesEveryTextThatCanTurnDirection)
{
    const QString hebrew = QString::fromUtf8("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D");
    const struct {
        const char* what;
        QString text;
        QString shown;
    } cases[] = {
        {"a right-to-left override", kRlo + QStringLiteral("gnp.exe"), isolatedText(kRlo + QStringLiteral("gnp.exe"))},
        {"right-to-left letters", hebrew, isolatedText(hebrew)},
        {"a left-to-right override", QChar(0x202d) + QStringLiteral("x"), isolatedText(QChar(0x202d) + QStringLiteral("x"))},
        {"an isolate it closes itself", QChar(0x2067) + hebrew + kPdi, isolatedText(QChar(0x2067) + hebrew + kPdi)},
        {"a pop that would close ours", QStringLiteral("a") + kPdi + hebrew, isolatedText(QStringLiteral("a") + hebrew)},
        {"plain letters", QStringLiteral("Ann Lee"), QStringLiteral("Ann Lee")},
        {"digits and signs", QStringLiteral("+1 (555) 0100"), QStringLiteral("+1 (555) 0100")},
        {"nothing", QString(), QString()},
    };
    for (const auto& c : cases) EXPECT_EQ(PeerTextFormatter::isolated(c.text), c.shown) << c.what;
}

TEST(PeerTextFormatter, RefusesControlAndFormatCharactersButNotJoiners)
{
    const struct {
        const char* what;
        QString text;
        bool refused;
    } cases[] = {
        {"line feed", QStringLiteral("a\nb"), true},
        {"DEL", QStringLiteral("a\x7f"), true},
        {"right-to-left override", kRlo + QStringLiteral("a"), true},
        {"embedding", QChar(0x202a) + QStringLiteral("a"), true},
        {"left-to-right isolate", QChar(0x2066) + QStringLiteral("a"), true},
        {"pop isolate", QStringLiteral("a") + kPdi, true},
        {"right-to-left mark", QStringLiteral("a") + QChar(0x200f), true},
        {"zero width space", QStringLiteral("a") + QChar(0x200b) + QStringLiteral("b"), true},
        {"byte order mark", QChar(0xfeff) + QStringLiteral("a"), true},
        {"zero width joiner", QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x94\xAC"), false},
        {"zero width non-joiner", QString::fromUtf8("\xD9\x85\xE2\x80\x8C\xD9\x85"), false},
        {"plain", QStringLiteral("Ann Lee"), false},
        {"right-to-left letters", QString::fromUtf8("\xD7\xA9\xD7\x9C"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(PeerTextFormatter::hasControlOrFormatCharacter(c.text), c.refused) << c.what;
}

}  // namespace
