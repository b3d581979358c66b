#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "Foundation/error.h"

// Completion handlers of the services, by the names their callers know them by. Services
// call them on the main queue.
using SIPClientServiceHandler = std::function<void()>;
using SIPClientServiceHandlerWithError = std::function<void(const OptionalError& error)>;
using SIPClientServiceHandlerWithCallIDAndError = std::function<void(std::int64_t callID, const OptionalError& error)>;
using SIPClientServiceHandlerWithVolumeAndError = std::function<void(std::int64_t volume, const OptionalError& error)>;

using CommunicatorServiceHandlerWithError = std::function<void(const OptionalError& error)>;
using CommunicatorServiceHandlerWithUsers = std::function<void(const QStringList& users)>;
using CommunicatorServiceHandlerWithPublicKey = std::function<void(const QString& publicKey)>;
using CommunicatorServiceHandlerWithPublicKeys = std::function<void(const QStringList& publicKeys)>;
using CommunicatorServiceHandlerWithEncodedRepresentation = std::function<void(const QByteArray& encodedUser)>;

// The text of the exception for a missing handler, followed directly by the type's name.
inline constexpr const char kMissingCompletionHandlerReason[] = "Must pass in a completion handler of type: ";

// Throws std::invalid_argument naming the handler type when the handler is empty. Callers
// check before queueing anything, so a refused call has done nothing.
template <typename Handler>
void requireCompletionHandler(const Handler& handler, const char* typeName)
{
    if (!handler) throw std::invalid_argument(std::string(kMissingCompletionHandlerReason) + typeName);
}

// Names the type once: the handler must be of that type and the text carries its name.
#define TAVLO_REQUIRE_COMPLETION_HANDLER(Type, handler) requireCompletionHandler<Type>((handler), #Type)
