#pragma once

#include <QLabel>
#include <QString>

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

// A one-line label for a name from outside: a name wider than the label (a contact known
// only by its key) ends in an ellipsis instead of being cut through a character. The text
// stays whole; only what is drawn is shortened, and the label may shrink below the name.
class ElidingLabel : public QLabel {
public:
    using QLabel::QLabel;
    // The text as drawn at the label's present width.
    virtual QString shownText() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A new plain-text eliding label with the given object name and text.
ElidingLabel* elidingPlainLabel(const QString& objectName, const QString& text = {}, QWidget* parent = nullptr);
