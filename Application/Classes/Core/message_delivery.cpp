/*
 * Passes one answer to the stored callback at most once. If no answer came before destruction, the
 * destructor answers false.
 */
#include "Core/message_delivery.h"

#include <utility>

MessageDelivery::MessageDelivery(std::function<void(bool kept)> answer) : answer_(std::move(answer)) {}

MessageDelivery::~MessageDelivery() { kept(false); }

void MessageDelivery::kept(bool kept)
{
    std::function<void(bool)> answer;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        answer.swap(answer_);
    }
    if (answer) answer(kept);
}
