#pragma once

#include <QString>

class QLabel;
class QTextEdit;
class QWidget;

// Text from outside (nicknames, messages, identities, invitations) must never be taken for
// markup: Qt guesses rich text from a leading tag unless told otherwise, so every label of
// the interface is made or switched through these.

// Switches the label to plain text (no rich-text guessing, no link opening) and returns it.
QLabel* makePlainText(QLabel* label);
// Switches a text view to plain text: pasted or set markup is kept as characters.
QTextEdit* makePlainText(QTextEdit* textView);
// A new plain-text label with the given object name and text.
QLabel* plainLabel(const QString& objectName, const QString& text = {}, QWidget* parent = nullptr);
