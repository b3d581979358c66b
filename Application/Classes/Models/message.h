#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

class MessageModel;

// One row of the store's Message entity: the stored fields of a MessageModel as a plain
// value. Whispers are never stored, so their fields have no place here.
struct Message {
    QString id;
    std::optional<QString> data;
    std::optional<QString> imageSpec;
    double imageWidth = 0;
    double imageHeight = 0;
    std::optional<QString> toKey;
    std::optional<QString> fromKey;
    std::optional<QString> conversationKey;
    bool hasBeenRead = false;
    std::int64_t status = 0;
    std::int64_t type = 0;
    // Millisecond precision, as stored; a null date is no timestamp.
    QDateTime timestamp;

    // Sets every attribute from the model; a null model changes nothing.
    void fillWithModel(const MessageModel* model);

    bool operator==(const Message&) const = default;
};
