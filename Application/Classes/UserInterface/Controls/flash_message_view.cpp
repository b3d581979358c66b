/*
 * Builds the banner as a single label, passed through makePlainText, in a horizontal layout with
 * margins of 12 at the sides and 6 at top and bottom.
 */
#include "UserInterface/Controls/flash_message_view.h"

#include "UserInterface/Base/plain_text.h"

#include <QHBoxLayout>
#include <QLabel>

FlashMessageView::FlashMessageView(QWidget* parent) : View(parent), label_(new QLabel(this))
{
    label_->setObjectName(QStringLiteral("label"));
    makePlainText(label_);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->addWidget(label_);
}
