// The user agent's inbound path: a datagram decoded by the SIP stack and handled as a
// request from the core (presence documents, messages with their headers and bodies, the
// SDP offer of an INVITE answered as a call would answer it), and the same bytes read as a
// presence document on their own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/agent/call_sdp.h"
#include "core/agent/client_notify.h"
#include "core/agent/inbound_requests.h"
#include "core/agent/libre_bridge.h"
#include "core/agent/presence_document.h"

#include "support/notify_without_calls.h"

namespace {

// Touches everything it is given, so that a bad length or a dangling text shows.
class touching_notify : public tavlo::test::notify_without_calls {
public:
    void OnPresenceNotify(const std::vector<std::pair<std::string, std::string>>& contacts) override
    {
        for (const auto& [contact, status] : contacts) sum += contact.size() + status.size();
    }
    void OnRegisterResponse(std::int64_t) override {}
    void OnOptionsResponse(std::int64_t) override {}
    void OnSubscribeResponse(const std::string& user, std::int64_t) override { sum += user.size(); }
    void OnMessageSendResult(std::uint64_t, std::int64_t) override {}
    void OnMessageReceived(const std::string& text, const std::string& receiver, const std::string& sender,
                           const std::vector<std::string>& ids, const std::vector<std::string>& keys,
                           const std::vector<std::uint32_t>& sizes, std::int64_t, std::uint16_t, std::uint64_t) override
    {
        for (const unsigned char c : text) sum += c;
        sum += receiver.size() + sender.size() + ids.size() + keys.size() + sizes.size();
    }

    std::size_t sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static touching_notify notify;
    static vmccore::CClientNotifyHandler presence(&notify);
    // Kept across inputs, as the agent keeps it across requests.
    static vmccore::recent_message_keys recent;

    vmccore::sip_request_view request;
    if (vmccore::decode_sip_request(data, size, request)) {
        vmccore::handle_inbound_request(request, &notify, presence, recent);
        if (request.method == "INVITE") {
            vmccore::call_sdp sdp;
            vmccore::negotiated_audio agreed;
            std::string answer;
            if (sdp.init(4002) == 0 && sdp.decode(request.body, true) == 0 && sdp.negotiated(agreed))
                notify.sum += agreed.codec.size() + agreed.fmtp.size() + agreed.remote_address.size() +
                              (sdp.encode(answer, false) == 0 ? answer.size() : 0);
        }
    }
    vmccore::ParsePresenceDocument(presence, reinterpret_cast<const char*>(data), size);
    return 0;
}
