#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/agent/call_media.h"

struct mbuf;
struct sip;
struct sip_msg;
struct sipsess_sock;

class IClientNotify;

namespace vmccore {

// The agent's calls: INVITE sessions of the SIP stack with the core, at most four at a time,
// identified by their slot (0 to 3). Every event is reported once through IClientNotify:
// ringing as the INVITE leaves, started when the media is up, ended exactly once however the
// call ends, the local hang-up included (the stack reports nothing for that). Used on the SIP
// thread only.
class call_sessions {
public:
    static constexpr int max_calls = 4;

    call_sessions(sip* stack, IClientNotify* notify, std::shared_ptr<call_media> media,
                  std::uint16_t communicator_port);
    ~call_sessions();
    call_sessions(const call_sessions&) = delete;
    call_sessions& operator=(const call_sessions&) = delete;

    // Starts taking INVITEs; 0 on success.
    int listen();
    // The user calls the contact. On success call_id is the new call's id; otherwise it is -1.
    int make_call(const std::string& user, const std::string& contact, std::int32_t& call_id);
    // Answers a ringing incoming call with 200, or declines it with 603.
    int accept(std::int64_t call_id);
    int reject(std::int64_t call_id);
    // Ends the call as its state asks: CANCEL while our INVITE is unanswered, 603 while the
    // peer's rings here, BYE once answered.
    int hangup(std::int64_t call_id);
    // Ends every call, each reported.
    void hangup_all();
    // The remote user of the last call with that id.
    bool caller_for(std::int64_t call_id, std::string& user) const;
    // Calls in progress.
    int active_calls() const;

    struct call;

private:
    int free_slot() const;
    void on_incoming(const sip_msg& invite);
    void finish(call& c, bool send_end);

    static void connection_handler(const sip_msg* message, void* arg);
    static int offer_handler(::mbuf** description, const sip_msg* message, void* arg);
    static int answer_handler(const sip_msg* message, void* arg);
    static void progress_handler(const sip_msg* message, void* arg);
    static void established_handler(const sip_msg* message, void* arg);
    static void close_handler(int err, const sip_msg* message, void* arg);

    sip* const stack_;
    IClientNotify* const notify_;
    const std::shared_ptr<call_media> media_;
    const std::uint16_t communicator_port_;
    sipsess_sock* sock_ = nullptr;
    std::array<std::unique_ptr<call>, max_calls> calls_;
    std::map<std::int64_t, std::string> callers_;
};

}  // namespace vmccore
