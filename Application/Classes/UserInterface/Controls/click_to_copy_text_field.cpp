#include "UserInterface/Controls/click_to_copy_text_field.h"

#include "UserInterface/Base/plain_text.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

ClickToCopyTextField::ClickToCopyTextField(QWidget* parent) : QLabel(parent)
{
    makePlainText(this);
    setCursor(Qt::PointingHandCursor);
}

void ClickToCopyTextField::mousePressEvent(QMouseEvent*)
{
    const QString copied = text();
    // Only the plain text, nothing else the clipboard held before.
    auto* data = new QMimeData;
    data->setText(copied);
    QGuiApplication::clipboard()->setMimeData(data);
    if (delegate_) delegate_->clickToCopyTextFieldDidCopyText(this, copied);
}
