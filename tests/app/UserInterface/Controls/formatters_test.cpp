/*
 * Tests the text-entry rules: the plain nicknameEdit decision, the QLineEdit validators that keep
 * refused typing out of a field and report edits to a listener, and URLParser's form encoding,
 * query building and parameter lookup.
 */
#include "Core/Formatters/formatter_edits.h"
#include "Core/Formatters/url_parser.h"
#include "UserInterface/Controls/formatter_validators.h"

#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Each case gives the text before and after an edit. accepted says whether the edit stands, and
// textToValidate what, if anything, the listener is told. The limit is 128 UTF-8 bytes, not
// characters: 42 three-byte characters make 126 bytes and a 43rd makes 129, so it is refused and
// the old text is told. Deletions are always accepted, but they are told only when the result fits
// the limit.
TEST(NicknameEdits, RefusesALeadingBlankAndTooManyBytesButNeverADeletion)
{
    const QString threeByte = QString::fromUtf8("\xE2\x82\xAC");
    const struct {
        QString original, proposed;
        bool accepted;
        std::optional<QString> told;
        const char* why;
    } cases[] = {
        {QString(), QStringLiteral("a"), true, QStringLiteral("a"), "first letter"},
        {QString(), QStringLiteral(" "), false, QString(), "a leading blank; the listener validates the old text"},
        {QStringLiteral("ab"), QStringLiteral("ab "), true, QStringLiteral("ab "), "a trailing blank while typing"},
        {QString(127, 'a'), QString(128, 'a'), true, QString(128, 'a'), "the 128th byte"},
        {QString(128, 'a'), QString(129, 'a'), false, std::nullopt, "the 129th byte, quietly"},
        {threeByte.repeated(42), threeByte.repeated(43), false, threeByte.repeated(42), "129 bytes in 43 characters"},
        {QStringLiteral("abc"), QStringLiteral("ab"), true, QStringLiteral("ab"), "a deletion"},
        {QStringLiteral(" abc"), QStringLiteral(" ab"), true, QStringLiteral(" ab"), "a deletion, even to a bad text"},
        {QString(130, 'a'), QString(), true, QString(), "emptying a long text is told"},
        {QString(130, 'a'), QString(129, 'a'), true, std::nullopt, "shortening a long text is not told"},
    };
    for (const auto& c : cases) {
        const FormatterEdits::NicknameEdit edit = FormatterEdits::nicknameEdit(c.proposed, c.original);
        EXPECT_EQ(edit.accepted, c.accepted) << c.why;
        EXPECT_EQ(edit.textToValidate, c.told) << c.why;
    }
}

TEST(NicknameFormatterValidator, KeepsRefusedTypingOutOfTheField)
{
    QLineEdit field;
    // The field is the validator's Qt parent, so the field deletes it.
    auto* validator = new NicknameFormatterValidator(&field);
    QStringList told;
    validator->setListener([&](const QString& proposed, const QString& toValidate) {
        told << proposed + QLatin1Char('|') + toValidate;
    });
    field.setValidator(validator);
    // keyClicks types one character at a time, so the blank is offered alone and refused. Its
    // listener entry pairs " " with an empty text to validate, and the later letters are accepted.
    QTest::keyClicks(&field, QStringLiteral(" A b"));
    EXPECT_EQ(field.text(), QStringLiteral("A b")) << "the leading blank is refused";
    EXPECT_TRUE(told.contains(QStringLiteral(" |"))) << told.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(told.contains(QStringLiteral("A b|A b")));

    // 128 single-byte characters fill the limit, so a typed "y" is refused while Backspace still
    // shortens the text.
    field.setText(QString(128, 'x'));
    QTest::keyClicks(&field, QStringLiteral("y"));
    EXPECT_EQ(field.text(), QString(128, 'x')) << "no 129th byte";
    QTest::keyClick(&field, Qt::Key_Backspace);
    EXPECT_EQ(field.text(), QString(127, 'x')) << "deleting always works";
}

TEST(EmailFormatterValidator, AcceptsEverythingAndTellsTheListener)
{
    QLineEdit field;
    auto* validator = new EmailFormatterValidator(&field);
    QStringList told;
    // The email validator refuses nothing; the listener gets the whole proposed text after each
    // key.
    validator->setListener([&](const QString& proposed) { told << proposed; });
    field.setValidator(validator);
    QTest::keyClicks(&field, QStringLiteral("a @"));
    EXPECT_EQ(field.text(), QStringLiteral("a @"));
    EXPECT_EQ(told.last(), QStringLiteral("a @"));
}

TEST(URLParser, BuildsAndReadsQueries)
{
    // Encoding turns blanks into '+' and escapes reserved and non-ASCII bytes as lower-case
    // percent codes; decoding accepts both cases.
    EXPECT_EQ(URLParser::stringByEncodingURLFormat(QStringLiteral("a b&c=d/é")), QStringLiteral("a+b%26c%3dd%2f%c3%a9"));
    EXPECT_EQ(URLParser::stringByDecodingURLFormat(QStringLiteral("a+b%26c%3Dd%2f%c3%a9")), QStringLiteral("a b&c=d/é"));

    const QUrl built = URLParser::urlForBaseURL(QStringLiteral("https://example.invalid/path"),
                                                {{QStringLiteral("name"), QStringLiteral("Anna Lind")},
                                                 {QStringLiteral("key"), QStringLiteral("a&b")}});
    // Parameters are appended in the given order, with their values form-encoded.
    EXPECT_EQ(built.toString(QUrl::FullyEncoded), QStringLiteral("https://example.invalid/path?name=Anna+Lind&key=a%26b"));

    const struct {
        const char* url;
        const char* name;
        QString expected;
        const char* why;
    } cases[] = {
        {"https://example.invalid/path?name=Anna+Lind&key=a%26b", "key", QStringLiteral("a&b"), "decoded"},
        {"https://example.invalid/path?name=Anna+Lind", "name", QStringLiteral("Anna Lind"), "plus is a blank"},
        {"https://example.invalid/path?a=1&a=2", "a", QStringLiteral("1"), "the first of a repeated parameter"},
        {"https://example.invalid/path", "a", QString(), "no query"},
        {"https://example.invalid/cb#token=abc&x=1", "token", QStringLiteral("abc"), "after the fragment mark"},
        {"https://example.invalid/path?a=1=2&a=3", "a", QStringLiteral("3"), "a piece of three parts is skipped"},
        {"https://example.invalid/path?b=1", "a", QString(), "absent parameter"},
    };
    // Lookup also reads after the '#' mark, takes the first match, and skips a piece that splits
    // into three parts. An absent name gives a null string.
    for (const auto& c : cases) {
        const QString got = URLParser::extractURLParameter(QString::fromLatin1(c.name), QUrl(QString::fromLatin1(c.url)));
        EXPECT_EQ(got, c.expected) << c.why;
        // Nullness is checked on its own because an empty QString and a null one compare equal.
        EXPECT_EQ(got.isNull(), c.expected.isNull()) << c.why;
    }
}

}  // namespace
