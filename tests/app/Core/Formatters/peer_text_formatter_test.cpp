/*
 * Tests the formatter for text received from other people before it is shown. isolated wraps any
 * text that could change writing direction between kFsi and kPdi and balances the isolates inside
 * it. hasControlOrFormatCharacter spots control and invisible format characters but lets joiners
 * through. isAcceptableName refuses names that could read as another name or draw nothing, and its
 * expected results show it also refuses empty text, a leading blank and 129 bytes. Each test walks
 * a table of labelled cases and streams the label on a mismatch.
 */
#include "Core/Formatters/peer_text_formatter.h"

#include <QString>

#include <gtest/gtest.h>

namespace {

// kFsi and kPdi are the opening and closing marks expected around isolated text, and kRlo appears
// in inputs as the right-to-left override named in the case labels.
const QChar kFsi(0x2068);
const QChar kPdi(0x2069);
const QChar kRlo(0x202e);

// Builds the expected output for text that needs isolating: inner placed between kFsi and kPdi
// with nothing else changed.
QString isolatedText(const QString& inner)
{
    return kFsi + inner + kPdi;
}

TEST(PeerTextFormatter, IsolatesEveryTextThatCanTurnDirection)
{
    // Right-to-left letters both in the basic plane and above U+FFFF (adlam, built from UCS-4), so
    // the direction check must read surrogate pairs as whole code points, not single UTF-16 units.
    const QString hebrew = QString::fromUtf8("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D");
    const QString adlam = QString::fromUcs4(U"\U0001E900\U0001E901");
    // The expected outputs show how isolates inside the text are balanced. A stray closing kPdi is
    // dropped, so "a" + kPdi + hebrew gives "a" + hebrew inside the wrapper. Each opener left open
    // gets one kPdi appended, so two open openers get two, before the outer kPdi closes the
    // wrapper.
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
        {"an isolate left open", QChar(0x2067) + QStringLiteral("abc"), isolatedText(QChar(0x2067) + QStringLiteral("abc") + kPdi)},
        {"two isolates left open, one closed",
         QChar(0x2066) + QStringLiteral("a") + QChar(0x2068) + QStringLiteral("b") + kPdi + QChar(0x2067) + hebrew,
         isolatedText(QChar(0x2066) + QStringLiteral("a") + QChar(0x2068) + QStringLiteral("b") + kPdi + QChar(0x2067) +
                      hebrew + kPdi + kPdi)},
        {"right-to-left letters above U+FFFF", adlam, isolatedText(adlam)},
        {"plain letters", QStringLiteral("Ann Lee"), QStringLiteral("Ann Lee")},
        {"digits and signs", QStringLiteral("+1 (555) 0100"), QStringLiteral("+1 (555) 0100")},
        {"nothing", QString(), QString()},
    };
    // Text with no right-to-left letters and no direction controls comes back unchanged, and empty
    // text stays empty.
    for (const auto& c : cases) EXPECT_EQ(PeerTextFormatter::isolated(c.text), c.shown) << c.what;
}

TEST(PeerTextFormatter, RefusesControlAndFormatCharactersButNotJoiners)
{
    // Line feed, DEL, embeddings, isolates, direction marks, the zero width space, the byte order
    // mark, tag characters and an unpaired surrogate are all refused. The zero width joiner and
    // non-joiner are not refused, and the emoji and Persian rows depend on them.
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
        {"tag letters above U+FFFF", QStringLiteral("a") + QString::fromUcs4(U"\U000E0041\U000E007F"), true},
        {"language tag", QString::fromUcs4(U"\U000E0001") + QStringLiteral("a"), true},
        {"musical format character", QStringLiteral("a") + QString::fromUcs4(U"\U0001D173"), true},
        {"a surrogate without its partner", QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b"), true},
        {"letters above U+FFFF", QString::fromUcs4(U"\U0001F600\U00010400"), false},
        {"zero width joiner", QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x94\xAC"), false},
        {"zero width non-joiner", QString::fromUtf8("\xD9\x85\xE2\x80\x8C\xD9\x85"), false},
        {"plain", QStringLiteral("Ann Lee"), false},
        {"right-to-left letters", QString::fromUtf8("\xD7\xA9\xD7\x9C"), false},
    };
    // Characters above U+FFFF are judged as whole code points: tag and musical format characters
    // there are refused, while other letters there are not.
    for (const auto& c : cases) EXPECT_EQ(PeerTextFormatter::hasControlOrFormatCharacter(c.text), c.refused) << c.what;
}

// A name from another person is refused whenever it could read as another name: direction
// marks, tags, line breaks, characters that show as nothing, isolates left open.
TEST(PeerTextFormatter, RefusesNamesThatCouldReadAsAnotherName)
{
    // The refused rows at the end repeat the nickname limits (empty, leading blank, 129 bytes), so
    // a name must pass those as well. The accepted rows show that a joiner, a presentation
    // selector and the non-joiner survive inside otherwise ordinary names.
    const struct {
        const char* what;
        QString name;
        bool accepted;
    } cases[] = {
        {"right-to-left override", kRlo + QStringLiteral("gnp.exe"), false},
        {"tags above U+FFFF", QStringLiteral("Ann") + QString::fromUcs4(U"\U000E0041\U000E0064\U000E006D"), false},
        {"line feed", QStringLiteral("Ann\nAdmin"), false},
        {"carriage return", QStringLiteral("Ann\rBo"), false},
        {"next line", QStringLiteral("Ann") + QChar(0x85) + QStringLiteral("Bo"), false},
        {"line separator", QStringLiteral("Ann") + QChar(0x2028) + QStringLiteral("Bo"), false},
        {"paragraph separator", QStringLiteral("Ann") + QChar(0x2029) + QStringLiteral("Bo"), false},
        {"zero width space and word joiner",
         QStringLiteral("A") + QChar(0x200b) + QStringLiteral("B") + QChar(0x2060) + QStringLiteral("C"), false},
        {"soft hyphen", QStringLiteral("A") + QChar(0xad) + QStringLiteral("B"), false},
        {"Hangul filler", QStringLiteral("A") + QChar(0x3164) + QStringLiteral("B"), false},
        {"combining grapheme joiner", QStringLiteral("A") + QChar(0x034f) + QStringLiteral("B"), false},
        {"isolate left open", QChar(0x2067) + QStringLiteral("abc"), false},
        {"leading blank", QStringLiteral(" Ann"), false},
        {"empty", QString(), false},
        {"129 bytes", QString(129, QLatin1Char('a')), false},
        {"plain", QStringLiteral("Ann Lee"), true},
        {"right-to-left letters", QString::fromUtf8("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"), true},
        {"emoji sequence with a joiner", QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x94\xAC"), true},
        {"emoji with its presentation selector", QString::fromUtf8("\xE2\x9D\xA4\xEF\xB8\x8F Bo"), true},
        {"non-joiner in a Persian name", QString::fromUtf8("\xD9\x85\xE2\x80\x8C\xD9\x85"), true},
        {"letters above U+FFFF", QString::fromUcs4(U"\U00010400\U00010401"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(PeerTextFormatter::isAcceptableName(c.name), c.accepted) << c.what;
}

// A name that draws nothing, or only marks, would make a blank row: it is refused, and a
// name with one visible character among such ones is not.
TEST(PeerTextFormatter, RefusesNamesThatDrawNothing)
{
    // Braille blanks, ordinary blanks, combining marks of several kinds, a variation selector, a
    // joiner and the Hangul fillers count as drawing nothing, alone or mixed. One letter, digit,
    // sign, dotted Braille pattern or Han character among them is enough.
    const struct {
        const char* what;
        QString name;
        bool accepted;
    } cases[] = {
        {"Braille pattern blank", QString(QChar(0x2800)), false},
        {"two Braille pattern blanks", QString(2, QChar(0x2800)), false},
        {"combining acute accent", QString(QChar(0x0301)), false},
        {"combining marks of several kinds", QString::fromUcs4(U"\u0308\u20dd\u0903\u0301"), false},
        {"variation selector", QString(QChar(0xfe0f)), false},
        {"zero width joiner", QString(QChar(0x200d)), false},
        {"Hangul filler", QString(QChar(0x3164)), false},
        {"Hangul choseong filler", QString(QChar(0x115f)), false},
        {"Hangul jungseong filler", QString(QChar(0x1160)), false},
        {"halfwidth Hangul filler", QString(QChar(0xffa0)), false},
        {"blanks between Braille blanks", QChar(0x2800) + QStringLiteral("  ") + QChar(0x2800), false},
        {"Braille blank with a mark", QString::fromUcs4(U"\u2800\u0301"), false},
        {"a letter with its mark", QString::fromUcs4(U"e\u0301"), true},
        {"one digit", QStringLiteral("7"), true},
        {"punctuation", QStringLiteral("?!"), true},
        {"a Braille pattern with dots", QString(QChar(0x2801)), true},
        {"a name around a Braille blank", QChar(0x0041) + QString(QChar(0x2800)) + QChar(0x0042), true},
        {"an emoji with its presentation selector", QString::fromUcs4(U"\u2764\ufe0f"), true},
        {"one Han character", QString(QChar(0x6797)), true},
    };
    // Both functions must give the same answer on every row, so in these cases isAcceptableName
    // refuses exactly when hasVisibleCharacter finds nothing drawable.
    for (const auto& c : cases) {
        EXPECT_EQ(PeerTextFormatter::isAcceptableName(c.name), c.accepted) << c.what;
        EXPECT_EQ(PeerTextFormatter::hasVisibleCharacter(c.name), c.accepted) << c.what;
    }
}

}  // namespace
