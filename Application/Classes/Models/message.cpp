/*
 * Copies a message model's stored fields into a plain store row.
 */
#include "Models/message.h"

#include "Models/message_model.h"

void Message::fillWithModel(const MessageModel* model)
{
    if (!model) return;
    id = model->id();
    data = model->stringValue();
    imageSpec = model->imageSpec();
    // The image size is split into separate height and width numbers.
    const QSizeF size = model->imageSize();
    imageHeight = size.height();
    imageWidth = size.width();
    toKey = model->toKey();
    fromKey = model->fromKey();
    conversationKey = model->conversationKey();
    hasBeenRead = model->hasBeenRead();
    status = model->status();
    type = model->type();
    timestamp = model->timestamp();
}
