/*
 * Table-driven tests of the nickname and e-mail address checks: each case pairs a text with the
 * verdict it should get and a reason that gtest prints when the verdict differs. The nickname
 * cases probe the limit in UTF-8 bytes, empty input, blank ends and characters that need two
 * UTF-16 units. The beginning-only nickname check is tested apart, because it lets a trailing
 * blank through. The e-mail cases expect the whole text to match, so anything before or after an
 * otherwise good address fails.
 */
#include "Core/Formatters/email_formatter.h"
#include "Core/Formatters/nickname_formatter.h"

#include <QString>

#include <gtest/gtest.h>

namespace {

// One row of a table: the input, the verdict expected from the check, and a label streamed after a
// failing EXPECT so the failing row can be found.
struct TextCase {
    QString text;
    bool valid;
    const char* why;
};

TEST(NicknameFormatter, AcceptsOneTo128BytesWithoutBlankEnds)
{
    const QString threeByte = QString::fromUtf8("\xE2\x82\xAC");  // the euro sign, 3 bytes in UTF-8
    // The limit counts UTF-8 bytes, not characters. 42 three-byte characters make 126 bytes and
    // pass, while 43 make 129 and fail, matching the 128 and 129 ASCII pair.
    const TextCase cases[] = {
        {QString(128, QLatin1Char('a')), true, "128 ASCII characters"},
        {QString(129, QLatin1Char('a')), false, "129 ASCII characters"},
        {threeByte.repeated(42), true, "42 three-byte characters are 126 bytes"},
        {threeByte.repeated(43), false, "43 three-byte characters are 129 bytes"},
        {QStringLiteral("a"), true, "one letter"},
        {QString(), false, "nothing"},
        {QStringLiteral(""), false, "the empty text"},
        {QStringLiteral(" "), false, "one blank"},
        {QStringLiteral("a b"), true, "a blank between letters"},
        {QStringLiteral(" ab"), false, "leading blank"},
        {QStringLiteral("ab "), false, "trailing blank"},
        {QStringLiteral("ab\t"), false, "trailing tab"},
        {QString::fromUtf8("ab\xC2\xA0"), false, "trailing no-break space"},
        {QStringLiteral("ab\n"), true, "a line break is no white space here"},
        {QString::fromUtf8("\xF0\x9F\x98\x80"), true, "one emoji (a surrogate pair)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NicknameFormatter::stringIsValidNickname(c.text), c.valid) << c.why;
}

TEST(NicknameFormatter, ATrailingBlankPassesOnlyTheBeginningCheck)
{
    // isBeginningValid only judges the start, so "ab " passes it while the full check, which also
    // judges the end, refuses it. A leading blank fails both.
    EXPECT_TRUE(NicknameFormatter::isBeginningValid(QStringLiteral("ab ")));
    EXPECT_FALSE(NicknameFormatter::stringIsValidNickname(QStringLiteral("ab ")));
    EXPECT_FALSE(NicknameFormatter::isBeginningValid(QStringLiteral(" ab")));
}

TEST(EmailFormatter, MatchesTheWholeAddress)
{
    // The pattern is anchored at both ends, so a trailing line break or extra text fails. The
    // top-level domain needs at least two letters and no digit. A numeric domain needs exactly
    // four groups of at most three digits.
    const TextCase cases[] = {
        {QStringLiteral("someone@example.com"), true, "plain"},
        {QStringLiteral("some.one+tag@mail.example.co"), true, "dotted local part, two-letter top-level domain"},
        {QStringLiteral("a!#$%&'*+-/=?^_`{|}~@example.org"), true, "every sign of the local part"},
        {QStringLiteral("someone@example.c"), false, "one-letter top-level domain"},
        {QStringLiteral("someone@10.0.0.1"), true, "four numeric groups"},
        {QStringLiteral("someone@10.0.0"), false, "three numeric groups"},
        {QStringLiteral("someone@1000.0.0.1"), false, "a group of four digits"},
        {QStringLiteral("someone@localhost"), false, "no dot in the domain"},
        {QStringLiteral("@example.com"), false, "no local part"},
        {QStringLiteral("some..one@example.com"), false, "two dots in a row"},
        {QStringLiteral(".someone@example.com"), false, "leading dot"},
        {QStringLiteral("some one@example.com"), false, "a blank"},
        {QStringLiteral("someone@@example.com"), false, "two at-signs"},
        {QStringLiteral("someone@example.com\n"), false, "a trailing line break"},
        {QStringLiteral("someone@example.com x"), false, "text after the address"},
        {QStringLiteral("someone@exa_mple.com"), true, "underscore in a label (a word character)"},
        {QStringLiteral("someone@example.c0m"), false, "digit in the top-level domain"},
        {QString(), false, "nothing"},
    };
    // The address itself is streamed as well, so a failure shows which text was judged.
    for (const auto& c : cases)
        EXPECT_EQ(EmailFormatter::stringIsValidEmailAddress(c.text), c.valid) << c.why << ": " << c.text.toStdString();
}

}  // namespace
