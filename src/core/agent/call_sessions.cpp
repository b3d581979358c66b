/*
 * Runs up to max_calls SIP INVITE sessions through the stack's sipsess API. Each call sits in a
 * fixed slot whose index is its call id, its media key and the id reported to the host. Outgoing
 * calls start in make_call and incoming ones in on_incoming. Both open media for the slot, prepare
 * its call_sdp and give the stack static handlers whose argument is the call. The stack then
 * drives the SDP exchange through offer_handler and answer_handler, media start through
 * established_handler, and the peer's end through close_handler. Every ending goes through finish,
 * which frees the slot and reports OnCallEnded.
 */
#include "core/agent/call_sessions.h"

extern "C" {
#include <re.h>
}

#include <cerrno>
#include <utility>

#include "core/agent/call_sdp.h"
#include "core/agent/client_notify.h"
#include "core/agent/libre_bridge.h"
#include "core/agent/loopback_sip_texts.h"
#include "core/foundation/log.h"

namespace vmccore {

namespace {

// Passed with agent_allow as its argument, so every INVITE, provisional answer and 200 sent here
// carries the agent's Allow header.
const char* const allow_header_format = "Allow: %s\r\n";

// True only when the message has a buffer with unread bytes; an INVITE that fails this is treated
// as carrying no offer.
bool has_body(const sip_msg& message) { return message.mb && mbuf_get_left(message.mb) > 0; }

}  // namespace

// One per occupied slot, owned by calls_. Its address is the argument of every stack handler, so
// the slot must not be reset while its session can still call back; finish releases the session
// before resetting the slot.
struct call_sessions::call {
    enum class state {
        calling,      // our INVITE is out, no final answer yet
        ringing,      // the peer's INVITE was answered 180 here
        answered,     // we answered 200, the ACK has not come
        established,  // both sides agreed and the media runs
    };

    // Lets the static handlers, which only get the call, reach the sessions object.
    call_sessions* owner = nullptr;
    // Always equal to the slot index.
    int id = -1;
    state current = state::calling;
    // Null until sipsess_connect or sipsess_accept succeeds, and again once finish has released
    // it.
    sipsess* session = nullptr;
    call_sdp sdp;
    // The peer's INVITE carried no offer: ours goes in the 200 and the answer in the ACK.
    bool offer_in_answer = false;
    bool media_started = false;
};

call_sessions::call_sessions(sip* stack, IClientNotify* notify, std::shared_ptr<call_media> media,
                             std::uint16_t communicator_port)
    : stack_(stack), notify_(notify), media_(std::move(media)), communicator_port_(communicator_port)
{
    // The callback is installed only when both media and notify exist. It captures the notify
    // pointer, not this.
    if (media_ && notify_)
        media_->on_call_without_sound([notify](int call_id) { notify->OnCallWithoutSoundDevice(call_id); });
}

call_sessions::~call_sessions()
{
    // Cleared first because media_ is shared and may outlive this object; afterwards it can no
    // longer reach the notify interface through us.
    if (media_) media_->on_call_without_sound({});
    // Runs before the socket closes so that each remaining call ends through finish and is
    // reported once.
    hangup_all();
    if (sock_) sipsess_close_all(sock_);
    mem_deref(sock_);
}

// Registers connection_handler with this as its argument; 32 sizes the stack's session hash table.
int call_sessions::listen() { return sipsess_listen(&sock_, stack_, 32, connection_handler, this); }

// Lowest empty slot, or -1 when all are taken; with slots 0 and 2 in use it returns 1.
int call_sessions::free_slot() const
{
    for (int i = 0; i < max_calls; ++i)
        if (!calls_[static_cast<std::size_t>(i)]) return i;
    return -1;
}

int call_sessions::active_calls() const
{
    int n = 0;
    for (const auto& c : calls_) n += c != nullptr;
    return n;
}

// callers_ entries are overwritten when a slot is reused and never erased here, so this answers
// for the last call in that slot, even after it ended.
bool call_sessions::caller_for(std::int64_t call_id, std::string& user) const
{
    const auto it = callers_.find(call_id);
    if (it == callers_.end()) return false;
    user = it->second;
    return true;
}

int call_sessions::make_call(const std::string& user, const std::string& contact, std::int32_t& call_id)
{
    // Set first so that every failure return leaves -1.
    call_id = -1;
    // EINVAL until listen has created the socket.
    if (!sock_) return EINVAL;
    const int slot = free_slot();
    if (slot < 0) {
        log_info("sip agent: a call was refused: %d calls are in progress", max_calls);
        return EBUSY;
    }
    auto c = std::make_unique<call>();
    c->owner = this;
    c->id = slot;
    c->current = call::state::calling;
    // A port of 0 means the media layer could not open the call; a missing media_ is treated the
    // same way.
    const std::uint16_t port = media_ ? media_->open_call(slot) : 0;
    if (port == 0) {
        log_error("sip agent: no media ports for a new call");
        return EADDRINUSE;
    }
    int err = c->sdp.init(port);
    mbuf* offer = nullptr;
    // true encodes the description as an offer, which goes in our INVITE.
    if (err == 0) err = c->sdp.encode(&offer, true);
    const std::string to = MakeLoopbackSipUri(contact, communicator_port_, false);
    const std::string from = MakeLoopbackSipUri(user, 0, false);
    if (err == 0)
        err = sipsess_connect(&c->session, sock_, to.c_str(), nullptr, from.c_str(), user.c_str(), nullptr, 0,
                              "application/sdp", offer, nullptr, nullptr, false, offer_handler, answer_handler,
                              progress_handler, established_handler, nullptr, nullptr, close_handler, c.get(),
                              allow_header_format, std::string(agent_allow).c_str());
    // The local reference to the offer is dropped whether or not the connect succeeded.
    mem_deref(offer);
    if (err != 0) {
        log_error("sip agent: a call could not be placed (%d)", err);
        // mem_deref returns null, which clears the field. The call object is destroyed on return
        // because it never reached calls_. media_ is not null here, since a port was opened.
        c->session = static_cast<sipsess*>(mem_deref(c->session));
        media_->end_call(slot);
        return err;
    }
    callers_[slot] = contact;
    // The slot counts as taken only from here, after every step succeeded.
    calls_[static_cast<std::size_t>(slot)] = std::move(c);
    call_id = slot;
    log_info("sip agent: call %d state=CALLING", slot);
    // Ringing is reported as soon as the INVITE leaves, since progress_handler ignores the peer's
    // provisional answers.
    if (notify_) notify_->OnCallRinging(slot);
    return 0;
}

void call_sessions::connection_handler(const sip_msg* message, void* arg)
{
    static_cast<call_sessions*>(arg)->on_incoming(*message);
}

void call_sessions::on_incoming(const sip_msg& invite)
{
    const int slot = free_slot();
    if (slot < 0) {
        log_info("sip agent: an incoming call was refused: %d calls are in progress", max_calls);
        // All slots are taken; nothing was allocated yet, so only the reply goes out.
        sip_treply(nullptr, stack_, &invite, 486, "Busy Here");
        return;
    }
    auto c = std::make_unique<call>();
    c->owner = this;
    c->id = slot;
    c->current = call::state::ringing;
    const std::uint16_t port = media_ ? media_->open_call(slot) : 0;
    if (port == 0) {
        log_error("sip agent: no media ports for an incoming call");
        sip_treply(nullptr, stack_, &invite, 500, "Server Internal Error");
        return;
    }
    // If init fails, the else branch below also runs, but the nonzero err skips the accept and
    // leads to the 500 path.
    int err = c->sdp.init(port);
    if (err == 0 && has_body(invite)) {
        // The stack reads the body from the buffer's position on; the message stays as it was.
        const std::size_t at = invite.mb->pos;
        err = c->sdp.decode(invite.mb, true);
        invite.mb->pos = at;
        negotiated_audio agreed;
        // A decoded offer with no usable audio is refused with 488, the same as one that failed to
        // decode.
        if (err == 0 && !c->sdp.negotiated(agreed)) err = EPROTO;
        if (err != 0) {
            log_info("sip agent: an incoming call offers no audio we take (%d)", err);
            sip_treply(nullptr, stack_, &invite, 488, "Not Acceptable Here");
            media_->end_call(slot);
            return;
        }
    } else {
        c->offer_in_answer = true;
    }
    // Answers 180 at once and leaves the call ringing until accept or reject sends the final
    // answer.
    if (err == 0)
        err = sipsess_accept(&c->session, sock_, &invite, 180, "Ringing", "default_user", "application/sdp", nullptr,
                             nullptr, nullptr, false, offer_handler, answer_handler, established_handler, nullptr,
                             nullptr, close_handler, c.get(), allow_header_format, std::string(agent_allow).c_str());
    if (err != 0) {
        log_error("sip agent: an incoming call could not be taken (%d)", err);
        c->session = static_cast<sipsess*>(mem_deref(c->session));
        sip_treply(nullptr, stack_, &invite, 500, "Server Internal Error");
        media_->end_call(slot);
        return;
    }
    // Taken from From's user part, or its host part when the user part is empty.
    const std::string caller = GetFromUser(invite);
    callers_[slot] = caller;
    calls_[static_cast<std::size_t>(slot)] = std::move(c);
    log_info("sip agent: incoming call %d", slot);
    if (notify_) notify_->OnCallIncoming(slot, caller);
}

namespace {

// Null for an id outside 0 to max_calls-1 or for an empty slot; callers map both to ENOENT.
call_sessions::call* valid(std::array<std::unique_ptr<call_sessions::call>, call_sessions::max_calls>& calls,
                           std::int64_t id)
{
    if (id < 0 || id >= call_sessions::max_calls) return nullptr;
    return calls[static_cast<std::size_t>(id)].get();
}

}  // namespace

int call_sessions::accept(std::int64_t call_id)
{
    call* c = valid(calls_, call_id);
    if (!c) return ENOENT;
    if (c->current != call::state::ringing) return EINVAL;
    mbuf* description = nullptr;
    // Sends our offer in the 200 when the peer's INVITE had none; otherwise it sends the answer to
    // the peer's offer.
    int err = c->sdp.encode(&description, c->offer_in_answer);
    if (err == 0)
        err = sipsess_answer(c->session, 200, "OK", description, allow_header_format, std::string(agent_allow).c_str());
    mem_deref(description);
    // On failure the call stays ringing, so accept can be retried, or the call can be rejected.
    if (err != 0) {
        log_error("sip agent: call %d could not be answered (%d)", c->id, err);
        return err;
    }
    // established_handler moves the call on once the ACK arrives.
    c->current = call::state::answered;
    return 0;
}

int call_sessions::reject(std::int64_t call_id)
{
    call* c = valid(calls_, call_id);
    if (!c) return ENOENT;
    if (c->current != call::state::ringing) return EINVAL;
    // The call is still ringing, so finish declines it with 603 before releasing it.
    return hangup(call_id);
}

int call_sessions::hangup(std::int64_t call_id)
{
    call* c = valid(calls_, call_id);
    if (!c) return ENOENT;
    finish(*c, true);
    return 0;
}

void call_sessions::hangup_all()
{
    for (auto& c : calls_)
        if (c) finish(*c, true);
}

void call_sessions::finish(call& c, bool send_end)
{
    // Copied because resetting the slot below destroys c; nothing may touch c after that.
    const int id = c.id;
    if (send_end && c.session) {
        // Releasing the session makes the stack send CANCEL for our unanswered INVITE and BYE
        // for an answered call; a call still ringing here is declined first.
        if (c.current == call::state::ringing) sipsess_reject(c.session, 603, "Decline", nullptr);
    }
    c.session = static_cast<sipsess*>(mem_deref(c.session));
    if (media_) media_->end_call(id);
    log_info("sip agent: call %d state=DISCONNECTED", id);
    // Frees the slot before the host hears of the end, so a call placed from within OnCallEnded
    // can reuse it.
    calls_[static_cast<std::size_t>(id)].reset();
    if (notify_) notify_->OnCallEnded(id);
}

// The peer sent an offer: it is decoded as an offer, and our answer is encoded into description
// for the stack to send.
int call_sessions::offer_handler(::mbuf** description, const sip_msg* message, void* arg)
{
    auto* c = static_cast<call*>(arg);
    int err = c->sdp.decode(message->mb, true);
    if (err == 0) err = c->sdp.encode(description, false);
    return err;
}

// Decodes the peer's answer to our offer: the 200 for make_call, or the ACK when the offer went in
// our 200.
int call_sessions::answer_handler(const sip_msg* message, void* arg)
{
    auto* c = static_cast<call*>(arg);
    return c->sdp.decode(message->mb, false);
}

void call_sessions::progress_handler(const sip_msg*, void*) {}

// Media starts only if the exchanged descriptions agree on audio. On failure the call is hung up
// with send_end, and because it is no longer ringing no 603 goes out.
void call_sessions::established_handler(const sip_msg*, void* arg)
{
    auto* c = static_cast<call*>(arg);
    call_sessions& self = *c->owner;
    negotiated_audio agreed;
    int err = c->sdp.negotiated(agreed) ? 0 : EPROTO;
    if (err == 0 && self.media_) err = self.media_->start_call(c->id, agreed);
    if (err != 0) {
        log_error("sip agent: call %d has no media (%d); hanging up", c->id, err);
        self.finish(*c, true);
        return;
    }
    c->current = call::state::established;
    c->media_started = true;
    log_info("sip agent: call %d state=CONFIRMED, %s/%u", c->id, agreed.codec.c_str(), agreed.clock_rate);
    if (self.notify_) self.notify_->OnCallStarted(c->id);
}

void call_sessions::close_handler(int err, const sip_msg* message, void* arg)
{
    auto* c = static_cast<call*>(arg);
    // A response reports its status code; a request such as BYE, or no message at all, reports the
    // stack's error code.
    if (message && !message->req)
        log_info("sip agent: call %d ended by the peer (%u)", c->id, message->scode);
    else
        log_info("sip agent: call %d ended by the peer (%d)", c->id, err);
    // The stack has ended the session itself: nothing more goes out for it.
    c->owner->finish(*c, false);
}

}  // namespace vmccore
