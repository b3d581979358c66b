/*
 * Tests the text look-up and the helpers that put texts into widgets. LanguageManager turns a key
 * into a shown text from a JSON table, falling back to the key itself; ScopedStringTable swaps in
 * a small table for one test. localize and localizeWithString fill labels, fields, text views and
 * buttons, and plainLabel and makePlainText keep outside text from being read as markup. The last
 * tests scan the application's sources for keys and check that the program's table has a non-empty
 * entry for each, in the shape alerts and filled-in texts need.
 */
#include "Foundation/language_manager.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/plain_text.h"

#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace {

// Puts a small table in place of the program's for one test.
class ScopedStringTable {
public:
    explicit ScopedStringTable(LanguageManager::StringTable table) { LanguageManager::setStringTable(std::move(table)); }
    // Passing nullopt ends the override when the object goes out of scope, even when a failed
    // ASSERT returns from the test early.
    ~ScopedStringTable() { LanguageManager::setStringTable(std::nullopt); }
};

TEST(LanguageManager, LooksKeysUpInTheProgramsTableAndShowsAMissingKeyAsItself)
{
    EXPECT_EQ(LanguageManager::stringForString("OK"), "OK");
    EXPECT_EQ(LanguageManager::stringForString("CANCEL"), "Cancel");
    EXPECT_EQ(LanguageManager::stringForKey("Today"), "Today");
    EXPECT_EQ(LanguageManager::stringForString("NO_SUCH_KEY_ANYWHERE"), "NO_SUCH_KEY_ANYWHERE");
    EXPECT_EQ(LanguageManager::stringForString(""), "");
}

TEST(LanguageManager, WithoutATableEveryKeyIsShownAsItself)
{
    // An empty table is still a table: with it set no key is found, so CANCEL, which the program's
    // table turns into Cancel, is shown as itself.
    ScopedStringTable empty({});
    EXPECT_EQ(LanguageManager::stringForString("CANCEL"), "CANCEL");
}

TEST(LanguageManager, ReadsOnlyAJsonObjectOfStrings)
{
    QTemporaryDir dir;
    auto write = [&](const char* name, const QByteArray& content) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return dir.filePath(name);
    };
    QString error;
    // The value 5 is not a string, so that entry is dropped while the rest load; the " | " inside
    // a value is kept as written.
    auto table = LanguageManager::loadStringTable(write("good.json", R"({"A": "a", "N": 5, "B": "b | c"})"), &error);
    ASSERT_TRUE(table) << error.toStdString();
    EXPECT_EQ(table->value("A"), "a");
    EXPECT_EQ(table->value("B"), "b | c");
    EXPECT_FALSE(table->contains("N"));

    // An array, a cut-off object, an empty file and bytes that are not JSON text each fail and
    // fill the error text; a missing file fails too.
    for (const char* bad : {"[\"A\"]", "{\"A\": ", "", "\xff\xfe"}) {
        error.clear();
        EXPECT_FALSE(LanguageManager::loadStringTable(write("bad.json", bad), &error)) << bad;
        EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_FALSE(LanguageManager::loadStringTable(dir.filePath("missing.json"), &error));
}

TEST(Localize, PutsTextsIntoLabelsFieldsTextViewsAndButtons)
{
    // With an editable field the key sets only the placeholder and typed text stays; on a
    // read-only field it sets the text; given two keys, the first sets the text and the second the
    // placeholder.
    ScopedStringTable table({{"TITLE", "Title"}, {"HINT", "Hint"}, {"TWO_LINES", "Joined"}});

    QLabel label;
    localizeWithString(&label, "TITLE");
    EXPECT_EQ(label.text(), "Title");
    EXPECT_EQ(label.textFormat(), Qt::PlainText);

    QLineEdit editable;
    editable.setText("typed");
    localizeWithString(&editable, "HINT");
    EXPECT_EQ(editable.placeholderText(), "Hint");
    EXPECT_EQ(editable.text(), "typed") << "an editable field keeps its text";

    QLineEdit readOnly;
    readOnly.setReadOnly(true);
    localizeWithString(&readOnly, "TITLE");
    EXPECT_EQ(readOnly.text(), "Title");
    EXPECT_EQ(readOnly.placeholderText(), "");

    QLineEdit both;
    localizeWithString(&both, "TITLE", "HINT");
    EXPECT_EQ(both.text(), "Title");
    EXPECT_EQ(both.placeholderText(), "Hint");

    QTextEdit textView;
    // Line breaks are stripped before the look-up, so "TWO_\nLINES" is looked up as TWO_LINES and
    // gives Joined; a \r\n pair is stripped the same way.
    localizeWithString(&textView, "TWO_\nLINES");
    EXPECT_EQ(textView.toPlainText(), "Joined") << "line breaks are removed from the key";
    QPlainTextEdit plainTextView;
    localizeWithString(&plainTextView, "TWO_\r\nLINES");
    EXPECT_EQ(plainTextView.toPlainText(), "Joined");

    QPushButton button;
    localizeWithString(&button, "TITLE");
    EXPECT_EQ(button.text(), "Title");
}

TEST(Localize, LocalizeUsesTheCurrentTextsAsKeys)
{
    ScopedStringTable table({{"TITLE", "Title"}, {"HINT", "Hint"}});
    QLabel label("TITLE");
    // localize reads each widget's current texts as keys and replaces them with their entries; a
    // key with no entry, like UNKNOWN, stays as it is.
    localize(&label);
    EXPECT_EQ(label.text(), "Title");
    QLineEdit field;
    field.setText("TITLE");
    field.setPlaceholderText("HINT");
    localize(&field);
    EXPECT_EQ(field.text(), "Title");
    EXPECT_EQ(field.placeholderText(), "Hint");
    QPushButton button("UNKNOWN");
    localize(&button);
    EXPECT_EQ(button.text(), "UNKNOWN");
}

TEST(PlainText, LabelsShowMarkupFromOutsideAsCharacters)
{
    // Tags in this text must be shown as characters, never rendered or followed as links.
    const QString nickname = "<b>Eve</b><img src=x>";
    QLabel* label = plainLabel("nicknameLabel", nickname);
    EXPECT_EQ(label->objectName(), "nicknameLabel");
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_FALSE(label->openExternalLinks());
    delete label;

    QLabel guessing;
    guessing.setText(nickname);
    // A label left at AutoText would guess this string is rich text; makePlainText switches it to
    // PlainText.
    ASSERT_EQ(guessing.textFormat(), Qt::AutoText) << "Qt would guess rich text here";
    makePlainText(&guessing);
    EXPECT_EQ(guessing.textFormat(), Qt::PlainText);

    QTextEdit textView;
    makePlainText(&textView);
    EXPECT_FALSE(textView.acceptRichText());
}

// Every key used by the application's code, found by a scan of its sources: the literal
// arguments of the look-up and alert calls, and every literal of a key family (keys kept
// in constants).
QSet<QString> keysUsedInCode()
{
    // Captures each look-up or alert call's arguments up to the first semicolon or brace, so a
    // call spread over several lines is taken whole.
    const QRegularExpression call(
        R"re(\b(?:stringForString|stringForKey|localizeWithString|handleErrorMessage|handleWarningMessage|handleSuccessMessage|errorWithName)\s*\(([^;{}]*))re");
    // Matches a double-quoted literal, letting escaped quotes sit inside it, and captures its
    // contents.
    const QRegularExpression literal(R"re("((?:[^"\\]|\\.)*)")re");
    // Only upper-case words joined by underscores, or Today and Yesterday, count as keys: in
    // stringForString("CANCEL") the literal CANCEL passes, while a literal like "Cancel" among the
    // arguments is skipped.
    const QRegularExpression keyShape(R"(^(?:[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*|Today|Yesterday)$)");
    const QRegularExpression familyLiteral(
        R"re("((?:E|SUCCESS|WARNING|SPLASH|PREFERENCES|CHAT|VOICE|NOTIFICATION|MERGE_CONTACTS)_[A-Z0-9_]+)")re");
    QSet<QString> keys;
    QDirIterator files(QStringLiteral(TAVLO_SOURCE_DIR "/Application/Classes"), {"*.cpp", "*.h"}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        // An unreadable file is skipped rather than failing the scan.
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QString source = QString::fromUtf8(file.readAll());
        for (auto calls = call.globalMatch(source); calls.hasNext();) {
            const QString arguments = calls.next().captured(1);
            for (auto literals = literal.globalMatch(arguments); literals.hasNext();) {
                const QString text = literals.next().captured(1);
                if (keyShape.match(text).hasMatch()) keys.insert(text);
            }
        }
        for (auto literals = familyLiteral.globalMatch(source); literals.hasNext();) keys.insert(literals.next().captured(1));
    }
    return keys;
}

TEST(StringTable, HasAnEntryForEveryKeyTheCodeUses)
{
    const auto table = LanguageManager::loadStringTable(LanguageManager::stringTablePath());
    ASSERT_TRUE(table);
    const QSet<QString> keys = keysUsedInCode();
    // Checks that the scan found known keys, so an empty scan cannot pass the loop below without
    // checking anything.
    EXPECT_TRUE(keys.contains("CANCEL")) << "the scan finds the code's keys";
    EXPECT_TRUE(keys.contains("SPLASH_CONNECTION_ERROR_TITLE"));
    for (const QString& key : keys) EXPECT_TRUE(table->contains(key)) << "no text for " << key.toStdString();
}

TEST(StringTable, HasAnEntryForEveryKeyOfTheInterface)
{
    const auto table = LanguageManager::loadStringTable(LanguageManager::stringTablePath());
    ASSERT_TRUE(table);
    const char* families[] = {"E_", "SUCCESS_", "WARNING_", "SPLASH_", "PREFERENCES_", "CHAT_", "VOICE_", "NOTIFICATION_", "MERGE_CONTACTS_"};
    const char* words[] = {"OK", "CANCEL", "CONTINUE", "SKIP", "OR", "GO_BACK", "NICKNAME", "PHONE_NUMBER",
                           "EMAIL_ADDRESS", "SELECT_ALL", "UNSELECT_ALL", "SEARCH_HISTORY", "START_A_CONVERSATION",
                           "ONLINE", "OFFLINE", "PENDING", "ERROR", "WARNING", "SUCCESS", "Today", "Yesterday"};
    for (const char* word : words) EXPECT_TRUE(table->contains(word)) << word;
    for (const char* family : families) {
        // Each family must have at least one entry in the table.
        EXPECT_TRUE(std::any_of(table->keyBegin(), table->keyEnd(), [&](const QString& k) { return k.startsWith(family); }))
            << family;
    }
    for (auto it = table->cbegin(); it != table->cend(); ++it) {
        EXPECT_FALSE(it.value().trimmed().isEmpty()) << it.key().toStdString();
        // Alerts show "Title | Text": both parts there.
        if (it.key().startsWith("E_") || it.key().startsWith("SUCCESS_") || it.key().startsWith("WARNING_")) {
            // Splitting on " | " must give exactly two parts, so a title or text that itself
            // contains " | " fails.
            const QStringList parts = it.value().split(" | ");
            EXPECT_EQ(parts.size(), 2) << it.key().toStdString();
            for (const QString& part : parts) EXPECT_FALSE(part.trimmed().isEmpty()) << it.key().toStdString();
        }
    }
    // Texts filled in with one value carry its place.
    EXPECT_TRUE(table->value("CHAT_CALL_TIME").contains("%1"));
    EXPECT_TRUE(table->value("MERGE_CONTACTS_TEXT").contains("%1"));
    // The call screens and the bubble name the other party.
    for (const char* key : {"VOICE_SENDING_CALL", "VOICE_RECEIVING_CALL", "VOICE_ON_CALL"})
        EXPECT_TRUE(table->value(key).contains("%1")) << key;
}

}  // namespace
