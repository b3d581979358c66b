#pragma once

// What a widget shows of another person's text, checked as a reader sees the line: every
// isolate the text opened is closed where it ends, and the words after it stay after it, in
// their order. Needs a QGuiApplication for the layout.

#include <QFont>
#include <QString>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tavlo::test {

struct HostilePeerText {
    const char* what;
    QString text;
};

// Texts whose direction marks or isolates would reach past a careless isolate.
inline std::vector<HostilePeerText> hostile_peer_texts()
{
    const QString hebrew = QString::fromUtf8("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D");
    return {
        {"right-to-left override", QChar(0x202e) + QStringLiteral("gnp.exe")},
        {"right-to-left isolate left open", QChar(0x2067) + QStringLiteral("abc")},
        {"right-to-left letters, then a left-to-right isolate left open", hebrew + QChar(0x2066) + QStringLiteral("abc")},
        {"two isolates left open", QChar(0x2068) + hebrew + QChar(0x2067) + QStringLiteral("x")},
        {"an override inside an isolate left open", QString(QChar(0x2066)) + QChar(0x202e) + QStringLiteral("abc")},
    };
}

// Isolates still open at the end of the text; a pop with none open closes nothing.
inline int open_isolates_at_end(const QString& text)
{
    int open = 0;
    for (QChar c : text) {
        if (c.unicode() >= 0x2066 && c.unicode() <= 0x2068)
            ++open;
        else if (c.unicode() == 0x2069 && open > 0)
            --open;
    }
    return open;
}

// The shown line keeps the characters from `from` on after everything before them and in
// their order. A line without text of its own after the peer's (from == size) is checked
// with " sent" after it, as the next words of a line would come.
inline ::testing::AssertionResult keeps_the_rest_of_the_line(const QString& shown, qsizetype from, const QFont& font)
{
    if (open_isolates_at_end(shown) != 0)
        return ::testing::AssertionFailure() << open_isolates_at_end(shown) << " isolate(s) left open in \""
                                             << shown.toStdString() << "\"";
    QString line = shown;
    if (from >= line.size()) {
        line += QStringLiteral(" sent");
        from = shown.size();
    }
    QTextLayout layout(line, font);
    layout.beginLayout();
    QTextLine textLine = layout.createLine();
    textLine.setLineWidth(100000);
    layout.endLayout();
    qreal before = -1;
    for (int i = 0; i < int(from); ++i) before = std::max(before, textLine.cursorToX(i));
    for (int i = int(from) + 1; i <= int(line.size()); ++i) {
        const qreal x = textLine.cursorToX(i);
        if (x <= before)
            return ::testing::AssertionFailure() << "character " << i << " of \"" << line.toStdString()
                                                 << "\" stands before the text ahead of it";
        before = x;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tavlo::test
