/*
 * Switches a label to plain text and turns off selection and link interaction.
 */
#include "UserInterface/Controls/plain_text.h"

#include <QLabel>

namespace PlainText {

void makePlain(QLabel* label)
{
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
}

}  // namespace PlainText
