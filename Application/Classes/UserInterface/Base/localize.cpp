/*
 * Puts texts looked up through LanguageManager into labels, text fields, text views and buttons.
 * The localize variants read the widget's current text, and a field's placeholder, as the key and
 * pass it to the matching localizeWithString. A null widget is ignored by every function.
 */
#include "UserInterface/Base/localize.h"

#include "Foundation/language_manager.h"
#include "UserInterface/Base/plain_text.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace {

// Removes carriage returns, line feeds and the Unicode line and paragraph separators, so
// "Hello\nWorld" becomes the key "HelloWorld".
QString withoutLineBreaks(QString key)
{
    key.remove(QLatin1Char('\r'));
    key.remove(QLatin1Char('\n'));
    key.remove(QChar(0x2028));
    key.remove(QChar(0x2029));
    return key;
}

}  // namespace

void localizeWithString(QLabel* label, const QString& key)
{
    if (!label) return;
    makePlainText(label)->setText(LanguageManager::stringForString(key));
}

void localizeWithString(QLineEdit* field, const QString& key)
{
    if (!field) return;
    // A read-only field shows the looked-up text; an editable field gets it only as its
    // placeholder.
    if (field->isReadOnly()) field->setText(LanguageManager::stringForString(key));
    else field->setPlaceholderText(LanguageManager::stringForString(key));
}

void localizeWithString(QLineEdit* field, const QString& key, const QString& placeholderKey)
{
    if (!field) return;
    field->setText(LanguageManager::stringForString(key));
    field->setPlaceholderText(LanguageManager::stringForString(placeholderKey));
}

void localizeWithString(QTextEdit* textView, const QString& key)
{
    if (!textView) return;
    // The key's line breaks are removed before the lookup, not the looked-up text's.
    makePlainText(textView)->setPlainText(LanguageManager::stringForString(withoutLineBreaks(key)));
}

void localizeWithString(QPlainTextEdit* textView, const QString& key)
{
    if (!textView) return;
    textView->setPlainText(LanguageManager::stringForString(withoutLineBreaks(key)));
}

void localizeWithString(QAbstractButton* button, const QString& key)
{
    if (!button) return;
    button->setText(LanguageManager::stringForString(key));
}

void localize(QLabel* label)
{
    if (label) localizeWithString(label, label->text());
}

void localize(QLineEdit* field)
{
    // Both the text and the placeholder are looked up, each with its own current value as the key.
    if (field) localizeWithString(field, field->text(), field->placeholderText());
}

void localize(QTextEdit* textView)
{
    // The current plain text is the key, so any line breaks in it are dropped by
    // localizeWithString before the lookup.
    if (textView) localizeWithString(textView, textView->toPlainText());
}

void localize(QPlainTextEdit* textView)
{
    if (textView) localizeWithString(textView, textView->toPlainText());
}

void localize(QAbstractButton* button)
{
    if (button) localizeWithString(button, button->text());
}
