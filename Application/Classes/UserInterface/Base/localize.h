#pragma once

#include <QString>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTextEdit;

// Puts looked-up texts (LanguageManager) into the widgets of a pane. Panes call these on
// their outlets when their view is built, with the keys of their texts. Labels are switched
// to plain text on the way.

// A label (a text field that cannot be edited): its text.
void localizeWithString(QLabel* label, const QString& key);
// A text field: the placeholder when it can be edited, the text when it is read-only.
void localizeWithString(QLineEdit* field, const QString& key);
// A text field: the text from the first key, the placeholder from the second.
void localizeWithString(QLineEdit* field, const QString& key, const QString& placeholderKey);
// A text view: its whole text, looked up with the key's line breaks removed.
void localizeWithString(QTextEdit* textView, const QString& key);
void localizeWithString(QPlainTextEdit* textView, const QString& key);
// A button: its title.
void localizeWithString(QAbstractButton* button, const QString& key);

// The same with the widget's current text (and a field's placeholder) as the key.
void localize(QLabel* label);
void localize(QLineEdit* field);
void localize(QTextEdit* textView);
void localize(QPlainTextEdit* textView);
void localize(QAbstractButton* button);
