/*
 * Fakes a home gateway that answers NAT-PMP, SSDP and UPnP SOAP requests on one background thread,
 * and adds helpers that join two namespaces with a veth pair and move the main thread between
 * namespaces. The constructor binds the sockets on a thread from ns.thread and waits on a promise
 * until binding has succeeded or failed. The thread then runs serve(), which polls a stop eventfd
 * and the sockets and hands work to answer_ssdp, answer_natpmp or answer_http; answer_http reads
 * one request and passes it through respond to control. The handlers count contacts and record
 * requests under the state mutex, and the accessors copy those records out under the same mutex.
 * The destructor signals the eventfd and joins the thread.
 */
#include "support/fake_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tavlo::test {
namespace {

constexpr std::uint16_t natpmp_port = 5351;
constexpr std::uint16_t ssdp_port = 1900;
constexpr const char* ssdp_group = "239.255.255.250";
// Only ever written into answers. The client ignores gateways that report a private or
// reserved external address, so it must look public.
constexpr const char* external_address = "11.0.0.9";
constexpr const char* gateway_type = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr const char* ip_connection_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* common_interface_type = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";

// Appends strerror(errno), so it must be called right after the failing system call, before
// anything else can overwrite errno.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("fake gateway: " + what + ": " + std::strerror(errno));
}

// Closes the descriptor it owns on destruction; -1 means it owns nothing. Copying is deleted so
// that two guards never close the same descriptor.
struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f = -1) : fd(f) {}
    ~fd_guard()
    {
        if (fd >= 0) ::close(fd);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
};

// Builds an IPv4 address with port and address in network byte order. Throws on text that
// inet_pton cannot read as dotted IPv4, such as a host name.
sockaddr_in ipv4(const std::string& address, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + address);
    return a;
}

// SO_REUSEADDR lets the fixed ports 5351 and 1900 be bound again by a later gateway right after an
// earlier one closed them. On a bind failure the socket is closed before throwing, so the caller
// never receives a descriptor it would have to own.
int bound_socket(int type, const sockaddr_in& where)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        fail("bind");
    }
    return fd;
}

std::string lower(std::string text)
{
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The value of a header line ("Name: value") in an HTTP-style message, name matched in any case.
std::string header(const std::string& message, const std::string& name)
{
    // The colon is part of the match, so "ST" matches only a line starting with "ST:", in any
    // case.
    const std::string wanted = lower(name) + ":";
    std::size_t line = 0;
    while (line < message.size()) {
        std::size_t end = message.find("\r\n", line);
        if (end == std::string::npos) end = message.size();
        const std::string text = message.substr(line, end - line);
        // An empty line ends the header block, so text in a body is never taken for a header.
        if (text.empty()) break;
        if (lower(text.substr(0, wanted.size())) == wanted) {
            std::string value = text.substr(wanted.size());
            // Leading spaces and tabs are dropped and trailing ones are kept; "ST:  ssdp:all"
            // yields "ssdp:all".
            const auto first = value.find_first_not_of(" \t");
            return first == std::string::npos ? std::string() : value.substr(first);
        }
        line = end + 2;
    }
    return {};
}

void put16(std::uint8_t* p, std::uint16_t v)
{
    // Big-endian, the byte order NAT-PMP uses; 5351 (0x14E7) is written as 0x14, 0x E7.
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v)
{
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

std::uint16_t get16(const std::uint8_t* p)
{
    // Reads the same big-endian order that put16 writes.
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::string soap_envelope(const std::string& body)
{
    return "<?xml version=\"1.0\"?>\r\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           body + "</s:Body></s:Envelope>\r\n";
}

std::string soap_fault(int code, const std::string& description)
{
    // respond() detects the "<s:Fault>" this produces and turns the HTTP status into 500.
    return soap_envelope(
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
        std::to_string(code) + "</errorCode><errorDescription>" + description +
        "</errorDescription></UPnPError></detail></s:Fault>");
}

// The <NewX>value</NewX> arguments of a SOAP request body.
std::map<std::string, std::string> soap_arguments(const std::string& body)
{
    std::map<std::string, std::string> arguments;
    std::size_t at = 0;
    // Each pass finds the next tag starting with "<New". Its name ends at a space, slash or '>';
    // "<NewProtocol>UDP</NewProtocol>" gives NewProtocol = "UDP".
    while ((at = body.find("<New", at)) != std::string::npos) {
        const std::size_t name_end = body.find_first_of(" />", at + 1);
        // A malformed remainder stops parsing, and the arguments found so far are kept.
        if (name_end == std::string::npos) break;
        const std::string name = body.substr(at + 1, name_end - at - 1);
        const std::size_t open_end = body.find('>', name_end);
        if (open_end == std::string::npos) break;
        // A self-closing tag such as "<NewRemoteHost/>" is stored as an empty value.
        if (body[open_end - 1] == '/') {
            arguments[name] = "";
            at = open_end;
            continue;
        }
        // The value is all text up to the matching close tag, with nested markup kept verbatim. A
        // later duplicate name overwrites an earlier one.
        const std::size_t close = body.find("</" + name, open_end);
        if (close == std::string::npos) break;
        arguments[name] = body.substr(open_end + 1, close - open_end - 1);
        at = close;
    }
    return arguments;
}

}  // namespace

std::string upnp_call_record::argument(const std::string& name) const
{
    // An argument that is missing reads the same as one sent empty.
    const auto found = arguments.find(name);
    return found == arguments.end() ? std::string() : found->second;
}

// Shared by the owning fake_gateway and the server thread through shared_ptr. options, address and
// http_port are written before the promise is fulfilled and are only read afterwards. The members
// from mutex onward are guarded by mutex.
struct fake_gateway::state {
    fake_gateway_options options;
    std::string address;
    std::uint16_t http_port = 0;
    // The destructor writes to this eventfd to wake the poll in serve() and end the thread.
    fd_guard stop{::eventfd(0, EFD_CLOEXEC)};
    std::thread thread;
    // Start of the NAT-PMP epoch; answers report whole seconds since this point.
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    mutable std::mutex mutex;
    std::vector<natpmp_request_record> natpmp;
    std::vector<upnp_call_record> calls;
    // Keys of the form "port/protocol". A set, so adding the same mapping twice leaves one entry.
    std::set<std::string> mappings;
    int searches = 0;
    int contacts = 0;

    void serve(int natpmp_fd, int ssdp_fd, int http_fd);
    void answer_natpmp(int fd);
    void answer_ssdp(int fd);
    void answer_http(int listener);
    std::string respond(const std::string& request);
    std::string control(const std::string& service, const std::string& action, const std::string& body);
    std::string description() const;
};

void fake_gateway::state::serve(int natpmp_fd, int ssdp_fd, int http_fd)
{
    for (;;) {
        // The stop descriptor must stay at index 0, because its revents is checked before any
        // request is handled.
        std::vector<pollfd> fds{{stop.fd, POLLIN, 0}, {ssdp_fd, POLLIN, 0}, {http_fd, POLLIN, 0}};
        if (natpmp_fd >= 0) fds.push_back({natpmp_fd, POLLIN, 0});
        // A timeout of -1 blocks until a datagram, a connection or the stop signal arrives. EINTR
        // retries; any other poll error ends the thread.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Once stop is signalled, requests that are still pending are dropped.
        if (fds[0].revents) return;
        // A request the gateway cannot make sense of goes unanswered; the gateway stays up.
        try {
            if (fds[1].revents) answer_ssdp(ssdp_fd);
            if (fds[2].revents) answer_http(http_fd);
            if (fds.size() > 3 && fds[3].revents) answer_natpmp(natpmp_fd);
        } catch (const std::exception&) {
        }
    }
}

void fake_gateway::state::answer_natpmp(int fd)
{
    std::uint8_t request[64];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    ++contacts;
    // Every datagram counts as a contact. Only those that are at least 2 bytes long and carry
    // version 0 are answered and recorded.
    if (n < 2 || request[0] != 0) return;

    natpmp_request_record record;
    record.opcode = request[1];
    std::uint8_t answer[16] = {};
    // The answer's opcode is the request's plus 128, so request 1 is answered as 129.
    answer[1] = static_cast<std::uint8_t>(128 + request[1]);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    put32(answer + 4, static_cast<std::uint32_t>(seconds.count()));
    std::size_t length = 8;
    // Opcode 0 gets a 12-byte answer with the external address in bytes 8–11.
    if (request[1] == 0) {
        put16(answer + 2, options.natpmp_result);
        const sockaddr_in external = ipv4(external_address, 0);
        std::memcpy(answer + 8, &external.sin_addr, 4);
        length = 12;
    } else if ((request[1] == 1 || request[1] == 2) && n >= 12) {
        record.private_port = get16(request + 4);
        record.public_port = get16(request + 6);
        // The lifetime is put together from two big-endian 16-bit halves.
        record.lifetime = static_cast<std::uint32_t>(get16(request + 8)) << 16 | get16(request + 10);
        put16(answer + 2, options.natpmp_result);
        std::memcpy(answer + 8, request + 4, 2);
        std::memcpy(answer + 10, request + (record.public_port ? 6 : 4), 2);
        std::memcpy(answer + 12, request + 8, 4);
        length = 16;
    } else {
        // Other opcodes, and mapping requests shorter than 12 bytes, get an 8-byte answer with
        // result 5.
        put16(answer + 2, 5);  // unsupported opcode
    }
    // Refused requests are recorded too, with only their opcode filled in.
    natpmp.push_back(record);
    ::sendto(fd, answer, length, 0, reinterpret_cast<const sockaddr*>(&from), from_length);
}

void fake_gateway::state::answer_ssdp(int fd)
{
    char buffer[2048];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) return;
    const std::string message(buffer, static_cast<std::size_t>(n));
    std::lock_guard<std::mutex> lock(mutex);
    ++contacts;
    // Only M-SEARCH messages count as searches; other datagrams are counted only as contacts.
    if (message.rfind("M-SEARCH", 0) != 0) return;
    ++searches;
    const std::string st = header(message, "ST");
    // A search whose ST is none of these three is counted but gets no answer.
    if (st != gateway_type && st != "ssdp:all" && st != "upnp:rootdevice") return;
    // Each answer gets a USN ending in its own index i, so the client sees separate devices.
    // LOCATION points at this gateway's HTTP listener.
    for (int i = 0; i < options.ssdp_answers; ++i) {
        const std::string reply = "HTTP/1.1 200 OK\r\n"
                                  "CACHE-CONTROL: max-age=120\r\n"
                                  "ST: " + st + "\r\n"
                                  "USN: uuid:7e57ca7e-0000-4000-8000-00000000000" + std::to_string(i) + "::" + st + "\r\n"
                                  "EXT:\r\n"
                                  "SERVER: Linux UPnP/1.1 test-gateway/1\r\n"
                                  "LOCATION: http://" + address + ":" + std::to_string(http_port) + "/rootDesc.xml\r\n"
                                  "\r\n";
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_length);
    }
}

void fake_gateway::state::answer_http(int listener)
{
    fd_guard connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.fd < 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++contacts;
    }
    // One request per connection; the client waits for our answer before it sends again.
    std::string request;
    // Stays npos until the blank line ending the head has arrived; after that it holds the full
    // length of the request.
    std::size_t wanted = std::string::npos;
    // The deadline keeps a stalled client from holding up the serve loop, which handles nothing
    // else while it waits here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (request.size() < wanted) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd readable{connection.fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return;
        char buffer[4096];
        const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
        const std::size_t head_end = request.find("\r\n\r\n");
        if (wanted == std::string::npos && head_end != std::string::npos) {
            // The request line is skipped before looking for the header. stoul throws on a value
            // that is not a number, and serve() catches that.
            const std::string length = header(request.substr(request.find("\r\n") + 2), "Content-Length");
            // A head ending at index 150 with Content-Length 300 gives wanted = 150 + 4 + 300 =
            // 454.
            wanted = head_end + 4 + (length.empty() ? 0 : std::stoul(length));
        }
    }
    const std::string answer = respond(request);
    for (std::size_t sent = 0; sent < answer.size();) {
        // MSG_NOSIGNAL turns a client that has already closed into an error return instead of
        // SIGPIPE.
        const ssize_t n = ::send(connection.fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(connection.fd, SHUT_WR);
}

std::string fake_gateway::state::respond(const std::string& request)
{
    const std::size_t line_end = request.find("\r\n");
    const std::string line = request.substr(0, line_end);
    // Holds the headers and the body; header() stops at the blank line, so the body is never
    // searched.
    const std::string headers = request.substr(line_end + 2);
    const std::string body = request.substr(request.find("\r\n\r\n") + 4);

    int status = 200;
    std::string content;
    // Only a GET for exactly /rootDesc.xml is answered with the description. A POST to any path
    // under /ctl/ goes to control().
    if (line.rfind("GET /rootDesc.xml ", 0) == 0) {
        content = description();
    } else if (line.rfind("POST /ctl/", 0) == 0) {
        std::string action = header(headers, "SOAPAction");
        // Quotes are stripped, and the text is split at '#' into service type and action.
        // "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"" gives that service
        // and AddPortMapping.
        action.erase(std::remove(action.begin(), action.end(), '"'), action.end());
        const std::size_t hash = action.find('#');
        const std::string service = hash == std::string::npos ? std::string() : action.substr(0, hash);
        content = control(service, hash == std::string::npos ? action : action.substr(hash + 1), body);
        if (content.find("<s:Fault>") != std::string::npos) status = 500;
    } else {
        status = 404;
    }
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : status == 404 ? " Not Found" : " Internal Server Error") +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
           std::to_string(content.size()) + "\r\n\r\n" + content;
}

std::string fake_gateway::state::control(const std::string& service, const std::string& action, const std::string& body)
{
    // The call is recorded before its action is matched, so unknown actions appear in upnp_calls
    // too.
    std::lock_guard<std::mutex> lock(mutex);
    upnp_call_record call{action, soap_arguments(body)};
    calls.push_back(call);
    // The response namespace echoes the service type taken from SOAPAction.
    const std::string open = "<u:" + action + "Response xmlns:u=\"" + service + "\">";
    const std::string close = "</u:" + action + "Response>";

    if (action == "GetStatusInfo") {
        return soap_envelope(open + "<NewConnectionStatus>" + (options.connected ? "Connected" : "Disconnected") +
                             "</NewConnectionStatus><NewLastConnectionError>ERROR_NONE</NewLastConnectionError>"
                             "<NewUptime>1000</NewUptime>" + close);
    }
    if (action == "GetExternalIPAddress") {
        return soap_envelope(open + "<NewExternalIPAddress>" + external_address + "</NewExternalIPAddress>" + close);
    }
    // For example, NewExternalPort 20001 with NewProtocol UDP gives the key "20001/UDP".
    const std::string mapping = call.argument("NewExternalPort") + "/" + call.argument("NewProtocol");
    if (action == "AddPortMapping") {
        // A configured error refuses the request without adding a mapping.
        if (options.add_port_mapping_error != 0) return soap_fault(options.add_port_mapping_error, "ActionFailed");
        mappings.insert(mapping);
        return soap_envelope(open + close);
    }
    if (action == "DeletePortMapping") {
        // Deleting a mapping that is not held gives fault 714.
        if (mappings.erase(mapping) == 0) return soap_fault(714, "NoSuchEntryInArray");
        return soap_envelope(open + close);
    }
    return soap_fault(401, "Invalid Action");
}

std::string fake_gateway::state::description() const
{
    // controlURL is /ctl/<name>, which respond() sends to control(); control() ignores which name
    // was used.
    const auto service = [](const char* type, const std::string& name) {
        return std::string("<service><serviceType>") + type + "</serviceType><serviceId>urn:upnp-org:serviceId:" + name +
               "</serviceId><controlURL>/ctl/" + name + "</controlURL><eventSubURL>/evt/" + name +
               "</eventSubURL><SCPDURL>/" + name + ".xml</SCPDURL></service>";
    };
    return "<?xml version=\"1.0\"?>\r\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion>"
           "<device><deviceType>" + std::string(gateway_type) + "</deviceType>"
           "<friendlyName>Test gateway</friendlyName><UDN>uuid:7e57ca7e-0000-4000-8000-000000000000</UDN>"
           "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
           "<serviceList>" + service(common_interface_type, "CmnIfCfg") + "</serviceList>"
           "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
           "<serviceList>" + service(ip_connection_type, "IPConn") + "</serviceList>"
           "</device></deviceList></device></deviceList></device></root>\r\n";
}

fake_gateway::fake_gateway(const netns& ns, const std::string& address, fake_gateway_options options)
    : state_(std::make_shared<state>())
{
    state_->options = options;
    state_->address = address;
    if (state_->stop.fd < 0) fail("eventfd");

    std::promise<void> ready;
    auto started = ready.get_future();
    // The thread keeps its own reference, so the state outlives either side.
    auto shared = state_;
    state_->thread = ns.thread([shared, &ready] {
        fd_guard natpmp_fd, ssdp_fd, http_fd;
        try {
            // NAT-PMP is bound only when enabled; otherwise serve() leaves it out of the poll set.
            if (shared->options.natpmp) natpmp_fd.fd = bound_socket(SOCK_DGRAM, ipv4("0.0.0.0", natpmp_port));
            ssdp_fd.fd = bound_socket(SOCK_DGRAM, ipv4("0.0.0.0", ssdp_port));
            ip_mreq group{};
            // Joins the multicast group on the interface that owns `address`, so searches sent to
            // the group reach this socket.
            group.imr_multiaddr = ipv4(ssdp_group, 0).sin_addr;
            group.imr_interface = ipv4(shared->address, 0).sin_addr;
            if (::setsockopt(ssdp_fd.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
                fail("join the SSDP group");
            // Port 0 lets the kernel choose a free port, which is read back with getsockname for
            // the LOCATION header.
            http_fd.fd = bound_socket(SOCK_STREAM, ipv4(shared->address, 0));
            if (::listen(http_fd.fd, 8) != 0) fail("listen");
            sockaddr_in bound{};
            socklen_t length = sizeof bound;
            ::getsockname(http_fd.fd, reinterpret_cast<sockaddr*>(&bound), &length);
            shared->http_port = ntohs(bound.sin_port);
        } catch (...) {
            // Setup errors are passed to the constructor through the promise. The guards then
            // close any sockets already opened.
            ready.set_exception(std::current_exception());
            return;
        }
        // The sockets stay owned by this lambda's guards until serve() returns.
        ready.set_value();
        shared->serve(natpmp_fd.fd, ssdp_fd.fd, http_fd.fd);
    });
    try {
        started.get();
    } catch (...) {
        // The thread is joined before rethrowing, because destroying a joinable std::thread calls
        // std::terminate.
        state_->thread.join();
        throw;
    }
}

fake_gateway::~fake_gateway()
{
    const std::uint64_t one = 1;
    // eventfd takes an 8-byte counter. The result is ignored, since join follows either way.
    if (::write(state_->stop.fd, &one, sizeof one) < 0) {
    }
    state_->thread.join();
}

std::vector<natpmp_request_record> fake_gateway::natpmp_requests() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A copy taken under the lock, so the caller gets a snapshot that later requests cannot
    // change.
    return state_->natpmp;
}

std::vector<upnp_call_record> fake_gateway::upnp_calls(const std::string& action) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<upnp_call_record> calls;
    for (const auto& call : state_->calls)
        if (action.empty() || call.action == action) calls.push_back(call);
    return calls;
}

std::vector<std::string> fake_gateway::upnp_mappings() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Returned in the set's sorted order, not in the order the mappings were added.
    return {state_->mappings.begin(), state_->mappings.end()};
}

int fake_gateway::ssdp_searches() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->searches;
}

int fake_gateway::contacts() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->contacts;
}

gateway_network::gateway_network()
{
    add_veth(client_, "veth-c", gateway_, "veth-g");
    // Both ends share a /24, and the client's default route goes through the gateway end.
    client_.ip(std::string("addr add ") + client_address + "/24 dev veth-c");
    gateway_.ip(std::string("addr add ") + gateway_address + "/24 dev veth-g");
    client_.ip(std::string("route add default via ") + gateway_address);
}

main_thread_in_netns::main_thread_in_netns(const netns& ns)
{
    // A thread's id equals the process id only on the main thread.
    if (::syscall(SYS_gettid) != ::getpid()) throw std::logic_error("main_thread_in_netns needs the main thread");
    // The current network namespace is kept open so the destructor can return to it.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) fail("open the home namespace");
    try {
        ns.enter();
    } catch (...) {
        ::close(home_);
        throw;
    }
}

main_thread_in_netns::~main_thread_in_netns()
{
    // Failing to come home would leave every later test of this process in the test namespace.
    if (::setns(home_, CLONE_NEWNET) != 0) std::terminate();
    ::close(home_);
}

}  // namespace tavlo::test
