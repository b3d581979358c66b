#include "UserInterface/Base/plain_text.h"

#include <QLabel>
#include <QTextEdit>

QLabel* makePlainText(QLabel* label)
{
    if (!label) return label;
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(label->textInteractionFlags() & ~Qt::LinksAccessibleByMouse &
                                   ~Qt::LinksAccessibleByKeyboard);
    return label;
}

QTextEdit* makePlainText(QTextEdit* textView)
{
    if (!textView) return textView;
    textView->setAcceptRichText(false);
    return textView;
}

QLabel* plainLabel(const QString& objectName, const QString& text, QWidget* parent)
{
    auto* label = makePlainText(new QLabel(parent));
    label->setObjectName(objectName);
    label->setText(text);
    return label;
}
