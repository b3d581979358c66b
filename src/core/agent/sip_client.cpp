#include "core/agent/sip_client.h"

extern "C" {
#include <re.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/agent/call_sessions.h"
#include "core/agent/client_notify.h"
#include "core/agent/inbound_requests.h"
#include "core/agent/libre_bridge.h"
#include "core/agent/loopback_sip_texts.h"
#include "core/agent/presence_document.h"
#include "core/agent/timer_queue.h"
#include "core/foundation/log.h"
#include "core/platform/loopback_port_guard.h"
#include "core/transport/random_source.h"

namespace vmccore {

namespace {

std::once_flag libre_once;
int libre_status = 0;

// How many SIP ports are drawn from the unprivileged range, then how many of the system's
// choice are tried, before giving up when each is held on another address by someone else.
// Another user may hold the system's whole range (44 % of the drawn one): all 16 draws then
// land in it once in half a million starts.
constexpr int sip_port_draws = 16;
constexpr int sip_port_tries = 8;

// Connects the SIP socket to the core, so that the kernel refuses whatever comes from any
// other port before it is read, and drops unread what came before; 0 or an errno value.
int take_only_from_core(int fd, std::uint16_t core_port)
{
    sockaddr_in core{};
    core.sin_family = AF_INET;
    core.sin_port = htons(core_port);
    core.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&core), sizeof core) != 0) return errno;
    char byte = 0;
    for (int errors = 0; errors < 4;) {
        if (::recv(fd, &byte, sizeof byte, MSG_DONTWAIT) >= 0) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        ++errors;  // a refusal reported for an earlier send, say
    }
    return 0;
}

// A UDP socket held on 127.0.0.1, and guarded, so that the port stays ours; -1 when it cannot
// be bound or guarded, with `held_elsewhere` set when someone holds it on another address.
int reserve_udp_port(std::uint16_t port, loopback_port_guard& guard, bool& held_elsewhere)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    guard = loopback_port_guard(fd);
    if (!guard.held()) {
        held_elsewhere = true;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Start line and headers only: bodies never reach the log.
std::string without_body(const std::string& datagram)
{
    const auto end = datagram.find("\r\n\r\n");
    return end == std::string::npos ? datagram : datagram.substr(0, end);
}

}  // namespace

// One MESSAGE or WHISPER whose final response has not come: its bytes go out again on the
// retransmission schedule, counted from its first sending, until the answer comes or the
// schedule ends.
struct retransmission {
    std::string datagram;
    std::int64_t first_sent_ms = 0;
    std::size_t step = 0;
    timer_queue::id timer = 0;
};

// A MESSAGE or WHISPER built and waiting for a place among the messages in flight.
struct waiting_message {
    std::string call_id;
    std::string datagram;
    std::uint64_t message_id = 0;
};

struct CPJSipClient::impl {
    impl(std::uint16_t local, std::uint16_t communicator, std::uint16_t rtp, IClientNotify* n, IClientUtil* u,
         agent_options o)
        : local_sip_port(local),
          communicator_port(communicator),
          rtp_port(rtp),
          notify(n),
          util(u),
          options(std::move(o)),
          clock(options.clock ? options.clock : steady_agent_clock()),
          media(options.media ? options.media : make_media_endpoint_calls(rtp, options.sound_device)),
          presence(n),
          pending(n, u, options.timeouts)
    {
        gate->owner = this;
    }

    const std::uint16_t local_sip_port;
    const std::uint16_t communicator_port;
    const std::uint16_t rtp_port;
    IClientNotify* const notify;
    IClientUtil* const util;
    const agent_options options;
    const std::shared_ptr<agent_clock> clock;
    const std::shared_ptr<call_media> media;
    CClientNotifyHandler presence;
    pending_messages pending;

    int rtp_fds[2] = {-1, -1};
    loopback_port_guard rtp_guards[2];
    std::thread sip_thread;
    std::thread::id sip_thread_id;
    // Work handed to the SIP thread. The queue itself is ours, so that what is still
    // waiting when the thread ends is answered instead of lost with libre's queue.
    struct posted_work {
        std::function<int()> work;
        std::promise<int> result;
    };
    std::mutex post_mutex;
    bool sip_running = false;  // set before the thread is announced, cleared on its way out
    std::deque<std::shared_ptr<posted_work>> posted;

    // Owned by the SIP thread.
    mqueue* mq = nullptr;
    sip* stack = nullptr;
    sip_lsnr* request_listener = nullptr;
    sip_lsnr* response_listener = nullptr;
    sa core_address{};
    std::uint16_t bound_port = 0;
    loopback_port_guard sip_guard;
    // Set when the RTP pair or every SIP port tried is held by others; read after the start.
    bool ports_held = false;
    // Datagrams read from anywhere but the core's port (none once the socket is connected):
    // counted, and their total logged at most once a second, so that a flood writes no log.
    std::uint64_t refused = 0;
    std::chrono::steady_clock::time_point refusal_logged{};
    // Cleared once the core begins to stop (any thread); the requests refused since (SIP thread).
    std::atomic<bool> taking_requests{true};
    std::uint64_t refused_while_stopping = 0;
    std::int32_t cseq = 1;
    std::mt19937_64 random{std::random_device{}()};
    recent_message_keys recent;
    std::map<std::string, retransmission> retransmissions;
    // The REGISTER still without an answer: sent again on the messages' schedule, and told
    // to the application as 408 when that ends, so that a REGISTER the core never answers
    // (it refused the sender) does not leave the user offline with no word.
    struct register_wait {
        std::string call_id;
        std::string datagram;
        std::int64_t first_sent_ms = 0;
        std::size_t step = 0;
        timer_queue::id timer = 0;
    };
    std::optional<register_wait> unanswered_register;
    // The last REGISTERs whose final answer was told: a core slower than the first resend
    // answers each copy, and the user, registered once, is told once.
    std::deque<std::string> registers_told;
    std::deque<waiting_message> waiting_turn;
    // How many messages still wait for an answer or their turn, for a stop to wait on.
    std::mutex outstanding_mutex;
    std::condition_variable outstanding_changed;
    std::size_t outstanding = 0;
    // The agent's own timers, and the stack's one timer that wakes the thread for the
    // earliest of them; disarmed while none is scheduled.
    timer_queue timers;
    tmr wake{};
    // Received messages the host is still keeping, by key: each is answered when its
    // completion comes back, and not before.
    struct held_message {
        std::vector<sip_msg*> copies;  // the first and its repeats, each answered
        std::uint64_t id = 0;
    };
    std::map<std::string, held_message> held;
    std::string account;

    // What a message's completion reaches the agent through, from the host's own thread:
    // emptied when the agent stops, so that a late answer finds nothing to post to.
    struct completion_gate {
        std::mutex mutex;
        impl* owner = nullptr;
    };
    const std::shared_ptr<completion_gate> gate = std::make_shared<completion_gate>();
    std::unique_ptr<call_sessions> calls;

    bool start();
    void stop();
    void thread_main(std::promise<int>& started);
    int add_transport();
    int run(const std::function<int()>& work);

    std::string token(std::size_t n);
    request_ids new_ids();
    int send(const std::string& datagram);
    bool from_core(const sip_msg& message) const;
    void refuse(const sip_msg& message);
    void refuse_while_stopping(const sip_msg& message);
    void trace(const char* direction, const std::string& datagram) const;

    bool on_request(const sip_msg& message);
    bool on_response(const sip_msg& message);
    void track(const std::string& call_id, const std::string& datagram);
    int send_message(const std::string& call_id, const std::string& datagram);
    bool has_room_in_flight() const
    {
        return retransmissions.size() < std::max<std::size_t>(options.messages_in_flight, 1);
    }
    void send_waiting();
    void count_outstanding();
    void wait_for_answers();
    void end_retransmission(const std::string& call_id);
    void retransmit(const std::string& call_id);
    void schedule_retransmission(const std::string& call_id, retransmission& entry);
    void await_register_answer(const std::string& call_id, const std::string& datagram);
    void register_step();
    void end_register_wait();
    void run_timers();
    void arm_wake();
    static void wake_handler(void* arg) { static_cast<impl*>(arg)->run_timers(); }

    static bool request_handler(const sip_msg* message, void* arg)
    {
        return static_cast<impl*>(arg)->on_request(*message);
    }
    static bool response_handler(const sip_msg* message, void* arg)
    {
        return static_cast<impl*>(arg)->on_response(*message);
    }
    static void queue_handler(int, void*, void* arg) { static_cast<impl*>(arg)->run_posted(); }
    void run_posted();
    void answer_leftovers();
    // Hands work to the SIP thread without waiting for it; dropped once the thread ends.
    void post(std::function<void()> work);
    IClientNotify::MessageKept completion_for(const sip_msg& message, const std::string& key, std::uint64_t id);
    void hold(const sip_msg& message, const std::string& key, std::uint64_t id);
    void release(const std::string& key);
    void answer_kept(const std::string& key, bool kept);
};

bool CPJSipClient::impl::start()
{
    std::call_once(libre_once, [] { libre_status = libre_init(); });
    if (libre_status != 0) return false;
    rtp_fds[0] = reserve_udp_port(rtp_port, rtp_guards[0], ports_held);
    rtp_fds[1] =
        rtp_fds[0] >= 0 ? reserve_udp_port(static_cast<std::uint16_t>(rtp_port + 1), rtp_guards[1], ports_held) : -1;
    if (rtp_fds[1] < 0) {
        log_error("sip agent: RTP ports %u and %u cannot be bound", rtp_port, rtp_port + 1u);
        return false;
    }
    std::promise<int> started;
    auto result = started.get_future();
    sip_thread = std::thread([this, &started] { thread_main(started); });
    if (result.get() != 0) {
        sip_thread.join();
        return false;
    }
    pending.start();
    // A clock that jumps (a test's) has the timers that fell due run at once.
    clock->on_jump([this] {
        run([this] {
            run_timers();
            return 0;
        });
    });
    return true;
}

void CPJSipClient::impl::thread_main(std::promise<int>& started)
{
    pthread_setname_np(pthread_self(), "sip");
    int err = re_thread_init();
    tmr_init(&wake);
    if (err == 0) err = mqueue_alloc(&mq, queue_handler, this);
    if (err == 0) err = sip_alloc(&stack, nullptr, 32, 32, 32, "Tavlo", nullptr, nullptr);
    // Our listeners come first, so every request and every answer to our own stateless
    // requests reaches the agent before anything else of the stack.
    if (err == 0) err = sip_listen(&request_listener, stack, true, request_handler, this);
    if (err == 0) err = sip_listen(&response_listener, stack, false, response_handler, this);
    if (err == 0) {
        calls = std::make_unique<call_sessions>(stack, notify, media, communicator_port);
        err = calls->listen();
    }
    if (err == 0) err = sa_set_str(&core_address, "127.0.0.1", communicator_port);
    if (err == 0) err = add_transport();
    if (err == 0) {
        sip_thread_id = std::this_thread::get_id();
        {
            std::lock_guard lock(post_mutex);
            sip_running = true;
        }
        started.set_value(0);
        re_main(nullptr);
    } else {
        log_error("sip agent: the SIP stack cannot start (%d)", err);
        started.set_value(err);
    }
    answer_leftovers();
    if (refused_while_stopping > 0)
        log_info("sip agent: %llu requests from the core refused while it stopped",
                 static_cast<unsigned long long>(refused_while_stopping));
    // Messages still being kept go unanswered: the sender's side sends them again.
    for (auto& [key, entry] : held)
        for (sip_msg* copy : entry.copies) mem_deref(copy);
    held.clear();
    // Every call is ended (and reported) while the stack can still send its BYE or CANCEL.
    calls.reset();
    tmr_cancel(&wake);
    timers.clear();
    retransmissions.clear();
    // What still waits its turn is never sent: the application finds it unanswered.
    waiting_turn.clear();
    count_outstanding();
    mem_deref(request_listener);
    mem_deref(response_listener);
    if (stack) sip_close(stack, true);
    mem_deref(stack);
    sip_guard.release();
    mem_deref(mq);
    request_listener = response_listener = nullptr;
    stack = nullptr;
    mq = nullptr;
    re_thread_close();
}

// Binds the SIP socket on 127.0.0.1, guards its port, so that no other user can send as the
// agent, and connects it to the core. A port of the system's choice alone could be held by
// another user, who can hold the whole of that small range: drawn ports come first, and a
// port someone holds, here or on another address, is left for another one.
int CPJSipClient::impl::add_transport()
{
    random_source& random = options.port_random ? *options.port_random : default_random_source();
    const int attempts = local_sip_port != 0 ? 1 : sip_port_draws + sip_port_tries;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const std::uint16_t wanted =
            local_sip_port != 0 ? local_sip_port : attempt <= sip_port_draws ? draw_unprivileged_port(random) : 0;
        sa local{};
        int err = sa_set_str(&local, "127.0.0.1", wanted);
        if (err == 0) err = sip_transp_add(stack, SIP_TRANSP_UDP, &local);
        if (err == EADDRINUSE && local_sip_port == 0) continue;
        sa bound{};
        if (err == 0) err = sip_transp_laddr(stack, &bound, SIP_TRANSP_UDP, &core_address);
        const std::uint16_t port = err == 0 ? sa_port(&bound) : 0;
        if (err == 0 && port == 0) err = EADDRNOTAVAIL;
        if (err != 0) return err;
        const int fd = find_loopback_udp_socket(port);
        sip_guard = loopback_port_guard(fd);
        if (sip_guard.held()) {
            err = take_only_from_core(fd, communicator_port);
            if (err != 0) {
                log_error("sip agent: the SIP socket cannot be connected to the core's port %u (%d)",
                          communicator_port, err);
                return err;
            }
            bound_port = port;
            return 0;
        }
        sip_transp_flush(stack);
    }
    ports_held = true;
    if (local_sip_port != 0)
        log_error("sip agent: SIP port %u cannot be guarded: someone holds it on another address", local_sip_port);
    else
        log_error("sip agent: none of %d SIP ports could be guarded: others hold them", attempts);
    return EADDRINUSE;
}

void CPJSipClient::impl::stop()
{
    taking_requests = false;
    wait_for_answers();
    {
        std::lock_guard lock(gate->mutex);
        gate->owner = nullptr;
    }
    clock->on_jump({});
    pending.stop();
    if (sip_thread.joinable()) {
        run([] {
            re_cancel();
            return 0;
        });
        sip_thread.join();
    }
    for (int i = 0; i < 2; ++i) {
        if (rtp_fds[i] >= 0) ::close(rtp_fds[i]);
        rtp_fds[i] = -1;
        rtp_guards[i].release();
    }
}

int CPJSipClient::impl::run(const std::function<int()>& work)
{
    if (std::this_thread::get_id() == sip_thread_id) return work();
    auto item = std::make_shared<posted_work>();
    item->work = work;
    auto result = item->result.get_future();
    {
        std::lock_guard lock(post_mutex);
        if (!sip_running || !mq) return agent_not_running;
        posted.push_back(item);
        // Only a wake-up: the work itself waits in our own queue.
        if (mqueue_push(mq, 0, nullptr) != 0) {
            posted.pop_back();
            return agent_not_running;
        }
    }
    return result.get();
}

void CPJSipClient::impl::run_posted()
{
    for (;;) {
        std::shared_ptr<posted_work> item;
        {
            std::lock_guard lock(post_mutex);
            if (posted.empty()) return;
            item = std::move(posted.front());
            posted.pop_front();
        }
        int status = 0;
        try {
            status = item->work();
        } catch (const std::exception& e) {
            log_error("sip agent: %s", e.what());
            status = EIO;
        }
        item->result.set_value(status);
    }
}

void CPJSipClient::impl::post(std::function<void()> work)
{
    auto item = std::make_shared<posted_work>();
    item->work = [work = std::move(work)] {
        work();
        return 0;
    };
    std::lock_guard lock(post_mutex);
    if (!sip_running || !mq) return;
    posted.push_back(item);
    if (mqueue_push(mq, 0, nullptr) != 0) posted.pop_back();
}

IClientNotify::MessageKept CPJSipClient::impl::completion_for(const sip_msg& message, const std::string& key,
                                                              std::uint64_t id)
{
    hold(message, key, id);
    return [gate = gate, key](bool kept) {
        std::lock_guard lock(gate->mutex);
        if (impl* owner = gate->owner) owner->post([owner, key, kept] { owner->answer_kept(key, kept); });
    };
}

void CPJSipClient::impl::hold(const sip_msg& message, const std::string& key, std::uint64_t id)
{
    // libre's messages are reference counted: this one, with the socket and addresses the
    // answer needs, stays until it is answered.
    auto& entry = held[key];
    entry.id = id;
    entry.copies.push_back(static_cast<sip_msg*>(mem_ref(const_cast<sip_msg*>(&message))));
}

void CPJSipClient::impl::release(const std::string& key)
{
    const auto it = held.find(key);
    if (it == held.end()) return;
    for (sip_msg* copy : it->second.copies) mem_deref(copy);
    held.erase(it);
}

void CPJSipClient::impl::answer_kept(const std::string& key, bool kept)
{
    recent.settle(key, kept);
    const auto it = held.find(key);
    if (it == held.end()) return;
    // 503 is what the sender's core keeps the message for and sends again.
    const auto status = static_cast<std::uint16_t>(kept ? 200 : 503);
    for (sip_msg* copy : it->second.copies)
        sip_replyf(stack, copy, status, kept ? "OK" : "Service Unavailable",
                   "messageid: %llu\r\nContent-Length: 0\r\n\r\n", static_cast<unsigned long long>(it->second.id));
    release(key);
}

void CPJSipClient::impl::answer_leftovers()
{
    std::deque<std::shared_ptr<posted_work>> left;
    {
        std::lock_guard lock(post_mutex);
        sip_running = false;
        left.swap(posted);
    }
    for (auto& item : left) item->result.set_value(agent_not_running);
}

std::string CPJSipClient::impl::token(std::size_t n)
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string t(n, ' ');
    for (auto& c : t) c = alphabet[pick(random)];
    return t;
}

request_ids CPJSipClient::impl::new_ids() { return {"z9hG4bK" + token(16), token(10), token(24)}; }

int CPJSipClient::impl::send(const std::string& datagram)
{
    mbuf* buffer = mbuf_alloc(datagram.size());
    if (!buffer) return ENOMEM;
    int err = mbuf_write_mem(buffer, reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size());
    buffer->pos = 0;
    if (err == 0) err = sip_send(stack, nullptr, SIP_TRANSP_UDP, &core_address, buffer);
    mem_deref(buffer);
    if (err == 0) trace(">>>", datagram);
    return err;
}

bool CPJSipClient::impl::from_core(const sip_msg& message) const
{
    return sa_af(&message.src) == AF_INET && sa_in(&message.src) == INADDR_LOOPBACK &&
           sa_port(&message.src) == communicator_port;
}

void CPJSipClient::impl::trace(const char* direction, const std::string& datagram) const
{
    if (options.trace) log_info("sip agent %s\n%s", direction, without_body(datagram).c_str());
}

void CPJSipClient::impl::refuse(const sip_msg& message)
{
    ++refused;
    const auto now = std::chrono::steady_clock::now();
    if (refused > 1 && now - refusal_logged < std::chrono::seconds(1)) return;
    refusal_logged = now;
    log_info("sip agent: %llu datagrams from ports other than the core's refused in all, the last from %u",
             static_cast<unsigned long long>(refused), sa_port(&message.src));
}

void CPJSipClient::impl::refuse_while_stopping(const sip_msg& message)
{
    if (refused_while_stopping++ == 0) log_info("sip agent: the core is stopping; its requests are refused from now on");
    const std::string method = text_of(message.met);
    if (method == "ACK") return;
    // 503 is what a peer's core keeps a message for and sends again, after our next start.
    if (method == "MESSAGE" || method == "WHISPER")
        sip_replyf(stack, &message, 503, "Service Unavailable", "messageid: %llu\r\nContent-Length: 0\r\n\r\n",
                   static_cast<unsigned long long>(GetMessageIdHeader(view_of(message))));
    else
        sip_reply(stack, &message, 503, "Service Unavailable");
}

bool CPJSipClient::impl::on_request(const sip_msg& message)
{
    if (!from_core(message)) {
        refuse(message);
        return true;
    }
    if (!taking_requests) {
        refuse_while_stopping(message);
        return true;
    }
    const sip_request_view view = view_of(message);
    if (options.trace && message.mb) trace("<<<", std::string(reinterpret_cast<const char*>(message.mb->buf), message.mb->end));
    if (view.method == "OPTIONS") {
        sip_replyf(stack, &message, 200, "OK", "Allow: %s\r\nAccept: application/sdp\r\nContent-Length: 0\r\n\r\n",
                   std::string(agent_allow).c_str());
        return true;
    }
    inbound_answer answer;
    std::string held_key;
    const keep_completion_factory completions = [&](const std::string& key, std::uint64_t id) {
        held_key = key;
        return completion_for(message, key, id);
    };
    try {
        answer = handle_inbound_request(view, notify, presence, recent, completions);
    } catch (const std::exception& e) {
        log_error("sip agent: a request could not be handled: %s", e.what());
        // A message that was not handed on is not kept: never told delivered.
        if (!held_key.empty()) release(held_key);
        const bool is_message = view.method == "MESSAGE" || view.method == "WHISPER";
        answer = {};
        answer.status = view.method == "NOTIFY" ? 200 : is_message ? 500 : 0;
        if (is_message) answer.message_id = GetMessageIdHeader(view);
    }
    if (answer.later) {
        // A repeat of a message still being kept gets the first one's answer.
        if (held_key.empty() && held.count(answer.key) != 0) hold(message, answer.key, answer.message_id.value_or(0));
        return true;
    }
    if (answer.status == 0) return false;
    if (answer.message_id)
        sip_replyf(stack, &message, static_cast<std::uint16_t>(answer.status),
                   answer.status == 200 ? "OK" : "Server Internal Error", "messageid: %llu\r\nContent-Length: 0\r\n\r\n",
                   static_cast<unsigned long long>(*answer.message_id));
    else
        sip_reply(stack, &message, static_cast<std::uint16_t>(answer.status), "OK");
    return true;
}

bool CPJSipClient::impl::on_response(const sip_msg& message)
{
    if (!from_core(message)) {
        refuse(message);
        return true;
    }
    if (options.trace && message.mb) trace("<<<", std::string(reinterpret_cast<const char*>(message.mb->buf), message.mb->end));
    const std::string method = text_of(message.cseq.met);
    // Answers within a call belong to the session layer (a repeated 200 to our INVITE, say).
    if (method == "INVITE" || method == "BYE" || method == "CANCEL" || method == "ACK" || method == "PRACK" ||
        method == "UPDATE" || method == "INFO")
        return false;
    if (!notify || message.cseq.met.l == 0) return true;
    const int status = message.scode;
    try {
        if (method == "REGISTER") {
            const std::string call_id = GetCallId(message);
            if (status >= 200) {
                if (std::find(registers_told.begin(), registers_told.end(), call_id) != registers_told.end())
                    return true;
                registers_told.push_back(call_id);
                if (registers_told.size() > 8) registers_told.pop_front();
            }
            if (unanswered_register && call_id == unanswered_register->call_id) end_register_wait();
            notify->OnRegisterResponse(status);
        } else if (method == "SUBSCRIBE") {
            notify->OnSubscribeResponse(GetToUser(message), status);
        } else if (method == "MESSAGE" || method == "WHISPER") {
            // Provisional answers neither end a message nor tell the application anything.
            if (status >= 200) {
                // Reported before it stops counting as outstanding: a stop waiting for it
                // ends only once the application has heard.
                const std::uint64_t id = GetMessageIdHeader(view_of(message));
                pending.settle(id, status);
                end_retransmission(GetCallId(message));
                send_waiting();
            }
        } else if (method == "OPTIONS") {
            notify->OnOptionsResponse(status == 200 ? 0 : status);
        }
    } catch (const std::exception& e) {
        log_error("sip agent: a response could not be handled: %s", e.what());
    }
    return true;
}

void CPJSipClient::impl::track(const std::string& call_id, const std::string& datagram)
{
    if (options.retransmit_at.empty() && options.give_up_at.count() <= 0) return;
    end_retransmission(call_id);
    retransmission& entry = retransmissions[call_id];
    entry.datagram = datagram;
    entry.first_sent_ms = clock->now_ms();
    schedule_retransmission(call_id, entry);
}

int CPJSipClient::impl::send_message(const std::string& call_id, const std::string& datagram)
{
    const int err = send(datagram);
    if (err == 0) track(call_id, datagram);
    return err;
}

void CPJSipClient::impl::send_waiting()
{
    while (!waiting_turn.empty() && has_room_in_flight()) {
        const waiting_message next = std::move(waiting_turn.front());
        waiting_turn.pop_front();
        // One that cannot be sent times out like any unanswered message.
        if (send_message(next.call_id, next.datagram) != 0)
            log_error("sip agent: a message waiting its turn could not be sent");
        pending.handed_over(next.message_id, util->GetCurrentTimeMs());
    }
    count_outstanding();
}

void CPJSipClient::impl::count_outstanding()
{
    {
        std::lock_guard lock(outstanding_mutex);
        outstanding = retransmissions.size() + waiting_turn.size();
    }
    outstanding_changed.notify_all();
}

void CPJSipClient::impl::wait_for_answers()
{
    if (options.answers_at_stop.count() <= 0) return;
    {
        std::lock_guard lock(post_mutex);
        if (!sip_running) return;
    }
    std::unique_lock lock(outstanding_mutex);
    if (outstanding == 0) return;
    log_info("sip agent: waiting for the answers to %zu messages", outstanding);
    if (!outstanding_changed.wait_for(lock, options.answers_at_stop, [this] { return outstanding == 0; }))
        log_info("sip agent: stopping with %zu messages unanswered", outstanding);
}

void CPJSipClient::impl::schedule_retransmission(const std::string& call_id, retransmission& entry)
{
    const auto& schedule = options.retransmit_at;
    const auto at = entry.step < schedule.size() ? schedule[entry.step] : options.give_up_at;
    entry.timer = timers.schedule(entry.first_sent_ms + at.count(), [this, call_id] { retransmit(call_id); });
    arm_wake();
}

void CPJSipClient::impl::end_retransmission(const std::string& call_id)
{
    const auto it = retransmissions.find(call_id);
    if (it == retransmissions.end()) return;
    timers.cancel(it->second.timer);
    retransmissions.erase(it);
    arm_wake();
    count_outstanding();
}

void CPJSipClient::impl::retransmit(const std::string& call_id)
{
    const auto it = retransmissions.find(call_id);
    if (it == retransmissions.end()) return;
    retransmission& entry = it->second;
    if (entry.step >= options.retransmit_at.size()) {
        // The schedule is over; a late answer still reaches the response listener, and the
        // place in flight goes to the next message.
        end_retransmission(call_id);
        send_waiting();
        return;
    }
    send(entry.datagram);
    ++entry.step;
    schedule_retransmission(call_id, entry);
}

void CPJSipClient::impl::await_register_answer(const std::string& call_id, const std::string& datagram)
{
    end_register_wait();
    if (options.retransmit_at.empty() && options.give_up_at.count() <= 0) return;
    unanswered_register = register_wait{call_id, datagram, clock->now_ms(), 0, 0};
    const auto& schedule = options.retransmit_at;
    unanswered_register->timer =
        timers.schedule(unanswered_register->first_sent_ms + (schedule.empty() ? options.give_up_at : schedule[0]).count(),
                        [this] { register_step(); });
    arm_wake();
}

void CPJSipClient::impl::register_step()
{
    if (!unanswered_register) return;
    register_wait& wait = *unanswered_register;
    const auto& schedule = options.retransmit_at;
    if (wait.step >= schedule.size()) {
        unanswered_register.reset();
        log_error("sip agent: the core did not answer REGISTER");
        if (notify) notify->OnRegisterResponse(408);
        return;
    }
    send(wait.datagram);
    ++wait.step;
    const auto at = wait.step < schedule.size() ? schedule[wait.step] : options.give_up_at;
    wait.timer = timers.schedule(wait.first_sent_ms + at.count(), [this] { register_step(); });
    arm_wake();
}

void CPJSipClient::impl::end_register_wait()
{
    if (!unanswered_register) return;
    timers.cancel(unanswered_register->timer);
    unanswered_register.reset();
    arm_wake();
}

void CPJSipClient::impl::run_timers()
{
    timers.run_due(clock->now_ms());
    arm_wake();
}

void CPJSipClient::impl::arm_wake()
{
    const auto due = timers.next_due();
    if (!due) {
        tmr_cancel(&wake);
        return;
    }
    const std::int64_t delay = *due - clock->now_ms();
    tmr_start(&wake, static_cast<std::uint64_t>(delay > 0 ? delay : 0), wake_handler, this);
}

namespace {

std::mutex instance_mutex;
CPJSipClient* instance = nullptr;

}  // namespace

CPJSipClient* CPJSipClient::GetInstance(std::uint16_t localSipPort, std::uint16_t communicatorPort,
                                        std::uint16_t rtpPort, IClientNotify* notify, IClientUtil* util,
                                        agent_start_failure* failure)
{
    std::lock_guard lock(instance_mutex);
    if (failure) *failure = agent_start_failure::none;
    if (instance) return instance;
    if (!notify || !util) {
        if (failure) *failure = agent_start_failure::other;
        return nullptr;
    }
    agent_options options;
    // A debugging aid only: start lines and headers, never bodies.
    const char* trace = std::getenv("TAVLO_SIP_TRACE");
    options.trace = trace && std::string_view(trace) == "1";
    // The sound device: PortAudio's default route unless the environment names another
    // ("null", or "wav" with the microphone and speaker files).
    if (const char* device = std::getenv("TAVLO_SOUND_DEVICE")) {
        const std::string_view kind(device);
        if (kind == "null") {
            options.sound_device.kind = media::sound_device_kind::null_device;
        } else if (kind == "wav") {
            options.sound_device.kind = media::sound_device_kind::wav_file;
            if (const char* in = std::getenv("TAVLO_SOUND_INPUT_WAV")) options.sound_device.input_wav = in;
            if (const char* out = std::getenv("TAVLO_SOUND_OUTPUT_WAV")) options.sound_device.output_wav = out;
        } else if (!kind.empty() && kind != "portaudio") {
            log_error("sip agent: unknown sound device \"%s\", using the default", device);
        }
    }
    try {
        instance = new CPJSipClient(localSipPort, communicatorPort, rtpPort, notify, util, std::move(options));
    } catch (const sip_ports_held& e) {
        log_error("sip agent: %s", e.what());
        if (failure) *failure = agent_start_failure::ports_held;
        instance = nullptr;
    } catch (const std::exception& e) {
        log_error("sip agent: %s", e.what());
        if (failure) *failure = agent_start_failure::other;
        instance = nullptr;
    }
    return instance;
}

void CPJSipClient::DestroyInstance()
{
    CPJSipClient* agent = nullptr;
    {
        std::lock_guard lock(instance_mutex);
        agent = instance;
        instance = nullptr;
    }
    delete agent;
}

CPJSipClient* CPJSipClient::CurrentInstance()
{
    std::lock_guard lock(instance_mutex);
    return instance;
}

CPJSipClient::CPJSipClient(std::uint16_t localSipPort, std::uint16_t communicatorPort, std::uint16_t rtpPort,
                           IClientNotify* notify, IClientUtil* util, agent_options options)
    : impl_(std::make_unique<impl>(localSipPort, communicatorPort, rtpPort, notify, util, std::move(options)))
{
    if (!util) throw std::invalid_argument("the agent needs a clock");
    if (!impl_->start()) {
        impl_->stop();
        if (impl_->ports_held) throw sip_ports_held("others hold the ports the agent needs");
        throw std::runtime_error("failed to initialize the SIP stack");
    }
}

CPJSipClient::~CPJSipClient() { impl_->stop(); }

std::uint16_t CPJSipClient::BoundSipPort() const { return impl_->bound_port; }

void CPJSipClient::StopTakingRequests() { impl_->taking_requests = false; }

std::uint16_t CPJSipClient::RtpPort() const { return impl_->rtp_port; }

namespace {

// A user name or key must stay one token inside a SIP URI.
bool fits_uri(const std::string& text)
{
    if (text.empty() || text.size() > 256) return false;
    for (const char c : text)
        if (c <= ' ' || c == '<' || c == '>' || c == '@' || c == ':' || c == ';' || c == '"' || c == ',' ||
            c == 0x7f)
            return false;
    return true;
}

}  // namespace

bool CPJSipClient::AddAccount(const std::string& user)
{
    if (!fits_uri(user)) return false;
    return impl_->run([this, user] {
               impl_->account = user;
               return 0;
           }) == 0;
}

int CPJSipClient::SendRegister(const std::string& user, bool doRegister)
{
    if (!fits_uri(user)) return EINVAL;
    return impl_->run([this, user, doRegister] {
        const request_ids ids = impl_->new_ids();
        const std::string datagram = register_text(user, doRegister, impl_->local_sip_port, impl_->bound_port,
                                                   impl_->communicator_port, ids);
        const int err = impl_->send(datagram);
        // Leaving: the answer to an earlier REGISTER no longer matters.
        if (!doRegister) impl_->end_register_wait();
        if (err == 0 && doRegister) impl_->await_register_answer(ids.call_id, datagram);
        return err;
    });
}

int CPJSipClient::SendSubscribe(const std::string& user, const std::string& contactPublicKey, bool subscribe)
{
    if (!fits_uri(user) || !fits_uri(contactPublicKey)) return EINVAL;
    return impl_->run([this, user, contactPublicKey, subscribe] {
        return impl_->send(subscribe_text(user, contactPublicKey, subscribe, impl_->local_sip_port, impl_->bound_port,
                                          impl_->communicator_port, impl_->new_ids()));
    });
}

int CPJSipClient::SendOptions(const std::string& user)
{
    if (!fits_uri(user)) return EINVAL;
    return impl_->run([this, user] {
        return impl_->send(
            options_text(user, impl_->local_sip_port, impl_->bound_port, impl_->communicator_port, impl_->new_ids()));
    });
}

int CPJSipClient::SendTextMessage(const std::string& text, const std::string& contactPublicKey,
                                  const std::string& user, std::uint64_t messageId, bool relayAllowed,
                                  std::uint64_t customCode, const std::vector<std::string>& imageIds,
                                  const std::vector<std::string>& imageKeys,
                                  const std::vector<std::uint32_t>& imageSizes, std::uint16_t whisperTimeout,
                                  std::int64_t createdTime)
{
    if (!fits_uri(user) || !fits_uri(contactPublicKey)) return EINVAL;
    outgoing_message m;
    m.text = text;
    m.contact = contactPublicKey;
    m.user = user;
    m.message_id = messageId;
    m.relay_allowed = relayAllowed;
    m.image_ids = imageIds;
    m.image_keys = imageKeys;
    m.image_sizes = imageSizes;
    m.whisper_timeout = whisperTimeout;
    // The time-out counts from this, so a message without one is stamped now.
    m.created = createdTime != 0 ? createdTime : impl_->util->GetCurrentTimeMs();
    return impl_->run([this, m = std::move(m), customCode] {
        const request_ids ids = impl_->new_ids();
        const std::string datagram = message_text(m, impl_->cseq, impl_->local_sip_port, impl_->bound_port,
                                                  impl_->communicator_port, ids);
        impl_->cseq = impl_->cseq == INT32_MAX ? 1 : impl_->cseq + 1;
        // Behind others waiting, or with the core's hands full, it waits its turn.
        const bool waits = !impl_->waiting_turn.empty() || !impl_->has_room_in_flight();
        TEXT_MSG_INFO info{m.created, m.contact, m.user, m.text, m.message_id, customCode};
        info.waiting = waits;
        impl_->pending.add(info);
        int err = 0;
        if (waits)
            impl_->waiting_turn.push_back({ids.call_id, datagram, m.message_id});
        else
            err = impl_->send_message(ids.call_id, datagram);
        impl_->count_outstanding();
        return err;
    });
}

int CPJSipClient::MakeCall(const std::string& user, const std::string& contactPublicKey, std::int32_t& callId)
{
    callId = -1;
    if (!fits_uri(user) || !fits_uri(contactPublicKey)) return EINVAL;
    std::int32_t id = -1;
    const int err = impl_->run([this, &id, user, contactPublicKey] {
        // The account names the caller once it is added.
        const std::string& caller = impl_->account.empty() ? user : impl_->account;
        return impl_->calls->make_call(caller, contactPublicKey, id);
    });
    if (err == 0) callId = id;
    return err;
}

int CPJSipClient::AcceptCall(std::int64_t callId)
{
    return impl_->run([this, callId] { return impl_->calls->accept(callId); });
}

int CPJSipClient::RejectCall(std::int64_t callId)
{
    return impl_->run([this, callId] { return impl_->calls->reject(callId); });
}

int CPJSipClient::HangupCall(std::int64_t callId)
{
    return impl_->run([this, callId] { return impl_->calls->hangup(callId); });
}

bool CPJSipClient::GetCallerForCall(std::int64_t callId, std::string& caller)
{
    std::string found;
    const int err = impl_->run([this, callId, &found] { return impl_->calls->caller_for(callId, found) ? 0 : ENOENT; });
    if (err != 0) return false;
    caller = found;
    return true;
}

int CPJSipClient::SetOutputDeviceToDefault() { return impl_->media->set_output_device_to_default(); }
int CPJSipClient::SetSoundVolume(float level) { return impl_->media->set_sound_volume(level); }
int CPJSipClient::SetInputVolume(float level) { return impl_->media->set_input_volume(level); }

int CPJSipClient::GetSoundVolume(std::int32_t& volume)
{
    volume = 0;
    return impl_->media->get_sound_volume(volume);
}

int CPJSipClient::GetInputVolume(std::int32_t& volume)
{
    volume = 0;
    return impl_->media->get_input_volume(volume);
}

int CPJSipClient::SetOutputVolumeSetting(std::int32_t volume, bool keep)
{
    return impl_->media->set_sound_volume_setting(volume, keep);
}

int CPJSipClient::SetInputVolumeSetting(std::int32_t volume, bool keep)
{
    return impl_->media->set_input_volume_setting(volume, keep);
}

int CPJSipClient::GetSignalLevel(std::uint32_t& transmitLevel, std::uint32_t& receiveLevel)
{
    transmitLevel = 0;
    receiveLevel = 0;
    return impl_->media->get_signal_level(transmitLevel, receiveLevel);
}

}  // namespace vmccore
