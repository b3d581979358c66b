#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The only ways the user agent reaches its host: events go out through IClientNotify, the
// time comes in through IClientUtil. Texts are UTF-8 byte strings.
class IClientNotify {
public:
    virtual void OnPresenceNotify(const std::vector<std::pair<std::string, std::string>>& contacts) = 0;
    virtual void OnRegisterResponse(std::int64_t code) = 0;
    virtual void OnOptionsResponse(std::int64_t code) = 0;
    virtual void OnSubscribeResponse(const std::string& user, std::int64_t code) = 0;
    virtual void OnMessageSendResult(std::uint64_t messageId, std::int64_t code) = 0;
    virtual void OnMessageReceived(const std::string& text, const std::string& receiver, const std::string& sender,
                                   const std::vector<std::string>& imageIds, const std::vector<std::string>& imageKeys,
                                   const std::vector<std::uint32_t>& imageSizes, std::int64_t timestamp,
                                   std::uint16_t whisperTimeout, std::uint64_t messageId) = 0;
    // Answers a received message once, from any thread: true when the host keeps it (stored,
    // or dropped by its own rules), false when it could not, so that the sender tries again.
    using MessageKept = std::function<void(bool kept)>;
    // A received message the agent answers only once kept was called. callId and messageId
    // together name it across repeats, restarts included. Hosts without a store of their own
    // keep it at once.
    virtual void OnMessageArrived(const std::string& text, const std::string& receiver, const std::string& sender,
                                  const std::vector<std::string>& imageIds, const std::vector<std::string>& imageKeys,
                                  const std::vector<std::uint32_t>& imageSizes, std::int64_t timestamp,
                                  std::uint16_t whisperTimeout, std::uint64_t messageId, const std::string& callId,
                                  MessageKept kept)
    {
        (void)callId;
        OnMessageReceived(text, receiver, sender, imageIds, imageKeys, imageSizes, timestamp, whisperTimeout,
                          messageId);
        if (kept) kept(true);
    }
    virtual void OnCallIncoming(std::int64_t callId, const std::string& caller) = 0;
    virtual void OnCallRejected(std::int64_t callId) = 0;
    virtual void OnCallAccepted(std::int64_t callId) = 0;
    virtual void OnCallFailed(std::int64_t callId) = 0;
    virtual void OnCallStarted(std::int64_t callId) = 0;
    virtual void OnCallEnded(std::int64_t callId) = 0;
    virtual void OnCallRinging(std::int64_t callId) = 0;
    // A started call whose sound device could not be opened: it goes on, and nothing is heard
    // or sent. From any thread.
    virtual void OnCallWithoutSoundDevice(std::int64_t callId) { (void)callId; }
    virtual ~IClientNotify() = default;
};

class IClientUtil {
public:
    // Milliseconds since 1970.
    virtual std::int64_t GetCurrentTimeMs() = 0;

protected:
    // Owners delete the concrete class.
    ~IClientUtil() = default;
};
